/*
 * Repeats a next-token circuit so that one run yields several tokens. apply copies the circuit and
 * points work at the copy; unfold then takes the existing nodes as fold 0 and appends clones of
 * them for each further fold, adjusting slices, masks and reshapes on the way. The input and
 * output nodes it collects per fold drive the last two steps, which add device moves between
 * successive inputs and an output node for each fold. The copy is assigned back after all of this
 * has succeeded.
 */
#include "norvanta/ai/tc/steps/StepGenerationUnfolding.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/EmbeddingMatrixGenerator.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/ConcatNode.h"
#include "norvanta/ai/tc/nodes/MoveDeviceNode.h"
#include "norvanta/ai/tc/nodes/ReshapeNode.h"
#include "norvanta/ai/tc/nodes/SliceNode.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/TensorUtils.h"

#include <stdexcept>

namespace norvanta {

// Anchored only at the end, so with regex_search a prefix is accepted, as in
// "module/sequential.10/sequential.10.0/Gather".
const std::regex StepGenerationUnfolding::sliceNodePattern(
    "sequential\\.\\d+/sequential\\.\\d+\\.0/Gather$", std::regex::ECMAScript);

namespace {

const std::string maskNodeSuffix = "attention/scale_mask_softmax/softmax_range_aware/Mul";

bool endsWith(const std::string& s, const std::string& suffix)
{
  // The length test comes first because the unsigned subtraction would wrap for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The copy constructor of a circuit leaves the plain weights out; unfolding needs them.
void copyPlainWeights(TensorCircuit& dst, const TensorCircuit& src)
{
  // Nodes are paired by index, so dst must number its nodes as src does. A weight without a
  // declared shape is copied without one.
  for (int i = 0; i < src.getNumNodes(); ++i) {
    const TcNode& s = src.getNode(i);
    TcNode& d = dst.getNode(i);
    for (size_t w = 0; w < s.getPlainWeights().size(); ++w) {
      d.setPlainWeight(static_cast<int>(w), s.getPlainWeights()[w]);
      if (w < s.getPlainWeightShapes().size())
        d.setPlainWeightShape(static_cast<int>(w), s.getPlainWeightShapes()[w]);
    }
  }
}

std::shared_ptr<const TcNode> constShared(TensorCircuit& tc, const TcNode& node)
{
  return tc.getSharedPtrForNode(node);
}

} // namespace

StepGenerationUnfolding::StepGenerationUnfolding(TensorCircuit& circuit)
    : circuit(circuit), work(&circuit)
{}

std::string StepGenerationUnfolding::getUnfoldedNodeName(int fold, const std::string& name)
{
  return std::to_string(fold) + "." + name;
}

void StepGenerationUnfolding::apply()
{
  if (numUnfoldIterations < 1)
    throw std::invalid_argument("Unfolding needs at least one fold, " +
                                std::to_string(numUnfoldIterations) + " given");
  // Built aside, so that a fold that fails leaves the circuit as it was.
  TensorCircuit tmp(circuit);
  if (circuit.hasNeuralNet())
    tmp.setNeuralNet(&circuit.getNeuralNet());
  if (circuit.hasNeuralNetConfig())
    tmp.setNeuralNetConfig(&circuit.getNeuralNetConfig());
  copyPlainWeights(tmp, circuit);
  work = &tmp;
  try {
    std::vector<std::shared_ptr<TcNode>> inputNodes;
    std::vector<std::shared_ptr<TcNode>> outputNodes;
    unfold(inputNodes, outputNodes);
    addMoveDeviceNodes(inputNodes);
    addOutputNodes(outputNodes);
  } catch (...) {
    // tmp is destroyed when the exception leaves this function, so work must not go on pointing to
    // it.
    work = &circuit;
    throw;
  }
  work = &circuit;
  // Read before the assignment replaces the circuit, and set again only once the weights have been
  // copied back.
  const bool hadWeights = circuit.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  circuit = tmp;
  copyPlainWeights(circuit, tmp);
  if (hadWeights)
    circuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

void StepGenerationUnfolding::unfold(std::vector<std::shared_ptr<TcNode>>& inputNodes,
                                     std::vector<std::shared_ptr<TcNode>>& outputNodes)
{
  TensorCircuit& tc = *work;
  const int n = numUnfoldIterations;
  tc.sortNodeVectorTopologically();
  // A fixed list of the original nodes: nodes appended by a fold do not enter it, so each fold
  // clones the original circuit and not the previous fold.
  std::vector<std::shared_ptr<TcNode>> baseNodes;
  for (int i : tc.getTopologicalOrder())
    baseNodes.push_back(tc.getSharedPtrForNode(tc.getNode(i)));
  inputNodes.assign(n, nullptr);
  outputNodes.assign(n, nullptr);
  inputNodes[0] = tc.getFirstNodeInTopologicalOrderSharedPtr();
  outputNodes[0] = tc.getLastNodeInTopologicalOrderSharedPtr();
  // Maps the index of a base node to the index of its newest counterpart. Topological order makes
  // sure that the entries a node looks up were already renewed in the current fold.
  std::map<int, int> latest;
  for (int fold = 1; fold < n; ++fold) {
    int sliceCount = 0;
    for (const std::shared_ptr<TcNode>& base : baseNodes) {
      if (base->getType() == INPUT_NODE) {
        always_assert((inputNodes[fold - 1] != nullptr) && (outputNodes[fold - 1] != nullptr));
        // The concat stands in for the input node, so no clone of that is made. Fold 2, for
        // example, joins the concat of fold 1 with the output of fold 1, in that order;
        // addMoveDeviceNodes counts on the previous input being input 0.
        std::shared_ptr<ConcatNode> concat =
            tc.addNode<ConcatNode>({inputNodes[fold - 1], outputNodes[fold - 1]});
        concat->setName(getUnfoldedNodeName(fold, "concat_new_token"));
        concat->setAxis(concatAxis);
        TensorCircuitUtils::prepareAddedNode(*concat);
        inputNodes[fold] = concat;
        latest[base->getIndexId()] = concat->getIndexId();
        continue;
      }
      std::shared_ptr<TcNode> clone = base->cloneWithWeights();
      if (handleSliceNode(clone, fold))
        ++sliceCount;
      handleMaskNode(clone, fold);
      std::vector<std::shared_ptr<const TcNode>> inputs;
      for (const TcNode* in : base->getInputNodes())
        inputs.push_back(constShared(tc, tc.getNode(latest.at(in->getIndexId()))));
      std::vector<const TcNode*> oldInputs(base->getInputNodes().begin(),
                                           base->getInputNodes().end());
      // Reads the output shapes of this fold's inputs, which is why each node is added and
      // prepared before its consumers are handled.
      handleReshapeNode(base, clone, oldInputs, inputs, fold);
      tc.addNode(clone, inputs);
      clone->setName(getUnfoldedNodeName(fold, base->getName()));
      TensorCircuitUtils::prepareAddedNode(*clone);
      latest[base->getIndexId()] = clone->getIndexId();
      if (base->getIndexId() == outputNodes[0]->getIndexId())
        outputNodes[fold] = clone;
    }
    // The moved slice is what makes a fold read its own last position, so a fold with none, or
    // with several candidates, is refused.
    if (sliceCount != 1)
      throw std::runtime_error("Each fold is expected to contain exactly one slice node that "
                               "endswith name module/sequential.10/sequential.10.0/Gather, but " +
                               std::to_string(sliceCount) + " were found in the current fold.");
  }
  // Renamed last because the clones build their names from the base name; done earlier, "2.dense"
  // would have come out as "2.0.dense".
  for (const std::shared_ptr<TcNode>& base : baseNodes)
    base->setName(getUnfoldedNodeName(0, base->getName()));
}

bool StepGenerationUnfolding::handleSliceNode(std::shared_ptr<TcNode> node, int fold)
{
  if (!std::regex_search(node->getName(), sliceNodePattern))
    return false;
  auto* sliceNodeCasted = node->as<SliceNode>();
  always_assert(sliceNodeCasted != nullptr);
  always_assert(sliceNodeCasted->getAxes().size() == 1);
  // The clone still has the range of fold 0, so the shift is the whole fold number: [127, 128)
  // becomes [129, 130) in fold 2. Moving both ends keeps the slice length.
  std::vector<int32_t> starts = sliceNodeCasted->getStarts();
  std::vector<int32_t> ends = sliceNodeCasted->getEnds();
  starts.at(0) += fold;
  ends.at(0) += fold;
  sliceNodeCasted->setSlices(starts, ends, sliceNodeCasted->getAxes());
  return true;
}

void StepGenerationUnfolding::handleMaskNode(std::shared_ptr<TcNode> node, int fold) const
{
  if (!endsWith(node->getName(), maskNodeSuffix))
    return;
  DoubleTensor mask;
  // The mask grows by one position per fold, from baseMaskLength: 128 + 2 = 130 in fold 2. The
  // declared shape is replaced together with the weight so that the two agree.
  EmbeddingMatrixGenerator(baseMaskLength + fold, 10000, 8).generateMaskMatrix(mask);
  node->setPlainWeight(0, mask);
  node->setPlainWeightShape(0, mask.getShape());
}

// Compares the input shapes of the original and the copy. In fold 2, an input grown from {1, 128,
// 768} to {1, 130, 768} with target {1, 128, 12, 64} gives the new target {1, 130, 12, 64}. Nodes
// of other kinds are left alone, and a dimension that differs by anything but the fold number is
// an error.
void StepGenerationUnfolding::handleReshapeNode(
    std::shared_ptr<TcNode> oldNode, std::shared_ptr<TcNode> newNode,
    const std::vector<const TcNode*>& inputsOfOldNode,
    const std::vector<std::shared_ptr<const TcNode>>& inputsOfNewNode, int fold)
{
  auto* newReshapeNode = newNode->as<ReshapeNode>();
  if (newReshapeNode == nullptr)
    return;
  const auto* oldReshapeNode = oldNode->as<ReshapeNode>();
  always_assert(oldReshapeNode != nullptr);
  always_assert(inputsOfNewNode.size() == 1);
  always_assert(inputsOfOldNode.size() == 1);
  const std::vector<int>& oldIn = inputsOfOldNode[0]->getOutputShape().getShape();
  const std::vector<int>& newIn = inputsOfNewNode[0]->getOutputShape().getShape();
  const std::vector<int>& oldTarget = oldReshapeNode->getNewShape().getShape();
  std::vector<std::pair<int, int>> changes;
  for (size_t d = 0; d < oldIn.size(); ++d) {
    if (d < newIn.size() && newIn[d] == oldIn[d])
      continue;
    if (d < newIn.size() && newIn[d] == oldIn[d] + fold) {
      // Located in the original shapes, where the sizes still match; the grown size is then
      // written at the same position of the copy's target.
      changes.emplace_back(findDimAfterReshape(oldIn, oldTarget, static_cast<int>(d)), newIn[d]);
      continue;
    }
    throw std::runtime_error(
        "Unfolding failed: Encountered a new reshape node whose input shape does not match the "
        "input shape of the original reshape node. The input shape of the original node is " +
        TensorUtils::shapeToString(oldIn) + ", while the input shape of the new node is " +
        TensorUtils::shapeToString(newIn));
  }
  PlainShape target = newReshapeNode->getNewShape();
  for (const auto& [dim, size] : changes)
    target.setDimSize(dim, size);
  newReshapeNode->setNewShape(target);
}

// A dimension is carried unchanged if it has the same size and the same product of sizes behind
// it. For dimension 1 of {1, 128, 768} to {1, 128, 12, 64}, that product is 768; from the right, p
// goes 1, 64, 768, and the size 128 found there gives 1.
int StepGenerationUnfolding::findDimAfterReshape(const std::vector<int>& inShape,
                                                 const std::vector<int>& outShape, int dim)
{
  long long after = 1;
  for (size_t k = dim + 1; k < inShape.size(); ++k)
    after *= inShape[k];
  long long p = 1;
  for (int k = static_cast<int>(outShape.size()) - 1; k >= 0; --k) {
    if (p == after && outShape[k] == inShape.at(dim))
      return k;
    p *= outShape[k];
    // The product does not shrink on the way left, so no match can follow. With {1, 128, 768} to
    // {1, 98304}, p jumps from 1 to 98304, past 768, and the search fails.
    if (p > after)
      break;
  }
  throw std::runtime_error("Unfolding failed: Invalid reshape node " +
                           TensorUtils::shapeToString(inShape) + " -> " +
                           TensorUtils::shapeToString(outShape) + ": dimension " +
                           std::to_string(dim) +
                           " of the input shape was expected to be kept unchanged, while it "
                           "could not be mapped to any dimension in the output shape");
}

void StepGenerationUnfolding::addMoveDeviceNodes(
    const std::vector<std::shared_ptr<TcNode>>& inputNodes)
{
  TensorCircuit& tc = *work;
  // Builds the path previous input, CPU move, default-device move, concat for each fold after the
  // first. The default-device node goes in first because it identifies the edge on which the CPU
  // move is placed; the previous input's other consumers keep their direct edges.
  for (size_t i = 1; i < inputNodes.size(); ++i) {
    auto& toDefault = tc.addPreprocessingNode<MoveDeviceNode>(*inputNodes[i], 0);
    TensorCircuitUtils::prepareAddedNode(toDefault);
    toDefault.setUseDefaultDevice(true);
    const int edge = tc.findOutputEdgeIndex(*inputNodes[i - 1], toDefault, true);
    auto& cpu = tc.addPostprocessingNode<MoveDeviceNode>(*inputNodes[i - 1], edge);
    TensorCircuitUtils::prepareAddedNode(cpu);
    cpu.setUseDefaultDevice(false);
    cpu.setDeviceType(DEVICE_CPU);
  }
}

void StepGenerationUnfolding::addOutputNodes(
    const std::vector<std::shared_ptr<TcNode>>& outputNodes)
{
  TensorCircuit& tc = *work;
  // Fold 0 is included, so five folds give outputs named "0.output" to "4.output".
  for (size_t i = 0; i < outputNodes.size(); ++i) {
    std::shared_ptr<TcNode> out = tc.addPostprocessingNode(*outputNodes[i], OUTPUT_NODE);
    out->setName(getUnfoldedNodeName(static_cast<int>(i), "output"));
    TensorCircuitUtils::prepareAddedNode(*out);
  }
}

} // namespace norvanta
