#pragma once

#include <complex>
#include <vector>

namespace norvanta {

class AbstractCiphertext;

/// The capability of the debugging context (HeContext::getDebugPartner): each of its
/// ciphertexts is a pair, the second of which (the partner, usually a simulation)
/// follows the first. Diagnostic code reads the partner to compare, and resets it
/// after a step the partner cannot follow (a modulus raise).
class DebugPartner
{
public:
  virtual ~DebugPartner() = default;

  /// The partner's values of `c`, decrypted and decoded; empty for a ciphertext that
  /// is not a pair of this context.
  virtual std::vector<std::complex<double>>
  decryptDecodePartner(const AbstractCiphertext& c) const = 0;

  /// Rebuilds the partner of `c` from the first ciphertext's values at its chain
  /// index; does nothing for a ciphertext that is not a pair of this context.
  virtual void resetPartner(AbstractCiphertext& c) const = 0;
};

} // namespace norvanta
