#pragma once

#include "norvanta/hebase/openfhe/OpenFheContext.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

/// The largest total modulus length, in bits, that OpenFHE's table of standard
/// lattice parameters allows for ring dimension 2 * numSlots at the security
/// level (ternary secrets), minus one; INT_MAX at security level 0; -1 when the
/// table has no such ring dimension.
/// @throws std::runtime_error "Security level above 256 not supported".
int getMaxPolyModulusLength(int securityLevel, int numSlots);

/// The levels that OpenFHE's CKKS bootstrapping consumes with level budget (4, 4)
/// and a sparse ternary secret.
uint32_t getBootstrapDepth();

/// multiplicationDepth - getBootstrapDepth() + 1.
int getExpectedChainIndexAfterBootstrapping(int multiplicationDepth);

/// The HE context of the CKKS scheme over OpenFHE, registered under "OpenFHE" and
/// "CKKS". It turns a configuration requirement into OpenFHE CKKS-RNS parameters
/// (FLEXIBLEAUTO scaling, hybrid key switching), generates the key pair and the
/// evaluation keys the public functions ask for, and prepares OpenFHE's
/// bootstrapping for a bootstrappable requirement. Complex numbers are not
/// supported and conjugation keys are never generated.
///
/// OpenFHE rescales by itself before the next product ("defersRescale"), so the
/// chain index of a product drops only when it is used again.
class OpenFheCkksContext : public OpenFheContext
{
public:
  /// An uninitialised context with the backend's traits.
  OpenFheCkksContext();
  ~OpenFheCkksContext() override;

  /// "CKKS".
  std::string getSchemeName() const override;

  /// A new, uninitialised OpenFheCkksContext; nothing of this one is copied.
  std::shared_ptr<HeContext> clone() const override;

  /// True exactly when "encrypt" is true and "conjugate" is not "true".
  /// @throws the JSON library's type error for a non-boolean "encrypt".
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  /// Threshold key generation, threshold decryption and their messages
  /// (OpenFheCkksMultiParty).
  const MultiPartyBackend& getMultiParty() const override;

protected:
  /// Init (the base's work, see OpenFheContext::initImpl) derives OpenFHE's
  /// parameters from the requirement; this refuses what is not feasible before
  /// anything changes.
  /// @throws std::runtime_error "Given configuration requirement is not feasible: "
  ///         followed by infeasibility(req), or "Security level above 256 not supported".
  void checkInitRequirement(const HeConfigRequirement& req) const override;

  /// For a bootstrappable requirement, OpenFHE's bootstrapping setup (level budget
  /// 4, 4) and keys; returns getExpectedChainIndexAfterBootstrapping(depth), or -1.
  int32_t prepareBootstrapping(OpenFheFields& generated, const HeConfigRequirement& req) const override;

  /// The requirement's own bootstrap configuration (or the default one) with the
  /// target getExpectedChainIndexAfterBootstrapping(depth) and the minimal chain index 2.
  /// @throws std::runtime_error if initialised, if `req` cannot bootstrap here, or if its
  ///         configuration asks for another target (the sentence names the backend
  ///         and the reason); assert_error for an incomplete requirement.
  BootstrapConfig getBootstrapChainIndexesImpl(const HeConfigRequirement& req) const override;

public:
  /// Precisions of 28 to 60 bits (integer plus fractional as well), depth at most
  /// 49, with bootstrapping enough levels left, a bounded integer precision and a
  /// scale that keeps minBootstrappedPrecisionBits after a bootstrap (45 fractional
  /// bits and more, as measured), and the needed modulus within
  /// getMaxPolyModulusLength.
  /// @throws std::runtime_error "Security level above 256 not supported".
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;

  /// Why req is not feasible here, in words that name the value at fault and the bound
  /// it passes (the slots, the sizes of the primes, the depth, bootstrapping's needs,
  /// or the modulus that the security level allows); empty when it is feasible.
  /// @throws std::runtime_error "Security level above 256 not supported".
  std::string infeasibility(const HeConfigRequirement& req) const;

  /// The largest feasible depth, or -1.
  /// @throws std::runtime_error if initialised; assert_error for unset fields.
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;

  /// The error measured for the requirement's fractional precision on [-1, 1], the
  /// only range measured; NaN beyond 1 or for an infeasible requirement.
  double getBootstrapError(const HeConfigRequirement& req, double magnitude) const override;
  /// 2^(16.2 + 1.05 k - f) at 1024 * 2^k slots, with rotations or without: a product's
  /// key switch adds as much as a rotation's.
  double getOperationNoise(const HeConfigRequirement& req, bool rotations) const override;

  /// The largest feasible fractional precision (-1 or 0 when none).
  /// @throws std::runtime_error if initialised; assert_error for unset fields.
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override;

  /// The most fractional precision up to the best feasible at which init makes the
  /// key-switching shape (keySwitchShape) of `req`'s: more bits leave fewer for the
  /// special primes, and init then splits the chain into more digits or takes another
  /// special prime, which prices key switching and sizes the keys otherwise. The best
  /// feasible for a bootstrappable or infeasible requirement.
  /// @throws std::runtime_error if initialised; assert_error for unset fields.
  int getBestFractionalPartPrecisionAtSameCost(const HeConfigRequirement& req) const override;

  /// 2.
  int getMinChainIndexForBootstrapping() const override;

  /// Entry c: 2^(i - 2 + c * b) - 1 in floating point, i the integer precision and
  /// b the bits of the default scale.
  /// @throws std::runtime_error if not initialised.
  std::vector<double> getMaxAllowedValues() const override;

  /// The content of optimizer/openfhe-ckks.json under the resources directory,
  /// read on every call.
  /// @throws std::runtime_error "OpenFHE CKKS measures file not found at: <path>",
  ///         or the JSON reader's errors.
  std::map<std::string, int64_t> getEstimatedMeasures() const override;

  /// How a context key-switches: the primes of one digit of the key-switching
  /// decomposition and the special primes.
  struct KeySwitchShape
  {
    int digitPrimes = 0;
    int specialPrimes = 0;

    bool operator==(const KeySwitchShape& other) const
    {
      return digitPrimes == other.digitPrimes && specialPrimes == other.specialPrimes;
    }
  };

  /// The shape of the context that init makes for a requirement that does not
  /// bootstrap, computed as init computes it, without making it.
  /// @throws std::runtime_error for an infeasible or bootstrappable requirement.
  static KeySwitchShape keySwitchShape(const HeConfigRequirement& req);

  /// The shape of this context.
  /// @throws std::runtime_error if not initialised.
  KeySwitchShape getKeySwitchShape() const;

  /// The measures key under which the measures file keeps the shape of the context that
  /// measured something: "shape.<what>.<slots>.<chain index or depth>", what being
  /// "timeDigitPrimes" and "timeSpecialPrimes" for the context that timed the
  /// operations at a chain index, "digitPrimes" and "specialPrimes" for the context of
  /// that depth whose sizes the file holds.
  static std::string shapeKey(const std::string& what, int slots, int index);

  /// `measures` for a context made for `req` (not bootstrappable): the times of key
  /// switching (relinearize, rotate) scaled from the shape of the context that timed
  /// them to that of `req` (by the digits times the primes a digit is raised to, and
  /// the primes the result is brought down from); a time whose shape the file does not
  /// hold is left as it is. And the sizes of its context and of a rotation key at its
  /// depth as estimateResidentBytes counts them for that shape, the context holding
  /// its key pair, its relinearisation key and the rotation keys beyond the
  /// requirement's count of them: the saved bytes that the file holds are a fraction
  /// of what a made context holds. And the workspace of a thread that switches keys
  /// in that shape. Unchanged for a requirement that several parties share.
  std::map<std::string, int64_t>
  adjustEstimatedMeasures(const HeConfigRequirement& req,
                          std::map<std::string, int64_t> measures) const override;

protected:
  /// The base's load, then the rotation map of default rotations; a bootstrappable
  /// context prepares OpenFHE's bootstrapping, whose precomputation is not saved.
  void loadImpl(std::istream& in) override;

  /// The CKKS-RNS crypto context of `req`, as init generates it before bootstrapping
  /// is set up.
  /// @throws std::runtime_error "Given configuration requirement is not feasible: <why>".
  void generateCryptoContext(const HeConfigRequirement& req, OpenFheFields& out) const override;

  /// Requires -1, or d - getBootstrapDepth() + 1 for a bootstrappable context, and
  /// runs OpenFHE's bootstrap precomputation for the latter.
  void prepareLoaded(OpenFheFields& loaded, int32_t loadedChainIndexAfterBootstrapping) const override;
};

} // namespace norvanta
