#pragma once

#include "norvanta/hebase/counting/TrackingContext.h"

namespace norvanta {

/// The dry-run context: its ciphertexts and plaintexts hold only a chain index
/// and a device, every operation on them is counted and moves chain indexes as a
/// CKKS context would, and nothing is computed. A run on it measures depth,
/// operation counts and sizes cheaply.
///
/// Once an abort chain index is armed, any ciphertext or plaintext given a chain
/// index at or below it raises the context's abort flag (nothing is thrown); the
/// code driving the run polls wasAbortFlagRaised(). The context is constructed
/// directly: it is not registered and cannot be saved, loaded or cloned.
class EmptyContext : public TrackingContext
{
public:
  /// An uninitialised dry-run context, abort disarmed, chain-index offset 0.
  EmptyContext();
  ~EmptyContext() override;

protected:
  /// Initialises from `req` (bootstrapping too, when asked).
  /// @throws std::invalid_argument for a slot count below 1 or a negative depth.
  /// @throws as HeContext::initImpl does.
  void initImpl(const HeConfigRequirement& req) override;

public:

  /// @throws std::runtime_error "Not implemented".
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;

  /// A new, empty EmptyCiphertext.
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;

  /// A new EmptyPlaintext.
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;

  /// A new EmptyEncoder with default scale 1.0.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;

  /// A new TrackingBootstrapEvaluator for `config`.
  /// @throws std::invalid_argument if config names a target chain index other
  ///         than this context's.
  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override;

  /// Always true.
  bool hasSecretKey() const override { return true; }

  int slotCount() const override;
  int getTopChainIndex() const override;

  /// Always 0.
  int getSecurityLevel() const override { return 0; }

  void printSignature(std::ostream& out) const override;

  /// @throws std::runtime_error "Not implemented".
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;

  /// @throws std::runtime_error "Not implemented".
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;

  std::string getLibraryName() const override;
  std::string getSchemeName() const override;

  /// @throws std::runtime_error "Not implemented".
  std::string getSignature() const override;


  /// Always true.
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  /// The tracking base's imitation; the context stays a dry run ("isDebugEmpty")
  /// and reports no scales.
  void imitateTraits(const HeTraits& traits) override;

  /// Stores the offset between dry-run chain indexes and those of the imitated
  /// context; the context itself never applies it.
  void setChainIndexOffset(int offset) { chainIndexOffset = offset; }

  /// The stored chain-index offset.
  int getChainIndexOffset() const { return chainIndexOffset; }

  /// True: the dry run's measures are those of the context it imitates.
  bool estimatesObjectSizes() const override { return true; }

  /// The measured size of `type` at `chainIndex` less the chain-index offset, for
  /// this context's slot count.
  /// @throws std::out_of_range as RunStats::getObjectSize does.
  int64_t getEstimatedObjectSize(ObjectType type, int chainIndex) const override;

  /// Starts an account of the memory that the tiles made from now on would hold on
  /// the imitated context (getLiveTileMemory), sized by the measures at this slot
  /// count, for every chain-index offset the run may end with: 0 in automatic
  /// bootstrapping mode, else from the abort depth below the top to the top. Call
  /// it after init and setEstimatedMeasures, before the first tile is made.
  /// @throws std::runtime_error unless initialised.
  void trackLiveTiles();

  /// Arms the abort at `chainIndex` (-1 disarms).
  /// @throws assert_error unless chainIndex is below the top chain index.
  void setChainIndexToAbort(int chainIndex);

  /// The abort chain index, -1 when disarmed.
  int getChainIndexToAbort() const { return chainIndexToAbort; }

  /// Arms the abort 50 chain indexes below the top, unless the requirement asks
  /// for automatic bootstrapping.
  void enableAbort();

  /// Takes over the abort chain index of another dry-run context; does nothing
  /// when `other` is not one.
  /// @throws std::bad_cast if other claims to be a dry run but is not an
  ///         EmptyContext.
  void followAbortBehaviour(const HeContext& other);

  /// Raises the abort flag when `chainIndex` is at or below an armed abort index.
  void abortTest(int chainIndex) const;

protected:
  /// @throws std::runtime_error "Not implemented".
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;

  /// @throws std::runtime_error "Not implemented".
  void loadImpl(std::istream& in) override;

private:
  int chainIndexOffset = 0;
  int chainIndexToAbort = -1;
};

} // namespace norvanta
