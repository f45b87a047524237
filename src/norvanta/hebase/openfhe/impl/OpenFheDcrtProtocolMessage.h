#pragma once

// Internal to the OpenFHE backend: the message carries OpenFHE objects, so this
// header includes OpenFHE. Only the backend's sources (and its tests) include it.

#include "norvanta/hebase/impl/AbstractProtocolMessage.h"
#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace norvanta {

/// The OpenFHE CKKS backend's multi-party protocol message: the common part of
/// every message, then the key shares that key generation exchanges (public key,
/// relinearisation key, rotation keys) and the partial decryptions that threshold
/// decryption exchanges, one per ciphertext tile. Key generation's check of its
/// joint keys adds digests of the keys and the failures participants found.
///
/// Shares are shared, never copied: setters, getters and clones hand around the
/// same OpenFHE objects, which the context or OpenFHE's key stores may hold too.
/// Only save and load turn them into bytes, one OpenFHE binary archive per object.
///
/// The source id of a loaded message is what its sender wrote: the protocols check
/// that it names a participant expected in the round, but authenticating the
/// channel that carries messages is the application's job.
class OpenFheDcrtProtocolMessage : public AbstractProtocolMessage
{
public:
  using PublicKeyShare = lbcrypto::PublicKey<lbcrypto::DCRTPoly>;
  using EvalKeyShare = lbcrypto::EvalKey<lbcrypto::DCRTPoly>;
  using RotationKeysShare = std::shared_ptr<std::map<uint32_t, EvalKeyShare>>;
  using CiphertextShare = lbcrypto::Ciphertext<lbcrypto::DCRTPoly>;

  /// An empty message of `he`: no payload, no shares, context id 0.
  explicit OpenFheDcrtProtocolMessage(const HeContext& he);

  /// The common part copied as the base copies it; the shares point to the same
  /// OpenFHE objects (and the same rotation map) as those of `src`.
  OpenFheDcrtProtocolMessage(const OpenFheDcrtProtocolMessage& src);

  ~OpenFheDcrtProtocolMessage() override;

  /// A new message copied from this one (see the copy constructor).
  std::shared_ptr<AbstractProtocolMessage> doClone() const override;

  /// The common part, then a presence flag and archive for each key share, the
  /// rotation entries in ascending index, the ciphertext shares, the key digests
  /// and the key-check failures in ascending participant id. Returns the number of
  /// bytes written.
  /// @throws assert_error for a null key in the rotation map or a null ciphertext
  ///         share (bytes written before stay in the stream).
  /// @throws std::runtime_error if the stream fails.
  std::streamoff save(std::ostream& out) const override;

  /// Reads what save wrote into a fresh message and takes it over only when all of
  /// it was read and checked: a refused load leaves this message as it was. Every
  /// OpenFHE object must belong to the crypto context of the message's context.
  /// Returns the number of bytes read.
  /// @throws std::runtime_error on a short read, a negative count, rotation indices
  ///         or failure ids that do not ascend, more than MAX_KEY_DIGESTS digests
  ///         or MAX_KEY_CHECK_FAILURES failures, a failure that is not positive, or
  ///         an archive that is corrupt, oversized or of another crypto context.
  std::streamoff load(std::istream& in) override;

  const PublicKeyShare& getPublicKeyShare() const { return publicKeyShare; }
  void setPublicKeyShare(PublicKeyShare share) { publicKeyShare = std::move(share); }

  const EvalKeyShare& getEvalMultKeyShare() const { return evalMultKeyShare; }
  void setEvalMultKeyShare(EvalKeyShare share) { evalMultKeyShare = std::move(share); }

  /// The map itself, shared; null when absent (an empty map is a present share).
  const RotationKeysShare& getEvalRotationKeysShare() const { return rotationKeysShare; }
  void setEvalRotationKeysShare(RotationKeysShare share) { rotationKeysShare = std::move(share); }

  const std::vector<CiphertextShare>& getCiphertextsShares() const { return ciphertextsShares; }
  /// A copy of the vector; its elements are the same OpenFHE ciphertexts.
  void setCiphertextsShares(const std::vector<CiphertextShare>& shares) { ciphertextsShares = shares; }

  /// The most key digests and key-check failures a loaded message may carry.
  static constexpr int32_t MAX_KEY_DIGESTS = 16;
  static constexpr int32_t MAX_KEY_CHECK_FAILURES = 65536;

  /// Digests of the keys the sender holds, in an order its protocol fixes.
  const std::vector<RunBinding::Digest>& getKeyDigests() const { return keyDigests; }
  void setKeyDigests(std::vector<RunBinding::Digest> digests) { keyDigests = std::move(digests); }

  /// What went wrong in a key check, by participant: a positive set of flags the
  /// protocol defines; empty when nothing did.
  const std::map<int32_t, int32_t>& getKeyCheckFailures() const { return keyCheckFailures; }
  void setKeyCheckFailures(std::map<int32_t, int32_t> failures) { keyCheckFailures = std::move(failures); }

private:
  PublicKeyShare publicKeyShare;
  EvalKeyShare evalMultKeyShare;
  RotationKeysShare rotationKeysShare;
  std::vector<CiphertextShare> ciphertextsShares;
  std::vector<RunBinding::Digest> keyDigests;
  std::map<int32_t, int32_t> keyCheckFailures;
};

} // namespace norvanta
