/*
 * Checks a convolution that receives its image as a matrix of window columns, comparing it with
 * the plain computation of the same node. Image2ColNet builds an input, an optional 1x1 pooling
 * and the convolution, sets the weights and writes the input's layout by hand into the producer's
 * metadata. Each test then calls stepInitHe, which checks the layout and encodes the weights; two
 * of them go on to encrypt an input, run forwardHe and compare with tcComputeForwardPlain. The
 * last test feeds in layouts that must be refused and checks that nothing was left behind.
 */
#include "ai/tc/TcTestNet.h"
#include "ai/tc/nodes/ImageNodeTestUtils.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Input [-1, 1, h, w] -> a first convolution of image-to-column packing; with `first`
// false a 1x1 pooling stands between them.
struct Image2ColNet
{
  StubNet net;
  TensorCircuit tc;
  // Held as a shared pointer because the circuit is handed a reference, while the tests pass a
  // temporary and still encode and decrypt through this member.
  std::shared_ptr<HeContext> he;
  std::shared_ptr<TcNode> input, conv;
  DoubleTensor w, b;

  Image2ColNet(std::shared_ptr<HeContext> context, int h, int k, int stride, int filters,
               const TTShape& inShape, bool bias = true, bool first = true, int channels = 1)
      : he(std::move(context))
  {
    net.own(tc);
    tc.setHeContext(*he);
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape({-1, channels, h, h}, 0)});
    input->stepValidateAndInitPlainInfo();
    std::shared_ptr<TcNode> producer = input;
    if (!first) {
      producer = tc.addNode(AVERAGE_POOLING_NODE, {input});
      static_cast<Sliding2DNode&>(*producer).setWindow(1, 1);
      static_cast<Sliding2DNode&>(*producer).setStrides(1, 1);
      producer->stepValidateAndInitPlainInfo();
    }
    conv = tc.addNode(CONVOLUTION_NODE, {producer});
    ConvolutionNode& c = node();
    c.setWindow(k, k);
    c.setStrides(stride, stride);
    c.setNumFilters(filters);
    c.setHasBias(bias);
    // Window, strides, filter count and bias must be set by now, since this step derives the
    // output and weight shapes from them.
    conv->stepValidateAndInitPlainInfo();
    w = counting({k, k, channels, filters}, -10);
    w.multiplyScalar(0.1);
    b = counting({1, filters}, 0.5);
    conv->setPlainWeight(0, w);
    if (bias)
      conv->setPlainWeight(1, b);
    conv->initScaleHandlingMembers();
    // stepInitHe is not run on the producer, so the layout it would hand on is filled in here.
    // Chain index 5 has to agree with the level the tests encrypt their input at.
    HeTensorMetadata& md = producer->getOutputMetadata();
    md.tensorDimensionMapping = TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C;
    md.ttShape = inShape;
    md.chainIndex = 5;
  }
  ConvolutionNode& node() { return static_cast<ConvolutionNode&>(*conv); }
};

// The plain output [batch, filters, oh, ow] as [batch, position * filters + filter].
DoubleTensor asFeatures(const DoubleTensor& y)
{
  // Positions run row by row, and the filters of one position are adjacent. With f = 2 and ow = 3,
  // filter 1 at row 1, column 2 has i = 5 and lands in feature 5 * 2 + 1 = 11.
  const int batch = y.getDimSize(0), f = y.getDimSize(1), oh = y.getDimSize(2),
            ow = y.getDimSize(3);
  DoubleTensor res({batch, oh * ow * f});
  for (int n = 0; n < batch; ++n)
    for (int k = 0; k < f; ++k)
      for (int i = 0; i < oh * ow; ++i)
        res.at(n, i * f + k) = y.at(n, k, i / ow, i % ow);
  return res;
}

} // namespace

TEST(ConvolutionNodeImage2ColTest, FirstLayerRunsOnWindowColumns)
{
  // 5x5 image, 3x3 window, stride 1, 2 filters: K = 9, P = 3 * 3 * 2 = 18.
  const int batch = 2, h = 5, k = 3, f = 2, oh = 3;
  const TTShape shape = shapeOf({TTDim(9, 16), TTDim(18, 32), TTDim(batch, 2)});
  for (bool bias : {true, false}) {
    SCOPED_TRACE(bias ? "bias" : "no bias");
    Image2ColNet n(mockup(1024), h, k, 1, f, shape, bias);
    ConvolutionNode& conv = n.node();
    EXPECT_TRUE(conv.isImageToCol(shape));
    EXPECT_FALSE(conv.isBatchPackingMode());
    EXPECT_EQ(conv.getMinApplicableTileOrder(), 3);
    n.conv->stepInitHe();
    // The filters sit at the input's index 5. Multiplying by them costs one level, so the bias is
    // planned at 4, and its metadata entry exists even without a bias.
    EXPECT_EQ(n.conv->getWeightMetadata()[0].chainIndex, 5);
    EXPECT_EQ(n.conv->getWeightMetadata()[1].chainIndex, 4);
    ASSERT_EQ(n.conv->getWeights().size(), 2u);
    EXPECT_EQ(n.conv->getWeights()[1] != nullptr, bias);
    if (bias)
      EXPECT_EQ(n.conv->getWeights()[1]->getChainIndex(), 4);
    EXPECT_EQ(n.conv->getOutputMetadata().tensorDimensionMapping,
              TensorDimensionMapping::TENSOR_DIM_MAPPING_XB);
    EXPECT_EQ(n.conv->getOutputMetadata().plainShape, PlainShape({-1, 18}, 0));

    const DoubleTensor x = counting({batch, 1, h, h}, -12);
    // Each window becomes a column of 9 pixels, repeated for every filter, so one product with the
    // filters and a sum over the rows yields all 18 features. For pos = 4, filter = 1, r = 2, c =
    // 1 the pixel at (3, 2) goes to row 7, column 9.
    DoubleTensor columns({9, 18, batch});
    for (int b = 0; b < batch; ++b)
      for (int pos = 0; pos < oh * oh; ++pos)
        for (int filter = 0; filter < f; ++filter)
          for (int r = 0; r < k; ++r)
            for (int c = 0; c < k; ++c)
              columns.at(r * k + c, pos * f + filter, b) = x.at(b, 0, pos / oh + r, pos % oh + c);
    CTileTensor in(*n.he);
    TTEncoder(*n.he).encodeEncrypt(in, shape, columns, 5);
    auto y = n.conv->forwardHe({std::make_shared<const CTileTensor>(in)});
    DoubleTensor got = TTEncoder(*n.he).decryptDecodeDouble(*y);
    // The window dimension has been summed away, leaving 18 * 2 values with the batch last; the
    // swap brings them into the order of asFeatures.
    got.reshape({18, batch});
    got.reorderDims({1, 0});
    EXPECT_LT(maxDiff(got, asFeatures(n.conv->tcComputeForwardPlain({x}))), 1e-6);
  }
}

TEST(ConvolutionNodeImage2ColTest, OneByOneTilesMeanBatchPacking)
{
  const int batch = 4, h = 5;
  // With tile sizes 1, 1 and 4 a tile holds one pixel position of 4 images, which selects batch
  // packing even for a first layer.
  const TTShape shape = shapeOf({TTDim(h, 1), TTDim(h, 1), TTDim(batch, 4)});
  Image2ColNet n(mockup(4), h, 3, 2, 2, shape);
  ConvolutionNode& conv = n.node();
  EXPECT_FALSE(conv.isImageToCol(shape));
  EXPECT_TRUE(conv.isBatchPackingMode());
  n.conv->stepInitHe();
  EXPECT_EQ(n.conv->getWeights()[0]->getShape().getOriginalSizes(), (std::vector<int>{3, 3, 2, 1}));
  EXPECT_EQ(n.conv->getWeights()[1]->getChainIndex(), n.conv->getWeights()[0]->getChainIndex() - 1);

  const DoubleTensor x = counting({batch, 1, h, h}, -30);
  DoubleTensor pixels = x;
  pixels.reshape({batch, h, h});
  pixels.reorderDims({1, 2, 0});
  CTileTensor in(*n.he);
  TTEncoder(*n.he).encodeEncrypt(in, shape, pixels, 5);
  auto y = n.conv->forwardHe({std::make_shared<const CTileTensor>(in)});
  DoubleTensor got = TTEncoder(*n.he).decryptDecodeDouble(*y);
  // The output side is (5 - 3) / 2 + 1 = 2, so each image has 2 * 2 * 2 = 8 features.
  got.reshape({8, batch});
  got.reorderDims({1, 0});
  EXPECT_LT(maxDiff(got, asFeatures(n.conv->tcComputeForwardPlain({x}))), 1e-6);
}

TEST(ConvolutionNodeImage2ColTest, TheLayoutIsCheckedBeforeAnythingIsEncoded)
{
  // The 28x28, 5x5, stride 2, 5 filters case: K 25, P 720.
  const TTShape good = shapeOf({TTDim(25, 32), TTDim(720, 1024), TTDim(1, 1)});
  {
    Image2ColNet n(mockup(32768), 28, 5, 2, 5, good);
    n.conv->stepInitHe();
    EXPECT_EQ(n.conv->getOutputMetadata().plainShape, PlainShape({-1, 720}, 0));
  }
  struct Case
  {
    const char* what;
    TTShape shape;
    bool first;
    std::string message;
  };
  // Apart from the slot count case, the refused shapes still fill 32768 slots, so each reaches the
  // check it is meant for. The duplicated batch makes room for its 2 copies by halving the second
  // tile: 32 * 512 * 2.
  const Case cases[] = {
      {"not the first layer", good, false,
       "Convolution layer of image to column packing must be the first layer of the NN"},
      {"four dimensions", shapeOf({TTDim(25, 32), TTDim(720, 1024), TTDim(1, 1), TTDim(1, 1)}),
       true, "Convolution input shape must be 3D"},
      {"other slot count", shapeOf({TTDim(25, 32), TTDim(720, 512), TTDim(1, 1)}), true,
       "Convolution input shape must have 32768 slots"},
      {"other window count", shapeOf({TTDim(24, 32), TTDim(720, 1024), TTDim(1, 1)}), true,
       "Convolution input shape original size does not equal expected: 25"},
      {"duplicated batch", shapeOf({TTDim(25, 32), TTDim(720, 512), TTDim(1, 2, 2)}), true,
       "Convolution input shape should have no duplicated values at dim 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image2ColNet n(mockup(32768), 28, 5, 2, 5, c.shape, true, c.first);
    const std::string msg = errorOf<std::invalid_argument>([&] { n.conv->stepInitHe(); });
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    // Fails if a weight is planned or encoded before the layout checks are through.
    EXPECT_TRUE(n.conv->getWeights().empty());
    EXPECT_TRUE(n.conv->getWeightMetadata().empty());
  }
  {
    SCOPED_TRACE("a mapping other than XYB__C");
    Image2ColNet n(mockup(32768), 28, 5, 2, 5, good);
    n.input->getOutputMetadata().tensorDimensionMapping =
        TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { n.conv->stepInitHe(); }),
              "Convolution node of image to column packing must have an input in XYB__C "
              "dimension mapping");
    EXPECT_TRUE(n.conv->getWeights().empty());
  }
  {
    SCOPED_TRACE("three input channels");
    // The layout is good here. What does not fit is the filter tensor, which the constructor
    // shapes {5, 5, 3, 5} while this packing expects a single channel.
    Image2ColNet n(mockup(32768), 28, 5, 2, 5, good, true, true, 3);
    EXPECT_EQ(errorOf([&] { n.conv->stepInitHe(); }),
              "Expecting shape [5,5,1,5] but found [5,5,3,5]");
    EXPECT_TRUE(n.conv->getWeightMetadata().empty());
  }
}
