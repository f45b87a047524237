#pragma once

#include "norvanta/hebase/impl/AbstractMessage.h"

namespace norvanta {

/// A message held as a plain vector of complex slot values.
class VectorMessage : public AbstractMessage
{
public:
  /// An empty message of context `he` (no values, on the CPU).
  explicit VectorMessage(const HeContext& he);

  /// A copy of the values of `src`, over the same context, placed on the CPU.
  VectorMessage(const VectorMessage& src);

  ~VectorMessage() override;

  /// Replaces all values by a copy of `vals`, which keeps its length.
  /// @throws assert_error if vals holds more values than the context has slots.
  void set(const std::vector<std::complex<double>>& vals) override;

  /// Replaces the value at `index`.
  /// @throws std::invalid_argument if index is not below the number of values held.
  void set(size_t index, std::complex<double> val) override;

  std::vector<std::complex<double>> getValues() const override;

  /// The number of values held (not the context's slot count).
  int slotCount() const override;

  /// Records the device; the values do not move.
  void toDevice(DeviceType type, int deviceId) override;

  Device getCurrentDevice() const override;

private:
  std::vector<std::complex<double>> vals;
  DeviceType deviceType = DEVICE_CPU;
  int deviceId = 0;
};

} // namespace norvanta
