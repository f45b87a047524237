#pragma once

#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/Tile.h"

#include <complex>
#include <memory>
#include <optional>

namespace norvanta {

class HeContext;
class AbstractCiphertext;
class PTile;
class BitwiseEvaluator;

/// A ciphertext tile: one ciphertext of a context, the unit on which every higher
/// layer computes. It owns its backend ciphertext (copies are deep) and adds what is
/// the same for every backend: chain indices of two operands are matched (the
/// higher brought down to the lower, the caller's operand never changed), tiles at
/// the minimal chain index are bootstrapped before multiplications when the context
/// asks for automatic bootstrapping, transparent results are re-encrypted, and
/// rotation offsets are reduced modulo the slot count. Saved under the class name
/// "CTile"; loads only into a context of the same id. The context must outlive the
/// tile.
class CTile : public Tile
{
public:
  /// An empty ciphertext tile of context `he`.
  explicit CTile(const HeContext& he);

  /// A deep copy of `src`.
  CTile(const CTile& src);

  /// Takes over `src`'s ciphertext; `src` may afterwards only be assigned to or
  /// destroyed.
  CTile(CTile&& src) noexcept;

  /// Replaces the ciphertext by a deep copy of `src`'s.
  CTile& operator=(const CTile& src);

  /// Takes over `src`'s ciphertext.
  CTile& operator=(CTile&& src) noexcept;

  ~CTile() override;

  /// The backend ciphertext's summary print (decrypts when the context can).
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// "CTile".
  std::string getClassNameImpl() const override;

  /// The id of the tile's context.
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

  /// True: a ciphertext tile is encrypted.
  bool isEncrypted() const override;

  /// target.add(*this).
  void addTo(CTile& target) const override;
  /// target.addRaw(*this).
  void addToRaw(CTile& target) const override;
  /// target.sub(*this).
  void subFrom(CTile& target) const override;
  /// target.subRaw(*this).
  void subFromRaw(CTile& target) const override;
  /// target.multiplyRaw(*this).
  void multiplyToRaw(CTile& target) const override;
  /// target.multiply(*this).
  void multiplyTo(CTile& target) const override;

  /// Rotates the slots left by `offset` (slot i moves to slot i - offset); a
  /// multiple of the slot count makes no backend call.
  void rotate(int offset) override;

  /// The context of this tile.
  const HeContext& getHeContext() const;

  /// The number of polynomials of the ciphertext.
  /// @throws std::runtime_error unless the backend reports it.
  uint64_t getSize() const;

  /// Whether nothing was encrypted into this tile yet.
  bool isEmpty() const;

  void relinearize();
  void rescale();
  void rescaleRaw();
  void conjugate();
  void conjugateRaw();
  void negate();

  /// Multiplies every slot by the imaginary unit.
  /// @throws std::runtime_error if the context does not support complex numbers.
  void multiplyImaginaryUnit();

  /// Replaces every slot by its real part.
  /// @throws std::runtime_error if the context does not support complex numbers.
  void nullifyImaginaryPart();

  /// Multiplies the values by `factor` by dividing the recorded scale.
  void multiplyByChangingScale(double factor);

  // The binary operations match chain indices first (the caller's operand is never
  // changed); multiplications bootstrap operands at the minimal chain index first
  // when automatic bootstrapping is on. They throw as the backend does, and as
  // bootstrapping does on a context that is not bootstrappable.

  void add(const CTile& other);
  void addRaw(const CTile& other);
  void sub(const CTile& other);
  void subRaw(const CTile& other);
  void multiply(const CTile& other);
  void multiplyRaw(const CTile& other);

  void addPlain(const PTile& other);
  void addPlainRaw(const PTile& other);
  void subPlain(const PTile& other);
  void subPlainRaw(const PTile& other);
  void multiplyPlain(const PTile& other);
  void multiplyPlainRaw(const PTile& other);

  /// A copy of this tile multiplied by `other`.
  CTile getMultiply(const CTile& other) const;
  /// A copy of this tile multiplied by `other` with multiplyRaw.
  CTile getMultiplyRaw(const CTile& other) const;
  /// A copy of this tile multiplied by `other`.
  CTile getMultiplyPlain(const PTile& other) const;
  /// A copy of this tile multiplied by `other` with multiplyPlainRaw.
  CTile getMultiplyPlainRaw(const PTile& other) const;
  /// A conjugated copy of this tile.
  CTile getConjugate() const;

  /// t.addTo(*this), for a tile of any kind.
  void addTile(const Tile& t);
  /// t.addToRaw(*this).
  void addTileRaw(const Tile& t);
  /// t.subFrom(*this).
  void subTile(const Tile& t);
  /// t.subFromRaw(*this).
  void subTileRaw(const Tile& t);
  /// t.multiplyTo(*this).
  void multiplyTile(const Tile& t);
  /// t.multiplyToRaw(*this).
  void multiplyTileRaw(const Tile& t);

  /// Adds `scalar` to every slot.
  void addScalar(int scalar);
  /// Adds `scalar` to every slot.
  void addScalar(double scalar);
  /// Adds `scalar` to every slot (the real path when its imaginary part is 0).
  /// @throws std::runtime_error for a non-real scalar on a context without complex
  ///         numbers.
  void addScalar(const std::complex<double>& scalar);

  /// Multiplies every slot by `scalar`; never bootstraps.
  void multiplyScalar(long scalar);
  /// Multiplies every slot by `scalar`; never bootstraps.
  void multiplyScalar(int scalar);
  /// Multiplies every slot by `scalar`: an integral value takes the integer path,
  /// any other value bootstraps automatically first.
  void multiplyScalar(double scalar);
  /// Multiplies every slot by `scalar` (the real path when its imaginary part is 0).
  /// @throws std::runtime_error for a non-real scalar on a context without complex
  ///         numbers.
  void multiplyScalar(const std::complex<double>& scalar);
  /// Multiplies every slot by `scalar` with multiplyPlainRaw.
  void multiplyScalarRaw(double scalar);
  /// Multiplies every slot by `scalar` with multiplyPlainRaw.
  /// @throws std::runtime_error for a non-real scalar on a context without complex
  ///         numbers.
  void multiplyScalarRaw(const std::complex<double>& scalar);

  /// Squares every slot.
  void square();
  /// Squares every slot with the Raw operation.
  void squareRaw();

  /// Every slot ends with the sum of all slots (power-of-two slot counts).
  void innerSum();

  /// Adds rotations by rot1, 2 rot1, ... below rot2 (negated when `reverse`).
  /// @throws std::invalid_argument if rot1 < 1 or rot2 < 1.
  void innerSum(int rot1, int rot2, bool reverse);

  /// Replaces the tile by the sum of its rotations by 0 .. n-1.
  void sumExpBySquaringLeftToRight(int n);

  /// Replaces the tile by the sum of its rotations by 0 .. n-1.
  void sumExpBySquaringRightToLeft(int n);

  /// Multiplies by rotations by rot1, 2 rot1, ... below rot2 (negated when
  /// `reverse`).
  /// @throws std::invalid_argument if rot1 <= 0 or rot2 <= 0.
  void multiplySlots(int rot1, int rot2, bool reverse);

  /// Every slot ends with the product of all slots (power-of-two slot counts).
  void multiplySlots();

  /// Bootstraps this tile in place through the context's bootstrap evaluator; an
  /// empty `config` means the evaluator's own configuration.
  /// @throws std::runtime_error if the context is not bootstrappable.
  void bootstrap(std::optional<BootstrapConfig> config = std::nullopt);

  /// Checks the tile's scale against `targetScale` (the context's accurate scale
  /// at this chain index when negative): prints a warning beyond `warnEpsilon` and,
  /// with `fix`, sets the scale to the target.
  /// @throws std::runtime_error beyond `errorEpsilon` (the tile is unchanged).
  void assertCorrectScale(const std::string& message = "", double warnEpsilon = 1e-20,
                          double errorEpsilon = 1e-10, bool fix = true,
                          double targetScale = -1);

  /// Sets the last n slots to 0 and keeps the others.
  /// @throws std::invalid_argument if n < 0 or n > slotCount().
  void clearLastNSlots(int n);

  /// The backend ciphertext this tile owns.
  AbstractCiphertext& getCiphertext() { return *impl; }

  /// The backend ciphertext this tile owns.
  const AbstractCiphertext& getCiphertext() const { return *impl; }

  /// The backend ciphertext this tile owns, shared.
  std::shared_ptr<AbstractCiphertext> getCiphertextPtr() const { return impl; }

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  // The bitwise facade wraps the backend's new ciphertexts in tiles.
  friend class BitwiseEvaluator;

  std::shared_ptr<AbstractCiphertext> impl;

  void handleAutomaticBs();
  std::shared_ptr<CTile> handleAutomaticBs(const CTile& other);
  // Checked before anything changes: the operand's context, then that neither
  // side is empty; chain indices are matched only after.
  void validateOperand(const CTile& other) const;
  void validateOperand(const PTile& other) const;
  // An operation on a tile that holds no ciphertext is refused here, in the same
  // words on every backend, instead of failing inside the backend or doing nothing.
  void validateNotEmpty() const;
  // A multiplication that rescales needs both sides above chain index 0 (on
  // backends with explicit chain indices).
  void validateRescalable(const CTile* operand) const;
  // `operation` (e.g. "a rescale") needs a chain index below this tile's.
  void validateNotAtChainIndexZero(const char* operation) const;

  std::shared_ptr<CTile> makeChainIndexesEqual(const CTile& other);
  std::shared_ptr<PTile> makeChainIndexesEqual(const PTile& other) const;
};

/// Reads a saved ciphertext tile of context `he`.
/// @throws std::runtime_error if the stream holds another class, belongs to another
///         context, or is corrupt.
std::shared_ptr<CTile> loadCTile(const HeContext& he, std::istream& in);

/// loadCTile() from a binary file.
/// @throws std::runtime_error if the file cannot be opened or read, or as loadCTile.
std::shared_ptr<CTile> loadCTileFromFile(const HeContext& he, const std::string& path);

} // namespace norvanta
