#pragma once

#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/RunStats.h"

namespace norvanta {

class LiveTileMemory;
class TrackingContext;

/// The abstract plaintext of the counting contexts: a chain index, a device and
/// the context. Its saved form is the int32 chain index; subclasses append their
/// own fields.
class TrackingPlaintext : public AbstractPlaintext
{
public:
  /// A plaintext of `he` at chain index -1, not placed on any device.
  explicit TrackingPlaintext(const TrackingContext& he);
  /// A copy, which the context's account of live tiles counts.
  TrackingPlaintext(const TrackingPlaintext& src);
  ~TrackingPlaintext() override;

  /// Writes the chain index, then counts "pSave".
  /// @throws std::out_of_range as counting does (while counting is on).
  std::streamoff save(std::ostream& out) const override;

  /// Reads the chain index (unvalidated), then counts "pLoad" at it; an object
  /// not yet placed on a device is placed on the context's default device.
  /// @throws std::runtime_error on a short read.
  std::streamoff load(std::istream& in) override;

  /// Records the device; nothing is counted.
  void toDevice(DeviceType type, int deviceId) override;

  /// The recorded device.
  Device getCurrentDevice() const override;

  /// Sets any valid chain index and records it in the statistics; does nothing
  /// on a context without explicit chain indices.
  /// @throws std::invalid_argument if chainIndex is outside [0, top].
  void setChainIndex(int chainIndex) override;

  /// The chain index, or -1 on a context without explicit chain indices.
  int getChainIndex() const override;

  /// The context's slot count.
  int slotCount() const override;

  /// Counts one operation of type `op` at this chain index and device.
  /// @throws std::out_of_range while counting is on, for a chain index or device
  ///         the statistics do not hold.
  void increaseOpCounter(RunStats::OperationType op) const;

  /// The counting context.
  const TrackingContext& getTrackingContext() const { return trackingContext; }

  /// Stores `chainIndex` without validation or counting (what an encoder does).
  void setChainIndexUnchecked(int chainIndex) { storeChainIndex(chainIndex); }

protected:
  /// Reads the saved chain index without storing it.
  static int32_t readChainIndex(std::istream& in);

  /// Stores a loaded chain index and counts "pLoad" at it.
  void commitLoadedChainIndex(int32_t chainIndex);

  /// Every change of the chain index goes through here, so that the account of
  /// live tiles follows the plaintext's size.
  void storeChainIndex(int32_t c);

  /// Read only; written by storeChainIndex.
  int32_t chainIndex = -1;
  Device device{DeviceType(2), 0};
  const TrackingContext& trackingContext;

private:
  // As in TrackingCiphertext.
  std::shared_ptr<LiveTileMemory> liveTiles;
};

} // namespace norvanta
