// The aggregate queries of the encrypted table and their post-processing. A query
// runs on ciphertexts and returns encrypted fields; the holder of the secret key
// turns them into numbers. The filtered average and deviation return a FieldVector,
// the whole-column forms a tuple with the table's row count; each post-processing
// member takes the form its query returns.

#include "PyBindings.h"
#include "PyContextTie.h"

#include "norvanta/db/ComparisonType.h"
#include "norvanta/db/Field.h"
#include "norvanta/db/Table.h"
#include "norvanta/base/Saveable.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

namespace {

using TableClass = py::class_<Table, Saveable, std::shared_ptr<Table>>;

// A new Python object owning `value`, keeping its context alive.
template <typename T>
py::object tied(T&& value)
{
  // The move policy makes pybind11 construct a new Python-owned object from the value's contents.
  // It does so for an lvalue too, so pass only a result that is not used afterwards. A Field
  // becomes a Field object and a vector of fields becomes one object holding them all.
  py::object o = py::cast(std::forward<T>(value), py::return_value_policy::move);
  // The tie needs the finished Python object, hence the order. Should it throw, o releases its
  // reference and the new object is freed with it.
  tieToContext(o);
  return o;
}

// The text begins and ends with a line break because postProcessDoc puts it between two other
// pieces. Its four-space indent matches the raw docstrings, so that Python's docstring cleaning
// strips the same margin from every line.
constexpr const char* secretKeyNote =
    "\n    This function assumes that the HeContext stored in this Table object contains the"
    "\n    secret key.\n";

// Joins the summary, the secret key note and the parameter section into one docstring. The
// parameter text is expected to start with a line break and to carry its own indent, as the raw
// strings below do.
std::string postProcessDoc(const std::string& what, const std::string& params)
{
  // The line break after the summary and the one opening the note together make a blank line, and
  // so do the end of the note and the start of params. The first + has a std::string operand,
  // which is what lets the literals be joined at all.
  return "\n    " + what + "\n" + secretKeyNote + params;
}

} // namespace

// Must run after the class has been added to the module; otherwise the attribute lookup raises
// AttributeError and the import fails. The members follow one pattern: a query lambda calls the
// table and wraps the encrypted result with tied, while the matching post-processing member is
// bound directly to the library method and returns a plain number.
void bindTableQueries(py::module_& m)
{
  // Reopens the class that bindTable created, so each def below adds to the same Python type.
  // reinterpret_borrow takes its own reference but checks no type, so nothing reports a mismatch
  // if the base or holder in TableClass stops agreeing with the original declaration.
  auto c = py::reinterpret_borrow<TableClass>(m.attr("Table"));

  // The docstrings must outlive the module.
  static const std::string sumDoc = postProcessDoc(
      "Applies post-processing on the result of a sum_query and returns the sum value.", R"(
    :param query_res: The result of sum_query().
    :type query_res: Field
    :rtype: float
    :raises ValueError: if query_res belongs to another context than the table.
    :raises RuntimeError: if query_res holds no tile, or the context has no secret key.
    )");
  // The list of errors is the same as for the plain sum, since this result too is a single
  // encrypted Field. One post-processing member serves both the filtered and the whole-column
  // form.
  static const std::string sumSquaresDoc = postProcessDoc(
      "Applies post-processing on the result of a sum_squares_query and returns the sum "
      "squares value.",
      R"(
    :param query_res: The result of sum_squares_query().
    :type query_res: Field
    :rtype: float
    :raises ValueError: if query_res belongs to another context than the table.
    :raises RuntimeError: if query_res holds no tile, or the context has no secret key.
    )");
  // The only result here returned as an int, not a float. The decrypted number must therefore fit
  // an integer, which is why NaN and values beyond the int range are listed as errors for this
  // member alone.
  static const std::string countDoc = postProcessDoc(
      "Applies post-processing on the result of a count_query and returns the counting result.",
      R"(
    :param query_res: The result of count_query().
    :type query_res: Field
    :rtype: int
    :raises ValueError: if query_res belongs to another context than the table.
    :raises RuntimeError: if query_res holds no tile, the context has no secret key, or
        the decrypted count is no number of rows (beyond the range of an int, or NaN).
    )");
  // Shared by both overloads of the post-processing member, so it describes both input forms. In
  // the tuple form the row count is a plain int and only the sum is encrypted; in the FieldVector
  // form both are encrypted. A sum of 12 with a count of 4 stands for an average of 3 either way.
  static const std::string averageDoc = postProcessDoc(
      "Applies post-processing on the result of an average_query and returns the average "
      "result.",
      R"(
    :param query_res: The result of average_query(): a FieldVector [sum, count] of the
        filtered form, or a tuple (sum, number of rows) of the whole-column form.
    :type query_res: FieldVector or Tuple[Field, int]
    :rtype: float
    :raises ValueError: for a FieldVector of fewer than 2 items.
    )");
  // Sum, sum of squares and count are enough for a deviation without the single values. For the
  // values 1 and 3 they are 4, 10 and 2, and the population variance is 10/2 - (4/2)^2 = 1. The
  // filtered form carries all three encrypted, the whole-column form only the first two.
  static const std::string stdDevDoc = postProcessDoc(
      "Applies post-processing on the result of a standard_deviation_query and returns the "
      "standard deviation result.",
      R"(
    :param query_res: The result of standard_deviation_query(): a FieldVector [sum, sum of
        squares, count] of the filtered form, or a tuple ([sum, sum of squares], number of
        rows) of the whole-column form.
    :type query_res: FieldVector or Tuple[FieldVector, int]
    :rtype: float
    :raises ValueError: for a FieldVector of fewer items than the query returns.
    )");

  // The filtered and the whole-column form of a query are overloads told apart by their number of
  // arguments, as neither has defaults. count_query has just the filtered form, because
  // get_num_of_rows() gives the count of the whole table without encryption.
  c.def(
       "sum_query",
       [](const Table& t, const std::string& fieldToSum, const std::string& fieldToCompare,
          const Field& compareValue, ComparisonType ct) {
         // compare_value binds to a reference, so None matches no overload and ends as a TypeError
         // before the library is called. tied creates Python objects and needs the GIL; if the GIL
         // is ever released for the computation, it must be held again before tied runs.
         return tied(t.sumQuery(fieldToSum, fieldToCompare, compareValue, ct));
       },
       py::arg("field_to_sum"), py::arg("field_to_compare"), py::arg("compare_value"),
       py::arg("ct"), R"(
    Returns the encrypted sum of a column over the rows where another column satisfies
    the comparison with the compare value.

    :param field_to_sum: The column to sum.
    :type field_to_sum: str
    :param field_to_compare: The bit-encoded column to compare.
    :type field_to_compare: str
    :param compare_value: A compare value made by create_compare_value().
    :type compare_value: Field
    :param ct: The comparison.
    :type ct: ComparisonType
    :rtype: Field
    :raises ValueError: for a column to sum that does not exist, or a compare value
        outside the reading of the compared column.
    :raises RuntimeError: for a compare column that does not exist, a table without rows,
        or a comparison other than IS_EQUAL without the inverse optimisation.
    )")
      .def(
          "sum_query",
          [](const Table& t, const std::string& fieldToSum) { return tied(t.sumQuery(fieldToSum)); },
          py::arg("field_to_sum"), R"(
    Returns the encrypted sum of a column.

    :param field_to_sum: The column to sum.
    :type field_to_sum: str
    :rtype: Field
    :raises ValueError: for a column that does not exist.
    :raises RuntimeError: for a table without rows.
    )")
      .def("post_process_sum_query", &Table::postProcessSumQuery, py::arg("query_res"),
           sumDoc.c_str())
      .def(
          "sum_squares_query",
          [](const Table& t, const std::string& sumSquaresField, const std::string& fieldToCompare,
             const Field& compareValue, ComparisonType ct) {
            // The aggregated column comes first and the compared column second. Both are plain
            // strings, so the binding cannot notice when they are swapped; keep this order the
            // same in all filtered queries.
            return tied(t.sumSquaresQuery(sumSquaresField, fieldToCompare, compareValue, ct));
          },
          py::arg("sum_squares_field"), py::arg("field_to_compare"), py::arg("compare_value"),
          py::arg("ct"), R"(
    Returns the encrypted sum of squares of a column over the rows where another column
    satisfies the comparison with the compare value.

    :param sum_squares_field: The column whose squares are summed.
    :type sum_squares_field: str
    :param field_to_compare: The bit-encoded column to compare.
    :type field_to_compare: str
    :param compare_value: A compare value made by create_compare_value().
    :type compare_value: Field
    :param ct: The comparison.
    :type ct: ComparisonType
    :rtype: Field
    :raises ValueError: for a column to square that does not exist, or a compare value
        outside the reading of the compared column.
    :raises RuntimeError: for a compare column that does not exist, a table without rows,
        or a comparison other than IS_EQUAL without the inverse optimisation.
    )")
      .def(
          "sum_squares_query",
          [](const Table& t, const std::string& sumSquaresField) {
            // Gives the same kind of single Field as the filtered form, so
            // post_process_sum_squares_query needs no second overload, unlike the average and the
            // deviation.
            return tied(t.sumSquaresQuery(sumSquaresField));
          },
          py::arg("sum_squares_field"), R"(
    Returns the encrypted sum of squares of a column.

    :param sum_squares_field: The column whose squares are summed.
    :type sum_squares_field: str
    :rtype: Field
    :raises ValueError: for a column that does not exist.
    :raises RuntimeError: for a table without rows.
    )")
      .def("post_process_sum_squares_query", &Table::postProcessSumSquaresQuery,
           py::arg("query_res"), sumSquaresDoc.c_str())
      .def(
          "count_query",
          [](const Table& t, const std::string& fieldToCompare, const Field& compareValue,
             ComparisonType ct) { return tied(t.countQuery(fieldToCompare, compareValue, ct)); },
          py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"), R"(
    Returns the encrypted number of rows where a column satisfies the comparison with the
    compare value.

    :param field_to_compare: The bit-encoded column to compare.
    :type field_to_compare: str
    :param compare_value: A compare value made by create_compare_value().
    :type compare_value: Field
    :param ct: The comparison.
    :type ct: ComparisonType
    :rtype: Field
    :raises ValueError: for a compare value outside the reading of the compared column.
    :raises RuntimeError: for a compare column that does not exist, a table without rows,
        or a comparison other than IS_EQUAL without the inverse optimisation.
    )")
      .def("post_process_count_query", &Table::postProcessCountQuery, py::arg("query_res"),
           countDoc.c_str())
      .def(
          "average_query",
          [](const Table& t, const std::string& averageField, const std::string& fieldToCompare,
             const Field& compareValue, ComparisonType ct) {
            // The two fields travel as one FieldVector, tied once as a whole. Their positions
            // carry the meaning: for matching values 10 and 20 the vector holds the encryptions of
            // 30 and 2, which post-processing turns into 15.
            return tied(t.averageQuery(averageField, fieldToCompare, compareValue, ct));
          },
          py::arg("average_field"), py::arg("field_to_compare"), py::arg("compare_value"),
          py::arg("ct"), R"(
    Returns the encrypted sum and count of a column over the rows where another column
    satisfies the comparison with the compare value, for post_process_average_query().

    :param average_field: The column to average.
    :type average_field: str
    :param field_to_compare: The bit-encoded column to compare.
    :type field_to_compare: str
    :param compare_value: A compare value made by create_compare_value().
    :type compare_value: Field
    :param ct: The comparison.
    :type ct: ComparisonType
    :return: [sum, count].
    :rtype: FieldVector
    :raises ValueError: for a column to average that does not exist, or a compare value
        outside the reading of the compared column.
    :raises RuntimeError: as sum_query() and count_query().
    )")
      .def(
          "average_query",
          [](const Table& t, const std::string& averageField) {
            // The pair is given a name so that its field can be moved out while the count is read
            // separately. The count is an unencrypted int, so whoever receives the tuple can read
            // the number of rows.
            std::pair<Field, int> res = t.averageQuery(averageField);
            // The field is tied, not the tuple, because callers often unpack the tuple and keep
            // only the field. Moving first leaves second untouched, so the unspecified order in
            // which the arguments are evaluated does no harm. When the tuple is passed back,
            // pybind11 converts it to the std::pair that the second post-processing overload
            // takes.
            return py::make_tuple(tied(std::move(res.first)), res.second);
          },
          py::arg("average_field"), R"(
    Returns the encrypted sum of a column and the number of rows, for
    post_process_average_query().

    :param average_field: The column to average.
    :type average_field: str
    :return: (sum, number of rows).
    :rtype: Tuple[Field, int]
    :raises ValueError: for a column that does not exist.
    :raises RuntimeError: for a table without rows.
    )")
      .def("post_process_average_query",
           py::overload_cast<const std::vector<Field>&>(&Table::postProcessAverageQuery, py::const_),
           py::arg("query_res"), averageDoc.c_str())
      .def("post_process_average_query",
           py::overload_cast<const std::pair<Field, int>&>(&Table::postProcessAverageQuery,
                                                           py::const_),
           py::arg("query_res"), averageDoc.c_str())
      .def(
          "standard_deviation_query",
          [](const Table& t, const std::string& stdDevField, const std::string& fieldToCompare,
             const Field& compareValue, ComparisonType ct) {
            // The count is the last item here, at index 2, while in the average's vector it is at
            // index 1. The two results are therefore not interchangeable, and each belongs with
            // its own post-processing member.
            return tied(t.standardDeviationQuery(stdDevField, fieldToCompare, compareValue, ct));
          },
          py::arg("std_dev_field"), py::arg("field_to_compare"), py::arg("compare_value"),
          py::arg("ct"), R"(
    Returns the encrypted sum, sum of squares and count of a column over the rows where
    another column satisfies the comparison with the compare value, for
    post_process_std_dev_query().

    :param std_dev_field: The column.
    :type std_dev_field: str
    :param field_to_compare: The bit-encoded column to compare.
    :type field_to_compare: str
    :param compare_value: A compare value made by create_compare_value().
    :type compare_value: Field
    :param ct: The comparison.
    :type ct: ComparisonType
    :return: [sum, sum of squares, count].
    :rtype: FieldVector
    :raises ValueError: for a column that does not exist, or a compare value outside
        the reading of the compared column.
    :raises RuntimeError: as sum_query() and count_query().
    )")
      .def(
          "standard_deviation_query",
          [](const Table& t, const std::string& stdDevField) {
            // Here the first half of the pair is itself a vector, [sum, sum of squares], so the
            // Python result is nested. A column holding 1 and 3 gives ([4, 10], 2), with the inner
            // two encrypted.
            std::pair<std::vector<Field>, int> res = t.standardDeviationQuery(stdDevField);
            // The vector is moved as a whole and becomes one Python object with one tie. Keep the
            // tuple at exactly two items, vector then int, because the pair overload of
            // post_process_std_dev_query accepts no other shape.
            return py::make_tuple(tied(std::move(res.first)), res.second);
          },
          py::arg("std_dev_field"), R"(
    Returns the encrypted sum and sum of squares of a column and the number of rows, for
    post_process_std_dev_query().

    :param std_dev_field: The column.
    :type std_dev_field: str
    :return: ([sum, sum of squares], number of rows).
    :rtype: Tuple[FieldVector, int]
    :raises ValueError: for a column that does not exist.
    :raises RuntimeError: for a table without rows.
    )")
      .def("post_process_std_dev_query",
           py::overload_cast<const std::vector<Field>&>(&Table::postProcessStdDevQuery, py::const_),
           py::arg("query_res"), stdDevDoc.c_str())
      .def("post_process_std_dev_query",
           py::overload_cast<const std::pair<std::vector<Field>, int>&>(
               &Table::postProcessStdDevQuery, py::const_),
           py::arg("query_res"), stdDevDoc.c_str());
}

} // namespace norvanta::python
