#include "norvanta/ai/statistic/Heatmap.h"

#include "norvanta/ai/statistic/CenteredColumns.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <stdexcept>

namespace norvanta {

Heatmap::Heatmap(const HeContext& he) : Statistic(he), output(std::make_shared<HeatmapOutput>(he))
{}

Heatmap::~Heatmap() = default;

void Heatmap::setMetadata(const AnalysisMetadata& newMetadata)
{
  Statistic::setMetadata(newMetadata);
  output->columnNames = newMetadata.getColumnNames();
  output->covariances.clear();
}

void Heatmap::verifyMetadata(const AnalysisMetadata& newMetadata) const
{
  Statistic::verifyMetadata(newMetadata);
  if (!newMetadata.getColumnNames().empty() && newMetadata.getNumRows() < 2)
    throw std::invalid_argument(
        "Heatmap::setMetadata() failed: the covariances divide by the row count minus 1, so at "
        "least 2 rows are needed, while the metadata describes " +
        std::to_string(newMetadata.getNumRows()) + ".");
}

void Heatmap::addData(const CTileTensor& data)
{
  Statistic::addData(data);
  const int m = static_cast<int>(metadata.getColumnNames().size());
  const double f = 1.0 / (static_cast<double>(metadata.getNumRows()) - 1.0);
  const std::vector<CTileTensor> cols =
      CenteredColumns::center(data, CenteredColumns::computeMeans(metadata));

  // Everything is computed before the output changes, so a failing chunk adds nothing.
  std::map<std::pair<int, int>, CTile> products;
  for (int j = 0; j < m; ++j)
    for (int k = j; k < m; ++k) {
      CTileTensor p = cols[j].getMultiply(cols[k]);
      // The mask of the scalar product also clears the slots past the last row,
      // which hold the product of the two means.
      p.multiplyScalar(f);
      p.sumTilesOverDim(0);
      products.emplace(std::make_pair(j, k), p.getTileByFlatIndex(0));
    }
  for (auto& [key, tile] : products) {
    auto it = output->covariances.find(key);
    if (it == output->covariances.end())
      output->covariances.emplace(key, std::move(tile));
    else
      it->second.add(tile);
  }
}

} // namespace norvanta
