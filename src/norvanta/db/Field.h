#pragma once

#include "norvanta/db/ComparisonType.h"
#include "norvanta/db/FieldType.h"
#include "norvanta/hebase/CTile.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class HeContext;
class SQLUtils;

/// The unit of encrypted data of an encrypted table: a few ciphertext tiles whose slots
/// stand for the rows of one batch (one slot per row). By its kind it holds one column's
/// values over a batch, a compare value, an indicator of a comparison, the mask of the
/// batch's real rows, or an encrypted query result.
///
/// A copy clones every tile but shares the comparison object and the mask. Operations on
/// NUM, INDICATORS and MASK fields use only the first tile; HYBRID_BITWISE fields are only
/// compared, copied, multiplied by indicators, saved and printed (Table refuses to sum
/// them).
///
/// Errors, in the order checked: an operand of another context throws
/// std::invalid_argument before anything changes; the six refusals of bitwise or mixed
/// operands are thrown as character strings (const char*), not as standard exceptions;
/// reading the first tile or the mask of a field that has none throws std::runtime_error.
/// An operation that throws leaves the field as it was.
class Field
{
public:
  /// The most tiles that load accepts.
  static constexpr uint64_t MAX_TILES = 100000;

  /// An empty NUM field of `he`: no tiles, no mask. `he` must outlive the field.
  explicit Field(const HeContext& he);

  /// Copies of `tiles` in order, the given mask (may be empty) and kind.
  /// @throws std::invalid_argument for a tile of another context.
  Field(const HeContext& he, const std::vector<CTile>& tiles, std::shared_ptr<Field> mask,
        FieldType type);

  /// One copy of `tile`, the given mask (may be empty) and kind.
  /// @throws std::invalid_argument for a tile of another context.
  Field(const HeContext& he, const CTile& tile, std::shared_ptr<Field> mask, FieldType type);

  /// Copies of the tiles; the same kind, comparison object and mask object.
  Field(const Field& src);

  Field(Field&& src) noexcept;

  ~Field();

  Field& operator=(const Field&) = delete;
  Field& operator=(Field&&) = delete;

  /// The context of the field's tiles.
  const HeContext& getHeContext() const { return he; }
  /// The kind.
  FieldType getType() const { return type; }
  /// True exactly for HYBRID_BITWISE.
  bool isBitWise() const { return type == HYBRID_BITWISE; }
  /// The tiles, bit k at index k for a bitwise field.
  const std::vector<CTile>& getTiles() const { return tiles; }
  /// The mask of the batch, or an empty pointer.
  const std::shared_ptr<Field>& getMask() const { return mask; }
  /// The comparison object, shared by copies.
  const std::shared_ptr<SQLUtils>& getSqlUtils() const { return sqlUtils; }

  /// Marks a compare value whose bits stand for `value` (as text, for a refusal) only
  /// under `reading`: a column read the other way would match another value's bits, and
  /// an order comparison reads both numbers so. Copies keep the mark; the saved form does
  /// not hold it, as the party that queries with a compare value is not to learn
  /// anything about its value.
  void setBitReading(BitReading reading, std::string value)
  {
    bitReading = reading;
    bitReadingValue = std::move(value);
  }
  /// The reading a compare value needs, EITHER when unmarked.
  BitReading getBitReading() const { return bitReading; }
  /// The value of the mark as text, empty when unmarked.
  const std::string& getBitReadingValue() const { return bitReadingValue; }

  /// The mask pointer becomes `m` (may be empty).
  /// @throws std::invalid_argument for a mask of another context.
  void updateMask(std::shared_ptr<Field> m);

  /// Multiplies every tile by the first tile of the mask.
  /// @throws std::runtime_error if there is no mask or the mask has no tile.
  void multWithMaskInplace();

  /// Multiplies every tile by the first tile of `ind`.
  /// @throws std::invalid_argument for an indicator of another context;
  ///         std::runtime_error if it has no tile.
  void multByIndicator(const Field& ind);

  /// A copy of this field multiplied by `ind` (multByIndicator); this field is unchanged.
  /// @throws as multByIndicator does.
  Field multByIndicatorsAndMutate(const Field& ind) const;

  /// Adds the first tile of `other` to the first tile of this field.
  /// @throws std::invalid_argument for another context; the string "Two values to sum
  ///         have to have the same bit type!" when exactly one is bitwise, "We currently
  ///         do not support bitwise addition" when both are; std::runtime_error when
  ///         either has no tile.
  void sumWithOtherField(const Field& other);

  /// Every slot of the first tile becomes the sum of all slots (rotate and add).
  /// @throws the string "We currently do not support bitwise addition" for a bitwise
  ///         field; std::runtime_error without a tile; as the rotations do.
  void innerSum();

  /// Multiplies the first tile by `x`; no kind test.
  /// @throws std::runtime_error without a tile; as CTile::multiplyScalar does.
  void multByScalar(double x);

  /// Multiplies the first tile by `c`.
  /// @throws std::invalid_argument for a tile of another context; the string "We
  ///         currently do not support bitwise multiplication" for a bitwise field;
  ///         std::runtime_error without a tile.
  void multWithOtherCipher(const CTile& c);

  /// Multiplies the first tile by the first tile of `other`.
  /// @throws std::invalid_argument for another context; the string "Two values to mult
  ///         have to have the same bit type!" when exactly one is bitwise, "We currently
  ///         do not support bitwise multiplication" when both are; std::runtime_error
  ///         when either has no tile.
  void multWithOtherField(const Field& other);

  /// A new INDICATORS field, with this field's mask, holding in each slot whether this
  /// field's number stands in relation `ct` to the number of `fieldToCompare`: equality
  /// in the complemented form when `inverse` is set (else the plain form), the order
  /// relations always complemented. Order relations read both numbers by `reading`
  /// (that of the column, which the table knows): SIGNED as two's complement, UNSIGNED
  /// as unsigned; EITHER leaves it to the compare value's mark (getBitReading), and an
  /// unmarked value is read as signed, where both readings agree for every value of a
  /// column of that reading. With `multByMask` the indicator is multiplied by the mask.
  /// @throws std::invalid_argument for another context; assert_error "Incompatable Field
  ///         types." when exactly one is bitwise, "Only hybrid-bitwise comparison is
  ///         supported." when neither is; std::invalid_argument naming both tile counts
  ///         when they differ, or naming the value when `reading` is SIGNED or UNSIGNED
  ///         and `fieldToCompare` is marked with the other; std::runtime_error with
  ///         `multByMask` and no mask.
  Field createIndicator(const Field& fieldToCompare, bool inverse, ComparisonType ct,
                        bool multByMask, BitReading reading = BitReading::EITHER) const;

  /// Writes the tile count (size_t), every tile as a saved object, the kind (int32), a
  /// byte 1 when there is no mask (else 0) and then the mask's own saved form; returns
  /// the number of bytes written.
  /// @throws std::runtime_error as the stream or the tiles do.
  std::streamoff save(std::ostream& out) const;

  /// Reads the form that save writes, appending the tiles to those present and taking
  /// the kind; a mask read replaces the mask, an absent one leaves it. Returns the number
  /// of bytes read. Either everything is read or the field is left as it was.
  /// @throws std::runtime_error for more than MAX_TILES tiles (before any tile is read), a
  ///         kind outside the enum, masks nested deeper than the saved forms of the
  ///         library make them, a tile of another class or context, or a short read.
  std::streamoff load(std::istream& in);

  /// save() into a new or replaced binary file. @throws as save, or when the file cannot
  /// be written.
  std::streamoff saveToFile(const std::string& path) const;

  /// load() from a binary file that holds one field and nothing after it.
  /// @throws as load, "Failed to open file <path>", or for bytes after the field.
  std::streamoff loadFromFile(const std::string& path);

  /// Writes to standard output, for each tile i, the line "col <i>:" and the tile's text.
  void debugPrint() const;

private:
  const HeContext& he;
  std::vector<CTile> tiles;
  FieldType type = NUM;
  std::shared_ptr<SQLUtils> sqlUtils;
  std::shared_ptr<Field> mask;
  BitReading bitReading = BitReading::EITHER;
  std::string bitReadingValue;

  const CTile& firstTile(const char* operation) const;
  void validateOperand(const Field& other) const;
  // Multiplies every tile by `factor` on copies and keeps them only when all succeed.
  void multiplyEveryTile(const CTile& factor);
  // A saved form read in full, before anything of the field changes.
  struct SavedForm
  {
    std::vector<CTile> tiles;
    FieldType type = NUM;
    std::shared_ptr<Field> mask;
  };
  SavedForm readSavedForm(std::istream& in, int depth) const;
  void commit(SavedForm&& form);
};

} // namespace norvanta
