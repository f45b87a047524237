#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace norvanta {

/// Spare value vectors of the simulator, kept per thread.
///
/// Every element of a new vector of extended complex numbers is constructed
/// through the floating-point unit's 80-bit stores, which costs more than most
/// operations on the values. Ciphertexts and plaintexts hand their vectors back
/// here when they are destroyed or replaced, and copies and encodings of the same
/// size take them again, so a running computation creates few vectors of its own.
/// Each thread keeps a few vectors at most.
namespace value_buffers {

using Values = std::vector<std::complex<long double>>;

/// A vector of `n` values with unspecified contents: a kept one of that size when
/// there is one, else a new one.
Values take(size_t n);

/// A copy of `src`, made by copying bytes into a vector from take().
Values copyOf(const Values& src);

/// Keeps the vector for a later take() when it holds values. A thread keeps a few
/// vectors at most: when they are all taken up, the oldest of another size makes
/// room, and when all have this size the vector is let go. Never throws.
void give(Values&& v) noexcept;

/// The sizes of the vectors this thread keeps, oldest first. For tests.
std::vector<size_t> keptSizes();

} // namespace value_buffers
} // namespace norvanta
