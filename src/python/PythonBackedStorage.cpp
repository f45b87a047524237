/*
 * Lets a Python object serve as a Storage by calling its bound methods as buffers open and close.
 * A read fetches the whole content before its Buffer exists. A write announces the name first,
 * collects the data in memory and hands it to Python in one piece at close.
 */
#include "PythonBackedStorage.h"

#include <memory>
#include <sstream>
#include <stdexcept>

namespace py = pybind11;

namespace norvanta {

namespace {

py::object takeMethod(const py::object& handler, const char* name)
{
  py::object method = handler.attr(name); // AttributeError propagates unchanged
  if (!PyCallable_Check(method.ptr()))
    throw std::invalid_argument(std::string("Handler object doesn't have method ") + name);
  return method;
}

} // namespace

// Takes no GIL itself, so the caller must hold it. A handler lacking a method fails here, not at
// the first read or write.
PythonBackedStorage::PythonBackedStorage(const py::object& handler)
    : readMethod(takeMethod(handler, "get_buffer_for_read")),
      writeOpenMethod(takeMethod(handler, "on_buffer_write_open")),
      writeCloseMethod(takeMethod(handler, "on_buffer_write_close"))
{
}

PythonBackedStorage::~PythonBackedStorage()
{
  // The last holder may be a saved object released after the interpreter is
  // gone; dropping references then would touch freed interpreter state.
  if (!Py_IsInitialized() || _Py_IsFinalizing()) {
    // release() gives up the pointer without a decref, so the member destructors find null and do
    // nothing.
    writeCloseMethod.release();
    writeOpenMethod.release();
    readMethod.release();
    return;
  }
  py::gil_scoped_acquire gil;
  // Emptied here because the members' own destructors run after the body, when gil is already
  // released.
  writeCloseMethod = py::object();
  writeOpenMethod = py::object();
  readMethod = py::object();
}

Buffer PythonBackedStorage::openForRead(const std::string& name)
{
  std::string data;
  {
    py::gil_scoped_acquire gil;
    const py::object res = readMethod(py::str(name));
    // The cast below would also accept a str and encode it as UTF-8, hence the explicit check.
    if (!PyBytes_Check(res.ptr()))
      throw py::type_error("Object of type '" +
                           std::string(Py_TYPE(res.ptr())->tp_name) +
                           "' is not an instance of 'bytes'");
    // Copied now, so the handler's object is not referenced once this returns.
    data = res.cast<std::string>();
  }
  auto in = std::make_shared<std::istringstream>(std::move(data),
                                                 std::ios::in | std::ios::binary);
  return Buffer(*this, name, std::shared_ptr<std::istream>(std::move(in)));
}

Buffer PythonBackedStorage::openForWrite(const std::string& name)
{
  {
    py::gil_scoped_acquire gil;
    // If the handler raises, no Buffer is created.
    writeOpenMethod(py::str(name));
  }
  auto out = std::make_shared<std::ostringstream>(std::ios::out | std::ios::binary);
  return Buffer(*this, name, std::shared_ptr<std::ostream>(std::move(out)));
}

void PythonBackedStorage::onBufferClose(Buffer& buffer)
{
  if (buffer.getMode() != Buffer::OPEN_OUT)
    return;
  auto* out = dynamic_cast<std::ostringstream*>(&buffer.out());
  if (out == nullptr)
    throw std::runtime_error("PythonBackedStorage: buffer " + buffer.getName() +
                             " was not opened by this storage");
  const std::string data = out->str();
  py::gil_scoped_acquire gil;
  // The bytes object takes its length from data, so embedded zero bytes survive.
  writeCloseMethod(py::str(buffer.getName()), py::bytes(data));
}

void PythonBackedStorage::reportCloseFailure(const std::string& name,
                                             std::exception_ptr error) noexcept
{
  // Rethrowing is how the stored exception's type is recovered; Python errors go to
  // sys.unraisablehook because nothing may leave a noexcept function.
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    py::gil_scoped_acquire gil;
    const std::string where = "closing buffer " + name + " of a PythonBackedStorage";
    e.discard_as_unraisable(where.c_str());
  } catch (...) {
    Storage::reportCloseFailure(name, error);
  }
}

} // namespace norvanta
