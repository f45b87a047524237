/*
 * Converts order-2 tensors to CSV text and back, through streams or files. The file and in-memory
 * variants wrap the two stream functions, so the format is defined in one place. Reading collects
 * all rows first and creates the tensor only when their number and common width are known.
 */
#include "norvanta/math/CsvMatrix.h"
#include "norvanta/base/TextIoUtils.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/SafeFileWriter.h"
#include "norvanta/math/DoubleTensor.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norvanta {

void writeMatrixToCsv(const DoubleTensor& dt, std::ostream& out)
{
  always_assert(dt.order() == 2);
  const int rows = dt.getDimSize(0);
  const int cols = dt.getDimSize(1);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      out << dt.at(i, j);
      // The last column ends the line instead of adding a comma, so a matrix without columns
      // writes nothing at all.
      if (j == cols - 1)
        out << std::endl;
      else
        out << ",";
    }
}

void writeMatrixToCsv(const DoubleTensor& dt, const std::string& fileName)
{
  // Checked before the writer is created, so a tensor of the wrong order never gets as far as the
  // file.
  always_assert(dt.order() == 2);
  SafeFileWriter file(fileName);
  writeMatrixToCsv(dt, file.out());
  // Reached only when writing all rows has not thrown.
  file.commit();
}

std::shared_ptr<std::istream> getCsvMatrixStream(const DoubleTensor& dt)
{
  std::ostringstream text;
  writeMatrixToCsv(dt, text);
  return std::make_shared<std::istringstream>(text.str());
}

DoubleTensor readMatrixFromCsvStream(std::istream& in, bool hasHeader)
{
  // Counts the lines read, header included, for the refusal of rows after a blank line.
  long line = 0;
  if (hasHeader) {
    std::string header;
    if (std::getline(in, header))
      ++line;
  }
  std::vector<std::vector<double>> rows;
  std::vector<double> row;
  while (TextIoUtils::parseCsvLine(row, in, ',')) {
    ++line;
    // A blank first line leaves rows empty and ends in the error below.
    if (row.empty()) {
      // The blank line ends the data; rows after it would be lost without a word.
      if (!rows.empty())
        TextIoUtils::refuseRowsAfterBlankLine(in, line);
      break;
    }
    // Comparing with the previous row is enough: by induction all rows have the width of the
    // first.
    if (!rows.empty() && row.size() != rows.back().size())
      throw std::runtime_error("Illegal CSV file: all rows must have the same number of columns");
    rows.push_back(row);
  }
  if (rows.empty())
    throw std::runtime_error(
        "Illegal CSV file: could not read any row, file must start with a valid row of values");
  const int numCols = static_cast<int>(rows[0].size());
  always_assert(numCols > 0);
  DoubleTensor res({static_cast<int>(rows.size()), numCols});
  res.init(rows);
  return res;
}

DoubleTensor readMatrixFromCsvFile(const std::string& fileName, bool hasHeader)
{
  std::ifstream in = FileUtils::openIfstream(fileName, std::ios_base::in, std::ios_base::badbit);
  return readMatrixFromCsvStream(in, hasHeader);
}

} // namespace norvanta
