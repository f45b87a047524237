#include "norvanta/ai/statistic/Heatmap.h"

#include "norvanta/ai/statistic/CenteredColumns.h"
#include "norvanta/ai/statistic/StatisticMemory.h"
#include "norvanta/ai/statistic/StatisticSettings.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/Progress.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/base/CallNames.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace norvanta {

Heatmap::Heatmap(const HeContext& he) : Statistic(he), output(std::make_shared<HeatmapOutput>(he))
{}

Heatmap::~Heatmap() = default;

void Heatmap::init(const nlohmann::json& params)
{
  if (statisticSettingsGiven("Heatmap", getTypeName(), params))
    verifySettingKeys("Heatmap", getTypeName(), params, {}, true);
}

void Heatmap::setMetadata(const AnalysisMetadata& newMetadata)
{
  verifyMetadata(newMetadata);
  std::vector<CTile> sums;
  for (size_t c = 0; c < newMetadata.getColumnNames().size(); ++c)
    sums.push_back(newMetadata.getSum(static_cast<int>(c)));
  Statistic::setMetadata(newMetadata);
  output->columnNames = newMetadata.getColumnNames();
  output->covariances.clear();
  output->sums = std::move(sums);
  output->rows = rowCounts();
}

void Heatmap::verifyMetadata(const AnalysisMetadata& newMetadata) const
{
  Statistic::verifyMetadata(newMetadata);
  const uint64_t m = newMetadata.getColumnNames().size();
  if (m > 0 && newMetadata.getNumRows() < 2)
    throw std::invalid_argument(
        callName("Heatmap::setMetadata") +
        "() failed: the covariances divide by the row count minus 1, so at least 2 rows "
        "are needed, while the metadata describes " +
        std::to_string(newMetadata.getNumRows()) + ".");
  // One covariance tile per pair of columns: the count grows with the square of the
  // column count, so it is checked before the first tile is made.
  const uint64_t pairs = m * (m + 1) / 2;
  if (pairs > HeatmapOutput::maxLoadCount)
    throw std::invalid_argument(
        callName("Heatmap::setMetadata") + "() failed: " + std::to_string(m) + " columns make " +
        std::to_string(pairs) + " pairs of columns, each with a covariance tile, while a "
        "heatmap holds at most " + std::to_string(HeatmapOutput::maxLoadCount) + " pairs (" +
        std::to_string(maxColumns()) + " columns).");
  if (m == 0)
    return;
  // The output's tiles (a covariance per pair, a sum per column) and the products of a
  // chunk live side by side, beside the centred columns and the two they are centred on.
  StatisticMemory::verifyFits(
      callName("Heatmap::setMetadata") + "()",
      "the covariance tiles of the " + std::to_string(pairs) + " pairs of " + std::to_string(m) +
          " columns",
      2 * pairs + 4 * m, StatisticMemory::tileBytes(he, newMetadata.getSum(0)),
      MemoryBudget::available(he.getLibraryName()));
}

int Heatmap::maxColumns()
{
  int m = 0;
  while (static_cast<uint64_t>(m + 1) * (m + 2) / 2 <= HeatmapOutput::maxLoadCount)
    ++m;
  return m;
}

void Heatmap::addData(const CTileTensor& data)
{
  Statistic::addData(data);
  const int m = static_cast<int>(metadata.getColumnNames().size());
  const double f = 1.0 / (static_cast<double>(metadata.getNumRows()) - 1.0);
  // Twice the centred values, 2 (x - mean) (CenteredColumns).
  const std::vector<CTileTensor> cols =
      CenteredColumns::center(data, CenteredColumns::computeCentrings(metadata));

  // Everything is computed before the output changes, so a failing chunk adds nothing.
  std::vector<std::pair<int, int>> pairs;
  pairs.reserve(static_cast<size_t>(m) * (m + 1) / 2);
  for (int j = 0; j < m; ++j)
    for (int k = j; k < m; ++k)
      pairs.emplace_back(j, k);
  const int n = static_cast<int>(pairs.size());
  std::vector<CTile> products(n, CTile(he));
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(dynamic)
  for (int i = 0; i < n; ++i)
    catcher.run([&] {
      checkInterrupt();
      CTileTensor p = cols[pairs[i].first].getMultiply(cols[pairs[i].second]);
      // The mask of the scalar product also clears the slots past the last row, and
      // takes the doubled values' factor 4 out.
      p.multiplyScalar(f / 4);
      p.sumTilesOverDim(0);
      products[i] = p.getTileByFlatIndex(0);
    });
  catcher.rethrow();
  // Sums are formed aside, so that a failing addition leaves the output as it was.
  std::map<std::pair<int, int>, CTile> sums;
  for (int i = 0; i < n; ++i) {
    const auto it = output->covariances.find(pairs[i]);
    if (it != output->covariances.end())
      products[i].add(it->second);
    sums.emplace(pairs[i], std::move(products[i]));
  }
  output->covariances = std::move(sums);
  countRows(data);
  output->rows = rowCounts();
}

} // namespace norvanta
