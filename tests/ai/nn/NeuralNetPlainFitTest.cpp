/*
 * Trains small Keras networks from random weights and checks what NeuralNetPlain does batch by
 * batch. Calling fit splits the samples into batches and runs a forward step, a loss gradient, a
 * backward pass and a weight update for each. The tests follow this through the printed messages,
 * through the outputs and gradients kept per node, and through the loss before and after. Networks
 * whose messages are counted are made verbose, and keeping the layer outputs is switched on before
 * fit is called.
 */
#include "ai/StubPlainModel.h"
#include "ai/nn/DenseTestNet.h"
#include "base/ScratchDir.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/nn/NeuralNetPlain.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

using Tensors = std::vector<std::shared_ptr<const DoubleTensor>>;

// Holds a copy, so later changes to the caller's tensor do not reach the network's input.
std::shared_ptr<const DoubleTensor> shared(const DoubleTensor& t)
{
  return std::make_shared<const DoubleTensor>(t);
}

// A trainable network from Keras JSON with random weights in [-0.5, 0.5].
std::unique_ptr<NeuralNetPlain> trainable(const std::string& json, std::optional<int> batchSize,
                                          bool verbose = false)
{
  // Lives until the function returns, so the directory is still there when the network reads its
  // file.
  ScratchDir dir;
  {
    // The inner scope closes the stream, which flushes the text to the file before initFromFiles
    // opens it.
    std::ofstream out("m.json");
    out << json;
  }
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  hp.setTrainable(true);
  hp.setVerbose(verbose);
  // An empty optional is passed on as it is and makes fit take one sample at a time.
  hp.fitHyperParams.setFitBatchSize(batchSize);
  hp.fitHyperParams.setLearningRate(0.05);
  auto net = std::make_unique<NeuralNetPlain>();
  net->initFromFiles(hp, {"m.json"});
  return net;
}

// Averages the squared differences over all elements. The tensors need at least one element, since
// the sum is divided by their size.
double mse(const DoubleTensor& a, const DoubleTensor& b)
{
  DoubleTensor d = a;
  d.elementSub(b);
  double s = 0;
  for (int i = 0; i < d.size(); ++i)
    s += d.at(i) * d.at(i);
  return s / d.size();
}

// The outputs of the network on x, through the one-batch forward step.
DoubleTensor outputOf(const NeuralNetPlain& net, const DoubleTensor& x)
{
  // The forward step stores results by node index, so there is one slot per node and the last
  // node's slot is the network's output.
  std::vector<DoubleTensor> outputs(net.getTensorCircuit().getNumNodes());
  net.fitForwardPass(outputs, x);
  return outputs.at(net.getTensorCircuit().getLastNodeIndex());
}

// Counts overlapping matches too, because the search resumes one character after the previous
// match: "aa" is found twice in "aaa".
int count(const std::string& text, const std::string& what)
{
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

} // namespace

TEST(NeuralNetPlainFitTest, TrainingRunsBatchByBatchAndLowersTheLoss)
{
  const DenseTestNet ref;
  auto net = trainable(ref.json, 32, true);
  const DoubleTensor x = patterned({100, 3}, 5);
  // Labels that a network of this shape can reach: those of the reference weights.
  const DoubleTensor y = ref.forward(x);
  // Has to be measured before fit, which changes the weights in place.
  const double before = mse(outputOf(*net, x), y);

  net->setSaveLayersOutputs(true);
  testing::internal::CaptureStdout();
  // 100 samples in batches of 32 give batches of 32, 32, 32 and 4, so five epochs make 5 * 4 = 20
  // passes and as many updates.
  for (int epoch = 0; epoch < 5; ++epoch)
    net->fit({shared(x), shared(y)});
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(printed, "Training pass"), 20);
  EXPECT_EQ(count(printed, "********** Updating plain weights using gradients **********"), 20);
  EXPECT_LT(mse(outputOf(*net, x), y), before);

  // The kept outputs and gradients are those of the last batch, of 4 samples.
  const int numNodes = net->getTensorCircuit().getNumNodes();
  // The lists are indexed like the circuit: entry 0 belongs to the input and entry 1 to the first
  // dense layer, whose kernel is 3 by 4.
  ASSERT_EQ(net->getLayersOutputs().size(), static_cast<size_t>(numNodes));
  EXPECT_EQ(net->getLayersOutputs().at(0).getShape(), (std::vector<int>{4, 3}));
  EXPECT_EQ(net->getLayersInGradients().size(), static_cast<size_t>(numNodes));
  EXPECT_EQ(net->getLayersWeightsGradients().size(), static_cast<size_t>(numNodes));
  // The input node is neither differentiated nor updated.
  EXPECT_TRUE(net->getLayersInGradients().at(0).empty());
  EXPECT_EQ(net->getLayersWeightsGradients().at(1).at(0).getShape(), (std::vector<int>{3, 4}));
}

TEST(NeuralNetPlainFitTest, TheLossGradientIsTheDerivativeOfTheMeanSquaredError)
{
  auto net = trainable(DenseTestNet().json, std::nullopt, true);
  const DoubleTensor x = patterned({4, 3}, 6);
  std::vector<DoubleTensor> outputs(net->getTensorCircuit().getNumNodes());
  net->fitForwardPass(outputs, x);
  const DoubleTensor out = outputs.at(net->getTensorCircuit().getLastNodeIndex());

  DoubleTensor gradient;
  testing::internal::CaptureStdout();
  // The labels are the outputs themselves, so each difference is exactly zero and neither the
  // printed loss nor the gradient needs a tolerance.
  net->fitComputeLossGradient(gradient, outputs, out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Current loss: 0\n");
  for (int i = 0; i < gradient.size(); ++i)
    EXPECT_EQ(gradient.at(i), 0);

  const DoubleTensor labels = patterned({4, 1}, 7);
  testing::internal::CaptureStdout();
  net->fitComputeLossGradient(gradient, outputs, labels);
  testing::internal::GetCapturedStdout();
  // The mean of four squared differences has the derivative 2 * (out - label) / 4, so a difference
  // of 0.6 gives 0.3.
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(gradient.at(i), (out.at(i) - labels.at(i)) / 2, 1e-15);

  // Two label columns against one output column: the mismatch must be refused, not broadcast.
  EXPECT_THROW(net->fitComputeLossGradient(gradient, outputs, patterned({4, 2}, 1)),
               std::invalid_argument);
}

TEST(NeuralNetPlainFitTest, ANodeFeedingTwoNodesReceivesTheSumOfTheirGradients)
{
  // in -> d -> (sq, p) -> add -> out: d feeds both branches.
  const std::string json = kerasModel(
      "Functional",
      {kerasFunctionalLayer("InputLayer", "in", "\"batch_input_shape\": [null, 3]", {}),
       kerasFunctionalLayer("Dense", "d", "\"units\": 2, \"use_bias\": true", {"in"}),
       kerasFunctionalLayer("SquareActivation", "sq", "", {"d"}),
       kerasFunctionalLayer("PolyActivation", "p", "\"coefs\": [3, 0.5]", {"d"}),
       kerasFunctionalLayer("Add", "add", "", {"sq", "p"}),
       kerasFunctionalLayer("Dense", "out", "\"units\": 1, \"use_bias\": false", {"add"})});
  // The batch size equals the number of samples given to fit, so there is one batch and the kept
  // gradients cover all the data.
  auto net = trainable(json, 2);
  net->setSaveLayersOutputs(true);
  const DoubleTensor x = patterned({2, 3}, 8);
  // Copied before fit updates the weights, because the gradients are computed with the old values.
  const DoubleTensor w = net->getTensorCircuit().getNode(1).getPlainWeights().at(0);
  net->fit({shared(x), shared(patterned({2, 1}, 9))});

  // Nodes are numbered in layer order: d is 1, sq is 2 and p is 3. The input gradients of sq and p
  // are what flows back to the output of d.
  const auto& in = net->getLayersInGradients();
  DoubleTensor received = in.at(2).at(0);
  received.elementAdd(in.at(3).at(0));
  // d's input gradient is the received gradient times its weights transposed.
  DoubleTensor expected({2, 3});
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < 3; ++i)
      for (int o = 0; o < 2; ++o)
        expected.at(s, i) += received.at(s, o) * w.at(i, o);
  in.at(1).at(0).assertEquals(expected, "", 1e-12);
  // Guards the check above: if p contributed nothing, the sum would equal the gradient from sq,
  // and a backward pass that dropped one branch would go unnoticed.
  EXPECT_NE(mse(in.at(2).at(0), received), 0);
}

TEST(NeuralNetPlainFitTest, WithoutAFitBatchSizeEverySampleIsABatch)
{
  auto net = trainable(DenseTestNet().json, std::nullopt, true);
  testing::internal::CaptureStdout();
  // Three samples without a batch size make three passes.
  net->fit({shared(patterned({3, 3}, 1)), shared(patterned({3, 1}, 2))});
  EXPECT_EQ(count(testing::internal::GetCapturedStdout(), "Training pass"), 3);
}

TEST(NeuralNetPlainFitTest, ComparingWeightsReportsEveryTensor)
{
  auto net = trainable(DenseTestNet().json, std::nullopt);
  testing::internal::CaptureStdout();
  // Against itself a network differs by exactly zero, so even an epsilon of 0 is met.
  net->compareWeights(*net, true, 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  // Kernel and bias of two dense layers make four tensors.
  EXPECT_EQ(count(printed, " diff: 0\n"), 4);
  EXPECT_NE(printed.find("Layer Fully_Connected (d1) weight tensor #0 diff: 0\n"),
            std::string::npos);
  EXPECT_NE(printed.find("Average mse for 4 weight tensors: 0\n"), std::string::npos);

  // A second random initialisation gives the same architecture with other weights, so the
  // tolerance of 1e-3 is exceeded.
  auto other = trainable(DenseTestNet().json, std::nullopt);
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { net->compareWeights(*other, false, 1e-3); }),
            "Assert Equals Failed");
  // Ends the capture and drops its text, since GoogleTest allows one capture of standard output at
  // a time.
  testing::internal::GetCapturedStdout();
  // A negative epsilon only reports.
  testing::internal::CaptureStdout();
  net->compareWeights(*other, true, -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Average mse for 4 weight tensors: "),
            std::string::npos);

  StubPlainModel stub;
  testing::internal::CaptureStdout();
  // A model of another class fails the cast before anything is printed, as the empty capture below
  // confirms.
  EXPECT_THROW(net->compareWeights(stub, true, 0), std::bad_cast);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
