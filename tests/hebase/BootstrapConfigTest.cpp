/*
 * Pins the outward forms of BootstrapConfig: signature text, 29-byte binary record, JSON keys and
 * equality. A helper saves a configuration to a string, and the binary tests compare those bytes,
 * load them into a second object or damage them at fixed offsets. The forms differ in coverage:
 * the signature and equality see the scale correction flag, which the binary record drops, while
 * JSON carries just two chain indexes. The failure tests also check that a refused load or parse
 * leaves the target's earlier values in place.
 */
#include "norvanta/hebase/BootstrapConfig.h"
#include "base/TestHelpers.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/JsonWrapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::bytesOf;

namespace {

std::string bytesOf(const BootstrapConfig& c)
{
  std::ostringstream out;
  // A wrong byte count fails the running test without stopping it, so the caller still gets the
  // bytes.
  EXPECT_EQ(c.save(out), 29);
  return out.str();
}

} // namespace

TEST(BootstrapConfigTest, DefaultSignatureAndBytes)
{
  BootstrapConfig c;
  EXPECT_EQ(c.getSignature(), "1600-1-1VERBOSITY_NONE111101000\n");
  // Integers are little-endian: nT 16 gives 0x10 and three zeros, then come two flag bytes, and
  // each chain index of -1 fills four 0xFF bytes. Verbosity takes bytes 14 to 17, seven flags
  // follow, and range fills the last four.
  const unsigned char expected[29] = {0x10, 0,    0,    0,    0,    0,    0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,
                                      0,    0,    1,    1,    1,    1,    0,    0,
                                      0,    0,    0,    0,    0};
  // The explicit length is needed because the record holds zero bytes, where a plain C string
  // would end.
  EXPECT_EQ(bytesOf(c), std::string(reinterpret_cast<const char*>(expected), 29));
}

TEST(BootstrapConfigTest, BinaryRoundTripKeepsEveryStoredField)
{
  BootstrapConfig c;
  c.nT = 20;
  c.supportComplexData = true;
  c.targetChainIndex = 7;
  c.minChainIndexForBootstrapping = 2;
  c.verbose = VERBOSITY_DETAILED;
  // The stream holds load before store: a reader that followed the declaration
  // order would swap these two.
  c.storeEncMatrices = false;
  c.loadEncMatrices = true;
  c.range = EXTENDED_RANGE;
  c.useCoef2SlotFft = false;
  c.adjustScaleInMod = true;
  c.useMockMod = true;

  std::stringstream s(bytesOf(c));
  BootstrapConfig loaded;
  EXPECT_EQ(loaded.load(s), 29);
  // Equality also compares useScaleCorrectionFactors, which the stream lacks; it holds here
  // because that flag was left at its default.
  EXPECT_EQ(loaded, c);
  EXPECT_FALSE(loaded.storeEncMatrices);
  EXPECT_TRUE(loaded.loadEncMatrices);
}

TEST(BootstrapConfigTest, ScaleCorrectionFactorsAreNotInTheBinaryForm)
{
  BootstrapConfig c;
  c.useScaleCorrectionFactors = false;
  EXPECT_NE(c, BootstrapConfig());
  EXPECT_NE(c.getSignature(), BootstrapConfig().getSignature());

  std::stringstream s(bytesOf(c));
  BootstrapConfig loaded;
  loaded.load(s);
  EXPECT_TRUE(loaded.useScaleCorrectionFactors);
  EXPECT_NE(loaded, c);
}

TEST(BootstrapConfigTest, EveryFieldTellsConfigurationsApart)
{
  // Each entry moves one field off its default, so a value equal to the default would make the
  // entry fail. The index printed on failure is the position in this list: "field 9" is
  // useSlot2CoefFft.
  const std::vector<std::function<void(BootstrapConfig&)>> changes = {
      [](BootstrapConfig& c) { c.nT = 15; },
      [](BootstrapConfig& c) { c.supportComplexData = true; },
      [](BootstrapConfig& c) { c.duplicateRealInput = true; },
      [](BootstrapConfig& c) { c.targetChainIndex = 3; },
      [](BootstrapConfig& c) { c.minChainIndexForBootstrapping = 1; },
      [](BootstrapConfig& c) { c.verbose = VERBOSITY_LOW; },
      [](BootstrapConfig& c) { c.storeEncMatrices = false; },
      [](BootstrapConfig& c) { c.loadEncMatrices = false; },
      [](BootstrapConfig& c) { c.range = UNIT_RANGE; },
      [](BootstrapConfig& c) { c.useSlot2CoefFft = false; },
      [](BootstrapConfig& c) { c.useCoef2SlotFft = false; },
      [](BootstrapConfig& c) { c.adjustScaleInMod = true; },
      [](BootstrapConfig& c) { c.useScaleCorrectionFactors = false; },
      [](BootstrapConfig& c) { c.useMockSin = true; },
      [](BootstrapConfig& c) { c.useMockMod = true; },
  };
  const BootstrapConfig base;
  for (size_t i = 0; i < changes.size(); ++i) {
    BootstrapConfig c;
    changes[i](c);
    EXPECT_NE(c, base) << "field " << i;
    // The line above goes through operator!=, this one through operator==, so both are exercised.
    EXPECT_FALSE(c == base) << "field " << i;
    EXPECT_NE(c.getSignature(), base.getSignature()) << "field " << i;
  }
}

TEST(BootstrapConfigTest, JsonFormKeepsOnlyTheChainIndexes)
{
  BootstrapConfig c;
  c.targetChainIndex = 5;
  c.minChainIndexForBootstrapping = 1;
  c.range = UNIT_RANGE;
  JsonWrapper jw;
  jw.init();
  c.toJson(jw, "bs.");
  EXPECT_EQ(jw.getInt("bs.target_chain_index"), 5);
  EXPECT_EQ(jw.getInt("bs.min_chain_index_for_bootstrapping"), 1);

  BootstrapConfig loaded;
  loaded.fromJson(jw, "bs.");
  EXPECT_EQ(loaded.targetChainIndex, 5);
  EXPECT_EQ(loaded.minChainIndexForBootstrapping, 1);
  // UNIT_RANGE was set before writing, yet the fresh object keeps its default because range has no
  // JSON key.
  EXPECT_EQ(loaded.range, DEFAULT_RANGE);
}

TEST(BootstrapConfigTest, JsonFailures)
{
  BootstrapConfig c;
  JsonWrapper empty;
  try {
    c.toJson(empty, "");
    FAIL() << "expected assert_error";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("jw.isInitialized()"), std::string::npos);
  }
  EXPECT_THROW(c.fromJson(empty, ""), assert_error);

  // A document with only the first key is refused without storing it.
  JsonWrapper partial;
  partial.init();
  partial.setInt("target_chain_index", 9);
  EXPECT_ANY_THROW(c.fromJson(partial, ""));
  // Still the default; it would be 9 if fromJson assigned the first value before finding the
  // second key missing.
  EXPECT_EQ(c.targetChainIndex, -1);
}

TEST(BootstrapConfigTest, CorruptStreamsAreRefusedAndLeaveTheObject)
{
  BootstrapConfig c;
  c.nT = 20;
  std::string good = bytesOf(c);

  struct Case
  {
    const char* name;
    std::string bytes;
  };
  std::string badVerbosity = good;
  // Offset 14 is nT (4) + two flags (2) + two chain indexes (8).
  badVerbosity[14] = 5; // verbose, first byte
  std::string badRange = good;
  // Offset 25 is 14 + verbosity (4) + seven flags (7).
  badRange[25] = 3; // range, first byte
  const Case cases[] = {{"empty", ""},
                        {"truncated", good.substr(0, 28)},
                        {"verbosity 5", badVerbosity},
                        {"range 3", badRange}};
  for (const Case& k : cases) {
    BootstrapConfig target;
    // The stream holds target index -1 and nT 20, so a partly applied load would show in either
    // check below. The 28-byte case is the strictest, since it lacks just the last byte of range.
    target.targetChainIndex = 4;
    std::stringstream s(k.bytes);
    EXPECT_THROW(target.load(s), std::runtime_error) << k.name;
    EXPECT_EQ(target.targetChainIndex, 4) << k.name;
    EXPECT_EQ(target.nT, BootstrapConfig().nT) << k.name;
  }
}
