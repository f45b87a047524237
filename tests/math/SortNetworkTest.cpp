/*
 * Tests sorting networks built by createBatcherSort or read from text. A network is a list of
 * stages, each a distance and a set of 1-based entries, where an entry e stands for a gate between
 * positions e and e + distance. The tests run the gates on plain integers, compare the text form
 * with the generated one, check the masks that describe a stage as 0/1 columns, and confirm that
 * bad text is rejected without changing a loaded network.
 */
#include "norvanta/math/SortNetwork.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/DoubleTensor.h"

#include "base/TestHelpers.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <algorithm>
#include <random>
#include <sstream>

using namespace norvanta;
using testutil::errorOf;

namespace {

std::vector<double> values(const DoubleTensor& t)
{
  return t.getFlattened();
}

// Parses text through the stream overload; parse errors pass through to the caller, which the
// bad-text tests rely on.
SortNetwork readNetwork(const std::string& text)
{
  std::istringstream in(text);
  SortNetwork net;
  net.loadFromTxt(in);
  return net;
}

} // namespace

TEST(SortNetworkTest, BatcherNetworksSort)
{
  SortNetwork one = SortNetwork::createBatcherSort(1);
  ASSERT_EQ(one.getStages().size(), 1u);
  EXPECT_EQ(one.getStages()[0].getDist(), 1);
  EXPECT_EQ(one.getStages()[0].getEntries(), std::vector<int>{1});
  // The largest entry counts the right end of a gate: entry 1 at distance 1 reaches position 2.
  EXPECT_EQ(one.getLargestEntry(), 2);

  std::mt19937 gen(5);
  for (int logN = 1; logN <= 5; ++logN) {
    SortNetwork net = SortNetwork::createBatcherSort(logN);
    const int n = 1 << logN;
    // Merging blocks of size 2^k takes k stages, so the total is 1 + 2 + ... + logN; logN = 3
    // gives 6 stages for 8 positions.
    EXPECT_EQ(net.getStages().size(), static_cast<std::size_t>(logN * (logN + 1) / 2));
    EXPECT_EQ(net.getLargestEntry(), n);
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<int> v(n);
      for (int& x : v)
        x = static_cast<int>(gen() % 100);
      for (const SortNetworkStage& s : net.getStages()) {
        // No position takes part in two gates of one stage.
        std::vector<int> used(n, 0);
        // Entries are 1-based while v is 0-based, hence the e - 1. Entry 1 at distance 2 compares
        // v[0] with v[2] and leaves the smaller value on the left.
        for (int e : s.getEntries()) {
          ++used[e - 1];
          ++used[e - 1 + s.getDist()];
          if (v[e - 1] > v[e - 1 + s.getDist()])
            std::swap(v[e - 1], v[e - 1 + s.getDist()]);
        }
        EXPECT_LE(*std::max_element(used.begin(), used.end()), 1);
      }
      EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    }
  }
  EXPECT_EQ(errorOf([] { SortNetwork::createBatcherSort(0); }),
            "createBatcherSort requires logN to be positive. The given logN is 0. ");
  // 2^31 positions would not fit in a signed 32-bit int.
  EXPECT_THROW(SortNetwork::createBatcherSort(31), std::invalid_argument);
}

TEST(SortNetworkTest, MasksAndTextForm)
{
  // Each line is one stage, distance first. "2, 1, 2" compares positions 1 with 3 and 2 with 4;
  // "1, 2" then compares 2 with 3.
  SortNetwork net = readNetwork("1, 1, 3\n2, 1, 2\n1, 2\n");
  SortNetwork batcher = SortNetwork::createBatcherSort(2);
  ASSERT_EQ(net.getStages().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(net.getStages()[i].getDist(), batcher.getStages()[i].getDist());
    EXPECT_EQ(net.getStages()[i].getEntries(), batcher.getStages()[i].getEntries());
  }
  EXPECT_EQ(net.getLargestEntry(), 4);
  const SortNetworkStage& first = net.getStages()[0];
  const SortNetworkStage& third = net.getStages()[2];
  EXPECT_EQ(first.getLeftEntriesMask().getShape(), (std::vector<int>{4, 1}));
  EXPECT_EQ(values(first.getLeftEntriesMask()), (std::vector<double>{1, 0, 1, 0}));
  EXPECT_EQ(values(first.getRightEntriesMask()), (std::vector<double>{0, 1, 0, 1}));
  EXPECT_EQ(values(first.getNotTouchedMask()), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(values(third.getLeftEntriesMask()), (std::vector<double>{0, 1, 0, 0}));
  EXPECT_EQ(values(third.getRightEntriesMask()), (std::vector<double>{0, 0, 1, 0}));
  EXPECT_EQ(values(third.getNotTouchedMask()), (std::vector<double>{1, 0, 0, 1}));
  // With only three positions the gate from 3 to 4 does not fit and is dropped whole, so position
  // 3 counts as not touched instead of as a left entry.
  EXPECT_EQ(values(first.getLeftEntriesMask(3)), (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(values(first.getNotTouchedMask(3)), (std::vector<double>{0, 0, 1}));
  // Positions past the last gate are padded with zeros in the left and right masks.
  EXPECT_EQ(values(first.getRightEntriesMask(6)), (std::vector<double>{0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(values(first.getLeftEntriesMask(4)), values(first.getLeftEntriesMask()));

  SortNetworkStage fresh;
  EXPECT_THROW(fresh.getLeftEntriesMask(), assert_error);
  SortNetworkStage copy = first;
  // A size below the largest entry, 4 here, is refused, and the masks already held stay at size 4.
  EXPECT_THROW(copy.computeMasks(3), std::invalid_argument);
  EXPECT_EQ(copy.getLeftEntriesMask().size(), 4);
  EXPECT_EQ(readNetwork("1, 1\n").getLargestEntry(), 2);
}

TEST(SortNetworkTest, BadTextLeavesNetworkUnchanged)
{
  EXPECT_EQ(errorOf([] { readNetwork("3\n"); }),
            "Invalid format for SortNetworkStage. Expected format is: dist, ind_1, ..., ind_m.");
  EXPECT_EQ(errorOf([] { readNetwork("0, 1\n"); }),
            "Invalid format for SortNetworkStage. A positive distance is expected. The read "
            "distance is 0.");
  EXPECT_EQ(errorOf([] { readNetwork("1, 0\n"); }),
            "Invalid format for SortNetworkStage. All compare entries must be strictly positive, "
            "while the following entry has been read: 0.");
  // A blank line between stages is an error, not a separator.
  EXPECT_THROW(readNetwork("1, 1\n\n1, 2\n"), std::runtime_error);
  EXPECT_THROW(readNetwork("1, x\n"), std::runtime_error);
  // 2147483646 + 2 is one more than the largest 32-bit int, so the right end of the gate could not
  // be represented.
  EXPECT_EQ(errorOf([] { readNetwork("2, 2147483646\n"); }),
            "Invalid format for SortNetworkStage. The compare entry 2147483646 at distance 2 "
            "lies beyond the largest supported position.");

  SortNetwork net = readNetwork("1, 1\n");
  // The first line is valid and only the second fails, which shows that stages parsed before the
  // error are not kept: the old stage, largest entry and masks all survive.
  std::istringstream bad("2, 1, 2\n1, 0\n");
  EXPECT_THROW(net.loadFromTxt(bad), std::runtime_error);
  ASSERT_EQ(net.getStages().size(), 1u);
  EXPECT_EQ(net.getLargestEntry(), 2);
  EXPECT_EQ(net.getStages()[0].getLeftEntriesMask().size(), 2);
  EXPECT_THROW(net.loadFromTxt(std::string("/nonexistent/net.txt")), std::runtime_error);
}
