// The plain neural network beside the same layers called directly, in the same run.
//
// Forward: 1,000 samples of 28x28x1 through a convolution (5x5, stride 2, no padding, 5
// filters), square, flatten, dense 720->100, square, dense 100->10; the direct side calls
// DoubleTensor::calcConvolution and DoubleTensorOperators::broadcastingMatMul.
//
// Training: one epoch over the same 1,000 samples in batches of 32 (forward, mean squared
// error gradient, backward pass and weight update per batch) of the dense part of that
// network, 720->100, square, 100->10, since convolution and flatten nodes have no plain
// backward pass; the direct side writes out the same matrix products.
//
// The ratio is the circuit's overhead; the target is at most 1.2.

#include "norvanta/ai/BatchUtils.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/Padding2d.h"

#include "BenchUtils.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

using namespace norvanta;

namespace {

std::string layer(const std::string& cls, const std::string& name, const std::string& config)
{
  return "{\"class_name\": \"" + cls + "\", \"config\": {\"name\": \"" + name + "\"" +
         (config.empty() ? "" : ", " + config) + "}}";
}

std::string dense(const std::string& name, int units)
{
  return layer("Dense", name, "\"units\": " + std::to_string(units) + ", \"use_bias\": true");
}

std::string model(const std::vector<std::string>& layers)
{
  std::string s = "{\"class_name\": \"Sequential\", \"config\": {\"layers\": [";
  for (size_t i = 0; i < layers.size(); ++i)
    s += (i ? ", " : "") + layers[i];
  return s + "]}}";
}

std::unique_ptr<NeuralNetPlain> network(const std::string& json, bool trainable)
{
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  hp.setTrainable(trainable);
  hp.fitHyperParams.setLearningRate(0.01);
  auto net = std::make_unique<NeuralNetPlain>();
  net->init(hp, {std::make_shared<std::istringstream>(json)}, {"model.json"});
  return net;
}

DoubleTensor patterned(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  for (int k = 0; k < t.size(); ++k)
    t.at(k) = 0.5 * std::sin(0.37 * k);
  return t;
}

const DoubleTensor& weight(const NeuralNetPlain& net, int node, int index)
{
  return net.getTensorCircuit().getNode(node).getPlainWeights().at(index);
}

// x W + b.
DoubleTensor denseForward(const DoubleTensor& x, const DoubleTensor& w, const DoubleTensor& b)
{
  DoubleTensor y;
  DoubleTensorOperators::broadcastingMatMul(x, w, y);
  DoubleTensorOperators::broadcastingAdd(y, b, y);
  return y;
}

DoubleTensor convForward(const NeuralNetPlain& net, const DoubleTensor& x)
{
  DoubleTensor image = x;
  image.reorderDims({1, 2, 3, 0});
  DoubleTensor conv;
  image.calcConvolution(conv, weight(net, 1, 0), weight(net, 1, 1), 2, 2, Padding2d());
  conv.elementMultiply(conv);
  conv.reorderDims({3, 0, 1, 2});
  conv.flatten(1, false);
  DoubleTensor h = denseForward(conv, weight(net, 4, 0), weight(net, 4, 1));
  h.elementMultiply(h);
  return denseForward(h, weight(net, 6, 0), weight(net, 6, 1));
}

// The dense network's weights, trained by the direct side.
struct DenseWeights
{
  DoubleTensor w1, b1, w2, b2;
};

// Subtracts rate * gradient.
void step(DoubleTensor& w, DoubleTensor gradient, double rate)
{
  gradient.multiplyScalar(rate);
  w.elementSub(gradient);
}

// The column sums of g, as a bias gradient.
DoubleTensor columnSums(const DoubleTensor& g)
{
  DoubleTensor s = g;
  s.sumOverDim(0);
  s.removeDim(0);
  return s;
}

// A product with one operand transposed first.
DoubleTensor transposedTimes(DoubleTensor a, const DoubleTensor& b)
{
  a.transpose(0, 1);
  a.matrixMultiply(b);
  return a;
}

DoubleTensor timesTransposed(const DoubleTensor& a, DoubleTensor b)
{
  b.transpose(0, 1);
  b.matrixMultiplyLeft(a);
  return b;
}

void directBatch(DenseWeights& w, const DoubleTensor& x, const DoubleTensor& y, double rate)
{
  const DoubleTensor h = denseForward(x, w.w1, w.b1);
  DoubleTensor a = h;
  a.elementMultiply(h);
  DoubleTensor g = denseForward(a, w.w2, w.b2);
  g.elementSub(y);
  g.multiplyScalar(2.0 / y.size());
  DoubleTensor ga = timesTransposed(g, w.w2);
  const DoubleTensor dw2 = transposedTimes(a, g);
  const DoubleTensor db2 = columnSums(g);
  DoubleTensor twiceH = h;
  twiceH.multiplyScalar(2);
  ga.elementMultiply(twiceH);
  const DoubleTensor dw1 = transposedTimes(x, ga);
  const DoubleTensor db1 = columnSums(ga);
  // The network also returns the gradient of its input.
  const DoubleTensor gx = timesTransposed(ga, w.w1);
  step(w.w1, dw1, rate);
  step(w.b1, db1, rate);
  step(w.w2, dw2, rate);
  step(w.b2, db2, rate);
}

} // namespace

int main()
{
  const int samples = 1000;
  const auto conv = network(
      model({layer("InputLayer", "in", "\"batch_input_shape\": [null, 28, 28, 1]"),
             layer("Conv2D", "c",
                   "\"filters\": 5, \"use_bias\": true, \"kernel_size\": [5, 5], \"strides\": "
                   "[2, 2], \"padding\": \"valid\", \"data_format\": \"channels_last\""),
             layer("SquareActivation", "sq1", ""), layer("Flatten", "f", ""), dense("d1", 100),
             layer("SquareActivation", "sq2", ""), dense("d2", 10)}),
      false);
  const auto x = std::make_shared<const DoubleTensor>(patterned({samples, 28, 28, 1}));
  const DoubleTensor ours = *conv->predict({x})[0];
  DoubleTensor difference = convForward(*conv, *x);
  difference.elementSub(ours);
  std::printf("forward: largest difference from the direct layers %.3g\n", difference.maxAbs());
  volatile double sink = 0;
  bench::printAlternatingComparison(
      "forward, 1000 samples", "network", [&] { sink = sink + conv->predict({x})[0]->at(0); },
      "direct", [&] { sink = sink + convForward(*conv, *x).at(0); }, 11);
  std::fflush(stdout);

  const auto net =
      network(model({layer("InputLayer", "in", "\"batch_input_shape\": [null, 720]"),
                     dense("d1", 100), layer("SquareActivation", "sq", ""), dense("d2", 10)}),
              true);
  DenseWeights direct{weight(*net, 1, 0), weight(*net, 1, 1), weight(*net, 3, 0),
                      weight(*net, 3, 1)};
  const double rate = net->getHyperParams().fitHyperParams.learningRate();
  const std::vector<PlainModel::Inputs> batches =
      BatchUtils::extractBatches({std::make_shared<const DoubleTensor>(patterned({samples, 720})),
                                  std::make_shared<const DoubleTensor>(patterned({samples, 10}))},
                                 0, 32);
  const int numNodes = net->getTensorCircuit().getNumNodes();
  bench::printAlternatingComparison(
      "training epoch, 1000 samples in batches of 32", "network",
      [&] {
        for (const PlainModel::Inputs& batch : batches) {
          std::vector<DoubleTensor> outputs(numNodes);
          net->fitForwardPass(outputs, *batch[0]);
          DoubleTensor lossGradient;
          net->fitComputeLossGradient(lossGradient, outputs, *batch[1]);
          net->fitBackwardPass(outputs, lossGradient);
          net->fitUpdateWeights();
        }
      },
      "direct",
      [&] {
        for (const PlainModel::Inputs& batch : batches)
          directBatch(direct, *batch[0], *batch[1], rate);
      },
      11);
  std::fflush(stdout);
  return 0;
}
