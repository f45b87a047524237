#pragma once

#include "norvanta/hebase/CTile.h"
#include "norvanta/base/Printable.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <iosfwd>

namespace norvanta {

class AnalysisDataPlain;
class DoubleTensor;
class HeContext;
class TTShape;

/// The encrypted metadata of one data column: its sum, a range that encloses its
/// values (the histogram limits) and the factor that maps that range onto [0, 1].
/// The limits and the scale are single values in the scalar layout (tile sizes
/// [slot count, 1], original sizes [1, 1], dimension 0 duplicated), so they
/// broadcast over any data tile tensor.
class ColMetadata : public Printable
{
public:
  /// An empty record, filled by load.
  explicit ColMetadata(const HeContext& he);

  /// The metadata of column colIndex of data, encrypted at the top chain index.
  /// @throws std::invalid_argument when colIndex is not a column of data.
  ColMetadata(const HeContext& he, const AnalysisDataPlain& data, int colIndex);

  ColMetadata(const ColMetadata& other) = default;

  /// Copies the column index, the sum, the limits and the scale; the context stays.
  ColMetadata& operator=(const ColMetadata& other);

  int getColumnIndex() const { return colIndex; }
  const CTile& getSum() const { return sum; }
  const CTileTensor& getScaleForHistogram() const { return scale; }

  /// The lower (0) or upper (1) limit.
  /// @throws std::invalid_argument as verifyLimitIndex.
  const CTileTensor& getHistogramLimit(int limitIndex) const;

  /// The plain limit rule: x - 0.05|x| (lower) or x + 0.05|x| (upper), and -0.5 or
  /// 0.5 at 0, so that the limits enclose x whatever its sign.
  /// @throws std::invalid_argument as verifyLimitIndex.
  static double getHistogramLimit(double x, int limitIndex);

  /// 1 / (upper limit of max - lower limit of min).
  static double getScaleForHistogram(double min, double max);

  /// The sum of column colIndex of values (of order 2), each addition's rounding carried.
  static double computeSum(const DoubleTensor& values, int colIndex);

  /// @throws std::invalid_argument "limitIndex must be 0 or 1, while a value of <i>
  ///         is given." unless limitIndex is 0 or 1.
  static void verifyLimitIndex(int limitIndex);

  /// The scalar layout of the limits and the scale in a context of slotCount slots.
  static TTShape getScalarShape(int slotCount);

  /// @throws std::invalid_argument "ColMetadata::add() failed: The column index of the
  ///         given other ColMetadata (<other>) is different than the column index of this
  ///         ColMetadta<this>." when the indices differ.
  void verifySameColumnIndex(const ColMetadata& other) const;

  /// Adds the sum of another chunk's record of the same column; the limits and the
  /// scale stay those of this record.
  /// @throws std::invalid_argument when the column indices differ (nothing changes).
  void add(const ColMetadata& other);

  /// Writes the column index, then the sum, the two limits and the scale as
  /// complete saved objects; returns the bytes written.
  std::streamoff save(std::ostream& out) const;

  /// Reads a record written by save.
  /// @throws std::runtime_error on a short or corrupt stream or a mismatching header.
  static ColMetadata load(const HeContext& he, std::istream& in);

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  const HeContext* he;
  int colIndex = -1;
  CTile sum;
  CTileTensor lowerLimit;
  CTileTensor upperLimit;
  CTileTensor scale;
};

} // namespace norvanta
