#pragma once

#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/RunStats.h"

#include <memory>

namespace norvanta {

class LiveTileMemory;
class TrackingContext;

/// The abstract ciphertext of the counting contexts: a chain index, a device and
/// the context, with the chain-index bookkeeping, the counting of operations and
/// the operand matching that every simulation ciphertext shares. Its saved form
/// is the int32 chain index; subclasses append their own fields.
class TrackingCiphertext : public AbstractCiphertext
{
public:
  /// The device type of an object that nothing has placed yet: neither CPU nor GPU.
  static constexpr DeviceType UNPLACED_DEVICE = DeviceType(2);

  /// A ciphertext of `he` at chain index -1, not placed on any device.
  explicit TrackingCiphertext(const TrackingContext& he);
  /// A copy, which the context's account of live tiles counts.
  TrackingCiphertext(const TrackingCiphertext& src);
  ~TrackingCiphertext() override;

  /// Writes the chain index, then counts "cSave".
  /// @throws std::out_of_range as counting does (while counting is on).
  std::streamoff save(std::ostream& out) const override;

  /// Reads the chain index (unvalidated), then counts "cLoad" at it; an object
  /// not yet placed on a device is placed on the context's default device.
  /// @throws std::runtime_error on a short read.
  std::streamoff load(std::istream& in) override;

  /// Records the device; nothing is counted.
  void toDevice(DeviceType type, int deviceId) override;

  /// The recorded device.
  Device getCurrentDevice() const override;

  /// Moves down the chain to `chainIndex` and records it in the statistics; does
  /// nothing on a context without explicit chain indices.
  /// @throws std::invalid_argument if chainIndex is outside [0, top] or above the
  ///         current chain index.
  void setChainIndex(int chainIndex) override;

  /// The chain index, or -1 on a context without explicit chain indices.
  int getChainIndex() const override;

  /// The context's slot count.
  int slotCount() const override;

  /// Counts one operation of type `op` at this chain index and device.
  /// @throws std::out_of_range while counting is on, for a chain index or device
  ///         the statistics do not hold.
  void increaseOpCounter(RunStats::OperationType op) const;

  /// Counts a rotation by `offset` at this chain index and device.
  /// @throws as TrackingContext::increaseRotationCounter does.
  void increaseRotationCounter(int offset) const;

  /// Checks that `other` lives on the same device and matches the chain indexes
  /// as the traits allow (lowering this ciphertext's chain index).
  /// @throws std::runtime_error if the devices differ.
  /// @throws std::invalid_argument if the chain indexes differ and may not be
  ///         matched.
  void validateAndMakeCompatible(const AbstractCiphertext& other);

  /// Checks that `p` lives on the same device and matches the chain indexes as the
  /// traits allow; returns a plaintext re-encoded at this chain index to use in
  /// place of `p`, or null when `p` can be used as it is.
  /// @throws std::runtime_error if the devices differ.
  /// @throws std::invalid_argument if the chain indexes differ and may not be
  ///         matched.
  std::shared_ptr<AbstractPlaintext> validateAndMakeCompatible(const AbstractPlaintext& p);

  /// The counting context.
  const TrackingContext& getTrackingContext() const { return trackingContext; }

  /// Stores `chainIndex` without validation, counting or recording (what
  /// encryption, operand matching and bootstrapping do).
  void setChainIndexUnchecked(int chainIndex) { storeChainIndex(chainIndex); }

protected:

  /// Reads the saved chain index without storing it, so that a subclass can read
  /// all its fields before it changes anything.
  static int32_t readChainIndex(std::istream& in);

  /// Stores a loaded chain index and counts "cLoad" at it.
  void commitLoadedChainIndex(int32_t chainIndex);

  /// Every change of the chain index goes through here, so that the account of
  /// live tiles follows the ciphertext's size.
  void storeChainIndex(int32_t c);

  /// Read only; written by storeChainIndex.
  int32_t chainIndex = -1;
  Device device{UNPLACED_DEVICE, 0};
  const TrackingContext& trackingContext;

private:
  // The context's account when this ciphertext was made; held here, so that a
  // ciphertext dropped after its context reports to no freed object.
  std::shared_ptr<LiveTileMemory> liveTiles;
};

} // namespace norvanta
