#pragma once

// Internal to the OpenFHE backend: includes OpenFHE.

#include "norvanta/hebase/impl/KeyCheckBackend.h"
#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"

namespace norvanta {

/// The key check's arithmetic with an OpenFHE CKKS context's keys: the context's
/// public key and secret-key share, and the joint keys in OpenFHE's key stores.
class OpenFheKeyCheckBackend : public KeyCheckBackend<OpenFheCiphertextHandle>
{
public:
  /// Refers to `fields`, which must outlive this object.
  explicit OpenFheKeyCheckBackend(const OpenFheFields& fields) : fields(fields) {}

  OpenFheCiphertextHandle encrypt(const std::vector<double>& values) const override;
  OpenFheCiphertextHandle multiply(const OpenFheCiphertextHandle& a, const OpenFheCiphertextHandle& b) const override;
  OpenFheCiphertextHandle rotate(const OpenFheCiphertextHandle& a, int step) const override;
  OpenFheCiphertextHandle add(const OpenFheCiphertextHandle& a, const OpenFheCiphertextHandle& b) const override;
  std::vector<OpenFheCiphertextHandle> decryptionShares(const std::vector<OpenFheCiphertextHandle>& ciphertexts,
                                                        bool lead) const override;
  std::vector<double> fuse(const std::vector<OpenFheCiphertextHandle>& shares, size_t length) const override;

private:
  const OpenFheFields& fields;
};

} // namespace norvanta
