/*
 * Checks which scales in a circuit may be changed and how the scales at the two ends of an edge,
 * or at the inputs of an addition, are brought together. The analyzer is tested on small graphs of
 * ScaleFake nodes and yields one pair of flags per node, one flag for each input. The
 * StepScaleHandling tests put a dense layer in front of another node, overwrite scales after
 * initScales and then construct the pass, whose constructor does all the work. The flag
 * newScaleHandleAlgorithm decides whether a node's stored input scales or its producers' output
 * scales are compared.
 */
#include "ai/tc/TcTestNodes.h"
#include "ai/tc/steps/PreparedNet.h"
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/ai/tc/steps/NeuralNetNonSequentialArchAnalyzer.h"
#include "norvanta/ai/tc/steps/StepScaleHandling.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Powers of two are exact in a double, so the tests can compare these scales for equality.
const double s30 = std::pow(2.0, 30), s35 = std::pow(2.0, 35), s40 = std::pow(2.0, 40);

// A stand-in whose scale independence and multiplicativity are chosen by the test.
class ScaleFake : public FakeNode
{
public:
  // The number of inputs picks the kind and name. A two-input fake is an addition by kind even
  // when it is multiplicative, so that property comes from the override alone.
  ScaleFake(bool independent, int numInputs = 1, bool multiplicative = false)
      : FakeNode(numInputs == 2 ? ADD_BINARY_NODE : POLY_NODE,
                 numInputs == 2 ? "Add_Binary" : "Polynomial", numInputs),
        independent(independent), multiplicative(multiplicative)
  {
  }
  bool isOutputScaleIndependentOfInputScale() const override { return independent; }
  bool isMultiplicativeBinaryOp() const override { return multiplicative; }

private:
  bool independent;
  bool multiplicative;
};

std::shared_ptr<TcNode> indep()
{
  return std::make_shared<ScaleFake>(true);
}
std::shared_ptr<TcNode> dep()
{
  return std::make_shared<ScaleFake>(false);
}
std::shared_ptr<TcNode> two(bool multiplicative = false)
{
  return std::make_shared<ScaleFake>(false, 2, multiplicative);
}

using Table = std::vector<std::pair<bool, bool>>;

} // namespace

TEST(NeuralNetNonSequentialArchAnalyzerTest, TheSafeToChangeTableOfSmallGraphs)
{
  {
    SCOPED_TRACE("a chain");
    auto tc = chain(1);
    append(*tc, indep(), {0});
    append(*tc, dep(), {1});
    // Table(3) holds three pairs of (false, false): without a two-input node there are no inputs
    // to equalise.
    EXPECT_EQ(NeuralNetNonSequentialArchAnalyzer(*tc).getSafeToChange(), Table(3));
  }
  for (bool independentAbove : {true, false}) {
    SCOPED_TRACE(independentAbove ? "a residual block under an independent node"
                                  : "a residual block fed by the input");
    // [0] input -> ([1] S) -> X -> F -> add(F, X)
    auto tc = chain(1);
    // The index of X, which is 2 when S stands in front of it and 1 otherwise. F follows at x + 1
    // and the addition at x + 2.
    int x = 1;
    if (independentAbove) {
      append(*tc, indep(), {0});
      x = 2;
    }
    append(*tc, dep(), {x - 1});
    append(*tc, indep(), {x});
    append(*tc, two(), {x + 1, x});
    NeuralNetNonSequentialArchAnalyzer a(*tc);
    // The pair stands for the addition's inputs (F, X). F sets its own output scale and may change
    // in both graphs; X passes on the scale it is given, so it may change only with S above it.
    EXPECT_EQ(a.getSafeToChange().back(), std::make_pair(true, independentAbove));
    // The search goes upwards from X: it finds S at index 1, or returns -1 when it reaches the
    // input without meeting an independent node.
    EXPECT_EQ(a.getFirstOutputScaleIndependentOfInputScaleNode(x), independentAbove ? 1 : -1);
    // From F the change reaches the addition and, where X may change too, back up to S.
    EXPECT_EQ(a.getOutputScaleAffectedNodes(x + 1, -1),
              independentAbove ? std::set<int>({1, 2, 3, 4}) : std::set<int>({2, 3}));
    // X depends on its input's scale, so a change cannot begin there; the starting node has to be
    // scale independent.
    EXPECT_EQ(assertionOf([&] { a.getOutputScaleAffectedNodes(x, -1); }),
              "isOutputScaleIndependentOfInputScale[node]");
  }
  for (bool multiplicative : {false, true}) {
    SCOPED_TRACE(multiplicative ? "a product of two branches" : "a sum of two branches");
    // input -> S -> X -> {Y1, Y2} -> node(Y1, Y2): both branches change together.
    auto tc = chain(1);
    append(*tc, indep(), {0});
    append(*tc, dep(), {1});
    append(*tc, dep(), {2});
    append(*tc, dep(), {2});
    append(*tc, two(multiplicative), {3, 4});
    // Y1 and Y2 both take their scale from S by way of X. Changing S moves both sides alike and
    // cannot close a gap between them, so neither input counts as changeable.
    EXPECT_EQ(NeuralNetNonSequentialArchAnalyzer(*tc).getSafeToChange().back(),
              std::make_pair(false, false));
  }
  auto wide = chain(1);
  // Three inputs exceed the pair of flags that the table has for a node, so the analyzer asserts.
  append(*wide, std::make_shared<FakeNode>(CONCAT_NODE, "Concat", 3), {0, 0, 0});
  EXPECT_EQ(assertionOf([&] { NeuralNetNonSequentialArchAnalyzer a(*wide); }),
            "inputNodes.size() == 2");
}

TEST(StepScaleHandlingTest, EveryEdgeOfAChainEndsAtTheSmallerScale)
{
  // input (2^40) -> dense (records 2^35, gives 2^30) -> square (records 2^35)
  PreparedNet n(mockup(16), {-1, 4});
  auto fc = n.add(FULLY_CONNECTED_NODE, {n.input});
  PreparedNet::as<FcNode>(fc).setNumOutputs(4);
  auto sq = n.add(POLY_NODE, {fc});
  PreparedNet::as<PolyNode>(sq).setActivationType(PolyNode::squareActivation);
  n.validate();
  n.input->getOutputMetadata().scaleFactor = s40;
  n.initScales();
  // From here both edges disagree: 2^40 meets 2^35 on the first and 2^30 meets 2^35 on the second.
  // The smaller one wins, so the producer is lowered on the first edge and the consumer on the
  // second.
  fc->setInputScaleFactor(s35, 0);
  fc->setOutputScaleFactor(s30);
  sq->setInputScaleFactor(s35, 0);
  StepScaleHandling pass(n.tc);
  EXPECT_EQ(n.input->getOutputScaleFactor(), s35);
  EXPECT_EQ(fc->getInputScaleFactor(0), s35);
  EXPECT_EQ(fc->getOutputScaleFactor(), s30);
  EXPECT_EQ(sq->getInputScaleFactor(0), s30);
}

TEST(StepScaleHandlingTest, TheInputsOfAnAdditionAreEqualisedWhereTheTableAllows)
{
  // Differs from 2^30 as a double, but by a relative 1e-12 only, which the pass must treat as
  // equal and leave as it is.
  const double near30 = s30 * (1 + 1e-12);
  // In the first row the dense output can come down from 2^40 to 2^30. In the second the larger
  // scale belongs to the circuit's input, which has no independent node above it, so the inputs
  // stay unequal. A product does not need equal input scales.
  const struct
  {
    const char* what;
    NodeType kind;
    bool denseFirst;
    double denseScale, inputScale;
    std::vector<double> inputsAfter;
    double denseAfter;
  } cases[] = {
      {"dense input lowered", ADD_BINARY_NODE, true, s40, s30, {s30, s30}, s30},
      {"input not safe to change", ADD_BINARY_NODE, false, s30, s40, {s40, s30}, s30},
      {"a product is left alone", MUL_BINARY_NODE, true, s40, s30, {s40, s30}, s40},
      {"equal within the tolerance", ADD_BINARY_NODE, true, near30, s30, {near30, s30}, near30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FlagSetting storedScales("newScaleHandleAlgorithm", false);
    PreparedNet n(mockup(16), {-1, 4});
    auto fc = n.add(FULLY_CONNECTED_NODE, {n.input});
    PreparedNet::as<FcNode>(fc).setNumOutputs(4);
    auto node = c.denseFirst ? n.add(c.kind, {fc, n.input}) : n.add(c.kind, {n.input, fc});
    n.validate();
    n.input->getOutputMetadata().scaleFactor = c.inputScale;
    n.initScales();
    fc->setOutputScaleFactor(c.denseScale);
    // The dense scale was overwritten after initScales, so the node has to take over its input
    // scales again before the pass compares the stored ones.
    node->initScaleHandlingMembers();
    StepScaleHandling pass(n.tc);
    EXPECT_EQ(node->getStoredInputScaleFactors(), c.inputsAfter);
    EXPECT_EQ(fc->getOutputScaleFactor(), c.denseAfter);
    EXPECT_EQ(n.input->getOutputScaleFactor(), c.inputScale);
  }
}

TEST(StepScaleHandlingTest, ReadingProducersAnUnequalAdditionIsNamedNotLoopedOn)
{
  FlagSetting producerScales("newScaleHandleAlgorithm", true);
  PreparedNet n(mockup(16), {-1, 4});
  auto fc = n.add(FULLY_CONNECTED_NODE, {n.input});
  PreparedNet::as<FcNode>(fc).setNumOutputs(4);
  auto add = n.add(ADD_BINARY_NODE, {fc, n.input});
  n.validate();
  n.input->getOutputMetadata().scaleFactor = s30;
  n.initScales();
  fc->setOutputScaleFactor(s40);
  add->initScaleHandlingMembers();
  // Here the producers' scales, 2^40 and 2^30, are compared. As the difference remains, the pass
  // has to end with an error that names the node.
  const std::string msg = errorOf<std::runtime_error>([&] { StepScaleHandling pass(n.tc); });
  EXPECT_NE(msg.find("Scale handling could not make the input scales of node [2] Add_Binary "
                     "(Add_Binary_2_norvanta_autonamed) equal"),
            std::string::npos)
      << msg;

  // Equal producers: nothing to do, and the pass ends.
  fc->setOutputScaleFactor(s30);
  EXPECT_NO_THROW(StepScaleHandling pass(n.tc));
}
