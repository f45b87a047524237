#include "hebase/conformance/ConformanceBackends.h"

#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/HeOperations.h"
#include "norvanta/hebase/PTile.h"

#include "hebase/BackendTestValues.h"
#include "hebase/SeenContext.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace norvanta;
using namespace norvanta::conformance;
using testutil::errorOf;
using testutil::SeenContext;
using testutil::seenContext;

// One contract, kept by every backend in the build: bad input is refused before
// anything changes and in the same words everywhere; objects of two contexts never
// mix; a refused init leaves the context free for a good one; results stay within
// the backend's precision of the plain result at every chain index; and a saved
// context, key, ciphertext and plaintext read back as they were.

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Everything a caller can see of a ciphertext tile.
struct Seen
{
  bool empty = true;
  int chainIndex = 0;
  double scale = 0;
  std::vector<std::complex<double>> values;
};

class BackendConformance : public testing::TestWithParam<Backend>
{
protected:
  const Backend& backend() const { return GetParam(); }

  bool computes() const { return backend().values != Values::None; }

  std::shared_ptr<HeContext> fresh() const
  {
    std::shared_ptr<HeContext> he = backend().make();
    he->init(backend().req);
    return he;
  }

  // Values the backend represents: in [-1, 1], or integers in [-3, 3] for an
  // exact backend, so that products stay far below its plaintext modulus.
  std::vector<double> draw(int n, int seed) const
  {
    std::vector<double> v = testutil::values(n, 1.0, seed);
    if (backend().values == Values::Exact)
      for (double& x : v)
        x = std::round(3 * x);
    return v;
  }

  // The largest error a result may carry.
  double bound() const
  {
    return backend().values == Values::Exact ? 0 : std::ldexp(1.0, -backend().precisionBits);
  }

  Seen seen(const CTile& c) const
  {
    Seen s;
    s.empty = c.isEmpty();
    if (s.empty)
      return s;
    s.chainIndex = c.getChainIndex();
    if (c.getHeContext().getTraits().supportsScaleReporting())
      s.scale = c.getScale();
    if (!computes())
      return s;
    const Encoder enc(c.getHeContext());
    if (c.getHeContext().getTraits().supportsComplexNumbers()) {
      s.values = enc.decryptDecodeComplex(c);
    } else {
      const std::vector<double> re = enc.decryptDecodeDouble(c);
      s.values.assign(re.begin(), re.end());
    }
    return s;
  }

  // Whether two decryptions of one tile may differ: a backend may add noise when it
  // decrypts. Tiles are then compared within the backend's precision, else exactly.
  void learnDecryptionNoise(const CTile& c)
  {
    noisyDecryption = computes() && !(seen(c).values == seen(c).values);
  }

  // A fresh context with two vectors over its slots: a encrypted into x, b encoded
  // into p.
  struct Operands
  {
    std::shared_ptr<HeContext> he;
    Encoder enc;
    std::vector<double> a, b;
    CTile x;
    PTile p;
  };

  Operands operands() const
  {
    std::shared_ptr<HeContext> he = fresh();
    const int slots = he->slotCount();
    Operands o{he, Encoder(*he), draw(slots, 1), draw(slots, 2), CTile(*he), PTile(*he)};
    o.enc.encodeEncrypt(o.x, o.a);
    o.enc.encode(o.p, o.b);
    return o;
  }

  // Whether the backend is excused from a case; says so, with the reason.
  bool isException(const std::string& what) const
  {
    const auto it = backend().exceptions.find(what);
    if (it == backend().exceptions.end())
      return false;
    std::cout << "  " << backend().name << " is excused from \"" << what << "\": " << it->second
              << std::endl;
    return true;
  }

  // Whether a tile looks as it did: the same chain index and scale, and the same
  // values up to the backend's precision (a backend may add noise on decryption).
  testing::AssertionResult same(const Seen& now, const Seen& before) const
  {
    if (now.empty != before.empty || now.chainIndex != before.chainIndex ||
        now.scale != before.scale)
      return testing::AssertionFailure()
             << "empty, chain index, scale: " << now.empty << ", " << now.chainIndex << ", "
             << now.scale << " instead of " << before.empty << ", " << before.chainIndex << ", "
             << before.scale;
    if (now.values == before.values)
      return testing::AssertionSuccess();
    if (!noisyDecryption)
      return testing::AssertionFailure() << "the values changed";
    std::vector<double> a, b;
    for (const auto& v : now.values) {
      a.push_back(v.real());
      a.push_back(v.imag());
    }
    for (const auto& v : before.values) {
      b.push_back(v.real());
      b.push_back(v.imag());
    }
    return near(a, b);
  }

  bool noisyDecryption = false;

  // Whether `got` is within the backend's precision of `want`.
  testing::AssertionResult near(const std::vector<double>& got,
                                const std::vector<double>& want) const
  {
    if (got.size() != want.size())
      return testing::AssertionFailure() << got.size() << " values instead of " << want.size();
    double err = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const double d = std::abs(got.at(i) - want.at(i));
      if (!(d <= err))
        err = d;
    }
    if (err <= bound())
      return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "largest error " << err << " (" << -std::log2(err) << " bits) beyond "
           << bound() << " (" << backend().precisionBits << " bits)";
  }
};

std::string nameOf(const testing::TestParamInfo<Backend>& info) { return info.param.name; }

} // namespace

INSTANTIATE_TEST_SUITE_P(EveryBackend, BackendConformance, testing::ValuesIn(allBackends()),
                         nameOf);

TEST_P(BackendConformance, RefusedCallsChangeNothing)
{
  auto he = fresh();
  auto other = fresh(); // same backend, same slot count
  auto simulator =
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(he->slotCount(), 3, 40, 20));
  Encoder enc(*he);
  Encoder otherEnc(*other);
  const int slots = he->slotCount();
  const int top = he->getTopChainIndex();
  const bool chains = he->getTraits().supportsExplicitChainIndices();
  const std::vector<double> v = draw(slots, 1);

  CTile x(*he);
  enc.encodeEncrypt(x, v);
  CTile low(*he);
  enc.encodeEncrypt(low, v, chains ? 1 : -1);
  CTile spent(*he);
  enc.encodeEncrypt(spent, v, chains ? 0 : -1);
  CTile foreign(*other);
  otherEnc.encodeEncrypt(foreign, v, chains ? 1 : -1);
  PTile foreignPlain(*other);
  otherEnc.encode(foreignPlain, v, chains ? 1 : -1);
  CTile alien(*simulator);
  Encoder(*simulator).encodeEncrypt(alien, v);
  CTile emptyC(*he);
  PTile emptyP(*he);
  PTile p(*he);
  enc.encode(p, v);

  learnDecryptionNoise(x);

  std::vector<double> withNaN = v;
  withNaN[7] = NaN;
  std::vector<std::complex<double>> withInf(slots, 1.0);
  withInf[3] = {1, -Inf};

  // Each context is named by its id and its backend.
  auto kind = [](const HeContext& c) {
    return c.getSchemeName() == c.getLibraryName() ? c.getLibraryName()
                                                   : c.getLibraryName() + " " + c.getSchemeName();
  };
  auto mixed = [&](const HeContext& from) {
    return "The operand belongs to the HE context with id " + std::to_string(from.getContextId()) +
           " (" + kind(from) + "), not to this one with id " + std::to_string(he->getContextId()) +
           " (" + kind(*he) + "): objects of different contexts cannot be combined; encrypt it "
           "with this context, or load it into this context from its saved form";
  };
  const std::string foreignIds = mixed(*other);
  const std::string emptyTile = "This ciphertext tile is empty: it holds no ciphertext yet";
  struct Case
  {
    std::string what;
    std::function<void()> call;
    std::string error;           // empty: any std::invalid_argument
    bool needsChainIndices = false;
  };
  const std::vector<Case> cases = {
      {"add of another context", [&] { x.add(foreign); }, foreignIds},
      {"sub of another context", [&] { x.subRaw(foreign); }, foreignIds},
      {"multiply of another context", [&] { x.multiply(foreign); }, foreignIds},
      {"addPlain of another context", [&] { x.addPlain(foreignPlain); }, foreignIds},
      {"multiplyPlain of another context", [&] { x.multiplyPlainRaw(foreignPlain); }, foreignIds},
      {"add of another backend", [&] { x.add(alien); }, mixed(*simulator)},
      {"multiply of another backend", [&] { x.multiplyRaw(alien); }, mixed(*simulator)},
      {"add of an empty tile", [&] { x.add(emptyC); },
       "The operand ciphertext tile is empty: it holds no ciphertext yet"},
      {"add to an empty tile", [&] { emptyC.add(low); }, emptyTile},
      {"rotate of an empty tile", [&] { emptyC.rotate(1); }, emptyTile},
      {"negate of an empty tile", [&] { emptyC.negate(); }, emptyTile},
      {"innerSum of an empty tile", [&] { emptyC.innerSum(); }, emptyTile},
      {"multiplySlots of an empty tile", [&] { emptyC.multiplySlots(); }, emptyTile},
      {"multiplyPlain of an empty plaintext", [&] { x.multiplyPlain(emptyP); },
       "The operand plaintext tile is empty: it holds no plaintext yet"},
      {"multiply at chain index 0", [&] { low.multiply(spent); },
       "The operand is at chain index 0: a multiplication needs a chain index left to "
       "rescale into",
       true},
      {"multiplyPlain at chain index 0", [&] { spent.multiplyPlain(p); },
       "This tile is at chain index 0: a multiplication needs a chain index left to rescale "
       "into",
       true},
      {"square at chain index 0", [&] { spent.square(); },
       "This tile is at chain index 0: a multiplication needs a chain index left to rescale "
       "into",
       true},
      {"rescale at chain index 0", [&] { spent.rescale(); },
       "This tile is at chain index 0: a rescale needs a chain index left to rescale into", true},
      {"lowering the chain index below 0", [&] { spent.reduceChainIndex(); },
       "Given chain index is out of range. Given chain index: -1, allowed range: [0, " +
           std::to_string(top) + "]",
       true},
      {"raising the chain index", [&] { low.setChainIndex(top); },
       "Given chain index is larger than the current chain index. Given chain index: " +
           std::to_string(top) + ", current chain index: 1",
       true},
      {"innerSum by no rotation", [&] { x.innerSum(0, 4, false); }, ""},
      {"multiplySlots by no rotation", [&] { x.multiplySlots(1, 0, false); }, ""},
      {"clearing -1 slots", [&] { x.clearLastNSlots(-1); },
       "The number of slots to clear must be in the range [0, " + std::to_string(slots) +
           "], while the given number is -1"},
      {"clearing more slots than there are", [&] { x.clearLastNSlots(slots + 1); },
       "The number of slots to clear must be in the range [0, " + std::to_string(slots) +
           "], while the given number is " + std::to_string(slots + 1)},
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
       std::to_string(slots + 1) + " values do not fit in " + std::to_string(slots) + " slots"},
      {"encode of too many values", [&] { enc.encode(p, std::vector<long>(slots + 5, 1)); },
       std::to_string(slots + 5) + " values do not fit in " + std::to_string(slots) + " slots"},
      {"encode into a tile of another context", [&] { enc.encode(foreignPlain, 1.0); }, ""},
      {"encrypt into a tile of another context", [&] { enc.encrypt(foreign, p); }, ""},
      {"encrypt of an empty plaintext", [&] { enc.encrypt(x, emptyP); },
       "The plaintext tile is empty: it holds no plaintext yet"},
      {"decrypt of an empty tile", [&] { enc.decrypt(p, emptyC); },
       "The ciphertext tile is empty: it holds no ciphertext yet"},
      {"decrypt of another context", [&] { enc.decryptDecodeDouble(foreign); }, ""},
      {"decrypt of another backend", [&] { enc.decryptDecodeDouble(alien); }, ""},
  };
  for (const Case& c : cases) {
    if ((c.needsChainIndices && !chains) || isException(c.what))
      continue;
    SCOPED_TRACE(c.what);
    const Seen xBefore = seen(x), lowBefore = seen(low), foreignBefore = seen(foreign),
               spentBefore = seen(spent);
    const std::vector<double> pBefore = computes() ? enc.decodeDouble(p) : std::vector<double>();
    const std::string error = errorOf<std::invalid_argument>(c.call);
    if (c.error.empty())
      EXPECT_NE(error, "<no throw>");
    else
      EXPECT_EQ(error, c.error);
    EXPECT_TRUE(same(seen(x), xBefore));
    EXPECT_TRUE(same(seen(low), lowBefore));
    EXPECT_TRUE(same(seen(foreign), foreignBefore));
    EXPECT_TRUE(same(seen(spent), spentBefore));
    EXPECT_TRUE(emptyC.isEmpty());
    if (computes()) {
      const std::vector<double> pNow = enc.decodeDouble(p);
      if (noisyDecryption)
        EXPECT_TRUE(near(pNow, pBefore));
      else
        EXPECT_EQ(pNow, pBefore);
    }
  }
}

TEST_P(BackendConformance, ATransparentCiphertextKeepsItsValue)
{
  if (!computes())
    GTEST_SKIP() << "computes no values";
  const Operands o = operands();
  const Encoder& enc = o.enc;
  const CTile& x = o.x;

  // (x + p) - x is p, not zero.
  CTile y = x;
  y.addPlain(o.p);
  y.sub(x);
  EXPECT_TRUE(near(enc.decryptDecodeDouble(y), o.b));

  // x - x is still zero.
  CTile z = x;
  z.sub(x);
  EXPECT_TRUE(near(enc.decryptDecodeDouble(z), std::vector<double>(o.b.size(), 0.0)));

  // A save writes the value with a fresh encryption of zero added, and leaves the
  // tile in memory as it was.
  CTile t = x;
  t.multiplyScalar(0);
  t.addPlain(o.p);
  learnDecryptionNoise(t);
  const bool transparent = t.getCiphertext().isTransparent();
  const Seen before = seen(t);
  std::stringstream saved;
  t.save(saved);
  EXPECT_TRUE(same(seen(t), before));
  EXPECT_EQ(t.getCiphertext().isTransparent(), transparent);
  std::shared_ptr<CTile> loaded = loadCTile(*o.he, saved);
  EXPECT_FALSE(loaded->getCiphertext().isTransparent());
  EXPECT_TRUE(near(enc.decryptDecodeDouble(*loaded), o.b));
}

TEST_P(BackendConformance, ARefusedInitLeavesTheContextFreeForAGoodOne)
{
  const HeConfigRequirement good = backend().req;
  HeConfigRequirement badSteps = good;
  badSteps.publicFunctions.setRotationSteps({1});
  HeConfigRequirement hybridOnGpu = good;
  hybridOnGpu.defaultDevice = DEVICE_GPU;
  hybridOnGpu.hybridDeviceUtilization = true;
  HeConfigRequirement noSlots = good;
  noSlots.numSlots = 0;
  HeConfigRequirement negativeDepth = good;
  negativeDepth.multiplicationDepth = -2;
  const std::vector<std::pair<std::string, HeConfigRequirement>> refused = {
      {"rotation steps without custom rotations", badSteps},
      {"hybrid use on a GPU", hybridOnGpu},
      {"no slots", noSlots},
      {"a negative depth", negativeDepth},
  };
  std::shared_ptr<HeContext> he = backend().make();
  for (const auto& [what, req] : refused) {
    SCOPED_TRACE(what);
    const SeenContext before = seenContext(*he);
    bool clear = false; // a refusal says why in one of the two kinds of error
    try {
      he->init(req);
    } catch (const std::invalid_argument&) {
      clear = true;
    } catch (const std::runtime_error&) {
      clear = true;
    } catch (...) {
    }
    EXPECT_TRUE(clear);
    EXPECT_TRUE(seenContext(*he) == before);
  }

  // The refusals left nothing that stops a good init, and a second init is refused
  // without touching the first.
  he->init(good);
  EXPECT_EQ(he->slotCount(), good.numSlots);
  const SeenContext initialised = seenContext(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he->init(good); }),
            "HE context has already been initialized");
  EXPECT_TRUE(seenContext(*he) == initialised);
  if (!computes())
    return;
  Encoder enc(*he);
  const std::vector<double> v = draw(he->slotCount(), 3);
  CTile x(*he);
  enc.encodeEncrypt(x, v);
  EXPECT_TRUE(near(enc.decryptDecodeDouble(x), v));
}

// Every encoder refuses, where the values are encoded, what the modulus of the chain
// index cannot hold with its sign at the scale there, 2^(i + c f - 1) for i integer and f
// fractional bits, in the same words, and takes what lies just inside: the simulator
// refuses what a real backend refuses. One slot past the bound among small ones is
// refused too, although the polynomial's coefficients of such a vector stay far below it:
// the sums and products of such slots wrap.
TEST_P(BackendConformance, EveryEncoderRefusesWhatTheModulusCannotHold)
{
  if (backend().values != Values::Approximate)
    GTEST_SKIP() << "keeps no approximate values at a scale";
  auto he = fresh();
  Encoder enc(*he);
  const HeConfigRequirement& req = he->getHeConfigRequirement();
  const int slots = he->slotCount();
  auto bound = [&](int c) {
    return std::ldexp(1.0, req.integerPartPrecision + c * req.fractionalPartPrecision - 1);
  };
  auto refusal = [&](double largest, int c) {
    std::ostringstream text;
    text << "The value " << largest << " is too large for chain index " << c
         << ": the modulus there holds values within " << bound(c) << " ("
         << req.integerPartPrecision << " integer bits)";
    return text.str();
  };
  struct Case
  {
    std::string what;
    double value;  // in slot 5, or in every slot
    bool everySlot; // else the others are drawn within 1
    bool single;    // encoded as one number into every slot
    bool refused;
  };
  const std::vector<Case> cases = {
      {"every slot at the bound", 1.0, true, false, true},
      {"one slot past the bound among small ones", 1.5, false, false, true},
      {"one slot negative past the bound", -1.25, false, false, true},
      {"a single number at the bound", 1.0, true, true, true},
      {"every slot just inside", 0.999, true, false, false},
      {"one slot just inside", -0.999, false, false, false},
      {"a single number just inside", 0.999, true, true, false},
  };
  for (const int c : {0, 1}) {
    PTile p(*he);
    enc.encode(p, draw(slots, 4), c);
    const std::vector<double> kept = enc.decodeDouble(p);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what + " at chain index " + std::to_string(c));
      const double v = k.value * bound(c);
      std::vector<double> values = k.everySlot ? std::vector<double>(slots, v) : draw(slots, 3);
      values[5] = v;
      auto encode = [&](PTile& into) {
        if (k.single)
          enc.encode(into, v, c);
        else
          enc.encode(into, values, c);
      };
      if (k.refused) {
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { encode(p); }), refusal(std::abs(v), c));
        EXPECT_EQ(enc.decodeDouble(p), kept);
        continue;
      }
      PTile q(*he);
      encode(q);
      CTile x(*he);
      enc.encrypt(x, q);
      const std::vector<double> back = enc.decryptDecodeDouble(x);
      for (const int slot : {0, 5})
        EXPECT_NEAR(back.at(slot), values[slot], 1e-6 * bound(c)) << "slot " << slot;
    }
  }
}

// Every operation of the catalogue (HeOperations.h), taken from the list itself, so
// that a new one is tested on every backend the day it is added: what it computes is
// given below by its name, with what it needs around it (a raw product is relinearised
// and rescaled after; a relinearisation or a rescale is given the raw product it acts
// on). An operation without a meaning here fails the test.
TEST_P(BackendConformance, ResultsKeepThePrecisionAtEveryChainIndex)
{
  if (!computes())
    GTEST_SKIP() << "computes no values";
  auto he = fresh();
  Encoder enc(*he);
  const int slots = he->slotCount();
  const bool chains = he->getTraits().supportsExplicitChainIndices();
  const bool rotates = he->getPublicFunctions().rotate() != NO_ROTATIONS;
  const bool conjugates = he->getPublicFunctions().conjugate() != CONJUGATION_SUPPORT_FALSE;
  const std::vector<double> a = draw(slots, 1), b = draw(slots, 2);
  auto each = [&](double (*f)(double, double)) {
    std::vector<double> r(a.size());
    for (size_t i = 0; i < a.size(); ++i)
      r[i] = f(a[i], b[i]);
    return r;
  };
  std::vector<double> rotated(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    rotated[i] = a[(i + 1) % a.size()];
  const std::vector<double> sum = each([](double s, double t) { return s + t; });
  const std::vector<double> difference = each([](double s, double t) { return s - t; });
  const std::vector<double> product = each([](double s, double t) { return s * t; });
  const std::vector<double> square = each([](double s, double) { return s * s; });
  const std::vector<double> same = each([](double s, double) { return s; });

  using Step = std::function<void(CTile& x, const CTile& y)>;
  const Step none = [](CTile&, const CTile&) {};
  const Step rawProduct = [](CTile& x, const CTile& y) { x.multiplyRaw(y); };
  const Step relinearised = [](CTile& x, const CTile& y) {
    x.multiplyRaw(y);
    x.relinearize();
  };
  const Step relinearise = [](CTile& x, const CTile&) { x.relinearize(); };
  const Step rescale = [](CTile& x, const CTile&) { x.rescale(); };
  const Step relineariseAndRescale = [](CTile& x, const CTile&) {
    x.relinearize();
    x.rescale();
  };
  struct Meaning
  {
    std::vector<double> want;
    Step before, after;
    bool multiplies = false; // needs a chain index to rescale into
  };
  const std::map<std::string, Meaning> meanings = {
      {"add", {sum, none, none}},
      {"addRaw", {sum, none, none}},
      {"sub", {difference, none, none}},
      {"subRaw", {difference, none, none}},
      {"multiply", {product, none, none, true}},
      {"multiplyRaw", {product, none, relineariseAndRescale, true}},
      {"addPlain", {sum, none, none}},
      {"addPlainRaw", {sum, none, none}},
      {"subPlain", {difference, none, none}},
      {"subPlainRaw", {difference, none, none}},
      {"multiplyPlain", {product, none, none, true}},
      {"multiplyPlainRaw", {product, none, rescale, true}},
      {"square", {square, none, none, true}},
      {"squareRaw", {square, none, relineariseAndRescale, true}},
      {"relinearize", {product, rawProduct, rescale, true}},
      {"rescale", {product, relinearised, none, true}},
      {"rescaleRaw", {product, relinearised, none, true}},
      {"conjugate", {same, none, none}},
      {"conjugateRaw", {same, none, none}},
      {"negate", {each([](double s, double) { return -s; }), none, none}},
      {"rotate", {rotated, none, none}},
  };

  struct Case
  {
    std::string what;
    std::function<void(CTile& x, const CTile& y, const PTile& p)> op;
    std::string argument;
    std::vector<double> want;
    Step before, after;
    bool multiplies = false;
    bool approximateOnly = false;
  };
  std::vector<Case> cases;
#define NORVANTA_TEST_CALL_CIPHERTEXT(name) [](CTile& x, const CTile& y, const PTile&) { x.name(y); }
#define NORVANTA_TEST_CALL_PLAINTEXT(name) [](CTile& x, const CTile&, const PTile& p) { x.name(p); }
#define NORVANTA_TEST_CALL_OFFSET(name) [](CTile& x, const CTile&, const PTile&) { x.name(1); }
#define NORVANTA_TEST_CALL_NOTHING(name) [](CTile& x, const CTile&, const PTile&) { x.name(); }
#define NORVANTA_TEST_CASE(name, GATE, ARGUMENT, Node)                                      \
  cases.push_back(Case{#name, NORVANTA_TEST_CALL_##ARGUMENT(name), #ARGUMENT, {}, none, none});
  NORVANTA_HE_CIPHERTEXT_OPERATIONS(NORVANTA_TEST_CASE)
#undef NORVANTA_TEST_CASE
#undef NORVANTA_TEST_CALL_NOTHING
#undef NORVANTA_TEST_CALL_OFFSET
#undef NORVANTA_TEST_CALL_PLAINTEXT
#undef NORVANTA_TEST_CALL_CIPHERTEXT
  for (Case& c : cases) {
    const auto it = meanings.find(c.what);
    if (it == meanings.end()) {
      ADD_FAILURE() << "the catalogue's operation " << c.what
                    << " has no meaning in this test: give it one";
      continue;
    }
    c.want = it->second.want;
    c.before = it->second.before;
    c.after = it->second.after;
    c.multiplies = it->second.multiplies;
  }
  EXPECT_EQ(cases.size(), meanings.size()) << "a meaning names no operation of the catalogue";

  // The operations the ciphertext composes of those (the catalogue's second list), each
  // by its name and parameters, called as the text says.
  const bool complexSlots = he->getTraits().supportsComplexNumbers();
  auto rotationSum = [&](const std::vector<int>& offsets) {
    std::vector<double> r(a.size(), 0.0);
    for (size_t i = 0; i < a.size(); ++i)
      for (int k : offsets)
        r[i] += a[(i + a.size() + k) % a.size()];
    return r;
  };
  using Call = std::function<void(CTile& x, const CTile& y, const PTile& p)>;
  struct Composed
  {
    std::string what;
    Call op;
    std::vector<double> want;
    Step after;
    bool multiplies = false, approximateOnly = false, needsComplex = false,
         needsRotations = false;
  };
  const std::map<std::string, Composed> composedMeanings = {
      {"addScalar(int scalar)",
       {"addScalar(2)", [](CTile& x, const CTile&, const PTile&) { x.addScalar(2); },
        each([](double s, double) { return s + 2; }), none}},
      {"addScalar(double scalar)",
       {"addScalar(0.5)", [](CTile& x, const CTile&, const PTile&) { x.addScalar(0.5); },
        each([](double s, double) { return s + 0.5; }), none, false, true}},
      {"addScalar(const std::complex<double>& scalar)",
       {"addScalar(0.5+i)",
        [](CTile& x, const CTile&, const PTile&) { x.addScalar(std::complex<double>(0.5, 1)); },
        each([](double s, double) { return s + 0.5; }), none, false, true, true}},
      {"multiplyScalar(long scalar)",
       {"multiplyScalar(-3L)", [](CTile& x, const CTile&, const PTile&) { x.multiplyScalar(-3L); },
        each([](double s, double) { return -3 * s; }), none}},
      {"multiplyScalar(int scalar)",
       {"multiplyScalar(-3)", [](CTile& x, const CTile&, const PTile&) { x.multiplyScalar(-3); },
        each([](double s, double) { return -3 * s; }), none}},
      {"multiplyScalar(double scalar)",
       {"multiplyScalar(0.5)", [](CTile& x, const CTile&, const PTile&) { x.multiplyScalar(0.5); },
        each([](double s, double) { return 0.5 * s; }), none, true, true}},
      {"multiplyScalar(const std::complex<double>& scalar)",
       {"multiplyScalar(0.5+0i)",
        [](CTile& x, const CTile&, const PTile&) {
          x.multiplyScalar(std::complex<double>(0.5, 0));
        },
        each([](double s, double) { return 0.5 * s; }), none, true, true, true}},
      {"multiplyScalarRaw(double scalar)",
       {"multiplyScalarRaw(0.5)",
        [](CTile& x, const CTile&, const PTile&) { x.multiplyScalarRaw(0.5); },
        each([](double s, double) { return 0.5 * s; }), rescale, true, true}},
      {"multiplyScalarRaw(const std::complex<double>& scalar)",
       {"multiplyScalarRaw(0.5+0i)",
        [](CTile& x, const CTile&, const PTile&) {
          x.multiplyScalarRaw(std::complex<double>(0.5, 0));
        },
        each([](double s, double) { return 0.5 * s; }), rescale, true, true, true}},
      // The real part of i a is 0.
      {"multiplyImaginaryUnit()",
       {"multiplyImaginaryUnit()",
        [](CTile& x, const CTile&, const PTile&) { x.multiplyImaginaryUnit(); },
        each([](double, double) { return 0.0; }), none, true, true, true}},
      // It halves the sum with the conjugate, a product that needs a chain index left.
      {"nullifyImaginaryPart()",
       {"nullifyImaginaryPart()",
        [](CTile& x, const CTile&, const PTile&) { x.nullifyImaginaryPart(); }, same, none,
        true, true, true}},
      {"innerSum(int n)",
       {"innerSum(4)", [](CTile& x, const CTile&, const PTile&) { x.getCiphertext().innerSum(4); },
        rotationSum({0, 1, 2, 3}), none, false, false, false, true}},
      {"innerSum(int rot1, int rot2, bool reverse)",
       {"innerSum(1, 4, true)", [](CTile& x, const CTile&, const PTile&) { x.innerSum(1, 4, true); },
        rotationSum({0, -1, -2, -3}), none, false, false, false, true}},
      {"toDevice(DeviceType type, int deviceId)",
       {"toDevice(CPU, 0)", [](CTile& x, const CTile&, const PTile&) { x.toDevice(DEVICE_CPU, 0); },
        same, none}},
      // A backend without it refuses by name (counted as a refusal, not a failure).
      {"remod(int chainIndex)",
       {"remod", [](CTile& x, const CTile&, const PTile&) { x.getCiphertext().remod(x.getChainIndex()); }, same,
        none}},
      {"sumExpBySquaringLeftToRight(int n)",
       {"sumExpBySquaringLeftToRight(3)",
        [](CTile& x, const CTile&, const PTile&) { x.sumExpBySquaringLeftToRight(3); },
        rotationSum({0, 1, 2}), none, false, false, false, true}},
      {"sumExpBySquaringRightToLeft(int n)",
       {"sumExpBySquaringRightToLeft(3)",
        [](CTile& x, const CTile&, const PTile&) { x.sumExpBySquaringRightToLeft(3); },
        rotationSum({0, 1, 2}), none, false, false, false, true}},
      {"multiplyByChangingScale(double factor)",
       {"multiplyByChangingScale(0.5)",
        [](CTile& x, const CTile&, const PTile&) { x.multiplyByChangingScale(0.5); },
        each([](double s, double) { return 0.5 * s; }), none, false, true}},
  };
  std::vector<std::string> composed;
#define NORVANTA_TEST_COMPOSED(name, gate, parameters) composed.push_back(#name #parameters);
  NORVANTA_HE_COMPOSED_OPERATIONS(NORVANTA_TEST_COMPOSED)
#undef NORVANTA_TEST_COMPOSED
  for (const std::string& op : composed) {
    const auto it = composedMeanings.find(op);
    if (it == composedMeanings.end()) {
      ADD_FAILURE() << "the catalogue's composed operation " << op
                    << " has no meaning in this test: give it one";
      continue;
    }
    const Composed& c = it->second;
    if ((c.needsComplex && !complexSlots) || (c.needsRotations && !rotates))
      continue;
    cases.push_back({c.what, c.op, c.needsRotations ? "OFFSET" : "NOTHING", c.want, none,
                     c.after, c.multiplies, c.approximateOnly});
  }
  EXPECT_EQ(composed.size(), composedMeanings.size())
      << "a meaning names no composed operation of the catalogue";

  for (int ci = chains ? he->getTopChainIndex() : -1; ci >= (chains ? 0 : -1); --ci) {
    CTile x0(*he), y(*he);
    PTile p(*he);
    enc.encodeEncrypt(x0, a, ci);
    enc.encodeEncrypt(y, b, ci);
    enc.encode(p, b, ci);
    for (const Case& c : cases) {
      const std::string where = c.what + " at chain index " + std::to_string(ci);
      if ((c.multiplies && ci == 0) ||
          (c.approximateOnly && backend().values != Values::Approximate) ||
          (c.argument == "OFFSET" && (!rotates || (c.what != "rotate" && isException("rotate")))) ||
          (c.what.rfind("conjugate", 0) == 0 && !conjugates) || isException(c.what) ||
          isException(where))
        continue;
      SCOPED_TRACE(where);
      CTile x = x0;
      const std::string error = errorOf([&] {
        c.before(x, y);
        c.op(x, y, p);
        c.after(x, y);
      });
      if (error != "<no throw>") {
        if (c.what != "remod")
          ADD_FAILURE() << error;
        continue;
      }
      EXPECT_TRUE(near(enc.decryptDecodeDouble(x), c.want));
    }
  }
}

TEST_P(BackendConformance, ASavedContextKeyAndTilesReadBackAsTheyWere)
{
  if (!computes())
    GTEST_SKIP() << "computes no values and cannot be saved";
  const Operands o = operands();
  const HeContext& he = *o.he;
  const std::vector<double>& a = o.a;
  const std::vector<double>& b = o.b;
  const bool savesPlain = !isException("a plaintext saved at the top chain index");
  std::stringstream context, key, tile, plain;
  he.save(context);
  o.he->saveSecretKey(key);
  o.x.save(tile);
  if (savesPlain)
    o.p.save(plain);

  std::shared_ptr<HeContext> back;
  if (backend().registered) {
    back = loadHeContext(context);
  } else {
    back = backend().make();
    back->load(context);
  }
  EXPECT_EQ(back->getContextFileHeaderCode(), he.getContextFileHeaderCode());
  EXPECT_EQ(back->getContextId(), he.getContextId());
  EXPECT_EQ(back->slotCount(), he.slotCount());
  EXPECT_EQ(back->getTopChainIndex(), he.getTopChainIndex());
  EXPECT_FALSE(back->hasSecretKey());
  back->loadSecretKey(key);
  EXPECT_TRUE(back->hasSecretKey());

  // The tiles read back in the reloaded context, and compute there with its keys.
  Encoder backEnc(*back);
  std::shared_ptr<CTile> c2 = loadCTile(*back, tile);
  EXPECT_EQ(c2->getChainIndex(), o.x.getChainIndex());
  EXPECT_TRUE(near(backEnc.decryptDecodeDouble(*c2), a));
  std::shared_ptr<PTile> p2 = std::make_shared<PTile>(*back);
  if (savesPlain) {
    p2 = loadPTile(*back, plain);
    EXPECT_TRUE(near(backEnc.decodeDouble(*p2), b));
  } else {
    backEnc.encode(*p2, b);
  }
  c2->multiplyPlain(*p2);
  std::vector<double> product(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    product[i] = a[i] * b[i];
  EXPECT_TRUE(near(backEnc.decryptDecodeDouble(*c2), product));

  // What the reloaded context encrypts, the first one decrypts: one key set.
  CTile d(*back);
  backEnc.encodeEncrypt(d, b);
  std::stringstream dSaved;
  d.save(dSaved);
  EXPECT_TRUE(near(o.enc.decryptDecodeDouble(*loadCTile(he, dSaved)), b));
}
