/*
 * Builds a rotation key out of two others and proves it by using it. The secret key is first
 * carried into the larger parameter set, so that a key made there can act on the small key's rows.
 * Those rows then travel as ordinary ciphertexts: lifted, rotated and key-switched in place, and
 * written back into an empty switching key. The handles refer to shared polynomials, so several
 * helpers change their arguments' contents even through const references. Each row must come back
 * in the NTT and Montgomery form it left in.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

using namespace latticpp;

namespace {

// Derives a rotation key from a smaller one by the hierarchical scheme, using
// only the ring and key-part operations of the wrappers: a small key for
// rotation 1 is lifted into a parameter set whose Q chain is the small set's
// whole modulus, rotated there by 4 with a large key, and brought back as the
// key of rotation 5. A ciphertext rotated with it must decrypt correctly.
struct Hierarchy
{
  Parameters small = newParametersFromLogModuli(13, {33, 30, 30, 30}, {35}, 30);
  // The order of the sizes matters: entries 0 to 3 repeat the small Q and entry 4 is the small P
  // (35 bits), which is where lift and lower place the P row. The 40-bit prime is the large set's
  // own P.
  Parameters large = newParametersFromLogModuli(13, {33, 30, 30, 30, 35}, {40}, 34);
};

SecretKey expandSecretKey(const SecretKey& sk, const Parameters& p, const Parameters& large)
{
  SecretKey result = newSecretKey(large);
  PolyQP s = polyQPSecretKey(sk), t = polyQPSecretKey(result);
  RingQP r = ringQP(p);
  int64_t lq = qiCount(p) - 1, lp = piCount(p) - 1;
  // These transforms work in place on the caller's key, which stays altered until the forward pair
  // below undoes them. Extending to another modulus needs plain coefficients, not NTT values.
  invNTTLvlRingQP(r, lq, lp, s, s);
  invMFormLvlRingQP(r, lq, lp, s, s);
  copyLvl(lq, polyQ(s), polyQ(t));
  // Row 0 of the small P becomes the last row of the large Q, index 4 here.
  copyLvlToOtherLvl(0, qiCount(large) - 1, polyP(s), polyQ(t));
  modUpQtoP(newBasisExtender(ringQ(large), ringP(large)), qiCount(large) - 1, piCount(large) - 1,
            polyQ(t), polyP(t));
  nttLvlRingQP(r, lq, lp, s, s);
  mFormLvlRingQP(r, lq, lp, s, s);
  RingQP rl = ringQP(large);
  nttLvlRingQP(rl, qiCount(large) - 1, piCount(large) - 1, t, t);
  mFormLvlRingQP(rl, qiCount(large) - 1, piCount(large) - 1, t, t);
  return result;
}

// Each decomposition row of the key becomes one degree 1 ciphertext at the top level, with Q in
// rows 0 to n - 1 and P in row n. The values stay in Montgomery form; rotateLifted takes them out
// of it.
std::vector<Ciphertext> lift(const SwitchingKey& key, const Parameters& p, const Parameters& large)
{
  std::vector<Ciphertext> cts;
  int64_t n = qiCount(p);
  for (int64_t i = 0; i < numOfDecomp(key); ++i) {
    CiphertextQP row = getCiphertextQP(key, i);
    Ciphertext c = newCiphertext(large, 1, maxLevel(large));
    setCiphertextMetaData(c, getCiphertextQPMetaData(row));
    for (int j = 0; j < 2; ++j) {
      PolyQP pj = getCiphertextPolyQP(row, j);
      Poly cj = getCiphertextPoly(c, j);
      copyPoly(polyQ(pj), cj);
      copyLvlToOtherLvl(0, n, polyP(pj), cj);
    }
    cts.push_back(c);
  }
  return cts;
}

void permute(const Ring& ring, int64_t level, const Parameters& large, int64_t r, const Ciphertext& c)
{
  std::vector<uint64_t> index = permuteNTTIndex(ring, galoisElementForColumnRotationBy(large, r));
  // The permutation reads from a copy because it would otherwise overwrite entries it still has to
  // read.
  Ciphertext copy = copyNew(c);
  for (int j = 0; j < 2; ++j)
    permuteNTTWithIndexLvl(ring, level, getCiphertextPoly(copy, j), index, getCiphertextPoly(c, j));
}

void rotateLifted(std::vector<Ciphertext>& cts, int64_t r, const Parameters& large, const SwitchingKey& swk)
{
  Ring ring = ringQ(large);
  int64_t level = qiCount(large) - 1;
  Evaluator eval = newEvaluator(large, makeEmptyEvaluationKey());
  for (Ciphertext& c : cts) {
    Poly p0 = getCiphertextPoly(c, 0), p1 = getCiphertextPoly(c, 1);
    invMFormLvlRing(ring, level, p0, p0);
    invMFormLvlRing(ring, level, p1, p1);
    // The permutations by r and -r cancel on what the row encrypts, but not on the key it is
    // encrypted under, since the switch happens between them. With r = 1 and a switching key for
    // 4, the row ends up belonging to rotation 5.
    if (r > 0)
      permute(ring, level, large, r, c);
    switchKeys(eval, c, swk, c);
    if (r > 0)
      permute(ring, level, large, -r, c);
    mFormLvlRing(ring, level, p0, p0);
    mFormLvlRing(ring, level, p1, p1);
  }
}

// Reverses lift: rows 0 to n - 1 go back to Q and row n to row 0 of P, filling the key's own
// polynomials through its handle.
void lower(const SwitchingKey& key, const Parameters& p, const std::vector<Ciphertext>& cts)
{
  int64_t n = qiCount(p);
  ASSERT_EQ(static_cast<int64_t>(cts.size()), numOfDecomp(key));
  for (int64_t i = 0; i < numOfDecomp(key); ++i) {
    CiphertextQP row = getCiphertextQP(key, i);
    setCiphertextQPMetaData(row, getCiphertextMetaData(cts[i]));
    for (int j = 0; j < 2; ++j) {
      PolyQP pj = getCiphertextPolyQP(row, j);
      Poly cj = getCiphertextPoly(cts[i], j);
      copyPoly(cj, polyQ(pj));
      copyLvlToOtherLvl(n, 0, cj, polyP(pj));
    }
  }
}

TEST(LatticppHierarchical, DerivedRotationKeyRotates)
{
  Hierarchy h;
  KeyGenerator kg = newKeyGenerator(h.small);
  auto keys = genKeyPair(kg);
  SecretKey before = copyNewSecretKey(keys.first);
  SecretKey expanded = expandSecretKey(keys.first, h.small, h.large);
  EXPECT_TRUE(equals(before, keys.first)); // the small key is restored exactly

  RotationKeys smallKeys = genRotationKeysForRotations(kg, keys.first, {1}, false);
  RotationKeys largeKeys = genRotationKeysForRotations(newKeyGenerator(h.large), expanded, {4}, false);
  uint64_t g1 = galoisElementForColumnRotationBy(h.small, 1);
  std::vector<Ciphertext> cts = lift(getSwitchingKey(smallKeys, g1), h.small, h.large);
  rotateLifted(cts, 1, h.large, getSwitchingKey(largeKeys, galoisElementForColumnRotationBy(h.large, 4)));
  SwitchingKey derived = newSwitchingKey(h.small, qiCount(h.small) - 1, piCount(h.small) - 1);
  lower(derived, h.small, cts);
  // The set held only rotation 1 until now, so the rotation by 5 below depends on the derived key.
  setSwitchingKey(smallKeys, derived, galoisElementForColumnRotationBy(h.small, 5));

  size_t n = static_cast<size_t>(numSlots(h.small));
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = std::cos(0.01 * static_cast<double>(i));
  Encoder enc = newEncoder(h.small);
  Plaintext pt = newPlaintext(h.small, maxLevel(h.small));
  encode(enc, x, pt);
  Ciphertext c = encryptNew(newEncryptorFromPk(h.small, keys.second), pt);
  Evaluator eval = newEvaluator(h.small, makeEvaluationKey(genRelinearizationKey(kg, keys.first), smallKeys));
  rotate(eval, c, 5, c);
  std::vector<double> got = decode(enc, decryptNew(newDecryptor(h.small, keys.first), c),
                                   static_cast<uint64_t>(logSlots(h.small)));
  double worst = 0;
  // Rotation by 5 moves slot i + 5 to slot i and wraps at the end: with 4096 slots, slot 4095 is
  // compared with x[4].
  for (size_t i = 0; i < n; ++i)
    worst = std::max(worst, std::abs(got[i] - x[(i + 5) % n]));
  EXPECT_LT(worst, 1e-3);
}

} // namespace
