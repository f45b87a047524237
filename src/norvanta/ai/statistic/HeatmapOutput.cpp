#include "norvanta/ai/statistic/HeatmapOutput.h"

#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CallNames.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace norvanta {

namespace {

const bool registeredHeatmapOutput = Saveable::registerLoader<HeatmapOutput>("HeatmapOutput");

nlohmann::json cell(const std::string& row, const std::string& col, double value)
{
  nlohmann::json c = nlohmann::json::object();
  c["row"] = row;
  c["col"] = col;
  c["value"] = value;
  return c;
}

} // namespace

HeatmapOutput::HeatmapOutput(const HeContext& he) : StatisticOutput(he) {}

HeatmapOutput::~HeatmapOutput() = default;

nlohmann::json HeatmapOutput::decryptDecode() const
{
  const int m = static_cast<int>(columnNames.size());
  for (int j = 0; j < m; ++j)
    for (int k = j; k < m; ++k)
      if (!covariances.count({j, k}))
        throw std::out_of_range(noDataRefusal(columnNames.at(j)));
  if (!rows.missing().empty())
    throw std::runtime_error(callName("HeatmapOutput::decryptDecode") + "() failed: " +
                             rows.missing());
  Encoder enc(he);
  std::map<std::pair<int, int>, double> cov;
  for (int j = 0; j < m; ++j)
    for (int k = j; k < m; ++k) {
      double sum = 0;
      for (double v : enc.decryptDecodeDouble(covariances.at({j, k})))
        sum += v;
      cov[{j, k}] = sum;
    }
  std::vector<double> sd(m);
  for (int i = 0; i < m; ++i)
    sd[i] = std::sqrt(cov.at({i, i}));
  std::map<std::pair<int, int>, double> corr;
  for (const auto& [key, value] : cov)
    corr[key] = value / (sd[key.first] * sd[key.second]);
  return correlationsToJson(corr);
}

nlohmann::json
HeatmapOutput::correlationsToJson(const std::map<std::pair<int, int>, double>& corr) const
{
  nlohmann::json res = nlohmann::json::object();
  res["data"] = nullptr;
  for (const auto& [key, value] : corr) {
    const std::string& row = columnNames.at(key.first);
    const std::string& col = columnNames.at(key.second);
    res["data"].push_back(cell(row, col, value));
    if (row != col)
      res["data"].push_back(cell(col, row, value));
  }
  return res;
}

void HeatmapOutput::validateColumnIndex(int i) const
{
  if (i < 0 || static_cast<size_t>(i) >= columnNames.size())
    throw std::runtime_error("HeatmapOuput::loadImpl failed: invalid column index (" +
                             std::to_string(i) +
                             ") has been read from the given stream. Column indexes must be "
                             "non-negative and smaller than " +
                             std::to_string(columnNames.size()) + ".");
}

void HeatmapOutput::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeStringVector(out, columnNames);
  rows.save(out);
  BinIoUtils::writeSizeT(out, covariances.size());
  for (const auto& [key, tile] : covariances) {
    BinIoUtils::writeInt32(out, key.first);
    BinIoUtils::writeInt32(out, key.second);
    tile.save(out);
  }
}

void HeatmapOutput::loadImpl(std::istream& in)
{
  // The index checks read the names, so the loaded object stands aside until the
  // last read succeeds.
  HeatmapOutput loaded(he);
  loaded.columnNames = BinIoUtils::readStringVector(in, AnalysisMetadata::maxLoadNames,
                                                    AnalysisMetadata::maxLoadNameLength);
  loaded.rows = RowCounts::load(in, "HeatmapOutput");
  const uint64_t n = BinIoUtils::readSizeTChecked(in, maxLoadCount);
  for (uint64_t e = 0; e < n; ++e) {
    const int j = BinIoUtils::readInt32(in);
    loaded.validateColumnIndex(j);
    const int k = BinIoUtils::readInt32(in);
    loaded.validateColumnIndex(k);
    auto it = loaded.covariances.try_emplace({j, k}, CTile(he)).first;
    it->second.load(in);
  }
  columnNames = std::move(loaded.columnNames);
  covariances = std::move(loaded.covariances);
  rows = loaded.rows;
}

} // namespace norvanta
