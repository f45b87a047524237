/*
 * Exercises the moving of slots of an encrypted tile tensor to other slots and tiles, and the
 * plain index arithmetic behind it. A permutation is a list of (target, source) slot addresses or
 * a map from target coordinates to a source; the permutator takes it with a target shape and a
 * scale, and getPermutation then writes the result. The tests go from index arithmetic through
 * refused input and random permutations to duplicated targets and bootstrapping. Several also
 * count rotations and plaintext multiplications, so a right result reached at a higher cost fails
 * too.
 */
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/RotateDependencyMapper.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/PermutationUtils.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTPermutator.h"
#include "norvanta/math/TensorIterator.h"

#include "math/tiletensor/RemapTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// All coordinate tuples of the sizes, first dimension fastest.
std::vector<std::vector<int>> allCords(const std::vector<int>& sizes)
{
  std::vector<std::vector<int>> res;
  TensorIterator it(sizes, true);
  // The iterator already stands on the first tuple, so it is read before it is advanced.
  do {
    res.push_back(it.getIndices());
  } while (it.next());
  return res;
}

TTShape interleavedLast(TTShape s)
{
  s.getDim(s.getNumDims() - 1).setInterleaved(true);
  return s;
}

// Predicts the rotation count for a set of (source tile, rotation) groups. Each group is rotated
// once, a rotation by 0 is free, and the others cost as many steps as it takes to compose them
// from power-of-two rotations.
int expectedRotations(int slots, const std::set<std::pair<int, int>>& groups)
{
  RotateDependencyMapper rdm;
  rdm.init(slots, HeUtils::getPowerOf2Rotations(slots));
  int n = 0;
  for (const auto& g : groups)
    if (g.second != 0)
      n += rdm.getNumComposedRotations(g.second);
  return n;
}

} // namespace

TEST(PermutationUtilsTest, CordsToFlatNumbersEitherWay)
{
  // In a 2 x 3 tensor (1, 2) is 1 + 2 * 2 = 5 with the first dimension fastest and 1 * 3 + 2 = 5
  // with the last. The pair below uses (1, 0), where the two orders differ: 1 against 3.
  EXPECT_EQ(5, PermutationUtils::cordsToFlat({2, 3}, {1, 2}, true));
  EXPECT_EQ(5, PermutationUtils::cordsToFlat({2, 3}, {1, 2}, false));
  EXPECT_EQ(1, PermutationUtils::cordsToFlat({2, 3}, {1, 0}, true));
  EXPECT_EQ(3, PermutationUtils::cordsToFlat({2, 3}, {1, 0}, false));
  // Coordinates beyond the number of sizes are ignored, so no sizes at all give 0, whatever the
  // coordinates.
  EXPECT_EQ(0, PermutationUtils::cordsToFlat({}, {4}, true));
  EXPECT_EQ(1, PermutationUtils::cordsToFlat({2}, {1, 9}, true));
  // Three kinds of bad coordinates give three exception types: too large, too few and negative.
  // Callers that take coordinate maps pass these on, as the permutator's refusal test shows.
  EXPECT_THROW(PermutationUtils::cordsToFlat({2, 3}, {2, 0}, true), assert_error);
  EXPECT_THROW(PermutationUtils::cordsToFlat({2, 3}, {1}, true), std::out_of_range);
  EXPECT_THROW(PermutationUtils::cordsToFlat({2, 3}, {-1, 0}, true), std::invalid_argument);
}

TEST(PermutationUtilsTest, ReverseComposeAndIdentity)
{
  using F = FlatIndexDetails;
  // Each pair is (target, source), and each address is (tile, slot in tile).
  const FlatPermutation p = {{F(0, 1), F(1, 0)}, {F(0, 0), F(0, 2)}, {F(1, 3), F(0, 1)}};
  const FlatPermutation r = PermutationUtils::getReversedPermutation(p);
  ASSERT_EQ(p.size(), r.size());
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].first, r[i].second);
    EXPECT_EQ(p[i].second, r[i].first);
  }
  // A one-to-one permutation followed by its reversal leaves every slot where it was.
  for (const auto& pair : PermutationUtils::composePermutations(p, r))
    EXPECT_EQ(pair.first, pair.second);
  EXPECT_EQ(p.size(), PermutationUtils::composePermutations(p, r).size());

  // An empty first permutation counts as the identity and leaves the second unchanged. It does not
  // count as one that feeds nothing, which would have dropped each entry.
  EXPECT_EQ(p, PermutationUtils::composePermutations({}, p));
  EXPECT_TRUE(PermutationUtils::composePermutations({}, {}).empty());

  // first: slot (0,0) <- (5,5); second takes (0,0) and (0,1); (0,1) is fed by nothing.
  const FlatPermutation first = {{F(0, 0), F(5, 5)}};
  const FlatPermutation second = {{F(2, 2), F(0, 0)}, {F(3, 3), F(0, 1)}};
  const FlatPermutation c = PermutationUtils::composePermutations(first, second);
  ASSERT_EQ(1u, c.size());
  EXPECT_EQ(F(2, 2), c[0].first);
  EXPECT_EQ(F(5, 5), c[0].second);
  // The source tile -1 is refused, whereas a source that first merely does not feed is dropped
  // silently, as above.
  EXPECT_THROW(PermutationUtils::composePermutations(first, {{F(0, 0), F(-1, 0)}}),
               std::out_of_range);

  const auto id = PermutationUtils::getIdentityPermutation({2, 2});
  ASSERT_EQ(4u, id.size());
  for (const auto& e : id)
    EXPECT_EQ(e.first, e.second);

  std::ostringstream out;
  out << F(3, 7);
  EXPECT_EQ("Tile index: 3, index in tile: 7", out.str());
}

TEST(TTPermutatorTest, IdentityMasksOnlyWhenNeeded)
{
  auto he = mockup(16, 6);
  // ciDrop is the fall in chain index and masks the number of plaintext multiplications. A mask is
  // needed when slots must be cleared, as with the 12 used slots of 16 in the second case, or when
  // a scale other than 1 has to be multiplied in; one multiplication does both jobs and costs one
  // chain index.
  const struct
  {
    const char* name;
    std::vector<int> sizes;
    double scale;
    int ciDrop;
    int masks;
  } cases[] = {
      {"full tile, scale 1", {4, 4}, 1.0, 0, 0},
      {"unused slots", {3, 4}, 1.0, 1, 1},
      {"full tile, scale 2", {4, 4}, 2.0, 1, 1},
  };
  for (const auto& c : cases) {
    const TTShape shape = completed(TTShape({4, 4}), c.sizes);
    const DoubleTensor vals = counting(c.sizes);
    const CTileTensor src = encrypted(*he, shape, vals);
    // Counting starts after the encryption and ends before the decryption, so the numbers belong
    // to the permutator alone.
    he->startOperationCountTrack();
    TTPermutator p(src, PermutationUtils::getIdentityPermutation(c.sizes), shape, c.scale);
    CTileTensor res(*he);
    p.getPermutation(res);
    auto stats = he->getRunStats();
    he->stopOperationCountTrack();
    EXPECT_EQ(c.masks, stats->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW)) << c.name;
    EXPECT_EQ(0, stats->getOperationCount(RunStats::ROTATE)) << c.name;
    EXPECT_EQ(src.getChainIndex() - c.ciDrop, res.getChainIndex()) << c.name;
    EXPECT_EQ(shape, res.getShape()) << c.name;
    DoubleTensor expected = vals;
    for (int i = 0; i < expected.size(); ++i)
      expected.at(i) *= c.scale;
    EXPECT_LT(maxDiff(expected, TTEncoder(*he).decryptDecodeDouble(res)), 1e-6) << c.name;
    // Unused slots are cleared by the mask.
    EXPECT_LT(res.assertIntegrity(1e-6), 1e-6) << c.name;
  }
}

TEST(TTPermutatorTest, EmptyPermutationGivesEncryptedZeros)
{
  auto he = mockup(16, 6);
  const TTShape shape = completed(TTShape({4, 4}), {6, 4});
  const CTileTensor src = encrypted(*he, shape, counting({6, 4}), 4);
  he->startOperationCountTrack();
  TTPermutator p(src, FlatPermutation{}, shape, 1.0);
  CTileTensor res(*he);
  p.getPermutation(res);
  auto stats = he->getRunStats();
  he->stopOperationCountTrack();
  EXPECT_EQ(0, stats->getOperationCount(RunStats::ROTATE));
  EXPECT_EQ(0, stats->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW));
  // With nothing to move there is no mask either, so the zeros come out at the chain index 4 of
  // the source.
  EXPECT_EQ(4, res.getChainIndex());
  ASSERT_EQ(2, res.getNumUsedTiles());
  for (const auto& t : tilesOf(res))
    for (double v : t)
      EXPECT_NEAR(0, v, 1e-9);
}

TEST(TTPermutatorTest, RefusesBadShapesAndAddressesBeforeAnyChange)
{
  auto big = mockup(8192, 2);
  const TTShape bigShape = completed(TTShape({64, 128}), {3, 3});
  const CTileTensor bigSrc = encrypted(*big, bigShape, counting({3, 3}));
  // The target tile has 64 * 64 = 4096 slots, while the context and the source tile have 8192.
  EXPECT_EQ("The destination shape of TTPermutator must have 8192 slots",
            errorOf([&] { TTPermutator(bigSrc, FlatPermutation{}, completed(TTShape({64, 64}), {3, 3}), 1.0);
            }));

  auto he = mockup(16, 6);
  const TTShape shape = completed(TTShape({4, 4}), {6, 4});
  const CTileTensor src = encrypted(*he, shape, counting({6, 4}));
  using F = FlatIndexDetails;
  TTShape unknown = shape;
  unknown.getDim(0).setAreUnusedSlotsUnknown(true);
  TTShape complex = completed(TTShape({4, 4}), {8, 4});
  complex.getDim(0).setIsComplexPacked(true);
  // The first three cases pass an empty permutation, so only the target shape can be the cause. In
  // the others the shape is fine and the address is wrong: 6 x 4 elements in 4 x 4 tiles make 2
  // tiles of 16 slots, so tiles run from 0 to 1 and slots from 0 to 15.
  const struct
  {
    const char* name;
    FlatPermutation perm;
    TTShape target;
    std::string message;
  } cases[] = {
      {"incomplete target", {}, TTShape({4, 4}),
       "The destination shape of TTPermutator cannot be incomplete"},
      {"unknown slots", {}, unknown,
       "The destination shape of TTPermutator cannot contain unknown unused slots"},
      {"complex target", {}, complex,
       "The destination shape of TTPermutator cannot be complex packed"},
      {"source slot", {{F(0, 0), F(0, 16)}}, shape, "TTPermutator: source slot out of range (Tile index: 0, index in tile: 16)"},
      {"source tile", {{F(0, 0), F(2, 0)}}, shape, "TTPermutator: source slot out of range (Tile index: 2, index in tile: 0)"},
      {"negative source", {{F(0, 0), F(0, -1)}}, shape, "TTPermutator: source slot out of range (Tile index: 0, index in tile: -1)"},
      {"target tile", {{F(2, 0), F(0, 0)}}, shape, "TTPermutator: target slot out of range (Tile index: 2, index in tile: 0)"},
      {"target twice", {{F(1, 3), F(0, 0)}, {F(1, 3), F(0, 1)}}, shape,
       "TTPermutator: target slot fed twice (Tile index: 1, index in tile: 3)"},
  };
  for (const auto& c : cases) {
    // Construction alone has to throw; getPermutation is not reached.
    EXPECT_EQ(c.message, errorOf([&] { TTPermutator(src, c.perm, c.target, 1.0); })) << c.name;
  }
  std::map<std::vector<int>, std::vector<int>> negative = {{{0, 0}, {0, -1}}};
  EXPECT_THROW(TTPermutator(src, negative, shape, 1.0), std::invalid_argument);
  // Row 6 is one past the last of the 6 rows. Its slot would still lie inside the second tile, so
  // the check must go by the original size and not by the tile.
  std::map<std::vector<int>, std::vector<int>> beyond = {{{0, 0}, {6, 0}}};
  EXPECT_THROW(TTPermutator(src, beyond, shape, 1.0), assert_error);

  TTShape complexSrcShape = complex;
  CTileTensor complexSrc = encrypted(*he, complexSrcShape, counting({8, 4}));
  EXPECT_EQ("The source TT of TTPermutator cannot be complex packed",
            errorOf([&] { TTPermutator(complexSrc, FlatPermutation{}, shape, 1.0); }));

  // A result tensor of another context is refused and left as it was.
  auto other = mockup(16, 6);
  CTileTensor foreign = encrypted(*other, shape, counting({6, 4}));
  TTPermutator p(src, PermutationUtils::getIdentityPermutation({6, 4}), shape, 1.0);
  EXPECT_THROW(p.getPermutation(foreign), std::invalid_argument);
  // Decrypting in its own context shows that the refused call did not touch the tensor.
  EXPECT_LT(maxDiff(counting({6, 4}), TTEncoder(*other).decryptDecodeDouble(foreign)), 1e-9);

  // Tile-list form: a source address outside the list.
  auto tile = std::make_shared<CTile>(src.getTileByFlatIndex(0));
  // The list holds a single tile, so tile index 1 has no match. An empty list is refused with
  // another exception type.
  std::map<std::vector<int>, FlatIndexDetails> outside = {{{0, 0}, F(1, 0)}};
  EXPECT_THROW(TTPermutator({tile}, outside, shape, 1.0), std::invalid_argument);
  EXPECT_THROW(TTPermutator({}, outside, shape, 1.0), std::out_of_range);
}

TEST(TTPermutatorTest, RandomCoordinatePermutationsMatchThePlainOnes)
{
  auto he = mockup(32, 6);
  std::mt19937 rng(7);
  // Each pair of layouts fills tiles of 32 slots, the size of the context, but the numbers of
  // dimensions and tiles may differ between source and target. The last target is interleaved.
  const struct
  {
    TTShape srcTiles;
    std::vector<int> srcSizes;
    TTShape dstTiles;
    std::vector<int> dstSizes;
  } layouts[] = {
      {TTShape({4, 8}), {7, 5}, TTShape({8, 4}), {6, 9}},
      {TTShape({2, 4, 4}), {3, 3, 6}, TTShape({32}), {50}},
      {TTShape({16, 2}), {5, 4}, interleavedLast(TTShape({1, 32})), {3, 20}},
  };
  for (const auto& l : layouts) {
    for (int round = 0; round < 3; ++round) {
      const TTShape srcShape = completed(l.srcTiles, l.srcSizes);
      const TTShape dstShape = completed(l.dstTiles, l.dstSizes);
      const DoubleTensor vals = counting(l.srcSizes);
      const CTileTensor src = encrypted(*he, srcShape, vals);
      std::vector<std::vector<int>> srcCords = allCords(l.srcSizes);
      std::vector<std::vector<int>> dstCords = allCords(l.dstSizes);
      // Shuffling both lists and pairing them by index gives distinct targets and distinct
      // sources.
      std::shuffle(srcCords.begin(), srcCords.end(), rng);
      std::shuffle(dstCords.begin(), dstCords.end(), rng);
      // The rounds map one third, two thirds and all of the smaller side. With 35 source and 54
      // target positions that is 11, 23 and 35 entries.
      const size_t n = std::min(srcCords.size(), dstCords.size()) * (round + 1) / 3;
      std::map<std::vector<int>, std::vector<int>> perm;
      DoubleTensor expected(l.dstSizes);
      const double scale = round == 1 ? 0.5 : 1.0;
      for (size_t i = 0; i < n; ++i) {
        perm[dstCords[i]] = srcCords[i];
        // The plain result is built with the same first-dimension-fastest numbering on both sides,
        // independently of tiles and slots.
        expected.at(PermutationUtils::cordsToFlat(l.dstSizes, dstCords[i], true)) =
            scale * vals.at(PermutationUtils::cordsToFlat(l.srcSizes, srcCords[i], true));
      }
      TTPermutator p(src, perm, dstShape, scale);
      CTileTensor res(*he);
      p.getPermutation(res);
      EXPECT_EQ(dstShape, res.getShape());
      EXPECT_LT(maxDiff(expected, TTEncoder(*he).decryptDecodeDouble(res)), 1e-6);
      // Targets without a mapping and slots outside the original sizes must both be clean, which
      // the comparison above and this check cover in turn.
      EXPECT_LT(res.assertIntegrity(1e-6), 1e-6);
    }
  }
}

TEST(TTPermutatorTest, RandomFlatPermutationsUseOneRotationPerGroup)
{
  const int slots = 16;
  auto he = mockup(slots, 6);
  std::mt19937 rng(11);
  const TTShape srcShape = completed(TTShape({4, 4}), {12, 4}); // 3 tiles
  const TTShape dstShape = completed(TTShape({2, 8}), {4, 8});  // 2 tiles
  const CTileTensor src = encrypted(*he, srcShape, counting({12, 4}), 5);
  const auto srcTiles = tilesOf(src);
  for (int round = 0; round < 4; ++round) {
    std::vector<FlatIndexDetails> sources, targets;
    for (int t = 0; t < 3; ++t)
      for (int s = 0; s < slots; ++s)
        sources.emplace_back(t, s);
    for (int t = 0; t < 2; ++t)
      for (int s = 0; s < slots; ++s)
        targets.emplace_back(t, s);
    std::shuffle(sources.begin(), sources.end(), rng);
    std::shuffle(targets.begin(), targets.end(), rng);
    // The rounds use 4, 13 and 22 entries and then all 32 targets. The source has 48 slots, so no
    // source is needed twice.
    const size_t n = round == 3 ? targets.size() : 4 + 9 * round;
    FlatPermutation perm;
    std::set<std::pair<int, int>> groups;
    std::set<std::tuple<int, int, int>> masks;
    // Slots that no entry feeds keep 0.0 here and must decrypt to zero.
    std::vector<std::vector<double>> expected(2, std::vector<double>(slots, 0.0));
    for (size_t i = 0; i < n; ++i) {
      perm.emplace_back(targets[i], sources[i]);
      // A left rotation by this amount brings the source slot to the target slot. Source 1 to
      // target 0 gives 1, and source 0 to target 2 gives mod(-2, 16) = 14.
      const int rot = MathUtils::mod(sources[i].indexInTile - targets[i].indexInTile, slots);
      // Entries that share source tile and rotation share one rotated tile. Each target tile it
      // feeds needs a mask of its own, so the target tile is part of the key for masks but not for
      // rotations.
      groups.emplace(sources[i].tileIndex, rot);
      masks.emplace(sources[i].tileIndex, rot, targets[i].tileIndex);
      expected[targets[i].tileIndex][targets[i].indexInTile] =
          srcTiles[sources[i].tileIndex][sources[i].indexInTile];
    }
    he->startOperationCountTrack();
    TTPermutator p(src, perm, dstShape, 1.0);
    // Rotation 0 also forms a group, though it adds nothing to the rotation count checked below.
    EXPECT_EQ(static_cast<int>(groups.size()), p.getNumRotationGroups());
    CTileTensor res(*he);
    p.getPermutation(res);
    auto stats = he->getRunStats();
    he->stopOperationCountTrack();
    EXPECT_EQ(expectedRotations(slots, groups), stats->getOperationCount(RunStats::ROTATE));
    EXPECT_EQ(static_cast<int>(masks.size()), stats->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW));
    // The masks work side by side on rotated tiles and their products are added up, so the chain
    // index falls by one from 5, however many masks there are.
    EXPECT_EQ(4, res.getChainIndex());
    const auto got = tilesOf(res);
    for (int t = 0; t < 2; ++t)
      expectNearSlots(expected[t], got[t], 1e-6);
  }
}

TEST(TTPermutatorTest, TileListSourceAndSharedRotations)
{
  const int slots = 8;
  auto he = mockup(slots, 6);
  Encoder enc(*he);
  auto a = std::make_shared<CTile>(*he);
  auto b = std::make_shared<CTile>(*he);
  enc.encodeEncrypt(*a, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8});
  enc.encodeEncrypt(*b, std::vector<double>{11, 12, 13, 14, 15, 16, 17, 18});
  const TTShape target = completed(TTShape({8}), {8});
  using F = FlatIndexDetails;
  // Slots 0 and 1 both take their neighbour to the right from a (one rotation), slot 2
  // takes b's slot 0 (a second rotation), slot 3 takes a's slot 3 (rotation 0).
  std::map<std::vector<int>, FlatIndexDetails> perm = {
      {{0}, F(0, 1)}, {{1}, F(0, 2)}, {{2}, F(1, 0)}, {{3}, F(0, 3)}};
  TTPermutator p({a, b}, perm, target, 1.0);
  // The groups are tile 0 with rotation 1, tile 1 with rotation mod(0 - 2, 8) = 6, and tile 0 with
  // rotation 0.
  EXPECT_EQ(3, p.getNumRotationGroups());
  CTileTensor res(*he);
  p.getPermutation(res);
  expectNearSlots({2, 3, 11, 4, 0, 0, 0, 0}, enc.decryptDecodeDouble(res.getTileByFlatIndex(0)), 1e-6);
}

TEST(TTPermutatorTest, DuplicatedTargets)
{
  auto he = mockup(16, 6);
  const TTShape srcShape = completed(TTShape({4, 4}), {3, 2});
  const DoubleTensor vals = counting({3, 2});
  const CTileTensor src = encrypted(*he, srcShape, vals);
  TTShape full = completed(TTShape({4, 4}), {3, 1});
  full.getDim(1).setFullyDuplicated();
  TTShape partial = completed(TTShape({4, 4}), {3, 1});
  partial.getDim(1).duplicate(2);
  // Takes column 1 of the source into copy 0 of rows 0 to 2 and says nothing about the other
  // copies.
  std::map<std::vector<int>, std::vector<int>> copy0 = {{{0, 0}, {0, 1}}, {{1, 0}, {1, 1}}, {{2, 0}, {2, 1}}};

  // Copy 0 only: the engine duplicates afterwards, so every copy holds the value.
  TTPermutator p(src, copy0, full, 1.0);
  CTileTensor res(*he);
  p.getPermutation(res);
  EXPECT_EQ(full, res.getShape());
  const auto tile = tilesOf(res)[0];
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(vals.at(i, 1), tile[i * 4 + c], 1e-6);

  // The same permutation is refused when only 2 of the 4 positions are copies: duplication is left
  // to the permutator for fully duplicated dimensions only.
  EXPECT_EQ("The destination shape of TTPermutator has partially duplicated dims. In such case, "
            "the permutation must define mappings that create the duplications",
            errorOf([&] { TTPermutator(src, copy0, partial, 1.0); }));

  const std::string missing =
      "The destination shape of TTPermutator has a duplicated dimension in which, for slots "
      "that should contain the same value, the permutation defines mapping to one and not to "
      "another";
  const std::string different =
      "The destination shape of TTPermutator has a duplicated dimension in which, for slots "
      "that should contain the same value, the permutation defines mappings from two different "
      "slots in the original tensor of the source";
  // Maps all four copies of a target row to one source element; the cases below then spoil one
  // entry each.
  auto allCopies = [&](int row, int col) {
    std::map<std::vector<int>, std::vector<int>> m;
    for (int c = 0; c < 4; ++c)
      m[{row, c}] = {row, col};
    return m;
  };
  auto noCopy2 = allCopies(0, 0);
  noCopy2.erase({0, 2});
  EXPECT_EQ(missing, errorOf([&] { TTPermutator(src, noCopy2, full, 1.0); }));
  auto noCopy0 = allCopies(1, 0);
  // Row 1 is complete, but row 0 now has copy 1 without copy 0. Once a copy other than 0 is
  // mapped, each copy of that row must be.
  noCopy0[{0, 1}] = {0, 0};
  EXPECT_EQ(missing, errorOf([&] { TTPermutator(src, noCopy0, full, 1.0); }));
  auto twoSources = allCopies(2, 0);
  // Copy 3 now reads element (2, 1) while the other copies read (2, 0).
  twoSources[{2, 3}] = {2, 1};
  EXPECT_EQ(different, errorOf([&] { TTPermutator(src, twoSources, full, 1.0); }));

  // Copies fed from different copies of one duplicated source element are accepted.
  TTShape dupSrcShape = completed(TTShape({4, 4}), {3, 1});
  dupSrcShape.getDim(1).setFullyDuplicated();
  const CTileTensor dupSrc = encrypted(*he, dupSrcShape, counting({3, 1}));
  std::map<std::vector<int>, std::vector<int>> fromCopies;
  // Target copy c reads source copy 3 - c, so the source slots differ while the element, row 2
  // with value 3, is the same. The check has to compare elements, not slots.
  for (int c = 0; c < 4; ++c)
    fromCopies[{1, c}] = {2, 3 - c};
  TTPermutator q(dupSrc, fromCopies, full, 1.0);
  q.getPermutation(res);
  const auto t2 = tilesOf(res)[0];
  for (int c = 0; c < 4; ++c) {
    EXPECT_NEAR(3, t2[4 + c], 1e-6);
    // Row 0 has no mapping in any copy, which is allowed and gives zeros. The result tensor is
    // reused, so this also shows that its earlier values are gone.
    EXPECT_NEAR(0, t2[c], 1e-6);
  }
}

TEST(TTPermutatorTest, BootstrapsOnlyWhenAMaskMeetsTheMinimalChainIndex)
{
  auto he = mockup(16, 8, true, 2, true);
  const TTShape full = completed(TTShape({4, 4}), {4, 4});
  const TTShape part = completed(TTShape({4, 4}), {3, 4});
  const CTileTensor src = encrypted(*he, full, counting({4, 4}), 2);

  he->startOperationCountTrack();
  // Dropping the fourth row needs a mask, and the source at chain index 2 has no level left to
  // spend on it.
  TTPermutator masked(src, PermutationUtils::getIdentityPermutation({3, 4}), part, 1.0);
  CTileTensor res(*he);
  masked.getPermutation(res);
  auto stats = he->getRunStats();
  he->stopOperationCountTrack();
  // The source keeps its chain index: the bootstrap must not act on the caller's tensor.
  EXPECT_EQ(2, src.getChainIndex());
  EXPECT_GT(res.getChainIndex(), 2);
  // Either kind of bootstrap satisfies the check, so the two counters are added.
  EXPECT_GT(stats->getOperationCount(RunStats::BOOTSTRAP) +
                stats->getOperationCount(RunStats::BOOTSTRAP_REAL),
            0);
  const DoubleTensor all = counting({4, 4});
  DoubleTensor expected(std::vector<int>{3, 4});
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j)
      expected.at(i, j) = all.at(i, j);
  EXPECT_LT(maxDiff(expected, TTEncoder(*he).decryptDecodeDouble(res)), 1e-6);

  // A full tile at scale 1 needs no mask, so the result stays at chain index 2 without a
  // bootstrap.
  TTPermutator identity(src, PermutationUtils::getIdentityPermutation({4, 4}), full, 1.0);
  identity.getPermutation(res);
  EXPECT_EQ(2, res.getChainIndex());
}
