#pragma once

#include <cstdint>
#include <iosfwd>
#include <random>
#include <set>
#include <utility>

namespace norvanta {

/// Whether a predictor's categories are unordered or ordered levels. Every value other
/// than CATEGORICAL acts as ORDINAL.
enum PredictorType : int32_t
{
  CATEGORICAL = 0,
  ORDINAL = 1
};

/// One predictor of one-hot encoded samples: the columns that represent it (a sample
/// holds 1 in exactly one of them) and whether it is categorical or ordinal. For an
/// ordinal predictor the ascending column order is the level order.
///
/// The random partitions draw from the caller's generator, one MathUtils::randInt call
/// per draw, so equal generator states give equal partitions. The draws depend only on
/// the number of columns and on the type, never on the column values.
class PredictorDescription
{
public:
  using Partition = std::pair<std::set<int>, std::set<int>>;

  PredictorType type = CATEGORICAL;
  /// Column indexes of the samples tensor, ascending, without duplicates.
  std::set<int> cols;

  PredictorDescription() = default;
  PredictorDescription(PredictorType type, std::set<int> cols);

  /// getOrdinalPartition when type is not CATEGORICAL, else getCategoricalPartition.
  /// @throws std::invalid_argument as they do.
  Partition getRandomPartition(std::mt19937& gen) const;

  /// Two non-empty disjoint sets whose union is cols: each column, ascending, goes to the
  /// second set on a draw of 1 from [0, 1] and to the first on 0; an attempt that leaves
  /// a set empty is repeated with further draws (one draw per column per attempt).
  /// @throws std::invalid_argument when cols holds fewer than two columns (no attempt
  ///         could succeed); the generator is not advanced then.
  Partition getCategoricalPartition(std::mt19937& gen) const;

  /// (the k smallest columns, the others) for one draw k from [1, number of columns - 1].
  /// @throws std::invalid_argument when cols holds fewer than two columns; the generator
  ///         is not advanced then.
  Partition getOrdinalPartition(std::mt19937& gen) const;

  /// Writes the type as int32, the column count as uint64 and the columns as int32.
  void save(std::ostream& out) const;

  /// Reads the form written by save, adding the columns to those already held.
  /// @throws std::runtime_error when the column count exceeds 100000 (the type is then
  ///         read already), or on a short read.
  void load(std::istream& in);

  bool operator==(const PredictorDescription& other) const
  {
    return type == other.type && cols == other.cols;
  }

private:
  void checkPartitionable() const;
};

} // namespace norvanta
