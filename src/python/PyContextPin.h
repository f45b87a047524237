#pragma once

// Protocols and protocol messages refer to their HE context without owning it.
// Their Python objects must keep it alive all the same, including messages that a
// round creates inside the library and that reach Python only through a
// ProtocolMessageVector. Each such object is therefore held by a shared pointer
// whose deleter owns the context: every holder of the object, Python or C++, then
// keeps the context alive.

#include <pybind11/pybind11.h>

#include <memory>

namespace norvanta {
class HeContext;
}

namespace norvanta::python {

/// The deleter of objects that pin their context.
struct ContextPinDeleter
{
  std::shared_ptr<const HeContext> he;

  template <typename T>
  void operator()(T* p) const
  {
    delete p;
  }
};

/// Wraps a new object so that it keeps `he` alive.
template <typename T>
std::shared_ptr<T> pinToContext(T* obj, std::shared_ptr<const HeContext> he)
{
  return std::shared_ptr<T>(obj, ContextPinDeleter{std::move(he)});
}

/// The owner of `he` to pin new objects to: the context pinned by `source` when it
/// pins one, otherwise the shared owner held by the context's Python object, or
/// null when Python holds none (a context that lives in C++ only).
std::shared_ptr<const HeContext> contextOwner(const HeContext& he,
                                              const std::shared_ptr<const void>& source);

} // namespace norvanta::python
