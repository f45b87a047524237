#pragma once

#include "norvanta/base/Storage.h"

#include <pybind11/pybind11.h>

#include <string>

namespace norvanta {

/// A storage whose buffers are kept by Python code. The handler object supplies
/// three methods:
///   get_buffer_for_read(name) -> bytes: the whole content of buffer `name`;
///   on_buffer_write_open(name): a buffer is about to be written;
///   on_buffer_write_close(name, data): the buffer's complete content.
/// A written buffer is collected in memory and handed over once, when it closes; a
/// read buffer is copied out of the returned bytes before loading starts.
///
/// Every handler call takes the interpreter lock first (a no-op on the Python
/// threads that normally drive it). A Python exception from the handler reaches the
/// caller as pybind11::error_already_set; one raised while a buffer is released
/// without an explicit close is reported through sys.unraisablehook instead.
class PythonBackedStorage : public Storage
{
public:
  /// Takes the three methods from `handler`, in the order above.
  /// @throws pybind11::error_already_set (AttributeError) if a method is missing;
  ///         std::invalid_argument "Handler object doesn't have method <name>" if
  ///         it is not callable.
  explicit PythonBackedStorage(const pybind11::object& handler);

  /// Releases the three methods (write-close, write-open, read).
  ~PythonBackedStorage() override;

  PythonBackedStorage(const PythonBackedStorage&) = delete;
  PythonBackedStorage& operator=(const PythonBackedStorage&) = delete;

  /// Asks the handler for the buffer's bytes and opens an in-memory copy of them.
  /// @throws pybind11::error_already_set if the handler raises; pybind11::type_error
  ///         "Object of type '<type>' is not an instance of 'bytes'" if it returns
  ///         anything but bytes.
  Buffer openForRead(const std::string& name) override;

  /// Tells the handler that the buffer opens and returns an in-memory buffer.
  /// @throws pybind11::error_already_set if the handler raises.
  Buffer openForWrite(const std::string& name) override;

  /// Hands a written buffer's content to the handler; a read buffer needs nothing.
  /// @throws pybind11::error_already_set if the handler raises; std::runtime_error
  ///         if the buffer's stream is not one this storage made.
  void onBufferClose(Buffer& buffer) override;

  /// Reports a Python error as unraisable (sys.unraisablehook), others as the base
  /// class does.
  void reportCloseFailure(const std::string& name, std::exception_ptr error) noexcept override;

private:
  pybind11::object readMethod;
  pybind11::object writeOpenMethod;
  pybind11::object writeCloseMethod;
};

} // namespace norvanta
