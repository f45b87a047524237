/*
 * Checks the id-to-node table with small ids, which sit in an array, and with ids far beyond it.
 * Each test inserts nodes in some order and then compares the ascending walk, the size and the
 * last id with the expected ones. Inserting never replaces a node already held, and erasing frees
 * the id for a later insert.
 */
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/circuit/NodeTable.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

using namespace norvanta::circuit;

namespace {

// Collects the ids in iteration order and also checks that each node sits under its own id.
std::vector<uint64_t> walk(const NodeTable& t)
{
  std::vector<uint64_t> ids;
  for (const auto& [id, node] : t) {
    EXPECT_EQ(node->getId(), id);
    ids.push_back(id);
  }
  return ids;
}

std::shared_ptr<Node> node(uint64_t id) { return std::make_shared<AddNode>(id); }

} // namespace

TEST(NodeTableTest, IdsNearAndFarAreWalkedAscendingAndFoundOnce)
{
  const uint64_t far = uint64_t(1) << 40;
  struct Case
  {
    std::vector<uint64_t> inserted;
    std::vector<uint64_t> walked;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{3, 1, 2}, {1, 2, 3}},
      {{far, 5, far + 1, 0}, {0, 5, far, far + 1}},
      // Far ids first, then the array grows over ids once far: they move into it.
      {{5000, 3000, 1, 2, 3, 4}, {1, 2, 3, 4, 3000, 5000}},
      {{std::numeric_limits<uint64_t>::max(), 7}, {7, std::numeric_limits<uint64_t>::max()}},
  };
  for (const Case& c : cases) {
    NodeTable t;
    for (uint64_t id : c.inserted)
      EXPECT_TRUE(t.emplace(id, node(id)));
    // A second node under a held id is refused and the first one stays.
    for (uint64_t id : c.inserted) {
      // The pointer is kept to show that the refused insert left the original node, and not just
      // one with the same id.
      const auto held = t.at(id);
      EXPECT_FALSE(t.emplace(id, node(id)));
      EXPECT_EQ(t.at(id), held);
    }
    EXPECT_EQ(walk(t), c.walked);
    EXPECT_EQ(t.size(), c.walked.size());
    if (!c.walked.empty())
      EXPECT_EQ(t.lastId(), c.walked.back());
  }
  // Ids far above the array are filled in as the nodes between them arrive.
  NodeTable t;
  std::vector<uint64_t> expected;
  // 4004 is 7 * 572, so the unsigned counter lands exactly on 0 and stops; another start could
  // wrap around. Ids arrive in descending order, so each goes to the front of the expected list.
  for (uint64_t id = 4004; id > 0; id -= 7) {
    ASSERT_TRUE(t.emplace(id, node(id)));
    expected.insert(expected.begin(), id);
  }
  EXPECT_EQ(walk(t), expected);
}

TEST(NodeTableTest, ErasedIdsLeaveTheWalkTheCountAndTheLastId)
{
  NodeTable t;
  const uint64_t far = uint64_t(1) << 50;
  for (uint64_t id : {uint64_t(1), uint64_t(2), uint64_t(3), uint64_t(4), far})
    t.emplace(id, node(id));
  // A null node is refused and leaves no entry behind.
  EXPECT_FALSE(t.emplace(9, nullptr));
  EXPECT_EQ(t.find(9), nullptr);
  EXPECT_TRUE(t.erase(far));
  EXPECT_FALSE(t.erase(far));
  EXPECT_TRUE(t.erase(4));
  EXPECT_TRUE(t.erase(2));
  EXPECT_FALSE(t.erase(2));
  EXPECT_FALSE(t.erase(77));
  EXPECT_EQ(walk(t), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(t.size(), 2u);
  // With the far id and 4 erased, the last id falls back to 3 and does not remember the highest
  // one ever held.
  EXPECT_EQ(t.lastId(), 3u);
  EXPECT_EQ(t.find(2), nullptr);
  try {
    t.at(2);
    FAIL() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
  // An erased id takes a node again.
  EXPECT_TRUE(t.emplace(2, node(2)));
  EXPECT_EQ(walk(t), (std::vector<uint64_t>{1, 2, 3}));
  NodeTable other;
  other.swap(t);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(walk(other), (std::vector<uint64_t>{1, 2, 3}));
  other.clear();
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(walk(other), std::vector<uint64_t>{});
}
