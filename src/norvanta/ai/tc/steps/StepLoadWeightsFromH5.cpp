#include "norvanta/ai/tc/steps/StepLoadWeightsFromH5.h"

#include "norvanta/ai/H5Parser.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/WeightValues.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/FcNode.h"

#include <stdexcept>

namespace norvanta {

StepLoadWeightsFromH5::~StepLoadWeightsFromH5() = default;

std::string StepLoadWeightsFromH5::groupPath(const TcNode& node)
{
  return node.getName() + "/" + node.getName();
}

void StepLoadWeightsFromH5::apply(TensorCircuit& circuit)
{
  std::vector<const TcNode*> weighted;
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    const TcNode& node = circuit.getNode(i);
    if (node.getWeightNames().empty())
      continue;
    const NodeType t = node.getType();
    if (t != FULLY_CONNECTED_NODE && t != CONVOLUTION_NODE && t != BATCH_NORM_NODE)
      throw std::runtime_error("Loading weights from H5 for node of type " +
                               node.getTypeAsString() + " is not supported");
    weighted.push_back(&node);
  }
  // Read everything first: a missing data set in any node must leave no node half
  // loaded.
  std::vector<NodeWeights> loaded;
  for (const TcNode* node : weighted) {
    switch (node->getType()) {
    case FULLY_CONNECTED_NODE:
      loaded.push_back(loadWeightsForFc(*node));
      break;
    case CONVOLUTION_NODE:
      loaded.push_back(loadWeightsForConvolution(*node));
      break;
    default:
      loaded.push_back(loadWeightsForBatchNorm(*node));
    }
  }
  for (size_t k = 0; k < weighted.size(); ++k)
    for (const auto& [index, tensor] : loaded[k])
      WeightValues::validate(tensor, weighted[k]->getName(),
                             weighted[k]->getWeightNames().at(static_cast<size_t>(index)));
  for (size_t k = 0; k < weighted.size(); ++k) {
    TcNode& node = circuit.getNode(weighted[k]->getIndexId());
    for (auto& [index, tensor] : loaded[k])
      node.setPlainWeight(index, tensor);
  }
  circuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

StepLoadWeightsFromH5::NodeWeights StepLoadWeightsFromH5::loadWeightsForFc(const TcNode& node) const
{
  const FcNode& fc = dynamic_cast<const FcNode&>(node);
  const std::string path = groupPath(node);
  NodeWeights res;
  DoubleTensor kernel;
  // The shapes are checked against the architecture before any value crosses from the
  // reader: a small compressed data set can declare gigabytes.
  parser.parseFC(path, kernel, std::vector<int>{-1, fc.getNumOutputs()});
  res.emplace_back(0, std::move(kernel));
  if (fc.getHasBias()) {
    DoubleTensor bias;
    parser.parseBias(path, bias, std::vector<int>{fc.getNumOutputs()});
    bias.assertShapeEquals({fc.getNumOutputs(), 1});
    bias.reshape({fc.getNumOutputs()});
    res.emplace_back(1, std::move(bias));
  }
  return res;
}

StepLoadWeightsFromH5::NodeWeights
StepLoadWeightsFromH5::loadWeightsForConvolution(const TcNode& node) const
{
  const ConvolutionNode& conv = dynamic_cast<const ConvolutionNode&>(node);
  const std::string path = groupPath(node);
  NodeWeights res;
  DoubleTensor filters;
  parser.parseFilters(path, filters, std::vector<int>{-1, -1, -1, conv.getNumFilters()});
  if (conv.hasMultiGroups())
    filters.reorderDims({0, 1, 3, 2});
  res.emplace_back(0, std::move(filters));
  if (conv.getHasBias()) {
    DoubleTensor bias;
    parser.parseBias(path, bias, std::vector<int>{conv.getNumFilters()});
    bias.transpose();
    bias.assertShapeEquals({1, conv.getNumFilters()});
    res.emplace_back(1, std::move(bias));
  }
  return res;
}

StepLoadWeightsFromH5::NodeWeights
StepLoadWeightsFromH5::loadWeightsForBatchNorm(const TcNode& node) const
{
  static const std::vector<std::pair<std::string, std::string>> sets = {{"moving_mean", "means"},
                                                                        {"moving_variance", "vars"},
                                                                        {"gamma", "scales"},
                                                                        {"beta", "biases"}};
  const std::string path = groupPath(node);
  NodeWeights res;
  for (const auto& [set, weight] : sets) {
    const int index = node.getWeightIndexByName(weight);
    DoubleTensor t;
    parser.readData(path + "/" + set + ":0", t, std::vector<int>{-1});
    t.reshape({t.size()});
    res.emplace_back(index, std::move(t));
  }
  return res;
}

} // namespace norvanta
