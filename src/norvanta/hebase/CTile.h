#pragma once

#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/HeOperations.h"
#include "norvanta/hebase/Tile.h"

#include <complex>
#include <memory>
#include <optional>

namespace norvanta {

class HeContext;
class AbstractCiphertext;
class AbstractPlaintext;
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
  /// @throws as the encoder's decryption does.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// "CTile".
  std::string getClassNameImpl() const override;

  // Unless a method says otherwise, the checks of this class throw
  // std::invalid_argument before anything changes; what the backend refuses after
  // them arrives as the backend throws it (std::runtime_error for a missing key or
  // a failed library call), and the tile is then as the backend left it.

  /// The id of the tile's context.
  int32_t getContextId() const override;

  std::unique_ptr<Tile> clone() const override;
  std::shared_ptr<Tile> cloneSharedPtr() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// Lowers the chain index by one.
  /// @throws std::invalid_argument "Given chain index is out of range. ..." at chain
  ///         index 0 on a backend with explicit chain indices.
  void reduceChainIndex() override;

  /// Lowers the chain index to `chainIndex`.
  /// @throws std::invalid_argument on a backend with explicit chain indices, for a
  ///         filled tile, if `chainIndex` lies outside [0, top] ("Given chain index is
  ///         out of range. ...") or above the tile's ("Given chain index is larger
  ///         than the current chain index. ...").
  void setChainIndex(int chainIndex) override;

  int getChainIndex() const override;

  /// @throws as the backend does for a scale it cannot record.
  void setScale(double scale) override;

  /// @throws std::runtime_error on a backend that does not report scales.
  double getScale() const override;

  /// @throws std::invalid_argument "Invalid DeviceType ..." for a type outside the
  ///         members; std::runtime_error as the backend does for a device it lacks.
  void toDevice(DeviceType type, int deviceId) override;

  Device getCurrentDevice() const override;
  int slotCount() const override;

  /// True: a ciphertext tile is encrypted.
  bool isEncrypted() const override;

  /// target.add(*this). @throws as add does.
  void addTo(CTile& target) const override;
  /// target.addRaw(*this). @throws as addRaw does.
  void addToRaw(CTile& target) const override;
  /// target.sub(*this). @throws as sub does.
  void subFrom(CTile& target) const override;
  /// target.subRaw(*this). @throws as subRaw does.
  void subFromRaw(CTile& target) const override;
  /// target.multiplyRaw(*this). @throws as multiplyRaw does.
  void multiplyToRaw(CTile& target) const override;
  /// target.multiply(*this). @throws as multiply does.
  void multiplyTo(CTile& target) const override;

  /// The context of this tile.
  const HeContext& getHeContext() const;

  /// The number of polynomials of the ciphertext.
  /// @throws std::runtime_error unless the backend reports it.
  uint64_t getSize() const;

  /// Whether nothing was encrypted into this tile yet.
  bool isEmpty() const;

  /// Multiplies every slot by the imaginary unit.
  /// @throws std::invalid_argument for an empty tile; std::runtime_error if the
  ///         context does not support complex numbers.
  void multiplyImaginaryUnit();

  /// Replaces every slot by its real part.
  /// @throws std::invalid_argument for an empty tile; std::runtime_error if the
  ///         context does not support complex numbers.
  void nullifyImaginaryPart();

  /// Multiplies the values by `factor` by dividing the recorded scale.
  /// @throws std::invalid_argument for an empty tile or a factor that is not finite.
  void multiplyByChangingScale(double factor);

  // The ciphertext operations, one row each in NORVANTA_HE_CIPHERTEXT_OPERATIONS
  // (hebase/HeOperations.h, which says what each does): add, addRaw, sub, subRaw,
  // multiply and multiplyRaw take a ciphertext tile `other`; addPlain, addPlainRaw,
  // subPlain, subPlainRaw, multiplyPlain and multiplyPlainRaw a plaintext tile `other`;
  // rotate an `offset`; square, squareRaw, relinearize, rescale, rescaleRaw, conjugate,
  // conjugateRaw and negate nothing. Each checks first, in this order, and changes
  // nothing when a check fails (each a std::invalid_argument):
  //  - an operand belongs to this tile's context ("The operand belongs to the HE
  //    context with id <id>, not to this one with id <id>: objects of different
  //    contexts cannot be combined");
  //  - neither this tile nor an operand is empty ("This ciphertext tile is empty:
  //    ...", "The operand ciphertext tile is empty: ...", "The operand plaintext
  //    tile is empty: ...");
  //  - an operation whose gate lowers the chain index (multiply, multiplyPlain,
  //    square, rescale, rescaleRaw) is not at chain index 0 on a backend with explicit
  //    chain indices, nor a ciphertext operand of multiply ("This tile is at chain
  //    index 0: a multiplication needs ..." or "...: a rescale needs ...", "The operand
  //    is at chain index 0: ...").
  // An operation that multiplies first bootstraps the sides at the minimal chain index
  // when automatic bootstrapping is on (a failed bootstrap throws as bootstrap() does);
  // with an operand, chain indices are then matched (the caller's operand is never
  // changed). A rotation by a multiple of the slot count makes no backend call. A result
  // that may hold no mask any more (a difference or sum of two ciphertexts, a product
  // with a plaintext) gets a fresh encryption of zero added when it does. What the
  // backend refuses after that (a missing relinearisation, rotation or conjugation key,
  // scales that do not match) it throws as std::runtime_error or std::invalid_argument.
#define NORVANTA_CTILE_PARAMETERS_CIPHERTEXT (const CTile& other)
#define NORVANTA_CTILE_PARAMETERS_PLAINTEXT (const PTile& other)
#define NORVANTA_CTILE_PARAMETERS_OFFSET (int offset)
#define NORVANTA_CTILE_PARAMETERS_NOTHING ()
// Every tile rotates (Tile::rotate); the other operations are a ciphertext's own.
#define NORVANTA_CTILE_SPECIFIER_CIPHERTEXT
#define NORVANTA_CTILE_SPECIFIER_PLAINTEXT
#define NORVANTA_CTILE_SPECIFIER_OFFSET override
#define NORVANTA_CTILE_SPECIFIER_NOTHING
#define NORVANTA_CTILE_OPERATION(name, gate, argument, node)                           \
  void name NORVANTA_CTILE_PARAMETERS_##argument NORVANTA_CTILE_SPECIFIER_##argument;
  NORVANTA_HE_CIPHERTEXT_OPERATIONS(NORVANTA_CTILE_OPERATION)
#undef NORVANTA_CTILE_OPERATION

  /// A copy of this tile multiplied by `other`. @throws as multiply does.
  CTile getMultiply(const CTile& other) const;
  /// A copy of this tile multiplied by `other` with multiplyRaw.
  /// @throws as multiplyRaw does.
  CTile getMultiplyRaw(const CTile& other) const;
  /// A copy of this tile multiplied by `other`. @throws as multiplyPlain does.
  CTile getMultiplyPlain(const PTile& other) const;
  /// A copy of this tile multiplied by `other` with multiplyPlainRaw.
  /// @throws as multiplyPlainRaw does.
  CTile getMultiplyPlainRaw(const PTile& other) const;
  /// A conjugated copy of this tile. @throws as conjugate does.
  CTile getConjugate() const;

  /// t.addTo(*this), for a tile of any kind. @throws as the matching operation
  /// (add, addPlain) does.
  void addTile(const Tile& t);
  /// t.addToRaw(*this). @throws as addRaw or addPlainRaw does.
  void addTileRaw(const Tile& t);
  /// t.subFrom(*this). @throws as sub or subPlain does.
  void subTile(const Tile& t);
  /// t.subFromRaw(*this). @throws as subRaw or subPlainRaw does.
  void subTileRaw(const Tile& t);
  /// t.multiplyTo(*this). @throws as multiply or multiplyPlain does.
  void multiplyTile(const Tile& t);
  /// t.multiplyToRaw(*this). @throws as multiplyRaw or multiplyPlainRaw does.
  void multiplyTileRaw(const Tile& t);

  /// Adds `scalar` to every slot.
  /// @throws std::invalid_argument for an empty tile.
  void addScalar(int scalar);
  /// Adds `scalar` to every slot.
  /// @throws std::invalid_argument for an empty tile, or "The value <v> is not
  ///         finite: only finite values can be encoded".
  void addScalar(double scalar);
  /// Adds `scalar` to every slot (the real path when its imaginary part is 0).
  /// @throws std::invalid_argument for an empty tile or a part that is not finite;
  ///         std::runtime_error for a non-real scalar on a context without complex
  ///         numbers.
  void addScalar(const std::complex<double>& scalar);

  /// Multiplies every slot by `scalar`; never bootstraps.
  /// @throws std::invalid_argument for an empty tile.
  void multiplyScalar(long scalar);
  /// Multiplies every slot by `scalar`; never bootstraps.
  /// @throws std::invalid_argument for an empty tile.
  void multiplyScalar(int scalar);
  /// Multiplies every slot by `scalar`: an integral value takes the integer path,
  /// any other value bootstraps automatically first.
  /// @throws std::invalid_argument for an empty tile or a scalar that is not finite;
  ///         as bootstrap() does.
  void multiplyScalar(double scalar);
  /// Multiplies every slot by `scalar` (the real path when its imaginary part is 0).
  /// @throws std::invalid_argument for an empty tile or a part that is not finite;
  ///         std::runtime_error for a non-real scalar on a context without complex
  ///         numbers; as bootstrap() does.
  void multiplyScalar(const std::complex<double>& scalar);
  /// Multiplies every slot by `scalar` with multiplyPlainRaw.
  /// @throws std::invalid_argument for an empty tile or a scalar that is not finite;
  ///         as bootstrap() does.
  void multiplyScalarRaw(double scalar);
  /// Multiplies every slot by `scalar` with multiplyPlainRaw.
  /// @throws std::invalid_argument for an empty tile or a part that is not finite;
  ///         std::runtime_error for a non-real scalar on a context without complex
  ///         numbers; as bootstrap() does.
  void multiplyScalarRaw(const std::complex<double>& scalar);

  /// Every slot ends with the sum of all slots (power-of-two slot counts).
  /// @throws as innerSum(1, slotCount(), false) does.
  void innerSum();

  /// Adds rotations by rot1, 2 rot1, ... below rot2 (negated when `reverse`).
  /// @throws std::invalid_argument for an empty tile, or if rot1 < 1 or rot2 < 1;
  ///         std::runtime_error as rotate does for a rotation it cannot compose.
  void innerSum(int rot1, int rot2, bool reverse);

  /// Replaces the tile by the sum of its rotations by 0 .. n-1.
  /// @throws std::invalid_argument for an empty tile; as rotate does.
  void sumExpBySquaringLeftToRight(int n);

  /// Replaces the tile by the sum of its rotations by 0 .. n-1.
  /// @throws std::invalid_argument for an empty tile; as rotate does.
  void sumExpBySquaringRightToLeft(int n);

  /// Multiplies by rotations by rot1, 2 rot1, ... below rot2 (negated when
  /// `reverse`).
  /// @throws std::invalid_argument for an empty tile, or if rot1 < 1 or rot2 < 1;
  ///         as rotate, multiply and bootstrap() do.
  void multiplySlots(int rot1, int rot2, bool reverse);

  /// Every slot ends with the product of all slots (power-of-two slot counts).
  /// @throws as multiplySlots(1, slotCount(), false) does.
  void multiplySlots();

  /// Bootstraps this tile in place through the context's bootstrap evaluator; an
  /// empty `config` means the evaluator's own configuration.
  /// @throws std::runtime_error "This HE context does not support bootstrap" if the
  ///         context is not bootstrappable, or when its bootstrapping key is not
  ///         built yet; as the evaluator does for a tile it cannot take.
  void bootstrap(std::optional<BootstrapConfig> config = std::nullopt);

  /// Checks the tile's scale against `targetScale` (the context's accurate scale
  /// at this chain index when negative): prints a warning beyond `warnEpsilon` and,
  /// with `fix`, sets the scale to the target.
  /// @throws std::runtime_error beyond `errorEpsilon` (the tile is unchanged).
  void assertCorrectScale(const std::string& message = "", double warnEpsilon = 1e-20,
                          double errorEpsilon = 1e-10, bool fix = true,
                          double targetScale = -1);

  /// Sets the last n slots to 0 and keeps the others (a product with a mask, unless
  /// n is 0).
  /// @throws std::invalid_argument if n < 0 or n > slotCount(); as multiplyPlain
  ///         does.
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

  // The checks and preparations of the ciphertext operations, by argument, as the
  // operation's gate `G` says (see above), then the backend's `op`.
  template <heop::Gate G>
  void forward(void (AbstractCiphertext::*op)(const AbstractCiphertext&), const CTile& other);
  template <heop::Gate G>
  void forward(void (AbstractCiphertext::*op)(const AbstractPlaintext&), const PTile& other);
  template <heop::Gate G>
  void forward(void (AbstractCiphertext::*op)(int), int offset);
  template <heop::Gate G>
  void forward(void (AbstractCiphertext::*op)());
};

/// Reads a saved ciphertext tile of context `he`.
/// @throws std::runtime_error if the stream holds another class, belongs to another
///         context, or is corrupt.
std::shared_ptr<CTile> loadCTile(const HeContext& he, std::istream& in);

/// loadCTile() from a binary file.
/// @throws std::runtime_error if the file cannot be opened or read, or as loadCTile.
std::shared_ptr<CTile> loadCTileFromFile(const HeContext& he, const std::string& path);

} // namespace norvanta
