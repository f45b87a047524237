#pragma once

#include <optional>
#include <vector>

namespace norvanta {

/// The model-specific half of a model's input/output encoder. For now it offers the
/// check, shared with the plain models, of one input's shape.
class ModelIoEncoderImpl
{
public:
  ModelIoEncoderImpl() = delete;

  /// Checks one input's shape against the expected one, allowing any batch size at
  /// batchDim, trailing dimensions of size 1 beyond the expected ones, missing
  /// trailing dimensions whose expected size is 1, and any size where the expected
  /// size is 0. A batchDim outside the given shape is ignored.
  /// @throws std::invalid_argument "Batch dimension <b> is not a valid dimension in the
  ///         expected shape <expected>" when batchDim lies inside the given shape but
  ///         outside the expected one; std::runtime_error "Expecting shape ... but
  ///         found ..." on any other mismatch.
  static void validateGivenInputShape(const std::vector<int>& given, const std::vector<int>& expected,
                                      std::optional<int> batchDim);
};

} // namespace norvanta
