/*
 * Turns the shapes and dimension mappings of two operands into the description of how they meet on
 * one tile layout. The naming helpers give the dimensions of both operands and of the output
 * generic names counted from the right, so equal names mean dimensions that broadcast together.
 * The two deduce methods choose the names for their kind of operation and hand them to a
 * BinaryBroadcastingAligner, which does the placement. The matrix multiplication variant then adds
 * the packed dimensions to sum over. No state is kept between calls.
 */
#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingUtils.h"

#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingAligner.h"
#include "norvanta/base/AlwaysAssert.h"

#include <algorithm>

namespace norvanta {

void BinaryBroadcastingUtils::getInfoForOrigDim(const std::vector<int>& shape, int numDims,
                                                int dim, int& origDim, int& size)
{
  // For shape {5, 7} viewed in 4 dimensions the gap is 2: dims 0 and 1 are reported as missing,
  // and dim 2 maps to original dimension 0 of size 5.
  const int gap = numDims - static_cast<int>(shape.size());
  always_assert(gap >= 0);
  if (dim < gap) {
    origDim = -1;
    size = 1;
    return;
  }
  origDim = dim - gap;
  size = shape.at(origDim);
}

int BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(const std::vector<int>& shape1,
                                                             const std::vector<int>& shape2)
{
  // The count starts from the result's dimensions plus one for the common dimension, so two plain
  // matrices need 3. Shapes {2, 4, 5} and {2, 5, 6} need 4, while {1, 4, 5} and {5, 6} need 3,
  // because the leading dimension missing from the second counts as size 1.
  const int n = static_cast<int>(std::max(shape1.size(), shape2.size()));
  if (n <= 2)
    return n + 1;
  // A leading dimension of size 1 in both factors needs no packed dimension of its own,
  // which frees one for the result.
  for (int i = 0; i < n - 2; ++i) {
    int orig1 = 0, size1 = 0, orig2 = 0, size2 = 0;
    getInfoForOrigDim(shape1, n, i, orig1, size1);
    getInfoForOrigDim(shape2, n, i, orig2, size2);
    if (size1 == 1 && size2 == 1)
      return n;
  }
  return n + 1;
}

std::vector<std::string> BinaryBroadcastingUtils::createGenericDimNames(int order)
{
  always_assert(order >= 0);
  std::vector<std::string> res;
  res.reserve(order);
  // Counting down to X0 is what right-aligns the names: order 3 gives X2, X1, X0 and order 1 gives
  // X0, so a vector meets the last dimension of a three-dimensional tensor. Order 0 gives an empty
  // list.
  for (int i = order - 1; i >= 0; --i)
    res.push_back("X" + std::to_string(i));
  return res;
}

void BinaryBroadcastingUtils::populateOrigDimNamesElementWise(int order1, int order2,
                                                              std::vector<std::string>& names1,
                                                              std::vector<std::string>& names2,
                                                              std::vector<std::string>& outputNames)
{
  std::vector<std::string> n1 = createGenericDimNames(order1);
  std::vector<std::string> n2 = createGenericDimNames(order2);
  std::vector<std::string> out = createGenericDimNames(std::max(order1, order2));
  // The outputs are assigned after all three lists are built, so a failed order check leaves the
  // caller's vectors as they were.
  names1 = std::move(n1);
  names2 = std::move(n2);
  outputNames = std::move(out);
}

void BinaryBroadcastingUtils::populateOrigDimNamesMatMulMultiplyAndSum(
    int leftOrder, int rightOrder, std::vector<std::string>& leftNames,
    std::vector<std::string>& rightNames, std::vector<std::string>& outputNames)
{
  // Orders 3 and 2 give X0, leftVals, commonDim for the left factor, commonDim, rightVals for the
  // right and X0, leftVals, rightVals for the output. The common dimension is absent from the
  // output because it is summed away.
  std::vector<std::string> left = createGenericDimNames(leftOrder - 2);
  left.push_back("leftVals");
  left.push_back("commonDim");
  std::vector<std::string> right = createGenericDimNames(rightOrder - 2);
  right.push_back("commonDim");
  right.push_back("rightVals");
  std::vector<std::string> out = createGenericDimNames(std::max(leftOrder, rightOrder) - 2);
  out.push_back("leftVals");
  out.push_back("rightVals");
  leftNames = std::move(left);
  rightNames = std::move(right);
  outputNames = std::move(out);
}

BinaryOpInfo BinaryBroadcastingUtils::deduceElementWiseInfo(
    const TensorDimensionMapping& stableMapping, const TensorDimensionMapping& otherMapping,
    const TTShape& stableTtShape, const TTShape& otherTtShape, bool fixedBatchSize,
    bool otherHasBatch)
{
  always_assert(stableMapping.getOrigOrder() > 0);
  always_assert(otherMapping.getOrigOrder() > 0);
  std::vector<std::string> stableNames, otherNames, outputNames;
  populateOrigDimNamesElementWise(stableMapping.getOrigOrder(), otherMapping.getOrigOrder(),
                                  stableNames, otherNames, outputNames);
  // The aligner keeps references to these name vectors, so they must stay alive until deduceInfo
  // has returned.
  BinaryBroadcastingAligner aligner(stableMapping, otherMapping, stableTtShape, otherTtShape,
                                    stableNames, otherNames, outputNames, fixedBatchSize,
                                    otherHasBatch);
  return aligner.deduceInfo();
}

BinaryOpInfo BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
    const TensorDimensionMapping& stableMapping, const TensorDimensionMapping& otherMapping,
    const TTShape& stableTtShape, const TTShape& otherTtShape, bool otherIsLeft,
    bool fixedBatchSize)
{
  always_assert(stableMapping.getOrigOrder() >= 2);
  always_assert(otherMapping.getOrigOrder() >= 2);
  std::vector<std::string> stableNames, otherNames, outputNames;
  // The naming helper takes its arguments as left and right, the aligner as stable and other, so
  // the pairs are swapped here when the other operand is the left factor.
  if (otherIsLeft)
    populateOrigDimNamesMatMulMultiplyAndSum(otherMapping.getOrigOrder(),
                                             stableMapping.getOrigOrder(), otherNames,
                                             stableNames, outputNames);
  else
    populateOrigDimNamesMatMulMultiplyAndSum(stableMapping.getOrigOrder(),
                                             otherMapping.getOrigOrder(), stableNames,
                                             otherNames, outputNames);
  BinaryBroadcastingAligner aligner(stableMapping, otherMapping, stableTtShape, otherTtShape,
                                    stableNames, otherNames, outputNames, fixedBatchSize);
  BinaryOpInfo info = aligner.deduceInfo();
  const int otherOrder = otherMapping.getOrigOrder();
  // commonDim is last in the left factor and second to last in the right one: for another operand
  // of order 3 the index is 2 or 1. This must agree with populateOrigDimNamesMatMulMultiplyAndSum.
  const int commonDim = otherIsLeft ? otherOrder - 1 : otherOrder - 2;
  const std::vector<int>& summed = info.newOtherMapping.origToPackedDims(commonDim);
  info.dimsSummedOver.assign(summed.begin(), summed.end());
  return info;
}

} // namespace norvanta
