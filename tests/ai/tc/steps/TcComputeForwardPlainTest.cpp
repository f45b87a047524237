#include "ai/tc/TcTestNodes.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "norvanta/ai/tc/steps/TcComputeForwardPlain.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Input of the given shape, a scale node, and a stand-in that cannot compute.
std::unique_ptr<TensorCircuit> failingThird(const std::vector<int>& inputShape)
{
  auto tc = std::make_unique<TensorCircuit>();
  auto input = tc->addNode(INPUT_NODE, {});
  input->setInputShapes({PlainShape(inputShape, 0)});
  auto scale = tc->addNode(SCALE_NODE, {input});
  auto poly = append(*tc, fake(POLY_NODE), {1});
  poly->setName("act");
  StepValidatePlainCircuitAndInitPlainInfo().apply(*tc);
  tc->setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  return tc;
}

std::vector<std::shared_ptr<const DoubleTensor>> one(const DoubleTensor& t)
{
  return {std::make_shared<const DoubleTensor>(t)};
}

} // namespace

TEST(TcComputeForwardPlainTest, AFailingNodeKeepsTheOutputsBeforeItAndIsNamed)
{
  auto tc = failingThird({-1, 3, 1});
  std::vector<DoubleTensor> out(3);
  TcComputeForwardPlain pass(out);
  const std::string msg =
      errorOf<std::runtime_error>([&] { pass.apply(*tc, one(counting({4, 3}))); });
  EXPECT_EQ(msg, "Tensor circuit plain forward pass of Polynomial (act) layer failed: not "
                 "implemented");
  // The samples come as [4, 3] while the declared input has three dimensions, so a trailing
  // dimension of 1 is added.
  EXPECT_EQ(out[0].getShape(), (std::vector<int>{4, 3, 1}));
  EXPECT_EQ(out[1].getShape(), (std::vector<int>{4, 3, 1}));
  // counting starts at 1, so flat entry 5 holds 6, and the scale node passes it on unchanged.
  EXPECT_EQ(out[1].at(5), 6);
  EXPECT_EQ(out[2].size(), DoubleTensor().size());
  try {
    // The message checked above belongs to an outer exception; the node's own error must still be
    // nested inside it for callers that want the cause.
    pass.apply(*tc, one(counting({4, 3})));
  } catch (const std::runtime_error& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), std::runtime_error);
  }
}

TEST(TcComputeForwardPlainTest, TheInputTakesTheOrderOfTheDeclaredInputShape)
{
  auto tc = failingThird({-1, 3});
  std::vector<DoubleTensor> out(3);
  TcComputeForwardPlain pass(out);
  EXPECT_THROW(pass.apply(*tc, one(counting({4, 3, 1, 1}))), std::runtime_error);
  EXPECT_EQ(out[0].getShape(), (std::vector<int>{4, 3}));
  std::vector<DoubleTensor> untouched(3);
  TcComputeForwardPlain second(untouched);
  // A last dimension of 2 cannot be dropped without losing values, so this input is refused before
  // any output is stored.
  EXPECT_EQ(assertionOf([&] { second.apply(*tc, one(counting({4, 3, 2}))); }),
            "newShape.back() == 1");
  EXPECT_EQ(untouched[0].size(), DoubleTensor().size());
  // Only the first input is used.
  auto inputs = one(counting({4, 3}));
  inputs.push_back(nullptr);
  EXPECT_THROW(second.apply(*tc, inputs), std::runtime_error);
  EXPECT_EQ(untouched[1].getShape(), (std::vector<int>{4, 3}));
  EXPECT_THROW(second.apply(*tc, {}), std::out_of_range);
}

TEST(TcComputeForwardPlainTest, ACircuitWithoutPlainWeightsIsRefusedBeforeAnythingRuns)
{
  auto tc = failingThird({-1, 3});
  tc->clearFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  std::vector<DoubleTensor> out(3);
  TcComputeForwardPlain pass(out);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { pass.apply(*tc, one(counting({4, 3}))); }),
            "Running compute-forward-plain: tensor-circuit is missing required flags "
            "[plain_weights]");
  EXPECT_EQ(out[0].size(), DoubleTensor().size());
  // With the flag back in place, the only thing left to refuse is the vector: two entries for
  // three nodes.
  tc->setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  std::vector<DoubleTensor> wrongSize(2);
  TcComputeForwardPlain short_(wrongSize);
  EXPECT_THROW(short_.apply(*tc, one(counting({4, 3}))), std::invalid_argument);
}

TEST(TcComputeForwardPlainTest, ANodeFedTwiceByOneProducerGetsTwoCopies)
{
  auto tc = std::make_unique<TensorCircuit>();
  auto input = tc->addNode(INPUT_NODE, {});
  input->setInputShapes({PlainShape({-1, 2}, 0)});
  auto add = append(*tc, fake(ADD_BINARY_NODE, 2), {0, 0});
  StepValidatePlainCircuitAndInitPlainInfo().apply(*tc);
  tc->setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  // Shapes are kept per incoming edge, not per distinct producer, so the single input node counts
  // twice.
  EXPECT_EQ(add->getInputShapes().size(), 2u);
  std::vector<DoubleTensor> out(2);
  // The stand-in cannot compute, but its input count passed the wrapper's check.
  const std::string msg = errorOf<std::runtime_error>(
      [&] { TcComputeForwardPlain(out).apply(*tc, one(counting({3, 2}))); });
  EXPECT_TRUE(msg.find("layer failed: not implemented") != std::string::npos) << msg;
}

TEST(TcComputeForwardPlainTest, WithoutKeptOutputsEachOutputMovesIntoItsLastReader)
{
  // input -> scale -> add(scale, scale) -> add(that, input): the scale output is read
  // twice by one node and the input by the first and the last.
  auto tc = std::make_unique<TensorCircuit>();
  auto input = tc->addNode(INPUT_NODE, {});
  input->setInputShapes({PlainShape({-1, 3}, 0)});
  auto scale = tc->addNode(SCALE_NODE, {input});
  auto twice = tc->addNode(ADD_BINARY_NODE, {scale, scale});
  tc->addNode(ADD_BINARY_NODE, {twice, input});
  StepValidatePlainCircuitAndInitPlainInfo().apply(*tc);
  tc->setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  std::vector<DoubleTensor> kept(4), moved(4);
  TcComputeForwardPlain(kept).apply(*tc, one(counting({2, 3})));
  // Passing false gives up the intermediate outputs. The scale output may move only at the second
  // of its two reads by the same node, and the input has to last until the final node; moving
  // either too early would change the result compared below.
  TcComputeForwardPlain(moved, false).apply(*tc, one(counting({2, 3})));
  ASSERT_EQ(moved[3].getShape(), kept[3].getShape());
  EXPECT_EQ(moved[3].getFlattened(false), kept[3].getFlattened(false));
  // The scale leaves x unchanged, the first addition gives 2x and the second 3x: flat entry 4 is 5
  // at the input and 15 at the end.
  EXPECT_EQ(kept[3].at(4), 3 * kept[0].at(4));
  // Entry 3 has no reader and therefore stays, while the three before it end up empty.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(moved[i].size(), DoubleTensor().size()) << "entry " << i;
}
