// The two-party record-linkage protocol: the packages the parties exchange and the
// manager that runs one party's steps in the order the protocol allows.

#include "PyBindings.h"
#include "PyFileName.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

namespace py = pybind11;

namespace norvanta::python {

namespace {

using er::RecordLinkageConfig;
using er::RecordLinkageManager;
using er::RecordLinkagePackage;
using er::RecordLinkageRule;

// Exposes the record-linkage manager and its package to Python, through two binding functions that
// one public function calls. The manager carries a party's records, current rule and protocol
// state, while packages are what travels: an encrypt step returns one, the peer multiplies it by
// its key in place, and a match step takes one from each side. Loading a received package goes
// through a scratch copy. The protocol steps go straight to library methods, which enforce the
// turn order, so the bindings keep no state of their own. The two texts here feed the help of both
// match steps.
const char* const PACKAGE_OWN_DOC =
    "RecordLinkagePackage originated from this RecordLinkageManager after the other "
    "participant applied its secret key to it";
// The arguments of a match step are told apart by origin, not by who sent them last. Say A
// encrypts package P and B applies its key and returns it: at A, that P is package_own. B's
// package Q, on which A has called apply_secret_key_to_records, is package_other. Both now carry
// both keys, and as multiplying a curve point by two scalars gives the same point in either order,
// equal inputs meet as equal points.
const char* const PACKAGE_OTHER_DOC =
    "RecordLinkagePackage originated in the other participant's RecordLinkageManager after "
    "applying this RecordLinkageManager's secret key to it";

// Builds the help of the equal and the similar match step, which differ in the summary alone. The
// caller passes c_str() of a temporary string: it lives until the whole chain of def calls ends,
// and pybind11 copies the text while registering the function, so no pointer to it is left behind.
std::string matchDoc(const std::string& summary)
{
  return "\n    " + summary + R"(

    :param package_own: )" + PACKAGE_OWN_DOC +
         R"(
    :type package_own: RecordLinkagePackage
    :param package_other: )" +
         PACKAGE_OTHER_DOC + R"(
    :type package_other: RecordLinkagePackage
    :raises RuntimeError: when called out of turn, or for a package made under another
        rule than the current one; the manager is then unchanged.
    )";
}

// A package starts either as a copy or empty under a rule, and pybind11 picks the constructor by
// argument type. save_to_buffer is not bound here and has to come from the base class, while
// load_from_buffer is defined anew, which hides a base method of that name.
void bindRecordLinkagePackage(py::module_& m)
{
  // SaveableBasic has to be registered before this runs: pybind11 throws on a base it does not
  // know, which would stop the module's import. The kind of holder must agree with the base's as
  // well.
  py::class_<RecordLinkagePackage, SaveableBasic, std::shared_ptr<RecordLinkagePackage>>(
      m, "RecordLinkagePackage", R"(
    RecordLinkagePackage class. Container for data to be passed between the participants
    in the record linkage protocol. Two parties in two processes pass it as bytes:
    save_to_buffer() on one side, load_from_buffer() into a package made from the same
    rule on the other. Authenticating who sent a package is the application's duty.
    )")
      .def(py::init<const RecordLinkagePackage&>(), py::arg("src"), R"(
    Copy c'tor.

    :param src: The package to copy.
    :type src: RecordLinkagePackage
    :raises TypeError: if src is not a RecordLinkagePackage.
    )")
      .def(py::init<const RecordLinkageRule&>(), py::arg("rule"), R"(
    Constructs an empty package under a copy of the rule, to load a received package into.

    :param rule: The rule of the current iteration.
    :type rule: RecordLinkageRule
    :raises TypeError: if rule is not a RecordLinkageRule.
    )")
      // Loaded into a copy first: bytes left after the package are refused only once
      // it is read, and the package received must then stay as it was.
      .def(
          "load_from_buffer",
          [](RecordLinkagePackage& self, const py::bytes& buf) {
            // The copy brings along what self already holds, its rule included, since the Python
            // caller hands over nothing but the buffer.
            RecordLinkagePackage loaded(self);
            // The helper presents the bytes as a stream and runs the callback on it. With a valid
            // package followed by one extra byte, load succeeds, the helper then throws, and the
            // assignment below is skipped. A load that fails halfway ends the same way, with the
            // partial result confined to the local copy.
            loadWholeFromBytes(buf, [&](std::istream& in) { loaded.load(in); });
            // Assigning into self, rather than returning a new package, keeps the Python object's
            // identity, so other references to it see the loaded content too.
            self = std::move(loaded);
          },
          py::arg("buf"), R"(
    Loads this package from a buffer written by save_to_buffer.

    :param buf: The saved package.
    :type buf: bytes
    :raises RuntimeError: if the buffer holds no valid package, or bytes after it; the
        package is then unchanged.
    )")
      .def(
          "__repr__",
          [](const RecordLinkagePackage& self) {
            // Python calls __repr__ unasked, for instance at the prompt or when printing a list
            // that holds the package, so the verbosity is set here and not left to the caller.
            return printToString([&](std::ostream& out) {
              // The points stand for the records' values: a repr shows the rule and
              // the number of points only.
              self.debugPrint("RecordLinkagePackage", VERBOSITY_LOW, out);
            });
          },
          R"(
    The package's rule and its number of points; never the points themselves.
    )");
}

// Apart from init_records_from_file, the methods are bound as member pointers, so a refusal raised
// by the library reaches Python without any handling here. Under a rule with both kinds of fields
// the equal steps run first, and the similar steps then narrow their matches.
void bindRecordLinkageManager(py::module_& m)
{
  using M = RecordLinkageManager;
  // The unique_ptr holder makes the Python object the sole owner, and no copy constructor or base
  // class is bound, so a manager is neither copied nor saved from Python. In pybind11's numbering
  // the new object is 1 and config is 2, hence the numbers of the keep-alive; an argument added in
  // front of config would shift them.
  py::class_<M, std::unique_ptr<M>>(m, "RecordLinkageManager", R"(
    RecordLinkageManager class for managing the Privacy-Preserving Record-Linkage (PPRL)
    protocol. Each party runs one manager over its own records; the steps of an
    iteration must be called in the protocol's order (get_next_expected_function_name),
    and the reports count blocked records: records that had been matched with more than
    one record. Carrying packages between the parties, and authenticating who sent them,
    is the application's duty.
    )")
      // The library manager refers to its configuration without owning it.
      .def(py::init<const RecordLinkageConfig&>(), py::arg("config"),
           keep_alive_after_call<1, 2>(), R"(
    Construct a new RecordLinkageManager object. The manager keeps the configuration
    alive.

    :param config: The Record-Linkage configuration with record field definitions and
        various tunings of the Record-Linkage algorithm and heuristics.
    :type config: RecordLinkageConfig
    :raises RuntimeError: "RecordLinkageConfig is not fully initialized".
    )")
      .def(
          "init_records_from_file",
          [](M& self, const FileName& csvPath, int numOfSamplesToTake) {
            // The path arrives as a FileName so that Python can give a str or an os.PathLike. The
            // count is handed on as it is: telling -1 from the other negative numbers is left to
            // the library method.
            self.initRecordsFromFile(csvPath, numOfSamplesToTake);
          },
          py::arg("csv_path"), py::arg("num_of_samples_to_take"), R"(
    Reads the records of the csv file and preprocesses them, once per manager.

    :param csv_path: File path of csv file that contains the table records
    :type csv_path: str or os.PathLike
    :param num_of_samples_to_take: Number of records to read. -1 reads all records; 0
        and other negative numbers read none.
    :type num_of_samples_to_take: int
    :raises RuntimeError: "Preprocessor was already initialized" on a second call; for
        a file that cannot be read or a row whose number of columns is not the number of
        fields; naming the empty line that ends the records when records follow it
        (blank lines after it are fine).
    )")
      .def("get_num_of_records", &M::getNumOfRecords, R"(
    Get the number of processed records.

    :rtype: int

    Raises nothing.
    )")
      .def("set_current_rule", &M::setCurrentRule, py::arg("rule"), R"(
    Set a rule for following iteration of the protocol. The manager keeps a copy.

    :param rule: The rule of the iteration.
    :type rule: RecordLinkageRule
    :raises RuntimeError: "RecordLinkageManager::setCurrentRule - called at the middle of
        an iteration run."
    )")
      .def("encrypt_fields_for_equal_rule", &M::encryptFieldsForEqualRule, R"(
    Concatenates the content of the fields that the RL_RULE_EQUAL applies for, hash this
    value, transform it to an EC point and multiply it by the secret key of this
    RecordLinkageManager. The returned package goes to the other party.

    :rtype: RecordLinkagePackage
    :raises RuntimeError: when called out of turn.
    )")
      .def("match_records_by_equal_rule", &M::matchRecordsByEqualRule, py::arg("package_own"),
           py::arg("package_other"),
           matchDoc("Given two doubly encrypted RecordLinkagePackage objects, finds the "
                    "matching records.")
               .c_str())
      .def("encrypt_fields_for_similar_rule", &M::encryptFieldsForSimilarRule, R"(
    If the current rule contains fields with RL_RULE_EQUAL rule type, the following steps
    will be applied only for records with matches from the previous steps, otherwise they
    will be applied to all non-matched records.
    Generate shingles sets for each record, generate min-hash for these shingle sets,
    transform the hashes to EC points and multiply them by the secret key of this
    RecordLinkageManager. The returned package goes to the other party.

    :rtype: RecordLinkagePackage
    :raises RuntimeError: when called out of turn.
    )")
      .def("match_records_by_similar_rule", &M::matchRecordsBySimilarRule,
           py::arg("package_own"), py::arg("package_other"),
           matchDoc("Given two doubly encrypted RecordLinkagePackage objects, finds the "
                    "matching records. If the current rule contains fields with "
                    "RL_RULE_EQUAL rule type, the resulted matches will be intersected with "
                    "the resulting matches from the RL_RULE_EQUAL protocol part.")
               .c_str())
      .def("apply_secret_key_to_records", &M::applySecretKeyToRecords,
           py::arg("package_other"), R"(
    Given a RecordLinkagePackage from the other participant in the protocol, multiplies
    each EC point by by the secret key of this RecordLinkageManager. The package is
    changed in place.

    :param package_other: The package received from the other participant.
    :type package_other: RecordLinkagePackage
    :raises RuntimeError: when called out of turn, or for a package made under another
        rule than the current one; the manager and the package are then unchanged.
    :raises ValueError: for a package holding a value that is not a point of the curve.
    )")
      .def("report_matched_records", &M::reportMatchedRecords,
           py::arg("report_blocked") = false, R"(
    Find and print matching pairs of records from both party's tables. The report goes
    to the process's standard output.

    :param report_blocked: Whether to list also the blocked records (records that had
        been matched with more than one record).
    :type report_blocked: bool
    :return: (the number of listed records, the number of blocked records)
    :rtype: Tuple[int, int]

    Raises nothing.
    )")
      .def("get_num_matched_records", &M::getNumMatchedRecords,
           py::arg("report_blocked") = false, R"(
    Find matching pairs of records from both party's tables.

    :param report_blocked: Whether to count also the blocked records (records that had
        been matched with more than one record) in the first number.
    :type report_blocked: bool
    :return: (the number of matched records, the number of blocked records)
    :rtype: Tuple[int, int]

    Raises nothing.
    )")
      .def("report_matched_records_along_with_other_side_records",
           &M::reportMatchedRecordsAlongWithOtherSideRecords, py::arg("rlm"),
           py::arg("report_blocked") = false, R"(
    Find and print matching pairs of records from both party's tables. This is for
    debugging purposes only, since no side is expected to have access to both
    RecordLinkageManagers. The report goes to the process's standard output.

    :param rlm: The other party's manager.
    :type rlm: RecordLinkageManager
    :param report_blocked: Whether to list also the blocked records.
    :type report_blocked: bool
    :return: (the number of listed records, the number of blocked records)
    :rtype: Tuple[int, int]
    :raises IndexError: if rlm lacks a record that this side matched: a manager of another
        run.
    )")
      .def("get_next_expected_function_name", &M::getNextExpectedFunctionName, R"(
    Get the next expected function to be called according to the current state of this
    RecordLinkageManager and by the protocol.

    :rtype: str

    Raises nothing.
    )");
}

} // namespace

void bindRecordLinkageProtocol(py::module_& m)
{
  // Packages come first because pybind11 writes a function's signature text when def runs: with
  // the manager bound first, its help would show the C++ type name of a package in place of the
  // Python one.
  bindRecordLinkagePackage(m);
  bindRecordLinkageManager(m);
}

} // namespace norvanta::python
