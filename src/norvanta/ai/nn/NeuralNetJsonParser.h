#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class JsonSubtree;
class TcNode;
class TensorCircuit;

/// Reads the architecture of a Keras model, as Keras 2 and Keras 3 write it in JSON, into
/// a tensor circuit: a "Sequential" model linked in list order, or a "Functional" one
/// linked by each layer's first "inbound_nodes" entry (Keras 2's connection lists or
/// Keras 3's call "args"; a layer called more than once is refused). One node per layer
/// of the classes InputLayer, Dense, Conv2D, DepthwiseConv2D, AveragePooling2D,
/// BatchNormalization, Activation (square and relu), SquareActivation, PolyActivation,
/// Flatten, Add and Concatenate; an Activation of linear or softmax adds none. No weights
/// are read. The "activation" setting of a
/// Dense, Conv2D or DepthwiseConv2D layer adds a node after the
/// layer's own, named "<layer>/<activation>": "square" a square Polynomial node, "relu" a
/// PolyApprox node whose approximation and input range are reported on standard error;
/// "softmax" is left out of an output layer (with a warning) and refused elsewhere;
/// "linear" adds nothing.
///
/// The document is user input: it is read through JsonWrapper (nesting beyond 1000
/// levels refused) and its typed readers, so a missing or mistyped key fails with their
/// message ("No integer exists under the specified key: config.units"). Values are
/// stored as read; the nodes check their ranges when the circuit is initialised.
///
/// The circuit must be empty. A failed import leaves the nodes created before the
/// failure in it: the caller treats the architecture as not loaded.
class NeuralNetJsonParser
{
public:
  /// Opens the file and proceeds as loadArchFromStream.
  /// @throws std::runtime_error "Failed to open file <path>"; as loadArchFromStream.
  static void loadArchFromFile(const std::string& path, TensorCircuit& circuit);
  /// @throws the JSON parser's error for malformed text; std::runtime_error for an
  ///         unsupported model or layer class, a missing or mistyped key, or a setting
  ///         outside the accepted forms (each message names it); std::out_of_range for a
  ///         Functional source that names no layer read before; the errors of
  ///         TensorCircuit::validateLegalSimpleCircuit.
  static void loadArchFromStream(std::istream& in, TensorCircuit& circuit);
  /// As loadArchFromStream, from JSON text.
  static void loadArchFromString(const std::string& json, TensorCircuit& circuit);

  /// The position of the first element equal to name, or -1.
  static int getIndexInVector(const std::vector<std::string>& names, const std::string& name);

  explicit NeuralNetJsonParser(TensorCircuit& circuit) : circuit(circuit) {}

  /// Sets the circuit's channels-last flag, then reads the model class and its layers.
  void parseArch(const JsonSubtree& root);
  /// Creates the node of one layer by its "class_name".
  /// @throws std::runtime_error "Neural network initialization from JSON encountered an
  ///         operator type that is currently not supported: <class>".
  std::shared_ptr<TcNode> parseLayer(const JsonSubtree& layer);
  /// Creates the input node from "config.batch_input_shape" (Keras 2) or
  /// "config.batch_shape" (Keras 3): the batch, null or a number, then 1 or 3 sizes. The
  /// batch is of any size unless the circuit's fixedBatchSize asks for the file's number.
  /// Named from "config.name" when readName is set, else unnamed.
  /// @throws std::runtime_error "Keras layer <name> gives no input shape: ..." without
  ///         either; "Keras layer <name> gives the batch size None ..." when fixedBatchSize
  ///         is set and the shape has no batch number.
  std::shared_ptr<TcNode> parseInputLayer(const JsonSubtree& layer, bool readName);
  std::shared_ptr<TcNode> parseDenseLayer(const JsonSubtree& layer);
  /// @throws std::runtime_error naming the layer for a dilation_rate other than 1.
  std::shared_ptr<TcNode> parseConv2DLayer(const JsonSubtree& layer);
  /// A convolution of one filter a channel (its groups), the channels read from
  /// "build_config.input_shape".
  /// @throws std::runtime_error naming the layer for a depth_multiplier or dilation_rate
  ///         other than 1, or without that input shape.
  std::shared_ptr<TcNode> parseDepthwiseConv2DLayer(const JsonSubtree& layer);
  std::shared_ptr<TcNode> parseAveragePooling2DLayer(const JsonSubtree& layer);
  std::shared_ptr<TcNode> parseBatchNormLayer(const JsonSubtree& layer);
  /// Serves Activation (square, and relu approximated as a layer's own), SquareActivation
  /// and PolyActivation.
  /// @throws std::runtime_error "Unsupported activation: <class>" for another class;
  ///         "Keras layer <name> is an Activation of <a>, ..." for another activation.
  std::shared_ptr<TcNode> parseActivationLayer(const JsonSubtree& layer);
  /// "linear" or "softmax" for an Activation layer of that function, which adds no node:
  /// the identity passes its input on, and a softmax is left out of the output layer (a
  /// warning) and refused elsewhere, as a layer's own. "" for any other layer.
  static std::string passedOnActivation(const JsonSubtree& layer);
  /// The "activation" setting of a Dense, Conv2D or DepthwiseConv2D layer: a name, or a
  /// function registered with Keras ({"class_name": "function", "config":
  /// "<package>><name>"}) read as its name; "linear" for none and for other classes.
  static std::string getLayerActivation(const JsonSubtree& layer);
  /// The node of a layer's "activation" setting, or nullptr for none, "linear" and
  /// "softmax" (which parseArch checks).
  /// @throws std::runtime_error "Keras layer <name> has the activation <a>, which has no
  ///         polynomial form here; ..." for another activation.
  std::shared_ptr<TcNode> parseLayerActivation(const JsonSubtree& layer);
  std::shared_ptr<TcNode> parseFlattenLayer(const JsonSubtree& layer);
  std::shared_ptr<TcNode> parseAddLayer(const JsonSubtree& layer);
  std::shared_ptr<TcNode> parseConcatLayer(const JsonSubtree& layer);

private:
  TensorCircuit& circuit;
};

} // namespace norvanta
