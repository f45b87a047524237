#include "PyViews.h"

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace norvanta::python {

namespace {

struct ViewRecord
{
  PyObject* container = nullptr; // kept alive by the view
  const char* element = "";
  const char* owner = "";
  std::function<std::string()> check;
  std::string staleMessage; // empty while the view is valid
  py::object weakref; // removes the record when the view goes
};

// Touched only with the GIL held. Never destroyed: records hold Python objects,
// which must not be released after the interpreter has finalised.
std::unordered_map<PyObject*, ViewRecord>& registry()
{
  static auto* r = new std::unordered_map<PyObject*, ViewRecord>();
  return *r;
}

// Weak references whose view is gone. A weak reference cannot be released inside
// its own callback (Python still uses it there), so it waits here until the next
// registration.
std::vector<PyObject*>& spentWeakrefs()
{
  static auto* r = new std::vector<PyObject*>();
  return *r;
}

// pybind11 hands out the registered Python object of an address when it converts
// a pointer to that address again. A stale view must not be handed out for a new
// object that happens to live where its element was.
void forgetAddress(PyObject* obj)
{
  auto* inst = reinterpret_cast<py::detail::instance*>(obj);
  for (auto v_h : py::detail::values_and_holders(inst)) {
    if (v_h && v_h.instance_registered()) {
      py::detail::deregister_instance(inst, v_h.value_ptr(), v_h.type);
      v_h.set_instance_registered(false);
    }
  }
}

void markStale(PyObject* obj, ViewRecord& r, const std::string& message)
{
  if (!r.staleMessage.empty())
    return;
  r.staleMessage = message;
  forgetAddress(obj);
}

std::string takenFrom(const ViewRecord& r)
{
  return std::string("This ") + r.element + " was taken from a " + r.owner;
}

std::string changedMessage(const ViewRecord& r, const std::string& change)
{
  return takenFrom(r) + ", which changed since (" + change + "): take it from the " + r.owner +
         " again";
}

} // namespace

void registerView(py::handle view, py::handle container, const char* element, const char* owner,
                  std::function<std::string()> check)
{
  for (PyObject* spent : spentWeakrefs())
    Py_DECREF(spent);
  spentWeakrefs().clear();
  py::detail::keep_alive_impl(view, container);
  auto& reg = registry();
  PyObject* key = view.ptr();
  auto it = reg.find(key);
  if (it == reg.end()) {
    py::cpp_function forget([key](py::handle) {
      auto found = registry().find(key);
      if (found == registry().end())
        return;
      spentWeakrefs().push_back(found->second.weakref.release().ptr());
      registry().erase(found);
    });
    it = reg.emplace(key, ViewRecord{}).first;
    it->second.weakref = py::weakref(view, forget);
  }
  ViewRecord& r = it->second;
  r.container = container.ptr();
  r.element = element;
  r.owner = owner;
  r.check = std::move(check);
  r.staleMessage.clear();
}

void invalidateViews(py::handle container, const std::string& change)
{
  for (auto& [obj, r] : registry())
    if (r.container == container.ptr())
      markStale(obj, r, changedMessage(r, change));
}

void checkView(PyObject* obj)
{
  auto& reg = registry();
  auto it = reg.find(obj);
  if (it == reg.end())
    return;
  ViewRecord& r = it->second;
  if (r.staleMessage.empty()) {
    try {
      checkView(r.container);
    } catch (const std::runtime_error& e) {
      markStale(obj, r, takenFrom(r) + " that is no longer valid. " + e.what());
    }
  }
  if (r.staleMessage.empty() && r.check) {
    const std::string change = r.check();
    if (!change.empty())
      markStale(obj, r, changedMessage(r, change));
  }
  if (!r.staleMessage.empty())
    throw std::runtime_error(r.staleMessage);
}

} // namespace norvanta::python
