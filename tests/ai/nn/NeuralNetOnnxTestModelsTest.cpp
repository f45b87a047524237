/*
 * Runs the single-input models of ONNX's test data whose operator types the parser knows and sorts
 * each into a match, a refusal or a difference from the stored output. supportedModels() finds the
 * candidates, run() loads and predicts each one, and the test holds the results against lists of
 * models that must match, must be refused or are known to differ. A model on none of the lists may
 * match or be refused, but it may not give a wrong answer. A second test predicts one convolution
 * model under encryption. All of it is compiled only where the test data is available.
 */
#include "OnnxEncryptedPredict.h"
#include "OnnxTestModels.h"

#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/base/PrintUtils.h"
#include "base/CapturedWarnings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

namespace norvanta {
namespace {

#ifdef NORVANTA_ONNX_TESTDATA_DIR

namespace fs = std::filesystem;

enum class Outcome
{
  Match,
  // An exception while loading or while predicting; both count as declining the model rather than
  // answering wrongly.
  Refused,
  // A wrong shape or value, and also stored tensors that cannot be read, so that such a model
  // fails the test instead of passing as refused.
  Differs,
};

struct Result
{
  Outcome outcome;
  // The exception's text, or the first mismatch found; empty for a match.
  std::string detail;
  // Left empty by run() and filled by the caller with the warnings captured meanwhile.
  std::string printed = "";
};

const std::string root = std::string(NORVANTA_ONNX_TESTDATA_DIR) + "/";

// Looks at operator types only, so a model that passes can still be refused for its attributes or
// shapes. A file that does not parse counts as unsupported and is left out.
bool onlySupportedOperators(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  onnx::ModelProto model;
  if (!model.ParseFromIstream(&in))
    return false;
  const auto& ops = NeuralNetOnnxParser::getParseOperations();
  for (const onnx::NodeProto& node : model.graph().node())
    if (ops.count(node.op_type()) == 0)
      return false;
  return true;
}

// The models of the test data whose operators are all imported, as "folder/name".
std::vector<std::string> supportedModels()
{
  std::vector<std::string> names;
  for (const std::string folder : {"node", "pytorch-converted", "pytorch-operator", "simple"})
    for (const auto& entry : fs::directory_iterator(root + folder)) {
      const std::string name = folder + "/" + entry.path().filename().string();
      const std::string path = root + name + "/model.onnx";
      if (fs::exists(path) && onlySupportedOperators(path))
        names.push_back(name);
    }
  // Directory iteration has no defined order; sorting makes the models run in the same order
  // everywhere.
  std::sort(names.begin(), names.end());
  return names;
}

// Accepts a small absolute or a small relative error, whichever is wider: near 0 the limit is
// 1e-5, while for an expected 100 it is 0.01. A NaN fails both comparisons and so never counts as
// close.
bool close(double got, double expected)
{
  const double diff = std::fabs(got - expected);
  return diff <= 1e-5 || diff <= 1e-4 * std::fabs(expected);
}

// Imports the model through the framework and predicts its first stored input.
Result run(const std::string& name)
{
  NeuralNetPlain net;
  PlainModelHyperParams hp;
  try {
    net.initFromFiles(hp, {root + name + "/model.onnx"});
  } catch (const std::exception& e) {
    // Checked for each refused model: a load that throws must not leave a network that claims to
    // be initialized.
    EXPECT_FALSE(net.isInitialized()) << name;
    return {Outcome::Refused, e.what()};
  }
  const std::string data = root + name + "/test_data_set_0/";
  DoubleTensor input;
  DoubleTensor expected;
  try {
    input = testutil::readFloatTensor(data + "input_0.pb");
    expected = testutil::readFloatTensor(data + "output_0.pb");
  } catch (const std::exception& e) {
    return {Outcome::Differs, e.what()};
  }
  std::shared_ptr<const DoubleTensor> got;
  try {
    got = net.predict({std::make_shared<const DoubleTensor>(input)}).at(0);
  } catch (const std::exception& e) {
    return {Outcome::Refused, std::string("prediction: ") + e.what()};
  }
  // Equal shapes also mean equal element counts, which the loop below needs, since it indexes both
  // vectors by the size of the first.
  if (got->getShape() != expected.getShape())
    return {Outcome::Differs, "shape " + PrintUtils::toString(got->getShape(), false, true)};
  std::vector<double> a = got->getFlattened(false);
  std::vector<double> b = expected.getFlattened(false);
  for (size_t i = 0; i < a.size(); ++i)
    if (!close(a[i], b[i]))
      return {Outcome::Differs, "element " + std::to_string(i) + ": " + std::to_string(a[i]) +
                                    " instead of " + std::to_string(b[i])};
  return {Outcome::Match, ""};
}

TEST(NeuralNetOnnxTestModelsTest, EverySupportedModelMatchesOrIsRefused)
{
  // These have to import and predict correctly; a refusal, acceptable for an unlisted model, is a
  // failure here.
  const std::vector<std::string> mustMatch = {
      "pytorch-converted/test_Conv2d",
      "pytorch-converted/test_Conv2d_no_bias",
      "pytorch-converted/test_Conv2d_padding",
      "pytorch-converted/test_Conv2d_strided",
      "pytorch-converted/test_Conv2d_depthwise",
      "pytorch-converted/test_Conv2d_depthwise_padded",
      "pytorch-converted/test_Conv2d_depthwise_strided",
      "pytorch-converted/test_Conv2d_groups",
      "pytorch-converted/test_Linear_no_bias",
      "pytorch-converted/test_AvgPool1d",
      "pytorch-converted/test_AvgPool1d_stride",
      "pytorch-converted/test_AvgPool2d",
      "pytorch-converted/test_AvgPool2d_stride",
      "pytorch-operator/test_operator_conv",
      "pytorch-operator/test_operator_flatten",
      "pytorch-operator/test_operator_reduced_mean",
      "pytorch-operator/test_operator_reduced_mean_keepdim",
      "pytorch-operator/test_operator_reduced_sum",
      "pytorch-operator/test_operator_reduced_sum_keepdim",
      "node/test_flatten_axis1",
      "node/test_flatten_default_axis",
      "node/test_reduce_mean_do_not_keepdims_example",
      "node/test_reduce_mean_do_not_keepdims_random",
      "node/test_reduce_mean_keepdims_example",
      "node/test_reduce_mean_keepdims_random",
      "node/test_reduce_mean_negative_axes_keepdims_example",
      "node/test_reduce_mean_negative_axes_keepdims_random",
      "node/test_unsqueeze_axis_3",
      "node/test_averagepool_2d_default",
      "node/test_averagepool_2d_strides",
      "node/test_averagepool_2d_pads_count_include_pad",
  };
  // Maps a model to a fragment of the reason it is refused for, so that a refusal for some other
  // cause does not pass.
  const std::map<std::string, std::string> mustRefuse = {
      {"pytorch-converted/test_Linear", "includes an unknown attribute: \"broadcast \""},
      {"pytorch-converted/test_Conv2d_dilated",
       "includes an attribute \"dilations\" for which the only value currently supported is "},
      {"node/test_averagepool_1d_default",
       "AveragePooling2D layer kernel_shape should contain 2 integers, 1 found"},
      {"pytorch-operator/test_operator_view", "Expecting the NN input to be at least 2D"},
      {"node/test_reduce_mean_default_axes_keepdims_example", "could not detect"},
      {"node/test_reduce_mean_default_axes_keepdims_random", "could not detect"},
      // The Slice keeps the whole batch, and a dynamic batch dimension never has size 1.
      {"pytorch-operator/test_operator_index",
       "Illegal axis 0 for squeeze with input  [0]=-1  [1]=1, dimension size is not 1"},
  };
  // These models have to keep differing: should one begin to match or be refused, the test fails
  // and the entry has to go. The text is only printed with a failure.
  const std::map<std::string, std::string> knownDifferences = {
      {"node/test_averagepool_2d_pads",
       "the stored output excludes the pads from the average; the pool includes them"},
      {"node/test_averagepool_2d_precomputed_pads",
       "the stored output excludes the pads from the average; the pool includes them"},
  };

  std::map<std::string, Result> results;
  for (const std::string& name : supportedModels()) {
    // Lives for one model only, so the captured text belongs to that model and not to its
    // neighbours.
    CapturedWarnings warnings;
    Result result = run(name);
    result.printed = warnings.text;
    results.emplace(name, result);
  }

  for (const std::string& name : mustMatch) {
    // Guards the at() calls below, and also fails when a listed model is no longer found or one of
    // its operators is no longer supported.
    ASSERT_EQ(results.count(name), 1u) << name;
    EXPECT_EQ(results.at(name).outcome, Outcome::Match) << name << ": " << results.at(name).detail;
  }
  for (const auto& [name, text] : mustRefuse) {
    ASSERT_EQ(results.count(name), 1u) << name;
    EXPECT_EQ(results.at(name).outcome, Outcome::Refused) << name;
    EXPECT_NE(results.at(name).detail.find(text), std::string::npos)
        << name << ": " << results.at(name).detail;
  }
  // The padded pooling is not refused although its result differs from the stored one, so the user
  // has to be told by a warning at the start of the printed text.
  const std::string& warning = results.at("node/test_averagepool_2d_pads").printed;
  EXPECT_EQ(warning.rfind("Warning: AveragePooling2D node ", 0), 0u) << warning;
  for (const auto& [name, result] : results) {
    if (knownDifferences.count(name) > 0)
      EXPECT_EQ(result.outcome, Outcome::Differs)
          << name << " (" << knownDifferences.at(name) << ")";
    else
      EXPECT_NE(result.outcome, Outcome::Differs) << name << ": " << result.detail;
  }
}

TEST(NeuralNetOnnxTestModelsTest, TheConv2dModelPredictsEncryptedAsStored)
{
  const std::string dir = root + "pytorch-converted/test_Conv2d/";
  NeuralNetPlain plain;
  plain.initFromFiles(PlainModelHyperParams(), {dir + "model.onnx"});
  // The layout used below has 4 * 8 * 8 * 4 * 2 = 2048 slots, the first number given here; the two
  // have to be changed together.
  const HeConfigRequirement req = HeConfigRequirement::insecure(2048, 12, 40, 10);
  const std::vector<std::string> modes = testutil::offeredModes(plain, req);
  auto x = std::make_shared<const DoubleTensor>(
      testutil::readFloatTensor(dir + "test_data_set_0/input_0.pb"));
  const DoubleTensor expected = testutil::readFloatTensor(dir + "test_data_set_0/output_0.pb");
  // Channels, rows, columns, filters and batch, as the interleaved modes pack an image.
  for (const std::string mode : {"regular_5D", "conv_inter_ext_size_plan_5D"}) {
    // The mode has to be among those offered for this network before it is tried, so a mode that
    // is dropped shows up here by name.
    ASSERT_NE(std::find(modes.begin(), modes.end(), mode), modes.end()) << mode;
    const DoubleTensor got =
        testutil::predictEncrypted(plain, req, mode, TTShape({4, 8, 8, 4, 2}), x);
    // Stops on a wrong shape, since the loop below reads the expected tensor by the indices of the
    // predicted one.
    ASSERT_EQ(got.getShape(), expected.getShape());
    for (int i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got.at(i), expected.at(i), 1e-4) << mode << " " << i;
  }
}

#endif

} // namespace
} // namespace norvanta
