/*
 * Loads ONNX models through NeuralNetPlain, from streams and from files, and compares its plain
 * predictions with known values. The parser's errors reach the caller behind prefixes that the
 * network adds, and a failed load has to leave the network uninitialized. The test on the ONNX
 * test data is compiled only where that data is available.
 */
#include "OnnxTestModels.h"

#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace norvanta {
namespace {

using testutil::errorOf;
using testutil::OnnxModelBuilder;

// With fixedBatch the network keeps the batch size written in the model; by default the batch
// dimension stays open.
PlainModelHyperParams params(bool fixedBatch = false)
{
  PlainModelHyperParams hp;
  hp.setModelSpecifiedFixedBatchSize(fixedBatch);
  return hp;
}

// Put in front of the parser's own message by the network's initialization.
const std::string failed = "Neural network architecture initialization from ONNX failed: ";

TEST(NeuralNetOnnxPlainTest, AStreamedModelPredictsAndARefusedOneLeavesTheNetworkEmpty)
{
  OnnxModelBuilder b;
  b.input("x", {1, 2}).scalar("h", 0.5f).scalar("one", 1);
  b.node("Mul", {"x", "h"}, "a");
  b.node("Add", {"a", "one"}, "y");
  const std::string good = b.bytes();
  // One input is a real model cut short, the other was never a model; both have to end in the same
  // parse error.
  const std::vector<std::string> refused = {good.substr(0, good.size() - 2), "not a model"};

  // The same object goes through both refusals and is then initialized for good, so a failed init
  // must not block a later one.
  NeuralNetPlain net;
  for (const std::string& bytes : refused) {
    auto in = std::make_shared<std::istringstream>(bytes);
    EXPECT_EQ(errorOf([&] { net.init(params(), {in}, {"m.onnx"}); }),
              failed + "Failed to parse ONNX model from a stream");
    EXPECT_FALSE(net.isInitialized());
    EXPECT_EQ(net.getTensorCircuit().getNumNodes(), 0);
  }
  net.init(params(), {std::make_shared<std::istringstream>(good)}, {"m.onnx"});
  DoubleTensor x({3, 2});
  x.init(std::vector<double>{1, 2, 3, 4, 5, 6}, false);
  auto out = net.predict({std::make_shared<const DoubleTensor>(x)});
  // The network computes 0.5x + 1, so 1 becomes 1.5 and 6 becomes 4. Three rows are accepted
  // although the model declares a batch of 1, because the batch is not fixed.
  EXPECT_EQ(out.at(0)->getFlattened(false), (std::vector<double>{1.5, 2, 2.5, 3, 3.5, 4}));
}

// A weight that is NaN, infinite or beyond the single-precision range would load and make
// the plain prediction NaN or infinite; it is refused at load, naming its layer and tensor.
TEST(NeuralNetOnnxPlainTest, WeightsOutsideTheSinglePrecisionRangeAreRefusedAtLoad)
{
  const double inf = std::numeric_limits<double>::infinity();
  const auto model = [](double value) {
    OnnxModelBuilder b;
    b.input("x", {1, 2});
    // DOUBLE, so that values beyond the single-precision range can be written at all.
    onnx::TensorProto* w = b.graph->add_initializer();
    w->set_name("w");
    w->set_data_type(onnx::TensorProto::DOUBLE);
    w->add_dims(2);
    w->add_dims(2);
    // The values fill the 2x2 weight row by row, so the third one, the value under test, is the
    // entry at [1, 0] that the error has to name.
    for (double v : {1.0, 0.5, value, 2.0})
      w->add_double_data(v);
    b.node("MatMul", {"x", "w"}, "y", "dense");
    return std::make_shared<std::istringstream>(b.bytes());
  };
  // 1e308 and -3.5e38 are finite as doubles but lie beyond the largest float, about 3.4e38, so a
  // check for finiteness alone would let them through.
  for (double bad : {std::nan(""), inf, -inf, 1e308, -3.5e38}) {
    NeuralNetPlain net;
    const std::string error = errorOf([&] { net.init(params(), {model(bad)}, {"m.onnx"}); });
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_TRUE(error.rfind(failed + "layer ", 0) == 0) << error;
    EXPECT_NE(error.find(": the entry at [1, 0] is "), std::string::npos) << error;
    EXPECT_NE(error.find("a weight must be a finite number within the single-precision range"),
              std::string::npos)
        << error;
    EXPECT_FALSE(net.isInitialized());
  }
  // The largest float is a weight like any other.
  NeuralNetPlain net;
  net.init(params(), {model(std::numeric_limits<float>::max())}, {"m.onnx"});
  EXPECT_TRUE(net.isInitialized());
}

#ifdef NORVANTA_ONNX_TESTDATA_DIR

TEST(NeuralNetOnnxPlainTest, TheOnnxTestModelsImportThroughTheFramework)
{
  const std::string dir = std::string(NORVANTA_ONNX_TESTDATA_DIR) + "/";
  // The model declares the input shape {3, 4, 5}; the first dimension stays 3 when the batch is
  // fixed and becomes -1 otherwise, with the same prediction.
  for (bool fixed : {false, true}) {
    NeuralNetPlain net;
    net.initFromFiles(params(fixed), {dir + "node/test_neg/model.onnx"});
    const TensorCircuit& circuit = net.getTensorCircuit();
    ASSERT_EQ(circuit.getNumNodes(), 2);
    EXPECT_EQ(dynamic_cast<const PolyNode&>(circuit.getNode(1)).getCoeffs(),
              (std::vector<double>{0, -1}));
    EXPECT_EQ(circuit.getNode(0).getOutputShape().getShape(),
              (std::vector<int>{fixed ? 3 : -1, 4, 5}));
    const std::string data = dir + "node/test_neg/test_data_set_0/";
    DoubleTensor expected = testutil::readFloatTensor(data + "output_0.pb");
    auto out = net.predict(
        {std::make_shared<const DoubleTensor>(testutil::readFloatTensor(data + "input_0.pb"))});
    out.at(0)->assertEquals(expected, "neg", 1e-6);
  }

  NeuralNetPlain relu;
  // Loading from files wraps the message once more: the kind of model goes in front and the file's
  // path at the end.
  EXPECT_EQ(errorOf([&] {
              relu.initFromFiles(params(), {dir + "simple/test_single_relu_model/model.onnx"});
            }),
            "Cannot load the NeuralNetPlain model: " + failed +
                "Neural network initialization from ONNX encountered the following "
                "currently-unsupported operator type(s): Relu (file " + dir +
                "simple/test_single_relu_model/model.onnx)");
  EXPECT_FALSE(relu.isInitialized());
}

#endif

} // namespace
} // namespace norvanta
