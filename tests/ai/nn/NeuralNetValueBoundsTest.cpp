// The bounds that each layer states of its values, carried through a network from the
// range of its input (TcBoundValues), hold every value of the plain pass for inputs
// within that range, at every layer, and every value the encrypted run holds on the
// simulator, which records the largest it sees. The networks are the makers' files of
// tests/ai/nn/data, one of each kind of layer.

#include "ai/OptimizerTestUtils.h"
#include "ai/nn/EncryptedRoundTrip.h"
#include "base/CsvRows.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/steps/TcBoundValues.h"
#include "norvanta/ai/tc/steps/TcComputeForwardPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

struct BoundedNet
{
  std::string name;
  // The model's files and its inputs' file, in tests/ai/nn/data.
  std::vector<std::string> files;
  std::string inputs;
  // One input's shape, without the batch.
  std::vector<int> shape;
  // The rows whose range is recorded.
  int recorded;
};

const std::vector<BoundedNet> boundedNets = {
    {"conv", {"square_after_conv.onnx"}, "square_activation_x.csv", {1, 8, 8}, 6},
    {"batch_norm", {"square_after_batch_norm.onnx"}, "square_activation_x.csv", {1, 8, 8}, 6},
    {"average_pool", {"square_after_average_pool.onnx"}, "square_activation_x.csv", {1, 8, 8}, 6},
    {"gemm", {"square_after_gemm.onnx"}, "square_activation_x.csv", {64}, 6},
    {"matmul_add", {"square_after_matmul_add.onnx"}, "square_activation_x.csv", {64}, 6},
    {"linear_two_layers", {"skl2onnx_mlp_two_layers.onnx"}, "skl2onnx_mlp_x.csv", {64}, 6},
    {"linear_reshaped", {"skl2onnx_mlp_regressor.onnx"}, "skl2onnx_mlp_x.csv", {64}, 6},
    {"wide_square", {"wide_output_regressor.onnx"}, "wide_output_regressor_x.csv", {8}, 4},
    {"mnist_conv", {"mnist_tutorial.onnx"}, "mnist_tutorial_x.csv", {1, 28, 28}, 2},
    // A ReLU whose inputs stay within its range for a single digit recorded.
    {"relu", {"digits_relu.json", "digits_relu.h5"}, "digits_relu_batch.csv", {64}, 1},
};

std::string dataPath(const std::string& file)
{
  return std::string(NORVANTA_SOURCE_DIR) + "/tests/ai/nn/data/" + file;
}

std::shared_ptr<NeuralNetPlain> plainOf(const BoundedNet& net)
{
  auto plain = std::make_shared<NeuralNetPlain>();
  std::vector<std::string> paths;
  for (const std::string& f : net.files)
    paths.push_back(dataPath(f));
  plain->initFromFiles(PlainModelHyperParams(), paths);
  return plain;
}

std::shared_ptr<DoubleTensor> rowsOf(const std::vector<std::vector<double>>& rows,
                                     const std::vector<int>& shape)
{
  std::vector<int> full{static_cast<int>(rows.size())};
  full.insert(full.end(), shape.begin(), shape.end());
  std::vector<double> vals;
  for (const std::vector<double>& r : rows)
    vals.insert(vals.end(), r.begin(), r.end());
  auto t = std::make_shared<DoubleTensor>(full);
  t->init(vals, false);
  return t;
}

// The range of each element of the first `count` rows, and samples within it: each
// element uniform within its range, or at one of its ends.
struct Box
{
  std::vector<double> low, high;

  std::vector<std::vector<double>> samples(int count, std::mt19937& gen) const
  {
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::vector<double>> res(static_cast<size_t>(count));
    for (int s = 0; s < count; ++s)
      for (size_t k = 0; k < low.size(); ++k) {
        const double u = s % 2 == 0 ? unit(gen) : (unit(gen) < 0.5 ? 0.0 : 1.0);
        res[static_cast<size_t>(s)].push_back(low[k] + u * (high[k] - low[k]));
      }
    return res;
  }
};

Box boxOf(const std::vector<std::vector<double>>& rows, int count)
{
  Box box{rows.at(0), rows.at(0)};
  for (int r = 1; r < count; ++r)
    for (size_t k = 0; k < box.low.size(); ++k) {
      box.low[k] = std::min(box.low[k], rows.at(static_cast<size_t>(r))[k]);
      box.high[k] = std::max(box.high[k], rows.at(static_cast<size_t>(r))[k]);
    }
  return box;
}

// The tolerance of a comparison at the size of `bound`: the plain pass and the bounds
// round differently.
double slack(double bound)
{
  return 1e-9 * std::max(1.0, std::abs(bound));
}

} // namespace

class NeuralNetValueBoundsTest : public testing::TestWithParam<BoundedNet>
{
};

TEST_P(NeuralNetValueBoundsTest, EveryLayersBoundsHoldItsPlainValuesWithinTheRange)
{
  const BoundedNet& net = GetParam();
  const auto plain = plainOf(net);
  const std::vector<std::vector<double>> rows = readCsvRows(dataPath(net.inputs));
  const Box box = boxOf(rows, net.recorded);
  TcValueBounds input;
  input.low = *rowsOf({box.low}, net.shape);
  input.high = *rowsOf({box.high}, net.shape);
  const TensorCircuit& circuit = plain->getTensorCircuit();
  const TcBoundValues::Result bounds = TcBoundValues::apply(circuit, input);
  ASSERT_TRUE(bounds.bounded) << bounds.unbounded;

  std::mt19937 gen(7);
  const auto x = rowsOf(box.samples(64, gen), net.shape);
  std::vector<DoubleTensor> outputs(static_cast<size_t>(circuit.getNumNodes()));
  TcComputeForwardPlain(outputs, true).apply(circuit, {x});
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    SCOPED_TRACE(circuit.getNode(i).getTypeAndNameAsString());
    const TcValueBounds& b = *bounds.nodes.at(static_cast<size_t>(i));
    // Storage is column-major: element k of sample s lies at s + 64 k.
    const DoubleTensor& out = outputs[static_cast<size_t>(i)];
    ASSERT_EQ(64, out.getDimSize(0));
    int outside = 0;
    for (int j = 0; j < out.size(); ++j) {
      const int k = j / 64;
      const double v = out.at(j);
      if (!(v >= b.low.at(k) - slack(b.low.at(k)) && v <= b.high.at(k) + slack(b.high.at(k)) &&
            std::abs(v) <= b.largest + slack(b.largest)))
        ++outside;
    }
    EXPECT_EQ(0, outside);
    EXPECT_LE(b.largest, bounds.largest);
  }
  // The network's outputs lie within the ends stated for them.
  for (double v : plain->predict({x}).at(0)->getFlattened()) {
    EXPECT_GE(v, bounds.outputLow - slack(bounds.outputLow));
    EXPECT_LE(v, bounds.outputHigh + slack(bounds.outputHigh));
  }
}

TEST_P(NeuralNetValueBoundsTest, TheEncryptedRunHoldsNoValueBeyondTheBound)
{
  const BoundedNet& net = GetParam();
  const auto plain = plainOf(net);
  const std::vector<std::vector<double>> rows = readCsvRows(dataPath(net.inputs));
  std::vector<std::vector<double>> recorded(rows.begin(), rows.begin() + net.recorded);
  plain->recordValueRanges({rowsOf(recorded, net.shape)});
  const std::optional<ModelValueBounds> bounds = plain->getValueBounds(0);
  ASSERT_TRUE(bounds.has_value());
  ASSERT_EQ(ModelValueBounds::Holds::INPUTS_IN_RANGE, bounds->holds) << bounds->why;

  HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
  req.optimizeForBatchSize(16);
  testing::internal::CaptureStdout();
  std::optional<HeProfile> profile = HeModel::compile(*plain, req);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(profile.has_value());
  profile->setNotSecureMockup();
  const auto he = HeContext::create(profile->getContextName(), profile->getHeConfigRequirement());
  auto& simulator = dynamic_cast<MockupContext&>(*he);
  NeuralNet model(*he);
  model.encodeEncrypt(*plain, *profile);
  // Limits far past any value: the simulator records what it sees without a word.
  simulator.setMaxAllowedValues(
      std::vector<double>(static_cast<size_t>(simulator.getTopChainIndex() + 1), 1e300));

  std::mt19937 gen(11);
  const Box box = boxOf(rows, net.recorded);
  predictThroughEncoder(*he, model, rowsOf(box.samples(16, gen), net.shape));
  const std::vector<double> seen = simulator.getMaxValuesSeen();
  const double most = *std::max_element(seen.begin(), seen.end());
  EXPECT_GT(most, 0);
  EXPECT_LE(most, bounds->largest * (1 + 1e-6)) << "bound " << bounds->largest;
}

std::string boundedNetName(const testing::TestParamInfo<BoundedNet>& info)
{
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Nets, NeuralNetValueBoundsTest, testing::ValuesIn(boundedNets),
                         boundedNetName);
