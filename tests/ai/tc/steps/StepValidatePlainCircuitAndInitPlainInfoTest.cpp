#include "ai/tc/TcTestNodes.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Input [-1, 4] feeding a dense stand-in with one weight "kernel".
std::unique_ptr<TensorCircuit> dense()
{
  auto tc = std::make_unique<TensorCircuit>();
  auto input = tc->addNode(INPUT_NODE, {});
  input->setInputShapes({PlainShape({-1, 4}, 0)});
  append(*tc,
         std::make_shared<FakeNode>(FULLY_CONNECTED_NODE, "Fully_Connected", 1,
                                    std::vector<std::string>{"kernel"}),
         {0});
  // Only the shape is declared; the weight itself stays empty, which the step accepts while the
  // circuit lacks FLAG_PLAIN_WEIGHTS.
  tc->getNode(1).setPlainWeightShape(0, {4, 3});
  return tc;
}

} // namespace

TEST(StepValidatePlainCircuitAndInitPlainInfoTest, UnnamedNodesAreNamedAndNamedOnesKept)
{
  auto tc = dense();
  tc->getNode(1).setName("dense_1");
  StepValidatePlainCircuitAndInitPlainInfo step;
  step.apply(*tc);
  EXPECT_EQ(tc->getNode(0).getName(), "Input_0_norvanta_autonamed");
  EXPECT_EQ(tc->getNode(1).getName(), "dense_1");
  EXPECT_TRUE(tc->hasFlags({TensorCircuit::FLAG_INIT_ARCH}));
  EXPECT_EQ(tc->getNode(1).getInputShapes().at(0), PlainShape({-1, 4}, 0));
  // A second run must neither rename the node nor take its automatic name for a duplicate of
  // itself.
  step.apply(*tc);
  EXPECT_EQ(tc->getNode(0).getName(), "Input_0_norvanta_autonamed");
}

TEST(StepValidatePlainCircuitAndInitPlainInfoTest, DuplicateNamesStopBeforeTheFlag)
{
  // In the second round node 0 stays unnamed, receives this very name from the step and then
  // clashes with node 1, so automatic names take part in the uniqueness check.
  for (const std::string& name : {std::string("x"), std::string("Input_0_norvanta_autonamed")}) {
    auto tc = dense();
    if (name == "x")
      tc->getNode(0).setName("x");
    tc->getNode(1).setName(name);
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { StepValidatePlainCircuitAndInitPlainInfo().apply(*tc); }),
              "Node with name " + name +
                  " already exists in the circuit, nodes names must be unique");
    EXPECT_FALSE(tc->hasFlags({TensorCircuit::FLAG_INIT_ARCH}));
  }
}

TEST(StepValidatePlainCircuitAndInitPlainInfoTest, WeightsMustMatchTheirDeclaredShapes)
{
  struct Case
  {
    std::vector<int> declared;
    std::vector<int> actual;
    bool withWeights;
    std::string error;
  };
  const std::string node = "Node Fully_Connected (d)";
  for (const Case& c : std::vector<Case>{
           {{4, 3}, {3, 4}, true,
            node + ", weight kernel: shape meta data is [4,3] while actual shape is [3,4]"},
           {{3, 4}, {3, 4}, true, ""},
           {{}, {}, false, node + " has empty plain shape 0"},
           {{4, 3}, {}, false, ""},
           {{4, 3},
            {4, 3},
            false,
            node + " has non empty weight at 0 of shape [4,3] though the circuit has flags "
                   "indicating no weights should exist this point []"}}) {
    auto tc = dense();
    TcNode& d = tc->getNode(1);
    d.setName("d");
    d.setPlainWeightShape(0, c.declared);
    if (!c.actual.empty())
      d.setPlainWeight(0, counting(c.actual));
    // The flag picks the rule: with it the actual shape must equal the declared one, without it
    // the weight must be empty. That is why {4, 3} against {4, 3} still fails in the last case.
    if (c.withWeights)
      tc->setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
    if (c.error.empty()) {
      StepValidatePlainCircuitAndInitPlainInfo().apply(*tc);
      EXPECT_TRUE(tc->hasFlags({TensorCircuit::FLAG_INIT_ARCH}));
    } else {
      EXPECT_EQ(errorOf<std::runtime_error>(
                    [&] { StepValidatePlainCircuitAndInitPlainInfo().apply(*tc); }),
                c.error);
    }
  }
}
