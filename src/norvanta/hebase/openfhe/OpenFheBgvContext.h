#pragma once

#include "norvanta/hebase/openfhe/OpenFheContext.h"

#include <cstdint>
#include <string>

namespace norvanta {

/// The HE context of the BGV scheme over OpenFHE: exact arithmetic on integers
/// modulo the requirement's plaintext modulus, with relinearisation and rotation
/// keys, but without bootstrapping, multi-party protocols, complex numbers or cost
/// estimates. Ciphertexts, plaintexts, the encoder, the saved form and the secret
/// key are the base's.
///
/// The context is not registered as a backend prototype: HeContext::create finds no
/// "OpenFHE_BGV", clone() is not provided, and a saved BGV context is read back only
/// into an OpenFheBgvContext the caller constructed.
///
/// OpenFHE's default BGV scaling (FLEXIBLEAUTOEXT) drops the level of a product at
/// once: a product's chain index is one below its operands', and rescale() does
/// nothing. Values are packed as integers truncated toward zero (2.9 encodes as 2)
/// and decrypt to their residues modulo the plaintext modulus, centred on zero.
class OpenFheBgvContext : public OpenFheContext
{
public:
  /// An uninitialised context with the backend's traits.
  OpenFheBgvContext();
  ~OpenFheBgvContext() override;

  /// True: OpenFHE's parameter validation judges the requirement in init.
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;

  /// Half the ring dimension of the crypto context.
  /// @throws std::runtime_error "HE context has not been initialized yet" before init.
  int slotCount() const override;

  /// "BGV".
  std::string getSchemeName() const override;

  /// True exactly when "encrypt" is true and "conjugate" is not "true".
  /// @throws the JSON library's type error for a non-boolean "encrypt".
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  /// The cyclotomic order of the crypto context (twice the ring dimension).
  /// @throws std::runtime_error "HE context has not been initialized yet" before init.
  uint32_t getCyclotomicOrder();

protected:
  /// Init (the base's work, see OpenFheContext::initImpl) generates OpenFHE's
  /// BGV-RNS crypto context from the requirement's slot count (ring dimension
  /// 2 * numSlots), depth, plaintext modulus and security level; this refuses
  /// before anything changes what it cannot meet.
  /// @throws std::invalid_argument "OpenFheBgvContext does not support
  ///         bootstrapping" for a bootstrappable requirement, for a slot count,
  ///         depth or plaintext modulus that is not positive, or a plaintext modulus
  ///         p that is not prime or where p - 1 is not divisible by 4 * numSlots
  ///         (OpenFHE cannot pack slots then).
  /// @throws std::runtime_error "Security level above 256 not supported". (OpenFHE
  ///         itself refuses a ring dimension below the security standard's later,
  ///         in init.)
  void checkInitRequirement(const HeConfigRequirement& req) const override;

  /// The base's load, then the plaintext modulus of the loaded parameters and the
  /// rotation map of default rotations, neither of which the saved requirement
  /// carries.
  /// @throws std::runtime_error for a saved context that claims bootstrapping or
  ///         holds no positive slot count, depth or plaintext modulus, and the base's.
  void loadImpl(std::istream& in) override;

  /// The saved requirement does not hold the plaintext modulus: the saved
  /// parameters must equal those of the requirement with their own modulus, which
  /// must be a positive 32-bit integer.
  void loadCryptoContext(std::istream& in, const HeConfigRequirement& req, OpenFheFields& reference,
                         OpenFheFields& loaded) const override;

  /// The BGV-RNS crypto context of `req` with the features init enables.
  /// @throws std::runtime_error for a requirement init refuses, or OpenFHE's errors.
  void generateCryptoContext(const HeConfigRequirement& req, OpenFheFields& out) const override;
};

} // namespace norvanta
