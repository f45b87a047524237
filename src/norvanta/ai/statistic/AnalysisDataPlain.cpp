/*
 * Parses CSV text into a tensor of doubles with one name per column. Both constructors end in the
 * same parser, which gathers names and rows in locals, checks them, and stores them only once the
 * whole text has been read. Error messages count columns from 1, while getColumnIndex and the
 * generated names count from 0.
 */
#include "norvanta/ai/statistic/AnalysisDataPlain.h"

#include "norvanta/base/CsvText.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/TextIoUtils.h"

#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

namespace norvanta {

AnalysisDataPlain::AnalysisDataPlain(const std::string& csvPath, bool withHeader)
{
  std::ifstream in = FileUtils::openIfstream(csvPath, std::ios_base::in, std::ios_base::badbit);
  initFromCsv(in, withHeader);
}

AnalysisDataPlain::AnalysisDataPlain(std::istream& in, bool withHeader)
{
  initFromCsv(in, withHeader);
}

namespace {

// The map holds the index at which each name was first seen. Since emplace leaves an existing
// entry alone, `it` points at the earlier column when a name returns: for the header a,b,a the
// check fails at j = 2 and reports columns 1 and 3.
void validateUniqueNames(const std::vector<std::string>& names)
{
  std::map<std::string, size_t> seen;
  for (size_t j = 0; j < names.size(); ++j) {
    const auto [it, added] = seen.emplace(names[j], j);
    if (!added)
      throw std::runtime_error("Illegal CSV file: the header names the column " +
                               CsvText::quote(names[j]) + " twice, as columns " +
                               std::to_string(it->second + 1) + " and " + std::to_string(j + 1));
  }
}

} // namespace

void AnalysisDataPlain::initFromCsv(std::istream& in, bool withHeader)
{
  // The names go first, so that a read that throws leaves none behind; the tensor keeps its former
  // value until the rows have been read and checked.
  columnNames.clear();
  CsvText::LineReader reader(in);
  std::string line;
  std::vector<std::string> names;
  if (withHeader && reader.next(line)) {
    names = TextIoUtils::splitCsvLine(line, ',');
    validateUniqueNames(names);
  }
  std::vector<std::vector<double>> rows;
  while (reader.next(line)) {
    // Blank lines between records, and the empty last line of many editors, hold no
    // data; they never end the reading, so no record after them is lost.
    if (CsvText::isBlank(line))
      continue;
    const std::vector<std::string> cells = TextIoUtils::splitCsvLine(line, ',');
    const std::string where = "Illegal CSV file: line " + std::to_string(reader.lineNumber());
    // The first row sets the width for the later ones. It has nothing to be compared with itself,
    // and front() needs a row to exist.
    if (!rows.empty() && cells.size() != rows.front().size())
      throw std::runtime_error(
          "Illegal CSV file: all rows must have the same number of columns, but line " +
          std::to_string(reader.lineNumber()) + " has " + std::to_string(cells.size()) +
          " cells where the first row has " + std::to_string(rows.front().size()));
    std::vector<double> row;
    row.reserve(cells.size());
    for (size_t j = 0; j < cells.size(); ++j) {
      std::string why;
      const std::optional<double> v = CsvText::parseDecimal(cells[j], why);
      if (!v)
        throw std::runtime_error(where + ", column " + std::to_string(j + 1) + ": Can't parse " +
                                 CsvText::quote(cells[j]) + " to a double: " + why + ".");
      row.push_back(*v);
    }
    rows.push_back(std::move(row));
  }
  // Has to come before the width is taken, since front() of an empty vector is undefined; text
  // that holds only a header ends here as well.
  if (rows.empty())
    throw std::runtime_error(
        "Illegal CSV file: could not read any row, file must start with a valid row of values");
  const int numCols = static_cast<int>(rows.front().size());
  if (withHeader) {
    // Every later step builds and saves one column record per name, so names and
    // columns must agree one to one.
    if (names.size() != static_cast<size_t>(numCols))
      throw std::runtime_error("Illegal CSV file: the header has " +
                               std::to_string(names.size()) + " names, while the data has " +
                               std::to_string(numCols) + " columns");
  } else {
    for (int j = 0; j < numCols; ++j)
      names.push_back("COL_" + std::to_string(j));
  }
  // Dimension 0 counts the records and dimension 1 the columns, the layout that
  // AnalysisMetadata::init relies on. The tensor is filled aside, so an exception while building
  // it leaves the data member untouched.
  DoubleTensor read({static_cast<int>(rows.size()), numCols});
  read.init(rows);
  data = std::move(read);
  columnNames = std::move(names);
}

int AnalysisDataPlain::getColumnIndex(const std::string& name) const
{
  for (size_t i = 0; i < columnNames.size(); ++i)
    if (columnNames[i] == name)
      return static_cast<int>(i);
  throw std::invalid_argument("This AnalysisDataPlain object doesn't contain column " + name);
}

void AnalysisDataPlain::debugPrint(const std::string& title, Verbosity verbosity,
                                   std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisDataPlain", title);
  out << std::endl;
  out << "column names:" << std::endl;
  PrintUtils::printContainerAll(out, columnNames, false);
  out << std::endl;
  data.debugPrint("data", verbosity, out);
}

} // namespace norvanta
