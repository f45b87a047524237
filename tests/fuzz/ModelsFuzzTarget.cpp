// Fuzz target of the model loaders: the xgboost JSON reader, saved tree ensembles and
// their I/O encoders (each used as a client and a server would: the encoder encrypts
// a table, the model predicts on it), the statistics and table CSV readers, the HDF5
// weight reader and the messages of the set-intersection protocol (a client's table
// at another client, a masked vector at the aggregator). Every context is a simulator
// with a fixed id (see FuzzState.h), so that the inputs replay in a new process.
//
// Selector byte: 0 xgboost JSON, 1 a saved I/O encoder, 2 a saved ensemble, 3
// statistics CSV, 4 table CSV, 5 HDF5 weights, 6 a client's table, 7 a masked vector.

#include "fuzz/FuzzState.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/FuzzUse.h"
#include "norvanta/ai/H5Parser.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/decision_tree/XGBoost.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/ai/psi_federated_learning/AggregatorPsiManager.h"
#include "norvanta/ai/psi_federated_learning/RtsPsiManager.h"
#include "norvanta/ai/statistic/AnalysisDataPlain.h"
#include "norvanta/db/Table.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#ifdef NORVANTA_HAVE_HDF5
#include "ai/nn/KerasH5TestUtils.h"
#include "norvanta/base/FileUtils.h"
#endif

#include <fstream>
#include <iterator>
#include <sstream>

using namespace norvanta;
using namespace norvanta_fuzz;

namespace {

constexpr int LOADERS = 8;
constexpr int FEATURES = 6;
const std::vector<uint64_t> SECRET = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};

// Two stumps on features 4 and 1 of six, with feature ranges so that the encoder maps.
std::string ensembleJson()
{
  std::string trees;
  for (int f : {4, 1})
    trees += std::string(trees.empty() ? "" : ",") + R"({"left_children": [1, -1, -1], "right_children": [2, -1, -1],
        "split_indices": [)" + std::to_string(f) + R"(, 0, 0], "split_conditions": [5.0, -1, 1],
        "tree_param": {"num_feature": "6"}})";
  return R"({"learner": {"gradient_booster": {"model": {"tree_info": [0, 0], "trees": [)" + trees + "]}}}}";
}

// The same stumps with a value a class in each leaf: per leaf, a leaf's right child
// being its index (as xgboost 3.x writes them), and per node, with NaN in place of the
// leaves' single values (as 2.1 does).
std::string vectorLeavesJson()
{
  return R"({"learner": {"learner_model_param": {"num_class": "2"}, "gradient_booster": {"model":
      {"tree_info": [0, 0], "trees": [
      {"left_children": [1, -1, -1], "right_children": [2, 0, 1], "split_indices": [4, 0, 0],
       "split_conditions": [5.0, 1e-45, 1e-45], "leaf_weights": [-1, -2, 1, 2], "split_type": [0, 0, 0],
       "tree_param": {"num_feature": "6", "size_leaf_vector": "2"}},
      {"left_children": [1, -1, -1], "right_children": [2, -1, -1], "split_indices": [1, 0, 0],
       "split_conditions": [5.0, NaN, NaN], "base_weights": [0, 0, -1, -2, 1, 2], "split_type": [0, 0, 0],
       "tree_param": {"num_feature": "6", "size_leaf_vector": "2"}}]}}}})";
}

PlainModelHyperParams treeHyperParams()
{
  PlainModelHyperParams hp;
  hp.setFeatureRanges(std::vector<std::pair<double, double>>(FEATURES, {0.0, 10.0}));
  return hp;
}

HeProfile treeProfile()
{
  return HeProfile::createForTest(HeConfigRequirement::insecure(8, 30, 40, 10), TTShape({8, 1}), "DEFAULT", 0,
                                  false, false, NONE, "Mockup_Mockup");
}

std::shared_ptr<HeContext> psiSimulator(int depth, bool bootstrappable, int32_t id)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, depth, 40, 10);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    BootstrapConfig bs;
    bs.minChainIndexForBootstrapping = 1;
    req.bootstrapConfig = bs;
  }
  return fixedIdSimulator(req, id);
}

DoubleTensor psiData(int n)
{
  DoubleTensor d({n, 3});
  for (int i = 0; i < n; ++i)
    for (int f = 0; f < 3; ++f)
      d.at(i, f) = 10.0 * i + f + 1;
  return d;
}

struct Objects
{
  std::shared_ptr<HeContext> trees = fixedIdSimulator(treeProfile().getHeConfigRequirement(), 2345671);
  std::shared_ptr<HeContext> table = fixedIdSimulator(HeConfigRequirement::insecure(8, 3, 40, 10), 2345672);
  std::shared_ptr<HeContext> psi = psiSimulator(10, false, 2345673);
  std::shared_ptr<HeContext> fl = psiSimulator(6, true, 2345674);
  std::unique_ptr<RtsPsiManager> source = client(1, {3, 5, 9, 12});
  std::unique_ptr<RtsPsiManager> other = client(2, {5, 7, 12});
  AggregatorPsiManager aggregator{*psi, *fl};

  std::unique_ptr<RtsPsiManager> client(uint8_t id, const std::vector<uint64_t>& uids) const
  {
    return std::make_unique<RtsPsiManager>(*psi, *fl, id, uids, psiData(static_cast<int>(uids.size())), SECRET, 8);
  }
};

Objects& objects()
{
  static Objects o;
  return o;
}

// A [2, FEATURES] table of values inside the feature ranges.
std::shared_ptr<const DoubleTensor> samples()
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, FEATURES});
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < FEATURES; ++c)
      x->at(r, c) = 1.3 * c + r;
  return x;
}

std::shared_ptr<XGBoost> encodedEnsemble(const HeContext& he)
{
  XGBoostPlain plain;
  plain.init(treeHyperParams(), {std::make_shared<std::istringstream>(ensembleJson())}, {"m.json"});
  auto model = std::make_shared<XGBoost>(he, nullptr);
  model->encode(plain, treeProfile());
  return model;
}

// What a client encrypts with a loaded encoder and a server predicts on it.
void predictThrough(const HeContext& he, const ModelIoEncoder& encoder, const XGBoost& model)
{
  EncryptedData in(he);
  encoder.encodeEncrypt(in, {samples()});
  EncryptedData out(he);
  model.predict(out, in);
  encoder.decryptDecodeOutput(out);
}

#ifdef NORVANTA_HAVE_HDF5
std::string kerasWeights()
{
  const std::string dir = FileUtils::createUniqueTempDir();
  const std::string path = dir + "/weights.h5";
  DoubleTensor kernel({3, 4});
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j)
      kernel.at(i, j) = i - 0.5 * j;
  DoubleTensor bias({4, 1});
  testutil::writeKerasH5(path, {{"dense", {{"kernel:0", kernel}, {"bias:0", bias}}}});
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FileUtils::removeDir(dir);
  return bytes;
}
#endif

std::vector<std::string> seeds()
{
  Objects& o = objects();
  std::vector<std::string> out;
  out.push_back(withSelector(0, ensembleJson()));
  out.push_back(withSelector(0, vectorLeavesJson()));
  auto model = encodedEnsemble(*o.trees);
  out.push_back(withSelector(1, saved(model->createModelIoEncoder())));
  out.push_back(withSelector(1, savedUnchecked(model->createModelIoEncoder())));
  out.push_back(withSelector(2, saved(*model)));
  out.push_back(withSelector(2, savedUnchecked(*model)));
  out.push_back(withSelector(3, "a,b,c\n1,2.5,-3\n4,5,6\n7,8,9.5\n"));
  out.push_back(withSelector(4, "age:HYBRID_BITWISE;4,price:NUM\n1,2.5\n-3,4\n5,0.5\n"));
#ifdef NORVANTA_HAVE_HDF5
  out.push_back(withSelector(5, kerasWeights()));
#endif
  CTileTensor table(*o.psi);
  o.source->insertToHash(table);
  out.push_back(withSelector(6, saved(table)));
  CTileTensor masked(*o.psi);
  o.other->generateIndicatorVector(o.source->getRtsId(), masked, table);
  out.push_back(withSelector(7, saved(masked)));
  return out;
}

bool loadOne(const std::string& input)
{
  if (input.empty())
    return false;
  Objects& o = objects();
  const unsigned char selector = static_cast<unsigned char>(input[0]) % LOADERS;
  std::istringstream in(input.substr(1));
  switch (selector) {
  case 0: {
    XGBoostPlain plain;
    plain.init(treeHyperParams(), {std::make_shared<std::istringstream>(input.substr(1))}, {"m.json"});
    return true;
  }
  case 1: {
    static const std::shared_ptr<XGBoost> model = encodedEnsemble(*o.trees);
    ModelIoEncoder encoder(*o.trees);
    encoder.load(in);
    predictThrough(*o.trees, encoder, *model);
    return true;
  }
  case 2: {
    static const ModelIoEncoder encoder = encodedEnsemble(*o.trees)->createModelIoEncoder();
    auto model = Saveable::loadAndVerifyClass<XGBoost>(*o.trees, in, "XGBoost");
    predictThrough(*o.trees, encoder, *model);
    return true;
  }
  case 3: {
    AnalysisDataPlain data(in, true);
    return true;
  }
  case 4: {
    Table table(*o.table, in, false, true);
    return true;
  }
  case 5: {
    H5Parser parser(in);
    DoubleTensor kernel;
    if (parser.objectExists("dense/dense/kernel:0"))
      parser.parseFC("dense/dense", kernel);
    return true;
  }
  case 6: {
    auto table = Saveable::loadAndVerifyClass<CTileTensor>(*o.psi, in, "CTileTensor");
    CTileTensor masked(*o.psi);
    o.other->generateIndicatorVector(o.source->getRtsId(), masked, *table);
    return true;
  }
  default: {
    auto masked = Saveable::loadAndVerifyClass<CTileTensor>(*o.psi, in, "CTileTensor");
    CTileTensor rearranged(*o.fl);
    o.aggregator.rearrangeIndicatorVector(rearranged, *masked, o.source->getUidsMapping());
    return true;
  }
  }
}

} // namespace

FuzzTarget norvanta_fuzz::makeFuzzTarget() { return {seeds, loadOne}; }
