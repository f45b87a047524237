/*
 * Runs a small image network on packed data and compares the decrypted result with the plain pass.
 * The constructor validates the nodes, sets weights, spreads scales and per-feature factors, and
 * fixes the input layout; the run then initialises and executes one node at a time, recording each
 * output's shape and level before the next node starts. The simulator test covers two tile layouts
 * with three propagation choices, and the other test repeats forward propagation on real CKKS
 * backends.
 */
#include "ai/tc/TcTestNet.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/ai/tc/nodes/BatchNormNode.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/FlattenNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// input [-1, 1, 8, 8] -> convolution 3x3, 4 filters, "same" -> batch normalisation ->
// 2x2 pooling -> flatten (left to the dense layer) -> interleaved dense of 3 -> output,
// run node by node as the packing step runs it, with the interleaving and the per-feature
// propagation set as the network builder sets them.
struct ConvNet
{
  StubNet net;
  TensorCircuit tc;
  std::shared_ptr<HeContext> he;
  std::shared_ptr<TcNode> input, conv, bn, pool, flatten, fc, output;

  ConvNet(std::shared_ptr<HeContext> context, bool flatteningMode,
          PerFeatureScalesPropagation propagation)
      : he(std::move(context))
  {
    net.own(tc);
    tc.setHeContext(*he);
    tc.getConfig().mode = flatteningMode ? NeuralNetModes::getConvInternalStrideFlatteningName(5)
                                         : NeuralNetModes::getRegularName(5);
    // The batch normalisation hands its factors on only when its parameters are plain.
    tc.getConfig().encryptedParameters = false;
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape({-1, 1, 8, 8}, 0)});
    conv = tc.addNode(CONVOLUTION_NODE, {input});
    bn = tc.addNode(BATCH_NORM_NODE, {conv});
    pool = tc.addNode(AVERAGE_POOLING_NODE, {bn});
    flatten = tc.addNode(FLATTEN_NODE, {pool});
    fc = tc.addNode(FULLY_CONNECTED_NODE, {flatten});
    output = tc.addNode(OUTPUT_NODE, {fc});

    auto& c = static_cast<ConvolutionNode&>(*conv);
    c.setWindow(3, 3);
    c.setStrides(1, 1);
    c.setPaddingType(1);
    c.setNumFilters(4);
    c.setInterleaved(true);
    static_cast<BatchNormNode&>(*bn).setAxis(1);
    static_cast<BatchNormNode&>(*bn).setEpsilon(0.5);
    bn->setPerFeatureScalesPropagation(propagation);
    auto& p = static_cast<AveragePoolingNode&>(*pool);
    p.setWindow(2, 2);
    p.setStrides(2, 2);
    static_cast<FlattenNode&>(*flatten).setPerformOrigTensorFlattening(false);
    auto& f = static_cast<FcNode&>(*fc);
    f.setNumOutputs(3);
    f.setInterleaved(true);
    // Each node derives its shape from the node before it, so the list follows the graph. Pooling
    // leaves 4x4 images of 4 channels, hence the 64 rows of the dense weights below.
    for (const auto& n : {input, conv, bn, pool, flatten, fc, output})
      n->stepValidateAndInitPlainInfo();

    DoubleTensor w = counting({3, 3, 1, 4}, -18);
    w.multiplyScalar(0.05);
    conv->setPlainWeight(0, w);
    conv->setPlainWeight(1, counting({1, 4}, -2));
    // The rows are means, variances, scales and biases. With epsilon 0.5 the factor of channel 1
    // is -1 / sqrt(0.25 + 0.5), about -1.155, so a negative factor is covered. No scale may be
    // zero here, because forward propagation hands on 1 / factor.
    const std::vector<std::vector<double>> bnWeights = {
        {0.5, -1, 2, 0}, {1, 0.25, 4, 2}, {2, -1, 0.5, 1.5}, {0.1, 0.2, -0.3, 0.4}};
    for (int i = 0; i < 4; ++i) {
      DoubleTensor t({4});
      t.init(bnWeights[i]);
      bn->setPlainWeight(i, t);
    }
    DoubleTensor fw = counting({64, 3}, -96);
    fw.multiplyScalar(0.01);
    fc->setPlainWeight(0, fw);
    fc->setPlainWeight(1, counting({3}, -1));

    for (const auto& n : {conv, bn, pool, flatten, fc, output})
      n->initScaleHandlingMembers();
    pool->setInputScaleFactor(1, 0); // the division by the window rides on the scale
    // Repeated because the scale of the pooling was set after the first round.
    fc->initScaleHandlingMembers();
    // Per-feature factors: the batch normalisation hands them to its neighbours.
    if (propagation == BACKWARD_PROPAGATION)
      conv->updatePerFeatureScaleFactors(bn->getInputPerFeatureScaleFactors(), false);
    if (propagation == FORWARD_PROPAGATION) {
      // Average pooling keeps channels apart, so the factors pass through it, and the dense layer
      // has to know them to undo them.
      pool->updatePerFeatureScaleFactors(bn->getOutputPerFeatureScaleFactors(), true);
      fc->updatePerFeatureScaleFactors(bn->getOutputPerFeatureScaleFactors(), true);
    }

    HeTensorMetadata& md = input->getOutputMetadata();
    if (flatteningMode) {
      // A -1 marks a tile dimension without an original dimension. The tile has 8 * 4 * 8 * 1 * 2
      // = 512 slots.
      md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({2, -1, 3, 1, 0});
      md.ttShape = shapeOf(
          {interleavedDim(8, 8), TTDim(1, 4), interleavedDim(8, 8), TTDim(1, 1), TTDim(2, 2)});
    } else {
      // Rows and columns come first here, and the tile again has 8 * 8 * 1 * 4 * 2 = 512 slots.
      md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({2, 3, 1, -1, 0});
      md.ttShape = shapeOf({interleavedDim(8, 8), interleavedDim(8, 8), interleavedDim(1, 1),
                            TTDim(1, 4), interleavedDim(2, 2)});
    }
    // Starting at the top leaves the whole chain to the layers.
    md.chainIndex = he->getTopChainIndex();
  }

  // The decrypted output and the plain one for a batch of two images.
  std::pair<DoubleTensor, DoubleTensor> run()
  {
    DoubleTensor x = counting({2, 1, 8, 8}, -64);
    x.multiplyScalar(0.05);
    const HeTensorMetadata& md = input->getOutputMetadata();
    std::shared_ptr<const CTileTensor> y =
        std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
            *he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
    DoubleTensor plain = x;
    for (const auto& n : {conv, bn, pool, flatten, fc, output}) {
      n->stepInitHe();
      y = n->forwardHe({y});
      // The next node initialises itself from this metadata, so the shape and level of the actual
      // output must be written before its stepInitHe.
      n->getOutputMetadata().ttShape = y->getShape();
      n->getOutputMetadata().chainIndex = y->getChainIndex();
      plain = n->tcComputeForwardPlain({plain});
    }
    // Just one overall scale is taken out here, so a per-feature factor that no layer undid would
    // show up as a difference.
    return {
        TensorCircuitUtils::extractLogicalTensor(
            *y, output->getOutputMetadata().tensorDimensionMapping, output->getOutputScaleFactor()),
        plain};
  }
};

} // namespace

TEST(ConvNetTest, ImageLayersRunLikeThePlainPassOnTheSimulator)
{
  for (bool flattening : {false, true})
    for (PerFeatureScalesPropagation p :
         {NO_PROPAGATION, FORWARD_PROPAGATION, BACKWARD_PROPAGATION}) {
      SCOPED_TRACE(std::string(flattening ? "flattening mode" : "regular mode") + ", propagation " +
                   std::to_string(p));
      ConvNet n(mockup(512, 12), flattening, p);
      const auto [got, plain] = n.run();
      ASSERT_EQ(got.getShape(), plain.getShape());
      EXPECT_LT(maxDiff(got, plain), 1e-6);
    }
}

TEST(ConvNetTest, ImageLayersRunUnderRealEncryption)
{
  for (const char* backend : {"Lattigo_CKKS", "SEAL_CKKS"}) {
    SCOPED_TRACE(backend);
    if (!HeContext::isRegisteredHeContext(backend))
      continue; // a backend this build leaves out
    for (bool flattening : {false, true}) {
      SCOPED_TRACE(flattening ? "flattening mode" : "regular mode");
      // The first argument agrees with the 512 slots that both input layouts fill.
      ConvNet n(HeContext::create(backend, HeConfigRequirement::insecure(512, 9, 40, 10)),
                flattening, FORWARD_PROPAGATION);
      const auto [got, plain] = n.run();
      ASSERT_EQ(got.getShape(), plain.getShape());
      // CKKS arithmetic is approximate, hence a looser bound than on the simulator.
      EXPECT_LT(maxDiff(got, plain), 1e-3);
    }
  }
}
