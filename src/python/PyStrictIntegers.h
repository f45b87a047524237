#pragma once

// Integer parameters take integers only. pybind11 turns any other number (a numpy
// float32 scalar, a Decimal) into an integer with int(), which silently drops the
// fraction: c.rotate(numpy.float32(1.5)) would rotate by 1. These casters accept a
// Python int (or bool) and objects with __index__ (numpy integer scalars), within the
// range of the C++ type, and refuse everything else, so the call fails with
// TypeError or reaches an overload that keeps the value.
//
// The header is part of the module's precompiled header, so every binding unit sees
// the same casters; it is not to be included directly.

#include <pybind11/pybind11.h>

#include <limits>
#include <type_traits>

namespace pybind11::detail {

template <typename T>
class strict_integer_caster
{
public:
  bool load(handle src, bool)
  {
    if (!src || PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr()))
      return false;
    object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    if constexpr (std::is_signed_v<T>) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
      }
      if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
          v > static_cast<long long>(std::numeric_limits<T>::max()))
        return false;
      value = static_cast<T>(v);
    } else {
      const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        return false;
      value = static_cast<T>(v);
    }
    return true;
  }

  static handle cast(T src, return_value_policy, handle)
  {
    if constexpr (std::is_signed_v<T>)
      return PyLong_FromLongLong(src);
    else
      return PyLong_FromUnsignedLongLong(src);
  }

  PYBIND11_TYPE_CASTER(T, const_name("int"));
};

template <>
class type_caster<short> : public strict_integer_caster<short>
{};
template <>
class type_caster<unsigned short> : public strict_integer_caster<unsigned short>
{};
template <>
class type_caster<int> : public strict_integer_caster<int>
{};
template <>
class type_caster<unsigned int> : public strict_integer_caster<unsigned int>
{};
template <>
class type_caster<long> : public strict_integer_caster<long>
{};
template <>
class type_caster<unsigned long> : public strict_integer_caster<unsigned long>
{};
template <>
class type_caster<long long> : public strict_integer_caster<long long>
{};
template <>
class type_caster<unsigned long long> : public strict_integer_caster<unsigned long long>
{};

} // namespace pybind11::detail
