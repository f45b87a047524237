#pragma once

#include "norvanta/base/Verbosity.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"

#include <iosfwd>
#include <optional>

namespace norvanta {

/// The user-settable options of a neural network, with their binary form: seven
/// one-byte items, of which the two optional ones are followed by their value (a bool
/// and an int32) when set, so 7 bytes with both unset and 12 with both set.
class NeuralNetConfig
{
public:
  /// The process-wide verbosity of neural-network operations, set from Python.
  static Verbosity verbosity;

  NeuralNetConfig() = default;

  bool getChannelsLast() const { return channelsLast; }
  /// Set by the network from its circuit's configuration when the architecture is complete.
  void setChannelsLast(bool value) { channelsLast = value; }

  bool getClearForPhysicalPadding() const { return clearForPhysicalPadding; }
  void setClearForPhysicalPadding(bool value) { clearForPhysicalPadding = value; }

  std::optional<bool> getNormalizePolyActivation() const { return normalizePolyActivation; }
  void setNormalizePolyActivation(bool value) { normalizePolyActivation = value; }

  std::optional<EvalType> getPolyActivationEvalType() const { return polyActivationEvalType; }
  /// @throws std::invalid_argument "Invalid polynomial evaluation type <n>: expected 0 to 3".
  void setPolyActivationEvalType(EvalType value);

  bool getAllowConvInternalStride() const { return allowConvInternalStride; }
  void setAllowConvInternalStride(bool value) { allowConvInternalStride = value; }

  bool getExtraLowMemory() const { return extraLowMemory; }
  void setExtraLowMemory(bool value) { extraLowMemory = value; }

  bool getFitMode() const { return fitMode; }
  /// Set by the network from the plain model's fit mode.
  void setFitMode(bool value) { fitMode = value; }

  /// Writes the binary form; returns the number of bytes written.
  std::streamoff save(std::ostream& out) const;
  /// Reads the binary form; an optional whose presence flag reads false keeps its
  /// value. Returns the number of bytes read.
  /// @throws std::runtime_error on a short read or an evaluation type outside 0 to 3
  ///         (the readInt32Checked message); the configuration is then unchanged.
  std::streamoff load(std::istream& in);

  bool operator==(const NeuralNetConfig& other) const;
  bool operator!=(const NeuralNetConfig& other) const { return !(*this == other); }

private:
  bool channelsLast = true;
  bool clearForPhysicalPadding = true;
  std::optional<bool> normalizePolyActivation;
  std::optional<EvalType> polyActivationEvalType;
  bool allowConvInternalStride = false;
  bool extraLowMemory = false;
  bool fitMode = false;
};

} // namespace norvanta
