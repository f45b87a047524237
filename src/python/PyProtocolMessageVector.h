#pragma once

#include <memory>
#include <vector>

namespace norvanta {
class ProtocolMessage;
}

namespace pybind11 {
class module_;
}

namespace norvanta::python {

/// Creates the class objects ProtocolMessageVector and ProtocolMessage without
/// members.
void declareProtocolMessages(pybind11::module_& m);

/// The C++ side of the Python class ProtocolMessageVector. Its elements are held by
/// shared pointer, so a Python object of an element stays valid when the vector
/// changes; putting a message into the vector still copies it.
struct ProtocolMessageVector
{
  std::vector<std::shared_ptr<ProtocolMessage>> items;
};

/// A deep copy of `msg`. The vector that takes it keeps its context alive.
std::shared_ptr<ProtocolMessage> copyMessage(const std::shared_ptr<const ProtocolMessage>& msg);

} // namespace norvanta::python
