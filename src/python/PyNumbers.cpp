/*
 * Decides which numeric overload a Python argument reaches. Each load returns false to let
 * pybind11 try the next overload, and is called first with convert false, accepting exact types
 * only, then with convert true, where numpy's view of the argument is judged by its dtype kind.
 * Accepted values are copied into vectors, so they do not depend on the Python object afterwards.
 */
#include "PyNumbers.h"

#include <climits>
#include <cstring>

namespace pybind11::detail {

namespace {

bool isTextOrBytes(handle src)
{
  // The bytearray test matters most: numpy reads one as an array of uint8, which would pass the
  // kind check as integers.
  return PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) || PyByteArray_Check(src.ptr());
}

// Whether numpy makes an array of numbers of `src` without forcing a type; `out`
// receives it. Arrays of objects or text match no numeric overload. (A default
// constructed pybind11 array is an empty array, not a null one: hence the flag.)
bool asNumericArray(handle src, array& out)
{
  if (isTextOrBytes(src) || src.is_none())
    return false;
  array arr = array::ensure(src);
  if (!arr) {
    PyErr_Clear();
    return false;
  }
  const char kind = arr.dtype().kind();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c')
    return false;
  out = std::move(arr);
  return true;
}

// A list or tuple whose items all satisfy `check`.
template <typename Check>
bool isSequenceOf(handle src, Check check)
{
  if (!PyList_Check(src.ptr()) && !PyTuple_Check(src.ptr()))
    return false;
  // An empty list or tuple passes, and ends up as an empty vector.
  for (handle item : reinterpret_borrow<sequence>(src))
    if (!check(item.ptr()))
      return false;
  return true;
}

template <typename T>
std::vector<T> copyOut(const array& src)
{
  // Forces a contiguous row-major array of T, which the memcpy below relies on; a transposed or
  // strided input is rearranged here first.
  auto arr = array_t<T, array::c_style | array::forcecast>::ensure(src);
  if (!arr)
    throw error_already_set();
  const ssize_t n = arr.ndim() == 0 ? 1 : arr.size();
  std::vector<T> res(static_cast<size_t>(n));
  if (n > 0)
    std::memcpy(res.data(), arr.data(), static_cast<size_t>(n) * sizeof(T));
  return res;
}

} // namespace

bool type_caster<norvanta::python::StrictLong>::load(handle src, bool convert)
{
  // The module's strict integer caster (PyStrictIntegers.h) decides.
  make_caster<long long> integer;
  if (!integer.load(src, convert))
    return false;
  value.value = static_cast<long>(cast_op<long long>(integer));
  return true;
}

bool type_caster<norvanta::python::IntValues>::load(handle src, bool convert)
{
  if (!convert) {
    if (!array_t<int32_t, array::c_style>::check_(src))
      return false;
    value.ints = copyOut<int>(reinterpret_borrow<array>(src));
    value.wide = false;
    return true;
  }
  array arr;
  if (!asNumericArray(src, arr))
    return false;
  const char kind = arr.dtype().kind();
  // Whole-valued floats such as [1.0, 2.0] are refused too, and so is an empty list, which numpy
  // makes float64.
  if (kind != 'b' && kind != 'i' && kind != 'u')
    return false;
  // Unsigned values above the signed 64-bit range have no exact integer form here.
  if (kind == 'u' && arr.itemsize() == 8) {
    // Checked before copyOut, whose forced cast would wrap 2^63 to a negative number.
    auto u = array_t<uint64_t, array::c_style | array::forcecast>::ensure(arr);
    for (ssize_t i = 0; i < u.size(); ++i)
      if (u.data()[i] > static_cast<uint64_t>(LONG_MAX))
        return false;
  }
  std::vector<long> longs = copyOut<long>(arr);
  bool wide = false;
  // One large value widens the whole set: [1, 3000000000] is kept entirely in longs.
  for (long v : longs)
    if (v < INT_MIN || v > INT_MAX) {
      wide = true;
      break;
    }
  value.wide = wide;
  if (wide) {
    value.longs = std::move(longs);
    value.ints.clear();
  } else {
    value.ints.assign(longs.begin(), longs.end());
    value.longs.clear();
  }
  return true;
}

bool type_caster<norvanta::python::DoubleValues>::load(handle src, bool convert)
{
  if (!convert) {
    if (array_t<double>::check_(src)) {
      value.values = copyOut<double>(reinterpret_borrow<array>(src));
      return true;
    }
    // A mixed list such as [1.0, 2] fails here and is taken in the converting pass instead.
    if (!isSequenceOf(src, [](PyObject* o) { return PyFloat_Check(o); }))
      return false;
    value.values = copyOut<double>(array::ensure(src));
    return true;
  }
  array arr;
  if (!asNumericArray(src, arr))
    return false;
  // Casting complex values to double would drop the imaginary part.
  if (arr.dtype().kind() == 'c')
    return false;
  value.values = copyOut<double>(arr);
  return true;
}

bool type_caster<norvanta::python::ComplexValues>::load(handle src, bool convert)
{
  using C = std::complex<double>;
  if (!convert) {
    if (array_t<C>::check_(src)) {
      value.values = copyOut<C>(reinterpret_borrow<array>(src));
      return true;
    }
    if (!isSequenceOf(src, [](PyObject* o) { return PyComplex_Check(o); }))
      return false;
    value.values = copyOut<C>(array::ensure(src));
    return true;
  }
  array arr;
  if (!asNumericArray(src, arr))
    return false;
  // Real input is accepted here, with zero imaginary parts.
  value.values = copyOut<C>(arr);
  return true;
}

} // namespace pybind11::detail
