#pragma once

#include <complex>
#include <vector>

namespace norvanta {

/// The complex roots of a real polynomial (coefficients lowest degree first,
/// leading coefficient non-zero), by simultaneous Aberth iteration in long
/// double, each root then polished by Newton steps in double. Real roots come
/// out with imaginary part 0 and conjugate pairs as two consecutive entries,
/// the one with the positive imaginary part first.
/// @throws std::invalid_argument for a degree below 1 or a zero leading coefficient.
/// @throws std::runtime_error when the iteration does not converge.
std::vector<std::complex<double>> findPolyRoots(const std::vector<double>& coefs);

} // namespace norvanta
