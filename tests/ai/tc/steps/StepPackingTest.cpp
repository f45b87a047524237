/*
 * Checks the packing pass, which settles the layout of nodes and inserts repack nodes where two
 * layouts have to be reconciled. Some tests run it over a whole circuit, by apply or by
 * PreparedNet's pack, and then look at the node kinds in topological order and at the packing
 * flag, which must stay unset when the pass throws partway. Others build a small graph and call
 * stepConfigurePacking on one flatten or dense node, to see which choice its neighbours lead to.
 * One test asks a two-input node directly whether an input needs remapping.
 */
#include "ai/tc/TcTestNodes.h"
#include "ai/tc/nodes/TwoInputsFixture.h"
#include "ai/tc/steps/PreparedNet.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/nodes/ElementwiseBinaryNodes.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/FlattenNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/ai/tc/nodes/RepackNode.h"
#include "norvanta/hebase/counting/EmptyContext.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Topological order shows a repack node at its place in the data flow, whatever index it received
// on insertion.
std::vector<NodeType> kindsInOrder(const TensorCircuit& tc)
{
  std::vector<NodeType> res;
  for (int i : tc.getTopologicalOrder())
    res.push_back(tc.getNode(i).getType());
  return res;
}

} // namespace

TEST(StepPackingTest, ALoneInputNodeIsPackedAndRefusalsChangeNothing)
{
  PreparedNet n(mockup(16), {-1, 4});
  n.layInput({0, 1}, shapeOf({TTDim(4, 4), TTDim(4, 4)}));
  // The refused run and the successful one below use the same circuit, so the refusal must leave
  // it fit for packing.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { StepPacking(n.tc).apply(); }),
            "StepPacking: tensor-circuit is missing required flags [plain_weights]");
  n.tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  StepPacking(n.tc).apply();
  EXPECT_TRUE(n.tc.hasFlags({TensorCircuit::FLAG_PACKING}));
  EXPECT_EQ(&n.tc.getHeContext(), n.he.get());

  // A node whose class does not match its kind is refused and the pass does not finish.
  PreparedNet m(mockup(16), {-1, 4});
  m.layInput({0, 1}, shapeOf({TTDim(4, 4), TTDim(4, 4)}));
  append(m.tc, std::make_shared<FakeNode>(MATMUL_UNARY_NODE, "Matrix_Multiplication_Unary"), {0});
  m.tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  EXPECT_THROW(StepPacking(m.tc).apply(), std::bad_cast);
  EXPECT_FALSE(m.tc.hasFlags({TensorCircuit::FLAG_PACKING}));

  // So is a circuit that no network owns.
  PreparedNet orphan(mockup(16), {-1, 4});
  orphan.add(SCALE_NODE, {orphan.input});
  orphan.tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  orphan.tc.setNeuralNet(nullptr);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { StepPacking(orphan.tc).apply(); }),
            "NeuralNet not set");
  // An index of -1 shows that the pass stopped before it numbered this node for the plain circuit.
  EXPECT_EQ(orphan.tc.getNode(1).getPlainCircuitIndex(), -1);
}

TEST(StepPackingTest, FlattenIsPhysicalUnlessDenseLayersReadTheImage)
{
  // Without the image-to-column mode the consumers decide: there must be at least one, and all
  // must be dense, for the flattening to be non-physical. In that mode the node before decides: a
  // convolution gives false even with a polynomial behind it, and another kind gives true even
  // with a dense consumer.
  const struct
  {
    const char* what;
    bool imageToCol;
    bool afterConvolution;
    std::vector<NodeType> consumers;
    bool physical;
  } cases[] = {
      {"dense consumers", false, false, {FULLY_CONNECTED_NODE, FULLY_CONNECTED_NODE}, false},
      {"no consumer", false, false, {}, true},
      {"another consumer", false, false, {FULLY_CONNECTED_NODE, POLY_NODE}, true},
      {"image to column after convolution", true, true, {POLY_NODE}, false},
      {"image to column after another kind", true, false, {FULLY_CONNECTED_NODE}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PreparedNet n(mockup(16), {-1, 1, 2, 2});
    if (c.imageToCol)
      n.net.mode.name = NeuralNetModes::convImageToCol;
    auto before = c.afterConvolution ? n.add(CONVOLUTION_NODE, {n.input}) : n.input;
    auto f = n.add(FLATTEN_NODE, {before});
    // Validation is not run in this test, so the shape that the flatten node reads is given by
    // hand.
    f->setInputShapes({PlainShape({-1, 1, 2, 2}, 0)});
    for (NodeType t : c.consumers)
      n.add(t, {f});
    auto& flatten = PreparedNet::as<FlattenNode>(f);
    // Starts from the opposite of the expected value, so a hook that left the setting alone would
    // fail in every case.
    flatten.setPerformOrigTensorFlattening(!c.physical);
    StepPacking packing(n.tc);
    flatten.stepConfigurePacking(packing);
    EXPECT_EQ(flatten.getPerformOrigTensorFlattening(), c.physical);
  }
}

TEST(StepPackingTest, DenseOutputIsCompactOnlyWhenNothingAboveOrderTwoFollows)
{
  // In inputLayout, entry p is the original dimension on packed dimension p, and -1 marks a free
  // one. The first three rows vary the free dimension: 1 rules the compact form out, while 3 and 0
  // allow it. The last two keep 3 free, so what follows the dense node is the only reason left for
  // refusing.
  const struct
  {
    const char* what;
    std::vector<int> inputLayout;
    std::vector<NodeType> after;
    bool compact;
  } cases[] = {
      {"unmapped packed dimension 1", {2, -1, 3, 1, 0}, {}, false},
      {"unmapped packed dimension 3", {2, 3, 1, -1, 0}, {POLY_NODE}, true},
      {"unmapped packed dimension 0", {-1, 2, 3, 1, 0}, {}, true},
      {"a 3-D node follows", {2, 3, 1, -1, 0}, {UNSQUEEZE_NODE, POLY_NODE}, false},
      {"a two-input node follows", {2, 3, 1, -1, 0}, {ADD_BINARY_NODE}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PreparedNet n(mockup(16), {-1, 1, 2, 2});
    n.input->getOutputMetadata().tensorDimensionMapping =
        TensorDimensionMapping::createFromPerm(c.inputLayout);
    auto fc = n.add(FULLY_CONNECTED_NODE, {n.input});
    fc->setOutputShape(PlainShape({-1, 3}, 0));
    std::shared_ptr<TcNode> last = fc;
    for (NodeType t : c.after) {
      // The addition reads the dense output twice, so both of its operands come from the node
      // under test.
      auto next = t == ADD_BINARY_NODE
                      ? append(n.tc, fake(t, 2), {fc->getIndexId(), fc->getIndexId()})
                      : n.add(t, {last});
      // Only the unsqueeze gets a shape of three dimensions, [-1, 3, 1]. This is the order above
      // two that keeps the dense output from being compact.
      next->setOutputShape(PlainShape(
          t == UNSQUEEZE_NODE ? std::vector<int>{-1, 3, 1} : std::vector<int>{-1, 3}, 0));
      last = next;
    }
    auto& dense = PreparedNet::as<FcNode>(fc);
    // Again the opposite of the expectation, so that the hook has to write the value itself.
    dense.setFlattenOutput(!c.compact);
    StepPacking packing(n.tc);
    dense.stepConfigurePacking(packing);
    EXPECT_EQ(dense.getFlattenOutput(), c.compact);
  }
}

TEST(StepPackingTest, ALongPolynomialIsCompressedOnlyUnderAutomaticBootstrapping)
{
  // The limit lies between five and six coefficients, that is between degree four and degree five,
  // and the first two rows stand on either side of it. The third has the length but not the
  // bootstrapping.
  const struct
  {
    const char* what;
    bool automatic;
    int numCoeffs;
    bool compressed;
  } cases[] = {
      {"six coefficients", true, 6, true},
      {"five coefficients", true, 5, false},
      {"without automatic bootstrapping", false, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PreparedNet n(mockup(64, 12, c.automatic, 2, c.automatic), {-1, 1});
    n.net.fixedBatchSize = 8;
    // Eight samples in tiles of 4 need two tiles, and the single feature uses one place out of 16.
    // Each tile of 64 slots thus holds only 4 values, which is the spare room that compression
    // needs.
    const TTShape shape = shapeOf({TTDim(8, 4), TTDim(1, 16)});
    n.layInput({0, 1}, shape);
    auto p = n.add(POLY_NODE, {n.input});
    PreparedNet::as<PolyNode>(p).setActivationType(PolyNode::polyActivation);
    PreparedNet::as<PolyNode>(p).setCoeffs(std::vector<double>(c.numCoeffs, 0.25));
    n.validate();
    n.randomWeights();
    n.pack();
    if (!c.compressed) {
      EXPECT_EQ(kindsInOrder(n.tc), std::vector<NodeType>({INPUT_NODE, POLY_NODE}));
      continue;
    }
    // An assertion rather than an expectation, because the code below indexes positions 1 and 3 of
    // the order.
    ASSERT_EQ(kindsInOrder(n.tc),
              std::vector<NodeType>({INPUT_NODE, REPACK_NODE, POLY_NODE, REPACK_NODE}));
    const std::vector<int> order = n.tc.getTopologicalOrder();
    const auto& pre = dynamic_cast<const RepackNode&>(n.tc.getNode(order[1]));
    const auto& post = dynamic_cast<const RepackNode&>(n.tc.getNode(order[3]));
    EXPECT_EQ(pre.getMethod(), RepackNode::REPACK_METHOD_COMPRESS);
    EXPECT_FALSE(pre.getInverse());
    EXPECT_EQ(post.getMethod(), RepackNode::REPACK_METHOD_COMPRESS);
    EXPECT_TRUE(post.getInverse());
    EXPECT_EQ(post.getUncompressedShape(), shape);
    // The restored layout is the one the polynomial was given.
    EXPECT_EQ(post.getOutputMetadata().ttShape, shape);
    // The circuit's last node has to move on from the polynomial to the inverse repack node, or
    // the result would be taken in the compressed layout.
    EXPECT_EQ(n.tc.getLastNodeIndex(), post.getIndexId());
  }
}

TEST(StepPackingTest, AnOperandInAnotherLayoutIsRemappedOnce)
{
  PreparedNet n(mockup(256), {-1, 16});
  // The 16 features lie on packed 0 and the batch on packed 2, while packed 1 is free. The tile
  // sizes 16 * 8 * 2 fill the 256 slots.
  n.layInput({1, -1, 0}, shapeOf({TTDim(16, 16), TTDim(1, 8), TTDim(2, 2)}));
  auto fc = n.add(FULLY_CONNECTED_NODE, {n.input});
  // As many outputs as the input has features, so that the addition below gets two operands of
  // equal shape.
  PreparedNet::as<FcNode>(fc).setNumOutputs(16);
  // The input arrives here twice, once through the dense layer, whose output has another mapping,
  // and once directly, so the two operands disagree.
  auto add = n.add(ADD_BINARY_NODE, {fc, n.input});
  n.validate();
  n.randomWeights();
  n.pack();
  ASSERT_EQ(kindsInOrder(n.tc), std::vector<NodeType>({INPUT_NODE, FULLY_CONNECTED_NODE,
                                                       REPACK_NODE, ADD_BINARY_NODE}));
  // Operand 1, the direct one, is the one that is moved; the dense output at operand 0 keeps its
  // layout and provides the target mapping.
  const auto& remap = dynamic_cast<const RepackNode&>(*add->getInputNodes().at(1));
  EXPECT_EQ(remap.getMethod(), RepackNode::REPACK_METHOD_REMAP);
  EXPECT_EQ(remap.getTargetMapping(), fc->getOutputMetadata().tensorDimensionMapping);
  EXPECT_EQ(remap.getInputNodes().at(0), n.input.get());
  EXPECT_EQ(remap.getOutputMetadata().tensorDimensionMapping,
            fc->getOutputMetadata().tensorDimensionMapping);
}

TEST(StepPackingTest, TheRemapCheckOfLayoutsGivenByTileSizesOnly)
{
  // Two inputs laid out [4, 4, 4]; the target holds tile sizes only.
  const auto check = [](const std::vector<int>& target, const std::vector<int>& source,
                        const TTShape& other) {
    TwoInputs t(ADD_BINARY_NODE, PlainShape({-1, 4, 4}, 0), PlainShape({-1, 4, 4}, 0));
    HeTensorMetadata& md = t.input(0).getOutputMetadata();
    md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm(source);
    md.ttShape = shapeOf({TTDim(4, 4), TTDim(4, 4), TTDim(4, 4)});
    t.input(1).getOutputMetadata().ttShape = other;
    StubNet net;
    net.own(t.tc);
    const TTShape incomplete = md.ttShape.getIncompleteTileSizesAndInterleaved();
    // The final 0 selects the input being asked about. The other input matters only through the
    // tile sizes of its own layout.
    return t.binary().shouldRemapInput(TensorDimensionMapping::createFromPerm(target), incomplete,
                                       0);
  };
  const TTShape same = shapeOf({TTDim(4, 4), TTDim(4, 4), TTDim(4, 4)});
  const TTShape otherTiles = shapeOf({TTDim(4, 2), TTDim(4, 8), TTDim(4, 4)});
  EXPECT_TRUE(check({0, 2, 1}, {0, 1, 2}, same));        // a permutation
  EXPECT_FALSE(check({0, 1, -1}, {0, 1, 2}, same));      // the identity but for -1
  EXPECT_FALSE(check({0, 1, 2}, {0, 1, 2}, otherTiles)); // equal mappings: sizes unread
  // The mappings are equal, but the other input has two packed dimensions instead of three, and
  // that alone calls for a remap.
  EXPECT_TRUE(check({0, 1, 2}, {0, 1, 2}, shapeOf({TTDim(4, 4), TTDim(16, 16)})));
  // The -1 makes the mappings differ although no axis moves, so now the tile sizes are compared:
  // [4, 4, 4] against [2, 8, 4] breaks the assertion.
  EXPECT_EQ(assertionOf([&] { check({0, 1, -1}, {0, 1, 2}, otherTiles); }),
            "in0.getIncompleteTileSizesAndInterleaved() == "
            "in1.getIncompleteTileSizesAndInterleaved()");
}

TEST(StepPackingTest, ADryRunAbortFlagsTheCircuitsOwnContext)
{
  std::shared_ptr<EmptyContext> he = dryRun(16, 60);
  he->enableAbort();
  PreparedNet n(he, {-1, 4});
  n.net.baseChainIndex = he->getTopChainIndex() - 49;
  n.layInput({0, 1}, shapeOf({TTDim(4, 4), TTDim(4, 4)}));
  auto sq = n.add(POLY_NODE, {n.input});
  PreparedNet::as<PolyNode>(sq).setActivationType(PolyNode::squareActivation);
  n.validate();
  n.randomWeights();
  EXPECT_THROW(n.pack(), HeModelAbort);
  // Read from the context object that the test created. Had the pass worked on a copy, the abort
  // would be raised there and not be seen here.
  EXPECT_TRUE(he->wasAbortFlagRaised());
  // The exception leaves the pass before the flag is set, so an aborted circuit does not count as
  // packed.
  EXPECT_FALSE(n.tc.hasFlags({TensorCircuit::FLAG_PACKING}));
  EXPECT_EQ(&n.tc.getHeContext(), he.get());
}
