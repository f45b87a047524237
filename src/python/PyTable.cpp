// The encrypted table: built from a typed CSV file, it encrypts compare values,
// compares a bit-encoded column with one into encrypted indicators and multiplies
// another column by them. The aggregate queries are added by bindTableQueries.

#include "PyBindings.h"
#include "PyFileName.h"
#include "PyCheckedEnum.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/db/ComparisonType.h"
#include "norvanta/db/Field.h"
#include "norvanta/db/FieldType.h"
#include "norvanta/db/Table.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/Saveable.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

namespace {

using Indicators = std::vector<std::shared_ptr<Field>>;

// A Python list sharing the library's fields; each keeps its context alive.
py::list sharedFieldList(const Indicators& fields)
{
  // Items keep the order of the vector, so item i belongs to field row i. mult_indicators()
  // depends on that order when such a list is passed back to it. An empty vector gives an empty
  // list.
  py::list res;
  for (const auto& f : fields) {
    // The cast passes the shared_ptr itself, so Python and the library own the same field and no
    // ciphertext is copied here.
    py::object o = py::cast(f);
    // Each item is tied on its own because a caller may keep one field and drop both the list and
    // the table. The cast comes first, since the tie is made on a Python object.
    tieToContext(o);
    res.append(o);
  }
  return res;
}

// Copies of the fields of a sequence; any other item is a TypeError, as a wrong
// argument type is.
Indicators fieldsOf(const py::sequence& seq)
{
  Indicators res;
  // The length only sizes the buffer. An empty sequence gives an empty vector, and whether the
  // count fits the column is left to multIndicators.
  res.reserve(seq.size());
  for (py::handle h : seq) {
    // The explicit check refuses None as well, which pybind11 would otherwise load as a null
    // shared_ptr. For [field, 3] the message ends in "not int"; a str passes as a sequence but
    // fails here on its first character.
    if (!py::isinstance<Field>(h))
      throw py::type_error("indicators must be Field objects, not " +
                           std::string(py::str(py::type::handle_of(h).attr("__name__"))));
    // Copying through a const reference gives the vector fields of its own, so nothing done to
    // them replaces the caller's Field objects.
    res.push_back(std::make_shared<Field>(h.cast<const Field&>()));
  }
  return res;
}

// Runs before the Table members are defined, because pybind11 writes their signatures at
// definition time and shows a type it does not know yet under its C++ name.
void bindComparisonType(py::module_& m)
{
  // The values are not exported into the module, so Python code has to write
  // ComparisonType.IS_EQUAL, not a bare IS_EQUAL.
  py::enum_<ComparisonType>(m, "ComparisonType", "Comparison types for :class:`Table` queries.")
      .value("IS_EQUAL", IS_EQUAL)
      .value("IS_GREATER", IS_GREATER)
      .value("IS_SMALLER", IS_SMALLER)
      .value("IS_GREATER_EQUAL", IS_GREATER_EQUAL)
      .value("IS_SMALLER_EQUAL", IS_SMALLER_EQUAL);
  // A plain py::enum_ can be constructed from any integer of its underlying type, so
  // ComparisonType(99) would give a value that matches no case. The call follows the registration
  // and must be given the same name string.
  refuseValuesOutsideEnum<ComparisonType>(m, "ComparisonType");
}

} // namespace

// Saveable must already be registered when this runs, since pybind11 refuses a class whose base it
// does not know, and the import would fail. Inside, the order is helper types, the class, then its
// members.
void bindTable(py::module_& m)
{
  bindComparisonType(m);
  // Registered ahead of the queries, whose filtered average and deviation results are documented
  // as this type.
  bindFieldVector(m, "FieldVector");

  // The shared_ptr holder has to match the one make_shared returns in the CSV constructor, and the
  // whole template list has to match TableClass in PyTableQueries.cpp, which reopens this class.
  py::class_<Table, Saveable, std::shared_ptr<Table>> c(m, "Table", R"(
    A class representing an encrypted database. This Table supports the calculation of
    some data analysis functions on tabular data.
    )");
  // The second argument selects the constructor: Table(he, True) sets one_slot_res, while
  // Table(he, "data.csv") goes to the CSV form, because the bool conversion does not take a str.
  // The index of keep_context_alive is 1 on constructors, for the object being built, and 0 on
  // members that return a new object.
  c.def(py::init<const HeContext&, bool, bool>(), py::arg("he"), py::arg("one_slot_res") = false,
        py::arg("inverse_optimisation_on") = true, keep_context_alive<1>(), R"(
    A constructor. Constructs an empty Table.

    :param he: The context of the table.
    :type he: HeContext
    :param one_slot_res: Whether query results are aggregated into one slot. Defaults to False.
    :type one_slot_res: bool
    :param inverse_optimisation_on: Whether comparisons use the inverse optimisation;
        without it filtered queries support only IS_EQUAL. Defaults to True.
    :type inverse_optimisation_on: bool
    )")
      .def(py::init([](const HeContext& he, const FileName& csvFile, bool oneSlotRes,
                       bool inverseOptimisationOn) {
             // The stream is local to this lambda, so the Table constructor must read all it needs
             // before returning and must not keep a reference to it. If opening throws, no Table
             // is created.
             std::ifstream in = FileUtils::openIfstream(csvFile, std::ios_base::in);
             return std::make_shared<Table>(he, in, oneSlotRes, inverseOptimisationOn);
           }),
           py::arg("he"), py::arg("csv_file"), py::arg("one_slot_res") = false,
           py::arg("inverse_optimisation_on") = true, keep_context_alive<1>(), R"(
    A constructor from csv File. The header line names the columns and gives their
    types ("name:NUM" or "name:HYBRID_BITWISE;<bits>"); every data line is a row. A
    column of n bits holds -2^(n-1) ... 2^n - 1 and takes the reading its values show:
    signed when it holds a negative value, unsigned when it holds one above 2^(n-1) - 1
    (a column holding both is refused); order comparisons read its bits so.

    :param he: The context of the table.
    :type he: HeContext
    :param csv_file: The path of the CSV file.
    :type csv_file: str or os.PathLike
    :param one_slot_res: Whether query results are aggregated into one slot. Defaults to False.
    :type one_slot_res: bool
    :param inverse_optimisation_on: Whether comparisons use the inverse optimisation.
        Defaults to True.
    :type inverse_optimisation_on: bool
    :raises RuntimeError: "Failed to open file <path>" for a file that cannot be read.
    :raises ValueError: for a malformed header, a line with another number of cells, a
        NUM cell that is not wholly a number, a bit-encoded cell that is not a whole
        integer or loses bits; naming the line and the column.
    )")
      .def(
          "create_indicators_for_col",
          [](const Table& t, const std::string& colName, const Field& valToCompare,
             ComparisonType ct, bool multByMask) {
            // The list is built only after the comparison has succeeded; an exception from the
            // library leaves Python with no partial result.
            return sharedFieldList(t.createIndicatorsForCol(colName, valToCompare, ct, multByMask));
          },
          py::arg("col_name"), py::arg("val_to_compare"), py::arg("ct"),
          py::arg("mult_by_mask") = false, R"(
    Applies the given comparison condition on the entries of the specified column, and
    returns a vector of indicators representing the comparison results.

    :param col_name: The bit-encoded column to compare.
    :type col_name: str
    :param val_to_compare: A compare value made by create_compare_value().
    :type val_to_compare: Field
    :param ct: The comparison.
    :type ct: ComparisonType
    :param mult_by_mask: Whether the indicators are multiplied by the mask of the rows.
        Defaults to False.
    :type mult_by_mask: bool
    :return: One indicator Field per field row of the column.
    :rtype: List[Field]
    :raises RuntimeError: for a column that does not exist.
    :raises ValueError: for a compare value outside the reading of the column (see
        create_compare_value()).
    )")
      .def(
          "mult_indicators",
          [](const Table& t, const std::string& colName, const py::sequence& indicators) {
            // fieldsOf runs before the library call, so a wrong item is reported as a TypeError
            // even when the column name is wrong too.
            return sharedFieldList(t.multIndicators(colName, fieldsOf(indicators)));
          },
          py::arg("col_name"), py::arg("indicators"), R"(
    Multiplies the given set of indicators.

    Each field row of the column is multiplied by its indicator.

    :param col_name: The column to multiply.
    :type col_name: str
    :param indicators: The result of create_indicators_for_col(): one Field per field row.
    :type indicators: Sequence[Field]
    :return: The products, one Field per field row.
    :rtype: List[Field]
    :raises ValueError: for a column that does not exist.
    :raises RuntimeError: for a number of indicators other than the number of field rows.
    )");

  // Takes the module, not c, and finds the class by its attribute name "Table"; it can therefore
  // run only after the class_ above has been created.
  bindTableQueries(m);

  // The two forms share a name and differ in their second argument, a str for the column or an int
  // for the bit count. Neither conversion accepts the other's type, so their order does not
  // matter.
  c.def(
       "create_compare_value",
       [](const Table& t, py::handle valueToSeek, const std::string& columnName, bool isSigned) {
         // The value arrives as a bare handle so that toInt32 can report it by name. With an int
         // parameter, 2147483648 would fail overload matching and give pybind11's general
         // TypeError instead. For 4 bits the accepted range is -8 ... 15, where 13 and -3 share
         // the bits 1101, so the column's reading has to tell them apart.
         return t.createCompareValue(toInt32(valueToSeek, "value to seek"), columnName, isSigned);
       },
       py::arg("value_to_seek"), py::arg("column_name"), py::arg("is_signed") = false,
       keep_context_alive<0>(), R"(
    Creates a hybrid bitwise value to be used in comparison queries, with the bit length
    of the given column.

    The value compares in the reading of the column (n its bit count): a value above
    2^(n-1) - 1 in a column of the unsigned reading, a negative one in a column of the
    signed reading, either in a column whose values fit both.

    :param value_to_seek: The value, negative ones included, whatever is_signed says.
    :type value_to_seek: int
    :param column_name: A HYBRID_BITWISE column of this table.
    :type column_name: str
    :param is_signed: Kept for the form with a bit count; the column's reading decides.
    :type is_signed: bool
    :rtype: Field
    :raises ValueError: for a name that is not a HYBRID_BITWISE column of this table; for a
        value that loses bits, that is lies outside -2^(n-1) ... 2^n - 1, or lies outside
        the column's reading (251 or -5 in 8 bits, where they share their bits); for a
        value outside 32 bits (-2^31 ... 2^31 - 1), naming it.
    :raises TypeError: for a value that is not an integer.
    )")
      .def(
          "create_compare_value",
          [](const Table& t, py::handle valueToSeek, int bitLen, bool isSigned) {
            // Only the value goes through toInt32; bit_len is an ordinary int parameter, so a str
            // there selects the column form. For -5 in 4 bits, is_signed=False encodes the
            // magnitude 0101 and is_signed=True the two's complement 1011 (16 - 5 = 11).
            return t.createCompareValue(toInt32(valueToSeek, "value to seek"), bitLen, isSigned);
          },
          py::arg("value_to_seek"), py::arg("bit_len"), py::arg("is_signed") = false,
          keep_context_alive<0>(), R"(
    Creates a hybrid bitwise value to be used in comparison queries, with the given
    number of bits.

    A value above 2^(bit_len-1) - 1 compares as unsigned, a negative one (with is_signed)
    as signed: a query refuses it on a column of the other reading.

    :param value_to_seek: The value. A negative value with is_signed=False compares as its
        magnitude (-5 as 5); with is_signed=True as itself, in two's complement.
    :type value_to_seek: int
    :param bit_len: The number of bits.
    :type bit_len: int
    :param is_signed: Whether a negative value keeps its sign. Defaults to False.
    :type is_signed: bool
    :rtype: Field
    :raises ValueError: for a value (its magnitude unless is_signed) that loses bits, that is
        lies outside -2^(bit_len-1) ... 2^bit_len - 1, and for a bit_len outside 1 ... 32;
        for a value outside 32 bits (-2^31 ... 2^31 - 1), naming it.
    :raises TypeError: for a value that is not an integer.
    )")
      .def("set_inverse_optimization", &Table::setInverseOptimization, py::arg("flag"), R"(
    Sets inverseOptimisation flag to the given value.

    A compare value must be used under the setting it was created with.

    :param flag: The new value.
    :type flag: bool

    Raises nothing.
    )")
      .def(
          "get_cell_content",
          [](const Table& t, const std::string& colName, int rowNum) {
            // The unique_ptr gives Python a vector of its own, so adding or removing tiles there
            // leaves the table's column as it is. The row number is passed on unchanged, and the
            // range check is the library's.
            return std::make_unique<std::vector<CTile>>(t.getCellContent(colName, rowNum));
          },
          py::arg("col_name"), py::arg("row_num"), keep_context_alive<0>(), R"(
    Returns copies of the ciphertext tiles of one field row of a column.

    :param col_name: The column.
    :type col_name: str
    :param row_num: The field row (a batch of table rows), not a table row.
    :type row_num: int
    :rtype: CTileVector
    :raises RuntimeError: for a column that does not exist.
    :raises IndexError: for a field row outside the column.
    )")
      .def("get_num_of_rows", &Table::getNumOfRows, R"(
    Returns the number of entries in this database.

    :rtype: int

    Raises nothing.
    )");
}

} // namespace norvanta::python
