#pragma once

#include <string>

namespace norvanta {

class TensorCircuit;

/// Which convolution packing modes an architecture admits, and the preparation of a
/// circuit for the mode it will run in. The tests only read the circuit.
class NeuralNetArch
{
public:
  /// A 4-D input and at least one convolution or average pooling.
  bool isConvInterExtSizePlanModeApplicable(const TensorCircuit& circuit) const;
  /// A 4-D input, at least one sliding window, power-of-two strides only, the node
  /// kinds the strided packing knows, no broadcasting binary operation and no
  /// shape-changing reshape.
  bool isConvInternalStrideModeApplicable(const TensorCircuit& circuit) const;
  /// The same answer as isConvInternalStrideModeApplicable.
  bool isConvInternalStrideFlatteningModeApplicable(const TensorCircuit& circuit) const;
  /// One single-channel convolution without padding or groups fed alone by the input,
  /// one flatten, and only the kinds the image-to-column packing knows.
  bool isConvImageToColModeApplicable(const TensorCircuit& circuit) const;

  /// Checks that the architecture admits the mode, moves the flatten nodes where the
  /// mode needs them and validates the circuit again.
  /// @throws std::runtime_error "NN <family> mode is not applicable with respect to the
  ///         NN architecture" (the circuit unchanged); the validation's errors.
  void alignToMode(const std::string& modeName, TensorCircuit& circuit) const;
};

} // namespace norvanta
