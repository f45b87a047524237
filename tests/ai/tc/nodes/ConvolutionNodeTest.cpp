/*
 * Tests the convolution without encryption: derived shapes and parameter counts, plain results,
 * the rules for groups, scale factors, and saving and loading. convNet returns a configured node
 * that is not yet validated, so that a test can validate it or watch validation refuse it. Weights
 * are set after validation, and tcComputeForwardPlain is compared with reference loops that work
 * channels last; for channels first, the input and the expected output are converted. Refused
 * calls are followed by checks that the node kept its earlier state.
 */
#include "ai/tc/nodes/ImageNodeTestUtils.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/nodes/ConvolutionNode.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// With stride 1 and no padding set, a window of k over n pixels gives n - k + 1 outputs. The
// settings may contradict each other at this point, as nothing here validates them.
ImageNodeNet convNet(const std::vector<int>& shape, bool cl, int k, int filters, bool bias,
                     int groups = 1)
{
  ImageNodeNet n(CONVOLUTION_NODE, shape, cl);
  ConvolutionNode& conv = n.as<ConvolutionNode>();
  conv.setWindow(k, k);
  conv.setStrides(1, 1);
  conv.setNumFilters(filters);
  conv.setHasBias(bias);
  conv.setNumGroups(groups);
  return n;
}

} // namespace

TEST(ConvolutionNodeTest, PlainPassInBothChannelOrders)
{
  const DoubleTensor x = counting({2, 5, 5, 3}, -40); // [batch, rows, cols, channels]
  DoubleTensor w = counting({3, 3, 3, 8}, -100);
  w.multiplyScalar(0.01);
  const DoubleTensor b = counting({1, 8}, -3);
  for (bool bias : {true, false})
    for (bool cl : {true, false}) {
      SCOPED_TRACE(std::string(bias ? "bias" : "no bias") +
                   (cl ? ", channels last" : ", channels first"));
      ImageNodeNet n = convNet(cl ? std::vector<int>{-1, 5, 5, 3} : std::vector<int>{-1, 3, 5, 5},
                               cl, 3, 8, bias);
      n.node->stepValidateAndInitPlainInfo();
      EXPECT_EQ(n.node->getOutputShape(),
                PlainShape(cl ? std::vector<int>{-1, 3, 3, 8} : std::vector<int>{-1, 8, 3, 3}, 0));
      // The filters have 3 * 3 * 3 * 8 = 216 values, and the bias adds one for each of the 8
      // filters.
      EXPECT_EQ(n.node->getNumParameters(), bias ? 224 : 216);
      EXPECT_EQ(n.node->getPlainWeightShapes(),
                bias ? (std::vector<std::vector<int>>{{3, 3, 3, 8}, {1, 8}})
                     : (std::vector<std::vector<int>>{{3, 3, 3, 8}}));
      EXPECT_EQ(n.node->getWeightNames().size(), bias ? 2u : 1u);
      n.node->setPlainWeight(0, w);
      if (bias)
        n.node->setPlainWeight(1, b);
      // The reference reads x channels last in both rounds, so one expected result serves both
      // orders.
      const DoubleTensor y = n.node->tcComputeForwardPlain({cl ? x : toChannelsFirst(x)});
      const DoubleTensor expected =
          directConvolution(x, w, bias ? b.getFlattened() : std::vector<double>{}, 1, 0, 0, 3, 3);
      EXPECT_LT(maxDiff(y, cl ? expected : toChannelsFirst(expected)), 1e-9);
    }
}

TEST(ConvolutionNodeTest, DepthwiseGroupsAndTheGroupRule)
{
  ImageNodeNet n = convNet({-1, 4, 4, 4}, true, 2, 4, true, 4);
  ConvolutionNode& conv = n.as<ConvolutionNode>();
  conv.stepValidateAndInitPlainInfo();
  // Grouped filters are stored as [rows, columns, filters, channels per group], unlike the [rows,
  // columns, channels, filters] of a convolution without groups.
  EXPECT_EQ(n.node->getPlainWeightShapes()[0], (std::vector<int>{2, 2, 4, 1}));
  EXPECT_EQ(n.node->getNumParameters(), 4 * 2 * 2 + 4);
  // The logical counts follow the last two sizes of the stored shape {2, 2, 4, 1}: one filter
  // spanning 4 channels, although 4 filters were configured.
  EXPECT_EQ(conv.getLogicalNumFilters(), 1);
  EXPECT_EQ(conv.getLogicalNumChannelsPerFilter(), 4);
  const DoubleTensor x = counting({1, 4, 4, 4}, -30);
  const DoubleTensor w = counting({2, 2, 4, 1}, -8);
  const DoubleTensor b = counting({1, 4});
  n.node->setPlainWeight(0, w);
  n.node->setPlainWeight(1, b);
  EXPECT_LT(maxDiff(n.node->tcComputeForwardPlain({x}),
                    directConvolution(x, w, b.getFlattened(), 1, 0, 0, 3, 3, true)),
            1e-9);

  ImageNodeNet one = convNet({-1, 4, 4, 4}, true, 2, 6, true, 1);
  one.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(one.as<ConvolutionNode>().getNumChannelsPerFilter(), 4);
  EXPECT_EQ(one.as<ConvolutionNode>().getLogicalNumFilters(), 6);

  // Groups that do not divide the channels or the filters are refused by the count.
  for (auto [filters, groups, text] :
       {std::tuple{4, 3, "3 does not divide 4 input channels"},
        std::tuple{6, 4, "4 does not divide 6 filters"}}) {
    // Three groups divide neither the 4 channels nor the 4 filters, and the message names the
    // channels, so those are reported first. Four groups pass the channels and fail on the 6
    // filters.
    ImageNodeNet bad = convNet({-1, 4, 4, 4}, true, 2, filters, true, groups);
    const PlainShape before = bad.node->getOutputShape();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { bad.node->stepValidateAndInitPlainInfo(); }),
              "In node [1] Convolution: a convolution of " + std::to_string(groups) +
                  " groups splits its input channels and its filters into that many equal "
                  "parts, and " + text);
    // Validation has to refuse before it stores anything: the output shape is as before, and the
    // shapes of filters and bias are both still empty.
    EXPECT_EQ(bad.node->getOutputShape(), before);
    EXPECT_EQ(bad.node->getPlainWeightShapes(), (std::vector<std::vector<int>>{{}, {}}));
  }

  // Counts of 0 from a malformed model are refused rather than divided by.
  for (auto [filters, groups] : {std::pair{4, 0}, std::pair{0, 1}}) {
    ImageNodeNet z = convNet({-1, 4, 4, 4}, true, 2, filters, true, groups);
    const PlainShape before = z.node->getOutputShape();
    // A different exception type from the one for counts that do not divide, so a caller can tell
    // the two refusals apart.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { z.node->stepValidateAndInitPlainInfo(); }),
              "In node [1] Convolution: " + std::to_string(filters) + " filters and " +
                  std::to_string(groups) + " groups, both must be at least 1");
    EXPECT_EQ(z.node->getOutputShape(), before);
  }
}

// Each filter of a grouped convolution reads only the channels of its group: filter f of
// g groups, filters / g to a group, reads channels (f / (filters / g)) * (channels / g)
// onwards, its weights [rows, cols, filters, channels per group].
DoubleTensor directGroupedConvolution(const DoubleTensor& x, const DoubleTensor& w,
                                      const std::vector<double>& bias, int groups)
{
  const int batch = x.getDimSize(0), rows = x.getDimSize(1), cols = x.getDimSize(2);
  const int kh = w.getDimSize(0), kw = w.getDimSize(1), filters = w.getDimSize(2),
            perGroup = w.getDimSize(3);
  // Stride 1 and no padding, as convNet sets up: 5 rows and a window of 2 give 4.
  const int outRows = rows - kh + 1, outCols = cols - kw + 1;
  DoubleTensor y({batch, outRows, outCols, filters});
  for (int b = 0; b < batch; ++b)
    for (int i = 0; i < outRows; ++i)
      for (int j = 0; j < outCols; ++j)
        for (int f = 0; f < filters; ++f) {
          // The integer division finds the filter's group. With 6 filters, 2 groups and 2 channels
          // per group, filter 4 is in group 4 / 3 = 1 and starts at channel 2. There must be at
          // least as many filters as groups, or the inner quotient is 0 and gets divided by.
          const int first = (f / (filters / groups)) * perGroup;
          // Needs a bias entry for each filter; at() throws if the vector is shorter.
          double s = bias.at(f);
          for (int r = 0; r < kh; ++r)
            for (int c = 0; c < kw; ++c)
              for (int k = 0; k < perGroup; ++k)
                s += x.at(b, i + r, j + c, first + k) * w.at(r, c, f, k);
          y.at(b, i, j, f) = s;
        }
  return y;
}

TEST(ConvolutionNodeTest, EveryGroupCountThatDividesChannelsAndFiltersComputesItsGroups)
{
  // (channels, filters, groups): several channels and filters a group, one filter a
  // group, one channel a group with two filters each, and one of each (depthwise).
  for (auto [channels, filters, groups] :
       {std::tuple{4, 6, 2}, std::tuple{6, 3, 3}, std::tuple{4, 8, 4}, std::tuple{4, 4, 4}})
    for (bool cl : {true, false}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(filters) +
                   " filters, " + std::to_string(groups) + " groups" + (cl ? "" : ", first"));
      ImageNodeNet n = convNet(cl ? std::vector<int>{-1, 5, 5, channels}
                                  : std::vector<int>{-1, channels, 5, 5},
                               cl, 2, filters, true, groups);
      ConvolutionNode& conv = n.as<ConvolutionNode>();
      conv.stepValidateAndInitPlainInfo();
      const int perGroup = channels / groups;
      EXPECT_EQ(conv.getPlainWeightShapes()[0], (std::vector<int>{2, 2, filters, perGroup}));
      // For 4 channels, 6 filters and 2 groups this is 6 * 2 * 2 * 2 + 6 = 54.
      EXPECT_EQ(conv.getNumParameters(), filters * 2 * 2 * perGroup + filters);
      // Just the last combination, 4 channels and 4 filters in 4 groups, is depthwise. With 8
      // filters in 4 groups a group also has one channel, but two filters.
      EXPECT_EQ(conv.isDepthwise(), channels == groups && filters == groups);
      const DoubleTensor x = counting({2, 5, 5, channels}, -30);
      DoubleTensor w = counting({2, 2, filters, perGroup}, -11);
      w.multiplyScalar(0.1);
      const DoubleTensor b = counting({1, filters}, -2);
      conv.setPlainWeight(0, w);
      conv.setPlainWeight(1, b);
      const DoubleTensor expected = directGroupedConvolution(x, w, b.getFlattened(), groups);
      const DoubleTensor y = conv.tcComputeForwardPlain({cl ? x : toChannelsFirst(x)});
      EXPECT_LT(maxDiff(y, cl ? expected : toChannelsFirst(expected)), 1e-9);
      // Going to the dense form and back has to return the very same values, hence the comparison
      // with exactly 0. The depthwise case is left out of this round trip.
      if (!conv.isDepthwise())
        EXPECT_EQ(maxDiff(conv.getGroupedFilters(conv.getDenseFilters(w)), w), 0);
    }
}

TEST(ConvolutionNodeTest, ScaleDescriptionAndPerFeatureFactors)
{
  ImageNodeNet n = convNet({-1, 1, 5, 5}, false, 3, 2, true);
  ConvolutionNode& conv = n.as<ConvolutionNode>();
  EXPECT_TRUE(conv.getScaleInfo().canChangeScale);
  EXPECT_EQ(conv.getScaleInfo().functionType, ScaleInfo::IDENTITY);
  EXPECT_TRUE(conv.isOutputScaleIndependentOfInputScale());
  EXPECT_TRUE(conv.absorbsPerFeatureScales());
  // One factor for each of the 2 filters. Output factors are accepted even though the node is not
  // interleaved.
  conv.updatePerFeatureScaleFactors({2, 3}, false);
  EXPECT_EQ(conv.getOutputPerFeatureScaleFactors(), (std::vector<double>{2, 3}));
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { conv.updatePerFeatureScaleFactors({5}, true); }),
      "Setting per-feature input scales is supported for convolution only in interleaved mode");
  // The refused factor must not have been stored. The same call goes through once interleaved mode
  // is on.
  EXPECT_TRUE(conv.getInputPerFeatureScaleFactors().empty());
  conv.setInterleaved(true);
  conv.updatePerFeatureScaleFactors({5}, true);
  EXPECT_EQ(conv.getInputPerFeatureScaleFactors(), std::vector<double>{5});
  EXPECT_THROW(conv.tcComputeBackwardPlain(DoubleTensor({1}), {}), std::runtime_error);
}

TEST(ConvolutionNodeTest, SaveLoadAndRefusedLoads)
{
  ImageNodeNet n = convNet({-1, 2, 6, 6}, false, 3, 4, false);
  ConvolutionNode& conv = n.as<ConvolutionNode>();
  // Unequal strides make it visible if saving or loading mixes up rows and columns.
  conv.setStrides(2, 1);
  conv.setPaddingType(1);
  conv.setInterleaved(true);
  conv.stepValidateAndInitPlainInfo();
  std::stringstream s;
  const std::streamoff size = conv.save(s);
  // save returns the number of bytes it wrote and load the number it consumed, so objects can
  // follow one another in a stream.
  EXPECT_EQ(size, (std::streamoff)s.str().size());
  auto loaded = TcNode::constructByType(CONVOLUTION_NODE);
  EXPECT_EQ(loaded->getTypeAsString(), "Convolution");
  EXPECT_EQ(loaded->load(s), size);
  const auto& l = static_cast<const ConvolutionNode&>(*loaded);
  EXPECT_EQ(l.getNumFilters(), 4);
  EXPECT_FALSE(l.getHasBias());
  EXPECT_TRUE(l.isInterleaved());
  EXPECT_EQ(l.getStrideRows(), 2);
  EXPECT_EQ(l.getPadding(), conv.getPadding());
  EXPECT_EQ(l.getConvInfo(), conv.getConvInfo());
  // The node was saved without stepInitHe, so its tile dimensions are not assigned and -1 has to
  // survive the round trip.
  EXPECT_EQ(l.getRowsDim(), -1);

  ConvolutionNode untouched;
  // Dropping 3 bytes makes the read fail close to its end. The node must still show its initial
  // values, so load may store what it has read once all of it has arrived, not field by field.
  std::istringstream cut(s.str().substr(0, s.str().size() - 3));
  EXPECT_THROW(untouched.load(cut), std::runtime_error);
  EXPECT_EQ(untouched.getNumFilters(), -1);
  EXPECT_EQ(untouched.getFilterRows(), 0);
}
