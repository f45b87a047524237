/*
 * Wires the encrypted network together, sums tile and memory use over the circuit's nodes, and
 * saves and loads the whole. Saving writes the base model, the context and the circuit in that
 * order, and loading must read them back in the same order. The context and the circuit point at
 * each other and at the network, so the links are set at construction and again after a load has
 * replaced both.
 */
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"

#include <algorithm>
#include <istream>
#include <ostream>

namespace norvanta {

namespace {

const bool registeredNeuralNet = Saveable::registerLoader<NeuralNet>("NeuralNet");

} // namespace

NeuralNet::NeuralNet() { relink(); }

NeuralNet::NeuralNet(const HeContext& he) : HeModel(he) { relink(); }

NeuralNet::~NeuralNet() = default;

void NeuralNet::relink()
{
  neuralNetContext.setTensorCircuit(&tensorCircuit);
  neuralNetContext.setNeuralNet(this);
  tensorCircuit.setNeuralNetConfig(&neuralNetContext.getConfig());
  tensorCircuit.setNeuralNet(this);
}

std::shared_ptr<PlainModel> NeuralNet::getPlainModel() const
{
  return std::make_shared<NeuralNetPlain>();
}

std::map<int32_t, int32_t> NeuralNet::getUsedTiles() const
{
  validateInit();
  std::map<int32_t, int32_t> res;
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    for (const auto& [chainIndex, tiles] : tensorCircuit.getNode(i).getUsedTilesCiHistogram())
      res[chainIndex] += tiles;
  return res;
}

int64_t NeuralNet::getEstimatedModelMemoryUsageBytes() const
{
  validateInit();
  if (getProfile().getLazyMode() == NONE)
    return HeModel::getEstimatedModelMemoryUsageBytes();
  // Each pair is a node's awake bytes followed by the bytes it keeps while asleep, the order
  // combineLazyMemoryUsage unpacks.
  std::vector<std::pair<int64_t, int64_t>> perNode;
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    perNode.push_back(tensorCircuit.getNode(i).getEstimatedMemoryUsageBytesForLazyMode());
  return combineLazyMemoryUsage(perNode);
}

int64_t NeuralNet::combineLazyMemoryUsage(const std::vector<std::pair<int64_t, int64_t>>& perNode)
{
  // For the pairs (10, 2), (6, 3) and (8, 1) the asleep bytes sum to 6 and the largest awake share
  // is 10, giving 16.
  int64_t asleep = 0;
  int64_t largestAwake = 0;
  for (const auto& [awake, kept] : perNode) {
    asleep += kept;
    largestAwake = std::max(largestAwake, awake);
  }
  return asleep + largestAwake;
}

bool NeuralNet::isNeuralNetVerbose() { return NeuralNetConfig::verbosity > 1; }

void NeuralNet::saveImpl(std::ostream& out) const
{
  HeModel::saveImpl(out);
  neuralNetContext.save(out);
  tensorCircuit.save(out);
  BinIoUtils::checkStream(out, "NeuralNet::saveImpl");
}

void NeuralNet::loadImpl(std::istream& in)
{
  BaseLoad base = loadBase(in);
  NeuralNetContext loadedContext;
  loadedContext.load(in);
  // Weight tile tensors are read in the model's context; the circuit takes the saved
  // graph only when all of it was read.
  tensorCircuit.setHeContext(getHeContext());
  tensorCircuit.load(in);
  // Replaced only after both reads succeeded; relink must follow, so that the links belong to this
  // network and not to the local context.
  neuralNetContext = loadedContext;
  plainModelForDebug.reset();
  expectedForwardLayersOutputs.clear();
  expectedBackwardLayersInGradients.clear();
  relink();
  base.keep();
}

} // namespace norvanta
