#pragma once

#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/DebugPartner.h"

namespace norvanta {

/// A context that runs every computation in two other contexts and compares
/// them: its ciphertexts, plaintexts and encoder are pairs of the two contexts'
/// objects, and after every ciphertext operation both sides are decrypted and
/// compared slot by slot against a threshold, so the first operation where one
/// backend departs from the other stops the computation with a report.
///
/// Questions about capabilities, parameters and keys are answered by the first
/// context; state changes go to this context's own base part, then the first,
/// then the second. The two contexts are not owned: they must outlive this
/// context and everything made through it. Not registered, not clonable.
class DebugContext : public HeContext, public DebugPartner
{
public:
  /// A debugging context over `h1` and `h2` comparing with threshold `eps` (a
  /// negative threshold turns comparison off); `verbose` prints value profiles
  /// at every comparison. Takes the traits of `h1` (with "isDebug" set), and is
  /// initialised at once when both inner contexts are.
  /// @throws std::invalid_argument unless both inner contexts are initialised or
  ///         neither.
  DebugContext(HeContext& h1, HeContext& h2, double eps = 1e-5, bool verbose = false);
  ~DebugContext() override;

  /// Prints the first context, then the second, with labelled titles.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  /// Initialises this context's base part, then the first, then the second, all
  /// with `req`; no rollback when an inner context refuses.
  /// @throws std::runtime_error "HE context has already been initialized" (before
  ///         either inner context is touched), or as the inner contexts do.
  void initImpl(const HeConfigRequirement& req) override;

  /// The first context's answer.
  BootstrapConfig getBootstrapChainIndexesImpl(const HeConfigRequirement& req) const override;

public:

  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override;
  int getBestFractionalPartPrecisionAtSameCost(const HeConfigRequirement& req) const override;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;
  double getOperationNoise(const HeConfigRequirement& req, bool rotations) const override;

  /// A new pair of empty ciphertexts of the two contexts.
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;

  /// A new pair of empty plaintexts of the two contexts.
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;

  /// A new DebugEncoder over one encoder of each context.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;

  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;

  /// The base signature, the threshold and both inner signatures.
  void printSignature(std::ostream& out) const override;

  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;

  /// The first context's secret-key stream, then the second's, each as a string of
  /// BinIoUtils (its length, then its bytes): a backend's key ends its own stream.
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;

  /// Reads what saveSecretKey writes, which ends the stream; both parts are tried on
  /// copies first, so a refused key leaves neither context with one.
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;

  /// This context's default device, then both inner contexts'.
  /// @throws std::runtime_error as HeContext::setDefaultDevice does.
  void setDefaultDevice(DeviceType type, int deviceId,
                        bool hybridUtilization = false) const override;

  /// The first context's default scale.
  double getDefaultScale() const override;

  /// Stores `scale` here and in both inner contexts.
  void setDefaultScale(double scale) override;

  /// "DEBUG:" + first library + ":" + second library.
  std::string getLibraryName() const override;

  /// "DEBUG:" + first scheme + ":" + second scheme.
  std::string getSchemeName() const override;

  /// "DEBUG_" + the first context's signature.
  std::string getSignature() const override;

  std::vector<double> getMaxAllowedValues() const override;
  double getMaxAllowedValueByRange(int higherChainIndex, int lowerChainIndex) const override;
  double getMaxAllowedValue(int chainIndex) const override;
  double getMaxAllowedBsValue() const override;
  double getAccurateScale(int chainIndex) const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  int getMinSupportedNumSlots() const override;
  int getMaxSupportedNumSlots() const override;
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  /// This context: its ciphertexts are pairs.
  const DebugPartner* getDebugPartner() const override { return this; }

  /// The second side of a DebugCiphertext, decrypted and decoded by the second
  /// context; empty for any other ciphertext.
  std::vector<std::complex<double>> decryptDecodePartner(const AbstractCiphertext& c) const override;

  /// DebugCiphertext::copyFirstToSecond; nothing for any other ciphertext.
  void resetPartner(AbstractCiphertext& c) const override;

  /// The first context.
  HeContext& getH1() const { return h1; }

  /// The second context.
  HeContext& getH2() const { return h2; }

  /// The difference threshold; negative turns comparison off.
  double getEps() const { return eps; }

  /// Sets the threshold used from the next comparison on.
  void setEps(double value) { eps = value; }

  /// Whether comparisons print value profiles.
  bool isVerbose() const { return verbose; }

protected:
  /// The base part, then the complete saved forms of both inner contexts.
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;

  /// Reads what saveImpl writes.
  /// @throws std::runtime_error if the saved inner contexts are of other kinds.
  void loadImpl(std::istream& in) override;

private:
  HeContext& h1;
  HeContext& h2;
  double eps;
  bool verbose;
};

} // namespace norvanta
