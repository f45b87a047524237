/*
 * Checks the fully connected node, x·W + b, from plain results and gradients to encrypted runs in
 * a regular and an interleaved layout. The regular layout keeps the features on one tile dimension
 * and sums over it; the interleaved one leaves an image's X, Y and C on separate dimensions and
 * sums over all three. For encrypted work the circuits are validated from the input on, given
 * plain weights, scale members, an input layout and a chain index, and only then initialized with
 * stepInitHe. Results are unpacked and held against the plain pass.
 */
#include "ai/tc/TcTestNet.h"
#include "ai/tc/TcTestNodes.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// A circuit without an HE context, for tests of shapes, plain passes, layout checks and
// serialization.
struct FcFixture
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;
  std::shared_ptr<TcNode> node;

  FcFixture(const std::vector<int>& shape, int outputs, bool bias)
  {
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape(shape, 0)});
    node = tc.addNode(FULLY_CONNECTED_NODE, {input});
    // The output count and the bias flag decide the weight shapes, so they are set before the test
    // validates the node.
    fc().setNumOutputs(outputs);
    fc().setHasBias(bias);
    input->stepValidateAndInitPlainInfo();
  }
  FcNode& fc() { return static_cast<FcNode&>(*node); }
};

// x·W + b computed element by element.
DoubleTensor reference(const DoubleTensor& x, const DoubleTensor& w, const DoubleTensor& b)
{
  const int rows = x.getShape()[0], inner = x.getShape()[1], cols = w.getShape()[1];
  DoubleTensor y({rows, cols});
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      // Starting from the bias adds it once per output element; b must therefore hold one value
      // per column of w.
      double s = b.at(c);
      for (int k = 0; k < inner; ++k)
        s += x.at(r, k) * w.at(k, c);
      y.at(r, c) = s;
    }
  return y;
}

} // namespace

TEST(FcNodeTest, PlainForwardAndBackward)
{
  FcFixture f({-1, 3}, 4, true);
  f.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(f.node->getOutputShape(), PlainShape({-1, 4}, 0));
  // Weights are stored as [inputs, outputs], followed by one bias per output; 3 * 4 + 4 gives the
  // 16 parameters.
  EXPECT_EQ(f.node->getPlainWeightShapes(), (std::vector<std::vector<int>>{{3, 4}, {4}}));
  EXPECT_EQ(f.node->getNumParameters(), 16);
  EXPECT_EQ(f.node->getTypeAsString(), "Fully_Connected");
  EXPECT_TRUE(f.node->getScaleInfo().canChangeScale);
  EXPECT_TRUE(f.node->isOutputScaleIndependentOfInputScale());
  // A regular layout needs a tile dimension each for the inputs, the outputs and the batch.
  EXPECT_EQ(f.node->getMinApplicableTileOrder(), 3);

  const DoubleTensor x = counting({2, 3}, -2);
  const DoubleTensor w = counting({3, 4}, -5);
  const DoubleTensor b = counting({4}, 1);
  f.node->setPlainWeight(0, w);
  f.node->setPlainWeight(1, b);
  const DoubleTensor y = f.node->tcComputeForwardPlain({x});
  EXPECT_EQ(y.getShape(), (std::vector<int>{2, 4}));
  EXPECT_LT(maxDiff(y, reference(x, w, b)), 1e-12);

  const DoubleTensor g = counting({2, 4}, 0.5);
  f.node->resetPlainGradients();
  const std::vector<DoubleTensor> gx = f.node->tcComputeBackwardPlain(g, {x});
  ASSERT_EQ(gx.size(), 1u);
  ASSERT_EQ(gx[0].getShape(), (std::vector<int>{2, 3}));
  const std::vector<DoubleTensor>& grads = f.node->getPlainGradients();
  ASSERT_EQ(grads.size(), 2u);
  // The weight gradient is the transposed input times g: entry (k, c) sums x(r, k) * g(r, c) over
  // the samples.
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 4; ++c) {
      double gw = 0;
      for (int r = 0; r < 2; ++r)
        gw += x.at(r, k) * g.at(r, c);
      EXPECT_DOUBLE_EQ(grads[0].at(k, c), gw);
    }
  // The bias is added to both samples, so its gradient is the column sum of g.
  for (int c = 0; c < 4; ++c)
    EXPECT_DOUBLE_EQ(grads[1].at(c), g.at(0, c) + g.at(1, c));
  // The input gradient is g times the transposed weights, which brings shape [2, 4] back to [2,
  // 3].
  for (int r = 0; r < 2; ++r)
    for (int k = 0; k < 3; ++k) {
      double gi = 0;
      for (int c = 0; c < 4; ++c)
        gi += g.at(r, c) * w.at(k, c);
      EXPECT_DOUBLE_EQ(gx[0].at(r, k), gi);
    }
}

TEST(FcNodeTest, WithoutBiasAndRefusals)
{
  FcFixture f({-1, 3}, 4, false);
  f.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(f.node->getWeightNames(), (std::vector<std::string>{"weights"}));
  EXPECT_EQ(f.node->getNumParameters(), 12);

  // An image of four dimensions must be flattened before it reaches this node. The refusal must
  // also leave the output shape as it was.
  FcFixture image({-1, 3, 4, 5}, 4, true);
  const PlainShape before = image.node->getOutputShape();
  const std::string msg =
      errorOf<std::runtime_error>([&] { image.node->stepValidateAndInitPlainInfo(); });
  EXPECT_TRUE(startsWith(msg, "Fully-connected layer must have a 2D input, received the "
                              "following input: "))
      << msg;
  EXPECT_EQ(image.node->getOutputShape(), before);

  FcNode& fc = f.fc();
  // Passing true satisfies the input-only rule, so this error can only come from the missing
  // interleaved mode. The next call turns that mode on and breaks the other rule instead.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { fc.updatePerFeatureScaleFactors({2}, true); }),
            "per-feature scales supported only for interleaved");
  fc.setInterleaved(true);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { fc.updatePerFeatureScaleFactors({2}, false); }),
            "per-feature scales supported only for input");
  fc.updatePerFeatureScaleFactors({2, 3}, true);
  EXPECT_TRUE(fc.absorbsPerFeatureScales());
  // Interleaved needs five tile dimensions: X, Y, C, the batch and one for the outputs.
  EXPECT_EQ(fc.getMinApplicableTileOrder(), 5);
}

TEST(FcNodeTest, SaveLoadAndInterleavedLayout)
{
  // The 60 features are a flattened image of 3 * 4 * 5, and the batch is 4.
  FcFixture f({4, 60}, 10, true);
  f.tc.getConfig().fixedBatchSize = true;
  f.node->stepValidateAndInitPlainInfo();
  std::stringstream regular;
  const std::streamoff regularBytes = f.node->save(regular);
  EXPECT_EQ(regularBytes, (std::streamoff)regular.str().size());

  // Image [batch, C, X, Y] = [4, 3, 4, 5] laid out as (C, X, Y, batch, free).
  FcNode& fc = f.fc();
  fc.setInterleaved(true);
  HeTensorMetadata& md = f.input->getOutputMetadata();
  // Entry i names the original dimension that packed dimension i holds, and -1 marks one that
  // holds none. The last is left free for the outputs.
  md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, 2, 3, 0, -1});
  // The batch size 8 contradicts the node's 4 and is meant to be refused. Afterwards the X
  // dimension still reads -1, so a failed check leaves no half-derived layout behind.
  md.ttShape = shapeOf({TTDim(3, 4), TTDim(4, 4), TTDim(5, 8), TTDim(8, 8), TTDim(1, 16)});
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { fc.validateInputShapesInInterleaved(); })
                .find("Interleaved FC input shape should have batch size of 4"),
            0u);
  EXPECT_EQ(fc.getXDim(), -1);
  md.ttShape = shapeOf({TTDim(3, 4), TTDim(4, 4), TTDim(5, 8), TTDim(4, 8), TTDim(1, 16)});
  fc.validateInputShapesInInterleaved();
  // The list gives the packed positions of X, Y and C in that order: X lies on 1, Y on 2 and C on
  // 0.
  EXPECT_EQ(fc.getSummedDimsForInterleaved(), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(fc.getBatchDim(), 3);
  EXPECT_EQ(fc.getCSize(), 3);
  // The free dimension has to be filled with copies of the input so that each output gets its own.
  // Its unused slots are not unknown, so nothing needs clearing first.
  EXPECT_EQ(fc.getDimDuplicated(), 4);
  EXPECT_TRUE(fc.requiresDuplicate());
  EXPECT_FALSE(fc.requiresClear());

  std::stringstream inter;
  const std::streamoff interBytes = f.node->save(inter);
  // The node is the same as in the first save but for its interleaved state, so the difference is
  // what that state adds to the record.
  EXPECT_EQ(interBytes - regularBytes, 28);
  auto loaded = TcNode::constructByType(FULLY_CONNECTED_NODE);
  EXPECT_EQ(loaded->load(inter), interBytes);
  const FcNode& l = static_cast<const FcNode&>(*loaded);
  EXPECT_TRUE(l.isInterleaved());
  EXPECT_EQ(l.getNumOutputs(), 10);
  EXPECT_EQ(l.getSummedDimsForInterleaved(), (std::vector<int>{1, 2, 0}));
  // The size was derived from the layout during the check above, and a loaded node gets it from
  // the record without checking again.
  EXPECT_EQ(l.getYSize(), 5);

  // A record cut inside the kind's own fields changes nothing.
  FcNode untouched;
  // 7 differs from the 10 in the record, so a load that assigned fields before reading them all
  // would show.
  untouched.setNumOutputs(7);
  std::istringstream cut(inter.str().substr(0, inter.str().size() - 2));
  EXPECT_THROW(untouched.load(cut), std::runtime_error);
  EXPECT_EQ(untouched.getNumOutputs(), 7);
  EXPECT_FALSE(untouched.isInterleaved());
}

namespace {

// input [-1, 16] -> 8 -> 4 on the clear-value simulator, features on packed 0 and the
// batch on packed 2 at the input.
struct DenseNet
{
  StubNet net;
  TensorCircuit tc;
  std::shared_ptr<HeContext> he;
  std::shared_ptr<TcNode> input, fc1, fc2;

  explicit DenseNet(std::shared_ptr<HeContext> context = mockup(256)) : he(std::move(context))
  {
    net.own(tc);
    tc.setHeContext(*he);
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape({-1, 16}, 0)});
    fc1 = tc.addNode(FULLY_CONNECTED_NODE, {input});
    fc2 = tc.addNode(FULLY_CONNECTED_NODE, {fc1});
    static_cast<FcNode&>(*fc1).setNumOutputs(8);
    static_cast<FcNode&>(*fc2).setNumOutputs(4);
    // Validated in circuit order, since each layer takes its input shape from the node before it.
    for (const auto& n : {input, fc1, fc2})
      n->stepValidateAndInitPlainInfo();
    DoubleTensor w1 = counting({16, 8}, -60), w2 = counting({8, 4}, -15);
    w1.multiplyScalar(0.01);
    w2.multiplyScalar(0.05);
    fc1->setPlainWeight(0, w1);
    fc1->setPlainWeight(1, counting({8}, -4));
    fc2->setPlainWeight(0, w2);
    fc2->setPlainWeight(1, counting({4}, 1));
    for (const auto& n : {fc1, fc2})
      n->initScaleHandlingMembers();
    HeTensorMetadata& md = input->getOutputMetadata();
    // Packed 1 holds no original dimension yet; the first layer places its 8 outputs there.
    md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, -1, 0});
    // The last tile size takes up whatever slots remain, so the tile fills the context: 256 slots
    // give 16 * 8 * 2, and 512 would give 16 * 8 * 4.
    md.ttShape = shapeOf({TTDim(16, 16), TTDim(1, 8), TTDim(2, he->slotCount() / 128)});
    // Two layers have to fit below this index, as each multiplication by the weights uses up a
    // level.
    md.chainIndex = 6;
  }
  // Runs node n on its input's packed value and records its output layout.
  std::shared_ptr<const CTileTensor> run(TcNode& n, const std::shared_ptr<const CTileTensor>& in)
  {
    n.stepInitHe();
    auto out = n.forwardHe({in});
    // The next layer's stepInitHe plans from the layout and chain index recorded here, so layers
    // must be run in circuit order.
    n.getOutputMetadata().ttShape = out->getShape();
    n.getOutputMetadata().chainIndex = out->getChainIndex();
    return out;
  }
};

} // namespace

namespace {

// Runs input [2, 16] through both layers and returns the result and the plain one.
std::pair<DoubleTensor, DoubleTensor> runDense(DenseNet& d)
{
  const DoubleTensor x = counting({2, 16}, -10);
  const HeTensorMetadata& md = d.input->getOutputMetadata();
  auto in = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
      *d.he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
  // The inner call finishes first, so the first layer's output layout is recorded before the
  // second layer is initialized.
  auto y = d.run(*d.fc2, d.run(*d.fc1, in));
  return {TensorCircuitUtils::extractLogicalTensor(
              *y, d.fc2->getOutputMetadata().tensorDimensionMapping, 1),
          d.fc2->tcComputeForwardPlain({d.fc1->tcComputeForwardPlain({x})})};
}

} // namespace

TEST(FcNodeTest, RegularPackingRunsUnderRealEncryption)
{
  for (const char* backend : {"Lattigo_CKKS", "SEAL_CKKS"}) {
    SCOPED_TRACE(backend);
    if (!HeContext::isRegisteredHeContext(backend))
      continue; // a backend this build leaves out
    DenseNet d(HeContext::create(backend, HeConfigRequirement::insecure(512, 6, 40, 10)));
    const auto [got, plain] = runDense(d);
    ASSERT_EQ(got.getShape(), plain.getShape());
    // Looser than the 1e-6 used on the simulator, because CKKS arithmetic is approximate.
    EXPECT_LT(maxDiff(got, plain), 1e-3);
  }
}

TEST(FcNodeTest, RegularPackingRunsLikeThePlainPass)
{
  DenseNet d;
  FcNode& fc1 = static_cast<FcNode&>(*d.fc1);
  FcNode& fc2 = static_cast<FcNode&>(*d.fc2);
  const DoubleTensor x = counting({2, 16}, -10);
  const HeTensorMetadata& md = d.input->getOutputMetadata();
  auto in = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
      *d.he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));

  auto h = d.run(fc1, in);
  const BinaryOpInfo& info1 = fc1.getBinaryOpInfo();
  // The input is copied along packed 1 so that each output gets its own features, then the
  // products are summed over packed 0. The weights in turn are copied along packed 2 so that every
  // sample meets them.
  EXPECT_EQ(info1.stableDimsToDuplicate, std::vector<int32_t>{1});
  EXPECT_EQ(info1.dimsSummedOver, std::vector<int32_t>{0});
  // Compared with the second layer's {1, 0, 2}, the order is the summed, the output and the batch
  // dimension.
  EXPECT_EQ(info1.extraDims, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(info1.otherDimsToDuplicate, std::vector<int32_t>{2});
  // After the sum, packed 0 no longer holds an original dimension, the outputs lie on packed 1 and
  // the batch stays on packed 2.
  EXPECT_EQ(fc1.getOutputMetadata().tensorDimensionMapping.getPackedToOrigMapping(),
            (std::vector<std::optional<int>>{std::nullopt, 1, 0}));
  EXPECT_FALSE(fc1.requiresClear());
  // The weights meet the input at its own index 6. The product takes one level, so the bias is
  // encoded at 5.
  EXPECT_EQ(fc1.getWeightMetadata().at(0).chainIndex, 6);
  EXPECT_EQ(fc1.getWeightMetadata().at(1).chainIndex, 5);

  auto y = d.run(fc2, h);
  // The roles of packed 0 and 1 swap: the features now lie on 1, and the dimension freed by the
  // first sum takes the new outputs.
  EXPECT_EQ(fc2.getBinaryOpInfo().extraDims, (std::vector<int32_t>{1, 0, 2}));
  EXPECT_EQ(fc2.getBinaryOpInfo().dimsSummedOver, std::vector<int32_t>{1});
  // The sum leaves its total in every slot of the summed dimension: nothing to clear.
  EXPECT_FALSE(fc2.requiresClear());
  EXPECT_EQ(fc2.getWeightMetadata().at(0).chainIndex, h->getChainIndex());

  const DoubleTensor plain = d.fc2->tcComputeForwardPlain({d.fc1->tcComputeForwardPlain({x})});
  const DoubleTensor got = TensorCircuitUtils::extractLogicalTensor(
      *y, fc2.getOutputMetadata().tensorDimensionMapping, 1);
  ASSERT_EQ(got.getShape(), plain.getShape());
  EXPECT_LT(maxDiff(got, plain), 1e-6);
}

TEST(FcNodeTest, UnknownSlotsAlongTheOutputDimensionAreClearedOneLevelDown)
{
  DenseNet d;
  FcNode& fc1 = static_cast<FcNode&>(*d.fc1);
  HeTensorMetadata& md = d.input->getOutputMetadata();
  const DoubleTensor x = counting({2, 16}, -10);
  auto packed = std::make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(
      *d.he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
  // Packed 1 is where the input gets copied for the outputs, so unknown values there would mix
  // into the copies. The mark must be set before the shape is copied into the metadata, or the
  // node would plan without a clear.
  packed->setDimUnknown(1);
  md.ttShape = packed->getShape();
  std::shared_ptr<const CTileTensor> in = packed;
  auto h = d.run(fc1, in);
  EXPECT_TRUE(fc1.requiresClear());
  // Clearing takes one level before the weights are applied, so weights and bias move from 6 and 5
  // down to 5 and 4.
  EXPECT_EQ(fc1.getWeightMetadata().at(0).chainIndex, 5);
  EXPECT_EQ(fc1.getWeightMetadata().at(1).chainIndex, 4);
  const DoubleTensor got = TensorCircuitUtils::extractLogicalTensor(
      *h, fc1.getOutputMetadata().tensorDimensionMapping, 1);
  EXPECT_LT(maxDiff(got, d.fc1->tcComputeForwardPlain({x})), 1e-6);
}

TEST(FcNodeTest, RegularBackwardEqualsThePlainGradients)
{
  StubNet net;
  TensorCircuit tc;
  auto he = mockup(256);
  net.own(tc);
  tc.setHeContext(*he);
  auto input = tc.addNode(INPUT_NODE, {});
  input->setInputShapes({PlainShape({-1, 16}, 0)});
  auto node = tc.addNode(FULLY_CONNECTED_NODE, {input});
  FcNode& fc = static_cast<FcNode&>(*node);
  fc.setNumOutputs(1);
  input->stepValidateAndInitPlainInfo();
  node->stepValidateAndInitPlainInfo();
  DoubleTensor w = counting({16, 1}, -8);
  w.multiplyScalar(0.1);
  node->setPlainWeight(0, w);
  node->setPlainWeight(1, counting({1}, 2));
  node->initScaleHandlingMembers();
  HeTensorMetadata& md = input->getOutputMetadata();
  md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, -1, 0});
  md.ttShape = shapeOf({TTDim(16, 16), TTDim(1, 8), TTDim(2, 2)});
  md.chainIndex = 6;
  node->stepInitHe();

  const DoubleTensor x = counting({2, 16}, -10);
  const DoubleTensor g = counting({2, 1}, 1);
  // No forward pass is run here: backwardHe gets the input and the output gradient directly, both
  // packed at chain index 4.
  auto in = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
      *he, x, md.ttShape, md.tensorDimensionMapping, 4));
  // The gradient must look like a forward output: the same tile sizes, but original sizes of 1 for
  // the summed features, 1 output and 2 samples. Packed 0 is marked as duplicated because the
  // forward sum leaves its total in every slot there.
  TTShape gShape = md.ttShape.getIncompleteTileSizesAndInterleaved();
  gShape.setOriginalSizes({1, 1, 2});
  gShape.getDim(0).duplicate(-1);
  auto gradOut = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
      *he, g, gShape, node->getOutputMetadata().tensorDimensionMapping, 4));
  node->resetGradientsHe();
  node->resetPlainGradients();
  std::vector<std::shared_ptr<CTileTensor>> inputGrads;
  node->backwardHe(gradOut, {in}, inputGrads);
  const std::vector<DoubleTensor> plainInputGrad = node->tcComputeBackwardPlain(g, {x});
  const std::vector<HeTensorMetadata>& wmd = node->getWeightMetadata();
  // Index 0 is the weight matrix and index 1 the bias. Each gradient is read with the mapping and
  // scale of its own weight.
  for (int i = 0; i < 2; ++i) {
    DoubleTensor he_ = TensorCircuitUtils::extractLogicalTensor(
        *node->getGradients().at(i), wmd[i].tensorDimensionMapping, wmd[i].scaleFactor);
    // The packed weights carry trailing unit dimensions the plain ones lack.
    he_.reshapeLastOrder(node->getPlainGradients().at(i).getShape());
    ASSERT_EQ(he_.getShape(), node->getPlainGradients().at(i).getShape()) << i;
    EXPECT_LT(maxDiff(he_, node->getPlainGradients().at(i)), 1e-6) << i;
  }
  ASSERT_EQ(inputGrads.size(), 1u);
  // The input's gradient is laid out like the input, so it is read with the input's mapping.
  const DoubleTensor gx =
      TensorCircuitUtils::extractLogicalTensor(*inputGrads[0], md.tensorDimensionMapping, 1);
  EXPECT_LT(maxDiff(gx, plainInputGrad.at(0)), 1e-6);
}

namespace {

// input [-1, 2, 3, 4] -> unflattening Flatten -> interleaved FC of two outputs. The image
// lies on packed X = 0, Y = 1, C = 2; packed 3 is free for the outputs, the batch on 4.
struct InterleavedNet
{
  StubNet net;
  TensorCircuit tc;
  std::unique_ptr<MockupContext> he = mockup(128);
  std::shared_ptr<TcNode> input, flatten, fc;
  DoubleTensor w = counting({24, 2}, -20);

  explicit InterleavedNet(bool channelsLast)
  {
    net.own(tc);
    tc.setHeContext(*he);
    // The channel order is set before any node is validated, and the input shape below has to
    // agree with it: [batch, X, Y, C] or [batch, C, X, Y].
    tc.getConfig().channelsLast = channelsLast;
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape(channelsLast ? std::vector<int>{-1, 3, 4, 2}
                                                   : std::vector<int>{-1, 2, 3, 4},
                                      0)});
    flatten = tc.addNode(FLATTEN_NODE, {input});
    fc = tc.addNode(FULLY_CONNECTED_NODE, {flatten});
    FcNode& f = static_cast<FcNode&>(*fc);
    f.setNumOutputs(2);
    f.setInterleaved(true);
    for (const auto& n : {input, flatten, fc})
      n->stepValidateAndInitPlainInfo();
    w.multiplyScalar(0.1);
    fc->setPlainWeight(0, w);
    fc->setPlainWeight(1, counting({2}, 3));
    fc->initScaleHandlingMembers();
    // The layout is set on the Flatten node's output because that is the input the dense layer
    // reads. Its mapping still names the image's four dimensions, not the flattened two.
    HeTensorMetadata& md = flatten->getOutputMetadata();
    // Both permutations put X, Y and C on packed 0, 1 and 2. With channels first X is original
    // dimension 2 and C is 1; with channels last X is 1 and C is 3.
    md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm(
        channelsLast ? std::vector<int>{1, 2, 3, -1, 0} : std::vector<int>{2, 3, 1, -1, 0});
    // The tile sizes multiply to the 128 slots of the context: 4 * 4 * 2 * 2 * 2.
    md.ttShape = shapeOf({TTDim(3, 4), TTDim(4, 4), TTDim(2, 2), TTDim(1, 2), TTDim(2, 2)});
    md.chainIndex = 6;
  }
  FcNode& node() { return static_cast<FcNode&>(*fc); }
};

} // namespace

TEST(FcNodeTest, InterleavedWeightRowsFollowTheFlatteningOrder)
{
  for (bool cl : {false, true}) {
    SCOPED_TRACE(cl ? "channels last" : "channels first");
    InterleavedNet n(cl);
    n.fc->stepInitHe();
    ASSERT_EQ(n.fc->getWeights().size(), 2u);
    const TileTensor& packedW = *n.fc->getWeights()[0];
    EXPECT_EQ(packedW.getShape().getDim(3).getOriginalSize(), 2);
    // One copy of the weights serves all samples, so it must be the same in each slot along the
    // batch.
    EXPECT_TRUE(packedW.getShape().getDim(4).isFullyDuplicated());
    EXPECT_EQ(n.fc->getWeights()[1]->getChainIndex(), packedW.getChainIndex() - 1);
    // The trivial mapping keeps the packed order, so the weights can be indexed as (x, y, c,
    // output, 0).
    const DoubleTensor got =
        TensorCircuitUtils::extractLogicalTensor(packedW, TensorDimensionMapping::createTrivial(5), 1);
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 4; ++y)
        for (int c = 0; c < 2; ++c)
          for (int o = 0; o < 2; ++o) {
            // Gives the row of the plain matrix that a pixel has after flattening. For x = 1, y =
            // 2, c = 1, channels last gives (1 * 4 + 2) * 2 + 1 = 13 and channels first (1 * 3 +
            // 1) * 4 + 2 = 18.
            const int i = cl ? (x * 4 + y) * 2 + c : (c * 3 + x) * 4 + y;
            EXPECT_NEAR(got.at(x, y, c, o, 0), n.w.at(i, o), 1e-9)
                << x << y << c << o;
          }
  }
}

TEST(FcNodeTest, InterleavedPassMatchesFlattenThenDense)
{
  for (bool cl : {false, true}) {
    SCOPED_TRACE(cl ? "channels last" : "channels first");
    InterleavedNet n(cl);
    // Set before stepInitHe; with it the result comes back with three tile dimensions in place of
    // the input's five.
    n.node().setFlattenOutput(true);
    n.fc->stepInitHe();
    EXPECT_EQ(n.node().getSummedDimsForInterleaved(), (std::vector<int>{0, 1, 2}));
    const DoubleTensor x = cl ? counting({2, 3, 4, 2}, -24) : counting({2, 2, 3, 4}, -24);
    const HeTensorMetadata& md = n.flatten->getOutputMetadata();
    // The image is packed straight into the layout of the Flatten output, so the encrypted side
    // does not run that node. The plain side below does, which makes the comparison test that the
    // packed weights follow the same flattening order.
    auto in = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        *n.he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
    auto y = n.fc->forwardHe({in});
    EXPECT_EQ(y->getShape().getNumDims(), 3);
    const DoubleTensor plain =
        n.fc->tcComputeForwardPlain({n.flatten->tcComputeForwardPlain({x})});
    const DoubleTensor got = TensorCircuitUtils::extractLogicalTensor(
        *y, n.fc->getOutputMetadata().tensorDimensionMapping, 1);
    ASSERT_EQ(got.getShape(), plain.getShape());
    EXPECT_LT(maxDiff(got, plain), 1e-6);
  }
}
