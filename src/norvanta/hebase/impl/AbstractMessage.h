#pragma once

#include "norvanta/base/Device.h"
#include "norvanta/base/Printable.h"

#include <complex>
#include <cstddef>
#include <vector>

namespace norvanta {

class HeContext;

/// The backend interface of a message: slot values that are not encoded, kept per
/// context so that they can be encoded or encrypted later. The context that
/// created it must outlive it.
class AbstractMessage : public Printable
{
public:
  /// A message of context `he`.
  explicit AbstractMessage(const HeContext& he) : he(he) {}
  AbstractMessage(const AbstractMessage& src) = default;
  AbstractMessage& operator=(const AbstractMessage&) = delete;
  ~AbstractMessage() override;

  /// Prints nothing at VERBOSITY_NONE; otherwise one summary line (device and bit
  /// usage as the context's traits allow, and the largest absolute value), and
  /// above VERBOSITY_LOW the values.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Replaces all values.
  virtual void set(const std::vector<std::complex<double>>& vals) = 0;

  /// Replaces the value at `index`.
  virtual void set(size_t index, std::complex<double> val) = 0;

  /// A copy of the values.
  virtual std::vector<std::complex<double>> getValues() const = 0;

  /// The number of values held.
  virtual int slotCount() const = 0;

  /// Records the device the message is placed on.
  virtual void toDevice(DeviceType type, int deviceId) = 0;

  /// The device the message is placed on.
  virtual Device getCurrentDevice() const = 0;

  /// The context this message belongs to.
  const HeContext& getContext() const { return he; }

protected:
  const HeContext& he;
};

} // namespace norvanta
