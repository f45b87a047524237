#pragma once

#include "norvanta/base/Device.h"
#include "norvanta/base/Saveable.h"

#include <cstdint>
#include <memory>

namespace norvanta {

class CTile;

/// The abstract base of the ciphertext, plaintext and message tiles. Code that
/// holds "some tile" uses this interface; the addTo/subFrom/multiplyTo families let
/// a ciphertext tile combine with a tile of any kind without knowing which.
class Tile : public Saveable
{
public:
  ~Tile() override;

  /// A deep copy of this tile, of the same kind.
  virtual std::unique_ptr<Tile> clone() const = 0;

  /// A deep copy of this tile, of the same kind, in a shared pointer.
  virtual std::shared_ptr<Tile> cloneSharedPtr() const = 0;

  /// An estimate of the memory this tile uses, in bytes; -1 when there is none.
  virtual int64_t getEstimatedMemoryUsageBytes() const = 0;

  /// Lowers the chain index by one. Fails as the backend's setChainIndex does.
  virtual void reduceChainIndex() = 0;

  /// Sets the chain index. Fails as the backend decides for an illegal index.
  virtual void setChainIndex(int chainIndex) = 0;

  /// The chain index of this tile.
  virtual int getChainIndex() const = 0;

  /// Sets the scale recorded for this tile.
  /// @throws std::invalid_argument unless `scale` is positive and finite (CTile, PTile).
  virtual void setScale(double scale) = 0;

  /// The scale of this tile.
  virtual double getScale() const = 0;

  /// Moves the tile's data to the given device.
  virtual void toDevice(DeviceType type, int deviceId) = 0;

  /// The device the tile's data lives on.
  virtual Device getCurrentDevice() const = 0;

  /// The number of slots of this tile.
  virtual int slotCount() const = 0;

  /// True only for ciphertext tiles.
  virtual bool isEncrypted() const = 0;

  /// target += this tile.
  virtual void addTo(CTile& target) const = 0;

  /// target += this tile, with the Raw operation.
  virtual void addToRaw(CTile& target) const = 0;

  /// target -= this tile.
  virtual void subFrom(CTile& target) const = 0;

  /// target -= this tile, with the Raw operation.
  virtual void subFromRaw(CTile& target) const = 0;

  /// target *= this tile, with the Raw operation.
  virtual void multiplyToRaw(CTile& target) const = 0;

  /// target *= this tile.
  virtual void multiplyTo(CTile& target) const = 0;

  /// Rotates the slots left by `offset` (slot i moves to slot i - offset).
  virtual void rotate(int offset) = 0;

  /// Reduces a rotation offset `n` for a tile of `m` slots (m > 0) to the open
  /// range (-m, m), keeping it congruent to n modulo m and keeping its sign (0
  /// when m divides n).
  /// @throws assert_error if m is 0.
  static int mod(int n, int m);
};

} // namespace norvanta
