/*
 * Checks the store that maps tensor ids to a real or complex tensor with its tile shape. Entries
 * are added under an explicit id, read back whole or cut into tiles, and written to or restored
 * from a stream. Id allocation is a separate counter that is saved along with the entries. Refused
 * operations must leave both the caller's vector and the repository as they were.
 */
#include "circuit/CircuitTestUtils.h"
#include "norvanta/circuit/TensorRepository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace norvanta;
using namespace norvanta::circuit;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

DoubleTensor realTensor(double first)
{
  DoubleTensor t;
  t.init({2, 2}, {first, 2, 3, 4});
  return t;
}

ComplexTensor complexTensor()
{
  ComplexTensor t;
  t.init({3}, {{1, 1}, {2, 0}, {0, -3}});
  return t;
}

// A square tensor on square tiles: shape(2, 4) is a 2x2 tensor in tiles of 4x4 slots.
TTShape shape(int original, int tile)
{
  TTShape s({tile, tile});
  s.setOriginalSizes({original, original});
  return s;
}

// Serializes the repository and also checks that save returns exactly the number of bytes it
// wrote.
std::string saved(const TensorRepository& r)
{
  std::ostringstream out;
  const std::streamoff n = r.save(out);
  EXPECT_EQ(n, static_cast<std::streamoff>(out.str().size()));
  return out.str();
}

} // namespace

TEST(TensorRepositoryTest, IdsAreUniqueAcrossThreads)
{
  TensorRepository r;
  EXPECT_EQ(r.allocateTensorId(), 1);
  EXPECT_EQ(r.allocateTensorId(), 2);
  std::vector<int> ids(4000);
#pragma omp parallel for num_threads(8)
  for (int i = 0; i < 4000; ++i)
    ids[i] = r.allocateTensorId();
  std::sort(ids.begin(), ids.end());
  // Ids 1 and 2 are taken, so the sorted 4000 draws must be 3 to 4002 without a gap. A duplicate
  // drawn by two threads would break the sequence at its position.
  for (int i = 0; i < 4000; ++i)
    ASSERT_EQ(ids[i], i + 3);
}

TEST(TensorRepositoryTest, TheFirstEntryOfAnIdStaysAndLookupsNameMissingIds)
{
  TensorRepository r;
  r.add(4, realTensor(1), shape(2, 4));
  r.add(4, realTensor(9), shape(2, 8));
  r.add(5, complexTensor(), shape(3, 4));
  EXPECT_EQ(r.getEntry(4).doubleTensor.at(0), 1);
  EXPECT_EQ(r.getEntry(4).shape, shape(2, 4));
  // The value 7 is a marker: every refused extraction below must leave it in place.
  std::vector<double> vals{7};
  for (int id : {9, -2})
    EXPECT_EQ(errorOf<std::runtime_error>([&] { r.extractTileValues(vals, id, 0); }),
              "Tensor " + std::to_string(id) + " does not exist in repository");
  std::vector<std::complex<double>> cvals;
  EXPECT_EQ(assertionOf([&] { r.extractTileValues(vals, 5, 0); }), "data.complexTensor.size() == 0");
  EXPECT_EQ(assertionOf([&] { r.extractTileValues(cvals, 4, 0); }), "data.doubleTensor.size() == 0");
  EXPECT_EQ(vals, std::vector<double>{7});
  r.remove(4);
  // Removing an id that is already gone is accepted silently.
  r.remove(4);
  EXPECT_FALSE(r.has(4));
  EXPECT_TRUE(r.has(5));
}

TEST(TensorRepositoryTest, TilesAreCutOutWithZerosBeyondTheTensor)
{
  for (bool cache : {false, true}) {
    norvanta::circuittest::FlagSetting flag("useTTTileMappingRepository", cache);
    TensorRepository r;
    // A 2x2 tensor in tiles of 2x4 slots: half of each tile's slots hold nothing.
    TTShape s({2, 4});
    s.setOriginalSizes({2, 2});
    r.add(1, realTensor(1), s);
    EXPECT_EQ(r.getEntry(1).tileMapping != nullptr, cache);
    // Starts with the wrong size and wrong contents, so the extraction has to resize to 2 * 4 = 8
    // slots and overwrite what was there.
    std::vector<double> vals{9, 9};
    r.extractTileValues(vals, 1, 0);
    ASSERT_EQ(vals.size(), 8u);
    // Sorting keeps the check independent of the order in which the tensor is laid out in the
    // slots.
    std::vector<double> sorted = vals;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<double>{0, 0, 0, 0, 1, 2, 3, 4}));
    // The 2x2 tensor fits into a single tile, so index 1 is already out of range.
    EXPECT_THROW(r.extractTileValues(vals, 1, 1), std::out_of_range);
  }
}

TEST(TensorRepositoryTest, SavedFormRoundTrips)
{
  TensorRepository empty;
  EXPECT_EQ(saved(empty), norvanta::testutil::bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  TensorRepository r;
  // One allocation moves the next id to 2. The explicit ids 1 to 3 added below do not advance it,
  // which the check after loading relies on.
  r.allocateTensorId();
  r.add(3, complexTensor(), shape(3, 4));
  r.add(1, realTensor(1), shape(2, 4));
  // An entry added from an empty real tensor loads back as the same empty entry.
  r.add(2, DoubleTensor(), shape(1, 1));
  const std::string bytes = saved(r);
  TensorRepository back;
  std::istringstream in(bytes);
  EXPECT_EQ(back.load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(back.getNextTensorId(), 2);
  EXPECT_EQ(back.size(), 3u);
  EXPECT_EQ(back.getEntry(1).doubleTensor.at(3), 4);
  EXPECT_EQ(back.getEntry(3).complexTensor.getFlattened(), complexTensor().getFlattened());
  EXPECT_EQ(back.getEntry(3).shape, shape(3, 4));
  EXPECT_EQ(back.getEntry(2).doubleTensor.size(), 0);
  EXPECT_EQ(saved(back), bytes);
}

TEST(TensorRepositoryTest, ARefusedLoadLeavesTheRepositoryAsItWas)
{
  TensorRepository src;
  src.add(1, realTensor(1), shape(2, 4));
  const std::string good = saved(src);
  std::string tooMany = good;
  tooMany[4] = static_cast<char>(0xa1); // 100001 entries
  tooMany[5] = static_cast<char>(0x86);
  tooMany[6] = 0x01;
  // The first input lacks its last byte; the second is complete except that its entry count was
  // raised.
  std::vector<std::string> bad{good.substr(0, good.size() - 1), tooMany};

  // Both tensors non-empty.
  TensorRepository both;
  both.add(1, realTensor(1), shape(2, 4));
  std::string b = saved(both);
  std::ostringstream cplx;
  complexTensor().save(cplx);
  std::ostringstream emptyCplx;
  ComplexTensor().save(emptyCplx);
  // Swapping the saved empty complex tensor for a filled one yields an entry with both tensors
  // set. Starting the search at offset 24 keeps an equal run of bytes further ahead from matching.
  const size_t at = b.find(emptyCplx.str(), 16 + 8);
  ASSERT_NE(at, std::string::npos);
  b.replace(at, emptyCplx.str().size(), cplx.str());

  for (const std::string& input : bad) {
    TensorRepository target;
    target.add(7, complexTensor(), shape(3, 4));
    std::istringstream in(input);
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(target.size(), 1u);
    EXPECT_TRUE(target.has(7));
    EXPECT_EQ(target.getNextTensorId(), 1);
  }
  TensorRepository target;
  std::istringstream in(b);
  // This input fails by an assertion and not by a runtime_error, so it is checked apart from the
  // loop.
  EXPECT_EQ(assertionOf([&] { target.load(in); }), "complexTensor.size() == 0");
  EXPECT_EQ(target.size(), 0u);
}
