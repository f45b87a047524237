#pragma once

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <utility>
#include <vector>

#include "norvanta/hebase/lattigo/latticpp/GoHandle.h"

/// The only door to the lattigo interface library: one wrapper per operation,
/// named after it without the prefix "lattigo_", taking and returning owned
/// handles. Unless stated otherwise, every wrapper throws std::runtime_error
/// with the library's message when the library reports a failure (an invalid
/// or null handle, a handle of the wrong kind, a value out of range, a failed
/// operation), and leaves its arguments as the library left them.
namespace latticpp {

using Parameters = GoHandle<GoType::Parameters>;
using BootstrappingParameters = GoHandle<GoType::BootstrappingParameters>;
using KeyGenerator = GoHandle<GoType::KeyGenerator>;
using SecretKey = GoHandle<GoType::SecretKey>;
using PublicKey = GoHandle<GoType::PublicKey>;
using RelinearizationKey = GoHandle<GoType::RelinearizationKey>;
using RotationKeys = GoHandle<GoType::RotationKeys>;
using SwitchingKey = GoHandle<GoType::SwitchingKey>;
using EvaluationKey = GoHandle<GoType::EvaluationKey>;
using BootstrappingKey = GoHandle<GoType::BootstrappingKey>;
using Encoder = GoHandle<GoType::Encoder>;
using Encryptor = GoHandle<GoType::Encryptor>;
using Decryptor = GoHandle<GoType::Decryptor>;
using Evaluator = GoHandle<GoType::Evaluator>;
using Bootstrapper = GoHandle<GoType::Bootstrapper>;
using Plaintext = GoHandle<GoType::Plaintext>;
using Ciphertext = GoHandle<GoType::Ciphertext>;
using CiphertextQP = GoHandle<GoType::CiphertextQP>;
using MetaData = GoHandle<GoType::MetaData>;
using Ring = GoHandle<GoType::Ring>;
using RingQP = GoHandle<GoType::RingQP>;
using Poly = GoHandle<GoType::Poly>;
using PolyQP = GoHandle<GoType::PolyQP>;
using BasisExtender = GoHandle<GoType::BasisExtender>;
using UniformSampler = GoHandle<GoType::UniformSampler>;

// ---- Parameter sets -------------------------------------------------------

/// Classical preset i = 0..4: "PN12QP109", "PN13QP218", "PN14QP438",
/// "PN15QP880", "PN16QP1761".
Parameters getDefaultClassicalParams(uint8_t i);
/// The special primes of classical preset i, read from its definition: its rings are
/// not built (tens of megabytes for the largest).
int64_t defaultClassicalParamsPCount(uint8_t i);
/// Post-quantum presets: not supported by this library (always throws).
Parameters getDefaultPQParams(uint8_t i);
/// CKKS parameters of bootstrapping preset i = 0..3 ("N16QP1767H32768H32",
/// "N16QP1788H32768H32", "N16QP1793H32768H32", "N15QP880H16384H32").
Parameters params(uint8_t i);
/// Bootstrapping parameters of preset i = 0..3 as for params(), and 4, the
/// set of hierarchical bootstrapping.
BootstrappingParameters getBootstrappingParams(uint8_t i);
/// Parameters from explicit primes; a is the log2 of the default scale, b and
/// c are reserved and must be 0.
/// @throws std::invalid_argument "newParameters requires <=255 primes of each
/// type." when a vector holds more than 255 primes.
Parameters newParameters(uint64_t logN, const std::vector<uint64_t>& qPrimes,
                         const std::vector<uint64_t>& pPrimes, uint8_t a, uint8_t b,
                         uint8_t c);
/// Parameters from prime bit sizes and the log2 of the default scale.
/// @throws std::invalid_argument "newParametersFromLogModuli requires <=255
/// primes of each type." when a vector holds more than 255 entries.
Parameters newParametersFromLogModuli(uint64_t logN, const std::vector<uint8_t>& logQ,
                                      const std::vector<uint8_t>& logP, uint8_t logScale);

// ---- Queries and scale setters ----------------------------------------------

/// Slot count.
int64_t numSlots(const Parameters& p);
/// log2 of the ring degree.
int64_t logN(const Parameters& p);
/// log2 of the slot count.
int64_t logSlots(const Parameters& p);
/// log2 of the whole modulus QP.
double logQP(const Parameters& p);
/// Bit size of the modulus Q at a level.
int64_t logQLvl(const Parameters& p, int64_t level);
/// Top level (chain index) of the parameters.
int64_t maxLevel(const Parameters& p);
/// log2 of the default scale.
double paramsScale(const Parameters& p);
/// Standard deviation of the error distribution.
double sigma(const Parameters& p);
/// Bit size of Q prime i (rounded log2).
int64_t getQi(const Parameters& p, int64_t i);
/// The Q prime i itself.
uint64_t qiValue(const Parameters& p, int64_t i);
/// The P prime i itself.
uint64_t piValue(const Parameters& p, int64_t i);
/// log2 of the product of the Q primes up to a level, unrounded.
double logQAtLevel(const Parameters& p, int64_t level);
/// Bit size of P prime i (rounded log2).
int64_t getPi(const Parameters& p, int64_t i);
/// Number of Q primes.
int64_t qiCount(const Parameters& p);
/// Number of P primes.
int64_t piCount(const Parameters& p);
/// Bound of the error distribution.
double noiseBound(const Parameters& p);
/// Hamming weight of the ephemeral sparse secret of bootstrapping.
int64_t ephemeralSecretWeight(const BootstrappingParameters& p);
/// Galois element of the rotation by k slots.
uint64_t galoisElementForColumnRotationBy(const Parameters& p, int64_t k);
/// Galois element of the conjugation (row swap).
uint64_t galoisElementForRowRotation(const Parameters& p);
/// Inverse of a Galois element.
uint64_t inverseGaloisElement(const Parameters& p, uint64_t galEl);
/// The rotation step (0 .. slots-1) of a Galois element of a rotation.
int64_t rotationFromGaloisElement(const Parameters& p, uint64_t galEl);
/// Not supported by this library (always throws).
int64_t log2OfInnerSum(const Parameters& p);
/// Number of rows of a switching key's decomposition.
int64_t numOfDecomp(const SwitchingKey& key);
/// Degree of a ring.
int64_t ringN(const Ring& ring);
/// Degree of a polynomial.
int64_t polyDegree(const Poly& poly);
/// Level (chain index) of a ciphertext.
int64_t level(const Ciphertext& ct);
/// Level of a plaintext.
int64_t level(const Plaintext& pt);
/// Degree of a ciphertext (1, or 2 before relinearisation).
int64_t ciphertextDegree(const Ciphertext& ct);
/// Scale of a ciphertext.
double ciphertextGetScale(const Ciphertext& ct);
/// Sets the scale of a ciphertext (positive and finite).
void ciphertextSetScale(const Ciphertext& ct, double scale);
/// Scale of a plaintext.
double plaintextGetScale(const Plaintext& pt);
/// Sets the scale of a plaintext (positive and finite).
void plaintextSetScale(const Plaintext& pt, double scale);
/// 1 when the set holds a key for the Galois element, else 0.
uint64_t switchingKeyExist(const RotationKeys& keys, uint64_t galEl);
/// Not supported by this library (always throws).
bool switchingKeyIsCorrect(const SwitchingKey& key, uint64_t galEl, const SecretKey& sk);
/// True when the two objects are equal by value (parameters, bootstrapping
/// parameters, keys, key sets, ciphertexts, plaintexts, polynomials).
template <GoType T>
bool equals(const GoHandle<T>& a, const GoHandle<T>& b);

// ---- Object creation -----------------------------------------------------------

/// A key generator of the parameters.
KeyGenerator newKeyGenerator(const Parameters& p);
/// An encoder of the parameters.
Encoder newEncoder(const Parameters& p);
/// An encryptor under a public key.
Encryptor newEncryptorFromPk(const Parameters& p, const PublicKey& pk);
/// An encryptor under a secret key.
Encryptor newEncryptorFromSk(const Parameters& p, const SecretKey& sk);
/// A decryptor.
Decryptor newDecryptor(const Parameters& p, const SecretKey& sk);
/// An evaluator using the evaluation key; for one thread at a time.
Evaluator newEvaluator(const Parameters& p, const EvaluationKey& evk);
/// A new evaluator like eval but with another evaluation key.
Evaluator evaluatorWithKey(const Evaluator& eval, const EvaluationKey& evk);
/// A bootstrapper; p must be the modulus chain of the bootstrapping parameters.
/// Several threads may use it at once; their calls run in parallel.
Bootstrapper newBootstrapper(const Parameters& p, const BootstrappingParameters& btp,
                             const BootstrappingKey& key);
/// An empty plaintext at a level.
Plaintext newPlaintext(const Parameters& p, int64_t level);
/// Not supported by this library (always throws).
Plaintext newPlaintextFromPoly(const Poly& poly);
/// A zero ciphertext of a degree (1 or 2) at a level.
Ciphertext newCiphertext(const Parameters& p, int64_t degree, int64_t level);
/// Not supported by this library (always throws).
CiphertextQP newCiphertextQP(const Parameters& p);
/// A zero secret key.
SecretKey newSecretKey(const Parameters& p);
/// A zero public key.
PublicKey newPublicKey(const Parameters& p);
/// A zero relinearisation key.
RelinearizationKey newRelinearizationKey(const Parameters& p);
/// A zero switching key at levels levelQ and levelP.
SwitchingKey newSwitchingKey(const Parameters& p, int64_t levelQ, int64_t levelP);
/// A zero polynomial of a ring.
Poly newPoly(const Ring& ring);
/// A zero polynomial over QP of the parameters.
PolyQP newPolyQP(const Parameters& p);
/// Not supported by this library (always throws).
UniformSampler newUniformSampler(const std::vector<uint8_t>& seed, const Ring& ring);
/// A basis extender from ringQ to ringP.
BasisExtender newBasisExtender(const Ring& ringQ, const Ring& ringP);
/// The relinearisation key and rotation keys joined; the key set is shared,
/// so keys added to it later are seen by evaluators made from this key.
EvaluationKey makeEvaluationKey(const RelinearizationKey& rlk, const RotationKeys& rotKeys);
/// An evaluation key with only a relinearisation key.
EvaluationKey makeEvaluationKeyOnlyRelin(const RelinearizationKey& rlk);
/// An evaluation key without keys.
EvaluationKey makeEmptyEvaluationKey();
/// A deep copy of a ciphertext; a null handle gives a null handle without
/// calling the library.
Ciphertext copyNew(const Ciphertext& ct);
/// Not supported by this library (throws for a non-null handle); a null
/// handle gives a null handle without calling the library.
CiphertextQP copyNewCiphertextQP(const CiphertextQP& ct);
/// A copy of a secret key.
SecretKey copyNewSecretKey(const SecretKey& sk);
/// A copy of a switching key.
SwitchingKey copyNewSwitchingKey(const SwitchingKey& key);
/// A copy of a QP polynomial.
PolyQP copyNewPolyQP(const PolyQP& poly);
/// An empty rotation-key set (the vector of Galois elements must be empty).
RotationKeys newRotationKeys(const std::vector<uint64_t>& galEls);
/// Not supported by this library (always throws).
Ring newRing(const std::vector<uint64_t>& moduli);

// ---- Key generation --------------------------------------------------------------

/// A fresh secret key.
SecretKey genSecretKey(const KeyGenerator& kg);
/// The public key of a secret key.
PublicKey genPublicKey(const KeyGenerator& kg, const SecretKey& sk);
/// The relinearisation key of a secret key.
RelinearizationKey genRelinearizationKey(const KeyGenerator& kg, const SecretKey& sk);
/// The keys of bootstrapping (relinearisation, rotations, encapsulation); p must
/// be the modulus chain of btp. The relinearisation key rlk and the rotation keys
/// rot, when given, must have been made from sk: the set holds them rather than
/// keys made again.
BootstrappingKey genBootstrappingKey(const KeyGenerator& kg, const Parameters& p,
                                     const BootstrappingParameters& btp, const SecretKey& sk,
                                     const RelinearizationKey* rlk = nullptr,
                                     const RotationKeys* rot = nullptr);
/// The size of the bootstrapping keys in their binary form, in bytes.
int64_t bootstrappingKeyBinarySize(const BootstrappingKey& key);
/// The address space by which the Go heap grows at a time (an arena, reserved
/// whole): work that fits in what is available must also leave room for one.
constexpr uint64_t GO_HEAP_ARENA_BYTES = uint64_t(64) << 20;
/// The guard band that every check keeps free once the Go runtime runs
/// (MemoryBudget::CollectedHeap): what the runtime may map between two checks beyond
/// what the work counted. It holds the heap's next arena, a thread's stack and
/// allocator arena, and what the pools and the calls in flight on each thread take
/// before the next check. The widest window in which the runtime ended the process
/// between a refusal and a result, uncounted, spanned 56 MiB (a fit's, 1,776 to
/// 1,832 MiB); the band is more than twice that.
constexpr uint64_t GO_GUARD_BAND_BYTES = uint64_t(128) << 20;
/// Starts the Go runtime where it has not started, so that the checks made next count
/// its guard band (its start is refused with its own estimate where it does not fit).
void startGoRuntime();
/// The bytes that a relinearization key and the rotation keys of steps (with
/// conjugation when asked) over the whole chain of p will hold, with the
/// bootstrapping keys of btp that these do not hold when btp is given (p must
/// then be its chain); nothing is made.
int64_t keySetBytes(const Parameters& p, const BootstrappingParameters* btp,
                    const std::vector<int>& steps, bool conjugation);

// ---- The Go runtime's memory ------------------------------------------------

/// The collector's growth target and memory limit in force.
struct GoMemoryBound
{
  int64_t gcPercent;
  int64_t memoryLimit; ///< INT64_MAX: none
};
/// Bounds the memory of the Go runtime under the library: a collector target
/// below Go's default, and a soft limit of limitBytes (none when <= 0), each
/// unless the environment sets it (GOGC, GOMEMLIMIT). Returns what is in force.
GoMemoryBound boundMemory(int64_t limitBytes);
/// As boundMemory, with a soft limit of what the runtime holds now and
/// headroomBytes more (none when <= 0): the rest of the process keeps what it
/// holds beside the runtime's heap.
GoMemoryBound boundMemoryBeside(int64_t headroomBytes);
/// The heap that the Go runtime keeps mapped without an object in it, which its next
/// allocations take before the heap grows: the bytes resident, then all of them
/// (resident or returned to the system, still in the address space).
std::pair<int64_t, int64_t> goIdleBytes();
/// Collects the Go heap twice (the pools' buffers outlive one collection) and
/// returns what is free to the system: memory that dropped objects held becomes idle.
void collectGoIdle();
/// What one thread's work on p takes beside its results: first the scratch that an
/// operation draws (the encoder's buffers, a product's relinearization, a hoisted
/// rotation's decomposition), then what a thread's new evaluator and encoder hold
/// with galoisKeys rotation keys.
std::pair<int64_t, int64_t> workspaceBytes(const Parameters& p, int64_t galoisKeys);
/// Bootstrapping keys joined from their parts: swk2 and swk1 are the second and
/// first key of genBootstrapSwkPair.
BootstrappingKey genBootstrappingKeyByParams(const RelinearizationKey& rlk,
                                             const RotationKeys& rotKeys,
                                             const SwitchingKey& swk2, const SwitchingKey& swk1);
/// Rotation keys for the steps (rotation 0 needs none), with the conjugation
/// key when conjugate is true.
RotationKeys genRotationKeysForRotations(const KeyGenerator& kg, const SecretKey& sk,
                                         const std::vector<int32_t>& steps, bool conjugate);

// ---- Key pairs -------------------------------------------------------------------

/// A secret key and its public key.
std::pair<SecretKey, PublicKey> genKeyPair(const KeyGenerator& kg);
/// The key pair of a bootstrappable context; hw (the ephemeral weight, 1..N)
/// is checked but the main secret keeps the parameters' own distribution.
std::pair<SecretKey, PublicKey> genKeyPairSparse(const KeyGenerator& kg, uint64_t hw);
/// The encapsulation keys of bootstrapping: dense to sparse, then sparse to dense.
std::pair<SwitchingKey, SwitchingKey> genBootstrapSwkPair(const Parameters& p,
                                                          const BootstrappingParameters& btp,
                                                          const SecretKey& sk);
/// What a bootstrapping key holds beside a context's rotation keys rot: a set of
/// its Galois keys that rot lacks (shared with the key, not copied), and its
/// encapsulation keys, dense to sparse, then sparse to dense.
struct BootstrappingKeyExtras
{
  RotationKeys galoisKeys;
  SwitchingKey toSparse;
  SwitchingKey toDense;
};
BootstrappingKeyExtras bootstrappingKeyExtras(const BootstrappingKey& key, const RotationKeys& rot);
/// A new set holding the keys of a and b, shared with them, not copied; a's key
/// where both hold one.
RotationKeys joinRotationKeys(const RotationKeys& a, const RotationKeys& b);
/// The number of keys of a bootstrapping key that are the very objects of rlk and
/// of rot (keys held once), not copies of equal value.
int64_t bootstrappingKeySharing(const BootstrappingKey& key, const RelinearizationKey& rlk,
                                const RotationKeys& rot);

// ---- Encoding and encryption ----------------------------------------------------

/// Encodes values (a positive power of two of them, finite) into pt.
/// @throws std::invalid_argument "Invalid input length for encodeNew" otherwise.
void encode(const Encoder& encoder, const std::vector<double>& values, const Plaintext& pt);
/// Encodes values into a new plaintext at a level with scale 2^logScale.
/// @throws std::invalid_argument "Invalid input length for encodeNew" when the
/// count is not a positive power of two.
Plaintext encodeNew(const Encoder& encoder, const std::vector<double>& values, int64_t level,
                    double logScale);
/// Decodes 2^logSlots values of pt (zeros beyond its own slots).
std::vector<double> decode(const Encoder& encoder, const Plaintext& pt, uint64_t logSlots);
/// Encodes complex values (a positive power of two of them, finite) into a new
/// plaintext at a level and an absolute scale (at least 1).
/// @throws std::invalid_argument "Invalid input length for encodeNew" for a
///         count that is not a power of two; std::runtime_error for a value
///         whose scaled form reaches half the modulus of the level.
Plaintext encodeComplexAtScale(const Encoder& encoder,
                               const std::vector<std::complex<double>>& values, int64_t level,
                               double scale);
/// Decodes 2^logSlots complex values of pt (zeros beyond its own slots).
std::vector<std::complex<double>> decodeComplex(const Encoder& encoder, const Plaintext& pt,
                                                uint64_t logSlots);
/// Encrypts a plaintext.
Ciphertext encryptNew(const Encryptor& encryptor, const Plaintext& pt);
/// Decrypts a ciphertext of degree 1.
Plaintext decryptNew(const Decryptor& decryptor, const Ciphertext& ct);
/// Not supported by this library (always throws).
void encryptZeroQP(const Encryptor& encryptor, const CiphertextQP& ct);

// ---- Evaluation (the result goes to out, which may be an input) -------------------

/// out = a + b.
void add(const Evaluator& eval, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out);
/// out = a - b.
void sub(const Evaluator& eval, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out);
/// out = a * b without relinearisation (degree 2).
void mul(const Evaluator& eval, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out);
/// out = a * b, relinearised.
void mulRelin(const Evaluator& eval, const Ciphertext& a, const Ciphertext& b,
              const Ciphertext& out);
/// out = ct * pt.
void mulPlain(const Evaluator& eval, const Ciphertext& ct, const Plaintext& pt,
              const Ciphertext& out);
/// out = ct + pt.
void addPlain(const Evaluator& eval, const Ciphertext& ct, const Plaintext& pt,
              const Ciphertext& out);
/// out = ct - pt.
void subPlain(const Evaluator& eval, const Ciphertext& ct, const Plaintext& pt,
              const Ciphertext& out);
/// out = -ct.
void neg(const Evaluator& eval, const Ciphertext& ct, const Ciphertext& out);
/// out = ct * c (finite), scale multiplied by the last prime.
void multByConst(const Evaluator& eval, const Ciphertext& ct, double c, const Ciphertext& out);
/// out = ct * round(c * constScale), scale multiplied by constScale (at least 1).
void multByConstAtScale(const Evaluator& eval, const Ciphertext& ct, double c, double constScale,
                        const Ciphertext& out);
/// out = the complex conjugate of ct; needs the conjugation key.
void conjugate(const Evaluator& eval, const Ciphertext& ct, const Ciphertext& out);
/// out = ct + c (finite).
void addConst(const Evaluator& eval, const Ciphertext& ct, double c, const Ciphertext& out);
/// Not supported by this library (always throws).
void multByGaussianIntegerAndAdd(const Evaluator& eval, const Ciphertext& ct, int64_t re,
                                 int64_t im, const Ciphertext& out);
/// Divides by primes while the scale stays near or above 2^logScale.
void rescale(const Evaluator& eval, const Ciphertext& ct, double logScale, const Ciphertext& out);
/// Drops levels (0 .. level of ct) from ct in place.
void dropLevel(const Evaluator& eval, const Ciphertext& ct, int64_t levels);
/// out = ct relinearised to degree 1.
void relinearize(const Evaluator& eval, const Ciphertext& ct, const Ciphertext& out);
/// out = ct rotated left by k slots; needs the key of k.
void rotate(const Evaluator& eval, const Ciphertext& ct, int64_t k, const Ciphertext& out);
/// out = ct switched with a switching key.
void switchKeys(const Evaluator& eval, const Ciphertext& ct, const SwitchingKey& key,
                const Ciphertext& out);
/// a * b relinearised, as a new ciphertext.
Ciphertext mulRelinNew(const Evaluator& eval, const Ciphertext& a, const Ciphertext& b);
/// ct bootstrapped, as a new ciphertext at the level after bootstrapping; ct is
/// left unchanged.
Ciphertext bootstrap(const Bootstrapper& btp, const Ciphertext& ct);
/// ct rotated by each step, element i for rotations[i].
std::vector<Ciphertext> rotateHoisted(const Evaluator& eval, const Ciphertext& ct,
                                      const std::vector<int64_t>& rotations);

// ---- Key-set and ciphertext access -------------------------------------------------

/// The key of a Galois element in a set (it keeps the set's key alive).
SwitchingKey getSwitchingKey(const RotationKeys& keys, uint64_t galEl);
/// Polynomial i of a ciphertext, sharing its memory.
Poly getCiphertextPoly(const Ciphertext& ct, int64_t i);
/// QP polynomial i of a key row, sharing its memory.
PolyQP getCiphertextPolyQP(const CiphertextQP& row, int64_t i);
/// Row i of a switching key, sharing its memory.
CiphertextQP getCiphertextQP(const SwitchingKey& key, int64_t i);
/// A copy of a ciphertext's metadata.
MetaData getCiphertextMetaData(const Ciphertext& ct);
/// The metadata of a key row (NTT and Montgomery form).
MetaData getCiphertextQPMetaData(const CiphertextQP& row);
/// Not supported by this library (always throws).
Poly getPlaintextPoly(const Plaintext& pt);
/// The secret key's polynomial, sharing its memory.
PolyQP polyQPSecretKey(const SecretKey& sk);
/// Adds (or replaces) the key of a Galois element in a set.
void setSwitchingKey(const RotationKeys& keys, const SwitchingKey& key, uint64_t galEl);
/// Replaces the relinearisation key of an evaluation key.
void setRelinKeyForEvaluationKey(const EvaluationKey& evk, const RelinearizationKey& rlk);
/// Replaces the rotation-key set of an evaluation key.
void setRotKeysForEvaluationKey(const EvaluationKey& evk, const RotationKeys& keys);
/// Not supported by this library (always throws).
void setCiphertextQP(const SwitchingKey& key, int64_t i, const CiphertextQP& row);
/// Sets the domain flags (NTT, Montgomery) of a ciphertext from metadata.
void setCiphertextMetaData(const Ciphertext& ct, const MetaData& md);
/// Checks metadata for a key row (key rows are always in NTT form).
void setCiphertextQPMetaData(const CiphertextQP& row, const MetaData& md);
/// The Galois elements of a set, ascending.
std::vector<uint64_t> getGaloisElementsOfRotationKeys(const RotationKeys& keys);

// ---- Ring and polynomial arithmetic -------------------------------------------------

/// The ring of Q of the parameters.
Ring ringQ(const Parameters& p);
/// The ring of P of the parameters.
Ring ringP(const Parameters& p);
/// The ring of QP of the parameters.
RingQP ringQP(const Parameters& p);
/// The Q part of a QP polynomial, sharing its memory.
Poly polyQ(const PolyQP& poly);
/// The P part of a QP polynomial, sharing its memory.
Poly polyP(const PolyQP& poly);
/// Copies the rows 0..level of src into dst.
void copyLvl(int64_t level, const Poly& src, const Poly& dst);
/// Copies the rows of src from srcLevel on into those of dst from dstLevel on,
/// as many as both hold.
void copyLvlToOtherLvl(int64_t srcLevel, int64_t dstLevel, const Poly& src, const Poly& dst);
/// Copies the rows src and dst have in common.
void copyPoly(const Poly& src, const Poly& dst);
/// Copies the rows src and dst have in common, in Q and P.
void copyPolyQP(const PolyQP& src, const PolyQP& dst);
/// Not supported by this library (always throws).
void ringQPAddLvl(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& a,
                  const PolyQP& b, const PolyQP& out);
/// Extends a polynomial from basis Q (up to levelQ) to basis P (up to levelP).
void modUpQtoP(const BasisExtender& be, int64_t levelQ, int64_t levelP, const Poly& polyQ,
               const Poly& polyP);
/// NTT of in into out at a level.
void nttLvlRing(const Ring& ring, int64_t level, const Poly& in, const Poly& out);
/// Inverse NTT of in into out at a level.
void invNTTLvlRing(const Ring& ring, int64_t level, const Poly& in, const Poly& out);
/// NTT over QP.
void nttLvlRingQP(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& in,
                  const PolyQP& out);
/// Inverse NTT over QP.
void invNTTLvlRingQP(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& in,
                     const PolyQP& out);
/// Into Montgomery form at a level.
void mFormLvlRing(const Ring& ring, int64_t level, const Poly& in, const Poly& out);
/// Out of Montgomery form at a level.
void invMFormLvlRing(const Ring& ring, int64_t level, const Poly& in, const Poly& out);
/// Into Montgomery form over QP.
void mFormLvlRingQP(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& in,
                    const PolyQP& out);
/// Out of Montgomery form over QP.
void invMFormLvlRingQP(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& in,
                       const PolyQP& out);
/// Applies an NTT-domain permutation (from permuteNTTIndex) to in, into out.
void permuteNTTWithIndexLvl(const Ring& ring, int64_t level, const Poly& in,
                            const std::vector<uint64_t>& index, const Poly& out);
/// Not supported by this library (always throws).
void mulCoeffsMontgomeryAndAddLvl(const RingQP& ring, int64_t levelQ, int64_t levelP,
                                  const PolyQP& a, const PolyQP& b, const PolyQP& out);
/// Not supported by this library (always throws).
void mulCoeffsMontgomeryAndAddLvlRing(const Ring& ring, int64_t level, const Poly& a,
                                      const Poly& b, const Poly& out);
/// The NTT-domain index of the automorphism of a Galois element (ringN values).
std::vector<uint64_t> permuteNTTIndex(const Ring& ring, uint64_t galEl);
/// Not supported by this library (always throws).
std::vector<uint64_t> galoisElementsForRowInnerSum(const Parameters& p);

// ---- Marshalling ----------------------------------------------------------------------
// The marshal wrappers append the library's bytes to out, nothing more; the
// unmarshal wrappers read every remaining byte of in and build the object from
// them, failing when the bytes are not exactly one object of that kind (a
// truncated blob included). A stream error while reading propagates.

void marshalBinaryParameters(const Parameters& h, std::ostream& out);
void marshalBinaryBootstrapParameters(const BootstrappingParameters& h, std::ostream& out);
void marshalBinarySecretKey(const SecretKey& h, std::ostream& out);
void marshalBinaryPublicKey(const PublicKey& h, std::ostream& out);
void marshalBinaryRelinearizationKey(const RelinearizationKey& h, std::ostream& out);
void marshalBinaryRotationKeys(const RotationKeys& h, std::ostream& out);
void marshalBinarySwitchingKey(const SwitchingKey& h, std::ostream& out);
void marshalBinaryCiphertext(const Ciphertext& h, std::ostream& out);
Parameters unmarshalBinaryParameters(std::istream& in);
BootstrappingParameters unmarshalBinaryBootstrapParameters(std::istream& in);
SecretKey unmarshalBinarySecretKey(std::istream& in);
PublicKey unmarshalBinaryPublicKey(std::istream& in);
RelinearizationKey unmarshalBinaryRelinearizationKey(std::istream& in);
RotationKeys unmarshalBinaryRotationKeys(std::istream& in);
SwitchingKey unmarshalBinarySwitchingKey(std::istream& in);
Ciphertext unmarshalBinaryCiphertext(std::istream& in);

namespace detail {
bool equalsRaw(uint64_t a, uint64_t b);
/// Number of live handles of the library, and references of one (for tests).
int64_t liveHandleCount();
int64_t referenceCount(uint64_t handle);
} // namespace detail

template <GoType T>
bool equals(const GoHandle<T>& a, const GoHandle<T>& b)
{
  return detail::equalsRaw(a.getRawHandle(), b.getRawHandle());
}

} // namespace latticpp
