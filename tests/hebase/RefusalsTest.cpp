#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"

#include "hebase/utils/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace norvanta;
using testutil::errorOf;

// The refusals of every backend are the conformance suite's (hebase/conformance);
// what is left here is the simulator's own.

namespace {

std::shared_ptr<HeContext> context(const std::string& name)
{
  return HeContext::create(name, HeConfigRequirement::insecure(1024, 3, 40, 20));
}

} // namespace

TEST(RefusalsTest, IntegerDecodingRefusesWhatDoesNotFit)
{
  auto he = context("Mockup_Mockup");
  Encoder enc(*he);
  struct Case
  {
    double value;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {1e12, "The value 1e+12 in slot 2 does not fit in a 32-bit integer"},
           {2147483647.6, "The value 2.14748e+09 in slot 2 does not fit in a 32-bit integer"},
           {-2147483648.6, "The value -2.14748e+09 in slot 2 does not fit in a 32-bit integer"},
           {2147483647.4, ""},
           {-2147483648.4, ""}}) {
    std::vector<double> v(he->slotCount(), 1.0);
    v[2] = c.value;
    CTile x(*he);
    enc.encodeEncrypt(x, v);
    if (c.error.empty()) {
      EXPECT_EQ(enc.decryptDecodeInt(x)[2], static_cast<int>(std::lround(c.value)));
      continue;
    }
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { enc.decryptDecodeInt(x); }), c.error);
  }
  // The 64-bit decoding takes 1e12, and refuses what overflowed to infinity.
  std::vector<double> v(he->slotCount(), 1e12);
  CTile x(*he);
  enc.encodeEncrypt(x, v);
  EXPECT_EQ(enc.decryptDecodeLong(x)[0], 1000000000000L);
  x.multiplyRaw(x);
  x.multiplyRaw(x);
  x.multiplyRaw(x);
  x.multiplyRaw(x);
  x.multiplyRaw(x);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { enc.decryptDecodeLong(x); }),
            "The value inf in slot 0 does not fit in a 64-bit integer");
}
