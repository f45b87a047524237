#pragma once

#include "norvanta/hebase/Tile.h"

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace norvanta {

class AbstractMessage;
class HeContext;

/// A tile holding the raw complex slot values of one tile, neither encoded nor
/// encrypted. It only holds, sets and reports its values; an encoder turns it into a
/// plaintext or ciphertext tile. Every arithmetic, chain-index, scale, cloning and
/// saving operation of the tile interface throws std::runtime_error "not implemented".
class MTile : public Tile
{
public:
  /// A tile without values, whose message is created by he.createAbstractMessage().
  explicit MTile(const HeContext& he);
  /// As above, then set() with n zeros.
  MTile(const HeContext& he, std::size_t n);
  ~MTile() override;

  /// Replaces all values (at most the context's slot count, as the message checks).
  void set(const std::vector<std::complex<double>>& vals);
  /// Sets value i. @throws std::invalid_argument "MTile::set - invalid index" when i is
  /// not below slotCount().
  void set(std::size_t i, std::complex<double> v);
  /// The message holding the values.
  const AbstractMessage& getMessage() const { return *message; }

  /// Forwarded to the message.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Forwarded to the message.
  void toDevice(DeviceType type, int deviceId) override;
  /// Forwarded to the message.
  Device getCurrentDevice() const override;
  /// The number of values held (0 for a new tile).
  int slotCount() const override;
  /// False.
  bool isEncrypted() const override { return false; }
  /// "MTile".
  std::string getClassNameImpl() const override { return "MTile"; }
  /// False.
  bool allowsStorage() const override { return false; }

  /// Each of these throws std::runtime_error "not implemented".
  int32_t getContextId() const override;
  std::unique_ptr<Tile> clone() const override;
  std::shared_ptr<Tile> cloneSharedPtr() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;
  void reduceChainIndex() override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;
  void rotate(int offset) override;

protected:
  /// Throws std::runtime_error "not implemented".
  void saveImpl(std::ostream& out) const override;
  /// Throws std::runtime_error "not implemented".
  void loadImpl(std::istream& in) override;

private:
  std::shared_ptr<AbstractMessage> message;
};

} // namespace norvanta
