/*
 * Carries out a key check's arithmetic with the crypto context and keys held in `fields`. Values
 * are encrypted under the public key, combined homomorphically, turned into decryption shares with
 * this party's secret-key share, and finally fused from the collected shares into real numbers.
 */
#include "norvanta/hebase/openfhe/impl/OpenFheKeyCheckBackend.h"

namespace norvanta {

OpenFheCiphertextHandle OpenFheKeyCheckBackend::encrypt(const std::vector<double>& values) const
{
  const OpenFheCryptoContext& cc = fields.cryptoContext;
  return cc->Encrypt(fields.keys.publicKey, cc->MakeCKKSPackedPlaintext(values));
}

OpenFheCiphertextHandle OpenFheKeyCheckBackend::multiply(const OpenFheCiphertextHandle& a,
                                                         const OpenFheCiphertextHandle& b) const
{
  return fields.cryptoContext->EvalMult(a, b);
}

OpenFheCiphertextHandle OpenFheKeyCheckBackend::rotate(const OpenFheCiphertextHandle& a, int step) const
{
  return fields.cryptoContext->EvalRotate(a, step);
}

OpenFheCiphertextHandle OpenFheKeyCheckBackend::add(const OpenFheCiphertextHandle& a,
                                                    const OpenFheCiphertextHandle& b) const
{
  return fields.cryptoContext->EvalAdd(a, b);
}

// Exactly one party must pass `lead` as true, because OpenFHE's fusion expects one lead share and
// main shares from the others.
std::vector<OpenFheCiphertextHandle>
OpenFheKeyCheckBackend::decryptionShares(const std::vector<OpenFheCiphertextHandle>& ciphertexts, bool lead) const
{
  const OpenFheCryptoContext& cc = fields.cryptoContext;
  return lead ? cc->MultipartyDecryptLead(ciphertexts, fields.keys.secretKey)
              : cc->MultipartyDecryptMain(ciphertexts, fields.keys.secretKey);
}

std::vector<double> OpenFheKeyCheckBackend::fuse(const std::vector<OpenFheCiphertextHandle>& shares,
                                                 size_t length) const
{
  lbcrypto::Plaintext fused;
  fields.cryptoContext->MultipartyDecryptFusion(shares, &fused);
  // Cuts the packed plaintext to the requested length before it is read, so the result leaves out
  // the remaining slots.
  fused->SetLength(length);
  return fused->GetRealPackedValue();
}

} // namespace norvanta
