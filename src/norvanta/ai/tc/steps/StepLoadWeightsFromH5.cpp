#include "norvanta/ai/tc/steps/StepLoadWeightsFromH5.h"

#include "norvanta/ai/H5Parser.h"
#include "norvanta/ai/tc/KerasLayerWeights.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/WeightValues.h"

#include <string>
#include <utility>
#include <vector>

namespace norvanta {

namespace {

// The variables of one node's layer in a Keras HDF5 file. Where a file keeps a layer's
// variables is decided here and nowhere else; the kinds name only the variables. Today
// that is the layout of Keras 2's weight files: the data set "<layer>/<layer>/<name>:0".
// The node also names its layer's variables in the order Keras creates them
// (TcNode::kerasWeightNames), for a layout that keeps them by position.
class H5LayerWeights final : public KerasLayerWeights
{
public:
  H5LayerWeights(const H5Parser& parser, const TcNode& node)
      : parser(parser), layer(node.getName())
  {
  }

  DoubleTensor read(const std::string& name, const std::vector<int>& storedShape) const override
  {
    // The reader checks the shape before any value crosses: a small compressed data set
    // can declare gigabytes.
    DoubleTensor values;
    parser.readData(layer + "/" + layer + "/" + name + ":0", values, storedShape);
    return values;
  }

private:
  const H5Parser& parser;
  const std::string layer;
};

} // namespace

StepLoadWeightsFromH5::~StepLoadWeightsFromH5() = default;

void StepLoadWeightsFromH5::apply(TensorCircuit& circuit)
{
  std::vector<const TcNode*> weighted;
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    const TcNode& node = circuit.getNode(i);
    if (node.getWeightNames().empty())
      continue;
    // The class carries the kind's reading, so a stand-in of another class is refused.
    node.checkClassOfKind();
    node.checkReadsKerasWeights();
    weighted.push_back(&node);
  }
  // Read everything first: a missing data set in any node must leave no node half
  // loaded.
  std::vector<std::vector<std::pair<int, DoubleTensor>>> loaded;
  for (const TcNode* node : weighted)
    loaded.push_back(node->readKerasWeights(H5LayerWeights(parser, *node)));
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

} // namespace norvanta
