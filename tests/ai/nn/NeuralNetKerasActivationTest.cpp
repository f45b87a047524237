// The activation setting of a Keras layer: an activation the network cannot compute
// exactly under encryption is replaced by an approximation that the importer names with
// its range, and the plain network computes what the encrypted one does.

#include "ai/nn/EncryptedRoundTrip.h"
#include "ai/nn/KerasH5TestUtils.h"
#include "ai/nn/KerasJsonTestUtils.h"
#include "ai/nn/MockupProfile.h"
#include "ai/nn/OnnxEncryptedPredict.h"
#include "base/ScratchDir.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/nn/NeuralNetJsonParser.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/evaluator/PlainPolyApprox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Builds small Keras models as JSON text and checks which circuit nodes and warnings their
// activations lead to, then what the resulting networks predict. The first test needs only the
// architecture text, so it runs without HDF5. The others also write a weight file, load both into
// a plain network and check its predictions or its range reports, two of them against encrypted
// runs. Warnings on standard error are part of the tested behaviour, so loading and predicting are
// wrapped in captures, and each capture must be closed before the next one opens.
std::string dense(const std::string& name, int units, const std::string& activation)
{
  return kerasLayer("Dense", name,
                    "\"units\": " + std::to_string(units) +
                        ", \"use_bias\": true, \"activation\": \"" + activation + "\"");
}

// Input [null, 3], dense "d1" (4 units) with the activation given, dense "d2" (2 units)
// with its own.
std::string net(const std::string& first, const std::string& last = "linear")
{
  return kerasModel("Sequential",
                    {kerasInput("in", "[null, 3]"), dense("d1", 4, first), dense("d2", 2, last)});
}

// The network of net(first, last) with weights drawn from sines, written as Keras
// files into the working directory and read back.
struct DenseNet
{
  // Kernels are inputs by units, so the sizes chain 3 to 4 to 2 and must change together with the
  // units and input shape in net().
  DoubleTensor w1{std::vector<int>{3, 4}}, b1{std::vector<int>{4}}, w2{std::vector<int>{4, 2}},
      b2{std::vector<int>{2}};
  std::shared_ptr<NeuralNetPlain> plain = std::make_shared<NeuralNetPlain>();

  DenseNet(const ScratchDir& dir, const std::string& first, const std::string& last)
  {
    {
      // The inner scope closes the stream, so the JSON is flushed to disk before initFromFiles
      // reads it.
      std::ofstream out("m.json");
      out << net(first, last);
    }
    // Using the size as the phase gives each tensor its own repeatable values of at most 0.9 in
    // magnitude: w1 starts at 0.9 * sin(12), about -0.48, and b1 at 0.9 * sin(4), about -0.68.
    for (DoubleTensor* t : {&w1, &b1, &w2, &b2})
      for (int k = 0; k < t->size(); ++k)
        t->at(k) = 0.9 * std::sin(1.3 * k + t->size());
    writeKerasH5(dir.file("w.h5"), {{"d1", {{"kernel:0", w1}, {"bias:0", b1}}},
                                    {"d2", {{"kernel:0", w2}, {"bias:0", b2}}}});
    // Importing a relu or softmax layer prints a warning; it is swallowed here so that it does not
    // mix with the output the tests check later.
    testing::internal::CaptureStderr();
    plain->initFromFiles(PlainModelHyperParams(), {"m.json", "w.h5"});
    testing::internal::GetCapturedStderr();
  }
};

// Lists the nodes in topological order as type, space, name, so one comparison covers the kinds,
// names and order of the nodes.
std::vector<std::string> types(const TensorCircuit& tc)
{
  std::vector<std::string> res;
  for (int i : tc.getTopologicalOrder())
    res.push_back(tc.getNode(i).getTypeAsString() + " " + tc.getNode(i).getName());
  return res;
}

} // namespace

TEST(NeuralNetKerasActivationTest, EachActivationBecomesItsNodeOrIsRefused)
{
  struct Case
  {
    std::string first, last;
    std::vector<std::string> nodes;
    std::string warning;
  };
  // The input node is expected to have an empty name, which leaves the trailing space that types()
  // puts after the type.
  const std::string in = "Input ";
  const std::vector<Case> cases = {
      {"linear", "linear", {in, "Fully_Connected d1", "Fully_Connected d2"}, ""},
      {"square", "linear",
       {in, "Fully_Connected d1", "Polynomial d1/square", "Fully_Connected d2"}, ""},
      {"relu", "linear",
       {in, "Fully_Connected d1", "PolyApprox d1/relu", "Fully_Connected d2"},
       "Warning: Keras layer d1: the activation relu is replaced by the polynomial "
       "approximation reluByRoots, which holds for inputs in [-8, 8]"},
      {"linear", "softmax", {in, "Fully_Connected d1", "Fully_Connected d2"},
       "Warning: Keras layer d2: the activation softmax is left out; the network outputs its "
       "logits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " " + c.last);
    TensorCircuit tc;
    testing::internal::CaptureStderr();
    NeuralNetJsonParser::loadArchFromString(net(c.first, c.last), tc);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(types(tc), c.nodes);
    // An exact activation must import silently; for the others only the start of the message is
    // compared, so text may follow it.
    if (c.warning.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_TRUE(startsWith(err, c.warning)) << err;
  }
  // The circuit dies with the lambda, so the node is returned as a copy. The cast to a reference
  // throws if node 2, expected after the input and d1, is not a PolyApproxNode.
  const auto relu = [] {
    TensorCircuit tc;
    testing::internal::CaptureStderr();
    NeuralNetJsonParser::loadArchFromString(net("relu"), tc);
    testing::internal::GetCapturedStderr();
    return dynamic_cast<const PolyApproxNode&>(tc.getNode(2));
  }();
  EXPECT_EQ(relu.function, PolyApproxNode::FUNCTION_RELU);
  EXPECT_EQ(relu.approximationMethod, PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS);
  EXPECT_EQ(relu.getReluBound(), 8);

  // Softmax is refused here because d2 follows d1; the table above accepts it on d2, the last
  // layer.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {net("sigmoid"), "Keras layer d1 has the activation sigmoid, which has no polynomial form "
                       "here"},
      {net("softmax"), "Keras layer d1 has the activation softmax, which only an output layer "
                       "may have"},
  };
  for (const auto& [json, message] : refused) {
    TensorCircuit tc;
    testing::internal::CaptureStderr();
    const std::string err =
        errorOf<std::runtime_error>([&] { NeuralNetJsonParser::loadArchFromString(json, tc); });
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(startsWith(err, message)) << err;
  }
}

#ifdef NORVANTA_HAVE_HDF5

TEST(NeuralNetKerasActivationTest, AReluNetworkPredictsTheApproximationInPlainAsEncrypted)
{
  ScratchDir dir;
  // The softmax on d2 is left out on import, so predictions are logits and the reference below
  // ends with the second bias.
  const DenseNet n(dir, "relu", "softmax");
  const DoubleTensor &w1 = n.w1, &b1 = n.b1, &w2 = n.w2, &b2 = n.b2;
  const std::shared_ptr<NeuralNetPlain> plain = n.plain;

  // Reference: the layers by tensor operations, the activation by its approximation.
  const auto reference = [&](const DoubleTensor& x, bool exact) {
    DoubleTensor h, y;
    DoubleTensorOperators::broadcastingMatMul(x, w1, h);
    DoubleTensorOperators::broadcastingAdd(h, b1, h);
    // The same layers serve two comparisons: true ReLU shows how good the approximation is, while
    // the polynomial with bound 8, the bound the importer chose, must match the plain network
    // almost exactly.
    if (exact)
      for (int k = 0; k < h.size(); ++k)
        h.at(k) = std::max(0.0, h.at(k));
    else
      PlainPolyApprox::reluBySign15(h, 8);
    DoubleTensorOperators::broadcastingMatMul(h, w2, y);
    DoubleTensorOperators::broadcastingAdd(y, b2, y);
    return y;
  };
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{4, 3});
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 2 * std::sin(0.4 + 0.8 * k);
  testing::internal::CaptureStderr();
  const DoubleTensor got = *plain->predict({x}).at(0);
  // Nothing may be reported: inputs are at most 2 and weights at most 0.9, so the activation sees
  // at most 3 * 2 * 0.9 + 0.9 = 6.3, inside [-8, 8].
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  got.assertEquals(reference(*x, false), "approximation", 1e-12);
  // Within its range the approximation is close to ReLU.
  EXPECT_LT(maxDiff(got, reference(*x, true)), 0.1);

  const HeConfigRequirement req = HeConfigRequirement::insecure(512, 24, 40, 10);
  const std::string mode = offeredModes(*plain, req).at(0);
  // The tile sizes multiply to 16 * 16 * 2 = 512, the first number given to the requirement;
  // change them together.
  const DoubleTensor encrypted = predictEncrypted(*plain, req, mode, TTShape({16, 16, 2}), x);
  EXPECT_LT(maxDiff(encrypted, got), 1e-4);

  // Inputs that take the activation's inputs out of its range are reported by name.
  auto far = std::make_shared<DoubleTensor>(*x);
  far->multiplyScalar(50);
  testing::internal::CaptureStderr();
  plain->predict({far});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PolyApprox (d1/relu): "), std::string::npos) << err;
  EXPECT_NE(err.find("leave its range [-8, 8]"), std::string::npos) << err;
}

TEST(NeuralNetKerasActivationTest, ABatchIsCheckedForSamplesOutsideTheReluRangeBeforeEncryption)
{
  ScratchDir dir;
  // The temporary DenseNet is gone after this statement; the shared pointer keeps the network
  // alive.
  const std::shared_ptr<NeuralNetPlain> plain = DenseNet(dir, "relu", "linear").plain;
  // Four samples; then sample 2 alone is taken far out of the range.
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{4, 3});
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 2 * std::sin(0.4 + 0.8 * k);
  testing::internal::CaptureStderr();
  // With the same inputs as the test above, no sample is listed and the check itself prints
  // nothing.
  EXPECT_EQ(plain->samplesOutsideActivationRanges({x}), std::vector<int>{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto mixed = std::make_shared<DoubleTensor>(*x);
  // Only row 2, counted from zero, is scaled, so the result must be exactly {2} and the warning
  // must name sample 2 of 4.
  for (int c = 0; c < 3; ++c)
    mixed->at(2, c) *= 50;
  testing::internal::CaptureStderr();
  EXPECT_EQ(plain->samplesOutsideActivationRanges({mixed}), std::vector<int>{2});
  plain->predict({mixed});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("leave its range [-8, 8]"), std::string::npos) << err;
  EXPECT_NE(err.find("in sample 2 of the batch of 4; "), std::string::npos) << err;
  EXPECT_NE(err.find("every sample packed into the same ciphertexts as one of these is lost"),
            std::string::npos)
      << err;
}

TEST(NeuralNetKerasActivationTest, AConvolutionsReluPredictsAsPlainInEveryOfferedMode)
{
  ScratchDir dir;
  {
    // The stream must be closed by the end of this scope, before the model is read back.
    std::ofstream out("m.json");
    out << kerasModel("Sequential",
                      {kerasInput("in", "[null, 8, 8, 1]"),
                       kerasLayer("Conv2D", "c",
                                  "\"filters\": 2, \"use_bias\": true, \"kernel_size\": [3, 3], "
                                  "\"strides\": [1, 1], \"padding\": \"valid\", "
                                  "\"data_format\": \"channels_last\", \"activation\": \"relu\""),
                       kerasLayer("Flatten", "f"), dense("d", 3, "linear")});
  }
  // A 3 by 3 valid convolution turns 8 by 8 into 6 by 6; with 2 filters Flatten yields 6 * 6 * 2 =
  // 72 values, the row count of w.
  DoubleTensor k({3, 3, 1, 2}), kb({2}), w({72, 3}), b({3});
  for (DoubleTensor* t : {&k, &kb, &w, &b})
    for (int i = 0; i < t->size(); ++i)
      t->at(i) = 0.8 * std::sin(0.9 * i + t->size());
  writeKerasH5(dir.file("w.h5"), {{"c", {{"kernel:0", k}, {"bias:0", kb}}},
                                  {"d", {{"kernel:0", w}, {"bias:0", b}}}});
  auto plain = std::make_shared<NeuralNetPlain>();
  testing::internal::CaptureStderr();
  plain->initFromFiles(PlainModelHyperParams(), {"m.json", "w.h5"});
  testing::internal::GetCapturedStderr();
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 8, 8, 1});
  // Inputs are at most 1, so a convolution output is at most 9 * 0.8 + 0.8 = 8 in magnitude and
  // stays within the ReLU range. Larger inputs or weights could leave it and spoil the comparison.
  for (int i = 0; i < x->size(); ++i)
    x->at(i) = std::sin(0.3 + 0.7 * i);
  const DoubleTensor expected = *plain->predict({x}).at(0);
  const HeConfigRequirement req = HeConfigRequirement::insecure(512, 24, 40, 10);
  const std::vector<std::string> modes = offeredModes(*plain, req);
  // Without this check an empty list would skip the loop and the test would pass having compared
  // nothing.
  ASSERT_FALSE(modes.empty());
  // Rows, columns, channels, filters and the batch of two.
  for (const std::string& mode : modes) {
    // Names the mode in a failure message, since every mode is compared with the same plain
    // result.
    SCOPED_TRACE(mode);
    EXPECT_LT(maxDiff(predictEncrypted(*plain, req, mode, TTShape({8, 8, 4, 1, 2}), x), expected),
              1e-4);
  }
}

#endif
