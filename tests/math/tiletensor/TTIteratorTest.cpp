/*
 * Compares a tile tensor iterator with a second, direct evaluation of what each slot holds. The
 * evaluator works out used, unknown and element from the tile number, the slot number and the
 * shape alone, over random shapes and a fixed grid of diagonalised ones. The main test steps
 * through the tiles beside that reference, then jumps between tiles and walks copies. The other
 * tests fix a few layouts with hand-worked numbers and the text of a failed assertion.
 */
#include "norvanta/math/tiletensor/TTIterator.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::errorOf;

namespace {

// What one slot holds, evaluated straight from the placement rules, without the
// iterator's incremental bookkeeping.
struct SlotRef
{
  bool used;
  bool unknown;
  int element;
};

// Gives the smallest s with s * s >= t1: 4 gives 2, 8 gives 3.
int babySteps(int t1)
{
  int s = 1;
  while (s * s < t1)
    ++s;
  return s;
}

// The % operator keeps the sign of a, so a negative remainder is lifted by m: mod(-2, 4) is 2.
int mod(int a, int m) { return ((a % m) + m) % m; }

SlotRef evaluate(const TTShape& shape, int tile, int slot)
{
  const int n = shape.getNumDims();
  std::vector<int> e(n), s(n), b(n);
  // Tile numbers count with the first dimension fastest, slots with the last, hence the two loops
  // in opposite directions. In a 2 x 4 tile, slot 5 is position (1, 1).
  for (int d = 0; d < n; ++d) {
    const int ext = shape.getDim(d).getExternalSize();
    e[d] = tile % ext;
    tile /= ext;
  }
  for (int d = n - 1; d >= 0; --d) {
    const int t = shape.getDim(d).getTileSize();
    s[d] = slot % t;
    slot /= t;
  }
  for (int d = 0; d < n; ++d) {
    const TTDim& dim = shape.getDim(d);
    // Interleaving deals neighbouring positions out to successive tiles: of 2 tiles, tile 1 holds
    // 1, 3, 5 and so on. The plain layout with tile size 4 gives it 4 to 7.
    b[d] = dim.isInterleaved() ? e[d] + s[d] * dim.getExternalSize() : e[d] * dim.getTileSize() + s[d];
  }
  if (shape.isDiagonalized()) {
    const int t0 = shape.getDim(0).getTileSize();
    const int t1 = shape.getDim(1).getTileSize();
    const int inTile = s[0] * t1 + s[1];
    // Splits the diagonal number k into a multiple g of the baby step and a rest. With 2 x 4 tiles
    // and e[0] = 3, k is 3 and g is 2, so slot 0 gets row mod(0 + 3 - 2, 8) = 1 and column mod(0 -
    // 2, 4) = 2.
    const int k = e[0] % t1;
    const int g = babySteps(t1) * (k / babySteps(t1));
    b[0] = (e[0] / t1) * t0 * t1 + mod(inTile + k - g, t0 * t1);
    b[1] = e[1] * t1 + mod(inTile - g, t1);
  }
  SlotRef ref{true, false, 0};
  int stride = 1;
  for (int d = 0; d < n; ++d) {
    const TTDim& dim = shape.getDim(d);
    if (dim.getIsComplexPacked())
      b[d] *= 2;
    // For a duplicated dimension the number of copies, not the original size, limits the valid
    // positions.
    const int logicalSize = dim.getNumDuplicated() > 1 ? dim.getNumDuplicated() : dim.getOriginalSize();
    if (b[d] >= logicalSize) {
      ref.used = false;
      // One overrun is enough to make the slot unused; it is unknown only if a dimension that
      // overran carries the flag.
      ref.unknown = ref.unknown || dim.getAreUnusedSlotsUnknown();
    }
    // All copies along a dimension of size 1 stand for the same element, so the position adds
    // nothing.
    if (dim.getOriginalSize() > 1)
      ref.element += b[d] * stride;
    stride *= dim.getOriginalSize();
  }
  return ref;
}

// A dimension of one of the kinds a shape can hold, or nothing when the random choice
// breaks a rule of dimensions.
bool randomDim(std::mt19937& rng, TTDim& out)
{
  const int tileSizes[] = {1, 2, 4, 8};
  const int t = tileSizes[rng() % 4];
  const int n = 1 + static_cast<int>(rng() % 11);
  try {
    switch (rng() % 6) {
    case 0:
    case 1:
      out = TTDim(n, t);
      break;
    case 2: {
      TTDim d(n, t);
      d.setInterleaved(true, 1 + static_cast<int>(rng() % 3));
      if (rng() % 2)
        d.setInterleavedExternalSize(d.getExternalSize() + static_cast<int>(rng() % 2));
      out = d;
      break;
    }
    case 3: {
      TTDim d(1, t);
      d.duplicate(rng() % 2 ? -1 : 1 + static_cast<int>(rng() % t));
      out = d;
      break;
    }
    case 4:
      out = TTDim(2 * n, t, 1, false, false, true);
      break;
    default:
      out = TTDim(n, t, 1, true, rng() % 2 == 0);
      break;
    }
    if (rng() % 3 == 0)
      out.setUnusedSlotsUnknown();
    return true;
  } catch (const std::invalid_argument&) {
    // A rejected combination is an expected outcome; the caller drops the whole shape and draws
    // again.
    return false;
  }
}

std::vector<TTShape> generatedShapes()
{
  std::vector<TTShape> shapes;
  // The fixed seed gives the same shapes on each run, so a failure can be reproduced.
  std::mt19937 rng(20261213);
  while (shapes.size() < 400) {
    const int numDims = 1 + static_cast<int>(rng() % 3);
    TTShape s;
    bool ok = true;
    for (int d = 0; d < numDims && ok; ++d) {
      TTDim dim(1, 1);
      ok = randomDim(rng, dim);
      if (ok)
        s.addDim(dim);
    }
    // The cap bounds the main test, which evaluates each slot of each tile.
    if (ok && s.getNumUsedTiles() * s.getNumSlotsInTile() <= 4096)
      shapes.push_back(s);
  }
  // Diagonalised shapes, with and without a third dimension.
  for (int t0 : {1, 2, 4})
    for (int t1 : {1, 2, 4, 8})
      for (int n0 : {1, 3, 8, 13})
        for (int n1 : {1, 5, 8}) {
          TTShape s;
          s.addDim(TTDim(n0, t0));
          s.addDim(TTDim(n1, t1));
          s.setDiagonalized(true);
          shapes.push_back(s);
          s.addDim(TTDim(3, 2));
          shapes.push_back(s);
        }
  return shapes;
}

} // namespace

// The iterator keeps validity as counts and recomputes only what changed; every other
// part of the tile layer walks with it, so it is checked slot by slot against the
// placement rules evaluated directly.
TEST(TTIteratorTest, EverySlotMatchesThePlacementRules)
{
  for (const TTShape& shape : generatedShapes()) {
    SCOPED_TRACE(shape.toString(VERBOSITY_REGULAR));
    const int tiles = shape.getNumUsedTiles();
    const int slots = shape.getNumSlotsInTile();
    TTIterator it(shape);
    for (int tile = 0; tile < tiles; ++tile) {
      for (int slot = 0; slot < slots; ++slot) {
        const SlotRef ref = evaluate(shape, tile, slot);
        ASSERT_EQ(it.getExternalPos(), tile);
        ASSERT_EQ(it.getInternalPos(), slot);
        ASSERT_EQ(it.isUsed(), ref.used) << "tile " << tile << " slot " << slot;
        ASSERT_EQ(it.isUnknown(), ref.unknown) << "tile " << tile << " slot " << slot;
        if (ref.used) {
          ASSERT_EQ(it.getOriginalPos(), ref.element) << "tile " << tile << " slot " << slot;
        }
        ASSERT_NO_THROW(it.assertEquals(slot, tile, ref.element, ref.used, ref.unknown));
        ASSERT_EQ(it.nextInTile(), slot + 1 < slots);
      }
      ASSERT_EQ(it.nextTile(), tile + 1 < tiles);
    }

    // Random access to tiles, used slots only, and a copy that walks on its own.
    for (int tile = tiles - 1; tile >= 0; --tile) {
      it.setTile(tile);
      std::vector<int> expected;
      for (int slot = 0; slot < slots; ++slot)
        if (evaluate(shape, tile, slot).used)
          expected.push_back(slot);
      // The walk below starts on slot 0 and records it unchecked, so it only suits tiles whose
      // slot 0 is used.
      if (expected.empty() || expected[0] != 0)
        continue;
      TTIterator copy(it);
      std::vector<int> visited{0};
      while (copy.nextUsedInTile()) {
        visited.push_back(copy.getInternalPos());
        ASSERT_EQ(copy.getOriginalPos(), evaluate(shape, tile, visited.back()).element);
      }
      ASSERT_EQ(visited, expected) << "tile " << tile;
      // Walking the copy must not move the iterator it was made from.
      ASSERT_EQ(it.getInternalPos(), 0);
    }
  }
}

TEST(TTIteratorTest, KnownLayouts)
{
  TTShape s;
  s.addDim(TTDim(2, 2));
  s.addDim(TTDim(3, 4));
  TTIterator it(s);
  // Slot 1 is position (0, 1): element 2; slot 4 is (1, 0): element 1; slot 3 is unused.
  std::vector<std::pair<int, int>> seen;
  do
    seen.emplace_back(it.getInternalPos(), it.isUsed() ? it.getOriginalPos() : -1);
  while (it.nextInTile());
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{
                      {0, 0}, {1, 2}, {2, 4}, {3, -1}, {4, 1}, {5, 3}, {6, 5}, {7, -1}}));

  TTShape inter;
  inter.addDim(TTDim(5, 4));
  inter.getDim(0).setInterleaved(true);
  EXPECT_EQ(inter.toString(VERBOSITY_REGULAR), "[5~/4]");
  TTIterator ii(inter);
  ii.setTile(1);
  std::vector<int> elements{ii.getOriginalPos()};
  while (ii.nextUsedInTile())
    elements.push_back(ii.getOriginalPos());
  // Five elements over 2 tiles: the remaining slots of tile 1 would hold 5 and 7, past the end.
  EXPECT_EQ(elements, (std::vector<int>{1, 3}));

  TTShape five;
  five.addDim(TTDim(5, 4));
  TTIterator fi(five);
  fi.setTile(1);
  EXPECT_EQ(fi.getOriginalPos(), 4);
  EXPECT_FALSE(fi.nextUsedInTile());
  EXPECT_THROW(fi.setTile(2), std::out_of_range);

  TTShape two;
  two.addDim(TTDim(5, 4));
  two.addDim(TTDim(3, 2));
  TTIterator ti(two);
  ti.setTile(2);
  EXPECT_EQ(ti.getExternalIterator().getIndices(), (std::vector<int>{0, 1}));
  // The external sizes are 2 x 2, so tile 2 is (0, 1), and setting index 0 to 1 gives 1 + 1 * 2 =
  // 3.
  ti.setExternalIndex(0, 1);
  EXPECT_EQ(ti.getExternalPos(), 3);

  // Complex packing along dimension 1 of [3/2, 6(c)/4]: slot 1 of the second dimension
  // holds elements (0, 2) and (0, 3).
  TTShape complex;
  complex.addDim(TTDim(3, 2));
  complex.addDim(TTDim(6, 4, 1, false, false, true));
  TTIterator ci(complex);
  ci.nextInTile();
  EXPECT_EQ(ci.getOriginalPos(), 2 * 3);
  EXPECT_EQ(ci.getOriginalComplexPackedImaginaryPos(), 3 * 3);

  TTShape diag;
  diag.addDim(TTDim(8, 2));
  diag.addDim(TTDim(4, 4));
  diag.setDiagonalized(true);
  TTIterator di(diag);
  di.setTile(3);
  // Tile e0 = 3: slot 0 holds row 1, column 2 of the 8 x 4 matrix.
  EXPECT_EQ(di.getLogicalCurrent(), (std::vector<int>{1, 2}));
  EXPECT_EQ(di.getOriginalPos(), 1 + 2 * 8);
}

TEST(TTIteratorTest, AssertEqualsNamesTheDifferences)
{
  TTShape s;
  s.addDim(TTDim(3, 4));
  TTIterator it(s);
  EXPECT_NO_THROW(it.assertEquals(0, 0, 0, true, false));
  std::ostringstream silence;
  // The old buffer has to be put back before silence is destroyed, or std::cout would keep a
  // dangling pointer.
  auto* old = std::cout.rdbuf(silence.rdbuf());
  const std::string msg =
      errorOf<std::runtime_error>([&] { it.assertEquals(0, 1, 5, true, false); });
  std::cout.rdbuf(old);
  // Slot, used and unknown agree with the iterator, so the message names just the tile and the
  // element.
  EXPECT_EQ(msg, "TTIterator assertion failed: Expecting external pos=1\nExpecting original pos=5\n");
  EXPECT_THROW(TTIterator(TTShape({4})), assert_error);
}
