#pragma once

// Private to ai/nn: the plain network includes it, nothing public does. The model's
// messages are only declared here, so no header of the Protocol Buffers runtime
// reaches the rest of the library.

#include "norvanta/ai/nn/CoefficientsState.h"
#include "norvanta/ai/tc/NodeType.h"
#include "norvanta/base/Verbosity.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace onnx {
class ModelProto;
class NodeProto;
class ValueInfoProto;
class TensorProto;
class AttributeProto;
} // namespace onnx

namespace norvanta {

class ConvolutionNode;
class FcNode;
class TcNode;
class TensorCircuit;

/// What one value of the imported graph is at import time: a weight (a tensor known
/// now), the output of a circuit node, or a pending polynomial of another value.
struct ConnectionInfo
{
  bool isWeight = false;
  /// The weight's value; the empty tensor for a non-weight.
  DoubleTensor tensor;
  /// For a weight made by expanding another weight: that weight's tensor (not owned,
  /// an entry of the same map, which never removes weights).
  const DoubleTensor* preExpandedTensor = nullptr;
  CoefficientsState coefs;
  std::shared_ptr<const TcNode> tcNode;
  /// For the features of a channels-last Flatten that the import flattens channels-first:
  /// entry i is the file's index of feature i, which the dense layer reading them takes its
  /// weight rows by. Empty where the orders agree.
  std::vector<int> fileFeatureOf;
  /// For a weight computed from a batch size that the model leaves symbolic (a Shape of
  /// a layer's output): 1 at each entry that stands for the batch, 0 elsewhere, in the
  /// weight's shape. Empty for a weight that does not depend on the batch.
  DoubleTensor batchEntries;
  /// The Shape node that read that batch size, for the messages that refuse its use.
  std::string batchReadBy;

  bool containsTcNode() const { return tcNode != nullptr; }
};

/// Imports one ONNX model into a tensor circuit. The constructor runs the whole import;
/// the object is discarded afterwards. Every failure is an exception that leaves the
/// constructor; the circuit then keeps the nodes added before it.
class NeuralNetOnnxParser
{
public:
  /// Imports the model file at path; tensors stored in an external file are read from
  /// the file's own directory.
  /// @throws std::runtime_error "Failed to open file <path>", "Failed to parse ONNX
  ///         model <path>" for bytes that are not a model, and the import's errors.
  NeuralNetOnnxParser(const std::string& path, bool modelSpecifiedFixedBatchSize,
                      TensorCircuit& circuit, bool initRandomWeights, Verbosity verbosity);
  /// Imports the model read from in; external tensor data cannot be found from a stream.
  /// @throws std::runtime_error "Failed to parse ONNX model from a stream", and the
  ///         import's errors.
  NeuralNetOnnxParser(std::istream& in, bool modelSpecifiedFixedBatchSize,
                      TensorCircuit& circuit, bool initRandomWeights, Verbosity verbosity);
  ~NeuralNetOnnxParser();
  NeuralNetOnnxParser(const NeuralNetOnnxParser&) = delete;
  NeuralNetOnnxParser& operator=(const NeuralNetOnnxParser&) = delete;

  int32_t getBatchSize() const { return batchSize; }
  const std::string& getBaseDirPath() const { return baseDirPath; }
  const onnx::ModelProto& getModel() const { return *model; }

  // ---------------------------------------------------------------- import steps

  /// Names each node the file leaves unnamed "graph.node[k] (<op>)", by its index in the
  /// graph and its operator, then imports the graph.
  void parseArch();
  /// @throws std::runtime_error listing every unsupported operator type, sorted.
  void validateSupportedOperators() const;
  /// Checks the graph as a whole before any node is parsed: opset, domains, unique
  /// names of inputs, initializers and node outputs, attribute types, and that the
  /// declared output is the last node's.
  /// @throws std::runtime_error naming the node, attribute or value at fault.
  void validateGraph() const;
  std::string extractSingleInputName() const;
  void parseInputLayer(const std::string& inputName);
  void initInitializerConnections();

  // -------------------------------------------------------------- connection map

  bool doesConnectionInfoExist(const std::string& connectionName) const;
  void assertConnectionInfoExist(const std::string& connectionName) const;
  /// @throws std::out_of_range for a name without an entry (also the two below).
  bool isWeight(const std::string& connectionName) const;
  bool isScalarWeight(const std::string& connectionName) const;
  bool isNonScalarWeight(const std::string& connectionName) const;
  const ConnectionInfo& getConnectionInfo(const std::string& connectionName) const;
  ConnectionInfo& insertWeightConnection(const std::string& connectionName,
                                         const DoubleTensor& tensor);
  void insertNonWeightConnection(const std::string& connectionName,
                                 const CoefficientsState& coefs,
                                 std::shared_ptr<const TcNode> node);
  void markContinuingConnection(const std::string& connectionName,
                                const std::string& continuingConnectionName);
  void validateConnectionInfo(const std::string& connectionName) const;
  void validateConnectionInfo(const onnx::NodeProto& node) const;
  PlainShape getLayerOutputShape(const std::string& connectionName) const;

  // ----------------------------------------------------------------------- nodes

  TcNode& addNode(const std::string& outputConnection, NodeType type,
                  const std::vector<std::string>& inputConnections);
  /// addNode for the kind of T, a class of the catalogue, answering the node as T.
  template <class T>
  T& addNode(const std::string& outputConnection, const std::vector<std::string>& inputConnections)
  {
    // The factory builds the class of the kind's row.
    return static_cast<T&>(addNode(outputConnection, T::KIND, inputConnections));
  }
  void finalizeNode(TcNode& node);

  // --------------------------------------------------------------- graph lookups

  const onnx::NodeProto& getNode(int index) const;
  const onnx::NodeProto& getNode(const std::string& nodeName) const;
  const onnx::NodeProto& getNodeByInputName(const std::string& name) const;
  const onnx::NodeProto& getNodeByOutputName(const std::string& name) const;
  const onnx::NodeProto& getNextNode(const onnx::NodeProto& node) const;
  /// Every node that reads name, in graph order.
  std::vector<const onnx::NodeProto*> getNodesByInputName(const std::string& name) const;
  bool isGraphOutput(const std::string& name) const;
  const onnx::NodeProto& getPrevNode(const onnx::NodeProto& node) const;
  std::optional<onnx::ValueInfoProto> getInputByName(const std::string& name) const;
  std::vector<int> getInputShapeByName(const std::string& name) const;
  std::string getInputNameByIndex(int index) const;
  std::optional<onnx::TensorProto> getTensorByName(const std::string& name) const;
  std::vector<int> getTensorShapeByName(const std::string& name) const;
  static int getNumInputs(const onnx::NodeProto& node);
  std::string getInputNameByIndex(const onnx::NodeProto& node, int index) const;
  std::optional<std::string> getInputNameByIndexIfExists(const onnx::NodeProto& node,
                                                         int index) const;

  static int assertNumInputs(const onnx::NodeProto& node, int expected);
  /// max -1: no upper bound.
  static int assertNumInputs(const onnx::NodeProto& node, int min, int max);
  static int assertNumOutputs(const onnx::NodeProto& node, int expected);

  // ------------------------------------------------------------- tensor content

  /// Fills out with the tensor's shape and values, or throws and leaves it untouched.
  /// @throws std::runtime_error "Bad data type ..." for an element type that is not
  ///         read, "Error when parsing tensor: ..." when the declared and found element
  ///         counts differ (also for a negative dimension or a count beyond 2^31 - 1);
  ///         assert_error for external data that is not one file beside the model.
  void parseTensorContent(const onnx::TensorProto& tensor, DoubleTensor& out) const;
  static void parseTypeExplicitTensorContent(std::vector<double>& values,
                                             const onnx::TensorProto& tensor);
  void parseRawDataTensorContent(std::vector<double>& values,
                                 const onnx::TensorProto& tensor) const;
  template <typename T>
  void rawDataToDoubleVector(std::vector<double>& values, const onnx::TensorProto& tensor) const;

  // ----------------------------------------------------------------- attributes

  static std::optional<onnx::AttributeProto> getNodeAttributeByNameIfExists(
      const onnx::NodeProto& node, const std::string& name);
  static onnx::AttributeProto getNodeAttributeByName(const onnx::NodeProto& node,
                                                     const std::string& name);
  static std::optional<std::string> getNodeStringAttributeByNameIfExists(
      const onnx::NodeProto& node, const std::string& name);
  static std::string getNodeStringAttributeByName(const onnx::NodeProto& node,
                                                  const std::string& name);
  static std::vector<int> attributeIntsToVector(const onnx::AttributeProto& attribute);
  static std::vector<int64_t> attributeInts64ToVector(const onnx::AttributeProto& attribute);
  void setNodeAttributeByName(double& out, const onnx::NodeProto& node,
                              const std::string& name) const;
  void setNodeAttributeByName(int& out, const onnx::NodeProto& node,
                              const std::string& name) const;
  void setNodeAttributeByNameWithDefault(double& out, const onnx::NodeProto& node,
                                         const std::string& name, double defaultValue) const;
  void setNodeAttributeByNameWithDefault(int& out, const onnx::NodeProto& node,
                                         const std::string& name, int defaultValue) const;
  static void validateNodeAttributes(const onnx::NodeProto& node,
                                     const std::vector<std::string>& allowedNames);
  static void validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                            const std::string& name,
                                            const std::string& supported);
  static void validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                            const std::string& name, int supported);
  static void validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                            const std::string& name,
                                            const std::vector<int>& supported);
  /// A present FLOAT attribute must hold exactly supported.
  static void validateNodeFloatAttributeIfExists(const onnx::NodeProto& node,
                                                 const std::string& name, double supported);
  std::vector<int> parseIntsFromInputOrAttributes(
      const onnx::NodeProto& node, const std::optional<std::string>& inputName,
      const std::vector<std::string>& attributeOptions, bool allowMissing) const;
  std::vector<int64_t> parseInts64FromInputOrAttributes(
      const onnx::NodeProto& node, const std::optional<std::string>& inputName,
      const std::vector<std::string>& attributeOptions, bool allowMissing) const;
  static bool isAllZeros(const std::vector<int>& values);
  static bool isAllPositives(const std::vector<int>& values);

  // -------------------------------------------------- folding of scalar arithmetic

  using CoefficientsOp =
      std::function<CoefficientsState(const CoefficientsState&, const CoefficientsState&)>;

  void parseAddOperator(const onnx::NodeProto& node);
  void parseSubOperator(const onnx::NodeProto& node);
  void parseMulOperator(const onnx::NodeProto& node);
  void parseElementWiseBinaryOperator(const onnx::NodeProto& node, const CoefficientsOp& op,
                                      const std::string& name);
  void parseElementWiseBinaryTensorOperator(const onnx::NodeProto& node,
                                            const std::string& nonWeightConnectionName,
                                            const std::string& weightConnectionName,
                                            const std::string& name);
  static DoubleTensor applyTensorOpForElementwise(const std::string& name, const DoubleTensor& t1,
                                                  const DoubleTensor& t2);
  static NodeType getNodeTypeForElementwise(const std::string& name, bool bothConnections);
  void parseDivOperator(const onnx::NodeProto& node);
  void parseNegOperator(const onnx::NodeProto& node);
  void parsePowOperator(const onnx::NodeProto& node);
  void parseReciprocalOperator(const onnx::NodeProto& node);
  void parseIdentityOperator(const onnx::NodeProto& node);
  /// @throws std::runtime_error "Expected connection <name> to contain a tensor with
  ///         single scalar value with an empty shape, ..."; assert_error for a non-weight.
  double getScalarWeight(const std::string& connectionName) const;
  /// Turns a pending polynomial into a node output (a polynomial node on its source,
  /// or the source's own node for the identity).
  void addActivationLayerIfNeeded(const std::string& connectionName);

  // ----------------------------------------------------------------- layer operators

  void parseConv2DLayer(const onnx::NodeProto& node);
  void parseConv2DWeights(const onnx::NodeProto& node, ConvolutionNode& conv) const;
  /// A pool that reads the model input directly has no preceding Pad to absorb.
  void parseAveragePooling2DLayer(const onnx::NodeProto& node);
  /// The spatial pads [top, left, bottom, right] of a Pad node.
  std::vector<int> getPadOperatorPads(const onnx::NodeProto& node) const;
  void parseGemmOperator(const onnx::NodeProto& node);
  void parseDenseNodeWeights(const onnx::NodeProto& node, FcNode& fc) const;
  /// weights [inputs, outputs] with its rows in the order of the features of input, as
  /// the import laid them out (fileFeatureOf); unchanged where the orders agree or the
  /// rows are not one a feature (the layer then refuses their shape).
  DoubleTensor inFeatureOrder(const DoubleTensor& weights, const std::string& input) const;
  void parseMatMulOperator(const onnx::NodeProto& node);
  void parseBatchNormLayer(const onnx::NodeProto& node);
  void parseBatchNormLayerWeights(const onnx::NodeProto& node, TcNode& batchNorm) const;

  // ----------------------------------------------------------------- shape operators

  /// A Flatten of an image (4-D) is a flatten layer; of a 2-D tensor it changes nothing;
  /// of any other order it is a Reshape into [batch, features].
  void parseFlattenLayer(const onnx::NodeProto& node);
  void parseConcatLayer(const onnx::NodeProto& node);
  void parsePadOperator(const onnx::NodeProto& node);
  void parseSqueezeOperator(const onnx::NodeProto& node);
  void parseUnsqueezeOperator(const onnx::NodeProto& node);
  /// A weight's target shape may hold one -1, resolved from the weight's own size.
  void parseReshapeOperator(const onnx::NodeProto& node);
  /// Resolves the single -1 of a target shape from the size of inputName's layer. With
  /// a symbolic batch, a leading -1 whose other entries hold one sample of the input
  /// stands for the batch (and is set to its recorded size); any other -1 is refused
  /// then, one that would merge or split samples saying so.
  void replaceMinusOneInShape(std::vector<int>& shape, const std::string& inputName) const;
  void parseSliceOperator(const onnx::NodeProto& node);
  /// A Transpose (0, 2, 3, 1) of a 4-D layer read only by a Reshape, and by Shape nodes
  /// before it, waits for it: the two may be a channels-last Flatten (see
  /// parseReshapeOperator).
  void parseTransposeOperator(const onnx::NodeProto& node);
  void addTransposeNode(const onnx::NodeProto& node, const std::vector<int>& perm);
  /// Whether the Reshape of a channels-last view (a waiting Transpose) to shape flattens
  /// each sample for one dense layer (Gemm, or MatMul on its right operand) whose weight
  /// is known: the layout change that tf2onnx writes for a Keras Flatten.
  bool flattensForDenseLayer(const onnx::NodeProto& reshape, const std::vector<int>& shape,
                             const std::string& view) const;
  void parseReduceSumOperator(const onnx::NodeProto& node);
  void parseReduceMeanOperator(const onnx::NodeProto& node);
  /// @throws std::invalid_argument "Unknown op type '<op>'" for op other than "sum" and
  ///         "mean".
  void parseReduceOperator(const onnx::NodeProto& node, const std::string& op);

  // ----------------------------------------------------------------- value operators

  void parseConstantOperator(const onnx::NodeProto& node);
  /// Integer targets truncate toward zero with values saturated to the int32 range and
  /// NaN mapped to 0.
  void parseCastOperator(const onnx::NodeProto& node);
  /// Of a layer's output whose batch is symbolic, the batch's entry holds -1 and is
  /// marked in batchEntries (see followSymbolicBatch). Of a waiting channels-last view,
  /// the shape in channels-last order.
  void parseShapeOperator(const onnx::NodeProto& node);
  void parseGatherOperator(const onnx::NodeProto& node);
  void parseExpandOperator(const onnx::NodeProto& node);

  // ------------------------------------------------------ shapes of a symbolic batch

  /// A shape computed from a symbolic batch (Shape, Gather, Cast, Slice, Concat,
  /// Squeeze, Unsqueeze, Identity) may only set the batch entry of a Reshape: every
  /// other reader of such a value is refused by node, saying how to export the model
  /// at a fixed batch.
  /// @throws std::runtime_error naming node, the Shape that read the batch and its input.
  void checkSymbolicBatchReaders(const onnx::NodeProto& node) const;
  /// Marks the entries of node's output that stand for the symbolic batch, after node
  /// has computed its value.
  void followSymbolicBatch(const onnx::NodeProto& node);
  /// For a Reshape whose target shape was computed from the symbolic batch: shape with
  /// that entry, which must be the first and the only one, as -1, the batch, and a -1
  /// among the others resolved from one sample of the input.
  void takeSymbolicBatchEntry(const onnx::NodeProto& reshape, std::vector<int>& shape) const;
  /// How to export a model at a fixed batch, ending a refusal of a symbolic one.
  std::string fixedBatchAdvice() const;

  // ---------------------------------------------------------------- custom operators

  void parsePolyApproxOperator(const onnx::NodeProto& node);
  void parseRotaryEmbeddingOperator(const onnx::NodeProto& node);

  /// The most products of two terms that folding may compute in one import: products
  /// of polynomials of many terms cost the product of their sizes, and a small model
  /// could otherwise keep the import busy for hours.
  static constexpr int64_t maxFoldingTermProducts = 5000000;

  /// The operator types the importer reads, each with its parse operation.
  using ParseOperation = void (NeuralNetOnnxParser::*)(const onnx::NodeProto&);
  static const std::map<std::string, ParseOperation>& getParseOperations();

private:
  class RawElements;

  NeuralNetOnnxParser(bool modelSpecifiedFixedBatchSize, TensorCircuit& circuit,
                      bool initRandomWeights, Verbosity verbosity);
  /// Parses the whole of in into model.
  /// @throws std::runtime_error "Failed to parse ONNX model " + what for bytes that are
  ///         not a model.
  void readModel(std::istream& in, const std::string& what);
  /// Gives each node without a name its index and operator, "graph.node[k] (<op>)", so
  /// that every message and layer names it.
  void nameUnnamedNodes();
  ConnectionInfo& getMutableConnectionInfo(const std::string& connectionName);
  /// The node that produces name, or nullptr for the model input and initializers.
  const onnx::NodeProto* findNodeByOutputName(const std::string& name) const;
  /// Adds the work of multiplying polynomials of termsA and b's terms (for "mul").
  /// @throws std::runtime_error once an import's total passes maxFoldingTermProducts.
  void countFoldingWork(const std::string& name, size_t termsA, const CoefficientsState& b);

  // Shared, so that the object can be destroyed where the message class is incomplete.
  std::shared_ptr<onnx::ModelProto> model;
  int32_t batchSize = -1;
  bool modelSpecifiedFixedBatchSize;
  std::map<std::string, ConnectionInfo> connectionInfos;
  TensorCircuit& circuit;
  bool initRandomWeights;
  Verbosity verbosity;
  std::string baseDirPath;
  int64_t foldingTermProducts = 0;
  /// Waiting Transposes to channels-last by output name, which continues their input's
  /// connection until their Reshape decides (parseTransposeOperator).
  std::map<std::string, const onnx::NodeProto*> channelsLastViews;
};

} // namespace norvanta
