#include "ai/tc/steps/PreparedNet.h"

#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/ai/tc/nodes/BatchNormNode.h"
#include "norvanta/ai/tc/nodes/ConcatNode.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/ai/tc/steps/StepClearConfidentialInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

std::shared_ptr<TcNode> dense(PreparedNet& n, const std::shared_ptr<TcNode>& in, int outputs)
{
  auto fc = n.add(FULLY_CONNECTED_NODE, {in});
  PreparedNet::as<FcNode>(fc).setNumOutputs(outputs);
  return fc;
}

std::shared_ptr<TcNode> square(PreparedNet& n, const std::shared_ptr<TcNode>& in)
{
  auto sq = n.add(POLY_NODE, {in});
  PreparedNet::as<PolyNode>(sq).setActivationType(PolyNode::squareActivation);
  return sq;
}

// Rows of [-1, 16] in the layout of a dense network, a full tile of them as the dry runs
// lay them out.
void layRows(PreparedNet& n)
{
  const int batch = n.he->slotCount() / 128;
  n.layInput({1, -1, 0}, shapeOf({TTDim(16, 16), TTDim(1, 8), TTDim(batch, batch)}));
}

// input [-1, 16] -> dense 8 -> square -> dense 4
void denseNet(PreparedNet& n)
{
  layRows(n);
  square(n, dense(n, n.input, 8));
  dense(n, n.tc.getLastNodeInTopologicalOrderSharedPtr(), 4);
}

// input [-1, 16] at scale 1/4 -> dense 16 -> add(dense, input) -> square: the dense
// layer's output scale is lowered to the input's.
void residualBlock(PreparedNet& n)
{
  layRows(n);
  n.input->getOutputMetadata().scaleFactor = 0.25;
  auto fc = dense(n, n.input, 16);
  square(n, n.add(ADD_BINARY_NODE, {fc, n.input}));
}

// input [-1, 16] at scale 1/4 -> {dense 8, the input} -> concatenation of the features
// -> square: the dense branch is lowered to the input's scale.
void twoBranches(PreparedNet& n)
{
  layRows(n);
  n.input->getOutputMetadata().scaleFactor = 0.25;
  auto cat = n.add(CONCAT_NODE, {dense(n, n.input, 8), n.input});
  PreparedNet::as<ConcatNode>(cat).setAxis(1);
  square(n, cat);
}

// input [-1, 1, 8, 8] -> convolution 3x3 of 4 filters -> batch normalisation -> 2x2
// pooling -> flatten -> dense 3 -> square -> dense 2, interleaved as the builder sets it, the
// normalisation handing its factors back to the convolution.
void convNet(PreparedNet& n)
{
  n.tc.getConfig().mode = NeuralNetModes::getRegularName(5);
  // Plain normalisation factors, which the normalisation may hand back to the convolution.
  n.tc.getConfig().plainBatchNormInEncryptedNn = true;
  const int batch = n.he->slotCount() / 256;
  n.layInput({2, 3, 1, -1, 0},
             shapeOf({interleavedDim(8, 8), interleavedDim(8, 8), interleavedDim(1, 1), TTDim(1, 4),
                      interleavedDim(batch, batch)}));
  auto conv = n.add(CONVOLUTION_NODE, {n.input});
  auto& c = PreparedNet::as<ConvolutionNode>(conv);
  c.setWindow(3, 3);
  c.setStrides(1, 1);
  c.setPaddingType(1);
  c.setNumFilters(4);
  c.setInterleaved(true);
  auto bn = n.add(BATCH_NORM_NODE, {conv});
  PreparedNet::as<BatchNormNode>(bn).setAxis(1);
  PreparedNet::as<BatchNormNode>(bn).setEpsilon(0.5);
  // The builder lets it do so once the circuit is packed.
  n.afterPacking = [bn] { bn->setPerFeatureScalesPropagation(BACKWARD_PROPAGATION); };
  auto pool = n.add(AVERAGE_POOLING_NODE, {bn});
  PreparedNet::as<AveragePoolingNode>(pool).setWindow(2, 2);
  PreparedNet::as<AveragePoolingNode>(pool).setStrides(2, 2);
  auto fc = dense(n, n.add(FLATTEN_NODE, {pool}), 3);
  PreparedNet::as<FcNode>(fc).setInterleaved(true);
  dense(n, square(n, fc), 2);
}

struct Network
{
  const char* name;
  std::function<void(PreparedNet&)> build;
  std::vector<int> inputShape;
  // Per-feature factors travel between nodes.
  bool perFeature;
};

const std::vector<Network> networks = {
    {"Dense", denseNet, {-1, 16}, false},
    {"ResidualBlock", residualBlock, {-1, 16}, false},
    {"TwoBranches", twoBranches, {-1, 16}, false},
    {"Convolutional", convNet, {-1, 1, 8, 8}, true},
};

// Every edge carries one scale and one list of per-feature factors, and the two inputs of
// every additive node one scale. Returns the number of edges with per-feature factors.
int expectScalesAgree(const TensorCircuit& tc)
{
  int perFeatureEdges = 0;
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const TcNode& node = tc.getNode(i);
    for (size_t j = 0; j < node.getInputNodes().size(); ++j) {
      const TcNode& producer = *node.getInputNodes()[j];
      EXPECT_DOUBLE_EQ(producer.getOutputScaleFactor(),
                       node.getInputScaleFactor(static_cast<int>(j)))
          << node.getStringId() << " input " << j;
      EXPECT_EQ(producer.getOutputPerFeatureScaleFactors(), node.getInputPerFeatureScaleFactors())
          << node.getStringId() << " input " << j;
      perFeatureEdges += node.getInputPerFeatureScaleFactors().empty() ? 0 : 1;
    }
    if (node.getInputNodes().size() == 2 && !node.isMultiplicativeBinaryOp())
      EXPECT_DOUBLE_EQ(node.getInputScaleFactor(0), node.getInputScaleFactor(1))
          << node.getStringId();
  }
  return perFeatureEdges;
}

// Prepares the network as the encrypted network does and checks its encrypted outputs
// against the plain pass; with reruns, also after clearing and after saving and loading.
void expectPreparedRunsLikePlain(std::shared_ptr<HeContext> he, const Network& net, double eps,
                                 bool reruns)
{
  PreparedNet n(he, net.inputShape);
  net.build(n);
  n.validate();
  n.randomWeights();
  n.prepare();
  EXPECT_EQ(expectScalesAgree(n.tc) > 0, net.perFeature);
  // A full tile of samples, valued in [-0.5, 0.5).
  std::vector<int> batch = net.inputShape;
  batch[0] = n.input->getOutputMetadata().ttShape.getDim(*n.net.mode.inputsBatchDim).getTileSize();
  DoubleTensor x = counting(batch);
  x.addScalar(-0.5 * x.size() - 1);
  x.multiplyScalar(1.0 / x.size());
  const DoubleTensor plain = n.runPlain(x);
  const DoubleTensor got = n.runHe(x);
  ASSERT_EQ(got.getShape(), plain.getShape());
  EXPECT_LT(maxDiff(got, plain), eps);
  if (!reruns)
    return;

  StepClearConfidentialInfo().apply(n.tc);
  EXPECT_LT(maxDiff(n.runHe(x), got), eps);

  std::stringstream saved;
  n.tc.save(saved);
  TensorCircuit loaded;
  n.net.own(loaded);
  loaded.setHeContext(*he);
  loaded.load(saved);
  EXPECT_LT(maxDiff(n.runHe(x, &loaded), got), eps);
}

class PreparedNetworksTest : public ::testing::TestWithParam<Network>
{};

} // namespace

TEST_P(PreparedNetworksTest, RunsLikeThePlainPassOnTheSimulator)
{
  const int slots = GetParam().inputShape.size() == 2 ? 256 : 512;
  expectPreparedRunsLikePlain(mockup(slots, 14), GetParam(), 1e-6, true);
}

INSTANTIATE_TEST_SUITE_P(Networks, PreparedNetworksTest, ::testing::ValuesIn(networks),
                         [](const ::testing::TestParamInfo<Network>& info) {
                           return std::string(info.param.name);
                         });

// The one real run: the network that goes through the most node kinds.
TEST(PreparedNetworksUnderEncryptionTest, TheConvolutionalNetworkRunsLikeThePlainPassUnderLattigo)
{
  if (!HeContext::isRegisteredHeContext("Lattigo_CKKS"))
    GTEST_SKIP() << "lattigo is not in this build";
  expectPreparedRunsLikePlain(
      HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(512, 9, 40, 10)),
      networks.back(), 1e-3, true);
}
