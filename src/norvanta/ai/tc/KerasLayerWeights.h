#pragma once

#include "norvanta/math/DoubleTensor.h"

#include <string>
#include <vector>

namespace norvanta {

/// The variables of one layer of a Keras weight file, by the names Keras gives them
/// ("kernel", "bias", "gamma", ...), as a node reads its weights from them
/// (TcNode::readKerasWeights). Where a file keeps a layer's variables depends on the
/// version of Keras that wrote it; that is the reader's business, so a kind names what
/// it needs and never a path.
class KerasLayerWeights
{
public:
  virtual ~KerasLayerWeights() = default;

  /// The layer's variable `name`, checked against `storedShape` (its extents as stored,
  /// -1 matching any) before any of its values is read.
  /// @throws std::invalid_argument for a variable the file does not hold;
  ///         std::runtime_error for one of another shape, or that cannot be read.
  virtual DoubleTensor read(const std::string& name,
                            const std::vector<int>& storedShape) const = 0;
};

} // namespace norvanta
