#pragma once

#include <string>

namespace norvanta {

/// The names of the neural-network packing modes: a family name, or a family name
/// followed by "_", the number of tile dimensions and "D" (regular_3D). The
/// image-to-column mode has the bare family name only. Family tests are prefix tests,
/// so every name of conv_internal_stride_flattening also counts as conv_internal_stride.
class NeuralNetModes
{
public:
  static const std::string regular;
  static const std::string convImageToCol;
  static const std::string convInterExtSizePlan;
  static const std::string convInternalStride;
  static const std::string convInternalStrideFlattening;

  /// The family name for numDims -1, else the family name, "_", numDims and "D".
  static std::string getRegularName(int numDims);
  static std::string getConvInterExtSizePlanName(int numDims);
  static std::string getConvInternalStrideName(int numDims);
  static std::string getConvInternalStrideFlatteningName(int numDims);

  /// Whether name begins with the family name (case-sensitive).
  static bool isRegular(const std::string& name);
  static bool isConvInterExtSizePlan(const std::string& name);
  static bool isConvInternalStride(const std::string& name);
  static bool isConvInternalStrideFlattening(const std::string& name);
};

} // namespace norvanta
