#pragma once

#include "norvanta/base/SaveableBasic.h"

#include <cstdint>
#include <optional>
#include <string>

namespace norvanta {

/// The settings of a tensor circuit that its nodes consult. The reserved fields have
/// no behaviour: they are kept, copied and saved so that the saved form stays stable.
/// The saved form has no header; the default configuration saves as 24 bytes.
class TensorCircuitConfig : public SaveableBasic
{
public:
  static constexpr int64_t maxModeLength = 10240;

  /// Above 0 the nodes are verbose, above 2 extra verbose.
  int32_t verbosity = 0;
  /// Image tensors are rows, columns, channels (true) or channels, rows, columns.
  bool channelsLast = false;
  bool reservedFlag1 = false;
  /// The batch dimension has a fixed size, so nodes may operate along axis 0.
  bool fixedBatchSize = false;
  bool reservedFlag2 = true;
  std::optional<bool> reservedOptionalFlag;
  std::optional<int32_t> reservedOptionalInt;
  bool plainPolyActivationCoeffsInEncryptedNn = false;
  bool plainBatchNormInEncryptedNn = false;
  bool reservedFlag3 = false;
  /// The model mode the circuit is packed for.
  std::string mode;
  /// The network's weights are encrypted (true) or only encoded.
  bool encryptedParameters = true;
  bool reservedFlag4 = false;
  int32_t reservedInt = -1;

  TensorCircuitConfig() = default;
  TensorCircuitConfig(const TensorCircuitConfig&) = default;
  TensorCircuitConfig& operator=(const TensorCircuitConfig&) = default;
  ~TensorCircuitConfig() override;

  /// Returns the number of bytes written.
  std::streamoff save(std::ostream& out) const override;
  /// Returns the number of bytes read. An optional whose presence item is false
  /// becomes empty.
  /// @throws std::runtime_error on a short read or a mode longer than 10240 bytes;
  ///         the configuration is then unchanged.
  std::streamoff load(std::istream& in) override;

  bool operator==(const TensorCircuitConfig& other) const;
  bool operator!=(const TensorCircuitConfig& other) const { return !(*this == other); }
};

} // namespace norvanta
