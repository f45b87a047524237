/*
 * Checks how StepCustomGenPacking wraps an argmax approximation in repack nodes, first by the
 * shape of the graph and then by running it. VocabularyNet builds the input, the approximation and
 * two outputs and applies the step inside its constructor, so a test starts from a circuit that is
 * already packed. The structural tests walk getInputNodes backwards from the consumers to the
 * input. The last test goes on through scale handling, chain index alignment and stepInitHe before
 * it runs the circuit.
 */
#include "ai/tc/steps/PreparedNet.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/ai/tc/nodes/RepackNode.h"
#include "norvanta/ai/tc/steps/StepAlignChainIndexes.h"
#include "norvanta/ai/tc/steps/StepCustomGenPacking.h"
#include "norvanta/ai/tc/steps/StepScaleHandling.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Logits over a vocabulary of 12 in one tile of 16, fed to an approximation with
// two consumers.
struct VocabularyNet
{
  PreparedNet n{mockup(16, 100), {1, 1, 12}};
  std::shared_ptr<TcNode> approx;
  std::shared_ptr<TcNode> first;
  std::shared_ptr<TcNode> second;

  explicit VocabularyNet(const std::string& function)
  {
    n.tc.getConfig().mode = ModelMode::CUSTOM_GENERATION_MODE;
    n.tc.getConfig().fixedBatchSize = true;
    n.layInput({0, 1, 2}, shapeOf({TTDim(1, 1), TTDim(1, 1), TTDim(12, 16)}));
    approx = n.add(POLY_APPROX_NODE, {n.input});
    auto& a = PreparedNet::as<PolyApproxNode>(approx);
    a.function = function;
    a.approximationMethod = function == "argmax" ? "tournament" : "reluByRoots";
    a.dim = 2;
    a.maxDiff = 10;
    a.maxInput = 4;
    a.gRep = 1;
    first = n.add(OUTPUT_NODE, {approx});
    second = n.add(OUTPUT_NODE, {approx});
    n.validate();
    n.tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
    n.initScales();
    StepCustomGenPacking(n.tc).apply();
  }
};

// The cast to a reference throws std::bad_cast for a node of another class, so a misplaced node
// fails the test instead of being misread.
const RepackNode& repack(const TcNode* node)
{
  return dynamic_cast<const RepackNode&>(*node);
}

} // namespace

TEST(StepCustomGenPackingTest, TheArgmaxIsViewedTwoDimensionallyBetweenRepackingNodes)
{
  VocabularyNet v("argmax");
  EXPECT_EQ(v.n.tc.getNumNodes(REPACK_NODE), 3);
  // The walk goes against the data flow: the data passes through compress first, then view, then
  // the approximation. The third repack node sits behind the approximation.
  const TcNode* view = v.approx->getInputNodes().at(0);
  const TcNode* compress = view->getInputNodes().at(0);
  EXPECT_EQ(repack(compress).getMethod(), RepackNode::REPACK_METHOD_COMPRESS_VALID_SHAPE);
  EXPECT_EQ(compress->getInputNodes().at(0), v.n.input.get());
  EXPECT_EQ(repack(view).getMethod(), RepackNode::REPACK_METHOD_REINTERPRET);
  const TTShape& compressed = compress->getOutputMetadata().ttShape;
  EXPECT_EQ(compressed.getTileSizes(), (std::vector<int>{1, 1, 16}));
  EXPECT_EQ(compressed.getOriginalSizes(), (std::vector<int>{1, 1, 12}));
  // One unit dimension is dropped: 1 * 1 * 16 and 1 * 16 both give a tile of 16, with 12 of its
  // places used.
  EXPECT_EQ(repack(view).getTargetShape().getTileSizes(), (std::vector<int>{1, 16}));
  EXPECT_EQ(repack(view).getTargetShape().getOriginalSizes(), (std::vector<int>{1, 12}));
  EXPECT_EQ(repack(view).getTargetMapping().origToPackedDim(2), 1);

  // Only the first consumer reads the result back in the compressed layout.
  const TcNode* back = v.first->getInputNodes().at(0);
  EXPECT_EQ(repack(back).getMethod(), RepackNode::REPACK_METHOD_REINTERPRET);
  EXPECT_EQ(back->getInputNodes().at(0), v.approx.get());
  EXPECT_EQ(repack(back).getTargetMapping(), compress->getOutputMetadata().tensorDimensionMapping);
  EXPECT_EQ(v.second->getInputNodes().at(0), v.approx.get());
  EXPECT_TRUE(v.n.tc.hasFlags({TensorCircuit::FLAG_PACKING}));
}

TEST(StepCustomGenPackingTest, OtherFunctionsGetNoRepackingNodes)
{
  VocabularyNet v("relu");
  EXPECT_EQ(v.n.tc.getNumNodes(REPACK_NODE), 0);
  EXPECT_EQ(v.approx->getInputNodes().at(0), v.n.input.get());
}

TEST(StepCustomGenPackingTest, TheRepackedArgmaxPicksThePlainToken)
{
  VocabularyNet v("argmax");
  PreparedNet& n = v.n;
  // The constructor's call came before the step inserted its repack nodes, so the scales are
  // initialised again for the changed circuit.
  n.initScales();
  StepScaleHandling scales(n.tc);
  StepAlignChainIndexes(n.context, n.tc, n.net.mode, n.net.baseChainIndex);
  // Topological order makes sure that a node's inputs are initialised before it, wherever the
  // inserted nodes stand in index order.
  for (int i : n.tc.getTopologicalOrder())
    n.tc.getNode(i).stepInitHe();
  DoubleTensor x({1, 1, 12});
  // The maximum is 4.5 at position 5; the runner-up, 4 at position 9, is 0.5 below it.
  x.init({1, 1, 12}, {0.5, 3.25, 1, 2.75, 0.25, 4.5, 3.5, 2, 1.5, 4, 0.75, 3});
  const DoubleTensor got = n.runHe(x);
  const DoubleTensor plain = n.runPlain(x);
  ASSERT_EQ(got.size(), 12);
  EXPECT_EQ(got.argmax(), 5);
  EXPECT_EQ(plain.argmax(), 5);
}
