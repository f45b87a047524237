/*
 * Covers the ways plain weights enter and leave a circuit: random initialisation, clearing of
 * confidential values, and loading from HDF5 files in the layouts Keras writes. The random and
 * clearing tests share a small validated dense circuit. The loading tests write their own files
 * into a temporary directory, moving one base set of data sets to where each layout keeps it.
 * Throughout, a refused step must leave weights and flags as they were, which is checked by
 * collecting the weight values of all nodes.
 */
#include "base/TestHelpers.h"

#include "norvanta/ai/H5Parser.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/ai/tc/steps/StepClearConfidentialInfo.h"
#include "norvanta/ai/tc/steps/StepInitRandomWeights.h"
#include "norvanta/ai/tc/steps/StepLoadWeightsFromH5.h"
#include "norvanta/ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "norvanta/base/FileUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <tuple>

#ifdef NORVANTA_HAVE_HDF5
#include <H5Cpp.h>
#endif

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// input [-1, 4] -> dense_1 (3 outputs) -> square, validated.
std::unique_ptr<TensorCircuit> denseNet()
{
  auto tc = std::make_unique<TensorCircuit>();
  auto input = tc->addNode(INPUT_NODE, {});
  input->setInputShapes({PlainShape({-1, 4}, 0)});
  auto fc = tc->addNode(FULLY_CONNECTED_NODE, {input});
  fc->setName("dense_1");
  // The output count has to be set before validation, which derives the weight shapes from it: 4
  // input features and 3 outputs give a kernel of [4, 3] and a bias of [3].
  static_cast<FcNode&>(*fc).setNumOutputs(3);
  auto sq = tc->addNode(POLY_NODE, {fc});
  static_cast<PolyNode&>(*sq).setActivationType(PolyNode::squareActivation);
  StepValidatePlainCircuitAndInitPlainInfo().apply(*tc);
  return tc;
}

std::vector<double> allWeightValues(const TensorCircuit& tc)
{
  // Values are joined in node order and then weight order. Weights that are declared but empty add
  // nothing, so an empty result means that no node holds values.
  std::vector<double> res;
  for (int i = 0; i < tc.getNumNodes(); ++i)
    for (const DoubleTensor& w : tc.getNode(i).getPlainWeights()) {
      const std::vector<double> v = w.getFlattened();
      res.insert(res.end(), v.begin(), v.end());
    }
  return res;
}

} // namespace

TEST(StepInitRandomWeightsTest, FillsDeclaredShapesWithinTheRangeAndSetsTheFlag)
{
  auto tc = denseNet();
  StepInitRandomWeights(-0.5, 0.25, 0).apply(*tc);
  EXPECT_TRUE(tc->hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  const TcNode& fc = tc->getNode(1);
  EXPECT_EQ(fc.getPlainWeights().at(0).getShape(), std::vector<int>({4, 3}));
  EXPECT_EQ(fc.getPlainWeights().at(1).getShape(), std::vector<int>({3}));
  const std::vector<double> first = allWeightValues(*tc);
  // The kernel has 4 x 3 values and the bias 3, together 15.
  ASSERT_EQ(first.size(), 15u);
  // The range spans zero, so the test for nonzero values shows that a sparse rate of 0 blanks
  // nothing out.
  for (double v : first)
    EXPECT_TRUE(v >= -0.5 && v <= 0.25 && v != 0) << v;

  // Fresh generators: a second circuit gets other values; sparse rate 1 gives zeros.
  auto again = denseNet();
  StepInitRandomWeights(-0.5, 0.25, 0).apply(*again);
  EXPECT_NE(allWeightValues(*again), first);
  auto sparse = denseNet();
  StepInitRandomWeights(-0.5, 0.25, 1).apply(*sparse);
  EXPECT_EQ(allWeightValues(*sparse), std::vector<double>(15, 0.0));
}

TEST(StepInitRandomWeightsTest, RefusalsLeaveEveryNodeUntouched)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto tc = denseNet();
  EXPECT_EQ(assertionOf([&] { StepInitRandomWeights(1, 0, 0).apply(*tc); }), "min <= max");
  // Comparisons with NaN are false, so a rate written as a pair of accepted bounds refuses NaN
  // along with 1.5.
  EXPECT_EQ(assertionOf([&] { StepInitRandomWeights(0, 1, nan).apply(*tc); }),
            "sparseRate >= 0 && sparseRate <= 1");
  EXPECT_EQ(assertionOf([&] { StepInitRandomWeights(0, 1, 1.5).apply(*tc); }),
            "sparseRate >= 0 && sparseRate <= 1");
  EXPECT_TRUE(allWeightValues(*tc).empty());
  EXPECT_FALSE(tc->hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));

  StepInitRandomWeights(0, 1, 0).apply(*tc);
  const std::vector<double> before = allWeightValues(*tc);
  // The flag from the first run blocks a second one, so weights already present are not
  // overwritten by new random values.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { StepInitRandomWeights(0, 1, 0).apply(*tc); }),
            "Initializing random weights: tensor-circuit has flags not allowed in this "
            "operation, [plain_weights]");
  EXPECT_EQ(allWeightValues(*tc), before);

  // This circuit was never validated, so there are no derived weight shapes to fill and the
  // missing flag is reported.
  TensorCircuit bare;
  bare.addNode(INPUT_NODE, {});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { StepInitRandomWeights(0, 1, 0).apply(bare); }),
            "Initializing random weights: tensor-circuit is missing required flags [init_arch]");
}

TEST(StepClearConfidentialInfoTest, DropsValuesKeepsNamesAndShapes)
{
  auto tc = denseNet();
  StepInitRandomWeights(0, 1, 0).apply(*tc);
  StepClearConfidentialInfo().apply(*tc);
  const TcNode& fc = tc->getNode(1);
  EXPECT_EQ(fc.getWeightNames(), std::vector<std::string>({"weights", "bias"}));
  EXPECT_EQ(fc.getPlainWeightShapes(), std::vector<std::vector<int>>({{4, 3}, {3}}));
  // Both weights keep their places in the list; just their contents are gone, so code that indexes
  // weights by position still works.
  ASSERT_EQ(fc.getPlainWeights().size(), 2u);
  EXPECT_TRUE(allWeightValues(*tc).empty());
  EXPECT_EQ(tc->getFlagsAsString(), "[confidential_info_cleared,init_arch]");
  // A later architecture check finds only empty weights.
  EXPECT_NO_THROW(StepValidatePlainCircuitAndInitPlainInfo().apply(*tc));
}

#ifdef NORVANTA_HAVE_HDF5

namespace {

struct DataSet
{
  std::string path; // group/group/name
  // The write helper passes a bare pointer to the values, so their number must equal the product
  // of these dimensions.
  std::vector<hsize_t> dims;
  std::vector<double> values;
};

// Counting values 0.5, 1.5, ... in the given dimensions.
DataSet counted(const std::string& path, const std::vector<hsize_t>& dims)
{
  // Starting from 1 makes the product right for any number of dimensions: {4, 3} gives 12 values,
  // 0.5 to 11.5. Distinct values within a data set let a test see a wrong element order.
  hsize_t n = 1;
  for (hsize_t d : dims)
    n *= d;
  std::vector<double> v(n);
  for (hsize_t i = 0; i < n; ++i)
    v[i] = static_cast<double>(i) + 0.5;
  return {path, dims, v};
}

// Gives each test its own temporary directory, which is removed afterwards. A parser declared in a
// test body is destroyed before TearDown runs, so it no longer uses a file when the directory
// goes.
class StepLoadWeightsFromH5Test : public ::testing::Test
{
protected:
  void SetUp() override { dir = FileUtils::createUniqueTempDir(); }
  void TearDown() override { FileUtils::removeDir(dir); }

  // The data sets, each in its groups, and the empty groups given.
  std::string write(const std::vector<DataSet>& sets, const std::vector<std::string>& groups = {})
  {
    // The counter gives every file of a test a new name, so a file still held by one parser is not
    // truncated by the next write.
    const std::string path = dir + "/w" + std::to_string(files++) + ".h5";
    H5::H5File file(path, H5F_ACC_TRUNC);
    // HDF5 does not create missing parent groups by default, so the path is walked from the left:
    // for a/b/c first a, then a/b, then the whole. Existing groups are skipped, since creating a
    // group twice is an error and several data sets share their parents.
    const auto ensure = [&](const std::string& group) {
      for (size_t at = group.find('/'); at != std::string::npos; at = group.find('/', at + 1))
        if (!file.nameExists(group.substr(0, at)))
          file.createGroup(group.substr(0, at));
      if (!file.nameExists(group))
        file.createGroup(group);
    };
    for (const std::string& g : groups)
      ensure(g);
    for (const DataSet& s : sets) {
      // Everything before the last slash is the group; the rest names the data set.
      ensure(s.path.substr(0, s.path.rfind('/')));
      H5::DataSpace space(static_cast<int>(s.dims.size()), s.dims.data());
      file.createDataSet(s.path, H5::PredType::NATIVE_DOUBLE, space)
          .write(s.values.data(), H5::PredType::NATIVE_DOUBLE);
    }
    // Closing here completes the file on disk before a parser opens it by the returned path.
    file.close();
    return path;
  }

  // input -> dense_1 (3 of 4, bias), conv (8 filters, 2 groups, bias), bn: the three
  // weighted kinds as named in the file.
  std::unique_ptr<TensorCircuit> weighted()
  {
    auto tc = std::make_unique<TensorCircuit>();
    // No input shape is set and no validation runs, so the loader has just the node settings and
    // the file to go by. All three layers read the input directly and keep the indices 1, 2 and 3
    // that the tests use.
    auto input = tc->addNode(INPUT_NODE, {});
    auto fc = tc->addNode(FULLY_CONNECTED_NODE, {input});
    fc->setName("dense_1");
    static_cast<FcNode&>(*fc).setNumOutputs(3);
    auto conv = tc->addNode(CONVOLUTION_NODE, {input});
    conv->setName("conv");
    static_cast<ConvolutionNode&>(*conv).setNumFilters(8);
    static_cast<ConvolutionNode&>(*conv).setNumGroups(2);
    tc->addNode(BATCH_NORM_NODE, {input})->setName("bn");
    return tc;
  }

  std::vector<DataSet> goodSets(int fcBias = 3, bool gamma = true)
  {
    // These are the paths of Keras 2's save_weights, with the layer name twice. A bias length
    // other than 3 disagrees with dense_1, and leaving out gamma removes one of the four vectors
    // bn needs. Dense sets come first, then conv, then bn; the refusal test cuts the list by that
    // order.
    std::vector<DataSet> sets = {counted("dense_1/dense_1/kernel:0", {4, 3}),
                                 counted("dense_1/dense_1/bias:0", {hsize_t(fcBias)}),
                                 counted("conv/conv/kernel:0", {3, 3, 4, 8}),
                                 counted("conv/conv/bias:0", {8}),
                                 counted("bn/bn/moving_mean:0", {2}),
                                 counted("bn/bn/moving_variance:0", {2}),
                                 counted("bn/bn/beta:0", {2})};
    if (gamma)
      sets.push_back(counted("bn/bn/gamma:0", {2}));
    return sets;
  }

  std::string dir;
  int files = 0;
};

} // namespace

TEST_F(StepLoadWeightsFromH5Test, LoadsEveryWeightedKindInItsLayout)
{
  H5Parser parser(write(goodSets()));
  auto tc = weighted();
  StepLoadWeightsFromH5(parser).apply(*tc);
  EXPECT_TRUE(tc->hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));

  const TcNode& fc = tc->getNode(1);
  EXPECT_EQ(fc.getPlainWeights()[0].getShape(), std::vector<int>({4, 3}));
  EXPECT_EQ(fc.getPlainWeights()[0].at(1, 0), 3.5); // row-major as stored
  EXPECT_EQ(fc.getPlainWeights()[1].getShape(), std::vector<int>({3}));
  EXPECT_EQ(fc.getPlainWeights()[1].getFlattened(), std::vector<double>({0.5, 1.5, 2.5}));

  // Two groups: [3, 3, 4, 8] is kept as [3, 3, 8, 4]; the bias becomes one row.
  const TcNode& conv = tc->getNode(2);
  const DoubleTensor& k = conv.getPlainWeights()[0];
  EXPECT_EQ(k.getShape(), std::vector<int>({3, 3, 8, 4}));
  // Element [0, 0, 5, 2] of the kept kernel is [0, 0, 2, 5] of the stored one, at flat position 2
  // * 8 + 5 = 21, hence 21.5. Merely relabelling the shape without moving values would give
  // another number.
  EXPECT_EQ(k.at(0, 0, 5, 2), 2 * 8 + 5 + 0.5);
  EXPECT_EQ(conv.getPlainWeights()[1].getShape(), std::vector<int>({1, 8}));
  EXPECT_EQ(conv.getPlainWeights()[1].at(0, 7), 7.5);

  const TcNode& bn = tc->getNode(3);
  // All four vectors hold the same values here, so only their shapes can be checked; the layout
  // test below gives them different ones.
  for (const std::string name : {"means", "vars", "scales", "biases"}) {
    const DoubleTensor& w = bn.getPlainWeights()[bn.getWeightIndexByName(name)];
    EXPECT_EQ(w.getShape(), std::vector<int>({2})) << name;
  }

  // One group keeps the stored layout.
  auto single = weighted();
  static_cast<ConvolutionNode&>(single->getNode(2)).setNumGroups(1);
  // The same parser serves a second circuit, so loading must not use up or change what it reads.
  StepLoadWeightsFromH5(parser).apply(*single);
  EXPECT_EQ(single->getNode(2).getPlainWeights()[0].getShape(), std::vector<int>({3, 3, 4, 8}));
}

// goodSets in the layout of another writer: each data set "<layer>/<layer>/<name>:0"
// moved to where that writer keeps it.
std::vector<DataSet> relaid(const std::vector<DataSet>& sets,
                            const std::function<std::string(const std::string& layer,
                                                             const std::string& name)>& place)
{
  std::vector<DataSet> res;
  for (DataSet s : sets) {
    // For dense_1/dense_1/kernel:0 the layer is dense_1 and the last part kernel:0; cutting two
    // characters drops the suffix and leaves kernel. The layout then decides whether to add it
    // again.
    const std::string layer = s.path.substr(0, s.path.find('/'));
    const std::string file = s.path.substr(s.path.rfind('/') + 1);
    s.path = place(layer, file.substr(0, file.size() - 2));
    res.push_back(std::move(s));
  }
  return res;
}

// Keras 3's save_weights keeps a layer by its class and place among the layers of that
// class, its variables by position.
std::string keras3Place(const std::string& layer, const std::string& name)
{
  // The file's dense_1 is the second Dense layer, here called head, while the layer called dense_1
  // is stored under dense. A loader that matched groups by layer name would therefore give dense_1
  // the weights of head.
  static const std::map<std::string, std::string> keys = {
      {"dense_1", "dense"}, {"head", "dense_1"}, {"conv", "conv2d"}, {"bn", "batch_normalization"}};
  // Positions count within one layer, so kernel and gamma can both be 0. The bias of conv, for
  // instance, lands at layers/conv2d/vars/1.
  static const std::map<std::string, int> positions = {
      {"kernel", 0}, {"bias", 1},        {"gamma", 0},
      {"beta", 1},   {"moving_mean", 2}, {"moving_variance", 3}};
  return "layers/" + keys.at(layer) + "/vars/" + std::to_string(positions.at(name));
}

TEST_F(StepLoadWeightsFromH5Test, EveryLayoutKerasWritesIsReadFromItsPlace)
{
  // A second Dense layer, named unlike its Keras 3 group, after the first.
  auto withHead = [&] {
    // The extra layer becomes node 4, after the other Dense layer, which makes it number 2 of its
    // class.
    auto tc = weighted();
    auto head = tc->addNode(FULLY_CONNECTED_NODE, {tc->getSharedPtrForNode(tc->getNode(0))});
    head->setName("head");
    static_cast<FcNode&>(*head).setNumOutputs(2);
    return tc;
  };
  std::vector<DataSet> sets = goodSets();
  sets.push_back(counted("head/head/kernel:0", {4, 2}));
  sets.push_back(counted("head/head/bias:0", {2}));
  // The offset is the length of the Keras 2 path: 12 for beta, 13 for gamma, 19 for the moving
  // mean and 23 for the variance. Vectors of bn that get mixed up no longer compare equal,
  // although their shapes agree.
  for (DataSet& s : sets)
    for (double& v : s.values)
      v += static_cast<double>(s.path.size()); // every data set its own values

  // The Keras 2 save_weights file serves as the reference, its reading being covered by the test
  // before; each other layout must give the same tensors.
  H5Parser keras2(write(sets));
  auto expected = withHead();
  StepLoadWeightsFromH5(keras2).apply(*expected);

  using Place = std::function<std::string(const std::string&, const std::string&)>;
  // A whole model's group of layer l holds scope/l, its variables named with the suffix.
  const auto wholeModel = [](const std::string& scope, const std::string& suffix) -> Place {
    // Captured by value because scope and suffix are references that end with the outer call,
    // while the returned function is used later.
    return [=](const std::string& l, const std::string& n) {
      // An empty scope gives model_weights/conv/conv/kernel plus the suffix; the scope seq gives
      // model_weights/conv/seq/conv/kernel, one group deeper.
      return "model_weights/" + l + "/" + (scope.empty() ? l : scope) + "/" +
             (scope.empty() ? "" : l + "/") + n + suffix;
    };
  };
  // The last entry of each layout lists groups to create without data. For Keras 3's save_weights
  // they include a flatten layer that has no variables and no node in the circuit, which the
  // loader must pass over.
  const std::vector<std::tuple<std::string, Place, std::vector<std::string>>> layouts = {
      {"Keras 2, model.save", wholeModel("", ":0"), {}},
      {"Keras 3, model.save of a Functional model", wholeModel("", ""), {}},
      {"Keras 3, model.save of a Sequential model", wholeModel("seq", ""), {}},
      {"Keras 3, save_weights", keras3Place, {"vars", "layers/flatten/vars"}},
  };
  for (const auto& [what, place, groups] : layouts) {
    SCOPED_TRACE(what);
    H5Parser parser(write(relaid(sets, place), groups));
    auto tc = withHead();
    StepLoadWeightsFromH5(parser).apply(*tc);
    // Node 0 is the input and carries no weights. Exact comparison is right here, as both circuits
    // read the same stored doubles and reorder them alike.
    for (int i = 1; i < tc->getNumNodes(); ++i)
      for (size_t w = 0; w < tc->getNode(i).getPlainWeights().size(); ++w) {
        const DoubleTensor& got = tc->getNode(i).getPlainWeights()[w];
        const DoubleTensor& want = expected->getNode(i).getPlainWeights()[w];
        EXPECT_EQ(got.getShape(), want.getShape()) << i << " " << w;
        EXPECT_EQ(got.getFlattened(), want.getFlattened()) << i << " " << w;
      }
  }
}

TEST_F(StepLoadWeightsFromH5Test, ARefusedLoadLeavesEveryNodeAsItWas)
{
  struct Case
  {
    const char* what;
    std::vector<DataSet> sets;
    bool addMulUnary;
    std::string message;
  };
  std::vector<DataSet> keras3 = relaid(goodSets(), keras3Place);
  // The first two sets are the kernel and bias of dense_1, so this file lacks the other layers,
  // and conv is the first one found missing.
  const std::vector<DataSet> keras3NoConv(keras3.begin(), keras3.begin() + 2);
  std::vector<DataSet> keras3Extra = keras3;
  // Dense has a kernel and a bias at positions 0 and 1, so a third variable at 2 contradicts the
  // layer.
  keras3Extra.push_back(counted("layers/dense/vars/2", {3}));
  std::vector<DataSet> keras2NoConv;
  for (const DataSet& set : goodSets())
    if (set.path.rfind("conv/", 0) != 0)
      keras2NoConv.push_back(set);
  // Takes the sets by value and returns the changed copy, leaving the caller's list alone.
  const auto under = [](const std::string& prefix, std::vector<DataSet> sets) {
    for (DataSet& s : sets)
      s.path = prefix + s.path;
    return sets;
  };
  // Every layer but conv gets a scope group followed by its own name. The variables of conv lie in
  // other/x instead, so no group called conv exists at either depth the loader searches.
  std::vector<DataSet> scoped = relaid(goodSets(), [](const std::string& l, const std::string& n) {
    return "model_weights/" + l + "/" + (l == "conv" ? "other/x" : "seq/" + l) + "/" + n;
  });
  // Each message is matched as a part of the error text. The cases cover wrong shapes, an unknown
  // layout, layers missing from each known layout, a surplus or missing variable, and a node kind
  // the loader does not support.
  const std::vector<Case> cases = {
      {"bias of units + 1", goodSets(4), false, "has the shape [4], expecting [3]"},
      {"another layout", under("weights/", goodSets()), false,
       "The weight file has no group dense_1/dense_1 for layer dense_1 in the layout of Keras 2's "
       "save_weights, nor the groups of the other layouts Keras writes (model_weights for a whole "
       "model saved to .h5; layers and vars for Keras 3's save_weights); its top level holds "
       "weights"},
      {"Keras 2, model.save without the layer", under("model_weights/", keras2NoConv), false,
       "The weight file, a whole model saved to .h5, has no group model_weights/conv for layer "
       "conv; model_weights holds bn, dense_1"},
      {"Keras 3, model.save without the layer's group", scoped, false,
       "The weight file, a whole model saved to .h5, has no group conv in model_weights/conv or "
       "in a group of it, where Keras keeps the variables of layer conv; model_weights/conv "
       "holds other"},
      {"Keras 3, save_weights without the layer", keras3NoConv, false,
       "The weight file, Keras 3's save_weights, has no group layers/conv2d/vars, where Keras "
       "keeps the variables of the Conv2D layer conv (number 1 of its class in the model); "
       "layers holds dense"},
      {"Keras 3, save_weights with a variable more", keras3Extra, false,
       "The weight file's group layers/dense/vars holds 3 variables, where the Dense layer "
       "dense_1 (number 1 of its class in the model) has 2 (kernel, bias)"},
      {"no gamma", goodSets(3, false), false,
       "Reading HDF5 data failed, missing object under path: bn/bn/gamma:0"},
      {"unsupported kind", goodSets(), true,
       "Loading weights from H5 for node of type Mul_Unary is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first path tells the layout. Files of Keras 3's save_weights also get an empty top-level
    // vars group, which that layout has next to layers.
    const bool keras3Layout = c.sets.front().path.rfind("layers/", 0) == 0;
    H5Parser parser(write(c.sets, keras3Layout ? std::vector<std::string>{"vars"}
                                               : std::vector<std::string>{}));
    auto tc = weighted();
    if (c.addMulUnary)
      tc->addNode(MUL_UNARY_NODE, {tc->getSharedPtrForNode(tc->getNode(0))});
    const std::string msg = errorOf([&] { StepLoadWeightsFromH5(parser).apply(*tc); });
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    // Missing gamma concerns node 3 and the unsupported kind node 4, so a loader that stored
    // weights as it went along would already have filled dense_1 and conv. Finding no values at
    // all shows that nothing is stored until the whole load has succeeded.
    EXPECT_TRUE(allWeightValues(*tc).empty());
    EXPECT_FALSE(tc->hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  }
}

#endif
