/*
 * Checks a pass that rewrites rotations of one source so that some start from another rotation's
 * result, with the remaining step taken from a supported set. `Rotated` builds and flushes such a
 * circuit, the pass changes it in place through `b.c`, and `shape()` reads the new sources and
 * steps from the node pointers kept since building. Printed text is captured with `stdoutOf` and
 * compared as strings. A circuit has to be flushed before the pass runs, otherwise the readiness
 * assertion fires.
 */
#include "circuit/CircuitBuilder.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/CircuitOptimizerRotationDependency.h"

#include <gtest/gtest.h>

#include <map>

using namespace norvanta;
using namespace norvanta::circuit;
using namespace norvanta::circuittest;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

struct Rotated
{
  CircuitBuilder b;
  NodePtr x;
  // Kept in the order of the offsets given, so `r0` in `shape()` is the first offset asked for
  // even after its source and step were rewritten.
  std::vector<std::shared_ptr<RotateNode>> rotations;

  Rotated(int slots, std::vector<int> offsets) : b(slots)
  {
    x = b.read(5);
    for (int k : offsets) {
      rotations.push_back(b.addParam<RotateNode>({x}, 5, k));
      b.output(rotations.back());
    }
    b.flush();
  }

  // "<source id>/<offset>" of each rotation, the source given as its index in
  // `rotations` or "x".
  std::vector<std::string> shape() const
  {
    std::vector<std::string> res;
    for (const auto& r : rotations) {
      // The mark stays when the source is neither `x` nor a listed rotation, so a wrong link shows
      // up in the comparison.
      std::string source = "?";
      const uint64_t in = r->getInputIds().at(0);
      if (in == x->getId())
        source = "x";
      for (size_t i = 0; i < rotations.size(); ++i)
        if (rotations[i]->getId() == in)
          source = "r" + std::to_string(i);
      res.push_back(source + "/" + std::to_string(r->param));
    }
    return res;
  }
};

std::string summary(int added)
{
  return "Circuit optimization: Rotation dependencies - added " + std::to_string(added) +
         " dependencies\n";
}

} // namespace

TEST(CircuitOptimizerRotationDependencyTest, SupportedOffsetsAndSetSignatures)
{
  Rotated r(16, {1, 2, 3});
  CircuitOptimizerRotationDependency pass(VERBOSITY_NONE);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { pass.setSupportedOffsets(); }),
            "Expecting slotCount field to be set by optimize()");
  pass.optimize(r.b.c);
  // With 16 slots the steps are powers of two in both directions. Only 8 appears without its
  // negative, since -8 and 8 are the same rotation modulo 16.
  EXPECT_EQ(pass.getSupportedOffsets(), (std::set<int32_t>{-4, -2, -1, 1, 2, 4, 8}));

  // Runs of neighbours are joined with a dash, and 0 is dropped when other offsets are present, so
  // {0, 7} gives 7.
  const std::vector<std::pair<std::vector<int>, std::string>> signatures = {
      {{1, 2, 3, 8}, "1-3,8"}, {{1, 3, 5, 6}, "1,3,5-6"}, {{4, 5, 6}, "4-6"}, {{0}, "0"}, {{0, 7}, "7"}};
  for (const auto& [keys, expected] : signatures) {
    std::map<int, NodePtr> set;
    for (int k : keys)
      set[k] = nullptr;
    EXPECT_EQ(pass.getRotationSetSignature(set), expected);
  }
}

TEST(CircuitOptimizerRotationDependencyTest, RotationsAreChainedBySupportedSteps)
{
  // `added` counts the rotations moved off `x`. For {3, 5, 6}, 3 is no supported step and stays on
  // `x`, then 5 = 3 + 2 and 6 = 5 + 1, which makes 2. Offsets that are supported steps themselves,
  // as in {1, 2, 4}, gain nothing and stay.
  const struct
  {
    int slots;
    std::vector<int> offsets;
    std::vector<std::string> shape;
    int added;
  } cases[] = {
      // The worked example: 3 and 5 from 1, 6 from the rewritten 5.
      {16, {1, 3, 5, 6}, {"x/1", "r0/2", "r0/4", "r2/1"}, 3},
      {16, {3, 5, 6}, {"x/3", "r0/2", "r1/1"}, 2},
      {16, {1, 2, 3}, {"x/1", "x/2", "r0/2"}, 1},
      // 15, 14 and 13: the frontier {14, 15} is walked upwards, so 13 comes from 14.
      {16, {-1, -2, -3}, {"x/-1", "x/-2", "r1/-1"}, 1},
      // -13 is 3 again: two distinct offsets only.
      {16, {1, 3, -13}, {"x/1", "x/3", "x/-13"}, 0},
      {16, {1, 2, 4}, {"x/1", "x/2", "x/4"}, 0},
      {2, {1, 3, 5}, {"x/1", "x/3", "x/5"}, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.shape[0] + " of " + std::to_string(t.offsets.size()));
    Rotated r(t.slots, t.offsets);
    CircuitOptimizerRotationDependency pass(VERBOSITY_LOW);
    EXPECT_EQ(stdoutOf([&] { pass.optimize(r.b.c); }), summary(t.added));
    EXPECT_EQ(r.shape(), t.shape);
    // Every rotation still reaches x in the order of the graph.
    EXPECT_EQ(r.b.c.getNodesInTopologicalOrder().size(), static_cast<size_t>(r.b.c.getNumNodes()));
  }
}

TEST(CircuitOptimizerRotationDependencyTest, NodesWithTheSameOffsetsShareOnePlan)
{
  CircuitBuilder b;
  auto x = b.read(5);
  auto y = b.read(5);
  for (const auto& in : {x, y})
    for (int k : {1, 3, 5, 6})
      b.output(b.addParam<RotateNode>({in}, 5, k));
  Circuit& c = b.flush();
  CircuitOptimizerRotationDependency pass(VERBOSITY_DETAILED);
  const std::string printed = stdoutOf([&] { pass.optimize(c); });
  size_t computing = 0;
  for (size_t at = printed.find("Computing rotation dependency for 1,3,5-6\n"); at != std::string::npos;
       at = printed.find("Computing rotation dependency for", at + 1))
    ++computing;
  // Two sources with equal offsets give two such messages, while the map printed below has one
  // entry for their shared signature.
  EXPECT_EQ(computing, 2u);
  EXPECT_NE(printed.find("Changing rotation input: ROTATE ("), std::string::npos);
  EXPECT_NE(printed.find(summary(6)), std::string::npos);
  const std::string plans = stdoutOf([&] { pass.printRotationDependencyMap(); });
  // In a plan line `<<` is a further rotation, not a bit shift: 6 comes from the result for 5
  // turned by 1 more. The binary digits spell the same offset as the number in brackets.
  EXPECT_EQ(plans, "Rotation dependency map:\n"
                   "Rotation dependency map for 1,3,5-6:\n"
                   "0000000000( 0) = 0000000000( 0)\n"
                   "0000000001( 1) = 0000000000( 0)\n"
                   "0000000011( 3) = 0000000001( 1)<<2\n"
                   "0000000101( 5) = 0000000001( 1)<<4\n"
                   "0000000110( 6) = 0000000101( 5)<<1\n");
}

TEST(CircuitOptimizerRotationDependencyTest, QuietAndUnreadyCircuits)
{
  CircuitBuilder b;
  auto x = b.read(5);
  b.output(b.addParam<RotateNode>({x}, 5, 1));
  EXPECT_EQ(assertionOf([&] { CircuitOptimizerRotationDependency(VERBOSITY_NONE).optimize(b.c); }),
            "circuit.isCircuitReady()");
  Circuit& c = b.flush();
  CircuitOptimizerRotationDependency pass(VERBOSITY_NONE);
  EXPECT_EQ(stdoutOf([&] { pass.optimize(c); }), "");
}

TEST(CircuitOptimizerRotationDependencyTest, APassReusedOnAnotherSlotCountPlansAfresh)
{
  // One pass object serves both circuits, so optimize() has to replace the slot count and offsets
  // of the earlier run.
  CircuitOptimizerRotationDependency pass(VERBOSITY_NONE);
  Rotated small(16, {1, 3, 5, 6});
  pass.optimize(small.b.c);
  // At 32 slots 17 is one step of 16 from 1; the 16-slot offsets would miss it.
  Rotated large(32, {1, 3, 17});
  pass.optimize(large.b.c);
  EXPECT_EQ(large.shape(), (std::vector<std::string>{"x/1", "r0/2", "r0/16"}));
  EXPECT_EQ(pass.getSupportedOffsets().count(16), 1u);
}
