#pragma once

#include "norvanta/base/SaveableBasic.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/math/tiletensor/TensorDimensionMapping.h"

#include <cstdint>
#include <vector>

namespace norvanta {

/// How the two operands of a two-operand node meet on one tile layout: the stable
/// operand keeps its packed dimensions, the other operand is repacked onto them, either
/// is duplicated where it lacks a dimension the other has, and a multiply-and-sum sums
/// over the listed packed dimensions. Packed dimensions are numbered in the stable layout.
class BinaryOpInfo : public SaveableBasic
{
public:
  /// The largest list length load accepts.
  static constexpr int32_t maxListLength = 100000;

  /// Packed dimensions carried with the description; the aligner leaves it empty.
  std::vector<int32_t> extraDims;
  /// Original dimensions of the other operand on packed dimensions of the stable layout.
  TensorDimensionMapping newOtherMapping;
  /// Where the other operand is duplicated.
  std::vector<int32_t> otherDimsToDuplicate;
  /// Where the stable operand is duplicated.
  std::vector<int32_t> stableDimsToDuplicate;
  /// Summed by a multiply-and-sum; empty for element-wise operations.
  std::vector<int32_t> dimsSummedOver;
  /// Original dimensions of the output on packed dimensions of the stable layout.
  TensorDimensionMapping outputMapping;
  /// The layout the other operand is repacked into.
  TTShape newOtherTtShape;

  BinaryOpInfo() = default;
  BinaryOpInfo(const BinaryOpInfo&) = default;
  BinaryOpInfo(BinaryOpInfo&&) = default;
  BinaryOpInfo& operator=(const BinaryOpInfo&) = default;
  BinaryOpInfo& operator=(BinaryOpInfo&&) = default;
  ~BinaryOpInfo() override;

  /// Writes the lists, then outputMapping, newOtherMapping and newOtherTtShape.
  std::streamoff save(std::ostream& out) const override;
  /// Reads the saved form; every field is replaced only when the whole form was read.
  /// @throws std::runtime_error for a list length outside 0..maxListLength, a short
  ///         read, or a refused mapping or layout (this object is then unchanged).
  std::streamoff load(std::istream& in) override;

  /// The single packed dimension summed over.
  /// @throws std::runtime_error "Error BBU25: There is more than one dim to sum over";
  ///         std::out_of_range when none is summed over.
  int getDimSummedOver() const;
};

} // namespace norvanta
