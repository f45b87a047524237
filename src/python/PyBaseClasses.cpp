// The base classes that the HE-context classes derive from or take as arguments:
// Saveable, JsonBasedParameters, PublicFunctions, BootstrapConfig, Tile,
// MultiPartyConfig and the developer flags. Each gets its class object at its fixed
// place in the registration order and the members that the classes of this module
// rely on; the fuller Python interfaces of these classes grow here.

#include "PyBindings.h"

#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/MultiPartyConfig.h"
#include "norvanta/hebase/PublicFunctions.h"
#include "norvanta/hebase/Tile.h"
#include "norvanta/hebase/utils/InternalFlags.h"
#include "norvanta/hebase/utils/JsonBasedParameters.h"
#include "norvanta/hebase/utils/Saveable.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace norvanta::python {

void bindSaveable(py::module_& m)
{
  py::class_<Saveable, SaveableBasic, std::shared_ptr<Saveable>>(m, "Saveable")
      .def("get_class_name", &Saveable::getClassNameImpl,
           "Returns the name under which this object's class is saved.")
      .def("save_to_file", &Saveable::saveToFile, py::arg("file_name"),
           R"(Saves this object into a file and returns the number of bytes written.

:param file_name: the file to write.
:rtype: int)")
      .def(
          "load_from_file",
          [](Saveable& self, const std::string& fileName) { return self.loadFromFile(fileName); },
          py::arg("file_name"),
          R"(Loads this object from a file and returns the number of bytes read.

:param file_name: the file to read.
:rtype: int)");
}

void bindJsonBasedParameters(py::module_& m)
{
  using J = JsonBasedParameters;
  py::class_<J, Printable, std::shared_ptr<J>>(m, "JsonBasedParameters")
      .def("set_bool", &J::setBool, py::arg("key"), py::arg("value"))
      .def("get_bool", &J::getBool, py::arg("key"))
      .def("set_int", &J::setInt, py::arg("key"), py::arg("value"))
      .def("get_int", &J::getInt, py::arg("key"))
      .def("set_string", &J::setString, py::arg("key"), py::arg("value"))
      .def("get_string", &J::getString, py::arg("key"));
}

void bindBootstrapConfig(py::module_& m)
{
  py::enum_<BootstrapRange>(m, "BootstrapRange")
      .value("DEFAULT_RANGE", DEFAULT_RANGE)
      .value("UNIT_RANGE", UNIT_RANGE)
      .value("EXTENDED_RANGE", EXTENDED_RANGE)
      .export_values();
  py::class_<BootstrapConfig, std::shared_ptr<BootstrapConfig>>(m, "BootstrapConfig")
      .def(py::init<>())
      .def_readwrite("target_chain_index", &BootstrapConfig::targetChainIndex)
      .def_readwrite("min_chain_index_for_bootstrapping",
                     &BootstrapConfig::minChainIndexForBootstrapping)
      .def_readwrite("range", &BootstrapConfig::range);
}

void bindPublicFunctions(py::module_& m)
{
  py::enum_<RotationSetType>(m, "RotationSetType")
      .value("NO_ROTATIONS", NO_ROTATIONS)
      .value("DEFAULT_ROTATIONS", DEFAULT_ROTATIONS)
      .value("CUSTOM_ROTATIONS", CUSTOM_ROTATIONS)
      .export_values();
  py::enum_<ConjugationSupport>(m, "ConjugationSupport")
      .value("CONJUGATION_SUPPORT_FALSE", CONJUGATION_SUPPORT_FALSE)
      .value("CONJUGATION_SUPPORT_DEFAULT", CONJUGATION_SUPPORT_DEFAULT)
      .value("CONJUGATION_SUPPORT_TRUE", CONJUGATION_SUPPORT_TRUE)
      .export_values();
  py::class_<PublicFunctions, JsonBasedParameters, std::shared_ptr<PublicFunctions>>(
      m, "PublicFunctions")
      .def(py::init<>());
}

void bindInternalFlags(py::module_& m)
{
  py::class_<InternalFlags, JsonBasedParameters, std::shared_ptr<InternalFlags>>(m,
                                                                                 "InternalFlags");
  m.def("norvanta_internal_flags", &norvantaInternalFlags, py::return_value_policy::reference,
        "Returns internal flags that control various settings.");
}

void bindTile(py::module_& m)
{
  py::class_<Tile, Saveable, std::shared_ptr<Tile>>(m, "Tile")
      .def("set_scale", &Tile::setScale, py::arg("scale"))
      .def("get_scale", &Tile::getScale)
      .def("reduce_chain_index", &Tile::reduceChainIndex)
      .def("set_chain_index", &Tile::setChainIndex, py::arg("chain_index"))
      .def("get_chain_index", &Tile::getChainIndex)
      .def("slot_count", &Tile::slotCount);
}

void bindMultiPartyConfig(py::module_& m)
{
  py::class_<MultiPartyConfig, std::shared_ptr<MultiPartyConfig>>(m, "MultiPartyConfig")
      .def(py::init<>())
      .def_readwrite("participant_id", &MultiPartyConfig::participantId)
      .def_readwrite("key_owners_ids", &MultiPartyConfig::keyOwnersIds)
      .def_readwrite("initiator_id", &MultiPartyConfig::initiatorId)
      .def_readwrite("aggregator_id", &MultiPartyConfig::aggregatorId);
}

} // namespace norvanta::python
