#pragma once

#include "norvanta/hebase/counting/TrackingContext.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace norvanta {

/// The clear-value simulator of CKKS: ciphertexts and plaintexts hold the slot
/// values themselves and every operation is applied to them exactly, with the
/// counting of its tracking base. It accepts only requirements without security.
/// Optionally it records, per chain index and before bootstrapping, the largest
/// magnitudes seen against limits set by the caller.
///
/// Registered at start-up under "Mockup_Mockup".
class MockupContext : public TrackingContext
{
public:
  /// An uninitialised simulator with its traits set.
  MockupContext();
  ~MockupContext() override;

protected:
  /// Initialises the simulator: a requirement with security level 0, a positive
  /// slot count and a non-negative multiplication depth. The context then holds a
  /// (simulated) secret key, and a bootstrap evaluator when bootstrappable.
  /// @throws std::runtime_error "Given configuration requirement is not feasible"
  ///         for a security level other than 0, or as HeContext::initImpl does.
  /// @throws std::invalid_argument for a slot count below 1 or a negative depth.
  void initImpl(const HeConfigRequirement& req) override;

public:

  /// True exactly when the security level of `req` is 0.
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;

  /// A new, empty MockupCiphertext.
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;

  /// A new, empty MockupPlaintext.
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;

  /// A new MockupEncoder.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;

  /// The simulated multi-party protocols (MockupMultiParty): the messages and rounds
  /// of the real ones without key material.
  const MultiPartyBackend& getMultiParty() const override;

  /// A new MockupBootstrapEvaluator for `config`.
  /// @throws std::invalid_argument if config names a target chain index other
  ///         than this context's.
  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override;

  bool hasSecretKey() const override { return secretKey; }

  /// The slot count of the requirement.
  /// @throws std::runtime_error "HE context has not been initialized yet" before init.
  int slotCount() const override;

  /// The multiplication depth of the requirement.
  /// @throws std::runtime_error "HE context has not been initialized yet" before init.
  int getTopChainIndex() const override;

  /// Always 0.
  int getSecurityLevel() const override;

  /// The base signature, then "Slots = <n>" when initialised.
  void printSignature(std::ostream& out) const override;

  /// A copy of the stored modulus chain (empty until set).
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;

  /// Stores a copy of `chain`.
  /// @throws std::invalid_argument if chain is null.
  void setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& chain) override;

  /// @throws std::runtime_error "this HeContext does not have a secret key"
  ///         without a secret key.
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;

  /// Reads the key, which ends its stream.
  /// @throws std::runtime_error "this HeContext already has a secret key" with one, as
  ///         HeContext::loadSecretKey does, or naming their count for bytes after the key
  ///         in a stream that can seek; the context is left without a key then.
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;

  std::string getLibraryName() const override;
  std::string getSchemeName() const override;

  /// "Mockup_DEG<2 * slots>_D<top chain index>".
  std::string getSignature() const override;

  /// The limits per chain index, or 100.0 for each when none were set.
  /// @throws std::runtime_error if not initialised.
  /// @throws assert_error if the traits do not support value limitation.
  std::vector<double> getMaxAllowedValues() const override;

  /// The limit before bootstrapping, or 1.0 when none was set.
  /// @throws std::runtime_error if not initialised.
  /// @throws assert_error if the traits do not support it or the context is not
  ///         bootstrappable.
  double getMaxAllowedBsValue() const override;

  /// A new, uninitialised simulator with this context's traits.
  std::shared_ptr<HeContext> clone() const override;

  /// The default scale, whatever the chain index.
  double getAccurateScale(int chainIndex) const override;


  /// Always true.
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  /// The tracking base's imitation; the context stays a simulator ("isMockup").
  void imitateTraits(const HeTraits& traits) override;

  /// Sets one limit per chain index (0 to top), turns tracking of seen values on
  /// and forgets the values seen.
  /// @throws std::runtime_error if not initialised.
  /// @throws assert_error unless there is exactly one limit per chain index.
  void setMaxAllowedValues(const std::vector<double>& maxValues);

  /// Sets the limit before bootstrapping, turns its tracking on and forgets the
  /// value seen.
  /// @throws std::runtime_error if not initialised.
  /// @throws assert_error if not bootstrappable.
  void setMaxAllowedBsValue(double value);

  /// Records the largest magnitude of `values` at `chainIndex` while tracking is
  /// on. Safe to call from parallel threads.
  /// @throws std::out_of_range (tracking on) if chainIndex is outside [0, top].
  void updateSeenValues(const std::vector<std::complex<long double>>& values,
                        int chainIndex) const;

  /// Records the largest magnitude of a ciphertext about to be bootstrapped while
  /// that tracking is on.
  /// @throws std::bad_cast if it is not a MockupCiphertext.
  void updateBsSeenValues(const AbstractCiphertext& c) const;

  /// The largest magnitudes seen per chain index (-1: nothing seen).
  /// @throws assert_error unless tracking is on.
  std::vector<double> getMaxValuesSeen() const;

  /// The largest ratio of seen to allowed value over the chain indexes, or -1
  /// when nothing was seen.
  /// @throws assert_error unless tracking is on.
  double getHighestSeenToMaxRatio() const;

  /// The ratio of the largest value seen before bootstrapping to its limit, or -1.
  /// @throws assert_error unless that tracking is on.
  double getHighestBsSeenToMaxRatio() const;

  /// Forgets the values seen (also before bootstrapping, when tracked).
  /// @throws assert_error unless tracking is on.
  void clearMaxValuesSeen();

  /// The largest magnitude among `values` (complex modulus), or -1 for none.
  static long double maxMagnitude(const std::vector<std::complex<long double>>& values);

  /// The span, in slot units, modulo which a real backend returns the coefficients of a
  /// ciphertext at `chainIndex`: its modulus over its scale, 2^(integer bits + chainIndex
  /// * fractional bits). Values within half of it never wrap. Infinite where the
  /// requirement leaves those bits unset, or for a chain index below 0.
  long double wrapSpan(int chainIndex) const;

  /// `values`, a ciphertext's at `chainIndex`, as a real backend decrypts them
  /// (coefficient_wrap with wrapSpan): where they pass the integer bits, they come back
  /// less multiples of the span, and a precision warning from `site` says so.
  void wrapAsDecrypted(std::vector<std::complex<long double>>& values, int chainIndex,
                       const std::string& site) const;

protected:
  /// The tracking context's saved form; the loaded context holds no secret key.
  void loadImpl(std::istream& in) override;

private:
  bool secretKey = false;
  std::vector<uint64_t> modulusChain;
  bool trackingMaxValues = false;
  std::vector<double> maxAllowedValues;
  mutable std::vector<double> maxValuesSeen;
  bool trackingMaxBsValues = false;
  double maxAllowedBsValue = -1;
  mutable double maxBsValueSeen = -1;
};

} // namespace norvanta
