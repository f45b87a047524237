/*
 * Runs the AES round steps on encrypted data, with each bit of the 16-byte state in its own tile.
 * heEncrypt fills the tiles, and the round steps then change them in place, in the direction fixed
 * at construction. An XOR is a squared difference and costs a level, while moving bits or bytes
 * only reassigns tile pointers. The S-box is a sum of products of half-byte indicators, which are
 * themselves built from products of bits. Levels are the scarce resource, so operations are
 * ordered to keep the multiplication depth low.
 */
#include "norvanta/math/aes/impl/AesState.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/aes/impl/AesBitwiseKey.h"
#include "norvanta/math/aes/impl/AesUtils.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

AesState::AesState(const HeContext& he, bool encrypt, Verbosity verbosity, std::ostream& out)
    : AesElement(he, verbosity, out), encrypt(encrypt), zeroTile(he),
      oneTile(std::make_shared<CTile>(he))
{
  // Both constants are encrypted at the top level because they can later be lowered to whatever
  // level a sum needs. zeroTile starts the sums in calcFourBitIndicators and subBytes, and oneTile
  // serves as the empty product in getLiterals.
  Encoder enc(he);
  enc.encodeEncrypt(zeroTile, 0, -1);
  enc.encodeEncrypt(*oneTile, 1, -1);
}

// oneTile is copied as a pointer, so a state and its copies share one tile. Code that needs it at
// another level must work on its own copy, as calcFourBitIndicators does.
AesState::AesState(const AesState& other)
    : AesElement(other), numByteValues(other.numByteValues), encrypt(other.encrypt),
      zeroTile(other.zeroTile), oneTile(other.oneTile)
{}

AesState::~AesState() = default;

void AesState::heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex)
{
  NorvantaTimer::ScopedPush section("AesState::heEncrypt");
  if (blocks.empty())
    throw std::runtime_error("No data was given to encrypt in AES state");
  if (blocks[0].size() != AesUtils::numBytesInAesBlock)
    throw std::runtime_error("AES state should have blocks of size " +
                             std::to_string(AesUtils::numBytesInAesBlock) +
                             " bytes each. Received a block of size " +
                             std::to_string(blocks[0].size()) + " bytes");
  // The last argument puts the least significant bit first, so tile k of a byte has weight 2^k.
  // multByX, getLiterals and subBytes all depend on that order.
  AesElement::heEncrypt(blocks, chainIndex, true);
}

void AesState::validate(bool validateSameChainIndex) const
{
  if (packed)
    always_assert(tiles.size() == AesUtils::numBytesInAesBlock);
  AesElement::validate(validateSameChainIndex);
}

int AesState::getNumUsedTiles() const
{
  return AesElement::getNumUsedTiles() + 1 + (oneTile != nullptr ? 1 : 0);
}

std::streamoff AesState::save(std::ostream&) const
{
  throw std::runtime_error("Saving AesState is not supported");
}

std::streamoff AesState::load(std::istream&)
{
  throw std::runtime_error("Loading AesState is not supported");
}

void AesState::addRoundKey(const AesBitwiseKey& key)
{
  NorvantaTimer::ScopedPush section("AesState::addRoundKey");
  validate(true);
  validateSameContext(key, "AES round key");
  always_assert(key.getNumBytes() == AesUtils::numBytesInAesBlock);
  key.validate(false);
  // Index i walks the bits byte by byte, for example i = 13 is bit 5 of byte 1. Each task changes
  // one tile of its own, so the tasks need no locking.
  parallelFor(AesUtils::numBitsInAesBlock, shouldParallelize(), [&](int i) {
    AesUtils::bitwiseXor(*getBitByByte(i / 8, i % 8), *key.getBitByByte(i / 8, i % 8));
  });
  debugPrintInternal("finished addRoundKey");
}

void AesState::shift(bool byRow, bool left, int index)
{
  always_assert(index >= 0 && index < AesUtils::numBytesInAesRow);
  // One accessor serves both directions: with byRow the index fixes the row and p runs over
  // columns, otherwise the index fixes the column and p runs over rows.
  auto pos = [&](int p) -> std::vector<std::shared_ptr<CTile>>& {
    return byRow ? getByte(index, p) : getByte(p, index);
  };
  // Copies the eight pointers of the first position, not the tiles, because that position is
  // overwritten before its value is needed at the other end.
  std::vector<std::shared_ptr<CTile>> kept = pos(0);
  if (left) {
    for (int p = 0; p < 3; ++p)
      pos(p) = pos(p + 1);
    pos(3) = kept;
  } else {
    pos(0) = pos(3);
    pos(3) = pos(2);
    pos(2) = pos(1);
    pos(1) = kept;
  }
}

void AesState::shiftRows()
{
  NorvantaTimer::ScopedPush section("AesState::shiftRows");
  validate(true);
  // Row r moves r places by r single shifts, so row 0 stays and row 2 moves twice. The forward
  // cipher shifts left and the inverse shifts right, which undoes it.
  for (int r = 1; r < AesUtils::numBytesInAesRow; ++r)
    for (int t = 0; t < r; ++t)
      shift(true, encrypt, r);
  debugPrintInternal("finished shiftRows");
}

// Multiplies each byte by x in GF(2^8): the bits move up one place, and the old bit 7 is folded
// back as 0x1b, that is into bits 0, 1, 3 and 4. The rotation already puts it in bit 0, so three
// XORs per byte remain. For example 0x80 rotates to 0x01 and becomes 0x1b.
void AesState::multByX()
{
  NorvantaTimer::ScopedPush section("AesState::multByX");
  validate(true);
  for (auto& byte : tiles) {
    std::shared_ptr<CTile> carry = byte[7];
    for (int k = 7; k > 0; --k)
      byte[k] = byte[k - 1];
    byte[0] = carry;
  }
  static const int targets[3] = {1, 3, 4};
  // The 48 tasks are 16 bytes times 3 targets. They write distinct tiles and only read byte[0],
  // which is not a target, so their order does not matter.
  parallelFor(48, shouldParallelize(), [&](int i) {
    auto& byte = tiles[i / 3];
    AesUtils::bitwiseXor(*byte[targets[i % 3]], *byte[0]);
  });
  // Only bits 1, 3 and 4 were squared and lost a level, so the others are brought into line with
  // them before the next step validates the state.
  alignChainIndexes();
}

// XORs into each byte of this state the two bytes of other in the same column that lie offsets[0]
// and offsets[1] rows further down, wrapping after row 3. other must be a different state, since
// its tiles are read while those of this one change.
void AesState::xorAllBitsByOffsets(const AesState& other, const std::vector<int>& offsets)
{
  NorvantaTimer::ScopedPush section("AesState::xorAllBitsByOffsets");
  always_assert(offsets.size() == 2);
  validateSameContext(other, "AES state");
  // Both levels are read before the loop, because the tasks lower the tiles of this state as they
  // run.
  int thisCi = getChainIndex();
  int otherCi = other.getChainIndex();
  parallelFor(AesUtils::numBitsInAesBlock, shouldParallelize(), [&](int i) {
    int col = i / 32, row = (i / 8) % 4, k = i % 8;
    int r0 = (row + offsets[0]) % 4, r1 = (row + offsets[1]) % 4;
    CTile& bit = *getBitByRowCol(row, col, k);
    // When this state is the lower one, XORing the two operands with each other first saves a
    // level. With this at 5 and other at 8, t lands at 7 and the result at 4, whereas two XORs in
    // sequence would end at 3. Otherwise the sequence costs no more and needs no temporary tile.
    if (thisCi < otherCi) {
      CTile t(*other.getBitByRowCol(r0, col, k));
      AesUtils::bitwiseXor(t, *other.getBitByRowCol(r1, col, k));
      AesUtils::bitwiseXor(bit, t);
    } else {
      AesUtils::bitwiseXor(bit, *other.getBitByRowCol(r0, col, k));
      AesUtils::bitwiseXor(bit, *other.getBitByRowCol(r1, col, k));
    }
  });
}

// With a[r] the byte in row r of a column, the forward result is a[r+1] + a[r+2] + a[r+3] + 2(a[r]
// + a[r+1]), which gives the coefficients 2, 3, 1, 1. The inverse adds 4(a[r] + a[r+2]) and 8
// times the sum of the column, turning them into 14, 11, 13, 9.
void AesState::mixColumns()
{
  NorvantaTimer::ScopedPush section("AesState::mixColumns");
  validate(true);
  // The copy keeps the input bytes and is then doubled step by step, while this state collects the
  // sum.
  AesState copy(*this);
  // Moves each column up one row, so that row r now holds a[r+1], the first term of the sum,
  // without an XOR.
  for (int col = 0; col < 4; ++col)
    shift(false, true, col);
  xorAllBitsByOffsets(copy, {2, 3});
  copy.multByX();
  xorAllBitsByOffsets(copy, {0, 1});
  if (!encrypt) {
    bool parallel = shouldParallelize();
    copy.multByX();
    std::vector<std::vector<std::shared_ptr<CTile>>> e(4, std::vector<std::shared_ptr<CTile>>(8));
    std::vector<std::vector<std::shared_ptr<CTile>>> o(4, std::vector<std::shared_ptr<CTile>>(8));
    // copy now holds 4a. Rows 0 and 2 need the same sum of the even rows, and rows 1 and 3 that of
    // the odd rows, so each is computed once per column.
    parallelFor(32, parallel, [&](int i) {
      int col = i / 8, k = i % 8;
      e[col][k] = std::make_shared<CTile>(*copy.getBitByRowCol(0, col, k));
      o[col][k] = std::make_shared<CTile>(*copy.getBitByRowCol(1, col, k));
      AesUtils::bitwiseXor(*e[col][k], *copy.getBitByRowCol(2, col, k));
      AesUtils::bitwiseXor(*o[col][k], *copy.getBitByRowCol(3, col, k));
    });
    parallelFor(128, parallel, [&](int i) {
      int col = i / 32, row = (i / 8) % 4, k = i % 8;
      AesUtils::bitwiseXor(*getBitByRowCol(row, col, k), *(row % 2 ? o : e)[col][k]);
    });
    copy.multByX();
    std::vector<std::vector<std::shared_ptr<CTile>>> a(4, std::vector<std::shared_ptr<CTile>>(8));
    // copy now holds 8a, and all four rows need the same column sum. Pairing the four terms as (0
    // + 3) + (1 + 2) takes two levels instead of three.
    parallelFor(32, parallel, [&](int i) {
      int col = i / 8, k = i % 8;
      a[col][k] = std::make_shared<CTile>(*copy.getBitByRowCol(0, col, k));
      CTile t(*copy.getBitByRowCol(1, col, k));
      AesUtils::bitwiseXor(t, *copy.getBitByRowCol(2, col, k));
      AesUtils::bitwiseXor(*a[col][k], *copy.getBitByRowCol(3, col, k));
      AesUtils::bitwiseXor(*a[col][k], t);
    });
    parallelFor(128, parallel, [&](int i) {
      int col = i / 32, row = (i / 8) % 4, k = i % 8;
      AesUtils::bitwiseXor(*getBitByRowCol(row, col, k), *a[col][k]);
    });
  }
  alignChainIndexes();
  debugPrintInternal("finished mixColumns");
}

// The indicator of value v is the product of x_k over the set bits of v and of (1 - x_k) over the
// clear ones. Expanded, it contains a product of bits only if that covers all set bits of v, with
// a minus sign for each extra bit. For v = 5, literal 7 gets -1, literal 15 gets +1 and literal 3
// gets 0.
int AesState::getLiteralCoeffInIndicator(size_t literalIndex, size_t indicatorIndex,
                                         size_t numBits)
{
  NorvantaTimer::ScopedPush section("AesState::getLiteralCoeffInIndicator");
  if (numBits == 0)
    return 1;
  int n = 0;
  for (size_t k = 0; k < numBits; ++k) {
    bool inS = AesUtils::getBitAt(static_cast<uint8_t>(literalIndex), k, true);
    bool inV = AesUtils::getBitAt(static_cast<uint8_t>(indicatorIndex), k, true);
    if (inV && !inS)
      return 0;
    if (inS && !inV)
      ++n;
  }
  return n % 2 == 0 ? 1 : -1;
}

std::shared_ptr<CTile> AesState::getMultiply(std::shared_ptr<CTile> a, std::shared_ptr<CTile> b)
{
  auto res = std::make_shared<CTile>(*a);
  res->multiply(*b);
  return res;
}

std::vector<std::shared_ptr<CTile>> AesState::getLiterals(size_t byteIndex, bool lowHalf) const
{
  NorvantaTimer::ScopedPush section("AesState::getLiterals");
  int base = lowHalf ? 0 : 4;
  std::shared_ptr<CTile> x[4];
  for (int k = 0; k < 4; ++k)
    x[k] = tiles.at(byteIndex).at(base + k);
  auto x01 = getMultiply(x[0], x[1]);
  auto x02 = getMultiply(x[0], x[2]);
  auto x03 = getMultiply(x[0], x[3]);
  auto x12 = getMultiply(x[1], x[2]);
  auto x13 = getMultiply(x[1], x[3]);
  auto x23 = getMultiply(x[2], x[3]);
  auto x012 = getMultiply(x01, x[2]);
  auto x013 = getMultiply(x01, x[3]);
  auto x023 = getMultiply(x02, x[3]);
  auto x123 = getMultiply(x12, x[3]);
  // Multiplying two pairs keeps the depth at two levels, where a chain of four factors would take
  // three.
  auto x0123 = getMultiply(x01, x23);
  // Entry i is the product of the bits set in i, for example entry 6 is x[1] * x[2], and
  // getLiteralCoeffInIndicator relies on this. Entries 0, 1, 2, 4 and 8 are the tiles of the state
  // itself, not copies.
  return {oneTile, x[0], x[1], x01, x[2], x02, x12, x012,
          x[3],    x03,  x13,  x013, x23, x023, x123, x0123};
}

std::vector<std::vector<std::shared_ptr<CTile>>> AesState::calcFourBitIndicators(bool lowHalf) const
{
  NorvantaTimer::ScopedPush section("AesState::calcFourBitIndicators");
  int numIndicators = static_cast<int>(MathUtils::integerPow2(4));
  std::vector<std::vector<std::shared_ptr<CTile>>> res(
      AesUtils::numBytesInAesBlock, std::vector<std::shared_ptr<CTile>>(numIndicators));
  parallelFor(AesUtils::numBytesInAesBlock, shouldParallelize(), [&](int b) {
    std::vector<std::shared_ptr<CTile>> lit = getLiterals(b, lowHalf);
    // Every indicator ends at the level of the deepest literal: bringing the literals there
    // once spares a lowered copy of an operand in each of the 81 additions.
    int low = lit[0]->getChainIndex();
    for (const auto& l : lit)
      low = std::min(low, l->getChainIndex());
    for (auto& l : lit)
      if (l->getChainIndex() != low) {
        // The literal may be oneTile or a live bit of the state, so a copy is lowered in its
        // place.
        l = std::make_shared<CTile>(*l);
        l->setChainIndex(low);
      }
    for (int v = 0; v < numIndicators; ++v) {
      auto entry = std::make_shared<CTile>(zeroTile);
      entry->setChainIndex(low);
      for (int i = 0; i < numIndicators; ++i) {
        int c = getLiteralCoeffInIndicator(i, v, 4);
        if (c == 1)
          entry->add(*lit[i]);
        else if (c == -1)
          entry->sub(*lit[i]);
      }
      res[b][v] = entry;
    }
  });
  return res;
}

// For each byte, the product of a high and a low half indicator is 1 for exactly one value v and 0
// for the rest. Output bit j is therefore the plain sum of the products whose S-box value has bit
// j set, and no XOR is needed. A byte 0x53 selects high indicator 5 and low indicator 3.
void AesState::subBytes()
{
  NorvantaTimer::ScopedPush section("AesState::subBytes");
  validate(true);
  // Both halves are computed for all bytes before the loop below starts to overwrite the bit tiles
  // they are read from.
  auto low = calcFourBitIndicators(true);
  auto high = calcFourBitIndicators(false);
  const std::vector<uint8_t>& s = encrypt ? AesUtils::sbox : AesUtils::sboxInv;
  bool parallel = shouldParallelize();
  for (int b = 0; b < AesUtils::numBytesInAesBlock; ++b) {
    std::vector<std::shared_ptr<CTile>> p(numByteValues);
    parallelFor(numByteValues, parallel, [&](int v) {
      // A value whose S-box output is 0 adds to no bit, so its product is skipped and p[v] stays
      // null. The sum below never touches it, as no bit of s[v] is set.
      if (s[v] != 0)
        p[v] = getMultiply(high[b][getBits4to7(static_cast<uint8_t>(v))],
                           low[b][getBits0to3(static_cast<uint8_t>(v))]);
    });
    parallelFor(AesUtils::numBitsInByte, parallel, [&](int j) {
      CTile& bit = *tiles[b][j];
      bit = zeroTile;
      // p[0] always exists, because entry 0 is 0x63 in the S-box and 0x52 in its inverse. The
      // products of one byte share a level, so any of them could set it.
      bit.setChainIndex(p[0]->getChainIndex());
      for (int v = 0; v < numByteValues; ++v)
        if (AesUtils::getBitAt(s[v], j, true))
          bit.add(*p[v]);
    });
  }
  debugPrintInternal("finished subBytes");
}

} // namespace norvanta
