#pragma once

#include "norvanta/hebase/CTile.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <vector>

namespace norvanta {

class AnalysisMetadata;

/// Shared steps of the moment statistics: both centre every chunk on the means of
/// the whole data set, taken from the metadata's encrypted sums and row count.
class CenteredColumns
{
public:
  CenteredColumns() = delete;

  /// The encrypted sum of column c times 1 / row count: its mean in every slot.
  /// @throws std::out_of_range when c is not a column of the metadata.
  static CTile computeMean(const AnalysisMetadata& metadata, int c);

  /// computeMean of every column, one after the other.
  static std::vector<CTile> computeMeans(const AnalysisMetadata& metadata);

  /// The columns of data minus their means, one [rows, 1] tensor per column; the
  /// means are broadcast along the rows, so the unused slots of the last row tile
  /// hold minus the mean.
  /// @throws the tile-tensor errors for data with fewer columns than means.
  static std::vector<CTileTensor> center(const CTileTensor& data, const std::vector<CTile>& means);
};

} // namespace norvanta
