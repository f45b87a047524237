/*
 * Arithmetic on GF(2^128) values held as 128 encrypted bit tiles, one value per slot: XOR,
 * comparison with plain bytes, folding all slots into one value, and multiplication by plain
 * blocks. The public operations validate first and then write through the pointers of
 * getFlattenedCTiles, which are shared with the element, so the element changes in place. Products
 * lower the chain index, so a bootstrap check comes before or between the steps.
 */
#include "norvanta/math/aes/impl/AesBitwiseHTable.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/aes/impl/AesUtils.h"

namespace norvanta {

AesBitwiseHTable::AesBitwiseHTable(const HeContext& he, Verbosity verbosity)
    : AesElement(he, verbosity, std::cout)
{}

AesBitwiseHTable::~AesBitwiseHTable() = default;

void AesBitwiseHTable::refreshIfLow()
{
  // reduceNoise multiplies twice in sequence, so from two above the minimum it ends where
  // bootstrap takes over. An element at any other chain index passes through unchanged.
  if (getChainIndex() == he.getMinChainIndexForBootstrapping() + 2) {
    reduceNoise();
    bootstrap();
  }
}

void AesBitwiseHTable::xorInplace(const AesBitwiseHTable& other)
{
  NorvantaTimer::ScopedPush section("AesBitwiseHTable::xorInplace(const AesBitwiseHTable&)");
  validate(true);
  // The operand checks come before the bootstrap, so a refused operand leaves this element as it
  // was.
  validateSameContext(other, "GHASH operand");
  other.validate(true);
  always_assert(other.getNumBytes() == getNumBytes());
  if (getChainIndex() == he.getMinChainIndexForBootstrapping())
    bootstrap();
  auto mine = getFlattenedCTiles();
  auto theirs = other.getFlattenedCTiles();
  parallelFor(static_cast<int>(mine.size()), shouldParallelize(),
              [&](int i) { AesUtils::bitwiseXor(*mine[i], *theirs[i]); });
}

void AesBitwiseHTable::xorInplace(const std::vector<std::shared_ptr<CTile>>& others)
{
  NorvantaTimer::ScopedPush section(
      "AesBitwiseHTable::xorInplace(const vector<shared_ptr<CTile>>&)");
  validate(true);
  always_assert(others.size() == static_cast<size_t>(AesUtils::numBitsInAesBlock));
  for (const auto& t : others) {
    always_assert(t != nullptr);
    he.validateSameContext(t->getHeContext(), "tile");
  }
  refreshIfLow();
  auto mine = getFlattenedCTiles();
  parallelFor(AesUtils::numBitsInAesBlock, shouldParallelize(), [&](int i) {
    // The operand numbers bits from the low end of each byte and this element from the high end,
    // so the index is mirrored within the byte: i = 10 reads tile 8 + 7 - 2 = 13.
    AesUtils::bitwiseXor(*mine[i], *others[8 * (i / 8) + 7 - (i % 8)]);
  });
}

void AesBitwiseHTable::xnorInplace(const std::vector<uint8_t>& bytes)
{
  NorvantaTimer::ScopedPush section("AesBitwiseHTable::xnorInplace");
  validate(true);
  // Called only for its bounds check: fewer than 16 bytes throw std::out_of_range before any tile
  // changes. Bytes past the sixteenth are ignored.
  bytes.at(AesUtils::numBytesInAesBlock - 1);
  refreshIfLow();
  auto mine = getFlattenedCTiles();
  parallelFor(AesUtils::numBitsInAesBlock, shouldParallelize(), [&](int i) {
    int b = AesUtils::getBitAt(bytes, i, false) ? 1 : 0;
    CTile& x = *mine[i];
    // Computes 1 - (x - b)^2 with a single square. For b = 1, x = 1 gives 0, 0, 0, 1 and x = 0
    // gives -1, 1, -1, 0.
    x.addScalar(-b);
    x.square();
    x.negate();
    x.addScalar(1);
  });
}

void AesBitwiseHTable::rotateAndXorInplace()
{
  NorvantaTimer::ScopedPush section("AesBitwiseHTable::rotateAndXorInplace");
  validate(true);
  int slots = he.slotCount();
  // Doubling fold: after the step with rotation a, each slot holds the XOR of 2a slots. With 8
  // slots the rotations are 1, 2 and 4, three rounds instead of seven.
  for (int a = 1; a < slots; a *= 2) {
    refreshIfLow();
    auto mine = getFlattenedCTiles();
    parallelFor(static_cast<int>(mine.size()), shouldParallelize(), [&](int i) {
      CTile t(*mine[i]);
      t.rotate(a);
      AesUtils::bitwiseXor(*mine[i], t);
    });
  }
  // Every slot now carries the result, so all of them count as blocks.
  numBlocks = static_cast<uint32_t>(slots);
}

void AesBitwiseHTable::gfMultInplace(const std::vector<std::vector<uint8_t>>& blocks)
{
  NorvantaTimer::ScopedPush section("AesBitwiseHTable::gfMultInplace");
  validate(true);
  always_assert(tiles.size() == static_cast<size_t>(AesUtils::numBytesInAesBlock));
  if (blocks.size() > static_cast<size_t>(he.slotCount()))
    throw std::invalid_argument("Cannot multiply " + std::to_string(blocks.size()) +
                                " blocks in " + std::to_string(he.slotCount()) + " slots");
  for (const auto& b : blocks)
    if (b.size() != static_cast<size_t>(AesUtils::numBytesInAesBlock))
      throw std::invalid_argument("AES block of size " + std::to_string(b.size()) +
                                  " bytes was given. Expecting each block to have" +
                                  std::to_string(AesUtils::numBytesInAesBlock) + " bytes");
  int minBs = he.getMinChainIndexForBootstrapping();
  // The deep copy v runs through this * x^i while this element becomes the accumulator. Only v
  // needs a usable chain index at the start, because the first round overwrites these tiles.
  AesBitwiseHTable v(*this);
  if (v.getChainIndex() == minBs)
    v.bootstrap();
  Encoder enc(he);
  bool parallel = shouldParallelize();
  auto shiftV = [&]() {
    auto vt = v.getFlattenedCTiles();
    // Multiplying by x moves every coefficient up; the one leaving at x^128 comes back
    // reduced by R = 1 + x + x^2 + x^7.
    std::shared_ptr<CTile> last = vt[127];
    // Only pointers move, so the shift itself costs no homomorphic work. vt is a separate list,
    // hence the write-back into v.tiles below.
    for (int k = 127; k > 0; --k)
      vt[k] = vt[k - 1];
    vt[0] = last;
    for (int k = 0; k < 128; ++k)
      v.tiles[k / 8][k % 8] = vt[k];
    static const int targets[3] = {1, 2, 7};
    parallelFor(3, parallel, [&](int i) { AesUtils::bitwiseXor(*vt[targets[i]], *vt[0]); });
    // The XORs touch just three tiles and can leave them lower than the rest, while getChainIndex
    // asserts that all tiles agree.
    v.alignChainIndexes();
    if (getChainIndex() == minBs + 2) {
      reduceNoise();
      bootstrap();
      v.bootstrap();
    }
  };
  for (int i = 0; i < AesUtils::numBitsInAesBlock; ++i) {
    std::vector<int> mask(blocks.size());
    // Bit i of each slot's block selects whether that slot adds this * x^i, so one plaintext mask
    // serves all 128 tiles.
    for (size_t s = 0; s < blocks.size(); ++s)
      mask[s] = AesUtils::getBitAt(blocks[s], i, false);
    PTile p(he);
    enc.encode(p, mask, v.getChainIndex());
    auto vt = v.getFlattenedCTiles();
    auto mine = getFlattenedCTiles();
    parallelFor(AesUtils::numBitsInAesBlock, parallel, [&](int j) {
      CTile t(*vt[j]);
      t.multiplyPlain(p);
      // The first product replaces the old operand value; XORing into it would leave the operand
      // mixed into the result.
      if (i == 0)
        *mine[j] = t;
      else
        AesUtils::bitwiseXor(*mine[j], t);
    });
    shiftV();
  }
}

} // namespace norvanta
