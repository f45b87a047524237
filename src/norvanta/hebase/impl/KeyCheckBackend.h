#pragma once

#include <cstddef>
#include <vector>

namespace norvanta {

/// What the key check of threshold key generation (KeyCheck) asks of a backend: a few
/// operations on the backend's own ciphertexts, with the keys as this participant
/// installed them. Each may throw whatever the backend throws; KeyCheck turns a
/// failure into a finding and keeps it as the cause.
template <typename Ciphertext>
class KeyCheckBackend
{
public:
  virtual ~KeyCheckBackend() = default;

  /// `values` in the first slots, encrypted under the joint public key.
  virtual Ciphertext encrypt(const std::vector<double>& values) const = 0;

  /// The product of `a` and `b`, relinearised with the joint relinearisation key.
  virtual Ciphertext multiply(const Ciphertext& a, const Ciphertext& b) const = 0;

  /// `a` rotated by `step` slots with the joint rotation keys: slot i takes slot
  /// i + step.
  virtual Ciphertext rotate(const Ciphertext& a, int step) const = 0;

  /// The sum of `a` and `b`.
  virtual Ciphertext add(const Ciphertext& a, const Ciphertext& b) const = 0;

  /// This key owner's decryption shares of `ciphertexts`, with its secret-key share;
  /// `lead` for the one participant whose shares lead the fusion.
  virtual std::vector<Ciphertext> decryptionShares(const std::vector<Ciphertext>& ciphertexts, bool lead) const = 0;

  /// The first `length` slots of what every key owner's decryption share of one
  /// ciphertext (`shares`, in ascending key-owner id) fuse into.
  virtual std::vector<double> fuse(const std::vector<Ciphertext>& shares, size_t length) const = 0;
};

} // namespace norvanta
