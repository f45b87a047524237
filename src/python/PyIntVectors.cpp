#include "PyIntVectors.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace py = pybind11;

namespace norvanta::python {

namespace {

constexpr double INT_MIN_D = static_cast<double>(std::numeric_limits<int>::min());
constexpr double INT_MAX_D = static_cast<double>(std::numeric_limits<int>::max());

[[noreturn]] void refuse(const std::string& what, size_t index, const std::string& value,
                         const char* reason)
{
  throw std::invalid_argument(what + ": element " + std::to_string(index) + " (" + value + ") " +
                              reason);
}

template <typename T>
std::vector<int> fromIntegers(const py::array& arr, const std::string& what)
{
  const auto typed = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(arr);
  if (!typed)
    throw py::error_already_set();
  const T* data = typed.data();
  const size_t n = static_cast<size_t>(typed.size());
  std::vector<int> res(n);
  for (size_t i = 0; i < n; ++i) {
    const T v = data[i];
    if constexpr (std::is_signed_v<T>) {
      if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        refuse(what, i, std::to_string(v), "does not fit in a 32-bit integer");
    } else {
      if (v > static_cast<T>(std::numeric_limits<int>::max()))
        refuse(what, i, std::to_string(v), "does not fit in a 32-bit integer");
    }
    res[i] = static_cast<int>(v);
  }
  return res;
}

std::vector<int> fromFloats(const py::array& arr, const std::string& what)
{
  const auto typed =
      py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
  if (!typed)
    throw py::error_already_set();
  const double* data = typed.data();
  const size_t n = static_cast<size_t>(typed.size());
  std::vector<int> res(n);
  for (size_t i = 0; i < n; ++i) {
    const double v = data[i];
    std::ostringstream text;
    text << v;
    if (!(std::trunc(v) == v))
      refuse(what, i, text.str(), "is not a whole number");
    if (!(v >= INT_MIN_D && v <= INT_MAX_D))
      refuse(what, i, text.str(), "does not fit in a 32-bit integer");
    res[i] = static_cast<int>(v);
  }
  return res;
}

} // namespace

std::vector<int> toExactIntVector(const py::handle& values, const std::string& what)
{
  const py::array arr = py::module_::import("numpy").attr("asarray")(values);
  switch (arr.dtype().kind()) {
  case 'b':
  case 'i':
    return fromIntegers<int64_t>(arr, what);
  case 'u':
    return fromIntegers<uint64_t>(arr, what);
  case 'f':
    return fromFloats(arr, what);
  default:
    throw py::type_error(what + ": expected integers, got an array of " +
                         py::str(arr.dtype()).cast<std::string>());
  }
}

} // namespace norvanta::python
