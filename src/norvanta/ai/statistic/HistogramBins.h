#pragma once

#include "norvanta/base/SaveableBasic.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

namespace norvanta {

class HeContext;

/// The encrypted histogram of one column: the lower and upper edge of every bin
/// (original shape [1, bins]) and per bin a tile whose slots sum to its count.
/// Saved only inside HistogramOutput, without a header of its own.
class HistogramBins : public SaveableBasic
{
public:
  /// Three empty tensors over he.
  explicit HistogramBins(const HeContext& he);
  ~HistogramBins() override;

  /// Writes the three tensors as complete saved objects; returns the bytes written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the three tensors; they change only when all three were read.
  std::streamoff load(std::istream& in) override;

  CTileTensor lowerLimits;
  CTileTensor upperLimits;
  CTileTensor counts;
};

} // namespace norvanta
