#pragma once

// Internal to the SEAL backend: the state a SEAL context owns, shared by the units
// that make its keys, read it back and use it. Includes SEAL.

#include "norvanta/hebase/seal/SealCkksContext.h"

#include <seal/seal.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace norvanta {

/// A SEAL context of the parameters at the security level (0, 128, 192 or 256).
/// @throws std::invalid_argument "SEAL refused the encryption parameters: <reason>", or
///         for another security level.
std::shared_ptr<seal::SEALContext> makeSealContext(const seal::EncryptionParameters& parms,
                                                   int secLevel);

struct SealCkksContext::SealState
{
  std::optional<std::array<uint64_t, 8>> seedArray;
  std::shared_ptr<seal::SEALContext> sealContext;
  std::shared_ptr<seal::KeyGenerator> keyGenerator;
  std::shared_ptr<seal::PublicKey> publicKey;
  std::shared_ptr<seal::SecretKey> secretKey;
  std::shared_ptr<seal::RelinKeys> relinKeys;
  std::shared_ptr<seal::GaloisKeys> galKeys;
  std::shared_ptr<seal::Encryptor> encryptor;
  std::shared_ptr<seal::Evaluator> evaluator;
  std::shared_ptr<seal::Decryptor> decryptor;
  std::shared_ptr<seal::CKKSEncoder> ckksEncoder;
  std::shared_ptr<seal::EncryptionParameters> parms;
  std::vector<SealParmsId> parmsIds;

  SealState() = default;
  SealState(SealState&&) = default;
  SealState& operator=(SealState&&) = default;

  ~SealState()
  {
    if (seedArray)
      seal::util::seal_memzero(seedArray->data(), sizeof(*seedArray));
  }
};

} // namespace norvanta
