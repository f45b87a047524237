// ProtocolType, Protocol, InitProtocol and DecryptProtocol: a participant's side of
// multi-party key generation and decryption, driven round by round from Python.

#include "PyBindings.h"
#include "PyCheckedEnum.h"
#include "PyContextTie.h"
#include "PyConversions.h"
#include "PyProtocolMessageVector.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/math/protocol/DecryptProtocol.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/protocol/InitProtocol.h"
#include "norvanta/math/protocol/Protocol.h"
#include "norvanta/hebase/ProtocolMessage.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// Lets Python take part in multi-party key generation and decryption round by round. Protocol
// carries the interface that InitProtocol and DecryptProtocol share, and these add their
// constructors and, for decryption, the choice of aggregator, the input and the output. The caller
// passes the received messages to execute_next_round, sends on what it finds in the output vector,
// and repeats while needs_another_round is true. executeNextRound stands between the vector of
// shared pointers seen by Python and the plain vectors of messages that the C++ protocol works on:
// it copies both vectors, runs the round and wraps the result again.
bool executeNextRound(const std::shared_ptr<Protocol>& self, ProtocolMessageVector& output,
                      const ProtocolMessageVector& input)
{
  // The protocol takes a vector of message values, while the Python vector holds pointers, so each
  // message is copied. The round therefore cannot alter the caller's input messages.
  std::vector<ProtocolMessage> in;
  in.reserve(input.items.size());
  for (const auto& msg : input.items)
    in.push_back(*msg);
  // The present contents of output go along, so the protocol gets the same vector that a C++
  // caller would pass. Whatever it leaves in out becomes the whole of output.
  std::vector<ProtocolMessage> out;
  out.reserve(output.items.size());
  for (const auto& msg : output.items)
    out.push_back(*msg);

  // Works on the local copies only. If the round throws, output and input still hold what they
  // held before, and the caller can try again with a better message. The two Python arguments may
  // even be the same vector, since their contents were copied apart.
  const bool res = self->executeNextRound(out, in);

  // The output vector keeps the context of its new messages alive (the policy of
  // execute_next_round), as the protocol does.
  std::vector<std::shared_ptr<ProtocolMessage>> wrapped;
  wrapped.reserve(out.size());
  // Moves each message into a shared object of its own, the form in which the vector keeps its
  // elements.
  for (ProtocolMessage& msg : out)
    wrapped.push_back(std::make_shared<ProtocolMessage>(std::move(msg)));
  // Takes effect only after all messages are wrapped, so a failure before this point leaves output
  // unchanged. The elements are new objects: a Python variable set from output[0] before the call
  // keeps the old message and does not follow the new one.
  output.items = std::move(wrapped);
  // False is not an error but tells that messages needed for the round were missing; output has
  // been replaced in that case too.
  return res;
}

} // namespace

// The order of registration matters. The message classes and the enum come before Protocol, whose
// signatures use them, and Protocol comes before the two classes that name it as their base,
// because pybind11 refuses a class with an unregistered base.
void bindProtocols(py::module_& m)
{
  // The message classes are created bare first, so that the signatures below name
  // them; bindProtocolMessages adds their members.
  declareProtocolMessages(m);

  // export_values also places the members at module level, so that Python code can write
  // PROTOCOL_INIT without the name of the enum.
  py::enum_<ProtocolType>(m, "ProtocolType", "An enum specifying the protocol type.")
      .value("PROTOCOL_INIT", PROTOCOL_INIT)
      .value("PROTOCOL_DECRYPT", PROTOCOL_DECRYPT)
      .export_values();
  // By itself a pybind11 enum can be built from an integer that matches no member; this call is
  // there to refuse such values. It gets the enum's name as text, which has to agree with the name
  // registered above.
  refuseValuesOutsideEnum<ProtocolType>(m, "ProtocolType");

  // No constructor is bound, so Python creates a protocol through one of the two derived classes.
  // They use a shared_ptr holder as well, since pybind11 wants a class and its base to agree in
  // this. In execute_next_round the policy index 2 stands for output_messages, counting self as 1,
  // because that vector receives the new messages.
  py::class_<Protocol, Printable, std::shared_ptr<Protocol>>(
      m, "Protocol", "A Protocol for Multi-Party operations between multiple parties.")
      .def("execute_next_round", &executeNextRound, py::arg("output_messages"),
           py::arg("input_messages"), keep_context_alive<2>(),
           R"(Execute the next round of this protocol and generate output messages for the
next round for all parties.

Every input message must come from a participant that the configuration expects on
this round and role, at most one per participant; authenticating the transport
between participants is the application's job.

:param output_messages: Vector of ProtocolMessage objects; filled by the round.
:type output_messages: ProtocolMessageVector
:param input_messages: Vector of ProtocolMessage objects; the messages received for
                       this round.
:type input_messages: ProtocolMessageVector
:returns: A boolean value indicates whether the protocol received all the needed
          messages to execute the next round successfully.
:rtype: bool
:raises ValueError: if an input message is not valid for this round (its sender, role,
                    round or run, or the shares it carries); the round waits for a
                    good one.
:raises RuntimeError: if the round fails: the last round of key generation when the
                      joint keys fail their check (every participant fails it and
                      keeps no key of the run), or a joint decryption whose shares do
                      not fit together.)")
      .def("needs_another_round", &Protocol::needsAnotherRound,
           "Returns true iff this protocol needs another round.\n\nRaises nothing.")
      .def("get_current_round", &Protocol::getCurrentRound, "Returns the current round number."
           "\n\nRaises nothing.")
      .def("get_total_number_of_rounds", &Protocol::getTotalNumberOfRounds,
           "Returns the total number of rounds in the protocol.\n\nRaises nothing.")
      .def("get_roles", &Protocol::getRoles,
           "Returns the roles in the protocol of the current participant.\n\nRaises nothing.")
      .def("is_role", &Protocol::isRole, py::arg("role"),
           R"(Returns true if the current participant has the given role in the protocol.

:param role: the role to check.
:type role: MultiPartyRole
:rtype: bool

Raises nothing.)")
      .def("is_input_message_valid_for_current_round",
           &Protocol::isInputMessageValidForCurrentRound, py::arg("input_message"),
           R"(Returns true if the given message is a valid input message for the current
round (e.g., its destination role matches a role of the current participant).

:param input_message: the message to check.
:type input_message: ProtocolMessage
:rtype: bool

Raises nothing: an invalid message gives False.)")
      .def("get_protocol_type", &Protocol::getProtocolType,
           "Returns the protocol type of this protocol.\n\nRaises nothing.")
      .def("reset_protocol", &Protocol::resetProtocol, "Reset the protocol prior to another use."
           "\n\nRaises nothing.")
      .def("set_verbosity", &Protocol::setVerbosity, py::arg("verbosity"),
           "Sets the verbosity level.\n\n:param verbosity: the level.\n\nRaises nothing.");

  // Adds only a constructor; the rounds are driven through the members of Protocol. The context is
  // taken by non-const reference, unlike in DecryptProtocol, so a run may change the context
  // object that the caller passed in.
  py::class_<InitProtocol, Protocol, std::shared_ptr<InitProtocol>>(
      m, "InitProtocol", "Protocol for initialization of multi-party setting.")
      .def(py::init([](HeContext& he) { return std::make_shared<InitProtocol>(he); }),
           py::arg("he"), keep_context_alive<1>(), R"(Constructor for InitProtocol.

The protocol keeps its context alive.

:param he: The heContext.
:raises RuntimeError: if he is not a multi-party context, or its backend has no
    multi-party protocols.
:raises ValueError: if the configured initiator is not a key owner.)");

  // Adds what a decryption needs besides the rounds. The aggregator ID applies to the next run, so
  // it is to be chosen before that run starts. An input stays set until the protocol lets go of
  // it, and a second set_input before then raises. get_output_vector_double belongs to an input
  // given as a CTile and returns the values as a NumPy array.
  py::class_<DecryptProtocol, Protocol, std::shared_ptr<DecryptProtocol>>(
      m, "DecryptProtocol", "Protocol for multi-party decryption.")
      .def(py::init([](const HeContext& he) { return std::make_shared<DecryptProtocol>(he); }),
           py::arg("he"), keep_context_alive<1>(), R"(Constructor for DecryptProtocol.

The protocol keeps its context alive. A key owner contributes its share to the
decryption of whatever ciphertext reaches it: approving a decryption request (who
holds the ciphertext, who receives the plaintext) is the application's duty.

:param he: The heContext.
:raises RuntimeError: if he is not a multi-party context, or its backend has no
    multi-party protocols.)")
      .def("set_plaintext_aggregator_id", &DecryptProtocol::setPlaintextAggregatorId,
           py::arg("id"),
           R"(Sets the ID of the plaintext-aggregator for the next run of the protocol (see
MultiPartyRole.MP_PLAINTEXT_AGGREGATOR).

:param id: the ID of the participant that obtains the plaintext.
:type id: int
:raises ValueError: if id is this participant's and it is not a key owner: a
    plaintext-aggregator must be one.)")
      .def("get_plaintext_aggregator_id", &DecryptProtocol::getPlaintextAggregatorId,
           R"(Returns the ID of the plaintext-aggregator for the next run of the protocol.

:rtype: int

Raises nothing.)")
      .def(
          "set_input", [](DecryptProtocol& self, const CTile& input) { self.setInput(input); },
          py::arg("input"), R"(Set the encrypted input to decrypt.

:param input: the ciphertext to decrypt.
:type input: CTile.
:raises RuntimeError: if an input is already set.
:raises ValueError: if input is empty or belongs to another context than the protocol.)")
      .def(
          "get_output_vector_double",
          [](const DecryptProtocol& self) { return vectorDoubleToNumpy(self.getOutputVectorDouble()); },
          R"(Get the decrypted output. Should be used only if the input was set using
set_input(CTile).

:rtype: numpy.ndarray[numpy.float64]
:raises RuntimeError: if the input was not set with set_input(CTile).)");
}

} // namespace norvanta::python
