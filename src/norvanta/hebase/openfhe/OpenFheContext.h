#pragma once

#include "norvanta/hebase/HeContext.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

// The OpenFHE objects of a context; defined in the backend's own sources, which
// alone include OpenFHE.
struct OpenFheFields;

/// The common base of the HE contexts over OpenFHE 1.2: it owns the crypto context
/// and the key pair (OpenFheFields) and supplies what the schemes share: the
/// factories of the backend's ciphertexts, plaintexts, encoder and bootstrap
/// evaluator, the mapping between chain indices and OpenFHE levels, the saved
/// form and the secret-key stream.
///
/// Chain index c is OpenFHE level top - c, top being the multiplication depth.
///
/// OpenFHE keeps relinearisation and rotation keys in process-wide maps keyed by
/// the key tag, and every crypto context in a process-wide list: destroying a
/// context leaves both in place until clearKeys() and clearAllContexts(). Key
/// generation, loading and clearing must not run concurrently with other OpenFHE
/// work.
class OpenFheContext : public HeContext
{
public:
  /// The smallest and largest prime sizes, in bits, that the CKKS rules accept.
  static constexpr int openfheMinPrimeSize = 28;
  static constexpr int openfheMaxPrimeSize = 60;

  OpenFheContext();
  ~OpenFheContext() override;

  /// The bytes a context of ring dimension `ringDim` over `primes` primes and
  /// `specialPrimes` special primes holds once made with its key pair and
  /// `keySwitchKeys` keys (relinearisation and rotations) of `digits` digits: what the
  /// process's resident size grows by.
  static uint64_t estimateResidentBytes(uint64_t ringDim, uint64_t primes, uint64_t digits,
                                        uint64_t specialPrimes, size_t keySwitchKeys);

  /// "OpenFHE".
  std::string getLibraryName() const override;

  /// A new, empty OpenFheDcrtCiphertext of this context.
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;

  /// A new, empty OpenFheDcrtPlaintext of this context.
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;

  /// A new OpenFheDcrtEncoder of this context.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;

  /// A new OpenFheBootstrapEvaluator of this context and `config`.
  /// @throws as the evaluator's constructor does.
  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override;

  /// Whether the key pair holds a secret key.
  bool hasSecretKey() const override;

  /// Half the ring dimension.
  /// @throws std::runtime_error "HE context has not been initialized yet" without
  ///         a crypto context.
  int slotCount() const override;

  /// The multiplication depth of the requirement.
  int getTopChainIndex() const override;

  /// The security level, in bits, of the requirement.
  int getSecurityLevel() const override;

  /// The moduli of the ciphertext towers, then those of the key-switching towers.
  /// @throws std::runtime_error "HE context has not been initialized yet", or
  ///         "Unknown scheme <name>" for a scheme other than CKKS and BGV.
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;

  /// 512.
  int getMinSupportedNumSlots() const override;

  /// 65536.
  int getMaxSupportedNumSlots() const override;

  /// The chain index of a bootstrapped ciphertext; -1 until set.
  int getChainIndexAfterBootstrapping() const override;

  /// The base's check, then: relinearisation keys and rotation keys are saved
  /// whenever the context has them, and a saved public key exists.
  /// @throws std::invalid_argument "OpenFheContext requires saving the
  ///         relinearization key if it exists", "OpenFheContext requires saving all
  ///         existing rotation keys", or the base's.
  /// @throws std::runtime_error when the public key is to be saved and the context
  ///         has none (a multi-party key generation that failed its key check
  ///         dropped it).
  void assertSavePublicFunctionsSupported(const PublicFunctions& saved) const override;

  /// The common key header, then OpenFHE's binary form of the secret key.
  /// @throws std::runtime_error "this OpenFheContext does not have a secret key",
  ///         or the base's refusal of seeds.
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;

  /// Reads a key written by saveSecretKey; on failure the context is unchanged.
  /// @throws std::runtime_error "this OpenFheContext already has a secret key",
  ///         "OpenFheContext does not support secret key I/O using seeds", or when
  ///         the key is not one of this context.
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;

  /// OpenFHE's level of `chainIndex`: top - chainIndex (not checked).
  uint32_t chainIndexToOpenFheLevel(int chainIndex) const;

  /// The chain index of OpenFHE level `level`: top - level (not checked).
  int openFheLevelToChainIndex(uint32_t level) const;

  /// Checks that a value of magnitude `maxAbs`, scaled by `scale`, fits the modulus of
  /// `chainIndex` (-1: the top one) with its sign, and lies within what the context's
  /// integer bits hold there, as every backend checks it (HeUtils::validateEncodable).
  /// OpenFHE reduces a larger one modulo the modulus and the slot then decrypts to an
  /// unrelated number, without an error.
  /// @throws std::invalid_argument "The value <v> is too large for chain index <c>: the
  ///         modulus there holds values within <bound> (<i> integer bits)".
  void validateScaledValueFits(double maxAbs, double scale, int chainIndex) const;

  /// The scale OpenFHE encodes with at `chainIndex` (-1: the top one), on CKKS.
  double getEncodingScale(int chainIndex) const;

  /// Whether the context's public functions ask for rotation keys.
  bool hasRotationKeys() const;

  /// The key tag of the public key.
  /// @throws std::runtime_error "HE context has not been initialized yet" without
  ///         a public key.
  std::string getPublicKeyTag() const;

  /// Empties OpenFHE's process-wide maps of relinearisation and rotation keys: every
  /// OpenFHE context in the process loses its evaluation keys.
  void clearKeys() const;

  /// Empties OpenFHE's process-wide list of crypto contexts; contexts in use keep
  /// their own handles.
  static void clearAllContexts();

  /// The OpenFHE state shared by the backend's classes.
  OpenFheFields& getFields() const { return *fields; }

protected:
  /// The work of init for every scheme: checkInitRequirement, the base's part, the
  /// crypto context of generateCryptoContext, the key pair, the relinearisation
  /// and rotation keys the public functions ask for, then prepareBootstrapping.
  /// The OpenFHE objects are built aside and taken over last; on a failure the
  /// keys OpenFHE stored in its process-wide maps under the new key tag are
  /// removed, so the context is left as it was (init puts the base's part back).
  /// @throws std::runtime_error "HE context has already been initialized", as
  ///         checkInitRequirement and generateCryptoContext do, or OpenFHE's errors.
  /// @throws std::invalid_argument "the given PublicFunctions object is not
  ///         supported by this HeContext", the base's other refusals, or as
  ///         checkInitRequirement does.
  void initImpl(const HeConfigRequirement& req) override;

  /// Refuses, before anything changes, a requirement that the scheme cannot meet.
  /// @throws std::invalid_argument or std::runtime_error, as the scheme decides.
  virtual void checkInitRequirement(const HeConfigRequirement& req) const = 0;

  /// Called by init once the keys exist in `generated`: sets up bootstrapping and
  /// its keys when `req` asks for it, and returns the chain index after
  /// bootstrapping. The base's returns -1: the scheme does not bootstrap.
  /// @throws OpenFHE's errors.
  virtual int32_t prepareBootstrapping(OpenFheFields& generated, const HeConfigRequirement& req) const;

  void saveImpl(std::ostream& out, const PublicFunctions& saved) const override;

  /// Reads the common part, then the OpenFHE part into local objects, which the
  /// context takes over only when everything was read and checked (the base puts
  /// its own part back when this throws).
  /// @throws std::runtime_error for corrupt or foreign data, or OpenFHE's errors.
  void loadImpl(std::istream& in) override;

  /// A power of two up to getMaxSupportedNumSlots().
  void validateSavedNumSlots(int numSlots) const override;

  /// Called by loadImpl once the OpenFHE part is read, before anything changes:
  /// checks the loaded chain index after bootstrapping and prepares what OpenFHE
  /// does not save. The base requires -1 for a context that cannot bootstrap.
  /// @throws std::runtime_error to refuse the load.
  virtual void prepareLoaded(OpenFheFields& loaded, int32_t loadedChainIndexAfterBootstrapping) const;

  /// Generates into `out.cryptoContext` the crypto context that `req` yields, its
  /// features enabled as init enables them. Loading reads saved parameters only
  /// when they equal its parameters.
  /// @throws std::runtime_error if `req` is not feasible, or OpenFHE's errors.
  virtual void generateCryptoContext(const HeConfigRequirement& req, OpenFheFields& out) const = 0;

  /// Reads the saved crypto context into `loaded.cryptoContext`; its parameters must
  /// equal those of the context generateCryptoContext makes, which is left in
  /// `reference.cryptoContext`.
  /// @throws std::runtime_error for corrupt or foreign data, or OpenFHE's errors.
  virtual void loadCryptoContext(std::istream& in, const HeConfigRequirement& req, OpenFheFields& reference,
                                 OpenFheFields& loaded) const;

  /// Whether the saved form carries the automorphism keys: with rotation keys, and
  /// for a bootstrappable context, whose bootstrapping keys are automorphism keys.
  bool savesAutomorphismKeys(const PublicFunctions& pf) const;

  /// Puts the fields back to empty and the chain index after bootstrapping to -1.
  void resetFields();

  int32_t chainIndexAfterBootstrapping = -1;
  std::unique_ptr<OpenFheFields> fields;
};

} // namespace norvanta
