#pragma once

#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include <complex>
#include <vector>

namespace norvanta {

class LattigoContext;

/// Encoding and decoding of the lattigo backend, shared by its encoder, its
/// plaintexts (which save values and encode them again) and its ciphertexts
/// (which encode operands again at the scale an operation needs). Values are
/// complex: CKKS carries the imaginary parts.
namespace LattigoEncoding {

/// The scale of encodings at `chainIndex`: the scale kept there, or the
/// parameters' default where the level keeps none.
double defaultScale(const LattigoContext& he, int chainIndex);

/// The values padded with zeros to the slot count, encoded at `chainIndex` and
/// `scale`.
/// @throws std::invalid_argument for more values than slots, a chain index
///         outside the chain, a value that is not finite, or a value that the
///         modulus at `chainIndex` cannot hold (validateFits): such a value would
///         wrap around and spoil the slots beside it.
latticpp::Plaintext encode(const LattigoContext& he,
                           const std::vector<std::complex<double>>& values, int chainIndex,
                           double scale);

/// Refuses a value that the modulus at `chainIndex` cannot hold with its sign at
/// `scale`, or that passes what the context's integer bits hold there, as every
/// backend refuses it (HeUtils::validateEncodable).
/// @throws std::invalid_argument "The value <v> is too large for chain index <c>: the
///         modulus there holds values within <bound> (<i> integer bits)".
void validateFits(const LattigoContext& he, double maxAbs, int chainIndex, double scale);

/// All slots of a plaintext.
std::vector<std::complex<double>> decode(const LattigoContext& he, const latticpp::Plaintext& pt);

/// The plaintext itself when it is at `chainIndex` with `scale` (to rounding),
/// else its values encoded again there.
latticpp::Plaintext reencoded(const LattigoContext& he, const latticpp::Plaintext& pt,
                              int chainIndex, double scale);

} // namespace LattigoEncoding

} // namespace norvanta
