#include "norvanta/ai/statistic/CenteredColumns.h"

#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/math/tiletensor/TTShape.h"

namespace norvanta {

CTile CenteredColumns::computeMean(const AnalysisMetadata& metadata, int c)
{
  CTile mean = metadata.getSum(c);
  mean.multiplyScalar(1.0 / static_cast<double>(metadata.getNumRows()));
  return mean;
}

std::vector<CTile> CenteredColumns::computeMeans(const AnalysisMetadata& metadata)
{
  const int m = static_cast<int>(metadata.getColumnNames().size());
  std::vector<CTile> means;
  means.reserve(m);
  for (int c = 0; c < m; ++c)
    means.push_back(computeMean(metadata, c));
  return means;
}

std::vector<CTileTensor> CenteredColumns::center(const CTileTensor& data,
                                                 const std::vector<CTile>& means)
{
  const int m = static_cast<int>(means.size());
  TTShape shape = data.getShape();
  shape.setOriginalSizes({1, m});
  shape.validateDimExists(0);
  shape.getDim(0).setFullyDuplicated();
  const CTileTensor meansTensor =
      CTileTensor::internalCreateFromCTileVector(data.getHeContext(), shape, means);
  const CTileTensor centered = data.getSub(meansTensor);
  std::vector<CTileTensor> cols;
  cols.reserve(m);
  for (int c = 0; c < m; ++c)
    cols.push_back(centered.getSlice(1, c, 1));
  return cols;
}

} // namespace norvanta
