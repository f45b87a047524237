#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvanta::testutil {

// The rows of a CSV file of numbers, as the fixture generators write them.
inline std::vector<std::vector<double>> readCsvRows(const std::string& path)
{
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("Cannot open " + path);
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<double> row;
    std::stringstream s(line);
    std::string cell;
    while (std::getline(s, cell, ','))
      row.push_back(std::stod(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

} // namespace norvanta::testutil
