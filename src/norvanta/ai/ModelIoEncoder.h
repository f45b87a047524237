#pragma once

namespace norvanta {

/// The client side of a model's input/output encoder. For now it offers the check,
/// shared with the plain models, of how many inputs a model is given.
class ModelIoEncoder
{
public:
  ModelIoEncoder() = delete;

  /// Does nothing when the counts are equal.
  /// @throws std::runtime_error "The model requires <numRequired> input(s), <numGiven>
  ///         input(s) given" otherwise.
  static void validateNumInputs(int numGiven, int numRequired);
};

} // namespace norvanta
