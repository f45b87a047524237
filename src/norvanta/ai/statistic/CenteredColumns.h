#pragma once

#include "norvanta/hebase/CTile.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <vector>

namespace norvanta {

class AnalysisMetadata;

/// Shared steps of the moment statistics: both centre every chunk on the means of
/// the whole data set, taken from the metadata's encrypted limits, sums and row count.
///
/// The encryption noise and the rounding of a scalar are absolute, or relative to the
/// value they meet: a mean formed as sum * (1 / n) is off by about |mean| 2^-f (f the
/// fractional bits), and so is a large value moved to a lower chain index, whose scale
/// the backends round there; for a column near 1e9 that is more than its spread. So the
/// values are centred in two steps. First, at the chain index of the data and the
/// metadata, on the centre of the metadata's limits L and U, fresh encryptions that hold
/// it to the noise of an encryption: 2 x - (L + U), a product by 2 and a difference, both
/// exact, leave values of the size of the column's spread. Then on the rest of the mean,
/// 2 (mean - (L + U) / 2) = (2 sum - n (L + U)) (1 / n), of that size too, whose integer
/// products are exact. Halving under encryption would round again, so the centred values
/// stay doubled, 2 (x - mean); their users fold the 2 into their own scalars.
class CenteredColumns
{
public:
  CenteredColumns() = delete;

  /// What a column is centred on: `centre` = L + U, at the metadata's chain index, and
  /// `rest` = 2 (mean - (L + U) / 2), one chain index below.
  struct Centring
  {
    CTile centre;
    CTile rest;
  };

  /// The centring of column c.
  /// @throws std::out_of_range when c is not a column of the metadata.
  static Centring computeCentring(const AnalysisMetadata& metadata, int c);

  /// computeCentring of every column, one after the other.
  static std::vector<Centring> computeCentrings(const AnalysisMetadata& metadata);

  /// The columns of data, doubled, minus their doubled means: 2 (x - mean), one [rows, 1]
  /// tensor per column, one chain index below the data. Data below the metadata's chain
  /// index move the centres down to theirs, which rounds them (a column near 1e9 keeps
  /// its precision only at the data's own chain index, the top one by default). The
  /// centrings are broadcast along the rows, so the unused slots of the last row tile hold
  /// twice what the data hold there minus the doubled mean.
  /// @throws the tile-tensor errors for data with fewer columns than centrings.
  static std::vector<CTileTensor> center(const CTileTensor& data,
                                         const std::vector<Centring>& centrings);
};

} // namespace norvanta
