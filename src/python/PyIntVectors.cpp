/*
 * Turns Python values into C++ integer vectors and refuses any element that could not be stored
 * exactly. The three public functions share one template, which lets numpy build an array, looks
 * at the kind of its dtype and takes either the integer or the float path. Both paths test an
 * element before casting it and report the first bad one through the same throwing helper, so a
 * caller gets a complete vector or an exception.
 */
#include "PyIntVectors.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// The index counts in flattened row-major order: in a 2 by 3 array, the element at row 1, column 0
// is reported as 3.
[[noreturn]] void refuse(const std::string& what, size_t index, const std::string& value,
                         const std::string& reason)
{
  throw std::invalid_argument(what + ": element " + std::to_string(index) + " (" + value + ") " +
                              reason);
}

// int needs its own text because digits leaves out the sign bit and would give 31; for the
// unsigned types it is the full width, 64 or 8.
template <typename Out>
std::string doesNotFit()
{
  if constexpr (std::is_same_v<Out, int>)
    return "does not fit in a 32-bit integer";
  else
    return "does not fit in an unsigned " + std::to_string(std::numeric_limits<Out>::digits) +
           "-bit integer";
}

// T is the type numpy's array is read as (int64_t or uint64_t), Out the result's.
template <typename T, typename Out>
std::vector<Out> fromIntegers(const py::array& arr, const std::string& what)
{
  // c_style makes the data contiguous and row-major, so data[i] is right for a transposed or
  // strided input too.
  const auto typed = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(arr);
  if (!typed)
    throw py::error_already_set();
  const T* data = typed.data();
  const size_t n = static_cast<size_t>(typed.size());
  std::vector<Out> res(n);
  for (size_t i = 0; i < n; ++i) {
    const T v = data[i];
    bool fits;
    // A signed source going to an unsigned result needs the v >= 0 test first: cast to uint64_t,
    // -1 becomes 2^64 - 1, which would pass as a valid uint64_t.
    if constexpr (std::is_signed_v<T>)
      fits = std::is_signed_v<Out>
                 ? v >= static_cast<T>(std::numeric_limits<Out>::min()) &&
                       v <= static_cast<T>(std::numeric_limits<Out>::max())
                 : v >= 0 && static_cast<uint64_t>(v) <=
                                 static_cast<uint64_t>(std::numeric_limits<Out>::max());
    else
      fits = v <= static_cast<uint64_t>(std::numeric_limits<Out>::max());
    if (!fits)
      refuse(what, i, std::to_string(v), doesNotFit<Out>());
    res[i] = static_cast<Out>(v);
  }
  return res;
}

template <typename Out>
std::vector<Out> fromFloats(const py::array& arr, const std::string& what)
{
  const auto typed =
      py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
  if (!typed)
    throw py::error_already_set();
  // Both bounds are exact doubles: the least value and one past the greatest.
  const double lowest = static_cast<double>(std::numeric_limits<Out>::min());
  // The greatest uint64_t, 2^64 - 1, would round up to 2^64 as a double, so a <= test against it
  // would let 2^64 through. Hence the strict < against 2^digits: 2^31, 2^64 or 2^8.
  const double beyond = std::ldexp(1.0, std::numeric_limits<Out>::digits);
  const double* data = typed.data();
  const size_t n = static_cast<size_t>(typed.size());
  std::vector<Out> res(n);
  for (size_t i = 0; i < n; ++i) {
    const double v = data[i];
    std::ostringstream text;
    text << v;
    // The negated form also catches NaN, which equals nothing. Infinity equals its own truncation
    // and is refused by the range test below.
    if (!(std::trunc(v) == v))
      refuse(what, i, text.str(), "is not a whole number");
    if (!(v >= lowest && v < beyond))
      refuse(what, i, text.str(), doesNotFit<Out>());
    res[i] = static_cast<Out>(v);
  }
  return res;
}

template <typename Out>
std::vector<Out> toExactVector(const py::handle& values, const std::string& what)
{
  // No dtype is requested, so the array's kind still tells what the caller passed. An empty list
  // becomes a float64 array and yields an empty vector.
  const py::array arr = py::module_::import("numpy").attr("asarray")(values);
  switch (arr.dtype().kind()) {
  // Booleans take the signed path, where False and True become 0 and 1.
  case 'b':
  case 'i':
    return fromIntegers<int64_t, Out>(arr, what);
  case 'u':
    return fromIntegers<uint64_t, Out>(arr, what);
  case 'f':
    return fromFloats<Out>(arr, what);
  default:
    throw py::type_error(what + ": expected integers, got an array of " +
                         py::str(arr.dtype()).cast<std::string>());
  }
}

} // namespace

std::vector<int> toExactIntVector(const py::handle& values, const std::string& what)
{
  return toExactVector<int>(values, what);
}

std::vector<uint64_t> toExactUint64Vector(const py::handle& values, const std::string& what)
{
  return toExactVector<uint64_t>(values, what);
}

std::vector<uint8_t> toExactUint8Vector(const py::handle& values, const std::string& what)
{
  return toExactVector<uint8_t>(values, what);
}

} // namespace norvanta::python
