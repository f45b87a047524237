#pragma once

#include "norvanta/hebase/HeContext.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// SEAL stays inside the backend's own sources: the public header names its types
// only by forward declaration.
namespace seal {
class SEALContext;
class KeyGenerator;
class PublicKey;
class SecretKey;
class RelinKeys;
class GaloisKeys;
class Encryptor;
class Evaluator;
class Decryptor;
class CKKSEncoder;
class EncryptionParameters;
} // namespace seal

namespace norvanta {

/// SEAL's identifier of one level of a parameter set.
using SealParmsId = std::array<uint64_t, 4>;

/// The HE context of the CKKS scheme over Microsoft SEAL 3.6: one parameter set,
/// the SEAL tools built on it and one key set.
///
/// Chain index c is the data level whose modulus is q0 * ... * qc; the top chain
/// index equals the multiplication depth, and the last prime serves key switching
/// only. With accurate scaling (on by default) every chain index has its own exact
/// scale, so that a rescaled product of two ciphertexts at the scale of c lands
/// exactly on the scale of c - 1.
///
/// After initialisation the context is only read, so ciphertexts and plaintexts of
/// it may be processed concurrently; init, load, loadSecretKey and
/// setUseAccurateScaling must not overlap any other use.
class SealCkksContext : public HeContext
{
public:
  /// An uninitialised context: security level 128, accurate scaling on.
  SealCkksContext();
  ~SealCkksContext() override;

  // ------------------------------------------------------------ identity

  /// "SEAL".
  std::string getLibraryName() const override;

  /// "CKKS".
  std::string getSchemeName() const override;

  /// A new, uninitialised SealCkksContext; nothing of this context is copied.
  std::shared_ptr<HeContext> clone() const override;

  /// A new SealCkksEncoder of this context (a new object on every call).
  std::shared_ptr<AbstractEncoder> getEncoder() const override;

  /// A new, empty SealCkksCiphertext of this context.
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;

  /// A new, empty SealCkksPlaintext of this context.
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;

  /// A SealBootstrapEvaluator of this context and `config`.
  /// @throws as the evaluator's constructor does.
  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override;

  // ------------------------------------------------------- parameters

  /// The largest total bit count of the coefficient modulus for a security level
  /// and polynomial degree (the classical-security, ternary-secret bounds); the
  /// largest int32 at level 0; 0 for a degree without a bound at a non-zero level.
  /// @throws std::runtime_error "Security level above 256 not supported".
  static int getMaxPolyModulusLength(int securityLevel, int polyModulusDegree);

  /// Whether `req` can be met: integer plus fractional precision at most 60, the
  /// primes within the security level's bit budget, and for a bootstrappable
  /// requirement: the default range, accurate scaling, the conjugation key and the
  /// keys of every rotation by +-2^k, enough depth for the bootstrap cost, the
  /// budget of its sparse key (768 bits at degree 2^15 for 128 bits; smaller
  /// degrees only at security level 0; never above 128 bits), and an expected
  /// bootstrapped precision (SealBootstrapUtils::getExpectedPrecisionBits) of at
  /// least minBootstrappedPrecisionBits.
  /// @throws std::runtime_error if `req` is incomplete or its security level is
  ///         above 256.
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  /// The limit that `req` breaks, as init's refusal names it; empty when feasible.
  /// The error SealBootstrapUtils expects of the requirement's bootstrap on [-1, 1],
  /// the only range it was measured on; NaN beyond 1 or for an infeasible requirement.
  double getBootstrapError(const HeConfigRequirement& req, double magnitude) const override;
  /// 2^(12.8 + 1.2 k - f) at 1024 * 2^k slots for products, 2^(18.6 + 1.6 k - f) with a
  /// rotation: its key switch takes a special prime of the first prime's size, whose
  /// noise the rescale of a product divides away but a rotation's keeps.
  double getOperationNoise(const HeConfigRequirement& req, bool rotations) const override;
  std::string explainInfeasibility(const HeConfigRequirement& req) const override
  {
    return infeasibilityReason(req);
  }
  /// `req` as init meets it: with the fewest fractional bits, from those asked up,
  /// whose primes SEAL finds for the chain at its degree (fractionalWithPrimes); a
  /// bootstrappable requirement also gets its bootstrap configuration, as the base's.
  /// @throws std::runtime_error as getBootstrapChainIndexes does.
  HeConfigRequirement getActualConfigRequirement(const HeConfigRequirement& req) const override;
  /// The fewest fractional bits, from those of `req` up, whose chain (chainBits) SEAL
  /// finds enough primes for at the degree of `req`, within the modulus bits its
  /// security level allows; none when no such count is. Small primes are scarce at a
  /// large degree (a prime 1 modulo 2 N): 20 bits hold 8 candidates at N = 2^15 and a
  /// handful of primes at 2^13, where 24 bits hold dozens. A requirement whose depth or
  /// slot count is out of range is given its own bits back, for the checks to refuse.
  std::optional<int> fractionalWithPrimes(const HeConfigRequirement& req) const;

  /// The largest feasible depth for the requirement's slots and precisions (30 at
  /// security level 0), or -1: within the modulus bits the security level allows, and
  /// with primes that SEAL finds for the chain (fractionalWithPrimes).
  /// @throws std::runtime_error if the context is initialised or the security level
  ///         is above 256.
  /// @throws std::invalid_argument if the fractional precision is not positive (at a
  ///         non-zero security level).
  /// @throws assert_error if numSlots or a precision is unset.
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;

  /// The largest feasible fractional precision for the requirement's slots, depth
  /// and integer precision, at most 60 - integerPartPrecision.
  /// @throws std::runtime_error if the context is initialised or the security level
  ///         is above 256.
  /// @throws std::invalid_argument if the depth is negative.
  /// @throws assert_error if numSlots, the depth or the integer precision is unset.
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override;

  /// `measures` with the sizes of the context and of a rotation key at the depth and
  /// slots of `req` counted by estimateResidentBytes, as init(req) makes the context,
  /// with the Galois keys it makes for the requirement's public functions (the
  /// conjugation's included): the context holds all but the requirement's rotation
  /// keys. The saved bytes that the measures hold are a fraction of it. And the
  /// workspace of a thread that switches keys at that depth. Unchanged for an
  /// infeasible requirement.
  std::map<std::string, int64_t>
  adjustEstimatedMeasures(const HeConfigRequirement& req,
                          std::map<std::string, int64_t> measures) const override;

  /// The bytes a context of ring degree `degree` over `primes` primes (the special
  /// prime included) holds once made with `keySwitchKeys` keys (relinearisation and
  /// Galois keys) and the public key: what the process's resident size grows by, the
  /// pools SEAL keeps included.
  static uint64_t estimateResidentBytes(uint64_t degree, uint64_t primes, size_t keySwitchKeys);

  /// 0 for an initialised bootstrappable context.
  /// @throws std::runtime_error if not initialised.
  /// @throws assert_error if not bootstrappable.
  int getMinChainIndexForBootstrapping() const override;

  /// The configured target chain index after bootstrapping; unset, the top chain
  /// index minus the cost of the configuration as the evaluator adjusts it.
  /// @throws std::runtime_error if not initialised.
  /// @throws assert_error if not bootstrappable.
  int getChainIndexAfterBootstrapping() const override;

  // --------------------------------------------------------- init

protected:
  /// Checks `req`, derives the parameters, draws a fresh secret-key seed, generates
  /// the keys the public functions ask for and the accurate scales. On any failure
  /// the context is left as it was.
  /// @throws std::runtime_error "Given configuration requirement is not feasible: "
  ///         followed by the reason, "Security level above 256 not supported", "HE context has already been
  ///         initialized", "inconsistent signatures", or SEAL's errors.
  /// @throws std::invalid_argument if the public functions are invalid.
  void initImpl(const HeConfigRequirement& req) override;

  /// The requirement's own bootstrap configuration (or the default one) with the
  /// chain indexes completed as init sets them (minimal 0; the target given, else
  /// depth less one bootstrap's cost).
  /// @throws std::runtime_error if initialised, or if `req` cannot bootstrap here (the
  ///         sentence names the backend and the reason).
  BootstrapConfig getBootstrapChainIndexesImpl(const HeConfigRequirement& req) const override;

public:

  /// Presets the signature predicted from `req`, then init(req), which fails with
  /// "inconsistent signatures" (naming both) if the generated parameters differ.
  /// @throws std::runtime_error as init does; on failure the preset is undone.
  void initAndSaveOrLoad(const HeConfigRequirement& req);

  // ------------------------------------------------------- queries

  /// The security level in force: 0, 128, 192 or 256.
  int getSecurityLevel() const override;

  /// Whether the context holds a secret key.
  bool hasSecretKey() const override;

  /// 512.
  int getMinSupportedNumSlots() const override;

  /// 16384.
  int getMaxSupportedNumSlots() const override;

  /// True for every set of public functions.
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  /// Half the polynomial degree.
  /// @throws std::runtime_error "HE context has not been initialized yet" before init.
  int slotCount() const override;

  /// The chain index of the first data level (the depth).
  /// @throws std::runtime_error "HE context has not been initialized yet" before init.
  int getTopChainIndex() const override;

  /// The parms id of the level at `chainIndex` (at most 0 gives chain index 0;
  /// top + 1 gives the key level).
  /// @throws std::invalid_argument "illegal chain index count" beyond the key level.
  /// @throws std::runtime_error "HE context has not been initialized yet" before init.
  const SealParmsId& getParmsId(int chainIndex) const;

  /// The chain index of the level whose parms id is `parmsId`.
  /// @throws std::invalid_argument naming the parms id if it is no data level of
  ///         this context (an empty object, or one of another parameter set).
  int getChainIndexOfParmsId(const SealParmsId& parmsId) const;

  /// The bit count of prime q_i, 0 <= i <= top + 1.
  /// @throws std::invalid_argument if i is out of range.
  int getBitCountAtChainIndex(int i) const;

  /// The sum of the bit counts of q0 ... qc; 0 for a negative c.
  /// @throws std::invalid_argument if c is above the key level.
  int getTotalBitCountAtChainIndex(int c) const;

  /// q0 ... q_top: every prime but the key-switching one.
  /// @throws std::runtime_error "Context not set" before init.
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;

  /// Entry i: 2^(b - s - 2 + i s) - 1, with b the bits of q0 and s those of the
  /// default scale, computed in floating point.
  /// @throws std::runtime_error if not initialised.
  std::vector<double> getMaxAllowedValues() const override;

  /// The signature naming the parameter set (empty on a loaded context).
  std::string getSignature() const override;

  /// The base's lines, then the degree, security level and default scale.
  void printSignature(std::ostream& out) const override;

  /// One line, or a block about the key level at VERBOSITY_DETAILED and above.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The parameters: degree, coefficient-modulus bits and slot count.
  /// @throws std::runtime_error if not initialised or the scheme is not CKKS.
  void print(std::ostream& out) const;

  /// The content of optimizer/seal.json under the resources directory.
  /// @throws std::runtime_error "SEAL measures file not found at: <path>", or the
  ///         JSON reader's errors.
  std::map<std::string, int64_t> getEstimatedMeasures() const override;

  // ------------------------------------------------- accurate scaling

  /// Turns accurate scaling on or off.
  /// @throws std::runtime_error "This context is already initialized" once the
  ///         context holds SEAL parameters.
  void setUseAccurateScaling(bool on);

  /// Whether accurate scaling is on.
  bool getUseAccurateScaling() const { return useAccurateScaling; }

  /// The exact scale of `chainIndex`.
  /// @throws std::runtime_error "HE context has not been initialized yet" or
  ///         "Accurate scaling is not enabled".
  /// @throws assert_error if chainIndex is outside 0 ... top.
  double getAccurateScale(int chainIndex) const override;

  // --------------------------------------------------------- saving

  /// Checks `pf` as the base does; Galois keys are saved all or nothing.
  /// @throws std::invalid_argument "SealCkksContext does not support saving a
  ///         non-trivial subset of the conjugation and rotation keys", or the base's.
  void assertSavePublicFunctionsSupported(const PublicFunctions& pf) const override;

  /// Writes the secret key, as its 64-byte seed or as SEAL's key.
  /// @throws std::runtime_error "this HeContext does not have a secret key".
  /// @throws assert_error if the seed is asked after a full key was loaded.
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;

  /// Reads a secret key written by saveSecretKey into a loaded context. On failure
  /// the context is left as it was.
  /// @throws std::runtime_error "this HeContext already has a secret key", a
  ///         seed-only mismatch, a short stream, or SEAL's errors for invalid data.
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;

  // ---------------------------------------------- SEAL tool accessors

  /// SEAL's context.
  /// @throws std::runtime_error "HE context has not been initialized yet" before init.
  const seal::SEALContext& getSealContext() const;

  /// SEAL's context by shared ownership (null before init).
  std::shared_ptr<const seal::SEALContext> getSealContextPtr() const;

  /// SEAL's evaluator.
  /// @throws std::runtime_error "HE context has not been initialized yet" before init.
  const seal::Evaluator& getEvaluator() const;

  /// The decryptor; callers test hasSecretKey() first.
  /// @throws std::runtime_error "This context has no secret key" without one.
  seal::Decryptor& getDecryptor() const;

  /// SEAL's CKKS encoder.
  /// @throws std::runtime_error "HE context has not been initialized yet" before init.
  seal::CKKSEncoder& getCkksEncoder() const;

  /// @throws std::runtime_error "This SealCkksContext doesn't have an encryptor".
  const seal::Encryptor& getEncryptor() const;

  /// @throws std::runtime_error "This SealCkksContext doesn't have reliniarization
  ///         keys".
  const seal::RelinKeys& getRelinKeys() const;

  /// @throws std::runtime_error "This SealCkksContext doesn't have galois keys".
  const seal::GaloisKeys& getGalKeys() const;

  /// A copy of the encryption parameters.
  /// @throws std::runtime_error "HE context has not been initialized yet" before init.
  const seal::EncryptionParameters& getEncryptionParameters() const;

  /// The parameters for a degree, the fractional (middle-prime) bits, the depth
  /// and the integer bits: primes of int+frac, frac (depth times), int+frac bits.
  /// @throws SEAL's errors if the primes do not exist for the degree.
  static seal::EncryptionParameters genParams(int polyModulusDegree, int fractionalPartPrecision,
                                              int multiplicationDepth,
                                              int integerPartPrecision);

  /// The same with the chain indexes from bootstrapFrom up at an accurate scale of
  /// bootstrapScale bits, by the primes of chainBits.
  static seal::EncryptionParameters genParams(int polyModulusDegree, int fractionalPartPrecision,
                                              int multiplicationDepth, int integerPartPrecision,
                                              int bootstrapFrom, int bootstrapScale);

  /// The bit sizes of the primes: q0 of int+frac bits, one prime per chain index
  /// 1..depth, then the special prime. Unless bootstrapFrom is in 1..depth and
  /// bootstrapScale exceeds frac, every middle prime has frac bits and the special
  /// prime int+frac. Otherwise the chain indexes from bootstrapFrom up, where a
  /// bootstrap computes, hold primes of up to 60 bits that lift the accurate scale to
  /// bootstrapScale bits and keep it there (the noise of the reduction, amplified by
  /// R q0 / scale, shrinks with it), and the special prime has 60 bits, as large as
  /// any prime it switches keys for.
  static std::vector<int> chainBits(int fractionalPartPrecision, int multiplicationDepth,
                                    int integerPartPrecision, int bootstrapFrom,
                                    int bootstrapScale);

  /// The largest scale, in bits, of the chain indexes a bootstrap computes on.
  static constexpr int bootstrapScaleBits = 55;

  /// The scale, in bits, of the chain indexes a bootstrap of `req` computes on: the
  /// largest up to bootstrapScaleBits whose chain fits the modulus bits the security
  /// level allows; the fractional precision for a requirement that is not
  /// bootstrappable or has no room.
  int getBootstrapScaleBits(const HeConfigRequirement& req) const;

  /// The lowest chain index that chainBits enlarges for a bootstrappable
  /// requirement: above the chain index a bootstrap ends at, and at least 2, so that
  /// q1 keeps the fractional precision the context's signature names; 0 for a
  /// requirement that is not bootstrappable.
  int getBootstrapPrimesFrom(const HeConfigRequirement& req) const;

  /// The modulus bits the security level of `req` allows at its degree (768 at
  /// degree 2^15 for the sparse key of a bootstrappable requirement).
  static int64_t modulusBudget(const HeConfigRequirement& req);

  /// A secret key derived deterministically from the parameters, the security
  /// level and the 8-word seed: SEAL's dense ternary key for a weight of 0, else a
  /// ternary key with exactly `hammingWeight` non-zero coefficients.
  /// A sparse key is laid out with `context` when given (a context of `parms`), which
  /// spares building one (most of a second at 2^15).
  /// @throws std::invalid_argument for a weight above the degree.
  static std::shared_ptr<seal::SecretKey>
  createSecretKey(const seal::EncryptionParameters& parms, int securityLevel,
                  const std::array<uint64_t, 8>& seed, int hammingWeight = 0,
                  const seal::SEALContext* context = nullptr);

  /// The weight of the secret key of a bootstrappable context. With SEAL's dense
  /// key the multiple I of q0 that the modulus raise adds has a deviation near
  /// sqrt(N/18), beyond what the sine reduction covers (|I| <= 36); at this weight
  /// it is about 4.
  static constexpr int bootstrapKeyWeight = 192;

  /// Eight words from SEAL's random source.
  static std::array<uint64_t, 8> getRandomSeed();

protected:
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;

  /// A power of two up to half SEAL's largest ring degree, as init accepts.
  void validateSavedNumSlots(int numSlots) const override;

private:
  // Everything init and load build, gathered so they can be built aside and
  // committed at once.
  struct SealState;

  void validateSealContext() const;
  void commit(SealState&& s);
  void resetSealState();
  /// With deferredKeys, the relinearisation and rotation keys are left to the job it
  /// receives (the state's key objects exist and are filled by it); else they are made here.
  SealState buildState(const seal::EncryptionParameters& parms, const PublicFunctions& pf,
                       int secLevel, int hammingWeight,
                       std::function<void()>* deferredKeys = nullptr) const;
  /// Why `req` is not feasible; empty when it is.
  std::string infeasibilityReason(const HeConfigRequirement& req) const;
  /// The bootstrap configuration a bootstrappable requirement without one gets: the
  /// default one, or the shorter sine series where only that is feasible.
  BootstrapConfig defaultBootstrapConfig(const HeConfigRequirement& req) const;
  static constexpr int SHORTER_SINE_SERIES = 14;
  static std::vector<double> computeAccurateScales(const std::vector<uint64_t>& chain,
                                                   int top, int balancedTop);
  // The longest chain whose scales are computed downward from its top: each step
  // doubles the relative rounding, 2^40 times that of a double is 1e-4.
  static constexpr int maxSquaringChain = 40;
  static std::string computeSignature(const seal::EncryptionParameters& parms, int secLevel);
  int getExpectedBootstrapCost(const BootstrapConfig& config, int numSlots) const;

  // SEAL's objects, the seed and the parms ids by chain index (key level last,
  // looked up on every operation); never null.
  std::unique_ptr<SealState> state;
  int32_t securityLevel = 128;
  std::string signature;
  bool useAccurateScaling = true;
  std::vector<double> accurateScalesTable;
};

} // namespace norvanta
