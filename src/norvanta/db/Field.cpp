/*
 * Holds a list of ciphertext tiles with a kind and an optional shared mask, and implements their
 * arithmetic, comparison and storage. Operations check contexts and kinds first, then reach their
 * tile through one helper that rejects an empty field. Comparison delegates to the shared
 * comparison object and wraps its tile in a new field that carries the same mask. Loading runs in
 * two phases, parsing into a separate form and then committing it, so bad input leaves the field
 * unchanged; masks are parsed by the same code recursively.
 */
#include "norvanta/db/Field.h"

#include "norvanta/db/SQLUtils.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/SafeFileWriter.h"

#include <iostream>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

// Saved masks nest one level in every form the library writes (a batch's fields carry
// the batch's mask, which has none); the bound keeps a crafted chain of masks from
// exhausting the stack while leaving room for masks set by hand.
constexpr int MAX_MASK_NESTING = 16;

void validateTilesContext(const HeContext& he, const std::vector<CTile>& tiles)
{
  for (const CTile& t : tiles)
    he.validateSameContext(t.getHeContext(), "tile");
}

} // namespace

Field::Field(const HeContext& he) : he(he), sqlUtils(std::make_shared<SQLUtils>(he)) {}

Field::Field(const HeContext& he, const std::vector<CTile>& tiles, std::shared_ptr<Field> mask,
             FieldType type)
    : he(he), type(type), sqlUtils(std::make_shared<SQLUtils>(he)), mask(std::move(mask))
{
  validateTilesContext(he, tiles);
  // The parameter of the same name was moved from in the initializer list, so the test has to read
  // the member.
  if (this->mask)
    he.validateSameContext(this->mask->he, "mask");
  this->tiles = tiles;
}

Field::Field(const HeContext& he, const CTile& tile, std::shared_ptr<Field> mask, FieldType type)
    : Field(he, std::vector<CTile>{tile}, std::move(mask), type)
{}

Field::Field(const Field& src)
    : he(src.he), tiles(src.tiles), type(src.type), sqlUtils(src.sqlUtils), mask(src.mask),
      bitReading(src.bitReading), bitReadingValue(src.bitReadingValue)
{}

// The comparison object is copied rather than moved, so the source still has one afterwards; its
// mask pointer becomes empty.
Field::Field(Field&& src) noexcept
    : he(src.he), tiles(std::move(src.tiles)), type(src.type), sqlUtils(src.sqlUtils),
      mask(std::move(src.mask)), bitReading(src.bitReading),
      bitReadingValue(std::move(src.bitReadingValue))
{}

Field::~Field() = default;

// Guards each use of front(), which is undefined on an empty vector. Some callers discard the
// result and call it only for this check before they modify the tile.
const CTile& Field::firstTile(const char* operation) const
{
  if (tiles.empty())
    throw std::runtime_error(std::string("Field::") + operation +
                             ": the field holds no tile to read");
  return tiles.front();
}

void Field::validateOperand(const Field& other) const
{
  he.validateSameContext(other.he, "operand field");
}

// Working on copies also keeps the factor constant when it is one of this field's own tiles, as
// when a field is multiplied by itself: the original first tile is replaced only after the last
// product.
void Field::multiplyEveryTile(const CTile& factor)
{
  std::vector<CTile> res;
  res.reserve(tiles.size());
  for (const CTile& t : tiles) {
    res.push_back(t);
    res.back().multiply(factor);
  }
  tiles = std::move(res);
}

void Field::updateMask(std::shared_ptr<Field> m)
{
  if (m)
    he.validateSameContext(m->he, "mask");
  mask = std::move(m);
}

void Field::multWithMaskInplace()
{
  if (!mask)
    throw std::runtime_error("Field::multWithMaskInplace: the field has no mask");
  // The mask stays attached after the product, so a second call multiplies by it again.
  multiplyEveryTile(mask->firstTile("multWithMaskInplace"));
}

void Field::multByIndicator(const Field& ind)
{
  validateOperand(ind);
  multiplyEveryTile(ind.firstTile("multByIndicator"));
}

Field Field::multByIndicatorsAndMutate(const Field& ind) const
{
  Field res(*this);
  res.multByIndicator(ind);
  return res;
}

void Field::sumWithOtherField(const Field& other)
{
  validateOperand(other);
  if (isBitWise() != other.isBitWise())
    throw "Two values to sum have to have the same bit type!";
  if (isBitWise())
    throw "We currently do not support bitwise addition";
  const CTile& addend = other.firstTile("sumWithOtherField");
  // Called for its check only: both fields must hold a tile before the addition starts.
  firstTile("sumWithOtherField");
  tiles.front().add(addend);
}

void Field::innerSum()
{
  if (isBitWise())
    throw "We currently do not support bitwise addition";
  // On a copy: a rotation that cannot be composed fails after earlier rotations were added.
  CTile sum(firstTile("innerSum"));
  // With four slots holding 1, 2, 3 and 4, each slot ends up holding 10.
  sum.innerSum(1, he.slotCount(), false);
  tiles.front() = std::move(sum);
}

void Field::multByScalar(double x)
{
  firstTile("multByScalar");
  tiles.front().multiplyScalar(x);
}

void Field::multWithOtherCipher(const CTile& c)
{
  he.validateSameContext(c.getHeContext(), "operand tile");
  if (isBitWise())
    throw "We currently do not support bitwise multiplication";
  firstTile("multWithOtherCipher");
  tiles.front().multiply(c);
}

void Field::multWithOtherField(const Field& other)
{
  validateOperand(other);
  if (isBitWise() != other.isBitWise())
    throw "Two values to mult have to have the same bit type!";
  if (isBitWise())
    throw "We currently do not support bitwise multiplication";
  const CTile& factor = other.firstTile("multWithOtherField");
  firstTile("multWithOtherField");
  tiles.front().multiply(factor);
}

// Runs every check before the comparison, then picks the equality or the order circuit and
// attaches this field's mask to the result. Order relations ignore the inverse flag and expect the
// compare value's tiles to hold complemented bits already.
Field Field::createIndicator(const Field& fieldToCompare, bool inverse, ComparisonType ct,
                             bool multByMask, BitReading reading) const
{
  validateOperand(fieldToCompare);
  always_assert_msg(fieldToCompare.isBitWise() == this->isBitWise(), "Incompatable Field types.");
  always_assert_msg(this->isBitWise() != false, "Only hybrid-bitwise comparison is supported.");
  // A compare value made for another bit count would be read past its last tile.
  if (tiles.size() != fieldToCompare.tiles.size())
    throw std::invalid_argument("Field::createIndicator: the field holds " +
                                std::to_string(tiles.size()) +
                                " bit tiles but the compare value holds " +
                                std::to_string(fieldToCompare.tiles.size()) +
                                ": a compare value must have the bit count of the column");
  const BitReading marked = fieldToCompare.bitReading;
  // 251 and -5 share their 8 bits: read the other way, the value would be another one.
  if (reading != BitReading::EITHER && marked != BitReading::EITHER && reading != marked)
    throw std::invalid_argument(
        "Field::createIndicator: the compare value " + fieldToCompare.bitReadingValue +
        " needs the " + (marked == BitReading::SIGNED ? "signed" : "unsigned") +
        " reading of its bits, while the comparison reads them as " +
        (reading == BitReading::SIGNED ? "signed" : "unsigned"));
  // Tested ahead of the comparison, so a missing mask is reported before any ciphertext work is
  // spent.
  if (multByMask && !mask)
    throw std::runtime_error("Field::createIndicator: the field has no mask to multiply by");
  // An explicit reading wins over the mark. If both are EITHER, the test against UNSIGNED below
  // selects the signed circuit. The choice matters when the top bit is set: with 8 bits, the
  // pattern of 251 is greater than 5 unsigned, but as -5 it is smaller.
  const BitReading used = reading != BitReading::EITHER ? reading : marked;
  CTile indicator = ct == IS_EQUAL ? sqlUtils->isEqual(tiles, fieldToCompare.tiles, inverse)
                                   : sqlUtils->bitwiseCompareOptimized(
                                         tiles, fieldToCompare.tiles, ct,
                                         used != BitReading::UNSIGNED);
  // The mask is attached even when it is not multiplied in, so a caller can still apply it later
  // with multWithMaskInplace.
  Field res(he, indicator, mask, INDICATORS);
  if (multByMask)
    res.multWithMaskInplace();
  return res;
}

std::streamoff Field::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeSizeT(out, tiles.size());
  for (const CTile& t : tiles)
    t.save(out);
  BinIoUtils::writeInt32(out, type);
  // The flag is inverted: true means that no mask follows. The reader depends on the same sense.
  BinIoUtils::writeBool(out, mask == nullptr);
  if (mask)
    mask->save(out);
  BinIoUtils::checkStream(out, "Field::save");
  return out.tellp() - start;
}

std::streamoff Field::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Parsing finishes before commit starts, so an exception from the stream cannot leave half of
  // the tiles appended.
  commit(readSavedForm(in, 0));
  return in.tellg() - start;
}

Field::SavedForm Field::readSavedForm(std::istream& in, int depth) const
{
  SavedForm form;
  // The count is bounded before the reserve below, so a corrupt length cannot request a huge
  // allocation.
  const uint64_t count = BinIoUtils::readSizeTChecked(in, MAX_TILES);
  form.tiles.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    form.tiles.emplace_back(he);
    form.tiles.back().load(in);
  }
  // The accepted range relies on HYBRID_BITWISE and MASK being the lowest and highest enum values,
  // 0 and 3; a kind added outside them would be refused here.
  form.type = static_cast<FieldType>(BinIoUtils::readInt32Checked(in, HYBRID_BITWISE, MASK));
  const bool noMask = BinIoUtils::readBool(in);
  if (!noMask) {
    // The outer field is read at depth 0 and its mask at depth 1, so a chain of 16 masks is
    // accepted and a mask on the sixteenth is refused.
    if (depth >= MAX_MASK_NESTING)
      throw std::runtime_error("Field::load: the saved field nests more than " +
                               std::to_string(MAX_MASK_NESTING) + " masks");
    form.mask = std::make_shared<Field>(he);
    // The new field starts empty, so the appending commit leaves it with exactly the saved tiles.
    form.mask->commit(readSavedForm(in, depth + 1));
  }
  return form;
}

void Field::commit(SavedForm&& form)
{
  // Reserving first puts the allocation, which may throw, ahead of any change. Tiles are appended,
  // so a field with 2 tiles that loads 3 ends with 5. The bit reading mark is not touched and
  // keeps its earlier value.
  tiles.reserve(tiles.size() + form.tiles.size());
  for (CTile& t : form.tiles)
    tiles.push_back(std::move(t));
  type = form.type;
  if (form.mask)
    mask = std::move(form.mask);
}

std::streamoff Field::saveToFile(const std::string& path) const
{
  SafeFileWriter file(path);
  const std::streamoff res = save(file.out());
  // Reached only if save returned normally; an exception there skips the commit.
  file.commit();
  return res;
}

std::streamoff Field::loadFromFile(const std::string& path)
{
  // Kept only once the file is known to hold the field and nothing after it.
  SavedForm form;
  // The callback only fills the local form and reports the bytes it consumed, which leaves the
  // whole-file check to run before the field changes.
  const std::streamoff res = FileUtils::loadWholeFile(path, [&](std::istream& in) {
    const std::streampos start = in.tellg();
    form = readSavedForm(in, 0);
    return in.tellg() - start;
  });
  commit(std::move(form));
  return res;
}

void Field::debugPrint() const
{
  for (size_t i = 0; i < tiles.size(); ++i) {
    std::cout << "col " << i << ":" << std::endl;
    std::cout << tiles[i];
  }
}

} // namespace norvanta
