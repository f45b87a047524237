#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"

#include "hebase/utils/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace norvanta;
using testutil::errorOf;

// Bad input is refused the same way on every backend in the build, before anything
// changes, and values are never lost on the way.

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// The backends that compute on values; each test runs on all of them.
std::vector<std::string> backends()
{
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
  for (size_t i = 0; i < a.size(); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// Everything a caller can see of a ciphertext tile.
struct Seen
{
  bool empty;
  int chainIndex = 0;
  double scale = 0;
  std::vector<std::complex<double>> values;
  bool operator==(const Seen& o) const
  {
    return empty == o.empty && chainIndex == o.chainIndex && scale == o.scale &&
           values == o.values;
  }
};

Seen seen(const CTile& c)
{
  if (c.isEmpty())
    return {true, 0, 0, {}};
  return {false, c.getChainIndex(), c.getScale(),
          Encoder(c.getHeContext()).decryptDecodeComplex(c)};
}

} // namespace

TEST(RefusalsTest, RefusedCallsChangeNothing)
{
  for (const std::string& name : backends()) {
    SCOPED_TRACE(name);
    auto he = context(name);
    auto other = context(name); // same backend, same slot count
    Encoder enc(*he);
    Encoder otherEnc(*other);
    const int slots = he->slotCount();

    CTile x(*he);
    enc.encodeEncrypt(x, ramp(slots));
    CTile low(*he);
    enc.encodeEncrypt(low, ramp(slots), 1);
    CTile spent(*he);
    enc.encodeEncrypt(spent, ramp(slots), 0);
    CTile foreign(*other);
    otherEnc.encodeEncrypt(foreign, ramp(slots), 1);
    PTile foreignPlain(*other);
    otherEnc.encode(foreignPlain, ramp(slots), 1);
    CTile emptyC(*he);
    PTile emptyP(*he);
    PTile p(*he);
    enc.encode(p, ramp(slots));

    std::vector<double> withNaN = ramp(slots);
    withNaN[7] = NaN;
    std::vector<std::complex<double>> withInf(slots, 1.0);
    withInf[3] = {1, -Inf};

    const std::string foreignIds = "The operand belongs to the HE context with id " +
                                   std::to_string(other->getContextId()) +
                                   ", not to this one with id " +
                                   std::to_string(he->getContextId()) +
                                   ": objects of different contexts cannot be combined";
    struct Case
    {
      std::string what;
      std::function<void()> call;
      std::string error; // empty: any std::invalid_argument
    };
    const std::vector<Case> cases = {
        {"add of another context", [&] { x.add(foreign); }, foreignIds},
        {"sub of another context", [&] { x.subRaw(foreign); }, foreignIds},
        {"multiply of another context", [&] { x.multiply(foreign); }, foreignIds},
        {"addPlain of another context", [&] { x.addPlain(foreignPlain); }, foreignIds},
        {"multiplyPlain of another context", [&] { x.multiplyPlainRaw(foreignPlain); },
         foreignIds},
        {"add of an empty tile", [&] { x.add(emptyC); },
         "The operand ciphertext tile is empty: it holds no ciphertext yet"},
        {"add to an empty tile", [&] { emptyC.add(low); },
         "This ciphertext tile is empty: it holds no ciphertext yet"},
        {"multiplyPlain of an empty plaintext", [&] { x.multiplyPlain(emptyP); },
         "The operand plaintext tile is empty: it holds no plaintext yet"},
        {"multiply at chain index 0", [&] { low.multiply(spent); },
         "The operand is at chain index 0: a multiplication needs a chain index left to "
         "rescale into"},
        {"multiplyPlain at chain index 0", [&] { spent.multiplyPlain(p); },
         "This tile is at chain index 0: a multiplication needs a chain index left to rescale "
         "into"},
        {"square at chain index 0", [&] { spent.square(); },
         "This tile is at chain index 0: a multiplication needs a chain index left to rescale "
         "into"},
        {"rescale at chain index 0", [&] { spent.rescale(); },
         "This tile is at chain index 0: a rescale needs a chain index left to rescale into"},
        {"lowering the chain index below 0", [&] { spent.reduceChainIndex(); },
         "Given chain index is out of range. Given chain index: -1, allowed range: [0, 3]"},
        {"raising the chain index", [&] { low.setChainIndex(3); },
         "Given chain index is larger than the current chain index. Given chain index: 3, "
         "current chain index: 1"},
        {"multiplyScalar(nan)", [&] { x.multiplyScalar(NaN); },
         "The value nan is not finite: only finite values can be encoded"},
        {"addScalar(-inf)", [&] { x.addScalar(-Inf); },
         "The value -inf is not finite: only finite values can be encoded"},
        {"complex scalar", [&] { x.multiplyScalarRaw(std::complex<double>(1, NaN)); }, ""},
        {"multiplyByChangingScale(inf)", [&] { x.multiplyByChangingScale(Inf); }, ""},
        {"encodeEncrypt with a NaN", [&] { enc.encodeEncrypt(x, withNaN); },
         "The value at index 7 is nan: only finite values can be encoded"},
        {"encodeEncrypt with an infinity", [&] { enc.encodeEncrypt(x, withInf); },
         "The value at index 3 is (1,-inf): only finite values can be encoded"},
        {"encodeEncrypt of too many values",
         [&] { enc.encodeEncrypt(x, std::vector<double>(slots + 1, 1.0)); },
         std::to_string(slots + 1) + " values do not fit in " + std::to_string(slots) +
             " slots"},
        {"encode of too many values",
         [&] { enc.encode(p, std::vector<long>(slots + 5, 1)); },
         std::to_string(slots + 5) + " values do not fit in " + std::to_string(slots) +
             " slots"},
        {"encode into a tile of another context", [&] { enc.encode(foreignPlain, 1.0); },
         ""},
        {"encrypt into a tile of another context", [&] { enc.encrypt(foreign, p); }, ""},
        {"encrypt of an empty plaintext", [&] { enc.encrypt(x, emptyP); },
         "The plaintext tile is empty: it holds no plaintext yet"},
        {"decrypt of an empty tile", [&] { enc.decrypt(p, emptyC); },
         "The ciphertext tile is empty: it holds no ciphertext yet"},
        {"decrypt of another context", [&] { enc.decryptDecodeDouble(foreign); }, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Seen xBefore = seen(x), lowBefore = seen(low), foreignBefore = seen(foreign),
                 spentBefore = seen(spent);
      const std::vector<double> pBefore = enc.decodeDouble(p);
      std::string error = errorOf<std::invalid_argument>(c.call);
      if (c.error.empty())
        EXPECT_NE(error, "<no throw>");
      else
        EXPECT_EQ(error, c.error);
      EXPECT_TRUE(seen(x) == xBefore);
      EXPECT_TRUE(seen(low) == lowBefore);
      EXPECT_TRUE(seen(foreign) == foreignBefore);
      EXPECT_TRUE(seen(spent) == spentBefore);
      EXPECT_TRUE(emptyC.isEmpty());
      EXPECT_EQ(enc.decodeDouble(p), pBefore);
    }
  }
}

TEST(RefusalsTest, ATransparentCiphertextKeepsItsValue)
{
  for (const std::string& name : backends()) {
    SCOPED_TRACE(name);
    auto he = context(name);
    Encoder enc(*he);
    const int slots = he->slotCount();
    const std::vector<double> a = ramp(slots), b = ramp(slots, 3.0);
    CTile x(*he);
    enc.encodeEncrypt(x, a);
    PTile p(*he);
    enc.encode(p, b);

    // (x + p) - x is p, not zero.
    CTile y = x;
    y.addPlain(p);
    y.sub(x);
    EXPECT_LT(maxError(enc.decryptDecodeDouble(y), b), 1e-5);

    // x - x is still zero.
    CTile z = x;
    z.sub(x);
    EXPECT_LT(maxError(enc.decryptDecodeDouble(z), std::vector<double>(slots, 0.0)), 1e-5);

    // A save writes the value with a fresh encryption of zero added, and leaves the
    // tile in memory as it was.
    CTile t = x;
    t.multiplyScalar(0);
    t.addPlain(p);
    const bool transparent = t.getCiphertext().isTransparent();
    const Seen before = seen(t);
    std::stringstream saved;
    t.save(saved);
    EXPECT_TRUE(seen(t) == before);
    EXPECT_EQ(t.getCiphertext().isTransparent(), transparent);
    std::shared_ptr<CTile> loaded = loadCTile(*he, saved);
    EXPECT_FALSE(loaded->getCiphertext().isTransparent());
    EXPECT_LT(maxError(enc.decryptDecodeDouble(*loaded), b), 1e-5);
  }
}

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
    EXPECT_LT(maxError(ramp(8), enc.decryptDecodeDouble(c)), 1e-3);
  }
}

TEST(RefusalsTest, APlaintextOfAnotherContextIsRefusedBeforeAnyChange)
{
  for (const std::string& name : backends()) {
    SCOPED_TRACE(name);
    std::shared_ptr<HeContext> a = context(name), b = context(name);
    Encoder ea(*a), eb(*b);
    PTile p(*a), q(*b);
    ea.encode(p, ramp(8));
    eb.encode(q, ramp(8, 2.0));
    for (const auto& op : std::vector<std::function<void()>>{[&] { p.add(q); },
                                                             [&] { p.multiplyPlain(q); }})
      EXPECT_NE(errorOf<std::invalid_argument>(op).find("objects of different contexts cannot be "
                                                        "combined"),
                std::string::npos);
    EXPECT_LT(maxError(ramp(8), ea.decodeDouble(p)), 1e-3);
  }
}
