#include "ai/tc/steps/PreparedNet.h"

#include "norvanta/ai/nn/NeuralNetModes.h"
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

// input [-1, 16] -> dense 16 -> add(dense, input) -> square
void residualBlock(PreparedNet& n)
{
  layRows(n);
  auto fc = dense(n, n.input, 16);
  square(n, n.add(ADD_BINARY_NODE, {fc, n.input}));
}

// input [-1, 16] -> {dense 8, dense 8} -> concatenation of the features -> square
void twoBranches(PreparedNet& n)
{
  layRows(n);
  auto cat = n.add(CONCAT_NODE, {dense(n, n.input, 8), dense(n, n.input, 8)});
  PreparedNet::as<ConcatNode>(cat).setAxis(1);
  square(n, cat);
}

// input [-1, 1, 8, 8] -> convolution 3x3 of 4 filters -> batch normalisation -> 2x2
// pooling -> flatten -> dense 3 -> square -> dense 2, interleaved as the builder sets it.
void convNet(PreparedNet& n)
{
  n.tc.getConfig().mode = NeuralNetModes::getRegularName(5);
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
  bn->setPerFeatureScalesPropagation(NO_PROPAGATION);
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
};

const std::vector<Network> networks = {
    {"Dense", denseNet, {-1, 16}},
    {"ResidualBlock", residualBlock, {-1, 16}},
    {"TwoBranches", twoBranches, {-1, 16}},
    {"Convolutional", convNet, {-1, 1, 8, 8}},
};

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

TEST_P(PreparedNetworksTest, RunsLikeThePlainPassUnderLattigo)
{
  if (!HeContext::isRegisteredHeContext("Lattigo_CKKS"))
    GTEST_SKIP() << "lattigo is not in this build";
  expectPreparedRunsLikePlain(
      HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(512, 9, 40, 10)), GetParam(),
      1e-3, false);
}

INSTANTIATE_TEST_SUITE_P(Networks, PreparedNetworksTest, ::testing::ValuesIn(networks),
                         [](const ::testing::TestParamInfo<Network>& info) {
                           return std::string(info.param.name);
                         });
