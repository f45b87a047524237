#pragma once

#include "norvanta/hebase/Tile.h"

#include <memory>

namespace norvanta {

class HeContext;
class AbstractPlaintext;

/// A plaintext tile: one encoded plaintext of a context, owned by the tile (copies
/// are deep). Saved under the class name "PTile"; a saved plaintext tile loads into
/// a context of any id. The context must outlive the tile.
class PTile : public Tile
{
public:
  /// An empty plaintext tile of context `he`.
  explicit PTile(const HeContext& he);

  /// A deep copy of `src`.
  PTile(const PTile& src);

  /// Takes over `src`'s plaintext; `src` may afterwards only be assigned to or
  /// destroyed.
  PTile(PTile&& src) noexcept;

  /// Replaces the plaintext by a deep copy of `other`'s.
  PTile& operator=(const PTile& other);

  /// Takes over `other`'s plaintext.
  PTile& operator=(PTile&& other) noexcept;

  ~PTile() override;

  /// The backend plaintext's summary print.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// "PTile".
  std::string getClassNameImpl() const override;

  /// The id of the plaintext's context.
  int32_t getContextId() const override;

  std::unique_ptr<Tile> clone() const override;
  std::shared_ptr<Tile> cloneSharedPtr() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;
  void reduceChainIndex() override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  void toDevice(DeviceType type, int deviceId) override;
  Device getCurrentDevice() const override;
  int slotCount() const override;

  /// False: a plaintext tile is not encrypted.
  bool isEncrypted() const override;

  /// target.addPlain(*this).
  void addTo(CTile& target) const override;
  /// target.addPlainRaw(*this).
  void addToRaw(CTile& target) const override;
  /// target.subPlain(*this).
  void subFrom(CTile& target) const override;
  /// target.subPlainRaw(*this).
  void subFromRaw(CTile& target) const override;
  /// target.multiplyPlainRaw(*this).
  void multiplyToRaw(CTile& target) const override;
  /// target.multiplyPlain(*this).
  void multiplyTo(CTile& target) const override;

  /// Rotates the slots left by `offset`; a multiple of the slot count is skipped.
  /// @throws std::runtime_error unless the backend rotates plaintexts.
  void rotate(int offset) override;

  /// Adds `other` slot-wise into this tile.
  /// @throws std::invalid_argument if `other` belongs to another context.
  /// @throws std::runtime_error unless the backend provides it.
  void add(const PTile& other);

  /// Multiplies this tile slot-wise by `other`.
  /// @throws std::invalid_argument if `other` belongs to another context.
  /// @throws std::runtime_error unless the backend provides it.
  void multiplyPlain(const PTile& other);

  /// Whether every slot is zero.
  /// @throws std::runtime_error unless the backend provides it.
  bool isAllZeroes() const;

  /// Writes into `dest` this tile's values encoded at `chainIndex`.
  /// @throws as the encoder does.
  void reencode(PTile& dest, int chainIndex) const;

  /// The backend plaintext this tile owns.
  AbstractPlaintext& getPlaintext() { return *impl; }

  /// The backend plaintext this tile owns.
  const AbstractPlaintext& getPlaintext() const { return *impl; }

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  std::shared_ptr<AbstractPlaintext> impl;
};

/// Reads a saved plaintext tile (of any context) into context `he`.
/// @throws std::runtime_error if the stream holds another class or is corrupt.
std::shared_ptr<PTile> loadPTile(const HeContext& he, std::istream& in);

/// loadPTile() from a binary file.
/// @throws std::runtime_error if the file cannot be opened or read, or as loadPTile.
std::shared_ptr<PTile> loadPTileFromFile(const HeContext& he, const std::string& path);

} // namespace norvanta
