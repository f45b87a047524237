/*
 * Checks the ways a NeuralNetPlain comes to life: from files, from streams, from an architecture
 * object and through model discovery. Names and flags are validated first, then the architecture
 * is imported, optionally unfolded, and given random or HDF5 weights. A refusal at any of the
 * tested steps must leave the network uninitialised, with the cause in its message. Loaded
 * networks are checked through their metadata or by comparing predictions with values computed
 * separately. The tests that need weight files are compiled only with HDF5 support, and those that
 * set the global unfolding flag put it back before asserting.
 */
#include "ai/nn/DenseTestNet.h"
#include "ai/nn/KerasH5TestUtils.h"
#include "base/ScratchDir.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/nodes/ReshapeNode.h"
#include "norvanta/ai/tc/steps/StepGenerationUnfolding.h"
#include "norvanta/base/InternalFlags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// By default the result describes a network for prediction. Setting trainable puts the network in
// fit mode, which adds the labels to its input metadata.
PlainModelHyperParams params(bool randomWeights, bool trainable = false)
{
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(randomWeights);
  hp.setTrainable(trainable);
  return hp;
}

// The stream closes on return, so the text is in the file before a network opens it.
void writeText(const std::string& path, const std::string& text)
{
  std::ofstream out(path);
  out << text;
}

} // namespace

// A refusal through the framework names the model before its cause, and the files after
// it where the cause does not name them.
const std::string LOADING = "Cannot load the NeuralNetPlain model: ";

TEST(NeuralNetPlainInitTest, FileNamesOutsideTheAcceptedCombinationsAreRefused)
{
  ScratchDir dir;
  // Of the names in the table this is the one file that is written, so the direct validation below
  // has to judge by names and flags, without opening anything.
  writeText("m.json", DenseTestNet().json);
  const std::string twoFiles = "Neural network initialization from two files: ";
  // The rows go by number of files: none, three, one and two. The row with net.ONNX shows that the
  // extension is matched with regard to case, since .onnx itself is accepted.
  const struct
  {
    std::vector<std::string> files;
    bool randomWeights;
    std::string message;
  } cases[] = {
      {{}, true, "Neural network initialization takes at least one file/stream, none were given"},
      {{"a.h5", "b.json", "c.csv"},
       false,
       "Neural network initialization takes no more than two files/streams, 3 were given"},
      {{"net.ONNX"},
       true,
       "Neural network initialization from a single file: The provided file named net.ONNX has a "
       "name with invalid file extension. Extension must either be .json or .onnx"},
      {{"m.json"},
       false,
       "Neural network initialization from a single JSON file is supported only while initializing "
       "random weights, by setting the hyperparameters initRandomWeights flag to true."},
      {{"w.h5", "m.json"},
       true,
       twoFiles +
           "cannot initialize random weights, Hyperparameters initRandomWeights flag was set "
           "to true"},
      {{"m.json", "w.h5"},
       false,
       twoFiles + "The provided files named m.json and w.h5 have names with invalid file "
                  "extensions. Extensions must be .h5 and .json"},
  };
  for (const auto& c : cases) {
    NeuralNetPlain net;
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { net.validateInitParams(params(c.randomWeights), c.files); }),
              c.message);
    // Leaves out the last row, a .json and .h5 pair without random weights. The framework puts
    // such a pair in order before it loads, so there the order is no reason for a refusal.
    if (c.files.size() != 2 || c.randomWeights) {
      // The same refusal through the framework, which names the model and the files around
      // it and leaves the network uninitialised.
      EXPECT_TRUE(startsWith(
          errorOf<std::runtime_error>([&] { net.initFromFiles(params(c.randomWeights), c.files); }),
          LOADING + c.message));
      EXPECT_FALSE(net.isInitialized());
    }
  }
  // The name passes validation but no such file was written, so the error comes from the import
  // step and carries that step's own prefix.
  NeuralNetPlain onnx;
  EXPECT_TRUE(startsWith(
      errorOf<std::runtime_error>([&] { onnx.initFromFiles(params(false), {"m.onnx"}); }),
      LOADING + "Neural network architecture initialization from ONNX failed: "));
}

TEST(NeuralNetPlainInitTest, ARefusedInitialisationLeavesTheNetworkEmptyAndReusable)
{
  ScratchDir dir;
  // The Dense layer lacks use_bias, which the importer requires, so the failure comes at the
  // second layer, after the input layer has been read.
  writeText("bad.json", kerasModel("Sequential", {kerasInput("in", "[null, 3]"),
                                                  kerasLayer("Dense", "d", "\"units\": 2")}));
  writeText("m.json", DenseTestNet().json);
  NeuralNetPlain net;
  // Caught by hand instead of through errorOf, because the exception object itself is needed to
  // look for a nested cause.
  try {
    net.initFromFiles(params(true), {"bad.json"});
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), LOADING +
                                         "Neural network architecture initialization from JSON "
                                         "failed: No Boolean exists under the specified key: "
                                         "config.use_bias (file bad.json)");
    // rethrow_if_nested does nothing when an exception carries no cause, so a throw here proves
    // that the first error is kept inside the outer one.
    EXPECT_THROW(std::rethrow_if_nested(e), std::runtime_error);
  }
  EXPECT_FALSE(net.isInitialized());
  // The flag alone would not reveal nodes left behind by the broken import, so the circuit is
  // checked as well.
  EXPECT_EQ(net.getTensorCircuit().getNumNodes(), 0);

  InternalFlags& flags = norvantaInternalFlags();
  // The flag is shared by the whole process. errorOf catches the refusal, so the reset to -1 is
  // reached and the last load in this test runs without unfolding.
  flags.setInt("numUnfoldIterations", 3);
  const std::string unfold =
      errorOf<std::runtime_error>([&] { net.initFromFiles(params(true), {"m.json"}); });
  flags.setInt("numUnfoldIterations", -1);
  // A network without the last-position slice cannot be unfolded into three folds.
  EXPECT_NE(unfold.find("exactly one slice node"), std::string::npos) << unfold;
  EXPECT_FALSE(net.isInitialized());
  EXPECT_EQ(net.getTensorCircuit().getNumNodes(), 0);

  // Uses the same object after two refusals, so anything left over from either would disturb this
  // load.
  net.initFromFiles(params(true, true), {"m.json"});
  EXPECT_TRUE(net.isInitialized());
  EXPECT_TRUE(net.getTensorCircuit().hasFlags(
      {TensorCircuit::FLAG_INIT_ARCH, TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  EXPECT_TRUE(net.getNeuralNetContext().getConfig().getChannelsLast());
  // Follows from the trainable flag passed to params above.
  EXPECT_TRUE(net.getNeuralNetContext().getConfig().getFitMode());
  // Compares addresses, not contents: the context must refer to the network's own circuit, and the
  // circuit to the context's own configuration. With copies, a change on one side would be missed
  // on the other.
  EXPECT_EQ(&net.getNeuralNetContext().getTensorCircuit(), &net.getTensorCircuit());
  EXPECT_EQ(&net.getTensorCircuit().getNeuralNetConfig(), &net.getNeuralNetContext().getConfig());
}

TEST(NeuralNetPlainInitTest, InputMetadataFollowsTheModeAndBatchDimension)
{
  ScratchDir dir;
  writeText("m.json", DenseTestNet().json);
  // Before any load there is no circuit to take the batch dimension from, so the query is refused
  // with the names of the calls that must come first.
  NeuralNetPlain empty;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { empty.getInputsBatchDim(); }),
            "NeuralNetPlain has not been initialized yet: call its init(hyper_params, buffers, "
            "files) or init_from_files(hyper_params, files) first");

  NeuralNetPlain predictNet;
  predictNet.initFromFiles(params(true), {"m.json"});
  // For prediction there is a single entry, the samples. The -1 marks the batch size as open, and
  // 3 is the number of features.
  const std::vector<PlainShape> one = predictNet.getInputsPlainTensorMetadata();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].getShape(), (std::vector<int>{-1, 3}));
  EXPECT_EQ(predictNet.getInputsBatchDim(), 0);

  NeuralNetPlain fitNet;
  fitNet.initFromFiles(params(true, true), {"m.json"});
  // Training takes labels as a second input, with one value per sample for this network.
  const std::vector<PlainShape> two = fitNet.getInputsPlainTensorMetadata();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].getShape(), (std::vector<int>{-1, 1}));
  EXPECT_EQ(two[1].getBatchDim(), 0);
}

TEST(NeuralNetPlainInitTest, AnArchitectureObjectIsCopiedWithoutWeightsUnderTheGivenFlags)
{
  // Input [1, 128, 768] reshaped to [1, 128, 768] and then to [128, 12, 64].
  TensorCircuitConfig config;
  // Set to true so that the check for false further down can tell a configuration built for the
  // network from one copied out of arch.
  config.plainBatchNormInEncryptedNn = true;
  TensorCircuit arch(config);
  auto input = arch.addNode(INPUT_NODE, {});
  input->setInputShapes({PlainShape({1, 128, 768}, 0)});
  auto first = arch.addNode(RESHAPE_NODE, {input});
  std::dynamic_pointer_cast<ReshapeNode>(first)->setNewShape(PlainShape({1, 128, 768}, 0));
  auto second = arch.addNode(RESHAPE_NODE, {first});
  // The shapes agree in element count, as reshapes must: 1 * 128 * 768 and 128 * 12 * 64 are both
  // 98304.
  std::dynamic_pointer_cast<ReshapeNode>(second)->setNewShape(PlainShape({128, 12, 64}, 0));

  NeuralNetPlain net;
  PlainModelHyperParams hp = params(false);
  hp.setModelSpecifiedFixedBatchSize(true);
  // An architecture object brings no weights, so random ones are the only source, and without that
  // flag the network stays uninitialised.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { net.initFromArch(hp, arch); }),
            "Neural network initialization from architecture object must include initializing "
            "random weights, using Hyperparameters initRandomWeights flag");
  EXPECT_FALSE(net.isInitialized());
  hp.setInitRandomWeights(true);
  net.initFromArch(hp, arch);
  // The 12 is the middle dimension of the second reshape, [128, 12, 64]. The first reshape has 128
  // in that place, which must not be taken for the number of heads.
  EXPECT_EQ(net.getNumTransformerAttentionHeads(), 12);
  EXPECT_EQ(net.getTensorCircuit().getNumNodes(), 3);
  EXPECT_FALSE(net.getTensorCircuit().getConfig().plainBatchNormInEncryptedNn);
  EXPECT_TRUE(net.getTensorCircuit().getConfig().fixedBatchSize);
  EXPECT_EQ(net.getInputsPlainTensorMetadata().at(0).getShape(), (std::vector<int>{1, 128, 768}));
  // Initialisation sets its flags on the network's own copy. arch stays unmarked and can be
  // changed and used again below.
  EXPECT_FALSE(arch.hasFlags({TensorCircuit::FLAG_INIT_ARCH}));

  // Takes the first reshape down to two dimensions, a shape that has no place for heads.
  std::dynamic_pointer_cast<ReshapeNode>(first)->setNewShape(PlainShape({128, 768}, 0));
  NeuralNetPlain order2;
  // The load itself succeeds, because the order of the reshapes is checked when the number of
  // heads is asked for.
  order2.initFromArch(hp, arch);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { order2.getNumTransformerAttentionHeads(); }),
            "Expecting reshape to shapes of order 3. Got shape " +
                PlainShape({128, 768}, 0).toString(VERBOSITY_REGULAR) +
                ". This model is either not a transformer, or an unsupported transformer type.");
}

TEST(NeuralNetPlainInitTest, TheNetworkFillsItsRegistryPosition)
{
  // setFactory returns the factory it replaces, which serves here to read the registered one. The
  // next line puts it back before the first assertion can leave the test, since the discovery
  // below and other tests in the process depend on it.
  const PlainModelRegistry::Factory factory =
      PlainModelRegistry::setFactory(PlainModelFamily::NEURAL_NET, {});
  PlainModelRegistry::setFactory(PlainModelFamily::NEURAL_NET, factory);
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory()->getClassName(), "NeuralNetPlain");

  // Discovery over every family settles on the network for Keras JSON.
  ScratchDir dir;
  writeText("m.json", DenseTestNet().json);
  // The random weights flag is needed here, as a JSON file alone is accepted only with it.
  const std::shared_ptr<PlainModel> found = PlainModel::create(params(true), {"m.json"});
  EXPECT_EQ(found->getClassName(), "NeuralNetPlain");
  EXPECT_TRUE(found->isInitialized());
}

#ifdef NORVANTA_HAVE_HDF5

TEST(NeuralNetPlainInitTest, HdfWeightsAreLoadedFromFilesAndFromStreams)
{
  ScratchDir dir;
  const DenseTestNet ref;
  writeText("m.json", ref.json);
  // The file is written through dir.file but loaded as plain w.h5, so the scratch directory has to
  // be the working directory for as long as dir lives.
  writeKerasH5(dir.file("w.h5"), ref.weights());
  const DoubleTensor x = patterned({5, 3}, 9);
  // The reference computes this from the same weights that go into the file, so a match shows that
  // the tensors reached their layers unchanged.
  const DoubleTensor expected = ref.forward(x);

  // Given as ".json", ".h5": the framework orders them.
  NeuralNetPlain fromFiles;
  fromFiles.initFromFiles(params(false), {"m.json", "w.h5"});
  const auto out = fromFiles.predict({std::make_shared<const DoubleTensor>(x)});
  ASSERT_EQ(out.size(), 1u);
  out[0]->assertEquals(expected, "files", 1e-12);

  // With streams the architecture is the second and the weights the first.
  auto weights = std::make_shared<std::ifstream>(dir.file("w.h5"), std::ios::binary);
  auto arch = std::make_shared<std::istringstream>(ref.json);
  NeuralNetPlain fromStreams;
  // Streams and names are given in the same order, the architecture text with m.json and the
  // weights with w.h5.
  fromStreams.init(params(false), {arch, weights}, {"m.json", "w.h5"});
  fromStreams.predict({std::make_shared<const DoubleTensor>(x)})[0]->assertEquals(expected,
                                                                                  "streams", 1e-12);

  // A missing layer in the weight file.
  std::map<std::string, std::map<std::string, DoubleTensor>> partial = ref.weights();
  // The architecture still has the layer d2, so the import succeeds and the failure comes from the
  // later step that loads the weights.
  partial.erase("d2");
  writeKerasH5(dir.file("partial.h5"), partial);
  NeuralNetPlain missing;
  EXPECT_TRUE(startsWith(errorOf<std::runtime_error>([&] {
                           missing.initFromFiles(params(false), {"partial.h5", "m.json"});
                         }),
                         LOADING + "Neural network loading weights from HDF5 failed: "));
  EXPECT_FALSE(missing.isInitialized());
}

// Keras stores single-precision weights: NaN, an infinity or a value beyond that range
// would load and make the plain prediction NaN or infinite. Refused at load, by layer and
// tensor, leaving the network empty.
TEST(NeuralNetPlainInitTest, HdfWeightsOutsideTheSinglePrecisionRangeAreRefused)
{
  ScratchDir dir;
  const DenseTestNet ref;
  writeText("m.json", ref.json);
  const double inf = std::numeric_limits<double>::infinity();
  // 1e308 is an ordinary finite double but far above the largest single-precision value, about
  // 3.4e38, so a check for finite doubles alone would let it through.
  for (double bad : {std::nan(""), inf, -inf, 1e308}) {
    // A fresh copy for each value, so that one bad number at a time is in the file.
    auto weights = ref.weights();
    DoubleTensor& bias = weights.at("d2").begin()->second;
    // Alters the last element, so a check that looked at just the start of a tensor would miss it.
    bias.data()[bias.size() - 1] = bad;
    writeKerasH5(dir.file("bad.h5"), weights);
    NeuralNetPlain net;
    const std::string error =
        errorOf([&] { net.initFromFiles(params(false), {"m.json", dir.file("bad.h5")}); });
    // The prefix pins the layer by name. The tensor's own name follows it and is left open here.
    EXPECT_TRUE(startsWith(error, LOADING + "Neural network loading weights from HDF5 failed: layer d2, "
                                  "tensor "))
        << error;
    EXPECT_NE(error.find("a weight must be a finite number within the single-precision range"),
              std::string::npos)
        << error;
    EXPECT_FALSE(net.isInitialized());
  }
}

TEST(NeuralNetPlainInitTest, AConvolutionalNetworkPredictsWithItsHdfWeights)
{
  ScratchDir dir;
  writeText("m.json",
            kerasModel("Sequential",
                       {kerasInput("in", "[null, 5, 5, 2]"),
                        kerasLayer("Conv2D", "c",
                                   "\"filters\": 2, \"use_bias\": true, \"kernel_size\": [3, 3], "
                                   "\"strides\": [2, 2], \"padding\": \"valid\", "
                                   "\"data_format\": \"channels_last\""),
                        kerasLayer("SquareActivation", "sq"), kerasLayer("Flatten", "f"),
                        kerasDense("d", 1)}));
  // The kernel's dimensions are rows, columns, input channels and filters, the order in which the
  // loops below index it.
  const DoubleTensor kernel = patterned({3, 3, 2, 2}, 1);
  const DoubleTensor convBias = patterned({2}, 2);
  // A 3 by 3 kernel with stride 2 on 5 by 5 without padding has (5 - 3) / 2 + 1 = 2 positions per
  // axis, so 2 * 2 * 2 filters give 8 inputs to the dense layer.
  const DoubleTensor w = patterned({8, 1}, 3);
  const DoubleTensor b = patterned({1}, 4);
  writeKerasH5(dir.file("w.h5"), {{"c", {{"kernel:0", kernel}, {"bias:0", convBias}}},
                                  {"d", {{"kernel:0", w}, {"bias:0", b}}}});
  NeuralNetPlain net;
  net.initFromFiles(params(false), {"m.json", "w.h5"});

  const DoubleTensor x = patterned({3, 5, 5, 2}, 5);
  DoubleTensor expected({3, 1});
  for (int s = 0; s < 3; ++s) {
    // Starts from the dense bias, to which each squared convolution output is added with its
    // weight.
    double y = b.at(0);
    // Flattened channels last: row, column, then filter.
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        for (int f = 0; f < 2; ++f) {
          double v = convBias.at(f);
          // Window (i, j) starts at row 2 * i and column 2 * j. The largest index is 2 * 1 + 2 =
          // 4, the last row or column of the input.
          for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
              for (int ch = 0; ch < 2; ++ch)
                v += x.at(s, 2 * i + r, 2 * j + c, ch) * kernel.at(r, c, ch, f);
          // The square activation is applied before the dense weight. The flattened position runs
          // through filters fastest: i = 1, j = 0, f = 1 gives (1 * 2 + 0) * 2 + 1 = 5.
          y += v * v * w.at((i * 2 + j) * 2 + f, 0);
        }
    expected.at(s, 0) = y;
  }
  net.predict({std::make_shared<const DoubleTensor>(x)})[0]->assertEquals(expected, "conv", 1e-12);
}

#endif

TEST(NeuralNetPlainInitTest, TheUnfoldingFlagUnfoldsTheImportedCircuitAsTheStepDoes)
{
  ScratchDir dir;
  writeText("m.json", DenseTestNet().json);
  NeuralNetPlain plain;
  plain.initFromFiles(params(true), {"m.json"});
  // A copy, so that the step changes this circuit while the one inside plain keeps its node count
  // for the comparison below.
  TensorCircuit direct(plain.getTensorCircuit());
  StepGenerationUnfolding step(direct);
  // One fold needs no slice of the last position, which is why the dense network can be unfolded
  // here although three folds are refused for it.
  step.setNumUnfoldIterations(1);
  step.apply();

  InternalFlags& flags = norvantaInternalFlags();
  flags.setInt("numUnfoldIterations", 1);
  NeuralNetPlain net;
  const std::string error = errorOf<std::exception>([&] { net.initFromFiles(params(true), {"m.json"}); });
  // Reset before the assertion, which would leave the test on failure and let the flag affect
  // later ones.
  flags.setInt("numUnfoldIterations", -1);
  ASSERT_EQ(error, "<no throw>");
  const TensorCircuit& unfolded = net.getTensorCircuit();
  ASSERT_EQ(unfolded.getNumNodes(), direct.getNumNodes());
  // Unfolding once adds a single node, the output node checked below.
  ASSERT_EQ(unfolded.getNumNodes(), plain.getTensorCircuit().getNumNodes() + 1);
  // Names and types are compared but not weights, because the two networks were given random
  // weights in separate loads.
  for (int i = 0; i < unfolded.getNumNodes(); ++i) {
    EXPECT_EQ(unfolded.getNode(i).getName(), direct.getNode(i).getName());
    EXPECT_EQ(unfolded.getNode(i).getType(), direct.getNode(i).getType());
  }
  EXPECT_EQ(unfolded.getNode(unfolded.getLastNodeIndex()).getType(), OUTPUT_NODE);
  // Unfolding puts the fold's number before the node names, and the single fold here is number 0.
  EXPECT_EQ(unfolded.getNode(0).getName().substr(0, 2), "0.");
  EXPECT_TRUE(unfolded.hasFlags({TensorCircuit::FLAG_INIT_ARCH, TensorCircuit::FLAG_PLAIN_WEIGHTS}));
}
