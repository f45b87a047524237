#pragma once

#include <memory>

namespace norvanta {

class CTileTensor;

/// The record of one level of a tree under encrypted training; the nodes of the level
/// lie along dimension 2 of each tensor.
struct TreeLevel
{
  /// Per node, about 1 in the rows (2-D packing order) of the node's samples.
  std::shared_ptr<CTileTensor> inMask;
  /// Per node, the sums of the scaled gradients and hessians of its samples, dimension 0
  /// fully duplicated until the level's splits are evaluated, per candidate after.
  std::shared_ptr<CTileTensor> sumGrad;
  std::shared_ptr<CTileTensor> sumHess;
  /// Per node, about 1 at the best candidate split (per-node layout).
  std::shared_ptr<CTileTensor> bestSplit;
  /// Per node, the best gain (compressed layout, duplicated over the candidates).
  std::shared_ptr<CTileTensor> bestGain;
  /// Per node, about 1 when the node becomes a leaf (compressed layout).
  std::shared_ptr<CTileTensor> isLeaf;
  /// Per node, the gain subtracted from the best gain in the leaf test (compressed layout).
  std::shared_ptr<CTileTensor> baseGain;
};

} // namespace norvanta
