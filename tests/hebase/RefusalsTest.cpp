/*
 * Checks that operations on encrypted and encoded values refuse bad input with an exact message
 * and leave the objects usable. The integer test runs on the mockup backend, and the scale and
 * context tests loop over the registered backends from a fixed list. In those two, each object is
 * filled with a known ramp, the refused calls are made, and the ramp is decoded again with a small
 * tolerance. Decoding correctly at the end is the evidence that a refused call changed neither
 * scale nor content.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace norvanta;
using testutil::errorOf;

// The refusals of every backend are the conformance suite's (hebase/conformance);
// what is left here is the simulator's own, and the setters' and plaintexts' refusals
// over the backends that compute on values.

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

std::vector<std::string> backends()
{
  // Backends that are not registered in this build are skipped, so the loops below adapt to the
  // build instead of failing when a context cannot be created.
  std::vector<std::string> res;
  for (const std::string name : {"Mockup_Mockup", "SEAL_CKKS", "Lattigo_CKKS"})
    if (HeContext::isRegisteredHeContext(name))
      res.push_back(name);
  return res;
}

std::shared_ptr<HeContext> context(const std::string& name)
{
  return HeContext::create(name, HeConfigRequirement::insecure(1024, 3, 40, 20));
}

std::vector<double> ramp(int n, double scale = 1.0)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = scale * std::sin(0.3 * i + 1);
  return v;
}

double maxError(const std::vector<double>& a, const std::vector<double>& b)
{
  double m = 0;
  // Runs over the first vector only, so the expected values must come first: decoding can return
  // more slots than the 8 that were encoded. The second must be at least as long.
  for (size_t i = 0; i < a.size(); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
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
  // The limit applies after rounding. 2147483647.4 rounds to 2147483647, the largest int, and is
  // taken; 2147483647.6 rounds to 2147483648 and is refused. On the negative side -2147483648.4
  // still rounds to the smallest int, while -2147483648.6 goes one below it.
  for (const Case& c : std::vector<Case>{
           {1e12, "The value 1e+12 in slot 2 does not fit in a 32-bit integer"},
           {2147483647.6, "The value 2.14748e+09 in slot 2 does not fit in a 32-bit integer"},
           {-2147483648.6, "The value -2.14748e+09 in slot 2 does not fit in a 32-bit integer"},
           {2147483647.4, ""},
           {-2147483648.4, ""}}) {
    // The other slots hold 1, which fits, so the message has to name slot 2 and not simply the
    // first slot.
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
  // Each self-multiplication doubles the exponent: 1e12 becomes 1e24, 1e48, 1e96, 1e192 and then
  // 1e384, which is beyond the largest double and so infinite. Four would still leave a finite
  // value.
  x.multiplyRaw(x);
  x.multiplyRaw(x);
  x.multiplyRaw(x);
  x.multiplyRaw(x);
  x.multiplyRaw(x);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { enc.decryptDecodeLong(x); }),
            "The value inf in slot 0 does not fit in a 64-bit integer");
}

TEST(RefusalsTest, AScaleThatIsNotPositiveAndFiniteIsRefusedByEverySetter)
{
  for (const std::string& name : backends()) {
    SCOPED_TRACE(name);
    std::shared_ptr<HeContext> he = context(name);
    Encoder enc(*he);
    CTile c(*he);
    enc.encodeEncrypt(c, ramp(8));
    PTile p(*he);
    enc.encode(p, ramp(8));
    const double contextScale = he->getDefaultScale();
    struct Setter
    {
      const char* what;
      std::function<void(double)> set;
    };
    // The lambdas hold references to the same four objects for all the bad values, so damage from
    // any one call would remain visible in the checks after the loop.
    const std::vector<Setter> setters = {
        {"CTile::setScale", [&](double s) { c.setScale(s); }},
        {"PTile::setScale", [&](double s) { p.setScale(s); }},
        {"HeContext::setDefaultScale", [&](double s) { he->setDefaultScale(s); }},
        {"Encoder::setDefaultScale", [&](double s) { enc.setDefaultScale(s); }},
    };
    for (const Setter& setter : setters) {
      SCOPED_TRACE(setter.what);
      for (const auto& [bad, text] : std::vector<std::pair<double, std::string>>{
               {NaN, "nan"}, {Inf, "inf"}, {-Inf, "-inf"}, {0.0, "0"}, {-2.0, "-2"}})
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { setter.set(bad); }),
                  "The scale " + text + " is not a positive finite number");
    }
    EXPECT_EQ(he->getDefaultScale(), contextScale);
    // Decoding divides by the scale, so a bad scale left in the ciphertext would spoil these
    // values. The tolerance allows for the approximation of CKKS.
    EXPECT_LT(maxError(ramp(8), enc.decryptDecodeDouble(c)), 1e-3);
  }
}

TEST(RefusalsTest, APlaintextOfAnotherContextIsRefusedBeforeAnyChange)
{
  for (const std::string& name : backends()) {
    SCOPED_TRACE(name);
    // Both contexts come from the same requirement, so the refusal rests on their being separate
    // contexts and not on differing parameters.
    std::shared_ptr<HeContext> a = context(name), b = context(name);
    Encoder ea(*a), eb(*b);
    PTile p(*a), q(*b);
    ea.encode(p, ramp(8));
    // The second plaintext holds twice the ramp, so an addition carried out before the refusal
    // would leave three times the expected values, far outside the tolerance.
    eb.encode(q, ramp(8, 2.0));
    for (const auto& op : std::vector<std::function<void()>>{[&] { p.add(q); },
                                                             [&] { p.multiplyPlain(q); }})
      EXPECT_NE(errorOf<std::invalid_argument>(op).find("objects of different contexts cannot be "
                                                        "combined"),
                std::string::npos);
    EXPECT_LT(maxError(ramp(8), ea.decodeDouble(p)), 1e-3);
  }
}
