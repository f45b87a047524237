/*
 * Checks the BGV context over OpenFHE from setup to a reload in another process. The helpers build
 * requirements, make repeatable random integers and compare results modulo P, so a test can state
 * its expected values in plain int64 arithmetic. Tests of arithmetic, encoding, plaintext saving
 * and foreign operands borrow one long-lived context from shared(), while tests that save, load or
 * refuse contexts make their own and clear those keys themselves. The last test starts the test
 * binary again as a child process, which reads the saved files and reports through its exit
 * status.
 */
#ifdef NORVANTA_HAVE_OPENFHE

#include "OpenFheTestUtils.h"

#include "base/ScratchDir.h"
#include "base/TestHelpers.h"
#include "norvanta/hebase/HeContextNotInitialized.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/openfhe/OpenFheBgvContext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <sys/wait.h>

using namespace norvanta;
using namespace norvanta::openfhetest;
using testutil::errorOf;

namespace {

// 65537 is 2^16 + 1, a prime, so P - 1 = 65536. Packing needs four times the slot count to divide
// that: 4 * 4096 = 16384 and 4 * 8192 = 32768 do, while 4 * 32768 = 131072 does not.
constexpr int64_t P = 65537;

// Builds on the common req() with both precisions left at -1, since integers modulo P need no
// fractional or integer bits, and then adds the plaintext modulus. Level 0 by default lets the
// tests use rings below the security standard's.
HeConfigRequirement bgvReq(int slots, int depth = 2, int modulus = P, int level = 0,
                           RotationSetType rot = NO_ROTATIONS, std::vector<int> steps = {})
{
  HeConfigRequirement r = req(slots, depth, -1, -1, level, rot, steps);
  r.plaintextModulus = modulus;
  return r;
}

// The context of the arithmetic tests, made once: key generation dominates.
OpenFheBgvContext& shared()
{
  // The static is filled on the first call and lives until the process ends. Tests that borrow it
  // must not clear its keys, and step 5 is the one rotation it was asked to make a key for.
  static std::shared_ptr<OpenFheBgvContext> he = [] {
    auto h = std::make_shared<OpenFheBgvContext>();
    h->init(bgvReq(4096, 2, P, 0, CUSTOM_ROTATIONS, {5}));
    return h;
  }();
  return *he;
}

// Random integers in (-2^15, 2^15).
std::vector<double> randomInts(int n, unsigned seed)
{
  // The same seed gives the same values on each run of this binary. LoadInAFreshProcess relies on
  // that: parent and child both draw from seed 6 instead of passing the data along.
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-32767, 32767);
  std::vector<double> v(n);
  for (double& x : v)
    x = dist(gen);
  return v;
}

// Brings a value into 0 to P - 1. The % operator keeps the sign of its left operand, so -3 % P is
// -3 and needs P added to become 65534.
int64_t mod(int64_t x)
{
  int64_t r = x % P;
  return r < 0 ? r + P : r;
}

// Index of the first slot where `got` differs from `want` modulo P, or -1.
int firstMismatch(const std::vector<double>& got, const std::vector<int64_t>& want)
{
  // A result that is too short counts as a mismatch at slot 0, which also keeps the loop within
  // bounds. Extra slots in `got` are not looked at, so ten expected values can be checked against
  // a full tile.
  if (got.size() < want.size())
    return 0;
  // Both sides are reduced, so 40000 and -25537 count as equal. The trunc test is needed because
  // the cast alone would drop a fraction and let 2.4 pass for 2.
  for (size_t i = 0; i < want.size(); ++i)
    if (mod(static_cast<int64_t>(got[i])) != mod(want[i]) || got[i] != std::trunc(got[i]))
      return static_cast<int>(i);
  return -1;
}

// A set, so that the comparison with indicesOf() depends neither on the order in which the keys
// are listed nor on repeats.
std::set<uint32_t> heldIndices(const OpenFheContext& he)
{
  auto v = automorphismIndices(he);
  return std::set<uint32_t>(v.begin(), v.end());
}

// Translates rotation steps into the automorphism indices under which the keys are held, which
// makes requested steps comparable with heldIndices().
std::set<uint32_t> indicesOf(const OpenFheContext& he, const std::vector<int>& steps)
{
  std::set<uint32_t> res;
  for (int s : steps)
    res.insert(rotationIndex(he, s));
  return res;
}

// OpenFHE holds these keys in a static map for the whole process, keyed by key tag. Looking up
// this context's own tag keeps the keys of other live contexts, such as shared(), from affecting
// the answer.
bool hasMultKeys(const OpenFheContext& he)
{
  return lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>::GetAllEvalMultKeys().count(he.getPublicKeyTag()) > 0;
}

} // namespace

TEST(OpenFheBgvContext, IdentityTraitsAndNoRegistration)
{
  OpenFheBgvContext he;
  EXPECT_EQ(he.getLibraryName(), "OpenFHE");
  EXPECT_EQ(he.getSchemeName(), "BGV");
  const HeTraits& t = he.getTraits();
  EXPECT_TRUE(t.supportsExplicitChainIndices());
  EXPECT_TRUE(t.automaticallyMatchChainIndicesReduce());
  EXPECT_TRUE(t.isModularArithmetic());
  EXPECT_TRUE(t.supportsModulusChainReporting());
  EXPECT_FALSE(t.supportsCKKSBootstrapping());
  EXPECT_FALSE(t.supportsComplexNumbers());
  EXPECT_FALSE(t.defersRescale());
  EXPECT_TRUE(he.isConfigRequirementFeasible(HeConfigRequirement()));

  // The scheme cannot be reached by name: the registry does not know it, and both create() and the
  // lookup throw. The tests therefore construct the class directly.
  EXPECT_FALSE(HeContext::isRegisteredHeContext("OpenFHE_BGV"));
  EXPECT_THROW(HeContext::create("OpenFHE_BGV", bgvReq(4096)), std::runtime_error);
  EXPECT_THROW(HeContext::getRegisteredHeContext("OpenFHE_BGV"), std::runtime_error);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.clone(); }), "clone not implemented for this context");
  for (auto f : std::vector<std::function<void()>>{[&] { he.slotCount(); }, [&] { he.getCyclotomicOrder(); },
                                                   [&] { he.getModulusChain(); }})
    EXPECT_EQ(errorOf<std::runtime_error>(f), HE_CONTEXT_NOT_INITIALIZED);
}

TEST(OpenFheBgvContext, RefusedInitsLeaveTheContextUninitialised)
{
  // Changes one public function in a requirement that is otherwise accepted, so the refusal can
  // only come from that change.
  auto withPf = [](const std::function<void(PublicFunctions&)>& set) {
    HeConfigRequirement r = bgvReq(4096);
    set(r.publicFunctions);
    return r;
  };
  HeConfigRequirement bootstrappable = bgvReq(4096);
  bootstrappable.bootstrappable = true;
  const std::string pfError = "the given PublicFunctions object is not supported by this HeContext";
  struct Case
  {
    HeConfigRequirement r;
    // Selects the exception type the loop expects: true for std::invalid_argument, false for
    // std::runtime_error.
    bool invalidArgument;
    std::string error;
  };
  // The modulus cases fail for different reasons. 65536 is not prime; 40961 is prime, but 40960 /
  // 16384 is 2.5; and P itself fails at 32768 slots, because 131072 exceeds P - 1.
  const Case cases[] = {
      {bootstrappable, true, "OpenFheBgvContext does not support bootstrapping"},
      {bgvReq(-1), true, "OpenFheBgvContext requires a positive number of slots, got -1"},
      // What no backend takes is refused before the backend looks.
      {bgvReq(0), true,
       "The requirement's numSlots is 0: it takes -1 (not set) or an integer of 1 or more"},
      {bgvReq(4096, -1), true, "OpenFheBgvContext requires a positive multiplication depth, got -1"},
      {bgvReq(4096, 0), true, "OpenFheBgvContext requires a positive multiplication depth, got 0"},
      {bgvReq(4096, 2, -1), true, "OpenFheBgvContext requires a positive plaintext modulus, got -1"},
      {bgvReq(4096, 2, 0), true,
       "The requirement's plaintextModulus is 0: it takes -1 (not set) or an integer of 1 or more"},
      // OpenFHE would terminate the process on the first encode of these.
      {bgvReq(4096, 2, 65536), true,
       "OpenFheBgvContext requires a prime plaintext modulus p with p - 1 divisible by 16384 (four times the "
       "number of slots) to pack values, got 65536"},
      {bgvReq(4096, 2, 40961), true,
       "OpenFheBgvContext requires a prime plaintext modulus p with p - 1 divisible by 16384 (four times the "
       "number of slots) to pack values, got 40961"},
      {bgvReq(32768, 2, P), true,
       "OpenFheBgvContext requires a prime plaintext modulus p with p - 1 divisible by 131072 (four times the "
       "number of slots) to pack values, got 65537"},
      {bgvReq(4096, 2, P, 257), false, "Security level above 256 not supported"},
      {withPf([](PublicFunctions& pf) { pf.setConjugate(CONJUGATION_SUPPORT_TRUE); }), true, pfError},
      {withPf([](PublicFunctions& pf) { pf.setEncrypt(false); }), true, pfError},
      // OpenFHE's own refusal of a ring below the security standard's.
      {bgvReq(4096, 2, P, 128), false,
       "The specified ring dimension (8192) does not comply with HE standards recommendation (16384)."},
  };
  // One object goes through all the refusals and is then initialised for real, so anything a
  // failed init left behind would show up in a later case or in the final init.
  OpenFheBgvContext he;
  for (const auto& c : cases) {
    std::string error = c.invalidArgument ? errorOf<std::invalid_argument>([&] { he.init(c.r); })
                                          : errorOf<std::runtime_error>([&] { he.init(c.r); });
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(he.isInitialized()) << c.error;
    EXPECT_THROW(he.slotCount(), std::runtime_error) << c.error;
  }
  // "default" and "false" conjugation are accepted; the same object initialises
  // at the ring the standard asks for.
  HeConfigRequirement ok = bgvReq(8192, 2, P, 128);
  // With 8192 slots the ring dimension is 16384, the size the last refusal asked for at 128 bits,
  // and the cyclotomic order is twice that, 32768.
  ok.publicFunctions.setConjugate(CONJUGATION_SUPPORT_DEFAULT);
  he.init(ok);
  EXPECT_EQ(he.slotCount(), 8192);
  EXPECT_EQ(he.getCyclotomicOrder(), 32768u);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.init(ok); }), "HE context has already been initialized");
}

TEST(OpenFheBgvContext, ParametersAndKeysFollowThePublicFunctions)
{
  auto noRelin = bgvReq(4096);
  noRelin.publicFunctions.setRelinearize(false);
  const std::vector<int> defaultSteps = HeUtils::getPowerOf2Rotations(4096);
  struct Case
  {
    const char* name;
    HeConfigRequirement r;
    std::vector<int> steps;
    bool relin;
  };
  const Case cases[] = {
      {"default", bgvReq(4096, 2, P, 0, DEFAULT_ROTATIONS), defaultSteps, true},
      {"custom", bgvReq(4096, 2, P, 0, CUSTOM_ROTATIONS, {3, 5}), {3, 5}, true},
      {"no rotations", bgvReq(4096), {}, true},
      {"no relinearization", noRelin, {}, false},
  };
  // Each turn makes a new context, because init is refused on one that is already initialised.
  for (const auto& c : cases) {
    OpenFheBgvContext he;
    he.init(c.r);
    const auto& cc = he.getFields().cryptoContext;
    // The ring has twice as many coefficients as the requirement has slots: 8192 for 4096.
    EXPECT_EQ(cc->GetRingDimension(), 8192u) << c.name;
    EXPECT_EQ(he.slotCount(), 4096) << c.name;
    // The top chain index equals the requested depth, so depth 2 gives the indices 2, 1 and 0.
    EXPECT_EQ(he.getTopChainIndex(), 2) << c.name;
    EXPECT_EQ(cc->GetCryptoParameters()->GetPlaintextModulus(), static_cast<uint64_t>(P)) << c.name;
    EXPECT_EQ(cc->getSchemeId(), lbcrypto::SCHEME::BGVRNS_SCHEME) << c.name;
    EXPECT_EQ(heldIndices(he), indicesOf(he, c.steps)) << c.name;
    EXPECT_EQ(hasMultKeys(he), c.relin) << c.name;
    EXPECT_EQ(he.getSchemeName(), "BGV");
    // Ciphertext towers, then the key-switching ones.
    auto chain = he.getModulusChain();
    // The P moduli are used for key switching and are not part of the ciphertext modulus, so they
    // have to be counted separately to match the length of the reported chain.
    auto special = std::dynamic_pointer_cast<lbcrypto::CryptoParametersBGVRNS>(cc->GetCryptoParameters())->GetParamsP();
    EXPECT_EQ(chain->size(), cc->GetElementParams()->GetParams().size() + special->GetParams().size()) << c.name;
    he.clearKeys();
  }
  EXPECT_EQ(defaultSteps.size(), 23u);
}

TEST(OpenFheBgvContext, ArithmeticIsExactModuloThePlaintextModulus)
{
  OpenFheBgvContext& he = shared();
  Encoder enc(he);
  const int n = he.slotCount();
  std::vector<double> a = randomInts(n, 1), b = randomInts(n, 2);
  CTile x(he), y(he);
  enc.encodeEncrypt(x, a);
  enc.encodeEncrypt(y, b);
  EXPECT_EQ(x.getChainIndex(), 2);

  using Op = std::function<void(CTile&)>;
  using Want = std::function<int64_t(int)>;
  // The inputs are whole numbers below 2^15 in size, so the casts are exact and a product of two
  // stays below 2^30, far from int64 overflow.
  auto ia = [&](int i) { return static_cast<int64_t>(a[i]); };
  auto ib = [&](int i) { return static_cast<int64_t>(b[i]); };
  struct Case
  {
    const char* name;
    Op op;
    Want want;
    int chainIndex;
  };
  // The last field of a case is the chain index left afterwards, starting from 2. Products,
  // including those with a scalar, use up one level each; additions, negation and rotation use
  // none. Rotation moves values towards lower slots: slot 0 receives slot 5, and slot 4095
  // receives slot 4.
  const Case cases[] = {
      {"add", [&](CTile& t) { t.add(y); }, [&](int i) { return ia(i) + ib(i); }, 2},
      {"sub", [&](CTile& t) { t.sub(y); }, [&](int i) { return ia(i) - ib(i); }, 2},
      // OpenFHE drops a product's level at once; rescale then does nothing.
      {"multiply", [&](CTile& t) { t.multiply(y); }, [&](int i) { return ia(i) * ib(i); }, 1},
      {"multiply, rescale", [&](CTile& t) { t.multiply(y); t.rescale(); }, [&](int i) { return ia(i) * ib(i); }, 1},
      {"square twice", [&](CTile& t) { t.square(); t.square(); },
       [&](int i) { return mod(ia(i) * ia(i)) * mod(ia(i) * ia(i)); }, 0},
      {"multiplyScalar(-3)", [&](CTile& t) { t.multiplyScalar(-3L); }, [&](int i) { return -3 * ia(i); }, 1},
      {"addScalar(7)", [&](CTile& t) { t.addScalar(7); }, [&](int i) { return ia(i) + 7; }, 2},
      {"addScalar(-7.0)", [&](CTile& t) { t.addScalar(-7.0); }, [&](int i) { return ia(i) - 7; }, 2},
      {"rotate by 5", [&](CTile& t) { t.rotate(5); }, [&](int i) { return ia((i + 5) % n); }, 2},
      {"negate", [&](CTile& t) { t.negate(); }, [&](int i) { return -ia(i); }, 2},
  };
  for (const auto& c : cases) {
    // Each operation works on its own copy, so x stays at chain index 2 with its first values for
    // the next case.
    CTile t(x);
    c.op(t);
    std::vector<int64_t> want(n);
    for (int i = 0; i < n; ++i)
      want[i] = c.want(i);
    std::vector<double> got = enc.decryptDecodeDouble(t);
    EXPECT_EQ(got.size(), static_cast<size_t>(n)) << c.name;
    EXPECT_EQ(firstMismatch(got, want), -1) << c.name;
    EXPECT_EQ(t.getChainIndex(), c.chainIndex) << c.name;
  }

  // At chain index 0 a product is refused and the tile keeps its value.
  CTile z(x);
  // Two products take z from index 2 to 1 and then to 0. The second one pairs z at index 1 with y
  // still at index 2, which relies on the context matching chain indices by itself.
  z.multiply(y);
  z.multiply(y);
  ASSERT_EQ(z.getChainIndex(), 0);
  std::vector<double> before = enc.decryptDecodeDouble(z);
  // The refusal is checked at two layers: the tile throws invalid_argument, and the ciphertext
  // called directly throws a runtime_error with its own text.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { z.multiply(y); }),
            "This tile is at chain index 0: a multiplication needs a chain index left to rescale into");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { z.getCiphertext().multiply(y.getCiphertext()); }),
            "OpenFheDcrtCiphertext - Ciphertext is at chain index 0. Cannot perform the homomorphic operation.");
  // Exact equality of doubles is fair here, since decrypted BGV values are whole numbers without
  // noise in them.
  EXPECT_EQ(enc.decryptDecodeDouble(z), before);
  // Real scalars are CKKS's: OpenFHE refuses them before anything changes.
  CTile r(x);
  EXPECT_THROW(r.multiplyScalar(2.5), std::exception);
  EXPECT_THROW(r.addScalar(2.5), std::exception);
  EXPECT_EQ(firstMismatch(enc.decryptDecodeDouble(r), std::vector<int64_t>(a.begin(), a.end())), -1);
}

TEST(OpenFheBgvContext, EncodingTruncatesAndRefusesWhatNoIntegerHolds)
{
  OpenFheBgvContext& he = shared();
  Encoder enc(he);
  PTile p(he);
  // Fractions are cut towards zero, so -2.9 becomes -2, not -3. Decoding the plaintext returns
  // 65536 and 40000 as they were given, not reduced modulo P.
  enc.encode(p, std::vector<double>{2.9, -2.9, 65536, 40000, 0.5});
  EXPECT_EQ(enc.decodeDouble(p), (std::vector<double>{2, -2, 65536, 40000, 0}));
  // Decryption gives the residues centred on zero.
  CTile c(he);
  enc.encrypt(c, p);
  std::vector<double> d = enc.decryptDecodeDouble(c);
  // Encryption leaves only the residue, and the centred range is -32768 to 32768. So 65536 comes
  // back as 65536 - 65537 = -1 and 40000 as -25537, while small values are unchanged.
  EXPECT_EQ(std::vector<double>(d.begin(), d.begin() + 5), (std::vector<double>{2, -2, -1, 40000 - P, 0}));

  const double inf = std::numeric_limits<double>::infinity();
  const std::string beyond = ": BGV packs integers between -2^63 and 2^63";
  // The bad value sits behind a valid 1, so the message has to name index 1. 2^63 is itself
  // refused, as the largest int64 is 2^63 - 1.
  const std::pair<double, std::string> refused[] = {
      {std::nan(""), "The value at index 1 is nan: only finite values can be encoded"},
      {inf, "The value at index 1 is inf: only finite values can be encoded"},
      {-inf, "The value at index 1 is -inf: only finite values can be encoded"},
      {1e19, "Cannot encode the value 1e+19 at index 1" + beyond},
      {-1e19, "Cannot encode the value -1e+19 at index 1" + beyond},
      {0x1p63, "Cannot encode the value 9.22337e+18 at index 1" + beyond}};
  for (const auto& [v, text] : refused)
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { enc.encode(p, std::vector<double>{1, v}); }), text);
  // The backend's own check, below the encoder's refusal of non-finite values.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              // Calls the backend encoder directly, because Encoder would stop a nan first with
              // its own message.
              he.getEncoder()->encode(p.getPlaintext(), std::vector<double>{1, std::nan("")}, 2);
            }),
            "Cannot encode the value nan at index 1" + beyond);
  // The refused encodes left the plaintext as it was.
  EXPECT_EQ(enc.decodeDouble(p), (std::vector<double>{2, -2, 65536, 40000, 0}));
  // Complex values are CKKS's.
  EXPECT_THROW(enc.encode(p, std::vector<std::complex<double>>{{1, 1}}), assert_error);
}

TEST(OpenFheBgvContext, SavedPlaintextsKeepTheirIntegers)
{
  OpenFheBgvContext& he = shared();
  Encoder enc(he);
  std::vector<double> v = randomInts(100, 3);
  PTile encoded(he);
  enc.encode(encoded, v, 1);
  CTile c(he);
  enc.encodeEncrypt(c, v);
  // Makes the second plaintext hold reduced values: 32767 * -3 = -98301 decrypts as -32764. It
  // also lowers the chain index from 2 to 1, which the reload must preserve.
  c.multiplyScalar(-3L);
  PTile decrypted(he);
  enc.decrypt(decrypted, c);
  // Covers both origins of a plaintext, one made by the encoder and one made by decryption, since
  // both must survive saving with their values and chain index.
  for (PTile* p : {&encoded, &decrypted}) {
    std::stringstream s;
    p->save(s);
    PTile back(he);
    back.load(s);
    EXPECT_EQ(back.getChainIndex(), p->getChainIndex());
    EXPECT_EQ(enc.decodeDouble(back), enc.decodeDouble(*p));
  }
  // The loop only shows that a reload equals its source; this ties the source to the integers that
  // were put in.
  EXPECT_EQ(firstMismatch(enc.decodeDouble(encoded), std::vector<int64_t>(v.begin(), v.end())), -1);
}

TEST(OpenFheBgvContext, SavedContextLoadsOnlyIntoABgvContext)
{
  auto he = std::make_shared<OpenFheBgvContext>();
  he->init(bgvReq(4096, 2, P, 0, DEFAULT_ROTATIONS));
  std::vector<double> v = randomInts(4096, 4);
  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, v);
  std::stringstream saved, tile;
  he->save(saved);
  c.save(tile);
  const std::string bytes = saved.str();

  // Beside the living saver: the loaded copy rotates by 5 with the power-of-two
  // keys, which the saved requirement does not list.
  OpenFheBgvContext loaded;
  std::istringstream in(bytes);
  loaded.load(in);
  EXPECT_EQ(loaded.slotCount(), 4096);
  EXPECT_EQ(loaded.getHeConfigRequirement().plaintextModulus, P);
  // Compares the moduli themselves rather than the pointers, as the loaded context has a chain
  // object of its own.
  EXPECT_EQ(*loaded.getModulusChain(), *he->getModulusChain());
  CTile lc(loaded);
  lc.load(tile);
  // No single power-of-two key turns by 5, so the copy has to combine steps, such as 4 and 1. The
  // square that follows needs the relinearization key to have been loaded too.
  lc.rotate(5);
  lc.multiply(lc);
  std::stringstream rotated;
  lc.save(rotated);
  // The result goes back to the original context for decryption, which shows that ciphertexts made
  // with the loaded keys are valid under the original secret key.
  CTile back(*he);
  back.load(rotated);
  std::vector<int64_t> want(4096);
  for (int i = 0; i < 4096; ++i)
    want[i] = static_cast<int64_t>(v[(i + 5) % 4096]) * static_cast<int64_t>(v[(i + 5) % 4096]);
  EXPECT_EQ(firstMismatch(Encoder(*he).decryptDecodeDouble(back), want), -1);

  // A CKKS context refuses it and stays as it was.
  OpenFheCkksContext ckks;
  // The first stream has already been read, so the second load gets a new one over the same bytes.
  std::istringstream in2(bytes);
  EXPECT_THROW(ckks.load(in2), std::runtime_error);
  EXPECT_FALSE(ckks.isInitialized());
  he->clearKeys();
}

TEST(OpenFheBgvContext, SavedContextsThatInitWouldRefuseAreRefused)
{
  // The saved requirement: numSlots, depth, two precisions, security level, then
  // the bootstrappable flag, right after the common header of the saved form.
  auto he = std::make_shared<OpenFheBgvContext>();
  // The values matter to the byte searches below: 1024 slots and P are the patterns looked for. P
  // suits this size, since 4 * 1024 = 4096 divides 65536.
  he->init(bgvReq(1024, 1));
  std::stringstream saved;
  he->save(saved);
  const std::string bytes = saved.str();
  std::string slots(4, '\0');
  int32_t s = 1024;
  std::memcpy(slots.data(), &s, 4);
  // Takes the first occurrence of the bytes of 1024 as numSlots. If the saved layout changes, this
  // offset and the ones counted from it must change as well.
  size_t at = bytes.find(slots);
  ASSERT_NE(at, std::string::npos);
  // Five 4-byte integers come before the flag, hence offset 20. The flag must be 0 here, as the
  // saved context is not bootstrappable, which guards against a wrong match.
  ASSERT_EQ(bytes[at + 20], '\0');

  std::string bootstrappable = bytes;
  bootstrappable[at + 20] = '\1';
  std::string zeroDepth = bytes;
  // The depth is the integer right after numSlots, so it starts 4 bytes further on.
  std::memset(&zeroDepth[at + 4], 0, 4);
  // The plaintext modulus lives only in OpenFHE's parameters (a 64-bit integer).
  std::string modulus(8, '\0');
  uint64_t p = P;
  std::memcpy(modulus.data(), &p, 8);
  // The search starts at the requirement, so an equal byte pattern in the header before it cannot
  // be taken for the modulus.
  size_t pAt = bytes.find(modulus, at);
  ASSERT_NE(pAt, std::string::npos);
  std::string notPrime = bytes;
  // 65537 is 0x10001. With the low byte first, clearing that byte leaves 0x10000 = 65536, the
  // value the expected message reports.
  notPrime[pAt] = '\0';
  const std::pair<std::string, std::string> cases[] = {
      // The common checks of a saved context come first: a bootstrappable flag without a
      // bootstrap configuration is refused as corrupt before the backend's own rules.
      {bootstrappable, "is bootstrappable but holds no bootstrap configuration"},
      {zeroDepth, "OpenFheBgvContext requires a positive multiplication depth, got 0"},
      {notPrime, "OpenFheBgvContext requires a prime plaintext modulus p with p - 1 divisible by 4096 (four "
                 "times the number of slots) to pack values, got 65536"},
  };
  for (const auto& [data, error] : cases) {
    OpenFheBgvContext loaded;
    std::istringstream in(data);
    // On load these refusals arrive as runtime_error, although init throws invalid_argument for
    // the same rules. The text is searched for within the message, so words around it are allowed.
    std::string got = errorOf<std::runtime_error>([&] { loaded.load(in); });
    EXPECT_NE(got.find(error), std::string::npos) << got;
    EXPECT_FALSE(loaded.isInitialized());
  }
  he->clearKeys();
}

TEST(OpenFheBgvContext, OperandsOfAnotherContextAreRefused)
{
  OpenFheBgvContext& he = shared();
  OpenFheBgvContext other;
  // Same slots, depth, modulus and level as shared(), so the refusal cannot be put down to
  // differing parameters: the operand simply belongs to another context.
  other.init(bgvReq(4096, 2, P, 0));
  std::vector<double> v = randomInts(10, 5);
  CTile x(he), y(other);
  Encoder(he).encodeEncrypt(x, v);
  Encoder(other).encodeEncrypt(y, v);
  EXPECT_THROW(x.multiply(y), std::invalid_argument);
  EXPECT_THROW(x.add(y), std::invalid_argument);
  // The refused operations must leave the left operand untouched, both its chain index and its
  // values.
  EXPECT_EQ(x.getChainIndex(), 2);
  EXPECT_EQ(firstMismatch(Encoder(he).decryptDecodeDouble(x), std::vector<int64_t>(v.begin(), v.end())), -1);
  // Only the local context is cleared; shared() must keep its keys for other tests.
  other.clearKeys();
}

// The child half of LoadInAFreshProcess: reads the context, the secret key and a
// tile from `dir` into an OpenFheBgvContext it made, rotates by 5 with the loaded
// keys and checks. Returns the exit status.
int openFheBgvFreshProcessChild(const std::string& dir)
{
  // Exceptions become status 2, apart from the 1 of a wrong result, and the printed line tells the
  // reason in the parent's test log.
  try {
    OpenFheBgvContext he;
    he.loadFromFile(dir + "/context.bin");
    // The secret key is read from a file of its own, and decryption below needs it.
    he.loadSecretKeyFromFile(dir + "/secret.bin");
    CTile c(he);
    c.loadFromFile(dir + "/tile.bin");
    c.rotate(5);
    std::vector<double> v = randomInts(4096, 6);
    std::vector<int64_t> want(4096);
    for (int i = 0; i < 4096; ++i)
      want[i] = static_cast<int64_t>(v[(i + 5) % 4096]);
    int mismatch = firstMismatch(Encoder(he).decryptDecodeDouble(c), want);
    std::cout << "fresh BGV process: first mismatch " << mismatch << std::endl;
    return mismatch == -1 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cout << "fresh BGV process: " << e.what() << std::endl;
    return 2;
  }
}

TEST(OpenFheBgvContext, LoadInAFreshProcess)
{
  testutil::ScratchDir dir;
  {
    // The context lives only in this block, and its keys are cleared before the child starts. The
    // child has its own memory in any case, so everything it uses has to come from the three
    // files.
    OpenFheBgvContext he;
    he.init(bgvReq(4096, 2, P, 0, DEFAULT_ROTATIONS));
    he.saveToFile(dir.path() + "/context.bin");
    he.saveSecretKeyToFile(dir.path() + "/secret.bin");
    CTile c(he);
    Encoder(he).encodeEncrypt(c, randomInts(4096, 6));
    c.saveToFile(dir.path() + "/tile.bin");
    he.clearKeys();
  }
  // On Linux this link names the running executable, so the child is the same test binary however
  // the parent was started.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The variable is set for this one command only; it carries the directory to the child without
  // changing the parent's environment.
  std::string cmd = "NORVANTA_OPENFHE_BGV_CHILD_DIR='" + dir.path() + "' '" + self + "'";
  int status = std::system(cmd.c_str());
  // system() returns a wait status, not an exit code. WEXITSTATUS is meaningful only after a
  // normal exit, so that is asserted first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

#endif
