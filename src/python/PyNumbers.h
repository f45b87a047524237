#pragma once

// Argument types of the overloaded numeric methods (encode, encode_encrypt,
// multiply_scalar, assert_equals). pybind11 tries overloads in order, first without
// conversions and then with them; its own int and int32-array casters would, in the
// converting pass, truncate a numpy float scalar or cast a float list to int32.
// These casters accept only what their kind can hold exactly, so a value that is
// not an integer always reaches the floating-point (or complex) overload.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <vector>

namespace norvanta::python {

/// An integer argument: a Python int (or bool) or an object with __index__ (numpy
/// integer scalars), within 64 bits. Never a float of any kind.
struct StrictLong
{
  long value = 0;
};

/// Integer values: without conversion an exact row-major int32 numpy array; with
/// conversion anything numpy turns into an array of integers or booleans. Values
/// that do not fit 32 bits are kept as 64-bit values (wide) rather than wrapped.
struct IntValues
{
  std::vector<int> ints;
  std::vector<long> longs;
  bool wide = false;
};

/// Real values: without conversion a list or tuple of Python floats, or a float64
/// numpy array; with conversion anything numpy turns into an array of real numbers
/// (integers included). Arrays of two or more dimensions are read in row-major order.
struct DoubleValues
{
  std::vector<double> values;
};

/// Complex values: without conversion a list or tuple of Python complex numbers, or
/// a complex128 numpy array; with conversion anything numpy turns into a complex
/// array.
struct ComplexValues
{
  std::vector<std::complex<double>> values;
};

} // namespace norvanta::python

namespace pybind11::detail {

template <>
struct type_caster<norvanta::python::StrictLong>
{
  PYBIND11_TYPE_CASTER(norvanta::python::StrictLong, const_name("int"));
  bool load(handle src, bool convert);
  static handle cast(const norvanta::python::StrictLong& v, return_value_policy, handle)
  {
    return PyLong_FromLong(v.value);
  }
};

template <>
struct type_caster<norvanta::python::IntValues>
{
  PYBIND11_TYPE_CASTER(norvanta::python::IntValues, const_name("numpy.ndarray[numpy.int32]"));
  bool load(handle src, bool convert);
};

template <>
struct type_caster<norvanta::python::DoubleValues>
{
  PYBIND11_TYPE_CASTER(norvanta::python::DoubleValues, const_name("List[float]"));
  bool load(handle src, bool convert);
};

template <>
struct type_caster<norvanta::python::ComplexValues>
{
  PYBIND11_TYPE_CASTER(norvanta::python::ComplexValues, const_name("List[complex]"));
  bool load(handle src, bool convert);
};

} // namespace pybind11::detail
