/*
 * Wraps a tensor circuit and its input node so that a test can chain convolution, square and dense
 * nodes, each helper returning the node that feeds the next. The finished circuit is either
 * validated in place for tests of the circuit itself, or handed to plainOf, which makes a plain
 * network from it. The circuit carries shapes but no weights here, so the hyperparameters passed
 * along ask for random ones.
 */
#pragma once

// Small architectures built node by node for the encrypted-network tests: images are
// channels first, [batch, channels, height, width], as the ONNX importer lays them out.

#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"

#include <memory>
#include <vector>

namespace norvanta::testutil {

struct NetArch
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;

  explicit NetArch(const std::vector<int>& inputShape)
  {
    // The input node has no source to derive a shape from, so its shape is set by hand. A batch
    // size of -1 leaves the batch open.
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape(inputShape, 0)});
  }

  std::shared_ptr<TcNode> add(NodeType type, const std::vector<std::shared_ptr<TcNode>>& ins)
  {
    // A vector of pointers to mutable nodes does not convert to one of pointers to const nodes, so
    // the elements are copied into a new vector.
    return tc.addNode(type, std::vector<std::shared_ptr<const TcNode>>(ins.begin(), ins.end()));
  }
  std::shared_ptr<TcNode> conv(const std::shared_ptr<TcNode>& in, int filters, int kernel,
                               int stride, int groups = 1)
  {
    auto n = add(CONVOLUTION_NODE, {in});
    // The cast to a reference throws std::bad_cast if the node type and class ever disagree.
    auto& c = dynamic_cast<ConvolutionNode&>(*n);
    c.setWindow(kernel, kernel);
    c.setStrides(stride, stride);
    c.setNumFilters(filters);
    c.setNumGroups(groups);
    return n;
  }
  std::shared_ptr<TcNode> square(const std::shared_ptr<TcNode>& in)
  {
    auto n = add(POLY_NODE, {in});
    dynamic_cast<PolyNode&>(*n).setActivationType(PolyNode::squareActivation);
    return n;
  }
  std::shared_ptr<TcNode> dense(const std::shared_ptr<TcNode>& in, int units)
  {
    auto n = add(FULLY_CONNECTED_NODE, {in});
    dynamic_cast<FcNode&>(*n).setNumOutputs(units);
    return n;
  }
  // Runs on the circuit in place and returns a reference into this object, which must outlive its
  // use.
  TensorCircuit& validated()
  {
    StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
    return tc;
  }
};

// input [-1, 1, 8, 8] -> convolution (2 filters, 3x3) -> square -> flatten -> dense 3.
inline NetArch smallConvNet(int stride = 1)
{
  // With stride 1 the 3x3 window leaves 6x6 positions, so the dense layer reads 2 * 6 * 6 = 72
  // values per sample.
  NetArch a({-1, 1, 8, 8});
  auto c = a.conv(a.input, 2, 3, stride);
  a.dense(a.add(FLATTEN_NODE, {a.square(c)}), 3);
  return a;
}

// input [-1, 3] -> dense 4 -> square -> dense 2.
inline NetArch smallDenseNet()
{
  NetArch a({-1, 3});
  a.dense(a.square(a.dense(a.input, 4)), 2);
  return a;
}

inline PlainModelHyperParams randomWeights(const std::string& subclass = "")
{
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  hp.setModelSubclass(subclass);
  return hp;
}

// samples [batch, 1, hidden] -> a product by a weight [hidden, 1] -> [batch, 1, 1].
inline NetArch productNet(int batch, int hidden)
{
  NetArch a({batch, 1, hidden});
  auto p = a.add(MATMUL_UNARY_NODE, {a.input});
  auto& m = dynamic_cast<MatMulUnaryNode&>(*p);
  // The weight is the right operand: with hidden = 3, a 1x3 sample times a 3x1 weight gives one
  // number.
  m.setWeightIsLeft(false);
  m.setPlainWeightShape(0, {hidden, 1});
  return a;
}

// One epoch of batches of the given size at learning rate 0.5, from random weights.
inline PlainModelHyperParams trainingParams(int batch, bool verbose = false)
{
  PlainModelHyperParams hp = randomWeights("bert");
  hp.setVerbose(verbose);
  hp.setTrainable(true);
  hp.setModelSpecifiedFixedBatchSize(true);
  hp.fitHyperParams.setLearningRate(0.5);
  hp.fitHyperParams.setFitBatchSize(batch);
  hp.fitHyperParams.setNumberOfEpochs(1);
  return hp;
}

// The default argument is evaluated at each call, so callers never share a hyperparameter object.
inline std::shared_ptr<NeuralNetPlain> plainOf(const TensorCircuit& arch,
                                               const PlainModelHyperParams& hp = randomWeights())
{
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromArch(hp, arch);
  return plain;
}

} // namespace norvanta::testutil
