/*
 * Checks how NeuralNetJsonParser turns the JSON of a Keras model into a TensorCircuit. Helpers
 * write the JSON of single layers and wrap them into a Sequential or Functional model; each test
 * loads the text into a circuit and then looks at node types, edges and settings, or at the exact
 * error. Edges come from the order of the layers in a Sequential model and from the named inbound
 * connections in a Functional one. The circuit's configuration is read while loading, so a test
 * that needs a setting makes it first.
 */
#include "ai/nn/KerasJsonTestUtils.h"
#include "base/CapturedWarnings.h"
#include "base/ScratchDir.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/nn/NeuralNetJsonParser.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/BatchNormNode.h"
#include "norvanta/ai/tc/nodes/ConcatNode.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Five filters, stride 2 and channels_last are fixed, while the kernel and padding are pasted in
// as given, which lets a test write illegal ones. The text in more is added to the same config
// after a comma, so it must be a list of complete JSON members without a leading comma.
std::string conv(const std::string& name, const std::string& kernel = "[5, 5]",
                 const std::string& padding = "valid", const std::string& more = "")
{
  return kerasLayer("Conv2D", name,
                    "\"filters\": 5, \"use_bias\": true, \"kernel_size\": " + kernel +
                        ", \"strides\": [2, 2], \"padding\": \"" + padding +
                        "\", \"data_format\": \"channels_last\", \"activation\": \"linear\"" +
                        (more.empty() ? "" : ", " + more));
}

// The names follow the topological order, whereas the tests pick nodes by index. For the chains
// built here the two agree.
std::vector<std::string> types(const TensorCircuit& tc)
{
  std::vector<std::string> res;
  for (int i : tc.getTopologicalOrder())
    res.push_back(tc.getNode(i).getTypeAsString());
  return res;
}

// The order of the operands is kept and not sorted, because the tests on Add and Concatenate
// depend on it.
std::vector<int> inputIndices(const TcNode& node)
{
  std::vector<int> res;
  for (const TcNode* in : node.getInputNodes())
    res.push_back(in->getIndexId());
  return res;
}

// The cast to a reference throws std::bad_cast when the node is of another type, so a wrong node
// fails the test instead of being read as something else.
template <typename Node>
const Node& nodeAt(const TensorCircuit& tc, int i)
{
  return dynamic_cast<const Node&>(tc.getNode(i));
}

} // namespace

TEST(NeuralNetJsonParserTest, ASequentialConvolutionalModelBecomesAChain)
{
  // The convolution repeats the input shape that the input layer has already given. Five layers
  // must still give five nodes, so the repeated shape adds no second input.
  const std::string json = kerasModel(
      "Sequential", {kerasInput("in", "[null, 28, 28, 1]"),
                     conv("c", "[5, 5]", "valid", "\"batch_input_shape\": [null, 28, 28, 1]"),
                     kerasLayer("SquareActivation", "sq"), kerasLayer("Flatten", "f"),
                     kerasDense("d", 10, false)});
  TensorCircuit tc;
  NeuralNetJsonParser::loadArchFromString(json, tc);
  EXPECT_EQ(types(tc), (std::vector<std::string>{"Input", "Convolution", "Polynomial", "Flatten",
                                                 "Fully_Connected"}));
  // Each node after the input has exactly one source, the node just before it.
  for (int i = 1; i < 5; ++i)
    EXPECT_EQ(inputIndices(tc.getNode(i)), std::vector<int>{i - 1});
  // In a Sequential model the input node stays without a name, even though the layer is called
  // \"in\"; a Functional model keeps the name, as a later test shows.
  EXPECT_EQ(tc.getNode(0).getName(), "");
  // The null that Keras writes for the batch becomes -1, and it stays in position 0.
  EXPECT_EQ(tc.getNode(0).getInputShapes().at(0).getShape(), (std::vector<int>{-1, 28, 28, 1}));
  EXPECT_EQ(tc.getNode(0).getInputShapes().at(0).getBatchDim(), 0);
  EXPECT_TRUE(tc.getConfig().channelsLast);

  const auto& c = nodeAt<ConvolutionNode>(tc, 1);
  EXPECT_EQ(c.getName(), "c");
  EXPECT_EQ(c.getNumFilters(), 5);
  EXPECT_EQ(c.getNumGroups(), 1);
  EXPECT_EQ(c.getFilterRows(), 5);
  EXPECT_EQ(c.getStrideCols(), 2);
  // Padding type 0 stands for valid; the next test finds 1 for same.
  EXPECT_EQ(c.getPaddingType(), 0);
  EXPECT_EQ(nodeAt<PolyNode>(tc, 2).getActivationType(), PolyNode::squareActivation);
  // The activation of a dense layer is not applied: it is a plain fully connected node.
  const auto& d = nodeAt<FcNode>(tc, 4);
  EXPECT_EQ(d.getNumOutputs(), 10);
  EXPECT_FALSE(d.getHasBias());
}

TEST(NeuralNetJsonParserTest, LayerSettingsAreReadAsGiven)
{
  // There is no input layer here. The batch_input_shape of the first Dense layer is enough to
  // create the input node, so three layers become four nodes.
  const std::string json =
      kerasModel("Sequential",
                 {kerasLayer("Dense", "d",
                             "\"units\": 4, \"use_bias\": true, \"batch_input_shape\": [null, 10]"),
                  kerasLayer("PolyActivation", "p", "\"coefs\": [0.5, 0, 1]"),
                  kerasLayer("Activation", "a", "\"activation\": \"square\"")});
  TensorCircuit tc;
  NeuralNetJsonParser::loadArchFromString(json, tc);
  EXPECT_EQ(types(tc),
            (std::vector<std::string>{"Input", "Fully_Connected", "Polynomial", "Polynomial"}));
  EXPECT_EQ(tc.getNode(0).getName(), "");
  EXPECT_EQ(tc.getNode(0).getInputShapes().at(0).getShape(), (std::vector<int>{-1, 10}));
  EXPECT_EQ(inputIndices(tc.getNode(1)), std::vector<int>{0});
  const auto& p = nodeAt<PolyNode>(tc, 2);
  EXPECT_EQ(p.getActivationType(), PolyNode::polyActivation);
  // The coefficients come out in reverse order: [0.5, 0, 1] in the file is held as {1, 0, 0.5}.
  // Reading them in the file's order would swap the constant with the highest power.
  EXPECT_EQ(p.getCoeffs(), (std::vector<double>{1, 0, 0.5}));
  EXPECT_EQ(nodeAt<PolyNode>(tc, 3).getActivationType(), PolyNode::squareActivation);

  TensorCircuit conv2;
  NeuralNetJsonParser::loadArchFromString(
      kerasModel("Sequential",
                 {kerasInput("in", "[null, 8, 8, 2]"), conv("c", "[3, 3]", "same", "\"groups\": 2"),
                  kerasLayer("BatchNormalization", "bn", "\"epsilon\": 0.001, \"axis\": [3]")}),
      conv2);
  EXPECT_EQ(nodeAt<ConvolutionNode>(conv2, 1).getNumGroups(), 2);
  EXPECT_EQ(nodeAt<ConvolutionNode>(conv2, 1).getPaddingType(), 1);
  // Keras 2 writes the axis as a list with a single entry, which is unwrapped to the plain number.
  EXPECT_EQ(nodeAt<BatchNormNode>(conv2, 2).getAxis(), 3);
  EXPECT_EQ(nodeAt<BatchNormNode>(conv2, 2).getEpsilon(), 0.001);
}

TEST(NeuralNetJsonParserTest, FunctionalEdgesFollowTheInboundConnectionsInOrder)
{
  // The second input layer stands in the middle on purpose. It takes no index, so the nodes are in
  // = 0, a = 1, b = 2, sum = 3 and cat = 4, and an index taken from the layer's position would be
  // wrong from there on.
  const std::string json =
      kerasModel("Functional",
                 {kerasFunctionalLayer("InputLayer", "in", "\"batch_input_shape\": [null, 4]", {}),
                  kerasFunctionalLayer("Dense", "a", "\"units\": 4, \"use_bias\": true", {"in"}),
                  kerasFunctionalLayer("Dense", "b", "\"units\": 4, \"use_bias\": false", {"in"}),
                  kerasFunctionalLayer("InputLayer", "in2", "\"batch_input_shape\": [null, 4]", {}),
                  kerasFunctionalLayer("Add", "sum", "", {"b", "a"}),
                  kerasFunctionalLayer("Concatenate", "cat", "\"axis\": -1", {"sum", "a"})});
  TensorCircuit tc;
  NeuralNetJsonParser::loadArchFromString(json, tc);
  // The second input layer is skipped.
  ASSERT_EQ(tc.getNumNodes(), 5);
  EXPECT_EQ(tc.getNode(0).getName(), "in");
  EXPECT_EQ(tc.getNode(3).getTypeAsString(), "Add_Binary");
  // The connections name b before a, and the inputs follow: 2, then 1. Sorting by index would go
  // unnoticed in an addition but would reorder the data of a concatenation.
  EXPECT_EQ(inputIndices(tc.getNode(3)), (std::vector<int>{2, 1}));
  EXPECT_EQ(inputIndices(tc.getNode(4)), (std::vector<int>{3, 1}));
  EXPECT_EQ(nodeAt<ConcatNode>(tc, 4).getAxis(), -1);

  // A layer that reads the skipped input has no node to connect to, and this must end in an
  // exception and not in a missing edge.
  TensorCircuit bad;
  const std::string toSkipped =
      kerasModel("Functional",
                 {kerasFunctionalLayer("InputLayer", "in", "\"batch_input_shape\": [null, 4]", {}),
                  kerasFunctionalLayer("InputLayer", "in2", "\"batch_input_shape\": [null, 4]", {}),
                  kerasFunctionalLayer("Dense", "a", "\"units\": 4, \"use_bias\": true", {"in2"})});
  EXPECT_THROW(NeuralNetJsonParser::loadArchFromString(toSkipped, bad), std::out_of_range);
}

// Keras 3 writes the input shape as batch_shape, a single axis as a number counted from
// the end, and a Functional layer's inputs as the tensors of its call.
TEST(NeuralNetJsonParserTest, Keras3sJsonReadsAsKeras2s)
{
  // The files are found through a source directory that the build defines, so the test does not
  // depend on where it is started.
  const std::string data = std::string(NORVANTA_SOURCE_DIR) + "/tests/ai/nn/data/keras/";
  // Takes up warnings raised while the files are loaded, so they do not end up in the test's
  // output; their text is not checked.
  CapturedWarnings relu;
  for (const std::string net : {"dense", "cnn"}) {
    SCOPED_TRACE(net);
    TensorCircuit k2, k3;
    NeuralNetJsonParser::loadArchFromFile(data + net + "_k2.json", k2);
    NeuralNetJsonParser::loadArchFromFile(data + net + "_k3.json", k3);
    // The loop below indexes both circuits with the same i, so a difference in size has to stop
    // the test first.
    ASSERT_EQ(k3.getNumNodes(), k2.getNumNodes());
    EXPECT_EQ(types(k3), types(k2));
    for (int i = 0; i < k2.getNumNodes(); ++i) {
      EXPECT_EQ(inputIndices(k3.getNode(i)), inputIndices(k2.getNode(i))) << i;
      if (k2.getNode(i).getType() == INPUT_NODE)
        EXPECT_EQ(k3.getNode(i).getInputShapes(), k2.getNode(i).getInputShapes());
      if (k2.getNode(i).getType() == BATCH_NORM_NODE)
        EXPECT_EQ(nodeAt<BatchNormNode>(k3, i).getAxis(), 3);
    }
  }
  // Add and Concatenate take their inputs as one list of tensors.
  const auto tensors = [](const std::vector<std::string>& sources) {
    std::string list;
    for (const std::string& source : sources)
      list += (list.empty() ? "" : ", ") +
              std::string("{\"class_name\": \"__keras_tensor__\", \"config\": {\"shape\": [null, "
                          "4], \"keras_history\": [\"") +
              source + "\", 0, 0]}}";
    return sources.size() == 1 ? list : "[" + list + "]";
  };
  // Without sources the list of inbound nodes is empty, as it is for an input layer. Otherwise it
  // holds one call, whose args contain what tensors() made. The list is passed separately from
  // config because it stands beside it in the layer's JSON.
  const auto layer = [&](const std::string& cls, const std::string& name,
                         const std::string& config, const std::vector<std::string>& sources) {
    const std::string call =
        sources.empty() ? "" : "{\"args\": [" + tensors(sources) + "], \"kwargs\": {}}";
    return kerasLayer(cls, name, config, "\"inbound_nodes\": [" + call + "]");
  };
  TensorCircuit tc;
  NeuralNetJsonParser::loadArchFromString(
      kerasModel("Functional",
                 {layer("InputLayer", "in", "\"batch_shape\": [null, 4]", {}),
                  layer("Dense", "a", "\"units\": 4, \"use_bias\": true", {"in"}),
                  layer("Dense", "b", "\"units\": 4, \"use_bias\": false", {"in"}),
                  layer("Add", "sum", "", {"b", "a"})}),
      tc);
  ASSERT_EQ(tc.getNumNodes(), 4);
  EXPECT_EQ(tc.getNode(0).getInputShapes().at(0).getShape(), (std::vector<int>{-1, 4}));
  // The same result as in the Keras 2 form above: the order inside the nested list decides, so b
  // comes before a.
  EXPECT_EQ(inputIndices(tc.getNode(3)), (std::vector<int>{2, 1}));
}

// Keras writes the batch first in an input shape: null, or a number when the model was
// built with Input(batch_size=n) or by fit() without an Input layer. It is the batch,
// of any size unless the circuit asks for the file's own.
TEST(NeuralNetJsonParserTest, ABatchSizeInTheInputShapeIsTheBatch)
{
  // The axis is counted from the end of build_config.input_shape. That shape has four entries with
  // the batch among them, so -1 means 4 - 1 = 3; leaving out the batch would give 2.
  const std::string bn = kerasLayer("BatchNormalization", "bn", "\"epsilon\": 1, \"axis\": -1",
                                    "\"build_config\": {\"input_shape\": [16, 6, 6, 4]}");
  // Each case gives its batch size in a different place: batch_input_shape of an input layer,
  // batch_shape as Keras 3 writes it, and batch_input_shape of a first layer that is not an input
  // layer. The field shape holds the entries after the batch.
  const struct
  {
    std::string what;
    std::string json;
    int batch;
    std::vector<int> shape;
  } cases[] = {
      {"Keras 2 input layer",
       kerasModel("Sequential", {kerasInput("in", "[32, 28, 28, 1]"), bn}), 32, {28, 28, 1}},
      {"Keras 3 input layer",
       kerasModel("Sequential",
                  {kerasLayer("InputLayer", "in", "\"batch_shape\": [8, 3]"), kerasDense("d", 2)}),
       8, {3}},
      {"first layer of a Sequential model fit() built",
       kerasModel("Sequential",
                  {kerasLayer("Conv2D", "c",
                              "\"filters\": 4, \"use_bias\": true, \"kernel_size\": [3, 3], "
                              "\"strides\": [1, 1], \"padding\": \"valid\", \"data_format\": "
                              "\"channels_last\", \"batch_input_shape\": [16, 8, 8, 1]"),
                   bn}),
       16,
       {8, 8, 1}},
  };
  for (const auto& c : cases)
    for (bool fixed : {false, true}) {
      SCOPED_TRACE(c.what + (fixed ? ", the file's batch" : ""));
      TensorCircuit tc;
      // Set before loading, since the parser decides then whether to keep the number in the file.
      tc.getConfig().fixedBatchSize = fixed;
      NeuralNetJsonParser::loadArchFromString(c.json, tc);
      // The first case gives {-1, 28, 28, 1} by default, because the size 32 is dropped, and {32,
      // 28, 28, 1} when the file's own batch is wanted.
      std::vector<int> expected{fixed ? c.batch : PlainShape::DYNAMIC_SIZED_BATCH_DIM};
      expected.insert(expected.end(), c.shape.begin(), c.shape.end());
      EXPECT_EQ(tc.getNode(0).getInputShapes().at(0).getShape(), expected);
      // A negative axis counts the batch entry, null or not.
      for (int i = 0; i < tc.getNumNodes(); ++i)
        if (tc.getNode(i).getType() == BATCH_NORM_NODE)
          EXPECT_EQ(nodeAt<BatchNormNode>(tc, i).getAxis(), 3);
    }
  // A null batch cannot satisfy a circuit that asks for a fixed one. The message has to name the
  // layer, the key that was read and both ways out, and it is compared in full.
  TensorCircuit tc;
  tc.getConfig().fixedBatchSize = true;
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              NeuralNetJsonParser::loadArchFromString(
                  kerasModel("Sequential", {kerasInput("in", "[null, 3]")}), tc);
            }),
            "Keras layer in gives the batch size None in its input shape (batch_input_shape), "
            "and model_specified_fixed_batch_size asks for the file's own: build the model with "
            "Input(shape, batch_size=n), or leave model_specified_fixed_batch_size False");
}

// An Activation layer of linear or softmax adds no node: the layers that read it read
// its input, and a softmax on the output is left out with a warning.
TEST(NeuralNetJsonParserTest, LinearAndSoftmaxActivationLayersAddNoNode)
{
  const auto activation = [](const std::string& name, const std::string& a,
                             const std::vector<std::string>& sources) {
    return kerasFunctionalLayer("Activation", name, "\"activation\": \"" + a + "\"", sources);
  };
  const auto dense = [](const std::string& name, const std::vector<std::string>& sources) {
    return kerasFunctionalLayer("Dense", name, "\"units\": 3, \"use_bias\": true", sources);
  };
  const std::string in =
      kerasFunctionalLayer("InputLayer", "in", "\"batch_input_shape\": [null, 4]", {});
  // Both models describe the same network. The Sequential one leaves the sources empty because
  // position gives the edges; the Functional one names them, so b refers to the layer id, which
  // gets no node of its own.
  const struct
  {
    std::string model;
    std::vector<std::string> layers;
  } cases[] = {
      {"Sequential",
       {in, dense("a", {}), activation("id", "linear", {}), dense("b", {}),
        activation("p", "softmax", {})}},
      {"Functional",
       {in, dense("a", {"in"}), activation("id", "linear", {"a"}), dense("b", {"id"}),
        activation("p", "softmax", {"b"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    CapturedWarnings warnings;
    TensorCircuit tc;
    NeuralNetJsonParser::loadArchFromString(kerasModel(c.model, c.layers), tc);
    EXPECT_EQ(types(tc), (std::vector<std::string>{"Input", "Fully_Connected", "Fully_Connected"}));
    // The second dense node reads node 1, the first dense one: the edge goes through the linear
    // layer to the node behind it.
    EXPECT_EQ(inputIndices(tc.getNode(2)), std::vector<int>{1});
    // The whole text is compared, so the linear layer must be dropped without a warning and the
    // softmax must warn exactly once.
    EXPECT_EQ(warnings.text, "Warning: Keras layer p: the activation softmax is left out; the "
                             "network outputs its logits, whose largest entry is the same\n");
  }
  // Anywhere but on the output a softmax would change what the later layers compute.
  const std::string midway =
      "Keras layer p has the activation softmax, which only an output layer may have: no "
      "polynomial evaluates it under encryption";
  // The softmax is followed by another layer in both models, once by position and once by name, so
  // each way of finding out that it is not the output gets tested, and both must give the same
  // message.
  for (const auto& [model, layers] :
       {std::pair{"Sequential", std::vector<std::string>{in, dense("a", {}),
                                                         activation("p", "softmax", {}),
                                                         dense("b", {})}},
        std::pair{"Functional", std::vector<std::string>{in, dense("a", {"in"}),
                                                         activation("p", "softmax", {"a"}),
                                                         dense("b", {"p"})}}}) {
    SCOPED_TRACE(model);
    TensorCircuit tc;
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { NeuralNetJsonParser::loadArchFromString(kerasModel(model, layers), tc); }),
              midway);
  }
}

TEST(NeuralNetJsonParserTest, RefusedModelsNameWhatIsWrong)
{
  const std::string in = kerasInput("in", "[null, 8, 8, 1]");
  // Each case has one thing wrong, and its message is compared word for word, since it is what a
  // user gets to see. Some messages do not show the input as it was written: the size lists leave
  // out the batch entry, and a kernel of [3, \"x\"] is reported as [3] because only the legal
  // integers are listed.
  const struct
  {
    std::string json;
    std::string message;
  } cases[] = {
      {kerasModel("Model", {in}),
       "Only Keras Sequential or Functional APIs supported, received Model"},
      {kerasModel("Sequential", {kerasInput("in", "[null, 28, 28]")}),
       "Input shape for Conv2D layer must be (height,width,channels), input shape for Dense layer "
       "must be "
       "(height,), any other shape is not supported. Received the following input sizes: [28,28]"},
      {kerasModel("Sequential", {kerasInput("in", "[32, 28, 28, 1, 2]")}),
       "Input shape for Conv2D layer must be (height,width,channels), input shape for Dense layer "
       "must be "
       "(height,), any other shape is not supported. Received the following input sizes: "
       "[28,28,1,2]"},
      {kerasModel("Sequential", {in, kerasLayer("Activation", "a", "\"activation\": \"tanh\"")}),
       "Keras layer a is an Activation of tanh, which has no polynomial form here; an Activation "
       "layer is read for square, relu (approximated), linear and softmax (on the output, left "
       "out)"},
      // A function of the user's, as Keras writes it, is named by its registered name.
      {kerasModel("Sequential",
                  {in, kerasLayer("Dense", "c",
                                  "\"units\": 4, \"use_bias\": true, \"activation\": {\"module\": "
                                  "\"builtins\", \"class_name\": \"function\", \"config\": "
                                  "\"Custom>cube\", \"registered_name\": \"function\"}")}),
       "Keras layer c has the activation cube, which has no polynomial form here; supported "
       "activations of a layer are linear, square, relu (approximated) and softmax (on an output "
       "layer, left out)"},
      {kerasModel("Sequential", {in, conv("c", "[3, 3]", "valid", "\"dilation_rate\": [1, 2]")}),
       "Keras layer c has the dilation_rate [1,2]: a dilated convolution is not read, only "
       "dilation_rate [1, 1]"},
      {kerasModel("Sequential",
                  {in, kerasLayer("DepthwiseConv2D", "dw",
                                  "\"kernel_size\": [3, 3], \"strides\": [1, 1], \"padding\": "
                                  "\"valid\", \"data_format\": \"channels_last\", "
                                  "\"use_bias\": true")}),
       "Keras layer dw is a DepthwiseConv2D whose input shape the file does not give "
       "(build_config.input_shape): it has one filter for each of its input's channels"},
      {kerasModel("Sequential",
                  {in, kerasLayer("BatchNormalization", "bn", "\"epsilon\": 1, \"axis\": -1")}),
       "Keras layer bn has the axis -1, counted from the end of an input shape that the file "
       "does not give (build_config.input_shape)"},
      {kerasModel("Sequential", {kerasLayer("InputLayer", "in"), kerasDense("d", 3)}),
       "Keras layer in gives no input shape: neither batch_input_shape (Keras 2) nor batch_shape "
       "(Keras 3)"},
      {kerasModel("Sequential",
                  {in, kerasLayer("BatchNormalization", "bn", "\"epsilon\": 1, \"axis\": [1, 2]")}),
       "Batch normalization axis attribute is expected to include a single axis, [1,2] given"},
      {kerasModel("Sequential", {in, conv("c", "[5, 5]", "causal")}),
       "Supported padding modes for Conv2D are \"valid\" or \"same\", \"causal\" given"},
      {kerasModel("Sequential", {in, conv("c", "[3]")}),
       "Conv2D kernel_size must consist of 2 legal integers, [3] given"},
      {kerasModel("Sequential", {in, conv("c", "[3, \"x\"]")}),
       "Conv2D kernel_size must consist of 2 legal integers, [3] given"},
      {kerasModel(
           "Sequential",
           {in, kerasLayer("AveragePooling2D", "p",
                           "\"pool_size\": [2, 2], \"strides\": [2, 2], \"padding\": \"valid\", "
                           "\"data_format\": \"channels_first\"")}),
       "Only channels_last data format is supported, channels_first given"},
      {kerasModel("Sequential",
                  {in, kerasLayer("Dense", "d", "\"units\": \"ten\", \"use_bias\": true")}),
       "No integer exists under the specified key: config.units"},
      {kerasModel("Sequential", {in, kerasLayer("Dropout", "x")}),
       "Neural network initialization from JSON encountered an operator type that is currently not "
       "supported: Dropout, Keras layer x (the layer classes read are InputLayer, Dense, Conv2D, "
       "DepthwiseConv2D, AveragePooling2D, BatchNormalization, Activation, SquareActivation, "
       "PolyActivation, Flatten, Add, Concatenate): it changes nothing at prediction; build the "
       "network for prediction without it"},
      // Refused by its class before its input's shape, which only a Conv1D takes.
      {kerasModel("Sequential",
                  {kerasLayer("InputLayer", "in", "\"batch_input_shape\": [null, 8, 2]"),
                   kerasLayer("Conv1D", "conv", "\"filters\": 2, \"kernel_size\": [3]")}),
       "Neural network initialization from JSON encountered an operator type that is currently not "
       "supported: Conv1D, Keras layer conv (the layer classes read are InputLayer, Dense, Conv2D, "
       "DepthwiseConv2D, AveragePooling2D, BatchNormalization, Activation, SquareActivation, "
       "PolyActivation, Flatten, Add, Concatenate): build the network with Conv2D over inputs of "
       "height 1 ((1, length, channels), a kernel of (1, k))"},
      {kerasModel("Sequential", {kerasDense("d", 3)}),
       "Tensor circuit must contain a single input node"},
  };
  for (const auto& c : cases) {
    // Every case gets a new circuit, because a refused model may already have added nodes before
    // the error was found.
    TensorCircuit tc;
    // The JSON is printed on failure, as the loop would otherwise not tell which case went wrong.
    EXPECT_EQ(
        errorOf<std::runtime_error>([&] { NeuralNetJsonParser::loadArchFromString(c.json, tc); }),
        c.message)
        << c.json;
  }
}

TEST(NeuralNetJsonParserTest, ReadsAFileAndRefusesMalformedText)
{
  ScratchDir dir;
  {
    // The stream lives in its own block so that it is closed, and the text written out, before the
    // parser opens the file.
    std::ofstream out(dir.file("m.json"));
    out << kerasModel("Sequential", {kerasInput("in", "[null, 3]"), kerasDense("d", 2)});
  }
  TensorCircuit tc;
  NeuralNetJsonParser::loadArchFromFile(dir.file("m.json"), tc);
  EXPECT_EQ(tc.getNumNodes(), 2);

  TensorCircuit other;
  // This circuit is used for all the refused texts, so the later check that it has no nodes covers
  // each of them.
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { NeuralNetJsonParser::loadArchFromFile(dir.file("none.json"), other); }),
            "Failed to open file " + dir.file("none.json"));
  // The text ends in the middle of a member, where a value should follow.
  EXPECT_THROW(NeuralNetJsonParser::loadArchFromString("{\"class_name\": ", other),
               std::runtime_error);
  // The brackets balance, so this is well-formed JSON, but it is 1200 arrays deep and holds no
  // model. It has to end in an ordinary exception.
  const std::string deep = std::string(1200, '[') + std::string(1200, ']');
  EXPECT_THROW(NeuralNetJsonParser::loadArchFromString(deep, other), std::runtime_error);
  EXPECT_EQ(other.getNumNodes(), 0);
  // At this point tc still holds the two nodes read from the file. Loading into it gives
  // std::invalid_argument, a different type from the std::runtime_error of the unreadable texts
  // above.
  EXPECT_THROW(NeuralNetJsonParser::loadArchFromString(kerasModel("Sequential", {}), tc),
               std::invalid_argument);
}
