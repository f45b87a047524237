/*
 * Checks the bytes that TensorCircuitConfig saves and loads: the default layout, optionals that
 * are set or absent, and input that ends too early. Both save and load return the number of bytes
 * they handled.
 */
#include "base/TestHelpers.h"

#include "norvanta/ai/tc/TensorCircuitConfig.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(TensorCircuitConfigTest, TheDefaultSavesAsTwentyFourBytes)
{
  std::ostringstream out;
  EXPECT_EQ(TensorCircuitConfig().save(out), 24);
  // verbosity; the four flags; no optional flag; no optional int; reservedFlag3; the
  // empty mode; encryptedParameters; reservedFlag4; the two plain flags; reservedInt.
  EXPECT_EQ(out.str(), bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0,
                              0xff, 0xff, 0xff, 0xff}));
}

TEST(TensorCircuitConfigTest, OptionalsRoundTripAndAbsentOnesBecomeEmpty)
{
  TensorCircuitConfig c;
  c.reservedOptionalInt = 7;
  c.reservedOptionalFlag = true;
  c.mode = "regular_3D";
  c.fixedBatchSize = true;
  std::stringstream s;
  c.save(s);
  // A set optional int is a presence byte followed by its value, here 7, low byte first.
  EXPECT_NE(s.str().find(bytes({1, 7, 0, 0, 0})), std::string::npos);
  TensorCircuitConfig loaded;
  EXPECT_EQ(loaded.load(s), static_cast<std::streamoff>(s.str().size()));
  EXPECT_TRUE(loaded == c);

  std::stringstream d;
  TensorCircuitConfig().save(d);
  // loaded still holds 7 and true from the first load, so this shows that absent optionals clear
  // old values.
  loaded.load(d);
  EXPECT_FALSE(loaded.reservedOptionalInt.has_value());
  EXPECT_FALSE(loaded.reservedOptionalFlag.has_value());
}

TEST(TensorCircuitConfigTest, ATruncatedStreamIsRefusedAndChangesNothing)
{
  TensorCircuitConfig c;
  c.mode = "transformer_3d";
  std::ostringstream out;
  c.save(out);
  TensorCircuitConfig target;
  target.verbosity = 3;
  // Cuts the stream to nothing, to just past the four-byte verbosity, and to all but its last
  // byte. Even then the mode already read must not reach target.
  for (size_t n : {size_t(0), size_t(5), out.str().size() - 1}) {
    std::istringstream in(out.str().substr(0, n));
    EXPECT_THROW(target.load(in), std::runtime_error) << n;
    EXPECT_TRUE(target.verbosity == 3 && target.mode.empty()) << n;
  }
}
