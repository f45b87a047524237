#pragma once

#include <stdexcept>

namespace norvanta {

/// A decryption that the backend refuses because the values' noise has outgrown what the
/// scale keeps (OpenFHE's decoder estimates it and refuses to decode): the values are lost,
/// while the key and the ciphertext are sound. Told apart from the other failures of a
/// decryption, so that a caller that expects values lost in the noise (the statistics of a
/// constant column) can withhold them by name.
class PrecisionLost : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

} // namespace norvanta
