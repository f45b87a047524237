/*
 * Compares average pooling with a direct computation, first on plain values and then under
 * encryption. The encrypted pass adds up each window and does not divide; the division by k * k is
 * carried by the scale factor, which is that much larger at the output than at the input. The
 * plain pass gives true means, so both agree once the decrypted values are read with the output
 * scale. Window, strides and padding have to be set before stepValidateAndInitPlainInfo, and
 * scales and packed layout before the encrypted steps that use them.
 */
#include "ai/tc/TcTestNet.h"
#include "ai/tc/nodes/ImageNodeTestUtils.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Window means of x [batch, rows, cols, channels] dividing by the full window.
DoubleTensor windowMeans(const DoubleTensor& x, int k, int stride, int pad, int out)
{
  // The output size comes from the caller, which keeps this reference independent of the node's
  // own size arithmetic.
  DoubleTensor y({x.getDimSize(0), out, out, x.getDimSize(3)});
  for (int b = 0; b < x.getDimSize(0); ++b)
    for (int i = 0; i < out; ++i)
      for (int j = 0; j < out; ++j)
        for (int c = 0; c < x.getDimSize(3); ++c) {
          double s = 0;
          for (int r = 0; r < k; ++r)
            for (int q = 0; q < k; ++q) {
              // Padding moves the window up and left: with pad 1, output 0 starts at input -1.
              // Cells outside the image are skipped, which equals adding zeros.
              const int xr = i * stride + r - pad, xc = j * stride + q - pad;
              if (xr >= 0 && xr < x.getDimSize(1) && xc >= 0 && xc < x.getDimSize(2))
                s += x.at(b, xr, xc, c);
            }
          // The divisor does not shrink at the border: a 3 x 3 window in a corner covers 4 real
          // cells and is still divided by 9.
          y.at(b, i, j, c) = s / (k * k);
        }
  return y;
}

} // namespace

TEST(AveragePoolingNodeTest, PlainWindowsAreDividedByTheFullWindow)
{
  struct Case
  {
    const char* what;
    int k, stride, paddingType, pad, out;
  };
  // On 6 rows, a window of 2 with stride 2 gives (6 - 2) / 2 + 1 = 3. A window of 3 with stride 1
  // and padding 1 on each side gives (6 + 2 - 3) / 1 + 1 = 6, so the size is kept.
  const Case cases[] = {{"1x1 is the identity", 1, 1, 0, 0, 6},
                        {"2x2 stride 2", 2, 2, 0, 0, 3},
                        {"3x3 same: border windows by 9", 3, 1, 1, 1, 6}};
  const DoubleTensor x = counting({2, 6, 6, 3}, -50);
  for (const Case& c : cases)
    for (bool cl : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (cl ? ", channels last" : ", channels first"));
      ImageNodeNet n(AVERAGE_POOLING_NODE,
                     cl ? std::vector<int>{-1, 6, 6, 3} : std::vector<int>{-1, 3, 6, 6}, cl);
      AveragePoolingNode& pool = n.as<AveragePoolingNode>();
      pool.setWindow(c.k, c.k);
      pool.setStrides(c.stride, c.stride);
      pool.setPaddingType(c.paddingType);
      n.node->stepValidateAndInitPlainInfo();
      // The node reports the missing division as a scalar multiplier, 9 for a 3 x 3 window, and
      // the scale handling relies on this number.
      EXPECT_EQ(pool.getScaleInfo().multiplier, c.k * c.k);
      EXPECT_EQ(pool.getScaleInfo().functionType, ScaleInfo::MULT_SCALAR);
      // The reference is written for channels last, so for the other layout both the input and the
      // expected result are converted.
      const DoubleTensor y = n.node->tcComputeForwardPlain({cl ? x : toChannelsFirst(x)});
      const DoubleTensor expected = windowMeans(x, c.k, c.stride, c.pad, c.out);
      EXPECT_LT(maxDiff(y, cl ? expected : toChannelsFirst(expected)), 1e-9);
    }
}

TEST(AveragePoolingNodeTest, TheDivisionRidesOnTheScale)
{
  ImageNodeNet n(AVERAGE_POOLING_NODE, {-1, 2, 4, 4});
  AveragePoolingNode& pool = n.as<AveragePoolingNode>();
  pool.setWindow(2, 2);
  pool.setStrides(2, 2);
  n.node->stepValidateAndInitPlainInfo();
  n.node->initScaleHandlingMembers();
  // The 2 x 2 window has the multiplier 4, so an input scale of 3 gives 12 at the output. Setting
  // the output to 8 works backwards and gives 8 / 4 = 2 at the input.
  pool.setInputScaleFactor(3, 0);
  EXPECT_DOUBLE_EQ(pool.getOutputScaleFactor(), 12);
  pool.setOutputScaleFactor(8);
  EXPECT_DOUBLE_EQ(pool.getStoredInputScaleFactors().at(0), 2);
  EXPECT_THROW(pool.setInputScaleFactor(5, 1), std::out_of_range);
  // Pooling has one input, so index 1 is refused, and the refused call leaves the output scale at
  // 8.
  EXPECT_DOUBLE_EQ(pool.getOutputScaleFactor(), 8);

  // Channels are not mixed by pooling, so the factors of each feature are the same on both sides.
  pool.updatePerFeatureScaleFactors({1, 2}, false);
  EXPECT_EQ(pool.getInputPerFeatureScaleFactors(), (std::vector<double>{1, 2}));
  EXPECT_EQ(pool.getOutputPerFeatureScaleFactors(), (std::vector<double>{1, 2}));
  EXPECT_TRUE(pool.propagatesPerFeatureScales());
  EXPECT_EQ(pool.getNumParameters(), 0);
  EXPECT_EQ(pool.getMinApplicableTileOrder(), 4);
}

TEST(AveragePoolingNodeTest, EncryptedPassSumsWindows)
{
  struct Case
  {
    const char* what;
    std::string mode;
    int h, tile, k, stride, paddingType;
    // Packed dimensions that the output has beyond the four of the input.
    int extraDims;
  };
  // The second case keeps 6 rows in a tile of 8, so 2 slots are free for the padding. In the
  // third, 12 rows take 3 tiles of 4. In the fourth the stride of 4 is handled inside the tile,
  // and the output layout grows from 4 to 6 packed dimensions.
  const Case cases[] = {
      {"2x2 stride 2", NeuralNetModes::getRegularName(4), 8, 8, 2, 2, 0, 0},
      {"3x3 same, padding in unused slots", NeuralNetModes::getRegularName(4), 6, 8, 3, 1, 1, 0},
      {"rows of 12 in tiles of 4 remapped for stride 2", NeuralNetModes::getRegularName(4), 12, 4,
       2, 2, 0, 0},
      {"internal stride 4", NeuralNetModes::getConvInternalStrideName(4), 16, 8, 2, 4, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StubNet net;
    TensorCircuit tc;
    // The slots hold one tile of 2 x tile x tile x 2: channels, rows, columns and batch.
    auto he = mockup(4 * c.tile * c.tile);
    net.own(tc);
    tc.setHeContext(*he);
    tc.getConfig().mode = c.mode;
    auto input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape({-1, 2, c.h, c.h}, 0)});
    input->stepValidateAndInitPlainInfo();
    auto node = tc.addNode(AVERAGE_POOLING_NODE, {input});
    AveragePoolingNode& pool = static_cast<AveragePoolingNode&>(*node);
    pool.setWindow(c.k, c.k);
    pool.setStrides(c.stride, c.stride);
    pool.setPaddingType(c.paddingType);
    node->stepValidateAndInitPlainInfo();
    node->initScaleHandlingMembers();
    // With an input scale of 1, the output scale is exactly the window size k * k.
    pool.setInputScaleFactor(1, 0);
    HeTensorMetadata& md = input->getOutputMetadata();
    // The plain order is batch, channels, rows, columns. The permutation puts channels on packed
    // dimension 0, rows on 1, columns on 2 and the batch last, in line with the tile shape below.
    md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, 2, 3, 0});
    md.ttShape = shapeOf({interleavedDim(2, 2), interleavedDim(c.h, c.tile),
                          interleavedDim(c.h, c.tile), interleavedDim(2, 2)});
    md.chainIndex = 4;
    // Reads the mapping, shape and chain index set above, so it has to come after them. The output
    // mapping and the padding decision are known from here on.
    node->stepInitHe();
    EXPECT_EQ(node->getOutputMetadata().tensorDimensionMapping.getOrder(), 4 + c.extraDims);
    EXPECT_EQ(pool.getPhysicalPadding(), c.paddingType == 1);

    const DoubleTensor x = counting({2, 2, c.h, c.h}, -40);
    // Packed with the same metadata the node was initialised with; the node's layout decisions
    // hold for that layout.
    auto in = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        *he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
    auto y = node->forwardHe({in});
    // The ciphertext holds window sums. Passing the output scale turns them into means: for a 2 x
    // 2 window the scale is 4, and a sum of 4 * m is read as m.
    const DoubleTensor got = TensorCircuitUtils::extractLogicalTensor(
        *y, node->getOutputMetadata().tensorDimensionMapping, pool.getOutputScaleFactor());
    EXPECT_LT(maxDiff(got, node->tcComputeForwardPlain({x})), 1e-6);

    // Saved after stepInitHe, so the saved form includes the packed positions of rows and channels
    // and the padding decision, and a loaded node has them without going through the
    // initialisation again.
    std::stringstream s;
    const std::streamoff size = node->save(s);
    AveragePoolingNode loaded;
    EXPECT_EQ(loaded.load(s), size);
    EXPECT_EQ(loaded.getConvInfo(), pool.getConvInfo());
    EXPECT_EQ(loaded.getRowsDim(), 1);
    EXPECT_EQ(loaded.getChannelsDim(), 0);
    EXPECT_EQ(loaded.getPhysicalPadding(), pool.getPhysicalPadding());
  }
}
