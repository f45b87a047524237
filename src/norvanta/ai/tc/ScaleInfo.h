#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace norvanta {

/// How a node's output scale factor follows from its input scale factors. A plain
/// value record: a node kind returns the defaults with the fields it needs changed.
class ScaleInfo
{
public:
  enum FunctionType : int32_t
  {
    /// The common input scale.
    IDENTITY = 0,
    /// The common input scale times multiplier.
    MULT_SCALAR = 1,
    /// The product of exactly two input scales.
    INPUT_PRODUCT = 2,
    /// The common input scale to the power exponent, times multiplier.
    POW = 3,
  };

  /// The node can give its output any scale by adjusting its own weights or
  /// coefficients; the ratio to its input's scale is then bounded.
  bool canChangeScale = false;
  FunctionType functionType = IDENTITY;
  /// Display names of the function types, for messages.
  std::map<FunctionType, std::string> functionTypeNames;
  double exponent = 1.0;
  double multiplier = 1.0;
  /// All inputs must carry the same scale factor.
  bool requiresEqualInputScales = false;

  ScaleInfo();

  /// The output scale for the given input scales.
  /// @throws assert_error "inScales.size() == 2" for INPUT_PRODUCT with another count;
  ///         std::out_of_range for an empty list; std::runtime_error "input scale factor
  ///         must be the same" + the display name when the scales differ (NaN included).
  double computeForward(const std::vector<double>& inScales) const;
  /// The input scale that gives outScale.
  /// @throws std::runtime_error "Cannot calculate input scale factor for the required
  ///         node function type:" + the display name for INPUT_PRODUCT.
  double computeBackward(double outScale) const;
  /// The scale the other input of a two-input node must carry for the output to carry
  /// outScale, when one input carries knownInputScale.
  double computeOtherInputForBinaryNode(double outScale, double knownInputScale) const;

  const std::string& getFunctionTypeName() const;
};

} // namespace norvanta
