/*
 * Gives C++ callers typed functions over the C exports of the lattigo interface library. Handles
 * go down as raw numbers, and an export answers with a new handle, which own wraps in the GoHandle
 * type named, or with a status for check, its results then coming through pointers. Plain queries,
 * scale setters and the memory functions use peek, while creating objects, arithmetic and key work
 * use call. Each export is looked up through LATTIGO_FN on its first use, so whichever function
 * runs first loads the library and starts the Go runtime, and can throw for that reason alone. The
 * functions keep no state of their own: what persists lives in the Go objects, which copies of a
 * handle share.
 */
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include <cmath>
#include <stdexcept>

#include "norvanta/hebase/lattigo/latticpp/LatticppCall.h"

namespace latticpp {

using detail::call;
using detail::peek;
using detail::check;
using detail::own;

namespace {

// The export's result pointer must be its last parameter, because &value is appended after the
// arguments: queryInt(f, p, 3) ends up as f(p, 3, &value).
template <class Query, class... Args>
int64_t queryInt(Query query, Args... args)
{
  int64_t value = 0;
  // The status is examined before value is used, so the initial 0 is not mistaken for an answer
  // when the export fails.
  check(peek(query, args..., &value));
  return value;
}

// Kept apart from queryInt because the result pointer must have the export's exact type. Primes
// and Galois elements use the full unsigned range, which a signed result would show as negative
// from 2^63 on.
template <class Query, class... Args>
uint64_t queryUint(Query query, Args... args)
{
  uint64_t value = 0;
  check(peek(query, args..., &value));
  return value;
}

// Same calling pattern as queryInt, for exports whose last parameter is a double pointer.
template <class Query, class... Args>
double queryDouble(Query query, Args... args)
{
  double value = 0;
  check(peek(query, args..., &value));
  return value;
}

// log2 of a positive power of two, or the encoder's error.
uint64_t log2Length(size_t n)
{
  // n & (n - 1) clears the lowest set bit, so only a power of two leaves 0: 8 & 7 is 0, but 6 & 5
  // is 4. Zero needs its own test because it would pass this one, give a logarithm of 0, and so
  // announce one value where the vector has none.
  if (n == 0 || (n & (n - 1)) != 0)
    throw std::invalid_argument("Invalid input length for encodeNew");
  uint64_t log = 0;
  // For n = 8 the powers 1, 2 and 4 are below n, so the loop stops at log = 3. As n is a power of
  // two that fits size_t, the loop ends before the shift could reach the width of the type.
  while ((size_t{1} << log) < n)
    ++log;
  return log;
}

// Makes the zeroed buffers that exports fill through data(). The elements must exist before the
// call, since a write from the Go side does not change the vector's size.
template <class T>
std::vector<T> sizedVector(uint64_t n)
{
  std::vector<T> v;
  // Turns an impossible length into a clear error before any allocation is tried. It also catches
  // a negative count cast to unsigned: -1 becomes 2^64 - 1, far above max_size().
  if (n > v.max_size())
    throw std::length_error("cannot create std::vector larger than max_size()");
  v.assign(n, T{});
  return v;
}

} // namespace

// ---- Parameter sets

Parameters getDefaultClassicalParams(uint8_t i)
{
  // The index goes to the library unchecked; which values name a set is decided there. The same
  // holds for the other functions here that pick a set by a uint8_t.
  return own<Parameters>(call(LATTIGO_FN(lattigo_getDefaultClassicalParams), i));
}

int64_t defaultClassicalParamsPCount(uint8_t i)
{
  return queryInt(LATTIGO_FN(lattigo_defaultClassicalParamsPCount), i);
}

Parameters getDefaultPQParams(uint8_t i) { return own<Parameters>(call(LATTIGO_FN(lattigo_getDefaultPQParams), i)); }

Parameters params(uint8_t i) { return own<Parameters>(call(LATTIGO_FN(lattigo_params), i)); }

BootstrappingParameters getBootstrappingParams(uint8_t i)
{
  return own<BootstrappingParameters>(call(LATTIGO_FN(lattigo_getBootstrappingParams), i));
}

Parameters newParameters(uint64_t logN, const std::vector<uint64_t>& qPrimes,
                         const std::vector<uint64_t>& pPrimes, uint8_t a, uint8_t b, uint8_t c)
{
  // The counts travel as uint8_t, so this must come before the casts below: 256 primes would wrap
  // to 0 and 300 to 44, and the library would see a shorter chain without any error.
  if (qPrimes.size() > 255 || pPrimes.size() > 255)
    throw std::invalid_argument("newParameters requires <=255 primes of each type.");
  // The exports declare their array parameters without const, hence the casts. The pointers are
  // the caller's own storage, not copies, so the vectors must stay alive and unchanged until the
  // call returns.
  return own<Parameters>(call(LATTIGO_FN(lattigo_newParameters),
      logN, const_cast<uint64_t*>(qPrimes.data()), static_cast<uint8_t>(qPrimes.size()),
      const_cast<uint64_t*>(pPrimes.data()), static_cast<uint8_t>(pPrimes.size()), a, b, c));
}

Parameters newParametersFromLogModuli(uint64_t logN, const std::vector<uint8_t>& logQ,
                                      const std::vector<uint8_t>& logP, uint8_t logScale)
{
  // Same limit and same reason as in newParameters: each length is narrowed to one byte below.
  // Here the elements are bytes too, a size for each prime rather than the prime itself.
  if (logQ.size() > 255 || logP.size() > 255)
    throw std::invalid_argument("newParametersFromLogModuli requires <=255 primes of each type.");
  return own<Parameters>(call(LATTIGO_FN(lattigo_newParametersFromLogModuli),
      logN, const_cast<uint8_t*>(logQ.data()), static_cast<uint8_t>(logQ.size()),
      const_cast<uint8_t*>(logP.data()), static_cast<uint8_t>(logP.size()), logScale));
}

// ---- Queries

int64_t numSlots(const Parameters& p) { return queryInt(LATTIGO_FN(lattigo_numSlots), p.getRawHandle()); }
int64_t logN(const Parameters& p) { return queryInt(LATTIGO_FN(lattigo_logN), p.getRawHandle()); }
int64_t logSlots(const Parameters& p) { return queryInt(LATTIGO_FN(lattigo_logSlots), p.getRawHandle()); }
double logQP(const Parameters& p) { return queryDouble(LATTIGO_FN(lattigo_logQP), p.getRawHandle()); }
int64_t logQLvl(const Parameters& p, int64_t level)
{
  return queryInt(LATTIGO_FN(lattigo_logQLvl), p.getRawHandle(), level);
}
int64_t maxLevel(const Parameters& p) { return queryInt(LATTIGO_FN(lattigo_maxLevel), p.getRawHandle()); }
double paramsScale(const Parameters& p) { return queryDouble(LATTIGO_FN(lattigo_paramsScale), p.getRawHandle()); }
double sigma(const Parameters& p) { return queryDouble(LATTIGO_FN(lattigo_sigma), p.getRawHandle()); }
int64_t getQi(const Parameters& p, int64_t i) { return queryInt(LATTIGO_FN(lattigo_getQi), p.getRawHandle(), i); }
int64_t getPi(const Parameters& p, int64_t i) { return queryInt(LATTIGO_FN(lattigo_getPi), p.getRawHandle(), i); }
// Read as unsigned, unlike getQi, which takes the same arguments but returns through a signed
// integer.
uint64_t qiValue(const Parameters& p, int64_t i) { return queryUint(LATTIGO_FN(lattigo_qiValue), p.getRawHandle(), i); }
uint64_t piValue(const Parameters& p, int64_t i) { return queryUint(LATTIGO_FN(lattigo_piValue), p.getRawHandle(), i); }
// Keeps the fraction that logQLvl, with its integer result, cannot carry.
double logQAtLevel(const Parameters& p, int64_t level)
{
  return queryDouble(LATTIGO_FN(lattigo_logQAtLevel), p.getRawHandle(), level);
}
int64_t qiCount(const Parameters& p) { return queryInt(LATTIGO_FN(lattigo_qiCount), p.getRawHandle()); }
int64_t piCount(const Parameters& p) { return queryInt(LATTIGO_FN(lattigo_piCount), p.getRawHandle()); }
double noiseBound(const Parameters& p) { return queryDouble(LATTIGO_FN(lattigo_noiseBound), p.getRawHandle()); }
int64_t ephemeralSecretWeight(const BootstrappingParameters& p)
{
  return queryInt(LATTIGO_FN(lattigo_ephemeralSecretWeight), p.getRawHandle());
}
// The step k is signed, the element unsigned. Key sets are addressed by the element, so a step
// must be converted here before it is passed to getSwitchingKey, setSwitchingKey or
// switchingKeyExist.
uint64_t galoisElementForColumnRotationBy(const Parameters& p, int64_t k)
{
  return queryUint(LATTIGO_FN(lattigo_galoisElementForColumnRotationBy), p.getRawHandle(), k);
}
uint64_t galoisElementForRowRotation(const Parameters& p)
{
  return queryUint(LATTIGO_FN(lattigo_galoisElementForRowRotation), p.getRawHandle());
}
uint64_t inverseGaloisElement(const Parameters& p, uint64_t galEl)
{
  return queryUint(LATTIGO_FN(lattigo_inverseGaloisElement), p.getRawHandle(), galEl);
}
int64_t rotationFromGaloisElement(const Parameters& p, uint64_t galEl)
{
  return queryInt(LATTIGO_FN(lattigo_rotationFromGaloisElement), p.getRawHandle(), galEl);
}
int64_t log2OfInnerSum(const Parameters& p) { return queryInt(LATTIGO_FN(lattigo_log2OfInnerSum), p.getRawHandle()); }
int64_t numOfDecomp(const SwitchingKey& key) { return queryInt(LATTIGO_FN(lattigo_numOfDecomp), key.getRawHandle()); }
int64_t ringN(const Ring& ring) { return queryInt(LATTIGO_FN(lattigo_ringN), ring.getRawHandle()); }
int64_t polyDegree(const Poly& poly) { return queryInt(LATTIGO_FN(lattigo_polyDegree), poly.getRawHandle()); }
int64_t level(const Ciphertext& ct) { return queryInt(LATTIGO_FN(lattigo_level), ct.getRawHandle()); }
// One export serves both overloads: the raw handle has no C++ type, so the library finds out by
// itself whether it holds a ciphertext or a plaintext.
int64_t level(const Plaintext& pt) { return queryInt(LATTIGO_FN(lattigo_level), pt.getRawHandle()); }
int64_t ciphertextDegree(const Ciphertext& ct)
{
  return queryInt(LATTIGO_FN(lattigo_ciphertextDegree), ct.getRawHandle());
}
double ciphertextGetScale(const Ciphertext& ct)
{
  return queryDouble(LATTIGO_FN(lattigo_ciphertextGetScale), ct.getRawHandle());
}
// The const reference protects only the handle, not the Go object behind it. The object is changed
// in place, so each GoHandle copied from ct sees the new scale as well. Only the recorded scale is
// given here; no evaluator takes part.
void ciphertextSetScale(const Ciphertext& ct, double scale)
{
  check(peek(LATTIGO_FN(lattigo_ciphertextSetScale), ct.getRawHandle(), scale));
}
double plaintextGetScale(const Plaintext& pt)
{
  return queryDouble(LATTIGO_FN(lattigo_plaintextGetScale), pt.getRawHandle());
}
// Changes the shared object behind pt, just as ciphertextSetScale does for a ciphertext.
void plaintextSetScale(const Plaintext& pt, double scale)
{
  check(peek(LATTIGO_FN(lattigo_plaintextSetScale), pt.getRawHandle(), scale));
}
uint64_t switchingKeyExist(const RotationKeys& keys, uint64_t galEl)
{
  return static_cast<uint64_t>(queryInt(LATTIGO_FN(lattigo_switchingKeyExist), keys.getRawHandle(), galEl));
}
bool switchingKeyIsCorrect(const SwitchingKey& key, uint64_t galEl, const SecretKey& sk)
{
  // It decrypts the key: a call that allocates, checked as every such call.
  int64_t correct = 0;
  check(call(LATTIGO_FN(lattigo_switchingKeyIsCorrect), key.getRawHandle(), galEl, sk.getRawHandle(),
             &correct));
  return correct != 0;
}

namespace detail {
// Takes raw handles so that a single function can compare objects of whatever kind. A raw number
// holds no reference, so the caller's GoHandles must live until this returns.
bool equalsRaw(uint64_t a, uint64_t b) { return queryInt(LATTIGO_FN(lattigo_equals), a, b) != 0; }
} // namespace detail

// ---- Object creation

KeyGenerator newKeyGenerator(const Parameters& p)
{
  // The handle returned by a creating export already carries one reference. The GoHandle takes it
  // over without an incref and releases it when destroyed, so wrapping the same raw value a second
  // time would release it twice.
  return own<KeyGenerator>(call(LATTIGO_FN(lattigo_newKeyGenerator), p.getRawHandle()));
}
Encoder newEncoder(const Parameters& p) { return own<Encoder>(call(LATTIGO_FN(lattigo_newEncoder), p.getRawHandle())); }
Encryptor newEncryptorFromPk(const Parameters& p, const PublicKey& pk)
{
  return own<Encryptor>(call(LATTIGO_FN(lattigo_newEncryptorFromPk), p.getRawHandle(), pk.getRawHandle()));
}
Encryptor newEncryptorFromSk(const Parameters& p, const SecretKey& sk)
{
  return own<Encryptor>(call(LATTIGO_FN(lattigo_newEncryptorFromSk), p.getRawHandle(), sk.getRawHandle()));
}
Decryptor newDecryptor(const Parameters& p, const SecretKey& sk)
{
  return own<Decryptor>(call(LATTIGO_FN(lattigo_newDecryptor), p.getRawHandle(), sk.getRawHandle()));
}
Evaluator newEvaluator(const Parameters& p, const EvaluationKey& evk)
{
  return own<Evaluator>(call(LATTIGO_FN(lattigo_newEvaluator), p.getRawHandle(), evk.getRawHandle()));
}
// Hands back a separate handle instead of changing the one passed in, so eval and the result are
// held and released independently.
Evaluator evaluatorWithKey(const Evaluator& eval, const EvaluationKey& evk)
{
  return own<Evaluator>(call(LATTIGO_FN(lattigo_evaluatorWithKey), eval.getRawHandle(), evk.getRawHandle()));
}
Bootstrapper newBootstrapper(const Parameters& p, const BootstrappingParameters& btp,
                             const BootstrappingKey& key)
{
  return own<Bootstrapper>(
      call(LATTIGO_FN(lattigo_newBootstrapper), p.getRawHandle(), btp.getRawHandle(), key.getRawHandle()));
}
Plaintext newPlaintext(const Parameters& p, int64_t level)
{
  return own<Plaintext>(call(LATTIGO_FN(lattigo_newPlaintext), p.getRawHandle(), level));
}
Plaintext newPlaintextFromPoly(const Poly& poly)
{
  return own<Plaintext>(call(LATTIGO_FN(lattigo_newPlaintextFromPoly), poly.getRawHandle()));
}
Ciphertext newCiphertext(const Parameters& p, int64_t degree, int64_t level)
{
  return own<Ciphertext>(call(LATTIGO_FN(lattigo_newCiphertext), p.getRawHandle(), degree, level));
}
CiphertextQP newCiphertextQP(const Parameters& p)
{
  return own<CiphertextQP>(call(LATTIGO_FN(lattigo_newCiphertextQP), p.getRawHandle()));
}
SecretKey newSecretKey(const Parameters& p) { return own<SecretKey>(call(LATTIGO_FN(lattigo_newSecretKey), p.getRawHandle())); }
PublicKey newPublicKey(const Parameters& p) { return own<PublicKey>(call(LATTIGO_FN(lattigo_newPublicKey), p.getRawHandle())); }
RelinearizationKey newRelinearizationKey(const Parameters& p)
{
  return own<RelinearizationKey>(call(LATTIGO_FN(lattigo_newRelinearizationKey), p.getRawHandle()));
}
SwitchingKey newSwitchingKey(const Parameters& p, int64_t levelQ, int64_t levelP)
{
  return own<SwitchingKey>(call(LATTIGO_FN(lattigo_newSwitchingKey), p.getRawHandle(), levelQ, levelP));
}
Poly newPoly(const Ring& ring) { return own<Poly>(call(LATTIGO_FN(lattigo_newPoly), ring.getRawHandle())); }
PolyQP newPolyQP(const Parameters& p) { return own<PolyQP>(call(LATTIGO_FN(lattigo_newPolyQP), p.getRawHandle())); }
// The seed is passed as pointer and length, with no check of its size here; an empty vector
// reaches the library as length 0.
UniformSampler newUniformSampler(const std::vector<uint8_t>& seed, const Ring& ring)
{
  return own<UniformSampler>(call(LATTIGO_FN(lattigo_newUniformSampler), const_cast<uint8_t*>(seed.data()),
                                                       seed.size(), ring.getRawHandle()));
}
BasisExtender newBasisExtender(const Ring& ringQ, const Ring& ringP)
{
  return own<BasisExtender>(call(LATTIGO_FN(lattigo_newBasisExtender), ringQ.getRawHandle(), ringP.getRawHandle()));
}
EvaluationKey makeEvaluationKey(const RelinearizationKey& rlk, const RotationKeys& rotKeys)
{
  return own<EvaluationKey>(call(LATTIGO_FN(lattigo_makeEvaluationKey), rlk.getRawHandle(), rotKeys.getRawHandle()));
}
EvaluationKey makeEvaluationKeyOnlyRelin(const RelinearizationKey& rlk)
{
  return own<EvaluationKey>(call(LATTIGO_FN(lattigo_makeEvaluationKeyOnlyRelin), rlk.getRawHandle()));
}
// A starting point to be filled later: setRelinKeyForEvaluationKey and setRotKeysForEvaluationKey
// put the keys into the object behind the handle.
EvaluationKey makeEmptyEvaluationKey() { return own<EvaluationKey>(call(LATTIGO_FN(lattigo_makeEmptyEvaluationKey))); }
Ciphertext copyNew(const Ciphertext& ct)
{
  // A null handle names no object that could be copied, so the copy of an empty ciphertext is an
  // empty one, made without entering the library.
  if (ct.isNull())
    return Ciphertext();
  return own<Ciphertext>(call(LATTIGO_FN(lattigo_copyNew), ct.getRawHandle()));
}
CiphertextQP copyNewCiphertextQP(const CiphertextQP& ct)
{
  // Null stays null, as in copyNew. The copy functions for secret keys, switching keys and PolyQP
  // have no such shortcut and pass their handle on as it is.
  if (ct.isNull())
    return CiphertextQP();
  return own<CiphertextQP>(call(LATTIGO_FN(lattigo_copyNewCiphertextQP), ct.getRawHandle()));
}
SecretKey copyNewSecretKey(const SecretKey& sk)
{
  return own<SecretKey>(call(LATTIGO_FN(lattigo_copyNewSecretKey), sk.getRawHandle()));
}
SwitchingKey copyNewSwitchingKey(const SwitchingKey& key)
{
  return own<SwitchingKey>(call(LATTIGO_FN(lattigo_copyNewSwitchingKey), key.getRawHandle()));
}
PolyQP copyNewPolyQP(const PolyQP& poly) { return own<PolyQP>(call(LATTIGO_FN(lattigo_copyNewPolyQP), poly.getRawHandle())); }
RotationKeys newRotationKeys(const std::vector<uint64_t>& galEls)
{
  return own<RotationKeys>(call(LATTIGO_FN(lattigo_newRotationKeys), const_cast<uint64_t*>(galEls.data()), galEls.size()));
}
Ring newRing(const std::vector<uint64_t>& moduli)
{
  return own<Ring>(call(LATTIGO_FN(lattigo_newRing), const_cast<uint64_t*>(moduli.data()), moduli.size()));
}

// ---- Key generation

SecretKey genSecretKey(const KeyGenerator& kg) { return own<SecretKey>(call(LATTIGO_FN(lattigo_genSecretKey), kg.getRawHandle())); }
PublicKey genPublicKey(const KeyGenerator& kg, const SecretKey& sk)
{
  return own<PublicKey>(call(LATTIGO_FN(lattigo_genPublicKey), kg.getRawHandle(), sk.getRawHandle()));
}
RelinearizationKey genRelinearizationKey(const KeyGenerator& kg, const SecretKey& sk)
{
  return own<RelinearizationKey>(call(LATTIGO_FN(lattigo_genRelinearizationKey), kg.getRawHandle(), sk.getRawHandle()));
}
// rlk and rot are pointers because they are optional, unlike the other arguments. A null pointer
// is sent as 0, the null handle, which is also what a pointer to an empty GoHandle gives.
BootstrappingKey genBootstrappingKey(const KeyGenerator& kg, const Parameters& p,
                                     const BootstrappingParameters& btp, const SecretKey& sk,
                                     const RelinearizationKey* rlk, const RotationKeys* rot)
{
  return own<BootstrappingKey>(call(LATTIGO_FN(lattigo_genBootstrappingKey), kg.getRawHandle(), p.getRawHandle(),
                                    btp.getRawHandle(), sk.getRawHandle(),
                                    rlk != nullptr ? rlk->getRawHandle() : 0,
                                    rot != nullptr ? rot->getRawHandle() : 0));
}
int64_t bootstrappingKeyBinarySize(const BootstrappingKey& key)
{
  return queryInt(LATTIGO_FN(lattigo_bootstrappingKeyBinarySize), key.getRawHandle());
}
// btp is optional and goes down as handle 0 when absent. The result is a size in bytes computed by
// the library from the parameters and the list of steps, with no key passed in.
int64_t keySetBytes(const Parameters& p, const BootstrappingParameters* btp,
                    const std::vector<int>& steps, bool conjugation)
{
  // The export reads 64-bit steps. Handing it the int array itself would make it read two steps as
  // one and run past the end, so each is widened with its sign kept: -2 stays -2. The copy must
  // outlive the call below.
  std::vector<int64_t> wide(steps.begin(), steps.end());
  return queryInt(LATTIGO_FN(lattigo_keySetBytes), p.getRawHandle(), btp != nullptr ? btp->getRawHandle() : 0,
                  wide.data(), static_cast<uint64_t>(wide.size()), uint8_t(conjugation ? 1 : 0));
}
// Sets a limit on the whole Go heap, whereas boundMemoryBeside counts from what the heap holds
// already. load() must not use this wrapper: LATTIGO_FN would go back into goExport, whose mutex
// is held during loading, which is why load() resolves the export by itself.
GoMemoryBound boundMemory(int64_t limitBytes)
{
  GoMemoryBound res{};
  check(peek(LATTIGO_FN(lattigo_boundMemory), limitBytes, &res.gcPercent, &res.memoryLimit));
  return res;
}
// Resident comes first, mapped second. Both are int64_t, so swapping them would compile, and
// goIdle in GoLibrary.cpp unpacks the pair in this order before it hands the numbers to the memory
// budget.
std::pair<int64_t, int64_t> goIdleBytes()
{
  int64_t resident = 0, mapped = 0;
  check(peek(LATTIGO_FN(lattigo_idleBytes), &resident, &mapped));
  return {resident, mapped};
}
// Reached from the memory budget through collectGo, just before a refusal, so it goes through peek
// like the other memory functions and not through call. An exception from here is swallowed there.
void collectGoIdle() { check(peek(LATTIGO_FN(lattigo_collectIdle))); }

// Looking up an export is enough to make goExport load the library; lattigo_lastError is only
// resolved, not called. Once the library is loaded this costs one symbol lookup. It throws
// whatever goExport throws, and may then be tried again.
void startGoRuntime() { (void)detail::goExport("lattigo_lastError"); }
// The pair is the cost per thread, then the cost per evaluator. The two have the same type, so the
// order is all that tells them apart.
std::pair<int64_t, int64_t> workspaceBytes(const Parameters& p, int64_t galoisKeys)
{
  int64_t perThread = 0, perEvaluator = 0;
  check(peek(LATTIGO_FN(lattigo_workspaceBytes), p.getRawHandle(), galoisKeys, &perThread,
             &perEvaluator));
  return {perThread, perEvaluator};
}
// The headroom is added to what the heap holds at this moment, so the bound goes out of date as
// the heap changes. boundGoHeapBeside calls it anew with the room left, already reduced for the
// heap's last arena.
GoMemoryBound boundMemoryBeside(int64_t headroomBytes)
{
  GoMemoryBound res{};
  check(peek(LATTIGO_FN(lattigo_boundMemoryBeside), headroomBytes, &res.gcPercent,
             &res.memoryLimit));
  return res;
}
// Note the order: swk2 comes before swk1, here and in the export. Both are SwitchingKey, so the
// type of the handle does not catch an exchange of the two.
BootstrappingKey genBootstrappingKeyByParams(const RelinearizationKey& rlk,
                                             const RotationKeys& rotKeys,
                                             const SwitchingKey& swk2, const SwitchingKey& swk1)
{
  return own<BootstrappingKey>(call(LATTIGO_FN(lattigo_genBootstrappingKeyByParams),
      rlk.getRawHandle(), rotKeys.getRawHandle(), swk2.getRawHandle(), swk1.getRawHandle()));
}
RotationKeys genRotationKeysForRotations(const KeyGenerator& kg, const SecretKey& sk,
                                         const std::vector<int32_t>& steps, bool conjugate)
{
  // Widened for the same reason as in keySetBytes: the export expects an array of 64-bit steps.
  std::vector<int64_t> wide(steps.begin(), steps.end());
  return own<RotationKeys>(call(LATTIGO_FN(lattigo_genRotationKeysForRotations),
      kg.getRawHandle(), sk.getRawHandle(), wide.data(), wide.size(), conjugate ? 1 : 0));
}

// ---- Key pairs

std::pair<SecretKey, PublicKey> genKeyPair(const KeyGenerator& kg)
{
  // The library writes two raw handles here, each with its own reference. They are wrapped only
  // after check has accepted the status, so no GoHandle is built on a number that a failed call
  // left behind.
  uint64_t sk = 0, pk = 0;
  check(call(LATTIGO_FN(lattigo_genKeyPair), kg.getRawHandle(), &sk, &pk));
  return {SecretKey(sk), PublicKey(pk)};
}
std::pair<SecretKey, PublicKey> genKeyPairSparse(const KeyGenerator& kg, uint64_t hw)
{
  uint64_t sk = 0, pk = 0;
  check(call(LATTIGO_FN(lattigo_genKeyPairSparse), kg.getRawHandle(), hw, &sk, &pk));
  return {SecretKey(sk), PublicKey(pk)};
}
std::pair<SwitchingKey, SwitchingKey> genBootstrapSwkPair(const Parameters& p,
                                                          const BootstrappingParameters& btp,
                                                          const SecretKey& sk)
{
  // Same pattern as genKeyPair. The library's order is kept, and since both results are of one
  // type, callers depend on it.
  uint64_t first = 0, second = 0;
  check(call(LATTIGO_FN(lattigo_genBootstrapSwkPair), p.getRawHandle(), btp.getRawHandle(), sk.getRawHandle(), &first,
                                    &second));
  return {SwitchingKey(first), SwitchingKey(second)};
}

BootstrappingKeyExtras bootstrappingKeyExtras(const BootstrappingKey& key, const RotationKeys& rot)
{
  uint64_t extra = 0, toSparse = 0, toDense = 0;
  check(call(LATTIGO_FN(lattigo_bootstrappingKeyExtras), key.getRawHandle(), rot.getRawHandle(),
             &extra, &toSparse, &toDense));
  // The braces follow the order of the out-parameters. The compiler would notice a misplaced
  // rotation set, but not toSparse and toDense exchanged.
  return {RotationKeys(extra), SwitchingKey(toSparse), SwitchingKey(toDense)};
}

RotationKeys joinRotationKeys(const RotationKeys& a, const RotationKeys& b)
{
  return own<RotationKeys>(
      call(LATTIGO_FN(lattigo_joinRotationKeys), a.getRawHandle(), b.getRawHandle()));
}

int64_t bootstrappingKeySharing(const BootstrappingKey& key, const RelinearizationKey& rlk,
                                const RotationKeys& rot)
{
  return queryInt(LATTIGO_FN(lattigo_bootstrappingKeySharing), key.getRawHandle(),
                  rlk.getRawHandle(), rot.getRawHandle());
}

// ---- Encoding and encryption

void encode(const Encoder& encoder, const std::vector<double>& values, const Plaintext& pt)
{
  // The library is told the logarithm and not the length, so 4096 values are announced as 12. The
  // length is therefore checked first; otherwise the library could read beyond the vector. The
  // result goes into the existing object behind pt.
  uint64_t logLength = log2Length(values.size());
  check(call(LATTIGO_FN(lattigo_encode), encoder.getRawHandle(), const_cast<double*>(values.data()), logLength,
                       pt.getRawHandle()));
}
Plaintext encodeNew(const Encoder& encoder, const std::vector<double>& values, int64_t level,
                    double logScale)
{
  uint64_t logLength = log2Length(values.size());
  // logLength stands between level and logScale in the export although it is no parameter of this
  // function. All three are numbers that convert to one another silently, so keep the order.
  return own<Plaintext>(call(LATTIGO_FN(lattigo_encodeNew), encoder.getRawHandle(), const_cast<double*>(values.data()),
                                          level, logLength, logScale));
}
std::vector<double> decode(const Encoder& encoder, const Plaintext& pt, uint64_t logSlots)
{
  // Keeps the shift below within the 64 bits of its operand, as shifting by 64 or more is
  // undefined. Sizes that pass but are still too large, such as logSlots = 62, are refused by
  // sizedVector.
  if (logSlots >= 63)
    throw std::length_error("cannot create std::vector larger than max_size()");
  // The library receives logSlots and no buffer length, so the buffer must have exactly 2^logSlots
  // elements: 12 gives 4096. Changing one without the other would let it write past the end.
  std::vector<double> values = sizedVector<double>(uint64_t{1} << logSlots);
  check(call(LATTIGO_FN(lattigo_decode), encoder.getRawHandle(), pt.getRawHandle(), logSlots, values.data()));
  return values;
}
Plaintext encodeComplexAtScale(const Encoder& encoder,
                               const std::vector<std::complex<double>>& values, int64_t level,
                               double scale)
{
  uint64_t logLength = log2Length(values.size());
  // The export takes real and imaginary parts as two separate arrays, whereas std::complex stores
  // them interleaved. Both arrays have the length that logLength was computed from.
  std::vector<double> re(values.size()), im(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    re[i] = values[i].real();
    im[i] = values[i].imag();
  }
  // Here logLength comes before level, the reverse of encodeNew, and the last argument is the
  // scale itself rather than its logarithm.
  return own<Plaintext>(call(LATTIGO_FN(lattigo_encodeComplexAtScale), encoder.getRawHandle(), re.data(), im.data(),
                                                     logLength, level, scale));
}
std::vector<std::complex<double>> decodeComplex(const Encoder& encoder, const Plaintext& pt,
                                                uint64_t logSlots)
{
  if (logSlots >= 62)
    throw std::length_error("cannot create std::vector larger than max_size()");
  std::vector<double> re = sizedVector<double>(uint64_t{1} << logSlots);
  std::vector<double> im = sizedVector<double>(uint64_t{1} << logSlots);
  // Both buffers are written by this one call, each up to 2^logSlots elements, and are joined into
  // complex values only after check.
  check(call(LATTIGO_FN(lattigo_decodeComplex), encoder.getRawHandle(), pt.getRawHandle(), logSlots, re.data(),
                              im.data()));
  std::vector<std::complex<double>> values(re.size());
  for (size_t i = 0; i < re.size(); ++i)
    values[i] = {re[i], im[i]};
  return values;
}
Ciphertext encryptNew(const Encryptor& encryptor, const Plaintext& pt)
{
  return own<Ciphertext>(call(LATTIGO_FN(lattigo_encryptNew), encryptor.getRawHandle(), pt.getRawHandle()));
}
Plaintext decryptNew(const Decryptor& decryptor, const Ciphertext& ct)
{
  return own<Plaintext>(call(LATTIGO_FN(lattigo_decryptNew), decryptor.getRawHandle(), ct.getRawHandle()));
}
void encryptZeroQP(const Encryptor& encryptor, const CiphertextQP& ct)
{
  check(call(LATTIGO_FN(lattigo_encryptZeroQP), encryptor.getRawHandle(), ct.getRawHandle()));
}

// ---- Evaluation

void add(const Evaluator& eval, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out)
{
  // out must already refer to a ciphertext, because the result is written into that object and no
  // new handle is made. Copies of out's handle see the change. The other operations with an out
  // parameter work the same way.
  check(call(LATTIGO_FN(lattigo_add), eval.getRawHandle(), a.getRawHandle(), b.getRawHandle(), out.getRawHandle()));
}
void sub(const Evaluator& eval, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_sub), eval.getRawHandle(), a.getRawHandle(), b.getRawHandle(), out.getRawHandle()));
}
// The product of two degree-1 ciphertexts has degree 2 and needs relinearize before it can be
// rotated or switched to another key. mulRelin does both steps in one call and so needs an
// evaluator that holds the relinearization key.
void mul(const Evaluator& eval, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_mul), eval.getRawHandle(), a.getRawHandle(), b.getRawHandle(), out.getRawHandle()));
}
void mulRelin(const Evaluator& eval, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_mulRelin), eval.getRawHandle(), a.getRawHandle(), b.getRawHandle(), out.getRawHandle()));
}
void mulPlain(const Evaluator& eval, const Ciphertext& ct, const Plaintext& pt, const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_mulPlain), eval.getRawHandle(), ct.getRawHandle(), pt.getRawHandle(), out.getRawHandle()));
}
void addPlain(const Evaluator& eval, const Ciphertext& ct, const Plaintext& pt, const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_addPlain), eval.getRawHandle(), ct.getRawHandle(), pt.getRawHandle(), out.getRawHandle()));
}
void subPlain(const Evaluator& eval, const Ciphertext& ct, const Plaintext& pt, const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_subPlain), eval.getRawHandle(), ct.getRawHandle(), pt.getRawHandle(), out.getRawHandle()));
}
void neg(const Evaluator& eval, const Ciphertext& ct, const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_neg), eval.getRawHandle(), ct.getRawHandle(), out.getRawHandle()));
}
void multByConst(const Evaluator& eval, const Ciphertext& ct, double c, const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_multByConst), eval.getRawHandle(), ct.getRawHandle(), c, out.getRawHandle()));
}
void multByConstAtScale(const Evaluator& eval, const Ciphertext& ct, double c, double constScale,
                        const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_multByConstAtScale), eval.getRawHandle(), ct.getRawHandle(), c, constScale,
                                   out.getRawHandle()));
}
// Conjugation needs a Galois key of its own, which genRotationKeysForRotations includes only when
// asked by its conjugate flag.
void conjugate(const Evaluator& eval, const Ciphertext& ct, const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_conjugate), eval.getRawHandle(), ct.getRawHandle(), out.getRawHandle()));
}
void addConst(const Evaluator& eval, const Ciphertext& ct, double c, const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_addConst), eval.getRawHandle(), ct.getRawHandle(), c, out.getRawHandle()));
}
// out is an input as well: the product is added to what it already holds, so it cannot be a
// scratch ciphertext with leftover content.
void multByGaussianIntegerAndAdd(const Evaluator& eval, const Ciphertext& ct, int64_t re, int64_t im,
                                 const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_multByGaussianIntegerAndAdd), eval.getRawHandle(), ct.getRawHandle(), re, im,
                                            out.getRawHandle()));
}
void rescale(const Evaluator& eval, const Ciphertext& ct, double logScale, const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_rescale), eval.getRawHandle(), ct.getRawHandle(), logScale, out.getRawHandle()));
}
// There is no out parameter: ct itself loses the levels, and so does each handle that shares its
// object. Dropped levels do not come back by themselves.
void dropLevel(const Evaluator& eval, const Ciphertext& ct, int64_t levels)
{
  check(call(LATTIGO_FN(lattigo_dropLevel), eval.getRawHandle(), ct.getRawHandle(), levels));
}
void relinearize(const Evaluator& eval, const Ciphertext& ct, const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_relinearize), eval.getRawHandle(), ct.getRawHandle(), out.getRawHandle()));
}
// Needs the key for step k in the evaluator's rotation keys; rotateHoisted does several steps of
// the same ciphertext in one call.
void rotate(const Evaluator& eval, const Ciphertext& ct, int64_t k, const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_rotate), eval.getRawHandle(), ct.getRawHandle(), k, out.getRawHandle()));
}
void switchKeys(const Evaluator& eval, const Ciphertext& ct, const SwitchingKey& key,
                const Ciphertext& out)
{
  check(call(LATTIGO_FN(lattigo_switchKeys), eval.getRawHandle(), ct.getRawHandle(), key.getRawHandle(), out.getRawHandle()));
}
Ciphertext mulRelinNew(const Evaluator& eval, const Ciphertext& a, const Ciphertext& b)
{
  return own<Ciphertext>(call(LATTIGO_FN(lattigo_mulRelinNew), eval.getRawHandle(), a.getRawHandle(), b.getRawHandle()));
}
Ciphertext bootstrap(const Bootstrapper& btp, const Ciphertext& ct)
{
  return own<Ciphertext>(call(LATTIGO_FN(lattigo_bootstrap), btp.getRawHandle(), ct.getRawHandle()));
}
std::vector<Ciphertext> rotateHoisted(const Evaluator& eval, const Ciphertext& ct,
                                      const std::vector<int64_t>& rotations)
{
  // One slot for each rotation, zeroed to the null handle. The library fills the slots with raw
  // handles, and nothing owns these until they are wrapped below.
  std::vector<uint64_t> raw(rotations.size(), 0);
  check(call(LATTIGO_FN(lattigo_rotateHoisted), eval.getRawHandle(), ct.getRawHandle(),
                              const_cast<int64_t*>(rotations.data()), rotations.size(), raw.data()));
  std::vector<Ciphertext> out;
  out.reserve(raw.size());
  // emplace_back uses the explicit constructor, which takes over the reference without an incref,
  // so each raw handle must be wrapped exactly once. The result keeps the order of raw.
  for (uint64_t h : raw)
    out.emplace_back(h);
  return out;
}

// ---- Key-set and ciphertext access

SwitchingKey getSwitchingKey(const RotationKeys& keys, uint64_t galEl)
{
  // The key returned has a reference of its own, so it may outlive the RotationKeys handle it was
  // fetched through.
  return own<SwitchingKey>(call(LATTIGO_FN(lattigo_getSwitchingKey), keys.getRawHandle(), galEl));
}
Poly getCiphertextPoly(const Ciphertext& ct, int64_t i)
{
  return own<Poly>(call(LATTIGO_FN(lattigo_getCiphertextPoly), ct.getRawHandle(), i));
}
PolyQP getCiphertextPolyQP(const CiphertextQP& row, int64_t i)
{
  return own<PolyQP>(call(LATTIGO_FN(lattigo_getCiphertextPolyQP), row.getRawHandle(), i));
}
CiphertextQP getCiphertextQP(const SwitchingKey& key, int64_t i)
{
  return own<CiphertextQP>(call(LATTIGO_FN(lattigo_getCiphertextQP), key.getRawHandle(), i));
}
MetaData getCiphertextMetaData(const Ciphertext& ct)
{
  return own<MetaData>(call(LATTIGO_FN(lattigo_getCiphertextMetaData), ct.getRawHandle()));
}
MetaData getCiphertextQPMetaData(const CiphertextQP& row)
{
  return own<MetaData>(call(LATTIGO_FN(lattigo_getCiphertextQPMetaData), row.getRawHandle()));
}
Poly getPlaintextPoly(const Plaintext& pt) { return own<Poly>(call(LATTIGO_FN(lattigo_getPlaintextPoly), pt.getRawHandle())); }
PolyQP polyQPSecretKey(const SecretKey& sk) { return own<PolyQP>(call(LATTIGO_FN(lattigo_polyQPSecretKey), sk.getRawHandle())); }
// Modifies the key set behind keys despite the const reference, so others who share that set see
// the new entry. galEl is the Galois element and not a rotation step.
void setSwitchingKey(const RotationKeys& keys, const SwitchingKey& key, uint64_t galEl)
{
  check(call(LATTIGO_FN(lattigo_setSwitchingKey), keys.getRawHandle(), key.getRawHandle(), galEl));
}
void setRelinKeyForEvaluationKey(const EvaluationKey& evk, const RelinearizationKey& rlk)
{
  check(call(LATTIGO_FN(lattigo_setRelinKeyForEvaluationKey), evk.getRawHandle(), rlk.getRawHandle()));
}
void setRotKeysForEvaluationKey(const EvaluationKey& evk, const RotationKeys& keys)
{
  check(call(LATTIGO_FN(lattigo_setRotKeysForEvaluationKey), evk.getRawHandle(), keys.getRawHandle()));
}
void setCiphertextQP(const SwitchingKey& key, int64_t i, const CiphertextQP& row)
{
  check(call(LATTIGO_FN(lattigo_setCiphertextQP), key.getRawHandle(), i, row.getRawHandle()));
}
void setCiphertextMetaData(const Ciphertext& ct, const MetaData& md)
{
  check(call(LATTIGO_FN(lattigo_setCiphertextMetaData), ct.getRawHandle(), md.getRawHandle()));
}
void setCiphertextQPMetaData(const CiphertextQP& row, const MetaData& md)
{
  check(call(LATTIGO_FN(lattigo_setCiphertextQPMetaData), row.getRawHandle(), md.getRawHandle()));
}
std::vector<uint64_t> getGaloisElementsOfRotationKeys(const RotationKeys& keys)
{
  int64_t count = 0;
  // Two steps: ask for the number of keys, then fill a buffer of that size. The set must not
  // change in between, for example by setSwitchingKey on another thread, or the count would no
  // longer fit.
  check(call(LATTIGO_FN(lattigo_getNumSwitchingKeys), keys.getRawHandle(), &count));
  std::vector<uint64_t> out = sizedVector<uint64_t>(static_cast<uint64_t>(count));
  // The buffer's length goes along with the pointer, unlike in decode, so the export knows how
  // much room it was given.
  check(call(LATTIGO_FN(lattigo_getGaloisElementsOfRotationKeys), keys.getRawHandle(), out.data(), out.size()));
  return out;
}

} // namespace latticpp
