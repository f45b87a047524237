#pragma once

#include "norvanta/ai/tc/broadcasting/BinaryOpInfo.h"

#include <string>
#include <vector>

namespace norvanta {

/// Deduces how the two operands of a two-operand node meet on one tile layout. The
/// original dimensions of both operands and of the output are matched by generic
/// names, right-aligned as in numpy broadcasting.
class BinaryBroadcastingUtils
{
public:
  BinaryBroadcastingUtils() = delete;

  /// Places shape right-aligned within numDims dimensions and describes dimension dim of
  /// that view: origDim -1 and size 1 for a dimension the shape lacks.
  /// @throws assert_error "gap >= 0"; std::out_of_range.
  static void getInfoForOrigDim(const std::vector<int>& shape, int numDims, int dim,
                                int& origDim, int& size);
  /// The smallest number of tile dimensions a matrix multiplication of the two plain
  /// shapes can run on.
  static int getMatMulMinApplicableTileOrder(const std::vector<int>& shape1,
                                             const std::vector<int>& shape2);
  /// X(order-1), ..., X1, X0. @throws assert_error "order >= 0".
  static std::vector<std::string> createGenericDimNames(int order);
  static void populateOrigDimNamesElementWise(int order1, int order2,
                                              std::vector<std::string>& names1,
                                              std::vector<std::string>& names2,
                                              std::vector<std::string>& outputNames);
  /// The factors' last two dimensions are named "leftVals", "commonDim" and
  /// "commonDim", "rightVals"; the output's "leftVals", "rightVals".
  /// @throws assert_error "order >= 0" for an order below 2.
  static void populateOrigDimNamesMatMulMultiplyAndSum(int leftOrder, int rightOrder,
                                                       std::vector<std::string>& leftNames,
                                                       std::vector<std::string>& rightNames,
                                                       std::vector<std::string>& outputNames);
  /// otherHasBatch false: the other operand is a constant, whose size 1 along the
  /// stable operand's batch is broadcast (BinaryBroadcastingAligner).
  /// @throws assert_error for an operand of original order 0; the aligner's errors.
  static BinaryOpInfo deduceElementWiseInfo(const TensorDimensionMapping& stableMapping,
                                            const TensorDimensionMapping& otherMapping,
                                            const TTShape& stableTtShape,
                                            const TTShape& otherTtShape, bool fixedBatchSize,
                                            bool otherHasBatch = true);
  /// As deduceElementWiseInfo, and sums over the packed dimensions of the other
  /// operand's common dimension. otherIsLeft: the other operand is the left factor.
  /// @throws assert_error for an operand of original order below 2.
  static BinaryOpInfo deduceMatMulInfoMultiplyAndSum(const TensorDimensionMapping& stableMapping,
                                                     const TensorDimensionMapping& otherMapping,
                                                     const TTShape& stableTtShape,
                                                     const TTShape& otherTtShape,
                                                     bool otherIsLeft, bool fixedBatchSize);
};

} // namespace norvanta
