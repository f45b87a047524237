#include "norvanta/ai/tc/steps/StepLoadWeightsFromH5.h"

#include "norvanta/ai/H5Parser.h"
#include "norvanta/ai/tc/KerasLayerWeights.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/WeightValues.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

namespace {

// Where a Keras HDF5 file keeps a layer's variables, decided here and nowhere else: the
// kinds name only the variables. The layout is told once per file from its top level.
//   Keras 3's save_weights ("x.weights.h5"): groups "layers" and "vars" at the top. A
//     layer keeps its variables by position, in the order Keras creates them
//     (TcNode::kerasWeightNames), as "layers/<c>/vars/<i>": <c> is the snake case of its
//     class's name ("batch_normalization"), with "_<k>" after it for the layer of the
//     class that comes k-th after the first in the model, as Keras names them when it
//     saves. Keras writes these groups and the JSON's layers from one list, the model's
//     layers, so counting the JSON's layers of each class finds each group; the layer
//     name that Keras keeps beside a group, an attribute, is not read.
//   A whole model saved to .h5 (model.save("x.h5"), by Keras 2 or Keras 3): a group
//     "model_weights" at the top. Layer L keeps its variables in the group
//     "model_weights/L/L" (Keras 2, and a Functional model of Keras 3) or
//     "model_weights/L/<scope>/L" (a Sequential model of Keras 3, the scope its name),
//     named "<name>:0" (Keras 2) or "<name>" (Keras 3, which names a DepthwiseConv2D's
//     "depthwise_kernel" "kernel").
//   Keras 2's save_weights ("x.h5"): layer L's variables as "L/L/<name>:0".
enum class KerasLayout
{
  KERAS2_WEIGHTS,
  WHOLE_MODEL,
  KERAS3_WEIGHTS,
};

// The names of a group's members for a sentence: "a, b and 3 more", or "nothing".
std::string membersText(const std::optional<H5Parser::GroupMembers>& members)
{
  if (!members || members->count == 0)
    return "nothing";
  std::string text;
  for (size_t i = 0; i < members->names.size() && i < 20; ++i)
    text += (i ? ", " : "") + members->names[i];
  const uint64_t shown = std::min<uint64_t>(members->names.size(), 20);
  if (members->count > shown)
    text += " and " + std::to_string(members->count - shown) + " more";
  return text;
}

// Keras's snake case of a class name, as it names a layer's group when it saves:
// "BatchNormalization" -> "batch_normalization", "Conv2D" -> "conv2d".
std::string snakeCase(const std::string& name)
{
  std::string s = std::regex_replace(name, std::regex("(.)([A-Z][a-z]+)"), "$1_$2");
  s = std::regex_replace(s, std::regex("([a-z])([A-Z])"), "$1_$2");
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

class H5LayerWeights final : public KerasLayerWeights
{
public:
  // classIndex: how many layers of the node's Keras class come before it in the model.
  H5LayerWeights(const H5Parser& parser, KerasLayout layout, const TcNode& node, int classIndex)
      : parser(parser), layout(layout), node(node), layer(node.getName())
  {
    switch (layout) {
    case KerasLayout::KERAS2_WEIGHTS:
      findKeras2Group();
      break;
    case KerasLayout::WHOLE_MODEL:
      findWholeModelGroup();
      break;
    case KerasLayout::KERAS3_WEIGHTS:
      findKeras3Group(classIndex);
      break;
    }
  }

  DoubleTensor read(const std::string& name, const std::vector<int>& storedShape) const override
  {
    std::string path = group + "/" + name + ":0";
    if (layout == KerasLayout::KERAS3_WEIGHTS) {
      const std::vector<std::string> names = node.kerasWeightNames();
      const auto at = std::find(names.begin(), names.end(), name);
      if (at == names.end())
        throw std::invalid_argument("Keras layer " + layer + " has no variable " + name);
      path = group + "/" + std::to_string(at - names.begin());
    } else if (layout == KerasLayout::WHOLE_MODEL && !parser.objectExists(path)) {
      // Keras 3 writes no ":0", and names a DepthwiseConv2D's "depthwise_kernel" (Keras
      // 2's name) "kernel".
      path = group + "/" + name;
      if (name == "depthwise_kernel" && !parser.objectExists(path))
        path = group + "/kernel";
    }
    // The reader checks the shape before any value crosses: a small compressed data set
    // can declare gigabytes.
    DoubleTensor values;
    parser.readData(path, values, storedShape);
    return values;
  }

private:
  void findKeras2Group()
  {
    group = layer + "/" + layer;
    if (parser.objectExists(group))
      return;
    throw std::runtime_error(
        "The weight file has no group " + group + " for layer " + layer +
        " in the layout of Keras 2's save_weights, nor the groups of the other layouts Keras "
        "writes (model_weights for a whole model saved to .h5; layers and vars for Keras 3's "
        "save_weights); its top level holds " +
        membersText(parser.listGroup("/")));
  }

  void findWholeModelGroup()
  {
    const std::string base = "model_weights/" + layer;
    if (!parser.objectExists(base))
      throw std::runtime_error("The weight file, a whole model saved to .h5, has no group " + base +
                               " for layer " + layer + "; model_weights holds " +
                               membersText(parser.listGroup("model_weights")));
    group = base + "/" + layer;
    if (parser.objectExists(group))
      return;
    const std::optional<H5Parser::GroupMembers> scopes = parser.listGroup(base);
    if (scopes)
      for (const std::string& scope : scopes->names)
        if (parser.objectExists(base + "/" + scope + "/" + layer)) {
          group = base + "/" + scope + "/" + layer;
          return;
        }
    throw std::runtime_error("The weight file, a whole model saved to .h5, has no group " + layer +
                             " in " + base +
                             " or in a group of it, where Keras keeps the variables of layer " +
                             layer + "; " + base + " holds " + membersText(scopes));
  }

  void findKeras3Group(int classIndex)
  {
    const std::string cls = node.kerasLayerClass();
    const std::string key =
        snakeCase(cls) + (classIndex > 0 ? "_" + std::to_string(classIndex) : "");
    group = "layers/" + key + "/vars";
    const std::string which = "the " + cls + " layer " + layer + " (number " +
                              std::to_string(classIndex + 1) + " of its class in the model)";
    const std::optional<H5Parser::GroupMembers> vars = parser.listGroup(group);
    if (!vars)
      throw std::runtime_error("The weight file, Keras 3's save_weights, has no group " + group +
                               ", where Keras keeps the variables of " + which + "; layers holds " +
                               membersText(parser.listGroup("layers")));
    const std::vector<std::string> names = node.kerasWeightNames();
    if (vars->count != names.size()) {
      std::string expected;
      for (const std::string& n : names)
        expected += (expected.empty() ? "" : ", ") + n;
      throw std::runtime_error("The weight file's group " + group + " holds " +
                               std::to_string(vars->count) + " variables, where " + which +
                               " has " + std::to_string(names.size()) + " (" + expected + ")");
    }
  }

  const H5Parser& parser;
  const KerasLayout layout;
  const TcNode& node;
  const std::string layer;
  // The group that holds the layer's variables.
  std::string group;
};

KerasLayout layoutOf(const H5Parser& parser)
{
  if (parser.objectExists("model_weights"))
    return KerasLayout::WHOLE_MODEL;
  if (parser.objectExists("layers") && parser.objectExists("vars"))
    return KerasLayout::KERAS3_WEIGHTS;
  return KerasLayout::KERAS2_WEIGHTS;
}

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
  const KerasLayout layout = layoutOf(parser);
  std::map<std::string, int> layersOfClass;
  std::vector<std::vector<std::pair<int, DoubleTensor>>> loaded;
  for (const TcNode* node : weighted) {
    const int classIndex = layersOfClass[node->kerasLayerClass()]++;
    loaded.push_back(node->readKerasWeights(H5LayerWeights(parser, layout, *node, classIndex)));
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

} // namespace norvanta
