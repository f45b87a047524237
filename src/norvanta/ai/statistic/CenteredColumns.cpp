/*
 * Subtracts the mean of the whole data set from each encrypted column of a chunk, leaving doubled
 * values. The metadata yields two tiles per column, which center packs into two one-row tensors
 * and takes off the doubled data in turn. The centrings depend on the metadata alone, so one set
 * serves each chunk it describes.
 */
#include "norvanta/ai/statistic/CenteredColumns.h"

#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/math/tiletensor/TTShape.h"

namespace norvanta {

// With limits 0 and 10, four rows and sum 24, `centre` is 10 and `rest` is (48 - 40) / 4 = 2. For
// x = 7, center gives 14 - 10 - 2 = 2, twice the distance from the mean 6.
CenteredColumns::Centring CenteredColumns::computeCentring(const AnalysisMetadata& metadata, int c)
{
  const long n = metadata.getNumRows();
  CTile centre = metadata.getHistogramLimit(c, 0).getTileByFlatIndex(0);
  centre.add(metadata.getHistogramLimit(c, 1).getTileByFlatIndex(0));
  // 2 sum - n (L + U) = 2 n (mean - (L + U) / 2): the integer products are exact, and
  // what remains is of the size of the column's spread.
  CTile rest = metadata.getSum(c);
  rest.multiplyScalar(2);
  // Multiplied on a copy, because `centre` itself is returned unscaled.
  CTile shifted = centre;
  shifted.multiplyScalar(n);
  rest.sub(shifted);
  rest.multiplyScalar(1.0 / static_cast<double>(n));
  return {std::move(centre), std::move(rest)};
}

std::vector<CenteredColumns::Centring>
CenteredColumns::computeCentrings(const AnalysisMetadata& metadata)
{
  const int m = static_cast<int>(metadata.getColumnNames().size());
  std::vector<Centring> centrings;
  centrings.reserve(m);
  for (int c = 0; c < m; ++c)
    centrings.push_back(computeCentring(metadata, c));
  return centrings;
}

std::vector<CTileTensor> CenteredColumns::center(const CTileTensor& data,
                                                 const std::vector<Centring>& centrings)
{
  const int m = static_cast<int>(centrings.size());
  TTShape shape = data.getShape();
  shape.clearUnknowns();
  shape.setOriginalSizes({1, m});
  shape.validateDimExists(0);
  // One row stands for all: each column's value is repeated in every slot along the rows.
  shape.getDim(0).setFullyDuplicated();
  std::vector<CTile> centres, rests;
  centres.reserve(m);
  rests.reserve(m);
  for (const Centring& c : centrings) {
    centres.push_back(c.centre);
    rests.push_back(c.rest);
  }
  const HeContext& he = data.getHeContext();
  CTileTensor centered = data;
  centered.multiplyScalar(2);
  centered.sub(CTileTensor::internalCreateFromCTileVector(he, shape, centres));
  centered.sub(CTileTensor::internalCreateFromCTileVector(he, shape, rests));
  std::vector<CTileTensor> cols;
  cols.reserve(m);
  for (int c = 0; c < m; ++c)
    cols.push_back(centered.getSlice(1, c, 1));
  return cols;
}

} // namespace norvanta
