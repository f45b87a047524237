#pragma once

// Integer lists coming from Python (rotation steps, participant ids, sample UIDs)
// must arrive exactly: numpy's own integer casts would silently truncate 1.7 to 1
// and wrap 2^32 to 0 (or -1 to 2^64 - 1), and a wrong rotation step, participant id
// or UID is worse than an error.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace norvanta::python {

/// Copies every element of `values` (anything numpy can turn into an array of
/// numbers: an int32 array, a list, an array of another integer or float type) in
/// row-major order into a vector of int. A zero-dimensional array gives one element.
/// @param what names the argument in error messages.
/// @throws std::invalid_argument if an element is not a whole number (1.5, NaN,
///         infinity) or does not fit in 32 bits; pybind11::type_error if the values
///         are not numbers.
std::vector<int> toExactIntVector(const pybind11::handle& values, const std::string& what);

/// As toExactIntVector, into unsigned 64-bit integers: a negative element or one of
/// 2^64 or more is refused with std::invalid_argument.
std::vector<uint64_t> toExactUint64Vector(const pybind11::handle& values, const std::string& what);

/// As toExactIntVector, into unsigned 8-bit integers (0 to 255).
std::vector<uint8_t> toExactUint8Vector(const pybind11::handle& values, const std::string& what);

} // namespace norvanta::python
