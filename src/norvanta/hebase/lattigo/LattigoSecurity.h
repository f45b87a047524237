#pragma once

#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include <cstdint>

namespace norvanta::LattigoSecurity {

/// The largest log2 of the whole modulus Q*P that keeps 128-bit security at
/// ring degree 2^logN with a ternary secret (the published table of the
/// homomorphic encryption standard), or 0 outside ring degrees 2^11 to 2^16.
double maxLogQP128(int64_t logN);

/// Whether `p` is a 128-bit parameter set whose key switching stays exact:
/// log2(Q*P) is within maxLogQP128 of its ring degree, and the special
/// modulus P is at least every digit of the key-switching decomposition (the Q
/// primes taken as many at a time as there are special primes), so the
/// rounding by P leaves no more than a few bits of noise. The classical
/// presets pass it.
bool meets128Bits(const latticpp::Parameters& p);

} // namespace norvanta::LattigoSecurity
