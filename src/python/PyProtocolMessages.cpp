// ProtocolMessageVector and ProtocolMessage: what the participants of a
// multi-party protocol exchange, saved to bytes or files for transport.

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"
#include "PyProtocolMessageVector.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/ProtocolMessage.h"

#include <pybind11/pybind11.h>

#include <sstream>
#include <stdexcept>

namespace py = pybind11;

namespace norvanta::python {

// Gives Python a list of protocol messages whose elements are held through shared pointers.
// Messages that enter by constructor, append, insert, extend or assignment are copied, so the
// caller's object and the element stay separate. Indexing, iterating and pop hand out the element
// itself, while reading a slice gives copies. The context policies and tieToContext accompany the
// paths on which messages enter or leave, since a message refers to its context.
// declareProtocolMessages has to run before bindProtocolMessages, which looks both bare classes up
// in the module and adds their members.
std::shared_ptr<ProtocolMessage> copyMessage(const std::shared_ptr<const ProtocolMessage>& msg)
{
  // Dereferences msg, so it must not be null. The bindings refuse None beforehand, by none(false)
  // on single arguments and by the check in extendFromIterable.
  return std::make_shared<ProtocolMessage>(*msg);
}

namespace {

using V = ProtocolMessageVector;
using MsgPtr = std::shared_ptr<ProtocolMessage>;

// Replaces the message at a position by a copy of `src`. The copy goes into the
// existing element when both belong to one context, so that Python objects of the
// element see the change, as they would for a vector of values.
void assignAt(V& v, size_t i, const MsgPtr& src)
{
  // Contexts are compared by address, so two contexts with equal settings still count as
  // different. In the else branch the slot gets a new object, and a Python object obtained earlier
  // from v[i] keeps the old message and no longer follows the vector.
  if (&v.items[i]->getHeContext() == &src->getHeContext())
    *v.items[i] = *src;
  else
    v.items[i] = copyMessage(src);
}

// Casts one Python item to a message pointer. pybind11 turns None into an empty pointer here
// instead of raising, so the result can be null and the caller has to test it.
MsgPtr toMessage(const py::handle& item)
{
  try {
    return item.cast<MsgPtr>();
  } catch (const py::cast_error&) {
    // Replaces the general cast error by one that names the Python type: an item 3 in the list
    // gives "got an object of type int".
    throw std::runtime_error("ProtocolMessageVector: expected a ProtocolMessage, got an object of type " +
                             py::str(py::type::handle_of(item).attr("__name__")).cast<std::string>());
  }
}

// Appends copies of the items; on a wrong item the vector is cut back to its
// former length before the error is raised.
void extendFromIterable(V& v, const py::iterable& it)
{
  // Taken before anything is appended. With 3 messages in the vector and a wrong second item, one
  // copy has already been added, and the cut back to 3 removes it.
  const size_t before = v.items.size();
  try {
    // The hint only serves to reserve storage. An iterable that offers none, such as a generator,
    // gives the default 0. A negative result means that asking raised a Python error, which has to
    // be cleared or it would surface in some later call.
    const py::ssize_t hint = PyObject_LengthHint(it.ptr(), 0);
    if (hint < 0)
      PyErr_Clear();
    else
      v.items.reserve(before + static_cast<size_t>(hint));
    // Items are converted and copied one by one as the iterable yields them. An exception raised
    // by the iterable itself, for example inside a generator, ends in the catch below as well.
    for (py::handle item : it) {
      const MsgPtr msg = toMessage(item);
      if (!msg)
        throw std::runtime_error("ProtocolMessageVector: expected a ProtocolMessage, got None");
      v.items.push_back(copyMessage(msg));
    }
  } catch (...) {
    v.items.resize(before);
    // Rethrows the original exception, so that an error of the iterable reaches the Python caller
    // with its own type.
    throw;
  }
}

} // namespace

// Registers both classes without members, so that pybind11 can put their Python names into
// signatures bound afterwards. The base Saveable must be registered before this runs, or pybind11
// refuses the derived class.
void declareProtocolMessages(py::module_& m)
{
  py::class_<V>(m, "ProtocolMessageVector", "A vector (list) of ProtocolMessage objects.");
  py::class_<ProtocolMessage, Saveable, std::shared_ptr<ProtocolMessage>>(
      m, "ProtocolMessage", "A message in a multi-party protocol.");
}

// Overloads of one name are tried in the order of their definition. A ProtocolMessageVector is
// itself iterable, so the forms of the constructor and of extend that take one stand ahead of the
// forms for any iterable; a list or a generator falls through to the latter.
void bindProtocolMessages(py::module_& m)
{
  // Fetches the class object that is already in the module. The cast does not check the template
  // arguments, so they must stay the same as in declareProtocolMessages.
  py::reinterpret_borrow<py::class_<V>>(m.attr("ProtocolMessageVector"))
      .def(py::init<>(), "An empty list.")
      .def(py::init([](const V& other) {
             // Copies message by message. Copying the vector of pointers would make both lists
             // share their elements, and a change through one would show in the other.
             V res;
             res.items.reserve(other.items.size());
             for (const MsgPtr& msg : other.items)
               res.items.push_back(copyMessage(msg));
             return res;
           }),
           py::arg("other"), keep_context_alive<1>(),
           "Copy constructor: copies of the messages of other.\n\n:param other: the list to copy.")
      .def(
          "__repr__",
          [](const V& v) {
            // Prints the messages and not the pointers: two messages a and b give
            // ProtocolMessageVector[a, b], an empty list gives ProtocolMessageVector[].
            std::ostringstream out;
            out << "ProtocolMessageVector[";
            for (size_t i = 0; i < v.items.size(); ++i)
              out << (i == 0 ? "" : ", ") << *v.items[i];
            out << "]";
            return out.str();
          },
          "Return the canonical string representation of this list.")
      .def(
          "append",
          [](V& v, const MsgPtr& x) { v.items.push_back(copyMessage(x)); },
          py::arg("x").none(false), keep_context_alive<1>(),
          "Add a copy of a message to the end of the list.\n\n:param x: the message.\n"
          ":raises TypeError: if x is not a ProtocolMessage.")
      .def(py::init([](const py::iterable& it) {
        V res;
        extendFromIterable(res, it);
        return res;
      }),
           py::arg("items"), keep_context_alive<1>(),
           "A list of copies of the messages.\n\n:param items: the messages.\n"
           ":raises RuntimeError: for an item that is not a ProtocolMessage.")
      .def("clear", [](V& v) { v.items.clear(); }, "Clear the contents.\n\nRaises nothing.")
      .def(
          "extend",
          [](V& v, const V& other) {
            // The copies are collected apart from v because other may be v itself: for
            // v.extend(v), appending inside the loop would invalidate its iterators. A list of two
            // messages ends up with four separate ones, and a failed copy leaves v as it was.
            std::vector<MsgPtr> copies;
            copies.reserve(other.items.size());
            for (const MsgPtr& msg : other.items)
              copies.push_back(copyMessage(msg));
            v.items.insert(v.items.end(), copies.begin(), copies.end());
          },
          py::arg("L"), keep_context_alive<1>(),
          "Extend the list by appending copies of all the messages in the given list.\n\n"
          ":param L: the messages.")
      .def("extend", &extendFromIterable, py::arg("L"), keep_context_alive<1>(),
           "Extend the list by appending copies of all the messages in the given list.\n\n"
           ":param L: the messages.\n"
           ":raises RuntimeError: for an item that is not a ProtocolMessage; the list is then "
           "left as it was.")
      .def(
          "insert",
          [](V& v, py::ssize_t i, const MsgPtr& x) {
            const py::ssize_t n = static_cast<py::ssize_t>(v.items.size());
            // With n = 3, position -1 becomes 2 and the copy lands before the last item, while 3
            // is allowed and appends. Position -4 becomes -1 and raises, where a Python list would
            // clamp it to the front.
            if (i < 0)
              i += n;
            if (i < 0 || i > n)
              throw py::index_error();
            // The copy is made before insert starts to shift elements, so a failed copy leaves the
            // list unchanged.
            v.items.insert(v.items.begin() + i, copyMessage(x));
          },
          py::arg("i"), py::arg("x").none(false), keep_context_alive<1>(),
          "Insert a copy of a message at a given position.\n\n:param i: the position; a negative "
          "one counts from the end.\n:param x: the message.\n"
          ":raises IndexError: for a position outside the list.")
      .def(
          "pop",
          [](V& v) {
            if (v.items.empty())
              throw py::index_error();
            // Moves the pointer, not the message: Python receives the very object that the vector
            // held, and earlier references to it stay valid.
            MsgPtr res = std::move(v.items.back());
            v.items.pop_back();
            return res;
          },
          keep_context_alive<0>(),
          "Remove and return the last item\n\n:raises IndexError: if the list is empty.")
      .def(
          "pop",
          [](V& v, py::ssize_t i) {
            // The position is resolved before any element is touched, so a refused index leaves
            // the list whole.
            const size_t at = wrapIndex(i, v.items.size());
            MsgPtr res = std::move(v.items[at]);
            // Removes the slot that the move above has left empty; if it stayed, later calls would
            // dereference a null pointer.
            v.items.erase(v.items.begin() + static_cast<py::ssize_t>(at));
            return res;
          },
          py::arg("i"), keep_context_alive<0>(),
          "Remove and return the item at index ``i``\n\n:param i: the position; a negative one "
          "counts from the end.\n:raises IndexError: for a position outside the list.")
      .def("__setitem__",
           [](V& v, py::ssize_t i, const MsgPtr& x) {
             // Goes through assignAt, so within one context v[i] = x changes the existing object.
             // Slice assignment differs: it puts new objects into the slots.
             assignAt(v, wrapIndex(i, v.items.size()), x);
           },
           py::arg(), py::arg().none(false), keep_context_alive<1>())
      .def(
          "__getitem__",
          [](const V& v, const py::slice& s) {
            // The step is unsigned, so a negative one works by wrap-around in start += step. For
            // v[::-1] on 3 items, start is 2 and len is 3, and the loop visits 2, 1 and 0; len
            // ends the loop, not stop.
            size_t start = 0, stop = 0, step = 0, len = 0;
            // A false result means that a Python error is already pending, as for a step of 0;
            // error_already_set carries it to the caller.
            if (!s.compute(v.items.size(), &start, &stop, &step, &len))
              throw py::error_already_set();
            V res;
            res.items.reserve(len);
            for (size_t k = 0; k < len; ++k, start += step)
              res.items.push_back(copyMessage(v.items[start]));
            return res;
          },
          py::arg("s"), keep_context_alive<0>(), "Retrieve list elements using a slice object")
      .def(
          "__setitem__",
          [](V& v, const py::slice& s, const V& value) {
            size_t start = 0, stop = 0, step = 0, len = 0;
            if (!s.compute(v.items.size(), &start, &stop, &step, &len))
              throw py::error_already_set();
            // The lengths must agree, so this assignment cannot grow or shrink the vector as it
            // could a Python list: on 5 items, v[1:3] takes exactly 2 messages.
            if (len != value.items.size())
              throw std::runtime_error(
                  "Left and right hand size of slice assignment have different sizes!");
            // Copies first, so that a failure leaves the vector as it was.
            std::vector<MsgPtr> copies;
            copies.reserve(len);
            // Copying everything first also covers value being v itself: v[::-1] = v reverses the
            // list, since no slot is overwritten before its message has been copied.
            for (const MsgPtr& msg : value.items)
              copies.push_back(copyMessage(msg));
            for (size_t k = 0; k < len; ++k, start += step)
              v.items[start] = std::move(copies[k]);
          },
          keep_context_alive<1>(), "Assign list elements using a slice object")
      .def(
          "__delitem__",
          [](V& v, py::ssize_t i) {
            // Gives up only the vector's share of the message; a Python object that still refers
            // to it keeps it alive.
            v.items.erase(v.items.begin() +
                          static_cast<py::ssize_t>(wrapIndex(i, v.items.size())));
          },
          "Delete the list elements at index ``i``")
      .def(
          "__delitem__",
          [](V& v, const py::slice& s) {
            size_t start = 0, stop = 0, step = 0, len = 0;
            if (!s.compute(v.items.size(), &start, &stop, &step, &len))
              throw py::error_already_set();
            // Marks positions instead of erasing in the loop, since each erase would shift the
            // later positions, and a slice may also run backwards. On 5 items, v[::2] marks 0, 2
            // and 4, so 1 and 3 are kept.
            std::vector<bool> drop(v.items.size(), false);
            for (size_t k = 0; k < len; ++k, start += step)
              drop[start] = true;
            std::vector<MsgPtr> kept;
            kept.reserve(v.items.size() - len);
            // The survivors keep their order and their identity, because only pointers are moved.
            for (size_t k = 0; k < v.items.size(); ++k)
              if (!drop[k])
                kept.push_back(std::move(v.items[k]));
            v.items = std::move(kept);
          },
          "Delete list elements using a slice object")
      .def(
          "__getitem__",
          [](const V& v, py::ssize_t i) { return v.items[wrapIndex(i, v.items.size())]; },
          keep_context_alive<0>())
      // Iterates over a snapshot of the elements: changing the vector while a loop
      // runs over it must not leave the loop on freed storage.
      .def("__iter__",
           [](const V& v) {
             py::list elements(v.items.size());
             for (size_t i = 0; i < v.items.size(); ++i) {
               // Casting the shared pointer hands out the element itself, so a change made to it
               // in a loop body shows in the vector.
               elements[i] = py::cast(v.items[i]);
               // The result of __iter__ is an iterator and not a message, and no context policy
               // stands on it, so each element is tied to its context here.
               tieToContext(elements[i]);
             }
             // The iterator holds a reference to the list, which keeps the snapshot alive after
             // this function returns.
             return py::iter(elements);
           })
      .def(
          "__bool__", [](const V& v) { return !v.items.empty(); },
          "Check whether the list is nonempty")
      .def("__len__", [](const V& v) { return v.items.size(); });

  // Adds construction and read access to the class made by declareProtocolMessages, with the same
  // base and holder as there. A new message is empty; its content comes from loading or from a
  // protocol round.
  py::reinterpret_borrow<py::class_<ProtocolMessage, Saveable, std::shared_ptr<ProtocolMessage>>>(
      m.attr("ProtocolMessage"))
      .def(py::init([](const HeContext& he) { return std::make_shared<ProtocolMessage>(he); }),
           py::arg("he"), keep_context_alive<1>(), R"(Construct an empty ProtocolMessage.

The message keeps its context alive. Fill it with load_from_buffer() or
load_from_file() to receive a message that another participant saved.

:param he: the context of the receiving participant.
:type he: HeContext
:raises RuntimeError: if the backend of he has no multi-party protocols.)")
      .def("get_protocol_type", &ProtocolMessage::getProtocolType,
           "Get the protocol type of the protocol of this message.\n\nRaises nothing.")
      .def("get_source_participant_id", &ProtocolMessage::getSourceParticipantId,
           R"(Get the source participant ID of this message.

The protocols accept a message only from a participant that the configuration
expects; the ID written in a message is not proof of who sent it, so authenticating
the transport between participants is the application's job.

Raises nothing.)")
      .def("get_destination_role", &ProtocolMessage::getDestinationRole,
           "Get the destination role of this message.\n\nRaises nothing.")
      .def("get_to_be_received_on_round", &ProtocolMessage::getToBeReceivedOnRound,
           "Get the round number in which this message is to be received by the destination."
           "\n\nRaises nothing.")
      .def("get_metadata_as_string", &ProtocolMessage::getMetadataAsString,
           py::arg("single_line"), R"(Returns the metadata of this protocol message object as a string.

:param single_line: Whether to print the metadata in a single line.
:type single_line: bool
:rtype: str

Raises nothing.)");
}

} // namespace norvanta::python
