#pragma once

#include "norvanta/base/JsonBasedParameters.h"
#include "norvanta/base/JsonScheme.h"

#include <cstdint>

namespace norvanta {

/// The capability record of an HE context: 33 named traits (32 flags and the
/// arithmetic modulus) telling the rest of the system what the context's library
/// and scheme can do and how they behave. Code above the context asks for a
/// capability by trait, never by testing a backend's type. The values live in a
/// JSON object checked against this class's scheme, so the generic accessors,
/// help, text forms and comparison of JsonBasedParameters apply as well.
///
/// Every getter reads its key on each call and throws the JSON library's type
/// errors when the stored value has another type (possible only after a generic
/// setter or a load stored one).
class HeTraits : public JsonBasedParameters
{
public:
  /// Builds the scheme and stores the defaults: every flag false except
  /// supportsInitFromConfigRequirement, and arithmetic modulus 0.
  HeTraits();

  HeTraits(const HeTraits&) = default;
  HeTraits(HeTraits&&) = default;
  HeTraits& operator=(const HeTraits&) = default;
  HeTraits& operator=(HeTraits&&) = default;
  ~HeTraits() override;

  /// Returns this object's scheme of the 33 traits.
  const JsonScheme& getScheme() const override;

  /// Returns whether the scheme supports CKKS bootstrapping.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsCKKSBootstrapping() const;

  /// Returns whether the scheme supports bootstrapping.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsBootstrapping() const;

  /// Returns whether the scheme supports explicit rescaling.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsExplicitRescale() const;

  /// Returns whether the scheme lets the scale of a ciphertext or plaintext be set.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsSetScale() const;

  /// Returns whether a binary operation automatically lowers the higher chain index of its operands to the lower one.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool automaticallyMatchChainIndicesReduce() const;

  /// Returns whether a binary operation automatically raises the chain index of a plaintext operand to that of the ciphertext.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool automaticallyMatchChainIndicesIncreasePTile() const;

  /// Returns whether the chain indices of two operands must be made equal before a binary operation.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool internalHebaseChainIndicesAdjustmentsRequired() const;

  /// Returns whether arithmetic requires operands at the default scale.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool arithmeticRequiresDefaultScale() const;

  /// Returns whether rescales are deferred until the next multiplication.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool defersRescale() const;

  /// Returns whether the scheme supports explicit chain indices.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsExplicitChainIndices() const;

  /// Returns whether the scheme supports complex numbers.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsComplexNumbers() const;

  /// Returns whether the scheme supports bitwise operations.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsBitwiseOperations() const;

  /// Returns whether the context reports the maximal allowed value of each chain index.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsValuesLimitation() const;

  /// Returns whether the context reports the maximal allowed value going through a bootstrap.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsBsValuesLimitation() const;

  /// Returns whether bootstrapping needs rotation keys beyond the positive and negative powers of two.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool bsRequiresExtraRotationKeys() const;

  /// Returns whether the arithmetic of the scheme is modular.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool isModularArithmetic() const;

  /// Returns whether the scheme accepts a scale upon encoding.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsScaledEncoding() const;

  /// Returns whether the scheme reports the scale of a ciphertext or plaintext.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsScaleReporting() const;

  /// Returns the arithmetic modulus of a scheme with modular arithmetic.
  /// @throws nlohmann::json::type_error if the stored value is not a number,
  ///         std::runtime_error if it is a negative, non-finite or too large number.
  uint64_t getArithmeticModulus() const;

  /// Returns whether the context is an empty context that only tracks metadata.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool isDebugEmpty() const;

  /// Returns whether the context is a debug context that checks every result against a plain copy.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool isDebug() const;

  /// Returns whether the scheme adds noise to decrypted values against chosen-ciphertext attacks.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsDecryptAddedNoise() const;

  /// Returns whether the context is a simulation on plain values.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool isMockup() const;

  /// Returns whether the context records a circuit of HE operations.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool isCircuit() const;

  /// Returns whether the context can be initialised from an HeConfigRequirement.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsInitFromConfigRequirement() const;

  /// Returns whether the scheme generates secret keys from a seed.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsSecKeySeed() const;

  /// Returns whether the scheme can use a GPU.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsGpu() const;

  /// Returns whether the scheme has GPU time estimates.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool hasGpuMeasures() const;

  /// Returns whether the scheme bootstraps two real ciphertexts at once.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsBootstrapRealOptimization() const;

  /// Returns whether the scheme detects and handles transparent ciphertexts.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsHandleTransparentCiphertexts() const;

  /// Returns whether the scheme supports hierarchical rotation keys.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsHierarchicalRotationKeys() const;

  /// Returns whether the scheme reports the primes of its modulus chain.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsModulusChainReporting() const;

  /// Returns whether the scheme reports the number of polynomials of a ciphertext.
  /// @throws nlohmann::json::type_error if the stored value is not a boolean.
  bool supportsGetSize() const;

  /// Sets whether the scheme supports CKKS bootstrapping.
  void setSupportsCKKSBootstrapping(bool val);

  /// Sets whether the scheme supports bootstrapping.
  void setSupportsBootstrapping(bool val);

  /// Sets whether the scheme supports explicit rescaling.
  void setSupportsExplicitRescale(bool val);

  /// Sets whether the scheme lets the scale of a ciphertext or plaintext be set.
  void setSupportsSetScale(bool val);

  /// Sets whether a binary operation automatically lowers the higher chain index of its operands to the lower one.
  void setAutomaticallyMatchChainIndicesReduce(bool val);

  /// Sets whether a binary operation automatically raises the chain index of a plaintext operand to that of the ciphertext.
  void setAutomaticallyMatchChainIndicesIncreasePTile(bool val);

  /// Sets whether the chain indices of two operands must be made equal before a binary operation.
  void setInternalHebaseChainIndicesAdjustmentsRequired(bool val);

  /// Sets whether arithmetic requires operands at the default scale.
  void setArithmeticRequiresDefaultScale(bool val);

  /// Sets whether rescales are deferred until the next multiplication.
  void setDefersRescale(bool val);

  /// Sets whether the scheme supports explicit chain indices.
  void setSupportsExplicitChainIndices(bool val);

  /// Sets whether the scheme supports complex numbers.
  void setSupportsComplexNumbers(bool val);

  /// Sets whether the scheme supports bitwise operations.
  void setSupportsBitwiseOperations(bool val);

  /// Sets whether the context reports the maximal allowed value of each chain index.
  void setSupportsValuesLimitation(bool val);

  /// Sets whether the context reports the maximal allowed value going through a bootstrap.
  void setSupportsBsValuesLimitation(bool val);

  /// Sets whether bootstrapping needs rotation keys beyond the positive and negative powers of two.
  void setBsRequiresExtraRotationKeys(bool val);

  /// Sets whether the arithmetic of the scheme is modular.
  void setIsModularArithmetic(bool val);

  /// Sets whether the scheme accepts a scale upon encoding.
  void setSupportsScaledEncoding(bool val);

  /// Sets whether the scheme reports the scale of a ciphertext or plaintext.
  void setSupportsScaleReporting(bool val);

  /// Sets the arithmetic modulus of a scheme with modular arithmetic.
  void setArithmeticModulus(uint64_t val);

  /// Sets whether the context is an empty context that only tracks metadata.
  void setIsDebugEmpty(bool val);

  /// Sets whether the context is a debug context that checks every result against a plain copy.
  void setIsDebug(bool val);

  /// Sets whether the scheme adds noise to decrypted values against chosen-ciphertext attacks.
  void setSupportsDecryptAddedNoise(bool val);

  /// Sets whether the context is a simulation on plain values.
  void setIsMockup(bool val);

  /// Sets whether the context records a circuit of HE operations.
  void setIsCircuit(bool val);

  /// Sets whether the context can be initialised from an HeConfigRequirement.
  void setSupportsInitFromConfigRequirement(bool val);

  /// Sets whether the scheme generates secret keys from a seed.
  void setSupportsSecKeySeed(bool val);

  /// Sets whether the scheme can use a GPU.
  void setSupportsGpu(bool val);

  /// Sets whether the scheme has GPU time estimates.
  void setHasGpuMeasures(bool val);

  /// Sets whether the scheme bootstraps two real ciphertexts at once.
  void setSupportsBootstrapRealOptimization(bool val);

  /// Sets whether the scheme detects and handles transparent ciphertexts.
  void setSupportsHandleTransparentCiphertexts(bool val);

  /// Sets whether the scheme supports hierarchical rotation keys.
  void setSupportsHierarchicalRotationKeys(bool val);

  /// Sets whether the scheme reports the primes of its modulus chain.
  void setSupportsModulusChainReporting(bool val);

  /// Sets whether the scheme reports the number of polynomials of a ciphertext.
  void setSupportsGetSize(bool val);

private:
  void setFlag(const char* key, bool val);
  bool getFlag(const char* key) const;

  JsonScheme scheme;
};

} // namespace norvanta
