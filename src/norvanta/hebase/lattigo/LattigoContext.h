#pragma once

#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/lattigo/LattigoUtils.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvanta {

class HeConfigRequirement;

/// One named parameter set of the lattigo interface library, with what it
/// provides. A preset serves a requirement of exactly its slot count and
/// bootstrapping flag and of at most its depth, security and precisions.
struct LattigoPreset
{
  std::string name;
  /// Index of the classical set (non-bootstrappable presets only).
  std::optional<uint8_t> classicalParams;
  /// Index of the bootstrapping set (bootstrappable presets only).
  std::optional<uint8_t> bootstrapParams;
  int32_t numSlots = 0;
  /// Largest multiplication depth; also the preset's cost.
  int32_t multiplicationDepth = 0;
  /// The security level of the published sets.
  static constexpr int32_t SECURE_LEVEL = 128;
  /// SECURE_LEVEL, or 0 for the insecure sets for tests (small rings), which serve
  /// only requirements of level 0.
  int32_t securityLevel = 0;
  /// log2 of the default scale.
  double fractionalPartPrecision = 0;
  /// The integer bits its values keep: those of the first prime above the scale's
  /// (chain index 1 for a bootstrapping set, below which its values never go).
  int32_t integerPartPrecision = 0;
  bool bootstrappable = false;
  /// -1 for presets that do not bootstrap.
  int32_t chainIndexAfterBootstrapping = -1;

  /// Whether this preset serves `req`.
  bool satisfiesRequirement(const HeConfigRequirement& req) const;
};

/// The HE context of CKKS over the lattigo interface library ("Lattigo",
/// "CKKS"). It is initialised once, from a named preset (classic or
/// bootstrappable requirements; a shallow classic one gets primes sized to it,
/// see getActualConfigRequirement), from prime sizes (insecure requirements) or
/// from the fixed sets of hierarchical keys, generates its keys then, and
/// afterwards hands out the library objects its ciphertexts, plaintexts,
/// encoder and bootstrap evaluator need: one evaluator, encoder and encryptor per
/// calling thread, fresh decryptors.
///
/// With hierarchical keys (the public functions' "hierarchicalKeys") init
/// generates only two short sets of rotation keys; genRotKeysFromHierarchicalKeys()
/// derives the keys of the context's rotation steps from them and, in a
/// bootstrappable context, its bootstrapping key. Until then such a context
/// cannot bootstrap.
///
/// A saved context carries its public keys; the secret key travels in its own
/// stream (saveSecretKey, loadSecretKey).
///
/// Every service of an uninitialised context throws "HE context has not been
/// initialized yet". After init the context is only read (but for the evaluator
/// map, which has its own lock), so its objects may be used from many threads.
class LattigoContext : public HeContext
{
public:
  /// The presets, in the order that decides ties: the five classical sets, the four
  /// bootstrapping sets of 128-bit security (16384 slots, N15QP880H16384H32, and three
  /// of 32768), then two insecure bootstrapping sets for tests, which only a
  /// requirement of security level 0 gets: N12QP880H2048H32 (2048 slots) and
  /// N13QP1793H4096H32 (4096), the chains of N15QP880H16384H32 and N16QP1793H32768H32
  /// on rings of an eighth of their degree (keys in seconds and under 2 GB, where the
  /// secure sets take a minute and 8 to 40 GB). A plan made at their slot counts
  /// bootstraps where one at the secure sets' does.
  static const std::vector<LattigoPreset>& presets();

  /// An uninitialised context.
  LattigoContext();
  ~LattigoContext() override;

  // ------------------------------------------------------------- identity

  /// "Lattigo".
  std::string getLibraryName() const override;
  /// "CKKS".
  std::string getSchemeName() const override;
  /// A new, uninitialised LattigoContext; nothing of this one is copied.
  std::shared_ptr<HeContext> clone() const override;

  /// Refused: lattigo offers no multi-party protocols here.
  /// @throws std::runtime_error naming the backend that offers them (OpenFHE CKKS).
  const MultiPartyBackend& getMultiParty() const override;

  // ----------------------------------------------------- feasibility

  /// The satisfying preset of least depth (the earlier one on a tie), or none.
  static std::optional<LattigoPreset> getMostSuitablePreset(const HeConfigRequirement& req);

  /// The most suitable preset, or where none holds the integer bits asked, the one that
  /// serves the rest: its ring and security, with a first prime of the requirement's own
  /// size, may hold them (a set sized to the requirement). None where neither serves.
  static std::optional<LattigoPreset> getPresetOfRing(const HeConfigRequirement& req);

  /// Whether this backend serves `req`: by a preset when it is secure or
  /// bootstrappable (a bootstrappable one of security level 0 also by the insecure
  /// sets of 2048 and 4096 slots), or, secure and not bootstrappable, by a set sized to
  /// it at a preset's ring where no preset holds its integer bits; insecure requirements within the limits of prime sizes
  /// (512 to 32768 slots, a power of two, integer + fractional at most 60,
  /// fractional at least 16, depth at most 33) for which the library finds
  /// primes; with hierarchical keys, 4096 to 32768 slots within the depth and
  /// precisions of the fixed sets at security at most 128, or when
  /// bootstrappable exactly 65536 slots (the context has 32768) at security 128, or
  /// 4096 (the context has 2048: the same chain on an insecure ring, for tests) at
  /// security 0, fractional at most 40 and integer at most 20. A bootstrapping set serves only
  /// if it keeps minBootstrappedPrecisionBits (every set does, by the figures
  /// lattigo publishes for them).
  /// @throws assert_error if `req` is incomplete.
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  /// The limit that `req` breaks, as init's refusal names it; empty when feasible.
  std::string explainInfeasibility(const HeConfigRequirement& req) const override;
  /// 64: the largest range measured before values wrap (at 1000 they do).
  double getBootstrapRange(const HeConfigRequirement& req) const override;
  /// The error measured on the bootstrappable preset of 16384 slots for values in
  /// [-r, r] (2.8e-5 for r = 1, 3.3e-4 for 16, 2.4e-3 for 64, linear between), in
  /// proportion to each set's precision at r = 1; NaN beyond 64 or without a set.
  double getBootstrapError(const HeConfigRequirement& req, double magnitude) const override;
  /// 2^(12.8 + 1.2 k - f) at 1024 * 2^k slots for products, 2^(13.7 + 1.1 k - f) with a
  /// rotation.
  double getOperationNoise(const HeConfigRequirement& req, bool rotations) const override;

  /// `req` as it will be served: the preset's slots, depth, security and
  /// precisions, and for a bootstrappable requirement its bootstrap chain
  /// indexes; an insecure requirement unchanged. A classic requirement whose
  /// preset has more than one and a half times the chain it needs, or whose integer
  /// bits no preset's first prime holds (getPresetOfRing), is served by
  /// parameters of its own depth and precisions at the preset's ring degree
  /// (a first prime of integer + fractional bits, one prime of fractional bits
  /// per level, one special prime a bit above the first), when those pass
  /// LattigoSecurity::meets128Bits: then the copy keeps its depth and
  /// precisions, with security level 128.
  /// @throws std::runtime_error "Given configuration requirement is not feasible: <why>".
  HeConfigRequirement getActualConfigRequirement(const HeConfigRequirement& req) const override;

  /// The largest depth among the presets satisfying `req`; where none holds its integer
  /// bits, the largest of a set sized to it at a preset's ring; or -1.
  /// @throws std::runtime_error if initialised; assert_error if the slots or a
  ///         precision is unset.
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;

  /// -1 if infeasible; 60 - integer precision when insecure; else the preset's
  /// (a requirement of that precision is served too, by the preset or by
  /// parameters sized to it), or the requirement's own where only a set sized to it
  /// holds its integer bits.
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override;

  /// Entry 0: 2^(integer + scale); entry i >= 1: 2^((i + 1) scale), up to the top
  /// chain index (+inf where the power overflows).
  /// @throws std::runtime_error if not initialised.
  std::vector<double> getMaxAllowedValues() const override;

  /// The content of optimizer/lattigo.json under the resources directory.
  /// @throws std::runtime_error "Lattigo's measures file not found at: <path>".
  std::map<std::string, int64_t> getEstimatedMeasures() const override;

  /// `measures`, with the key switching (relinearisation, rotation, conjugation) of
  /// a requirement served by parameters of its own depth repriced: the measures were
  /// taken on the presets, whose several special primes split the chain into few
  /// digits, where such parameters have one special prime and a digit per prime. A
  /// key switch at chain index i, with L = i + 1 primes and p special ones, takes
  /// about ceil(L / p) (L + p) + 3.5 (L + p) units (a product with the key per digit over
  /// all primes, and the transforms in and out); the measured time is scaled by the
  /// ratio of the units.
  std::map<std::string, int64_t>
  adjustEstimatedMeasures(const HeConfigRequirement& req,
                          std::map<std::string, int64_t> measures) const override;

  /// 1.
  int getMinChainIndexForBootstrapping() const override;
  /// The chain index a bootstrap yields (bootstrappable contexts).
  int getChainIndexAfterBootstrapping() const override;
  /// 512.
  int getMinSupportedNumSlots() const override;
  /// 32768.
  int getMaxSupportedNumSlots() const override;

  // ---------------------------------------------------------------- init

protected:
  /// Initialises from `req`: feasibility, parameters, keys (public,
  /// relinearisation, rotation and, when bootstrappable, bootstrapping), then
  /// the bootstrap evaluator. With hierarchical keys: the small and large
  /// rotation keys and, when bootstrappable, the keys that the bootstrapping
  /// key is derived from later; no bootstrap evaluator yet. Everything is checked and built aside first; a
  /// failure leaves the context uninitialised and as it was.
  /// @throws std::runtime_error "Lattigo does not support the requested
  ///         requirements.", "HE context has already been initialized", or the
  ///         library's errors.
  void initImpl(const HeConfigRequirement& req) override;

  /// The requirement's own bootstrap configuration (or the default one) with the
  /// preset's chain index after bootstrapping as target and
  /// getMinChainIndexForBootstrapping() as minimal one.
  /// @throws std::runtime_error if no bootstrappable parameters serve `req` (the
  ///         sentence names the backend and the reason), or naming the preset's
  ///         target and the one asked when the configuration sets another target.
  BootstrapConfig getBootstrapChainIndexesImpl(const HeConfigRequirement& req) const override;

public:
  // ----------------------------------------------------------- services

  /// The calling thread's evaluator, made on its first call and kept until the
  /// context is destroyed.
  const latticpp::Evaluator& getEvaluator() const;
  /// The number of evaluators made so far (one per thread that asked).
  size_t getNumEvaluators() const;
  /// The calling thread's encoder, made on its first call and kept until the context
  /// is destroyed: an encoder of 2^16 slots holds tables and a buffer of megabytes,
  /// which an encoder per call would make anew for every plaintext.
  latticpp::Encoder getLattigoEncoder() const;
  /// The calling thread's encryptor under the public key, kept as the encoder is.
  latticpp::Encryptor getLattigoEncryptor() const;
  /// A new decryptor.
  /// @throws std::runtime_error "Can't create a decryptor as there is no secret
  ///         key in the context."
  latticpp::Decryptor getLattigoDecryptor() const;

  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override;

  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  /// The Go runtime takes an operation's scratch from its heap (the encoder's and
  /// evaluator's buffer pools, the gadget product's polynomials) on each OpenMP thread
  /// that may run it, and a new thread's evaluator and encoder beside: counted before
  /// the heap grows for them.
  uint64_t getWorkspaceBytes() const override;
  int getSecurityLevel() const override;
  /// Whether the rotation-key set holds the key of `rotation`.
  bool isRotationExist(int rotation) const override;
  /// The `encrypt` flag of `pf`: public keys always include encryption.
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  /// Derives the keys of the context's rotation steps from the hierarchical
  /// keys and, in a bootstrappable context without a bootstrapping key yet, the
  /// bootstrapping key and the bootstrap evaluator. Keys already there are not
  /// derived again. A rotation that cannot be reached is reported before any
  /// key changes.
  /// @throws std::runtime_error if not initialised or without hierarchical
  ///         keys, "LattigoUtils::genHierarchicalRotKeys - Unable to generate
  ///         needed rotation key. Needed rotation: <d>", or the library's errors.
  void genRotKeysFromHierarchicalKeys() override;

  /// Writes the secret-key stream: the base's part, then the key marshalled
  /// to the end of the stream.
  /// @throws std::runtime_error "this HeContext does not have a secret key"
  ///         before anything is written, or as the base.
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;

  /// Reads a stream written by saveSecretKey (the key is the rest of `in`).
  /// @throws std::runtime_error "this HeContext already has a secret key", if
  ///         not initialised, as the base, or the library's errors; the context
  ///         is unchanged then.
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;

  /// The base's checks. A bootstrappable context saves the keys of its
  /// bootstrapping key that it does not hold itself beside its own, and a load
  /// joins them back: the keys both hold are written and held once.
  /// @throws std::runtime_error as the base.
  void assertSavePublicFunctionsSupported(const PublicFunctions& pf) const override;

  /// The base's lines, then security level, top chain index, slots, scale, both
  /// precisions, the bootstrappable flag and, when bootstrappable, the chain
  /// index after bootstrapping.
  void printSignature(std::ostream& out) const override;

  /// Copies of the handles (null until set).
  latticpp::Parameters getParameters() const;
  latticpp::KeyGenerator getKeyGenerator() const;
  latticpp::SecretKey getSecretKey() const;
  latticpp::PublicKey getPublicKey() const;
  latticpp::RelinearizationKey getRelinearizationKey() const;
  latticpp::RotationKeys getRotationKeys() const;
  latticpp::BootstrappingParameters getBootstrapParameters() const;
  latticpp::BootstrappingKey getBootstrappingKey() const;
  latticpp::Parameters getHierarchicalParameters() const;
  latticpp::RotationKeys getHierarchicalRotationKeys() const;
  latticpp::RotationKeys getBootstrapRotationKeys() const;
  latticpp::RotationKeys getHierarchicalBootstrapRotationKeys() const;

  /// The scale every ciphertext at `chainIndex` is kept at, or 0 where the
  /// level keeps the library's own scales (below the chain index a bootstrap
  /// returns to, where a prime is far from the scale, or outside the chain).
  /// A product of two ciphertexts at chain index c > 0 rescales exactly to the
  /// scale of c - 1, so ciphertexts that reach one chain index by different
  /// paths add without scale matching.
  double getLevelScale(int chainIndex) const;
  /// The prime of `chainIndex` (the one a rescale from it divides by).
  /// @throws std::invalid_argument outside 0 .. top chain index.
  uint64_t getPrime(int chainIndex) const;
  /// Whether `scale` is, to rounding, the scale kept at `chainIndex`.
  bool isAtLevelScale(double scale, int chainIndex) const;
  /// Whether the keys hold the conjugation key.
  bool hasConjugationKey() const;

  /// The rotations that have keys.
  const std::vector<int>& getRotationSteps() const;
  /// log2 of the default scale.
  double getScaleLog2() const;
  int getFractionalPartPrecision() const;
  int getIntegerPartPrecision() const;

protected:
  /// Writes the base's part (keeping the context's own hierarchical settings,
  /// which decide the rows), the scalars, then the parameters and public keys
  /// as 64-bit length-prefixed blobs. No secret key, key generator,
  /// bootstrapping key or evaluation key.
  /// @throws std::runtime_error as assertSavePublicFunctionsSupported, or the
  ///         library's errors.
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;

  /// Reads what saveImpl wrote, all of it before anything of this context
  /// changes. The loaded context has no secret key and, when bootstrappable,
  /// no bootstrap evaluator until genRotKeysFromHierarchicalKeys().
  /// @throws std::runtime_error for a short or corrupt stream (a blob the
  ///         library refuses names its row), a bootstrappable context without
  ///         hierarchical keys, or as the base.
  void loadImpl(std::istream& in) override;

  /// A power of two up to twice getMaxSupportedNumSlots() (the requirement of
  /// hierarchical bootstrapping).
  void validateSavedNumSlots(int numSlots) const override;

private:
  // The library's state: everything init and loading build aside and commit
  // by one assignment.
  struct State;

  void validateReady() const;
  static latticpp::Parameters insecureParameters(const HeConfigRequirement& req);
  // Parameters built for a secure requirement's own depth and precision where
  // its preset's chain is much longer than it needs; none where the preset
  // serves it closely enough or no such set passes the security check.
  std::optional<latticpp::Parameters> sizedParameters(const HeConfigRequirement& req) const;
  // The count of special primes of the set that init builds for an insecure
  // requirement, or of sizedParameters, without building it again (the profile
  // search asks for hundreds of candidates); none where no such set is built.
  std::optional<int64_t> sizedSpecialPrimes(const HeConfigRequirement& req) const;
  // Which value of an infeasible requirement broke which limit, for the refusal.
  std::string infeasibilityReason(const HeConfigRequirement& req) const;
  // For a secure bootstrappable req, the fractional bits that the bootstrappable
  // presets of its slot count keep at most, when it asks for more; else empty.
  std::string fractionalLimit(const HeConfigRequirement& req) const;
  static std::vector<int> rotationStepsFor(const HeConfigRequirement& req, int slots);
  static void initParamsConfig(State& k, const HeConfigRequirement& req);
  static void generateKeys(State& k, const HeConfigRequirement& req, const std::vector<int>& steps);
  static void buildHierarchicalRotationKeys(State& k, const HeConfigRequirement& req,
                                            const latticpp::SecretKey& expanded);
  static void buildHierarchicalBootstrappingKeys(State& k, const HeConfigRequirement& req,
                                                 const latticpp::SecretKey& expanded);
  static void deriveLevelScales(State& k, bool bootstrappable);
  void checkParametersOf(const State& k, const HeConfigRequirement& req) const;
  void genBootstrappingKeysFromHierarchicalKeys(const std::vector<LattigoUtils::Derivation>& plan);
  // Replaces the state and forgets the evaluators, encoders and encryptors made
  // from the old one.
  void commit(std::unique_ptr<State> next);

  int32_t maxMulDepth = 33;
  int32_t maxFirstModulusBits = 60;
  int32_t minFractionalPartPrecision = 16;
  std::unique_ptr<State> state;
  mutable std::mutex evaluatorsMutex;
  mutable std::map<std::thread::id, latticpp::Evaluator> evaluators;
  mutable std::map<std::thread::id, latticpp::Encoder> encoders;
  mutable std::map<std::thread::id, latticpp::Encryptor> encryptors;
};

} // namespace norvanta
