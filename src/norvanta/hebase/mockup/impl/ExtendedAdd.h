#pragma once

#include <cstddef>

namespace norvanta {
namespace extended_add {

/// a[i] += b[i] (or a[i] -= b[i] when `subtract`) for i below n, in extended
/// precision, with exactly the results of the floating-point unit's addition
/// under its default control word. `a` and `b` may be the same array.
void addInPlace(long double* a, const long double* b, size_t n, bool subtract);

} // namespace extended_add
} // namespace norvanta
