/*
 * Imports an ONNX model into a tensor circuit. The constructors read the model and then run
 * parseArch, which checks the graph, creates the input layer, registers the initializers as
 * constants and hands each graph node to the handler for its operator type. The steps communicate
 * through connectionInfos, which maps a value's name to either a constant tensor or a computed
 * value with its coefficients and, possibly, the layer that yields it. A value must be registered
 * before anything reads it, so both the order of these steps and the order of the graph's nodes
 * matter.
 */
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

#include "norvanta/ai/nn/impl/OnnxProto.h"
#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/InputNode.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/FileUtils.h"

#include <fstream>
#include <set>
#include <stdexcept>
#include <utility>

namespace norvanta {

// Only stores the settings and an empty model. The other two constructors delegate here before
// they read and parse, so a failed import throws from the constructor and leaves no parser object.
NeuralNetOnnxParser::NeuralNetOnnxParser(bool modelSpecifiedFixedBatchSize,
                                         TensorCircuit& circuit, bool initRandomWeights,
                                         Verbosity verbosity)
    : model(std::make_shared<onnx::ModelProto>()),
      modelSpecifiedFixedBatchSize(modelSpecifiedFixedBatchSize), circuit(circuit),
      initRandomWeights(initRandomWeights), verbosity(verbosity)
{}

NeuralNetOnnxParser::NeuralNetOnnxParser(const std::string& path,
                                         bool modelSpecifiedFixedBatchSize,
                                         TensorCircuit& circuit, bool initRandomWeights,
                                         Verbosity verbosity)
    : NeuralNetOnnxParser(modelSpecifiedFixedBatchSize, circuit, initRandomWeights, verbosity)
{
  // External data is looked up in this folder, so a bare file name means the working one.
  const size_t slash = path.rfind('/');
  // "net.onnx" gives ".", "/net.onnx" gives "/", and "/models/net.onnx" gives "/models". The root
  // needs its own case because cutting before its slash would leave an empty string.
  baseDirPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::ifstream in = FileUtils::openIfstream(path, std::ios_base::in | std::ios_base::binary,
                                             std::ios_base::badbit);
  readModel(in, path);
  parseArch();
  in.close();
}

// A stream has no folder, so this constructor does not set baseDirPath.
NeuralNetOnnxParser::NeuralNetOnnxParser(std::istream& in, bool modelSpecifiedFixedBatchSize,
                                         TensorCircuit& circuit, bool initRandomWeights,
                                         Verbosity verbosity)
    : NeuralNetOnnxParser(modelSpecifiedFixedBatchSize, circuit, initRandomWeights, verbosity)
{
  readModel(in, "from a stream");
  parseArch();
}

NeuralNetOnnxParser::~NeuralNetOnnxParser() = default;

void NeuralNetOnnxParser::readModel(std::istream& in, const std::string& what)
{
  // A partly parsed model would be imported as if it were whole: refuse it instead.
  bool ok = false;
  // A stream with exceptions enabled throws on a read error, while the parser reports malformed
  // data by returning false; both end in the same exception below.
  try {
    ok = model->ParseFromIstream(&in);
  } catch (const std::ios_base::failure&) {
    ok = false;
  }
  if (!ok)
    throw std::runtime_error("Failed to parse ONNX model " + what);
}

// ------------------------------------------------------------------------ import steps

void NeuralNetOnnxParser::nameUnnamedNodes()
{
  // Every message and layer names a node by its name: one that the file leaves unnamed
  // takes its place in the graph, as a user finds it (model.graph.node[k]), and its
  // operator.
  onnx::GraphProto& graph = *model->mutable_graph();
  // The fifth node, if it is an unnamed Conv, becomes "graph.node[4] (Conv)". The name is stored
  // in the model itself, so the later steps see it as if the file had given it.
  for (int k = 0; k < graph.node_size(); ++k) {
    onnx::NodeProto& node = *graph.mutable_node(k);
    if (node.name().empty())
      node.set_name("graph.node[" + std::to_string(k) + "] (" + node.op_type() + ")");
  }
}

void NeuralNetOnnxParser::parseArch()
{
  // Naming comes first so that errors from the following checks can point to a node. The operator
  // and graph checks run before the circuit is touched.
  nameUnnamedNodes();
  validateSupportedOperators();
  validateGraph();
  // ONNX image operators put channels before height and width, and this has to be set before the
  // first layer is created.
  circuit.getConfig().channelsLast = false;
  std::string inputName = extractSingleInputName();
  parseInputLayer(inputName);
  // Constants must be registered before the loop, since node handlers look up their weights by
  // name.
  initInitializerConnections();
  // Starts as the input, so a graph without nodes still has a value to finish with.
  std::string lastOutput = inputName;
  const auto& ops = getParseOperations();
  const onnx::GraphProto& graph = model->graph();
  for (int i = 0; i < graph.node_size(); ++i) {
    const onnx::NodeProto& node = graph.node(i);
    auto it = ops.find(node.op_type());
    if (it == ops.end())
      throw std::runtime_error("Neural network initialization from ONNX encountered an "
                               "operator type that is currently not supported: " +
                               node.op_type());
    // Runs before the handler, when the node's output is not registered yet; followSymbolicBatch
    // comes after the handler has done its work.
    checkSymbolicBatchReaders(node);
    (this->*(it->second))(node);
    followSymbolicBatch(node);
    // Holds each handler to its contract: the node has exactly one output, and the handler has
    // registered it with a consistent entry.
    validateConnectionInfo(node);
    // After the loop this names the output of the last node in file order, which is taken as the
    // end of the network.
    lastOutput = node.output(0);
  }
  addActivationLayerIfNeeded(lastOutput);
  circuit.validateLegalSimpleCircuit();
  circuit.aggregateSliceNodes();
  // The flag says that the circuit carries actual weights, so it is left out when they are to be
  // random.
  if (!initRandomWeights)
    circuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

void NeuralNetOnnxParser::validateSupportedOperators() const
{
  const auto& ops = getParseOperations();
  // Collects every offending type before failing, so one error tells the user all of them. The set
  // removes repeats and sorts: two Foo nodes and a Bar node are listed as " Bar, Foo".
  std::set<std::string> unsupported;
  for (const onnx::NodeProto& node : model->graph().node())
    if (ops.count(node.op_type()) == 0)
      unsupported.insert(node.op_type());
  if (unsupported.empty())
    return;
  std::string list;
  for (const std::string& name : unsupported)
    list += " " + name + ",";
  // Drops the comma after the last name; the early return above guarantees that the string is not
  // empty.
  list.pop_back();
  throw std::runtime_error("Neural network initialization from ONNX encountered the following "
                           "currently-unsupported operator type(s):" +
                           list);
}

std::string NeuralNetOnnxParser::extractSingleInputName() const
{
  const onnx::GraphProto& graph = model->graph();
  std::set<std::string> inputs;
  std::set<std::string> initializers;
  for (const onnx::ValueInfoProto& input : graph.input())
    inputs.insert(input.name());
  for (const onnx::TensorProto& tensor : graph.initializer())
    initializers.insert(tensor.name());
  if (graph.input_size() > 0 || graph.initializer_size() > 0) {
    size_t numInputs = graph.input_size();
    size_t numInitializers = graph.initializer_size();
    // The sets drop duplicates, so a size that differs from the graph's count reveals a repeated
    // name.
    always_assert(inputs.size() == numInputs);
    always_assert(initializers.size() == numInitializers);
  }
  // An ONNX graph may list its initializers among its inputs as well. With inputs x, w and b and
  // initializers w and b, only x remains as the real input.
  std::vector<std::string> candidates;
  for (const std::string& name : inputs)
    if (initializers.count(name) == 0)
      candidates.push_back(name);
  const std::string prefix = "NN with a single non-initializer input only is supported. ";
  if (candidates.empty())
    throw std::runtime_error(prefix + "Received NN with multiple inputs and no non-initializer "
                                      "inputs");
  if (candidates.size() > 1)
    throw std::runtime_error(prefix +
                             "Received NN with multiple non-initializer inputs (for example, " +
                             candidates[0] + " and " + candidates[1] + ")");
  return candidates[0];
}

void NeuralNetOnnxParser::parseInputLayer(const std::string& inputName)
{
  std::vector<int> shape = getInputShapeByName(inputName);
  if (shape.size() < 2)
    throw std::runtime_error("Expecting the NN input to be at least 2D");
  // The declared batch size is saved before the shape loses it. An input of {8, 3, 32, 32} sets
  // batchSize to 8, and unless the model fixes its batch size the layer gets a dynamic first
  // dimension followed by 3, 32, 32.
  batchSize = shape[0];
  if (!modelSpecifiedFixedBatchSize)
    shape[0] = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  TcNode& node = addNode(inputName, INPUT_NODE, {});
  // The input layer has no predecessor to take a shape from, so its shape must be set before
  // finalizeNode validates it. The 0 marks the first dimension as the batch.
  node.setInputShapes({PlainShape(shape, 0)});
  finalizeNode(node);
  validateConnectionInfo(inputName);
}

void NeuralNetOnnxParser::initInitializerConnections()
{
  for (const onnx::TensorProto& initializer : model->graph().initializer()) {
    const std::string& name = initializer.name();
    // Initializer names are unique (validateGraph checked it), so this is the
    // first of its name; it is read in place, as a copy of a large tensor's bytes would
    // double the memory an import needs.
    const onnx::TensorProto* tensor = &initializer;
    DoubleTensor values;
    parseTensorContent(*tensor, values);
    // Checked here, ahead of registration, so that the error can call the value an initializer
    // rather than something computed at import.
    if (values.size() == 0)
      throw std::runtime_error("The initializer \"" + name + "\" holds no values");
    // The entry is created with an empty tensor and then filled by a move, because
    // insertWeightConnection assigns from a const reference and would copy the values. Validation
    // has to wait until after the move, since it rejects an empty constant.
    ConnectionInfo& ci = insertWeightConnection(name, DoubleTensor());
    ci.tensor = std::move(values);
    validateConnectionInfo(name);
  }
}

// ---------------------------------------------------------------------- connection map

bool NeuralNetOnnxParser::doesConnectionInfoExist(const std::string& connectionName) const
{
  return connectionInfos.count(connectionName) > 0;
}

void NeuralNetOnnxParser::assertConnectionInfoExist(const std::string& connectionName) const
{
  if (!doesConnectionInfoExist(connectionName))
    throw std::runtime_error("Expecting connection info object to exist for connection named " +
                             connectionName);
}

namespace {

// The entry of `connectionName` in a const or a mutable map of connection infos.
template <typename Infos>
auto& connectionInfoIn(Infos& infos, const std::string& connectionName)
{
  auto it = infos.find(connectionName);
  // Nodes come in topological order, so a name without an entry is read before it exists.
  if (it == infos.end())
    throw std::runtime_error("The value \"" + connectionName +
                             "\" is read before any node or initializer of the graph gives it");
  return it->second;
}

} // namespace

const ConnectionInfo& NeuralNetOnnxParser::getConnectionInfo(
    const std::string& connectionName) const
{
  // Throws for an unknown name instead of creating an entry, so the predicates below throw as well
  // when asked about a value that is not registered.
  return connectionInfoIn(connectionInfos, connectionName);
}

ConnectionInfo& NeuralNetOnnxParser::getMutableConnectionInfo(const std::string& connectionName)
{
  return connectionInfoIn(connectionInfos, connectionName);
}

bool NeuralNetOnnxParser::isWeight(const std::string& connectionName) const
{
  return getConnectionInfo(connectionName).isWeight;
}

bool NeuralNetOnnxParser::isScalarWeight(const std::string& connectionName) const
{
  const ConnectionInfo& ci = getConnectionInfo(connectionName);
  // Scalar means order 0. A tensor of shape {1} also holds a single value but counts as non-scalar
  // here.
  return ci.isWeight && ci.tensor.order() == 0;
}

bool NeuralNetOnnxParser::isNonScalarWeight(const std::string& connectionName) const
{
  return isWeight(connectionName) && !isScalarWeight(connectionName);
}

// The name must be new. The returned reference is to the entry in the map, which lets the caller
// fill in the tensor afterwards.
ConnectionInfo& NeuralNetOnnxParser::insertWeightConnection(const std::string& connectionName,
                                                            const DoubleTensor& tensor)
{
  always_assert(!doesConnectionInfoExist(connectionName));
  ConnectionInfo& ci = connectionInfos[connectionName];
  ci.isWeight = true;
  ci.tensor = tensor;
  return ci;
}

// A value that comes straight from a layer is registered with that layer and default coefficients.
// One with other coefficients must come without a layer, or validateConnectionInfo will fail on
// it.
void NeuralNetOnnxParser::insertNonWeightConnection(const std::string& connectionName,
                                                    const CoefficientsState& coefs,
                                                    std::shared_ptr<const TcNode> node)
{
  always_assert(!doesConnectionInfoExist(connectionName));
  ConnectionInfo& ci = connectionInfos[connectionName];
  ci.coefs = coefs;
  ci.tcNode = std::move(node);
}

// Registers a second name for an existing value, constant or computed. The entry is copied, so
// both names point to the same layer, but coefficients assigned later under one name do not show
// under the other.
void NeuralNetOnnxParser::markContinuingConnection(const std::string& connectionName,
                                                   const std::string& continuingConnectionName)
{
  assertConnectionInfoExist(connectionName);
  // An output that keeps its input's name is already registered, and the assertion below would
  // otherwise fail on it.
  if (connectionName == continuingConnectionName)
    return;
  always_assert(!doesConnectionInfoExist(continuingConnectionName));
  ConnectionInfo copy = connectionInfos.at(connectionName);
  connectionInfos.emplace(continuingConnectionName, std::move(copy));
}

// An entry takes one of two forms. A constant has a non-empty tensor and neither coefficients nor
// a layer; a computed value has coefficients that are not constant and no tensor. Code that
// changes an entry must leave it in one of these forms.
void NeuralNetOnnxParser::validateConnectionInfo(const std::string& connectionName) const
{
  assertConnectionInfoExist(connectionName);
  const ConnectionInfo& ci = connectionInfos.at(connectionName);
  if (ci.isWeight) {
    // A constant computed at import from the file can come out empty.
    if (ci.tensor.size() == 0)
      throw std::runtime_error("The value \"" + connectionName +
                               "\", computed at import, holds no values");
    always_assert(ci.coefs.isEmpty());
    always_assert(!ci.containsTcNode());
  } else {
    always_assert(ci.tensor.size() == 0);
    always_assert(ci.preExpandedTensor == nullptr);
    always_assert(!ci.coefs.isEmpty());
    always_assert(!ci.coefs.isConstant());
    // Other layers read a layer's output directly, without applying coefficients, so an entry that
    // names a layer may not have a scaling or shift still pending.
    if (ci.containsTcNode())
      always_assert(ci.coefs.isDefault());
  }
}

void NeuralNetOnnxParser::validateConnectionInfo(const onnx::NodeProto& node) const
{
  assertNumOutputs(node, 1);
  validateConnectionInfo(node.output(0));
}

// Works only for a value that is directly a layer's output: a constant is refused, and so is a
// value whose coefficients have not been turned into a layer yet.
PlainShape NeuralNetOnnxParser::getLayerOutputShape(const std::string& connectionName) const
{
  const ConnectionInfo& ci = getConnectionInfo(connectionName);
  if (ci.isWeight)
    throw std::runtime_error("The value \"" + connectionName +
                             "\" is a constant of the model where a layer's output is expected");
  if (!ci.containsTcNode())
    throw std::runtime_error("No layer corresponding to connection " + connectionName);
  return ci.tcNode->getOutputShape();
}

// ------------------------------------------------------------------------------- nodes

TcNode& NeuralNetOnnxParser::addNode(const std::string& outputConnection, NodeType type,
                                     const std::vector<std::string>& inputConnections)
{
  if (doesConnectionInfoExist(outputConnection))
    throw std::runtime_error("Already added TC node corresponding to connection " +
                             outputConnection);
  // Inputs are resolved before the circuit is changed, so a missing or unsuitable input throws
  // without leaving a half-connected node behind. They keep the order in which the caller lists
  // them.
  std::vector<std::shared_ptr<const TcNode>> inputs;
  inputs.reserve(inputConnections.size());
  for (const std::string& name : inputConnections) {
    auto it = connectionInfos.find(name);
    if (it == connectionInfos.end())
      throw std::runtime_error("No node corresponding to connection " + name);
    // The entry exists but has no layer, as with a constant or a value with pending coefficients;
    // the caller has to turn it into a layer first.
    if (!it->second.containsTcNode())
      throw std::runtime_error("The value \"" + name + "\" that the layer of \"" + outputConnection +
                               "\" reads is no layer's output");
    inputs.push_back(it->second.tcNode);
  }
  // The new layer's output is registered at once under its own name, so later nodes can refer to
  // it. The node is returned unfinished: the caller sets what its type needs, as parseInputLayer
  // does with the shape, and then calls finalizeNode.
  std::shared_ptr<TcNode> node = circuit.addNode(type, inputs);
  insertNonWeightConnection(outputConnection, CoefficientsState::getDefault(outputConnection),
                            node);
  return *node;
}

// Call this once the node's inputs and attributes are set, as it validates them and initializes
// the node's plain information from them.
void NeuralNetOnnxParser::finalizeNode(TcNode& node)
{
  node.stepValidateAndInitPlainInfo();
}

} // namespace norvanta
