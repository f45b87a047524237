// MultiPartyRole and MultiPartyConfig: a participant's place in a multi-party
// set-up, handed to a configuration requirement.

#include "PyBindings.h"
#include "PyCheckedEnum.h"
#include "PyConversions.h"
#include "PyIntVectors.h"

#include "norvanta/hebase/MultiPartyConfig.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

// Registers the enum first, then the configuration class. The three single ids are plain
// read-write attributes, while the key owner list goes through a setter and getter pair because it
// crosses as a numpy array. Attribute writes are not checked against one another here, so an id
// can be set before or after the key owner list.
void bindMultiPartyConfig(py::module_& m)
{
  // export_values also places each enumerator on the module itself, so MP_KEY_OWNER is reachable
  // both there and under MultiPartyRole. A new role must therefore not share a name with another
  // module attribute.
  py::enum_<MultiPartyRole>(m, "MultiPartyRole", "Roles of participants in multi-party protocols.")
      .value("MP_KEY_OWNER", MP_KEY_OWNER)
      .value("MP_INITIATOR", MP_INITIATOR)
      .value("MP_AGGREGATOR", MP_AGGREGATOR)
      .value("MP_CIPHERTEXT_HOLDER", MP_CIPHERTEXT_HOLDER)
      .value("MP_PLAINTEXT_AGGREGATOR", MP_PLAINTEXT_AGGREGATOR)
      .export_values();
  // On its own, py::enum_ builds an object from an integer that matches no enumerator, such as
  // MultiPartyRole(99). This call follows the registration and is given the same Python name.
  refuseValuesOutsideEnum<MultiPartyRole>(m, "MultiPartyRole");

  using C = MultiPartyConfig;
  // A plain value holder: each Python object owns its configuration; requirements
  // take copies of it.
  py::class_<C>(m, "MultiPartyConfig",
                "A configuration of the Multi-Party setup via various parameters.")
      .def(py::init<>(), "Constructs an empty configuration; set the participant, key "
                         "owners, initiator and aggregator ids before use.\n\nRaises nothing.")
      .def_readwrite("participant_id", &C::participantId, "Id of this participant."
                     "\n\n:raises TypeError: when set to anything but an integer of 32 bits.")
      .def(
          "set_key_owners_ids",
          [](C& self, const NumpyArray<int32_t>& ids) { self.keyOwnersIds = numpyToVectorInt(ids); },
          py::arg().noconvert(),
          R"(set_key_owners_ids(self, vals)

Sets the IDs of the key owners (see MultiPartyRole.MP_KEY_OWNER).

:param vals: list of IDs
:type vals: numpy.ndarray[numpy.int32]
:raises ValueError: if an ID is not a whole number or does not fit in 32 bits.
    )")
      .def(
          "set_key_owners_ids",
          [](C& self, const py::object& ids) {
            // pybind11 tries overloads in the order they are defined, and a py::object parameter
            // accepts whatever it is given, so this overload must stay after the int32 array one
            // or it would take those arrays too. The assignment replaces the whole list rather
            // than adding to it, and it runs only once the conversion has succeeded: a list that
            // is refused leaves the previous ids in place.
            self.keyOwnersIds = toExactIntVector(ids, "set_key_owners_ids");
          },
          py::arg())
      .def(
          "get_key_owners_ids", [](const C& self) { return vectorIntToNumpy(self.keyOwnersIds); },
          R"(Returns the IDs of the key owners (see MultiPartyRole.MP_KEY_OWNER).

    :rtype: numpy.ndarray[numpy.int32]

    Raises nothing.
    )")
      .def_readwrite("initiator_id", &C::initiatorId,
                     "The ID of the initiator (see MultiPartyRole.MP_INITIATOR)."
                     "\n\n:raises TypeError: when set to anything but an integer of 32 bits.")
      .def_readwrite("aggregator_id", &C::aggregatorId,
                     "The ID of the aggregator (see MultiPartyRole.MP_AGGREGATOR)."
                     "\n\n:raises TypeError: when set to anything but an integer of 32 bits.")
      .def("num_key_owners", &C::numKeyOwners, R"(Returns the number of key owners.

    :rtype: int.

    Raises nothing.
    )")
      .def("is_key_owner", &C::isKeyOwner, R"(Returns whether this participant is a key owner.

    :rtype: boolean.

    Raises nothing.
    )")
      .def("is_initiator", &C::isInitiator, R"(Returns whether this participant is the initiator.

    :rtype: boolean.

    Raises nothing.
    )")
      .def("is_aggregator", &C::isAggregator, R"(Returns whether this participant is the aggregator.

    :rtype: boolean.

    Raises nothing.
    )")
      .def("is_id_key_owner", &C::isIdKeyOwner, py::arg("id"),
           R"(Returns whether the given ID is the ID of a key owner.

    :param id: The ID to check.
    :rtype: boolean.
    :raises TypeError: if id is not an integer of 32 bits.
    )");
}

} // namespace norvanta::python
