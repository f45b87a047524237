/*
 * Checks the table that maps the slots of a tile to elements of an original tensor, and the
 * process-wide repository that shares such tables. The first two tests build tables directly and
 * compare them with hand-written values and with a walk of the iterator. The last two go through
 * the repository, a singleton, so they clear it before they count requests.
 */
#include "norvanta/math/ComplexTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTIterator.h"
#include "norvanta/math/tiletensor/TTTileMapping.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;

namespace {

TTShape shapeOf(const std::vector<std::pair<int, int>>& sizes)
{
  TTShape s;
  for (const auto& p : sizes)
    s.addDim(TTDim(p.first, p.second));
  return s;
}

} // namespace

TEST(TTTileMappingTest, TablesAndFilledTiles)
{
  TTTileMapping three(shapeOf({{3, 4}}));
  EXPECT_EQ(three.getTile(0), (std::vector<int32_t>{0, 1, 2, -1}));
  DoubleTensor t({3});
  t.init(std::vector<double>{7, 8, 9});
  // The old content must be replaced and the vector resized to the four slots of a tile. Slot 3
  // has index -1 in the table, so it is filled with 0.
  std::vector<double> out{42};
  three.fillTile(out, t, 0);
  EXPECT_EQ(out, (std::vector<double>{7, 8, 9, 0}));

  TTTileMapping dup(shapeOf({{1, 4}}).getWithDuplicatedDim(0));
  EXPECT_EQ(dup.getTile(0), (std::vector<int32_t>{0, 0, 0, 0}));

  TTTileMapping two(shapeOf({{5, 4}, {3, 2}}));
  // 5 in tiles of 4 and 3 in tiles of 2 give 2 x 2 tiles of 8 slots, so 32 entries of 4 bytes.
  EXPECT_EQ(two.getMemoryUsage(), 128);

  // Refused before anything is read: a tile outside the table, a tensor too short.
  EXPECT_THROW(three.fillTile(out, t, 1), std::out_of_range);
  DoubleTensor shortTensor({2});
  EXPECT_THROW(three.fillTile(out, shortTensor, 0), std::invalid_argument);
  EXPECT_EQ(out, (std::vector<double>{7, 8, 9, 0}));

  ComplexTensor c;
  c.init({3}, {{1, 2}, {3, 4}, {5, 6}});
  std::vector<std::complex<double>> cout;
  three.fillTile(cout, c, 0);
  EXPECT_EQ(cout, (std::vector<std::complex<double>>{{1, 2}, {3, 4}, {5, 6}, {0, 0}}));
}

// The table must agree with a walk of the iterator over every tile of a layout of each
// kind: interleaved, duplicated, unknown slots and diagonalised.
TEST(TTTileMappingTest, TableAgreesWithTheIterator)
{
  TTShape inter = shapeOf({{10, 4}, {3, 2}});
  inter.getDim(0).setInterleaved(true, 2);
  TTShape diag = shapeOf({{9, 2}, {5, 4}, {2, 2}});
  diag.setDiagonalized(true);
  TTShape unknown = shapeOf({{1, 4}, {5, 8}}).getWithDuplicatedDim(0);
  unknown.getDim(1).setUnusedSlotsUnknown();
  for (const TTShape& s : {inter, diag, unknown}) {
    SCOPED_TRACE(s.toString(VERBOSITY_REGULAR));
    DoubleTensor t(s.getOriginalSizes());
    for (int i = 0; i < t.size(); ++i)
      t.at(i) = 100 + i;
    TTTileMapping m(s);
    TTIterator it(s);
    std::vector<double> out;
    for (int tile = 0; tile < s.getNumUsedTiles(); ++tile) {
      m.fillTile(out, t, tile);
      it.setTile(tile);
      // setTile already stands on the first slot, so the check comes before the step.
      do
        ASSERT_EQ(out[it.getInternalPos()], it.isUsed() ? 100 + it.getOriginalPos() : 0);
      while (it.nextInTile());
    }
  }
}

TEST(TTTileMappingTest, RepositoryServesOneTablePerShape)
{
  TTTileMappingRepository& repo = TTTileMappingRepository::get();
  repo.clear();
  std::ostringstream empty;
  repo.debugPrint("", VERBOSITY_REGULAR, empty);
  EXPECT_EQ(empty.str(), "Serving a total of 0 tensors.\n0 unique shapes.\n0 MB used instead of 0 MB ( 0 reduction).\n");

  auto a = repo.getTileMapping(shapeOf({{3, 4}}));
  auto b = repo.getTileMapping(shapeOf({{3, 4}}));
  EXPECT_EQ(a, b);
  // The count is of requests served, not of tables: two requests share one table here.
  EXPECT_EQ(a->getNumTileTensors(), 2);
  EXPECT_EQ(repo.getNumTileTensors(), 2);
  auto other = repo.getTileMapping(shapeOf({{3, 2}}));
  EXPECT_NE(other, a);
  EXPECT_EQ(repo.getNumTileTensors(), 3);
  std::ostringstream report;
  repo.debugPrint("Tiles", VERBOSITY_REGULAR, report);
  // Both tables have 4 entries of 4 bytes, so 32 bytes serve three requests that would need 48 on
  // their own: a third is saved.
  EXPECT_EQ(report.str(), "Tiles Serving a total of 3 tensors.\n2 unique shapes.\n0 MB used instead of 0 MB ( 33.3333 reduction).\n");

  EXPECT_THROW(repo.getTileMapping(TTShape({4})), std::runtime_error);
  repo.clear();
  EXPECT_EQ(repo.getNumTileTensors(), 0);
  DoubleTensor t({3});
  t.init(std::vector<double>{7, 8, 9});
  std::vector<double> out;
  // The caller's pointer keeps its table alive after the repository has dropped it.
  a->fillTile(out, t, 0);
  EXPECT_EQ(out, (std::vector<double>{7, 8, 9, 0}));
}

TEST(TTTileMappingTest, ThreadsShareOneTablePerShape)
{
  TTTileMappingRepository& repo = TTTileMappingRepository::get();
  repo.clear();
  const std::vector<TTShape> shapes = {shapeOf({{30, 8}, {7, 4}}), shapeOf({{5, 16}})};
  const int calls = 400;
  // Raw pointers are enough because the repository holds the tables until the clear at the end.
  // Each iteration writes its own element, so the threads need no lock for the vector.
  std::vector<const TTTileMapping*> got(calls);
#pragma omp parallel for num_threads(8)
  for (int i = 0; i < calls; ++i)
    got[i] = repo.getTileMapping(shapes[i % 2]).get();
  EXPECT_EQ(repo.getNumTileTensors(), calls);
  for (int i = 2; i < calls; ++i)
    ASSERT_EQ(got[i], got[i % 2]);
  EXPECT_EQ(got[0]->getNumTileTensors(), calls / 2);
  repo.clear();
}
