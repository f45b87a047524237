#pragma once

#include "norvanta/hebase/Tile.h"

#include <memory>

namespace norvanta {

class HeContext;
class PTile;

/// The encoded (not encrypted) threshold or leaf value of a tree: one number in every
/// slot, kept as the number and encoded only while it is combined with a ciphertext,
/// at that ciphertext's chain index. A tree of xgboost's default size holds hundreds
/// of them, each a plaintext of megabytes once encoded; the number costs nothing and
/// the encoding a moment.
///
/// Its saved form is that of the plaintext tile it stands for (a PTile encoded at its
/// chain index), so a saved tree reads back as one with plaintext tiles.
class DTreeConstantTile : public Tile
{
public:
  /// `value` in every slot of `he`, standing for a plaintext at `chainIndex`.
  /// @throws std::invalid_argument for a value that is not finite.
  DTreeConstantTile(const HeContext& he, double value, int chainIndex);
  ~DTreeConstantTile() override;

  double getValue() const { return value; }

  /// dest = src encrypted: a ciphertext copied, a plaintext encrypted, a constant
  /// encoded at its chain index and encrypted.
  /// @throws as Encoder::encryptTile.
  static void encryptTile(CTile& dest, const Tile& src);

  /// The plaintext this tile stands for, encoded at `chainIndex`.
  std::shared_ptr<PTile> encode(int chainIndex) const;

  /// Writes the saved form of encode(getChainIndex()), header included.
  std::streamoff save(std::ostream& out) const override;
  /// @throws std::runtime_error: the saved form loads as a PTile.
  std::streamoff load(std::istream& in) override;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// "PTile", the class its saved form loads as.
  std::string getClassNameImpl() const override;
  int32_t getContextId() const override;
  std::unique_ptr<Tile> clone() const override;
  std::shared_ptr<Tile> cloneSharedPtr() const override;
  /// The bytes of the object: no encoding is held.
  int64_t getEstimatedMemoryUsageBytes() const override;
  void reduceChainIndex() override;
  /// @throws std::invalid_argument for a chain index outside the context's.
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override { return chainIndex; }
  /// @throws std::runtime_error: the tile's scale is that of its encoding.
  void setScale(double scale) override;
  /// @throws std::runtime_error, as setScale.
  double getScale() const override;
  /// Only the CPU holds the number.
  /// @throws std::runtime_error for another device.
  void toDevice(DeviceType type, int deviceId) override;
  Device getCurrentDevice() const override;
  int slotCount() const override;
  bool isEncrypted() const override { return false; }
  /// Each combines the plaintext encoded at target's chain index with target.
  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;
  /// Nothing moves: every slot holds the same number.
  void rotate(int offset) override {}

protected:
  /// Not used: save and load are overridden.
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  const HeContext& he;
  double value;
  int chainIndex;
};

} // namespace norvanta
