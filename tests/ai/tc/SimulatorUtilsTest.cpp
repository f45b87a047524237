/*
 * Checks a dry run of a circuit on an empty context derived from the real one. A SimulatorUtils
 * object puts its own context into the circuit while it lives, and the circuit has the real one
 * back once the object is gone or its construction has failed. Within that span initRandInput
 * comes first, to fill the input node's cached output; simulateNode then runs a node on it and
 * records the resulting layout in the node's output metadata.
 */
#include "ai/tc/TcTestNet.h"
#include "ai/tc/TcTestNodes.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/SimulatorUtils.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Input [-1, 4] packed as [batch 4, features 4], feeding a scale node.
std::unique_ptr<TensorCircuit> scaledInput(const HeContext& he)
{
  auto tc = std::make_unique<TensorCircuit>();
  auto input = tc->addNode(INPUT_NODE, {});
  input->setInputShapes({PlainShape({-1, 4}, 0)});
  tc->addNode(SCALE_NODE, {input});
  // The circuit refers to this very context, as the address checks in the tests show, so the
  // caller must keep it alive as long as the circuit uses it.
  tc->setHeContext(he);
  HeTensorMetadata& md = input->getOutputMetadata();
  md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(2);
  md.ttShape = shapeOf({TTDim(4, 4), TTDim(4, 4)});
  md.chainIndex = 6;
  md.scaleFactor = 1;
  tc->getNode(1).getOutputMetadata() = md;
  for (int i = 0; i < 2; ++i)
    tc->getNode(i).stepValidateAndInitPlainInfo();
  return tc;
}

} // namespace

TEST(SimulatorUtilsTest, TheDryRunRequirementFollowsTheRealContext)
{
  auto he = mockup(16, 10);
  ASSERT_EQ(he->getTopChainIndex(), 10);
  const HeConfigRequirement req = SimulatorUtils::createConfigRequirement(*he, 7, false, false, -1);
  // Top index 10 less base index 7 is a gap of 3, which shows in the depth of 103. Base 11 would
  // make the gap -1, and the assertion below refuses it.
  EXPECT_EQ(req.multiplicationDepth, 103);
  EXPECT_FALSE(req.bootstrappable);
  EXPECT_EQ(req.numSlots, 16);
  EXPECT_EQ(SimulatorUtils::createConfigRequirement(*he, 7, false, true, 32).multiplicationDepth,
            10);
  EXPECT_EQ(assertionOf(
                [&] { SimulatorUtils::createConfigRequirement(*he, 11, false, false, -1); }),
            "gap >= 0");

  auto bs = mockup(16, 12, true, 3, true);
  // With bootstrapping the base must be the top index or the index a bootstrap leads to; 5 is
  // neither.
  EXPECT_EQ(assertionOf([&] { SimulatorUtils::createConfigRequirement(*bs, 5, true, true, -1); }),
            "baseChainIndex == he.getTopChainIndex() || baseChainIndex == "
            "he.getChainIndexAfterBootstrapping()");
  const HeConfigRequirement boot = SimulatorUtils::createConfigRequirement(
      *bs, bs->getTopChainIndex(), true, true, -1);
  EXPECT_TRUE(boot.bootstrappable && boot.automaticBootstrapping);
  EXPECT_EQ(boot.bootstrapConfig->minChainIndexForBootstrapping, 3);
}

TEST(SimulatorUtilsTest, TheCircuitGetsItsContextBackOnEveryExit)
{
  auto he = mockup(16, 10);
  auto tc = scaledInput(*he);
  StubNet net;
  net.own(*tc);
  try {
    SimulatorUtils sim(*tc, 7);
    EXPECT_EQ(&tc->getHeContext(), &sim.getSimulationContext());
    EXPECT_TRUE(tc->getHeContext().getTraits().isDebugEmpty());
    sim.initRandInput(net.mode, 1);
    // The input node has no output metadata fit for a forward pass of a weighted kind.
    SimulatorUtils::simulateNode(tc->getNode(0));
    FAIL() << "an input node cannot run";
  } catch (const std::runtime_error&) {
  }
  // Leaving the try block by the exception destroys sim, and that puts the real context back
  // before this check.
  EXPECT_EQ(&tc->getHeContext(), he.get());
  // A refused construction leaves the context too.
  EXPECT_THROW(SimulatorUtils(*tc, 11), assert_error);
  EXPECT_EQ(&tc->getHeContext(), he.get());
}

TEST(SimulatorUtilsTest, AFakeInputFeedsASimulatedNodeThatRecordsItsLayout)
{
  auto he = mockup(16, 10);
  auto tc = scaledInput(*he);
  StubNet net;
  net.own(*tc);
  net.mode.inputsBatchDim = 0;
  TcNode& scale = tc->getNode(1);
  // The chain index and tile layout planted here differ from the input's, so the 6 and the tile
  // size 4 below must come from the simulated run.
  scale.getOutputMetadata().chainIndex = -1;
  scale.getOutputMetadata().ttShape = shapeOf({TTDim(4, 2), TTDim(4, 8)});
  {
    SimulatorUtils sim(*tc, 7);
    // With no batch size given, the 4 of the metadata stays; a size of 1 replaces it.
    sim.initRandInput(net.mode, std::nullopt);
    EXPECT_EQ(tc->getNode(0).getCachedOutput()->getShape().getDim(0).getOriginalSize(), 4);
    sim.initRandInput(net.mode, 1);
    EXPECT_EQ(tc->getNode(0).getCachedOutput()->getShape().getDim(0).getOriginalSize(), 1);
    SimulatorUtils::simulateNode(scale);
    EXPECT_EQ(scale.getOutputMetadata().chainIndex, 6);
    EXPECT_EQ(scale.getOutputMetadata().ttShape.getDim(1).getTileSize(), 4);
    // Without a batch dimension there is no extent to change, so a batch size of 2 is refused.
    net.mode.inputsBatchDim.reset();
    EXPECT_EQ(assertionOf([&] { sim.initRandInput(net.mode, 2); }),
              "*fixedBatchSizeRequirement == 1");
  }
  EXPECT_EQ(&tc->getHeContext(), he.get());
}
