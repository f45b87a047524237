/*
 * Builds pairs of parameter sets and uses the larger one to derive rotation keys that a context
 * lacks. The pair is made so that the large Q chain is the small Q chain followed by the small
 * special prime, which lets a key's rows be copied across prime by prime. Derivation first plans
 * which existing key to start from and which large steps to apply, without touching a key. It then
 * lifts each starting key, rotates it step by step, brings it back, and adds the new keys to the
 * context's set at the very end.
 */
#include "norvanta/hebase/lattigo/LattigoUtils.h"
#include "norvanta/hebase/RotateDependencyMapper.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MathUtils.h"

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>

namespace norvanta {

// Steps count modulo the context's 32768 slots, so those above the half turn 16384 are turns the
// other way: 32764 is -4, 32736 is -32 and 32512 is -256.
const std::vector<int> LattigoUtils::SMALL_BTS_ROT_STEPS = {
    1, 16384, 2, 6, 24, 128, 256, 1024, 4096, 20480, 31232, 32512, 32736, 32764};
const std::vector<int> LattigoUtils::LARGE_BTS_ROT_STEPS = {1,   4,    8,    32,   128,
                                                            256, 1024, 2048, 4096, 8192};
// Each of these has to be reachable from a small step by large ones, or planning throws: 3 is 2 +
// 1, and 24576 is 16384 + 8192.
const std::vector<int> LattigoUtils::ROT_STEPS_BTS = {
    768,   3,     8192,  2048,  31744, 4,     32760, 28672, 96,    3072,  7,     224,
    32256, 32672, 8,     32640, 32744, 12288, 384,   1536,  128,   16,    160,   30720,
    24,    32,    24576, 6144,  32704, 32752, 32000, 512,   64,    5,     192};

namespace {

// The insecure set's circuit works on 2048 slots: its steps are those of the secure
// table's kind (the half turn, a few short and negative steps small, the powers of
// two up to a quarter turn large), for the rotations that circuit needs.
const std::vector<int> TOY_SMALL_BTS_ROT_STEPS = {1, 1024, 2, 12, 128, 1536, 1984, 2044};
const std::vector<int> TOY_LARGE_BTS_ROT_STEPS = {1, 4, 8, 32, 128, 256, 512};
// The same rule on 2048 slots: 3 is the small 2 plus the large 1, and 1792 is the small 1536 plus
// the large 256.
const std::vector<int> TOY_ROT_STEPS_BTS = {3,   4,    8,    16,   24,   32,   64,   96,   256,
                                            384, 512, 1792, 1920, 1952, 2016, 2032, 2040, 2046};

// The result has count + 1 entries, as `first` is not counted: primes(33, 30, 3) gives 33, 30, 30,
// 30.
std::vector<uint8_t> primes(uint8_t first, uint8_t rest, int count)
{
  std::vector<uint8_t> q(static_cast<size_t>(count) + 1, rest);
  q[0] = first;
  return q;
}

// The context's set from logQ and logP; the hierarchical set's Q chain is
// logQ followed by logP, with a special prime of its own.
void genPair(uint64_t logN, const std::vector<uint8_t>& logQ, uint8_t logP, uint8_t scale,
             uint8_t largeLogP, uint8_t largeScale, latticpp::Parameters& params,
             latticpp::Parameters& large)
{
  // The special prime has to come right after the small Q primes, because the key copies below
  // address it by the index qiCount(params).
  std::vector<uint8_t> largeQ = logQ;
  largeQ.push_back(logP);
  latticpp::Parameters p = latticpp::newParametersFromLogModuli(logN, logQ, {logP}, scale);
  latticpp::Parameters l = latticpp::newParametersFromLogModuli(logN, largeQ, {largeLogP}, largeScale);
  // Both sets are made before either handle is assigned, so a throw while making the second leaves
  // the caller's pair as it was.
  params = p;
  large = l;
}

} // namespace

void LattigoUtils::genParamsN13(latticpp::Parameters& params, latticpp::Parameters& large)
{
  // The bit sizes add up to 33 + 3 * 30 + 35 = 158 for the context's set, and 198 with the 40-bit
  // special prime of the large one.
  genPair(13, primes(33, 30, 3), 35, 30, 40, 34, params, large);
}

void LattigoUtils::genParamsN14(latticpp::Parameters& params, latticpp::Parameters& large)
{
  genPair(14, primes(45, 34, 7), 43, 34, 50, 34, params, large);
}

void LattigoUtils::genParamsN15(latticpp::Parameters& params, latticpp::Parameters& large)
{
  genPair(15, primes(50, 40, 14), 55, 40, 60, 40, params, large);
}

void LattigoUtils::genParamsN16(latticpp::Parameters& params, latticpp::Parameters& large)
{
  genPair(16, primes(50, 45, 25), 50, 45, 60, 45, params, large);
}

void LattigoUtils::genHierarchicalKeysBtsParams(latticpp::Parameters& params,
                                                latticpp::Parameters& large, uint64_t logN)
{
  // These are 25 Q primes, so the large chain has 26. With both special primes the sizes add up to
  // 1361 bits, under the 1761 that maxLogQP128 allows at logN 16 but far over the 109 at logN 12,
  // where the set is listed with security level 0.
  std::vector<uint8_t> q = {60, 40, 40, 40, 40, 40, 40, 40, 40, 40, 39, 39, 39,
                           60, 60, 60, 60, 60, 60, 60, 60, 56, 56, 56, 56};
  genPair(logN, q, 60, 40, 60, 40, params, large);
}

const std::vector<LattigoUtils::BootstrapSet>& LattigoUtils::hierarchicalBootstrapSets()
{
  // The entries refer to the step tables rather than copy them, and the vector lives in static
  // storage, so pointers into it stay valid after the call.
  static const std::vector<BootstrapSet> sets = {
      {4, 16, 65536, 128, SMALL_BTS_ROT_STEPS, LARGE_BTS_ROT_STEPS, ROT_STEPS_BTS},
      {7, 12, 4096, 0, TOY_SMALL_BTS_ROT_STEPS, TOY_LARGE_BTS_ROT_STEPS, TOY_ROT_STEPS_BTS},
  };
  return sets;
}

const LattigoUtils::BootstrapSet* LattigoUtils::hierarchicalBootstrapSet(int numSlots,
                                                                         int securityLevel)
{
  // Both fields have to match exactly: 65536 slots at level 0 finds nothing, even though a set of
  // level 128 has that slot count.
  for (const BootstrapSet& s : hierarchicalBootstrapSets())
    if (s.numSlots == numSlots && s.securityLevel == securityLevel)
      return &s;
  return nullptr;
}

void LattigoUtils::genHierarchicalKeysParams(int numSlots, latticpp::Parameters& params,
                                             latticpp::Parameters& large)
{
  // A ring of degree 2^logN has half as many slots, so 4096 = 2^12 slots call for logN 13.
  switch (numSlots) {
  case 4096:
    return genParamsN13(params, large);
  case 8192:
    return genParamsN14(params, large);
  case 16384:
    return genParamsN15(params, large);
  case 32768:
    return genParamsN16(params, large);
  default:
    throw std::invalid_argument("LattigoUtils::genHierarchicalKeysParams - unsupported number of "
                                "slots. Given number of slots: " +
                                std::to_string(numSlots) +
                                ". Supported options: 2^12, 2^13, 2^14, 2^15.");
  }
}

std::vector<int> LattigoUtils::defaultLargeRotSteps(int numSlots, float ratio)
{
  // The ratio is in (0, 1], so the stride is at least 1; the guard only keeps
  // a stray value from looping forever.
  float q = std::round(1.0f / ratio);
  int stride = q >= 1 ? static_cast<int>(q) : 1;
  std::vector<int> res;
  double top = std::log2(static_cast<double>(numSlots));
  // For 8192 slots and a ratio of 0.5 the stride is 2 and top is 13, giving 1, 4, 16, 64, 256,
  // 1024 and 4096. The strict comparison leaves out a full turn, and the limit of 31 keeps the
  // power within an int.
  for (int e = 0; top > e && e < 31; e += stride)
    res.push_back(static_cast<int>(MathUtils::integerPow2(e)));
  return res;
}

latticpp::SecretKey LattigoUtils::expandSecretKey(const latticpp::SecretKey& sk,
                                                  const latticpp::Parameters& params,
                                                  const latticpp::Parameters& large)
{
  // `s` and `t` are views of the polynomials inside the two keys, so the steps below work on `sk`
  // itself and fill `result` directly.
  latticpp::SecretKey result = latticpp::newSecretKey(large);
  latticpp::PolyQP s = latticpp::polyQPSecretKey(sk);
  latticpp::PolyQP t = latticpp::polyQPSecretKey(result);
  latticpp::RingQP ring = latticpp::ringQP(params);
  int64_t lq = latticpp::qiCount(params) - 1, lp = latticpp::piCount(params) - 1;
  int64_t largeQ = latticpp::qiCount(large) - 1, largeP = latticpp::piCount(large) - 1;

  // The coefficients over the whole small modulus are the secret itself; the
  // small key is put back into its form whatever happens on the way.
  latticpp::invNTTLvlRingQP(ring, lq, lp, s, s);
  // The Montgomery factor and the NTT belong to each prime and ring, while the extension to a new
  // prime needs plain coefficients, so both forms have to come off before the copies.
  latticpp::invMFormLvlRingQP(ring, lq, lp, s, s);
  try {
    latticpp::copyLvl(lq, latticpp::polyQ(s), latticpp::polyQ(t));
    // Row 0 of P becomes the last Q row of the large key: with 4 small Q primes, lq is 3 and
    // largeQ is 4. One row is copied, which fits a small set with a single special prime.
    latticpp::copyLvlToOtherLvl(0, largeQ, latticpp::polyP(s), latticpp::polyQ(t));
    // The large special prime is new to the secret, so its residues are computed from the full
    // large Q chain. Both copies above have to be done by then.
    latticpp::modUpQtoP(latticpp::newBasisExtender(latticpp::ringQ(large), latticpp::ringP(large)),
                        largeQ, largeP, latticpp::polyQ(t), latticpp::polyP(t));
  } catch (...) {
    latticpp::nttLvlRingQP(ring, lq, lp, s, s);
    latticpp::mFormLvlRingQP(ring, lq, lp, s, s);
    throw;
  }
  latticpp::nttLvlRingQP(ring, lq, lp, s, s);
  latticpp::mFormLvlRingQP(ring, lq, lp, s, s);

  latticpp::RingQP largeRing = latticpp::ringQP(large);
  // The large key gets its NTT and Montgomery form from its own ring, in the reverse order of
  // their removal above.
  latticpp::nttLvlRingQP(largeRing, largeQ, largeP, t, t);
  latticpp::mFormLvlRingQP(largeRing, largeQ, largeP, t, t);
  return result;
}

std::vector<latticpp::Ciphertext>
LattigoUtils::smallRotKeyToLargeCtx(const latticpp::SwitchingKey& key,
                                    const latticpp::Parameters& params,
                                    const latticpp::Parameters& large)
{
  int64_t m = latticpp::numOfDecomp(key);
  // `n` is both the number of small Q primes and the index of the large Q row that takes the
  // special prime.
  int64_t n = latticpp::qiCount(params);
  std::vector<latticpp::Ciphertext> res;
  res.reserve(static_cast<size_t>(m));
  for (int64_t i = 0; i < m; ++i) {
    latticpp::CiphertextQP row = latticpp::getCiphertextQP(key, i);
    // Each row becomes a new ciphertext of two polynomials at the top level, since the rows for
    // all large Q primes get filled. The source key is only read.
    latticpp::Ciphertext c = latticpp::newCiphertext(large, 1, latticpp::maxLevel(large));
    latticpp::setCiphertextMetaData(c, latticpp::getCiphertextQPMetaData(row));
    for (int64_t j = 0; j < 2; ++j) {
      latticpp::PolyQP src = latticpp::getCiphertextPolyQP(row, j);
      latticpp::Poly dst = latticpp::getCiphertextPoly(c, j);
      // The Q rows go first, then row 0 of P lands behind them at row n. largeCtxToSmallRotKey
      // reverses exactly this layout.
      latticpp::copyPoly(latticpp::polyQ(src), dst);
      latticpp::copyLvlToOtherLvl(0, n, latticpp::polyP(src), dst);
    }
    res.push_back(std::move(c));
  }
  return res;
}

void LattigoUtils::rotateRotKeyInCtx(std::vector<latticpp::Ciphertext>& cts, int64_t r,
                                     const latticpp::Parameters& large,
                                     const latticpp::SwitchingKey& swk)
{
  latticpp::Ring ring = latticpp::ringQ(large);
  int64_t level = latticpp::qiCount(large) - 1;
  // The switching key is handed to switchKeys directly, so the evaluator needs no keys of its own.
  latticpp::Evaluator evaluator = latticpp::newEvaluator(large, latticpp::makeEmptyEvaluationKey());
  // The index tables depend on r alone, so they are built once and serve every row. For r = 0 the
  // automorphism is the identity and both stay empty.
  std::vector<uint64_t> forward, backward;
  if (r > 0) {
    forward = latticpp::permuteNTTIndex(
        ring, latticpp::galoisElementForColumnRotationBy(large, r));
    backward = latticpp::permuteNTTIndex(
        ring, latticpp::galoisElementForColumnRotationBy(large, -r));
  }
  auto permute = [&](const latticpp::Ciphertext& c, const std::vector<uint64_t>& index) {
    // The permutation reads from a copy, because writing into the polynomial being read would
    // overwrite entries still needed.
    latticpp::Ciphertext copy = latticpp::copyNew(c);
    for (int64_t j = 0; j < 2; ++j)
      latticpp::permuteNTTWithIndexLvl(ring, level, latticpp::getCiphertextPoly(copy, j), index,
                                       latticpp::getCiphertextPoly(c, j));
  };
  for (latticpp::Ciphertext& c : cts) {
    latticpp::Poly p0 = latticpp::getCiphertextPoly(c, 0);
    latticpp::Poly p1 = latticpp::getCiphertextPoly(c, 1);
    // Key rows are kept in Montgomery form, but the switching works on ordinary ciphertexts. The
    // form comes off here and is put back after the last permutation, so the next step or the copy
    // back finds the rows as they came.
    latticpp::invMFormLvlRing(ring, level, p0, p0);
    latticpp::invMFormLvlRing(ring, level, p1, p1);
    // The row carries the automorphism of r: undo it around the switching so
    // that the large key acts on the plain row, then apply it again.
    if (r > 0)
      permute(c, forward);
    latticpp::switchKeys(evaluator, c, swk, c);
    if (r > 0)
      permute(c, backward);
    latticpp::mFormLvlRing(ring, level, p0, p0);
    latticpp::mFormLvlRing(ring, level, p1, p1);
  }
}

void LattigoUtils::largeCtxToSmallRotKey(const latticpp::SwitchingKey& key,
                                         const latticpp::Parameters& params,
                                         const std::vector<latticpp::Ciphertext>& ctx)
{
  auto numDec = static_cast<size_t>(latticpp::numOfDecomp(key));
  int64_t n = latticpp::qiCount(params);
  // A differing row count would read past `ctx` or drop rows of the key.
  always_assert(ctx.size() == numDec);
  for (size_t i = 0; i < numDec; ++i) {
    const latticpp::Ciphertext& c = ctx[i];
    latticpp::CiphertextQP row = latticpp::getCiphertextQP(key, static_cast<int64_t>(i));
    latticpp::setCiphertextQPMetaData(row, latticpp::getCiphertextMetaData(c));
    for (int64_t j = 0; j < 2; ++j) {
      latticpp::PolyQP dst = latticpp::getCiphertextPolyQP(row, j);
      latticpp::Poly src = latticpp::getCiphertextPoly(c, j);
      latticpp::copyPoly(src, latticpp::polyQ(dst));
      // Row n of the ciphertext holds the residues modulo the small special prime, so it returns
      // to row 0 of P.
      latticpp::copyLvlToOtherLvl(n, 0, src, latticpp::polyP(dst));
    }
  }
}

std::vector<LattigoUtils::Derivation>
LattigoUtils::planHierarchicalRotKeys(const latticpp::RotationKeys& rotKeys,
                                      const latticpp::Parameters& params,
                                      const latticpp::Parameters& large,
                                      const latticpp::RotationKeys& largeKeys,
                                      const std::vector<int>& needed)
{
  int slots = static_cast<int>(latticpp::numSlots(params));
  std::vector<int> largeSteps;
  // The steps are read off the keys actually present in `largeKeys`, so a plan relies on no large
  // key that is missing from it.
  for (uint64_t g : latticpp::getGaloisElementsOfRotationKeys(largeKeys))
    largeSteps.push_back(static_cast<int>(latticpp::rotationFromGaloisElement(large, g)));
  RotateDependencyMapper mapper;
  mapper.init(slots, largeSteps);

  // Rotation -> number of key switchings in its history. The conjugation key, which
  // the bootstrapping set holds beside its rotations, is no rotation to start from.
  std::map<int, int> available;
  const uint64_t conjugation = latticpp::galoisElementForRowRotation(params);
  for (uint64_t g : latticpp::getGaloisElementsOfRotationKeys(rotKeys))
    if (g != conjugation)
      available[static_cast<int>(latticpp::rotationFromGaloisElement(params, g))] = 0;
  // Rotation 0 is the identity: it needs no key.
  std::set<int> wanted;
  for (int r : needed) {
    // Negative and oversized requests fold into 0 to slots - 1, so -1 on 4096 slots becomes 4095.
    // The set drops duplicates and yields the rotations in increasing order, which makes the plan
    // deterministic.
    int d = MathUtils::mod(r, slots);
    if (d != 0 && available.count(d) == 0)
      wanted.insert(d);
  }

  std::vector<Derivation> plan;
  for (int d : wanted) {
    int bestFrom = 0, bestCost = 0, bestSteps = 0;
    bool found = false;
    for (const auto& [k, cost] : available) {
      // The difference is negative when the available key lies beyond d; the mapper decides
      // whether the large steps can compose it.
      int diff = d - k;
      if (!mapper.canComposeRotate(diff))
        continue;
      int h = mapper.getNumComposedRotations(diff);
      int c = cost + h;
      // Suppose only rotation 2 is available, the large steps are 1, 4 and 8, and 3 and 7 are
      // wanted. 3 comes from 2 in one step. 7 then costs 2 in total either from 2 (steps 1 and 4)
      // or from 3 (step 4), and 3 wins with fewer steps now. On a full tie the strict comparison
      // keeps the first candidate, which is the smallest since the map is ordered.
      if (!found || c < bestCost || (c == bestCost && h < bestSteps)) {
        found = true;
        bestFrom = k;
        bestCost = c;
        bestSteps = h;
      }
    }
    if (!found)
      throw std::runtime_error("LattigoUtils::genHierarchicalRotKeys - Unable to generate needed "
                               "rotation key. Needed rotation: " +
                               std::to_string(d));
    Derivation step{d, bestFrom, {}};
    bool rotatePossible = mapper.composeRotate(d - bestFrom, step.steps);
    // canComposeRotate has already accepted this difference, so a refusal here would mean that the
    // mapper contradicts itself.
    always_assert(rotatePossible);
    plan.push_back(std::move(step));
    // The new key counts as available with its whole history, so later rotations may build on it.
    // applyHierarchicalPlan therefore has to run the steps in this order.
    available[d] = bestCost;
  }
  return plan;
}

size_t LattigoUtils::applyHierarchicalPlan(const latticpp::RotationKeys& rotKeys,
                                           const latticpp::Parameters& params,
                                           const latticpp::Parameters& large,
                                           const latticpp::RotationKeys& largeKeys,
                                           const std::vector<Derivation>& plan)
{
  // Keys made here stay aside until the last one is done.
  std::map<int, latticpp::SwitchingKey> made;
  size_t switchings = 0;
  for (const Derivation& step : plan) {
    // A starting key made earlier in this run is not in `rotKeys` yet, so `made` is searched
    // first.
    auto it = made.find(step.from);
    latticpp::SwitchingKey from =
        it != made.end()
            ? it->second
            : latticpp::getSwitchingKey(
                  rotKeys, latticpp::galoisElementForColumnRotationBy(params, step.from));
    std::vector<latticpp::Ciphertext> cts = smallRotKeyToLargeCtx(from, params, large);
    int64_t r = step.from;
    for (int o : step.steps) {
      rotateRotKeyInCtx(cts, r, large,
                        latticpp::getSwitchingKey(
                            largeKeys, latticpp::galoisElementForColumnRotationBy(large, o)));
      // `r` has to follow the rotation the rows carry, because the next step undoes exactly that
      // automorphism: starting from 2 with steps 1 and 4, the calls see r = 2 and then r = 3.
      r += o;
      ++switchings;
    }
    // A fresh key at the full Q and P levels receives the rows, so the starting key stays usable
    // for other derivations.
    latticpp::SwitchingKey key = latticpp::newSwitchingKey(params, latticpp::qiCount(params) - 1,
                                                           latticpp::piCount(params) - 1);
    largeCtxToSmallRotKey(key, params, cts);
    made[step.rotation] = key;
  }
  for (const auto& [rotation, key] : made)
    latticpp::setSwitchingKey(rotKeys, key,
                              latticpp::galoisElementForColumnRotationBy(params, rotation));
  return switchings;
}

size_t LattigoUtils::genHierarchicalRotKeys(const latticpp::RotationKeys& rotKeys,
                                            const latticpp::Parameters& params,
                                            const latticpp::Parameters& large,
                                            const latticpp::RotationKeys& largeKeys,
                                            const std::vector<int>& needed)
{
  // The plan is complete before any key is made, so an unreachable rotation throws without costing
  // a key switching. An empty plan passes through and returns 0.
  return applyHierarchicalPlan(rotKeys, params, large, largeKeys,
                               planHierarchicalRotKeys(rotKeys, params, large, largeKeys, needed));
}

} // namespace norvanta
