#include "norvanta/ai/statistic/AnalysisDataPlain.h"

#include "norvanta/hebase/utils/FileUtils.h"
#include "norvanta/hebase/utils/PrintUtils.h"
#include "norvanta/hebase/utils/TextIoUtils.h"

#include <fstream>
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

void AnalysisDataPlain::initFromCsv(std::istream& in, bool withHeader)
{
  columnNames.clear();
  std::vector<std::string> names;
  if (withHeader)
    TextIoUtils::parseCsvLine(names, in, ',');
  DoubleTensor read = TextIoUtils::readMatrixFromCsvStream(in, false);
  const int numCols = read.getDimSize(1);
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
