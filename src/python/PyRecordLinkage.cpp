// Record linkage, configuration and rules: what both parties agree on before they
// link their records. The protocol classes follow in PyRecordLinkageManager.cpp.

#include "PyBindings.h"
#include "PyCheckedEnum.h"
#include "PyConversions.h"

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRule.h"
#include "er/RecordLinkageRuleType.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

namespace {

using er::RecordLinkageConfig;
using er::RecordLinkageRule;
using er::RecordLinkageRuleType;

// Exposes to Python what two parties settle before they link records: a configuration with the
// field names and the min-hash tuning, and a rule that says for each field how it is compared. The
// configuration is filled first. A rule is then built from it and keeps its own copy, so that
// later changes to the configuration do not reach the rule, and the rule accepts only field names
// found in that copy. bindRecordLinkage at the end is the entry point and runs the binders in the
// order in which their types depend on each other.
void bindRecordLinkageConfig(py::module_& m)
{
  // Both band numbers are set in one call because the limit applies to their product: 20 bands of
  // 5 hashes take 100 permutations. A refused call to this setter or to set_records_fields leaves
  // the configuration unchanged, so a Python caller can catch the error and go on with the old
  // values.
  py::class_<RecordLinkageConfig, Printable, std::shared_ptr<RecordLinkageConfig>>(
      m, "RecordLinkageConfig", R"(
    RecordLinkageConfig class with record field definitions and various tunings of the
    Record-Linkage algorithm and heuristics.
    )")
      .def(py::init<>(), R"(
    Construct a new RecordLinkageConfig object.

    Raises nothing.
    )")
      .def(py::init<const RecordLinkageConfig&>(), py::arg("src"), R"(
    Copy c'tor.

    :param src: The configuration to copy.
    :type src: RecordLinkageConfig
    :raises TypeError: if src is not a RecordLinkageConfig.
    )")
      .def("set_verbosity", &RecordLinkageConfig::setVerbosity, py::arg("verbosity"), R"(
    Set the verbosity level

    :param verbosity: Verbosity level
    :type verbosity: Verbosity
    :raises TypeError: if verbosity is not a Verbosity.
    )")
      .def("get_verbosity", &RecordLinkageConfig::getVerbosity, R"(
    Get the Verbosity level.

    :rtype: Verbosity

    Raises nothing.
    )")
      .def("set_num_bands_and_size_bands", &RecordLinkageConfig::setNumBandsAndSizeBands,
           py::arg("num_bands"), py::arg("size_bands"), R"(
    Set the number of bands and the number of hashes per band, used by the min-hash
    algorithm.

    :param num_bands: The number of bands.
    :type num_bands: int
    :param size_bands: The number of hashes per band.
    :type size_bands: int
    :raises ValueError: if num_bands or size_bands is below 1, or their product passes
        the largest number of MinHash permutations a configuration holds; the
        configuration is then unchanged.
    )")
      .def("get_num_bands", &RecordLinkageConfig::getNumBands, R"(
    Get the number of bands used by the min-hash algorithm

    :rtype: int

    Raises nothing.
    )")
      .def("get_size_bands", &RecordLinkageConfig::getSizeBands, R"(
    Get the number of hashes per band used by the min-hash algorithm

    :rtype: int

    Raises nothing.
    )")
      .def(
          "set_records_fields",
          [](RecordLinkageConfig& self, const py::list& fieldsNames, const py::str& nameField) {
            // The names are gathered before the configuration is touched, so an item whose str()
            // raises leaves it as it was. Their order is kept, since the CSV files of both parties
            // are read by it.
            std::vector<std::string> names;
            names.reserve(fieldsNames.size());
            // Applies Python's str() to each item, so the list ["name", 7] yields "name" and "7".
            // The name field gets no such conversion: its parameter type py::str asks for a string
            // from the start.
            for (const py::handle item : fieldsNames)
              names.push_back(py::str(item).cast<std::string>());
            // The name field has to appear among the converted names, so a list item 7 is matched
            // by the name field "7".
            self.setRecordsFields(names, nameField.cast<std::string>());
          },
          py::arg("fields_names"), py::arg("name_field_name"), R"(
    Set the field names.

    :param fields_names: Both players CSV files contain these fields by the order given
        here. Items that are not str are converted with str().
    :type fields_names: list
    :param name_field_name: The name of the name field used by some specific name
        related heuristics.
    :type name_field_name: str
    :raises RuntimeError: "fieldsNames is empty." or "titleOfNameField doesn't appear
        in fieldsNames."; the configuration is then unchanged.
    )")
      .def(
          "get_fields_names",
          [](const RecordLinkageConfig& self) {
            // Each call builds a new Python list. Appending to it does not change the
            // configuration; that takes a call to set_records_fields.
            py::list res;
            for (const std::string& name : self.getFieldsNames())
              res.append(py::str(name));
            return res;
          },
          R"(
    Get the fields names in order

    :rtype: list

    Raises nothing.
    )")
      .def("get_name_field_name", &RecordLinkageConfig::getNameFieldName, R"(
    Get the name of the name field (used by some specific name related heuristics).

    :rtype: str

    Raises nothing.
    )")
      .def("is_fully_initialized", &RecordLinkageConfig::isFullyInitialized, R"(
    Returns true if all required fields are set

    :rtype: bool

    Raises nothing.
    )")
      .def(
          "__repr__",
          [](const RecordLinkageConfig& self) {
            // debugPrint writes to a stream, and printToString supplies one and returns the text.
            // The level passed is always VERBOSITY_REGULAR and not the one given to set_verbosity.
            return printToString([&](std::ostream& out) {
              self.debugPrint("RecordLinkageConfig", VERBOSITY_REGULAR, out);
            });
          },
          R"(
    Prints the RecordLinkageConfig's content.
    )");
}

// Runs before bindRecordLinkageRule, so that the signature of set_field can show the Python name
// of the enum. Of the three types, only RL_RULE_SIMILAR makes use of the shingles weight and size,
// and RL_RULE_NONE is what every field of a new rule starts with.
void bindRecordLinkageRuleType(py::module_& m)
{
  // The members are exported to module level too, where the prefix RL_RULE_ keeps them apart from
  // other names.
  py::enum_<RecordLinkageRuleType>(
      m, "RecordLinkageRuleType",
      "Rule types for the Privacy-Preserving Record-Linkage (PPRL) protocol.")
      .value("RL_RULE_EQUAL", er::RL_RULE_EQUAL)
      .value("RL_RULE_SIMILAR", er::RL_RULE_SIMILAR)
      .value("RL_RULE_NONE", er::RL_RULE_NONE)
      .export_values();
  // Refuses an integer that matches none of the three members already when Python builds the enum
  // value; set_field also raises for a type outside the enumeration.
  refuseValuesOutsideEnum<RecordLinkageRuleType>(m, "RecordLinkageRuleType");
}

// The two constructors differ only in the type of their argument: a RecordLinkageConfig starts a
// blank rule, a RecordLinkageRule is copied. RecordLinkageConfig has to be registered by the time
// Python calls the first one, or no argument would convert to it.
void bindRecordLinkageRule(py::module_& m)
{
  // The defaults let a caller write set_field("city", RL_RULE_EQUAL) without shingles numbers.
  // They do not show afterwards: both shingles getters then return -1 for that field, not 1 and 5.
  // With RL_RULE_SIMILAR the weight must lie in 1 to 9 and the size be at least 1, and a refused
  // call leaves the rule unchanged.
  py::class_<RecordLinkageRule, Printable, std::shared_ptr<RecordLinkageRule>>(
      m, "RecordLinkageRule", R"(
    RecordLinkageRule class. Describes a rule in the record linkage process.
    )")
      .def(py::init<const RecordLinkageConfig&>(), py::arg("config"), R"(
    Construct a new RecordLinkageRule object. The rule keeps its own copy of the
    configuration; every field starts with the rule type RL_RULE_NONE.

    :param config: The Record-Linkage configuration with record field definitions and
        various tunings of the Record-Linkage algorithm and heuristics.
    :type config: RecordLinkageConfig
    :raises TypeError: if config is not a RecordLinkageConfig.
    )")
      .def(py::init<const RecordLinkageRule&>(), py::arg("src"), R"(
    Copy c'tor.

    :param src: The rule to copy.
    :type src: RecordLinkageRule
    :raises TypeError: if src is not a RecordLinkageRule.
    )")
      .def("set_field", &RecordLinkageRule::setField, py::arg("field_name"), py::arg("type"),
           py::arg("shingles_weight") = 1, py::arg("shingles_size") = 5, R"(
    Set a rule for a specific field

    :param field_name: the name of the field to be set. The field must appear in the
        RecordLinkageConfig object given to the c'tor
    :type field_name: str
    :param type: The rule type of the field.
    :type type: RecordLinkageRuleType
    :param shingles_weight: The weight of the field's shingles (1 to 9); used by
        RL_RULE_SIMILAR only.
    :type shingles_weight: int
    :param shingles_size: The size of the field's shingles; used by RL_RULE_SIMILAR
        only.
    :type shingles_size: int
    :raises RuntimeError: for an unknown field or a weight outside 1 to 9.
    :raises ValueError: for a shingles size below 1 or a type outside the enumeration.
        The rule is unchanged on any error.
    )")
      .def("get_field_rule_type", &RecordLinkageRule::getFieldRuleType, py::arg("field_name"),
           R"(
    Get the rule type of a given field

    :param field_name: The name of the field.
    :type field_name: str
    :rtype: RecordLinkageRuleType
    :raises RuntimeError: if the field is not one of the configuration's fields.
    )")
      .def("get_field_shingles_weight", &RecordLinkageRule::getFieldShinglesWeight,
           py::arg("field_name"), R"(
    Get the shingles weight generated for a given field (-1 when the field's rule type
    is not RL_RULE_SIMILAR).

    :param field_name: The name of the field.
    :type field_name: str
    :rtype: int
    :raises RuntimeError: if the field is not one of the configuration's fields.
    )")
      .def("get_field_shingles_size", &RecordLinkageRule::getFieldShinglesSize,
           py::arg("field_name"), R"(
    Get the shingles size generated for a given field (-1 when the field's rule type is
    not RL_RULE_SIMILAR).

    :param field_name: The name of the field.
    :type field_name: str
    :rtype: int
    :raises RuntimeError: if the field is not one of the configuration's fields.
    )")
      .def(
          "__repr__",
          [](const RecordLinkageRule& self) {
            // The capture by reference holds because printToString returns the finished text while
            // self is still in use by this call; nothing keeps the lambda for later.
            return printToString([&](std::ostream& out) {
              self.debugPrint("RecordLinkageRule", VERBOSITY_REGULAR, out);
            });
          },
          R"(
    Prints the RecordLinkageRule's content.
    )");
}

} // namespace

// Called with the module being set up. Printable, the base of both the configuration and the rule,
// has to be registered in advance, as pybind11 does not accept an unknown base.
void bindRecordLinkage(py::module_& m)
{
  // pybind11 writes the signature texts at the moment of binding and falls back to the C++ name
  // for a type it does not know yet. Hence the configuration and the enum come before the rule,
  // which takes both as arguments.
  bindRecordLinkageConfig(m);
  bindRecordLinkageRuleType(m);
  bindRecordLinkageRule(m);
  // The protocol classes come last, when the configuration and rule types that they build on are
  // in place.
  bindRecordLinkageProtocol(m);
}

} // namespace norvanta::python
