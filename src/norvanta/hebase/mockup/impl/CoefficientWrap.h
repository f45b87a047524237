#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace norvanta {

/// How a value past the integer bits comes back from a real CKKS backend, for the
/// simulator to show it.
///
/// A ciphertext holds the polynomial whose evaluations at the ring's roots are its
/// slots times the scale, and each coefficient modulo the ciphertext's modulus. A
/// coefficient past half the modulus comes back less a multiple of the modulus: in
/// slot units, less a multiple of `span` = modulus / scale, spread over every slot as
/// that coefficient's power of the roots. The constant coefficient is the mean of the
/// slots, so a shift of the mean past span / 2 moves every slot alike; no coefficient
/// exceeds the largest slot, so slots within span / 2 never wrap.
///
/// Slot k is the evaluation at the root of exponent 5^k modulo 4 * slots, as lattigo
/// and OpenFHE order them (SEAL's 3^k orders the slots otherwise, so there only the
/// constant coefficient's part agrees slot by slot). A slot count that is not a power
/// of two has no ring: only the constant coefficient is reduced.
namespace coefficient_wrap {

/// Reduces every coefficient of the values into (-span / 2, span / 2] and returns how
/// many moved; the values are left as they were when none did. Values that are not
/// finite or pass what a double holds (an overflow, which decodes to infinity), and a
/// span that is not positive and finite, leave everything as it was.
size_t wrap(std::vector<std::complex<long double>>& values, long double span);

} // namespace coefficient_wrap
} // namespace norvanta
