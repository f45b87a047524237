// Fuzz target of the ONNX importer: a model read from bytes into a fresh tensor circuit.
// The seeds are the ONNX project's own test models, read at start-up from where
// libonnx-testdata installs them (no corpus is kept here).
//
// Selector byte: 0 the importer with the model's own batch size, 1 with a dynamic one.

#include "fuzz/FuzzTarget.h"
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"
#include "norvanta/ai/tc/TensorCircuit.h"

#include <fstream>
#include <iterator>
#include <sstream>

using namespace norvanta;
using namespace norvanta_fuzz;

namespace {

std::vector<std::string> seeds()
{
  std::vector<std::string> out;
#ifdef NORVANTA_ONNX_TESTDATA_DIR
  const char* models[] = {
      "node/test_neg",          "node/test_add",
      "node/test_mul_example",  "node/test_div_example",
      "node/test_pow_example",  "node/test_pow_bcast_scalar",
      "node/test_reciprocal",   "node/test_identity",
      "node/test_sub_bcast",    "node/test_cast_FLOAT_to_DOUBLE",
      "simple/test_single_relu_model",
      "pytorch-converted/test_Conv2d",
      "pytorch-converted/test_Conv2d_depthwise_padded",
      "pytorch-converted/test_AvgPool2d",
      "pytorch-converted/test_Linear_no_bias",
      "pytorch-converted/test_PixelShuffle",
      "pytorch-operator/test_operator_flatten",
      "pytorch-operator/test_operator_index",
      "pytorch-operator/test_operator_permute2",
      "pytorch-operator/test_operator_reduced_sum_keepdim",
      "node/test_averagepool_2d_pads",
      "node/test_unsqueeze_axis_3",
      "node/test_shape_example",
      "node/test_flatten_axis1",
  };
  for (const char* model : models) {
    std::ifstream in(std::string(NORVANTA_ONNX_TESTDATA_DIR) + "/" + model + "/model.onnx",
                     std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!bytes.empty())
      out.push_back(withSelector(out.size() % 2, bytes));
  }
#endif
  return out;
}

bool loadOne(const std::string& input)
{
  if (input.empty())
    return false;
  const bool fixedBatch = static_cast<unsigned char>(input[0]) % 2 == 0;
  std::istringstream in(input.substr(1));
  TensorCircuit circuit;
  NeuralNetOnnxParser parser(in, fixedBatch, circuit, false, VERBOSITY_NONE);
  // An imported circuit is whole.
  circuit.assertIntegrity();
  return true;
}

} // namespace

FuzzTarget norvanta_fuzz::makeFuzzTarget() { return {seeds, loadOne}; }
