/*
 * Imports two models of ONNX's own test data from disk with the bare parser, without
 * NeuralNetPlain around it. The Neg model is also run forward through the circuit and compared
 * with its stored output, while the Relu model has to be refused. When NORVANTA_ONNX_TESTDATA_DIR
 * is not defined, a single skipped test takes their place.
 */
#include "OnnxTestModels.h"

#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/ai/tc/steps/TcComputeForwardPlain.h"

#include <gtest/gtest.h>


namespace norvanta {
namespace {

using testutil::errorOf;

#ifdef NORVANTA_ONNX_TESTDATA_DIR

std::string modelPath(const std::string& name)
{
  return std::string(NORVANTA_ONNX_TESTDATA_DIR) + "/" + name + "/model.onnx";
}

TEST(NeuralNetOnnxParserTestDataTest, NegImportsAsOnePolynomialAndPredictsItsOutput)
{
  TensorCircuit circuit;
  NeuralNetOnnxParser parser(modelPath("node/test_neg"), false, circuit, false, VERBOSITY_NONE);
  // One node for the input and one for the polynomial; the lookups of node 1 below depend on this
  // count.
  ASSERT_EQ(circuit.getNumNodes(), 2);
  const auto& poly = dynamic_cast<const PolyNode&>(circuit.getNode(1));
  EXPECT_EQ(poly.getCoeffs(), (std::vector<double>{0, -1}));

  const std::string data =
      std::string(NORVANTA_ONNX_TESTDATA_DIR) + "/node/test_neg/test_data_set_0/";
  auto input = std::make_shared<DoubleTensor>(testutil::readFloatTensor(data + "input_0.pb"));
  DoubleTensor expected = testutil::readFloatTensor(data + "output_0.pb");
  circuit.setFlags({TensorCircuit::FLAG_INIT_ARCH});
  // The forward step fills one tensor per circuit node, so index 1 holds the output of the
  // polynomial.
  std::vector<DoubleTensor> outputs(circuit.getNumNodes());
  TcComputeForwardPlain(outputs).apply(circuit, {input});
  ASSERT_EQ(outputs[1].getShape(), expected.getShape());
  for (int i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(outputs[1].at(i), expected.at(i), 1e-6);
}

TEST(NeuralNetOnnxParserTestDataTest, UnsupportedOperatorsAreReportedBeforeImport)
{
  TensorCircuit circuit;
  EXPECT_EQ(errorOf([&] {
              NeuralNetOnnxParser(modelPath("simple/test_single_relu_model"), false, circuit,
                                  false, VERBOSITY_NONE);
            }),
            "Neural network initialization from ONNX encountered the following "
            "currently-unsupported operator type(s): Relu");
  // The operator types are checked before the first node is made, so even the input layer is
  // absent.
  EXPECT_EQ(circuit.getNumNodes(), 0);
}

#else

TEST(NeuralNetOnnxParserTestDataTest, Skipped)
{
  GTEST_SKIP() << "libonnx-testdata is not installed";
}

#endif

} // namespace
} // namespace norvanta
