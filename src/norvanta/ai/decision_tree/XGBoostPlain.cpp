/*
 * Turns an xgboost JSON model into one list of plain decision trees per output and predicts
 * margins with them. Both ways in, a stream and a parsed document, meet in initFromModelFile:
 * readTrees checks the file and folds the tree weights and the base score into the leaves, then
 * setMapping builds the feature mapping, the sharpness of the comparisons and the node histogram
 * from the finished trees. Prediction therefore just sums one leaf per tree. With trainable
 * hyper-parameters (fit mode) no file is read, and the methods that need trees return early or
 * take another path.
 */
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/ai/trainable_xgboost/TrainableXGBoost.h"
#include "norvanta/ai/ModelFileKind.h"
#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/ai/decision_tree/DTreeComparisonSharpness.h"
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/ai/decision_tree/DTreeFileReader.h"
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/DTreePlainHist.h"
#include "norvanta/ai/decision_tree/XGBoost.h"
#include "norvanta/ai/decision_tree/XGBoostModelFile.h"
#include "norvanta/ai/decision_tree/XGBoostObjective.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include "norvanta/base/Warnings.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace norvanta {

namespace {

// The lambda runs while the program's static objects are initialised, which is what puts the
// factory in the registry; the bool exists to give that call a place and its value carries
// nothing.
const bool registeredXGBoostPlain = [] {
  PlainModelRegistry::setFactory(PlainModelFamily::XGBOOST, [] { return std::make_shared<XGBoostPlain>(); });
  return true;
}();

// One tree as parallel arrays indexed by node. A negative left child marks a leaf, and then the
// entry of conditions is the leaf's value; at an inner node it is the threshold. This double use
// is why the helpers below test left[i] before they touch conditions[i].
struct TreeArrays
{
  std::vector<int> left, right, features;
  std::vector<double> conditions;
  std::vector<bool> defaultLeft;
  int numFeatures = 0;
};

// The number of values a leaf of the tree holds: "size_leaf_vector", which xgboost writes
// as 0 (before 2.0) or 1 for single values.
int leafVectorSize(const XGBoostModelFile::Tree& t, const std::string& where)
{
  if (!t.hasSizeLeafVector)
    return 1;
  double size = 0;
  // The range is tested on the double before the cast in the return below, so the cast cannot
  // overflow. "3" passes; "-1", "2.5" and "abc" are refused.
  if (!XGBoostModelFile::parseNumber(t.sizeLeafVector, size) || size < 0 ||
      size >= XGBoostPlain::MAX_NUM_CLASSES || size != std::floor(size))
    throw std::invalid_argument(where + ": \"tree_param\" . \"size_leaf_vector\" is \"" +
                                t.sizeLeafVector + "\", not a whole number of values a leaf");
  // A written 0 becomes 1, so that callers have a single test, width == 1, for a tree of ordinary
  // leaves.
  return std::max(1, static_cast<int>(size));
}

// The first inner node whose threshold is not a number, or NONE.
size_t firstInnerNaN(const std::vector<int>& left, const std::vector<double>& conditions)
{
  // This runs before validateTree, when the two arrays may still differ in length, so the loop
  // stops at the shorter one. NaN at a leaf is passed over, because the leaves of these trees take
  // their values from elsewhere.
  for (size_t i = 0; i < left.size() && i < conditions.size(); ++i)
    if (left[i] >= 0 && std::isnan(conditions[i]))
      return i;
  return XGBoostModelFile::NONE;
}

// A tree whose leaves hold one value per output, as one tree per output with the same
// splits. xgboost 2.x keeps a vector per node ("base_weights"); 3.x one per leaf
// ("leaf_weights"), the leaf's right child being its index there.
std::vector<TreeArrays> splitLeafVectors(const TreeArrays& a, const XGBoostModelFile::Tree& t,
                                         int width, const std::string& where)
{
  // When a file has both arrays, "leaf_weights" is the one used. The choice also fixes how the
  // array is indexed: by the leaf's own index, or by node number.
  const bool perLeaf = t.seen[XGBoostModelFile::LEAF_WEIGHTS];
  const int key = perLeaf ? XGBoostModelFile::LEAF_WEIGHTS : XGBoostModelFile::BASE_WEIGHTS;
  const std::string name = XGBoostModelFile::ARRAY_KEYS[key];
  const std::vector<double>& w = perLeaf ? t.leafWeights : t.baseWeights;
  if (!t.seen[key])
    throw std::invalid_argument(where + ": its leaves hold " + std::to_string(width) +
                                " values (\"size_leaf_vector\"), but it has neither \"leaf_weights\" "
                                "nor \"base_weights\"");
  if (t.firstNonNumber[key] != XGBoostModelFile::NONE)
    throw std::invalid_argument(where + ": entry " + std::to_string(t.firstNonNumber[key]) + " of \"" +
                                name + "\" is not a number");
  // The copies are as large as the values they hold, so that no file is smaller than
  // what it makes.
  const size_t n = a.left.size(), size = static_cast<size_t>(width);
  // The number of vectors the array must hold. A tree of 3 nodes, 2 of them leaves, with 3 values
  // a leaf needs 2 * 3 = 6 entries in "leaf_weights", but 3 * 3 = 9 in "base_weights", where inner
  // nodes have a vector too.
  const size_t holders = perLeaf ? static_cast<size_t>(std::count_if(a.left.begin(), a.left.end(),
                                                                     [](int c) { return c < 0; }))
                                 : n;
  if (w.size() != holders * size)
    throw std::invalid_argument(where + ": \"" + name + "\" has " + std::to_string(w.size()) +
                                " entries for " + std::to_string(holders) +
                                (perLeaf ? " leaves" : " nodes") + " of " + std::to_string(width) +
                                " values");
  // Each output starts as a full copy of the tree, so splits, thresholds and default directions
  // are identical across the copies and just the leaf values differ. The size check above must
  // come first, since it ties the number of copies to data the file really holds.
  std::vector<TreeArrays> res(size, a);
  for (size_t i = 0; i < n; ++i) {
    if (a.left[i] >= 0)
      continue;
    // Kept in 64 bits so that index + 1 cannot overflow for the largest int. With 3 values a leaf
    // and 6 entries, index 1 reads entries 3 to 5 and passes, as (1 + 1) * 3 = 6; index 2 would
    // need 9 entries and is refused, and so is a negative index.
    const int64_t index = perLeaf ? a.right[i] : static_cast<int64_t>(i);
    if (index < 0 || static_cast<size_t>(index + 1) * size > w.size())
      throw std::invalid_argument(where + ", node " + std::to_string(i) + ": leaf " +
                                  std::to_string(index) + " is outside the " +
                                  std::to_string(w.size() / size) + " leaves of \"" + name + "\"");
    for (size_t o = 0; o < size; ++o) {
      res[o].conditions[i] = w[static_cast<size_t>(index) * size + o];
      // In the per-leaf form this slot held the leaf's index, which later code would take for a
      // child node. With -1 the copy looks like an ordinary leaf.
      res[o].right[i] = -1;
    }
  }
  return res;
}

// xgboost's boosters: gbtree; dart, whose trees each carry a weight in the margin
// ("weight_drop", from training with dropout), its model under "gbtree" before 3.0 (from
// 3.0 a gbtree trained with dropout keeps the weights in its model); gblinear, with no
// trees. The key of the model, and the weight of each tree (none when all are 1).
std::pair<std::string, std::vector<double>> readBooster(const XGBoostModelFile& file)
{
  // A file that names no booster is held to the gbtree rules, including where the model and the
  // weights must be.
  const std::string name = file.hasBoosterName ? file.boosterName : "gbtree";
  if (name == "gblinear")
    throw std::invalid_argument(
        "XGBoostPlain: the model is a linear booster (gblinear): its margin is a weighted sum "
        "of the features, and it has no trees to read; train the trees with "
        "booster=\"gbtree\", or give the weights and the bias to a logistic regression "
        "(LogisticRegressionPlain reads them as \"coef_\" and \"intercept_\")");
  const bool dart = name == "dart";
  if (!dart && name != "gbtree")
    throw std::invalid_argument("XGBoostPlain: the booster \"" + name +
                                "\" is not read; the boosters read are gbtree and dart");
  const std::string booster = "learner.gradient_booster";
  const std::string model = booster + (dart ? ".gbtree.model" : ".model");
  if (file.bothModels)
    throw std::invalid_argument("XGBoostPlain: the file holds two models, " + booster +
                                ".model (gbtree's) and " + booster +
                                ".gbtree.model (dart's before xgboost 3.0)");
  // A missing model is not reported here: readTrees does that, with the path this function
  // returns. This test is for a model that exists in the place of the other booster.
  if (file.hasModel && file.modelUnderGbtree != dart)
    throw std::invalid_argument("XGBoostPlain: the " + name + " booster keeps its model under " +
                                model + ", but the file has it under " + booster +
                                (dart ? ".model" : ".gbtree.model"));
  // The two places for weights swap roles with the booster. For dart its own are at
  // learner.gradient_booster.weight_drop and the other place is
  // learner.gradient_booster.gbtree.model.weight_drop; for gbtree its own are inside
  // learner.gradient_booster.model and the other place is beside the model.
  const std::string weightsKey = dart ? booster + ".weight_drop" : model + ".weight_drop";
  const std::string otherKey = dart ? model + ".weight_drop" : booster + ".weight_drop";
  const XGBoostModelFile::Weights& weights = dart ? file.boosterWeights : file.modelWeights;
  // Weights in the other place are refused rather than ignored, because dropping them would change
  // the margins without any sign of it.
  if ((dart ? file.modelWeights : file.boosterWeights).present)
    throw std::invalid_argument("XGBoostPlain: the file has weights of its trees at " + otherKey +
                                ", where the " + name + " booster keeps none (its own are " +
                                weightsKey + ")");
  if (dart && !weights.present)
    throw std::invalid_argument("XGBoostPlain: the dart booster has no weight of its trees, " +
                                weightsKey);
  // An empty list stands for a weight of 1 on every tree. Only gbtree gets here without weights,
  // since dart was refused above.
  if (!weights.present)
    return {model, {}};
  if (weights.firstNonNumber != XGBoostModelFile::NONE)
    throw std::invalid_argument("XGBoostPlain: entry " + std::to_string(weights.firstNonNumber) +
                                " of " + weightsKey + " is not a number");
  // The count is compared with the trees of the file, not with those that will be read: early
  // stopping may drop the last ones, and readTrees looks weights up by position in the file.
  if (file.hasTrees && weights.values.size() != file.trees.size())
    throw std::invalid_argument("XGBoostPlain: " + weightsKey + " has " +
                                std::to_string(weights.values.size()) + " entries for " +
                                std::to_string(file.trees.size()) + " trees");
  return {model, weights.values};
}

// A tree's weight scales its leaves, as xgboost scales the tree's output.
void scaleLeaves(TreeArrays& a, double weight, const std::string& where)
{
  // Scaling has to happen before addBaseMargins, or the base score would be scaled too. A leaf of
  // 0.4 with weight 0.5 and margin 0.1 must give 0.4 * 0.5 + 0.1 = 0.3; the other order gives
  // 0.25.
  if (weight == 1)
    return;
  for (size_t i = 0; i < a.left.size(); ++i)
    if (a.left[i] < 0) {
      const double v = a.conditions[i] * weight;
      if (!std::isfinite(v))
        throw std::invalid_argument(where + ", node " + std::to_string(i) + ": the leaf value " +
                                    std::to_string(a.conditions[i]) + " times the tree's weight " +
                                    std::to_string(weight) + " is not finite");
      a.conditions[i] = v;
    }
}

// The margin is added to the leaves of the first tree of each class, so that plain and
// encrypted prediction, and the saved encrypted trees, carry it without a field of
// their own.
void addBaseMargins(std::vector<TreeArrays>& trees, const std::vector<int>& classes,
                    const std::vector<double>& margins)
{
  // Holds the classes that already carry their margin. A sample ends in exactly one leaf of a
  // tree, so adding the margin to all the leaves of one tree adds it once to the output; doing so
  // in a second tree of the class would count it twice.
  std::set<int> done;
  for (size_t k = 0; k < trees.size(); ++k) {
    const int c = classes[k];
    if (!done.insert(c).second)
      continue;
    // A single margin serves every class. With a list, the class is its index, so 3 entries cover
    // classes 0 to 2 and a tree of class 3 is refused instead of reading past the end.
    if (margins.size() != 1 && static_cast<size_t>(c) >= margins.size())
      throw std::invalid_argument("XGBoostPlain: tree " + std::to_string(k) + " is of class " +
                                  std::to_string(c) + ", but the base score has " +
                                  std::to_string(margins.size()) + " entries");
    const double margin = margins.size() == 1 ? margins[0] : margins[static_cast<size_t>(c)];
    TreeArrays& a = trees[k];
    for (size_t i = 0; i < a.left.size(); ++i)
      if (a.left[i] < 0 && margin != 0) {
        const double v = a.conditions[i] + margin;
        if (!std::isfinite(v))
          throw std::invalid_argument("XGBoostPlain: tree " + std::to_string(k) + ", node " +
                                      std::to_string(i) + ": the leaf value " +
                                      std::to_string(a.conditions[i]) +
                                      " plus the base margin is not finite");
        a.conditions[i] = v;
      }
  }
}

} // namespace

// The histogram starts out empty but not null; setMapping replaces it once there are trees.
XGBoostPlain::XGBoostPlain() : hist(std::make_shared<DTreePlainHist>()) {}

XGBoostPlain::~XGBoostPlain() = default;

void XGBoostPlain::doInit(const PlainModelHyperParams& hp, const Streams& streams,
                          const std::vector<std::string>& files)
{
  // Fit mode checks just the two sizes it needs and returns before the streams are looked at, so
  // trees stays empty. Zero is accepted for both sizes.
  if (hp.trainable()) {
    if (hp.numberOfFeatures() < 0)
      throw std::invalid_argument("XGBoostPlain::init() failed: the number of features specified by the given hyperParams (" +
                                  std::to_string(hp.numberOfFeatures()) + ") is negative.");
    const int depth = hp.fitHyperParams.maxTreeDepth();
    if (depth < 0)
      throw std::invalid_argument("XGBoostPlain::init() failed: the maximal tree depth specified by the given hyperParams (" +
                                  std::to_string(depth) + ") is negative.");
    return;
  }
  if (streams.size() != 1)
    throw std::invalid_argument("XGBoostPlain::init() failed: expecting exactly one initialization stream, while " +
                                std::to_string(streams.size()) + " have been received.");
  // The kind of file is judged by the name, the content is taken from the stream. UBJSON is tested
  // first to give its own refusal in place of the general one about extensions.
  const std::string ext = FileUtils::extractExtension(files.at(0));
  if (ext == UBJ_EXTENSION)
    throw std::runtime_error("XGBoost initialization: " + ubjsonRefusal(files.at(0)));
  if (ext != ".json")
    throw std::runtime_error("XGBoost initialization: expecting JSON file/stream, " + ext + " given");
  // The read is passed as a function so that initFromModelFile can refuse bad hyper-parameters
  // before the work of parsing starts. The reference captures are valid because the function is
  // called before this statement ends.
  initFromModelFile(hp, [&] { return XGBoostModelFile::read(*streams[0]); });
}

void XGBoostPlain::doInitFromFiles(const PlainModelHyperParams& hp,
                                   const std::vector<std::string>& files)
{
  // The extensions the other model kinds read say nothing about this one.
  if (!hp.trainable())
    for (const std::string& file : files) {
      // A .ubj file is let through here although it cannot be read: doInit has the message that
      // explains it. Anything else that is not .json stops here, with advice that depends on
      // whether it looks like a pickle or a text dump.
      const std::string ext = FileUtils::extractExtension(file);
      if (ext == FileUtils::JSON_EXTENSION || ext == UBJ_EXTENSION)
        continue;
      const bool pickled = ext == ".pkl" || ext == ".pickle" || ext == ".joblib";
      throw std::runtime_error(
          "XGBoostPlain reads an xgboost model saved as JSON (a .json file, written by "
          "save_model(\"model.json\")); the provided file named " + file + " has " +
          (ext.empty() ? std::string("no extension") : "the extension " + ext) +
          (pickled ? ", a pickled Python object, which is not read: load it in Python and "
                     "save its booster with save_model(\"model.json\") (a scikit-learn "
                     "model's is get_booster())"
           : ext == ".txt"
               ? ", most likely a text dump of the trees (dump_model), which lacks the "
                 "objective and the base score a prediction needs: save the model with "
                 "save_model(\"model.json\") instead"
               : std::string()));
    }
  PlainModel::doInitFromFiles(hp, files);
}

void XGBoostPlain::initFromJsonWrapper(const PlainModelHyperParams& hp, const JsonWrapper& json)
{
  initCommonThen(hp, [&] {
    // Fit mode holds no trees: a model document there would be a model of neither kind.
    if (hp.trainable())
      throw std::invalid_argument("XGBoostPlain::initFromJsonWrapper: the hyper-parameters "
                                  "are trainable (fit mode), which reads no model file");
    initFromModelFile(hp, [&] { return XGBoostModelFile::fromJson(json.getRoot()); });
  });
}

void XGBoostPlain::initFromModelFile(const PlainModelHyperParams& hp,
                                     const std::function<XGBoostModelFile()>& readFile)
{
  // A noise set earlier by stateBoundsAt belongs to another context, so the bound starts again
  // from the default before chooseSharpness uses it.
  boundNoise = ENCRYPTION_NOISE;
  if (hp.featuresBinSize() <= 0)
    throw std::invalid_argument("XGBoost requires featuresBinSize to be a positive number, while it is set to " +
                                std::to_string(hp.featuresBinSize()));
  // The order matters: setMapping takes its thresholds, missing directions and depths from the
  // trees that readTrees has just added.
  readTrees(hp, readFile());
  setMapping(hp);
}

void XGBoostPlain::setMapping(const PlainModelHyperParams& hp)
{
  // Without either setting the manager takes its ranges from the thresholds.
  const auto manager = std::make_shared<DTreeFeaturesManager>(hp, getAllThresholds(), missingDirections());
  // chooseSharpness reads the featuresManager member and writes sharpness and marginErrorBound, so
  // the new manager has to be in place before the call. The three old values are kept and put back
  // together on failure; the trees still point to the old manager then, so the model stays
  // consistent. trySmallerSettings relies on this.
  const auto previousManager = featuresManager;
  const auto previousSharpness = sharpness;
  const double previousBound = marginErrorBound;
  featuresManager = manager;
  try {
    chooseSharpness(hp);
  } catch (...) {
    featuresManager = previousManager;
    sharpness = previousSharpness;
    marginErrorBound = previousBound;
    throw;
  }
  // Nothing below throws: the trees and the histogram take the new mapping together.
  auto histogram = std::make_shared<DTreePlainHist>();
  // A fresh histogram is filled on each call, so nodes of an earlier mapping are not counted
  // again. calcTop comes after the loops because it needs the nodes of all the trees, and the
  // member is replaced last.
  histogram->setVerbose(hp.verbose());
  for (const auto& cls : trees)
    for (const auto& tree : cls) {
      tree->setFeaturesManager(featuresManager);
      tree->addPlainHistogram(histogram);
    }
  histogram->calcTop(hp.numberOfCachedNodes());
  hist = std::move(histogram);
}

void XGBoostPlain::readTrees(const PlainModelHyperParams& hp, const XGBoostModelFile& file)
{
  // Works in stages: the document's top level, the booster, the counts of outputs, then each kept
  // tree, with the results gathered in two parallel lists, read and classes. The DTreePlain
  // objects are made from those lists at the very end, so a file refused by a check leaves the
  // trees member as it was.
  const std::vector<std::string>& keys = file.topLevelKeys;
  const auto holds = [&](const char* key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  if (!holds("learner")) {
    // A dump is recognised before the general refusal below, since its user most likely has the
    // real model at hand and just needs to save it differently.
    if (file.treeDump)
      throw std::runtime_error(
          "XGBoostPlain reads an xgboost model saved as JSON (Booster.save_model(\"model.json\")); "
          "this file is a dump of the trees, as dump_model(..., dump_format=\"json\") writes "
          "them for reading: it lacks the objective and the base score a prediction needs. "
          "Save the model with save_model(\"model.json\") instead (a scikit-learn model's "
          "get_booster().save_model(\"model.json\"))");
    const ModelFileKind kind = ModelFileKind::ofJsonKeys(keys);
    std::string listed;
    // At most eight keys go into the message, so a document with thousands of keys does not
    // produce a message of that size. Nine keys print as the first eight and ", ...".
    for (size_t i = 0; i < keys.size() && i < 8; ++i)
      listed += (i ? ", " : "") + keys[i];
    if (keys.size() > 8)
      listed += ", ...";
    throw std::runtime_error(
        "XGBoostPlain reads an xgboost model saved as JSON (Booster.save_model(\"model.json\")), "
        "whose top level holds \"learner\"; this file's holds " +
        (keys.empty() ? std::string("nothing") : listed) + (kind.known() ? ": " + kind.text : ""));
  }
  const auto [model, weights] = readBooster(file);
  // The entries go from the outermost object inwards, so the message names the highest part that
  // is missing: without a model, its trees and classes are missing as well.
  for (const auto& [present, key, what] :
       {std::tuple{file.hasModel, model, "object that holds the trees"},
        std::tuple{file.hasTrees, model + ".trees", "list of the trees"},
        std::tuple{file.hasTreeInfo, model + ".tree_info", "list of the class of each tree"}})
    if (!present)
      throw std::runtime_error("XGBoostPlain: the file has no " + std::string(what) + " at " +
                               key + ", where xgboost's save_model writes one; the file is not "
                               "a model as xgboost writes it");
  // Hands back the same vector it was given, without a copy, once the position noted while reading
  // says that every entry was a number.
  const auto numbers = [](const std::vector<double>& values, size_t firstBad, const char* key,
                          const std::string& where) -> const std::vector<double>& {
    if (firstBad != XGBoostModelFile::NONE)
      throw std::invalid_argument(where + ": entry " + std::to_string(firstBad) + " of \"" + key +
                                  "\" is not a number");
    return values;
  };
  // Converts a whole array to int. An entry is range-tested before the cast, because casting a
  // double outside int's range is undefined; NaN fails both comparisons. An entry that is not
  // exactly an int, such as 2.5, goes to toIntChecked together with the text for its message.
  const auto ints = [&](const std::vector<double>& values, size_t firstBad, const char* key,
                        const std::string& where) {
    std::vector<int> res;
    res.reserve(values.size());
    for (double v : numbers(values, firstBad, key, where)) {
      // The text of a refusal is made only for the value refused.
      const bool exact = v >= INT32_MIN && v <= INT32_MAX && static_cast<int>(v) == v;
      res.push_back(exact ? static_cast<int>(v)
                          : DTreeFileReader::toIntChecked(v, where + ": an entry of \"" + key + "\""));
    }
    return res;
  };
  const std::vector<double>& info = numbers(file.treeInfo, file.treeInfoFirstNonNumber, "tree_info", "XGBoostPlain");
  if (file.trees.empty())
    throw std::invalid_argument("XGBoostPlain: the model file holds no tree");
  // The class of tree k is info[k] in the loop below, so the two lists must have the same length.
  if (info.size() != file.trees.size())
    throw std::invalid_argument("XGBoostPlain: \"tree_info\" has " + std::to_string(info.size()) +
                                " entries for " + std::to_string(file.trees.size()) + " trees");
  const int classCount = readCount(file.hasNumClass, file.numClass, "num_class", "classes");
  const int targetCount = readCount(file.hasNumTarget, file.numTarget, "num_target", "targets");
  if (classCount > 1 && targetCount > 1)
    throw std::invalid_argument("XGBoostPlain: \"num_class\" " + file.numClass + " and \"num_target\" " +
                                file.numTarget + " together: xgboost has either classes or targets");
  // xgboost has one output a class (num_class above 1) or a target, and one otherwise.
  const bool targets = targetCount > 1;
  // Some cases: "num_target" 4 gives 4; "num_class" 3 gives 3; "num_class" 0 gives 1. Without
  // "num_class" and with no more than one target the count stays unknown, which switches off the
  // range checks against it below and lets the highest class found decide.
  const int outputs = targets ? targetCount : classCount == NO_CLASS_COUNT ? NO_CLASS_COUNT
                                                                           : std::max(classCount, 1);
  const std::string outputsText = targets ? "the targets of \"num_target\" " + file.numTarget
                                          : "the classes of \"num_class\" " + file.numClass;
  // Trees after this count are not looked at by the loop, so a fault in a round that early
  // stopping drops does not make the model unreadable.
  const size_t kept = countTreesToRead(hp, file, outputs);
  // Everything is read and checked before the first tree is added.
  std::vector<TreeArrays> read;
  std::vector<int> classes;
  int numFeatures = 0;
  for (size_t k = 0; k < kept; ++k) {
    const std::string where = "XGBoostPlain: tree " + std::to_string(k);
    const XGBoostModelFile::Tree& t = file.trees[k];
    if (t.firstCategorical != XGBoostModelFile::NONE)
      throw std::invalid_argument(where + ", node " + std::to_string(t.firstCategorical) +
                                  ": categorical splits (\"split_type\" 1, from enable_categorical) "
                                  "are not supported: one-hot encode the categories before "
                                  "training, so that every split compares a number");
    // The first four keys are the required arrays. "default_left", the fifth, is optional and
    // handled further down.
    for (int i = 0; i < 4; ++i)
      if (!t.seen[i])
        throw std::invalid_argument(where + ": the array \"" + XGBoostModelFile::ARRAY_KEYS[i] +
                                    "\" is missing");
    TreeArrays a;
    a.left = ints(t.left, t.firstNonNumber[0], XGBoostModelFile::ARRAY_KEYS[0], where);
    a.right = ints(t.right, t.firstNonNumber[1], XGBoostModelFile::ARRAY_KEYS[1], where);
    a.features = ints(t.features, t.firstNonNumber[2], XGBoostModelFile::ARRAY_KEYS[2], where);
    // The leaves of a tree of vector leaves hold their values elsewhere; what stands in
    // their place in "split_conditions" (0, or NaN in xgboost 2.1) is not read.
    const int width = leafVectorSize(t, where);
    // For ordinary leaves any non-number in the array is refused, as leaf values stand there too.
    // For vector leaves only the inner nodes count: with left {1, -1, -1}, conditions {0.5, NaN,
    // NaN} pass at width 3, while at width 1 entry 1 is refused. This needs a.left, so the
    // children are converted first.
    const size_t firstBadCondition = width == 1 ? t.firstNonNumber[3] : firstInnerNaN(a.left, t.conditions);
    a.conditions = numbers(t.conditions, firstBadCondition, XGBoostModelFile::ARRAY_KEYS[3], where);
    double fileNumFeatures = 0;
    char* end = nullptr;
    if (t.hasNumFeature)
      fileNumFeatures = std::strtod(t.numFeature.c_str(), &end);
    // strtod stops at the first character it cannot use, so the text is a number only if it was
    // consumed to its end: "12abc" stops at "a". An empty text needs its own test, since there the
    // start and the end are the same place and the comparison alone would pass it.
    if (!t.hasNumFeature || t.numFeature.empty() || end != t.numFeature.c_str() + t.numFeature.size())
      throw std::invalid_argument(where + ": \"tree_param\" . \"num_feature\" is missing or not a number");
    a.numFeatures = DTreeFileReader::toIntChecked(fileNumFeatures, where + ": \"num_feature\"");
    // The first tree sets the number of features and the others must agree. getNumFeatures depends
    // on it: it asks a single tree and answers for the whole model.
    if (k == 0)
      numFeatures = a.numFeatures;
    if (a.numFeatures != numFeatures)
      throw std::invalid_argument(where + ": \"num_feature\" " + std::to_string(a.numFeatures) +
                                  " differs from the first tree's " + std::to_string(numFeatures));
    // Has to come before the steps below, which walk the nodes by the length of left and index the
    // other arrays with the same number.
    DTreeFileReader::validateTree(where, a.left, a.right, a.features, a.conditions.size(),
                                  a.numFeatures);
    // False means that a missing value goes right, which is what a tree without "default_left"
    // keeps.
    a.defaultLeft.assign(a.left.size(), false);
    if (t.seen[4]) {
      const std::vector<int> d = ints(t.defaultLeft, t.firstNonNumber[4], XGBoostModelFile::ARRAY_KEYS[4], where);
      if (d.size() != a.left.size())
        throw std::invalid_argument(where + ": \"default_left\" has " + std::to_string(d.size()) +
                                    " entries for " + std::to_string(a.left.size()) + " nodes");
      for (size_t i = 0; i < d.size(); ++i) {
        if (d[i] != 0 && d[i] != 1)
          throw std::invalid_argument(where + ", node " + std::to_string(i) + ": \"default_left\" is " +
                                      std::to_string(d[i]) + ", not 0 or 1");
        a.defaultLeft[i] = d[i] == 1;
      }
    }
    // xgboost stores and compares thresholds in single precision; the file's decimal
    // text is the shortest that rounds back to it.
    for (size_t i = 0; i < a.left.size(); ++i)
      if (a.left[i] >= 0)
        a.conditions[i] = static_cast<double>(static_cast<float>(a.conditions[i]));
    const int c = DTreeFileReader::toIntChecked(info[k], where + ": the class");
    // The position is NONE when all entries are integers, and no k equals that. As it is the first
    // such entry, the loop meets it whenever a kept tree has one; an entry that belongs to a
    // dropped tree is passed over.
    if (k == file.treeInfoFirstNonInteger)
      throw std::invalid_argument(where + ": its class, entry " + std::to_string(k) +
                                  " of \"tree_info\", is not written as a JSON integer, which "
                                  "xgboost requires");
    // Besides refusing nonsense this limits memory: without an output count, the highest class
    // decides how many lists and filler trees are made below.
    if (c < 0 || c >= MAX_NUM_CLASSES)
      throw std::invalid_argument(where + ": class " + std::to_string(c) + " is outside [0, " +
                                  std::to_string(MAX_NUM_CLASSES) + ")");
    // xgboost has its outputs and refuses a tree of any other.
    if (outputs != NO_CLASS_COUNT && c >= outputs)
      throw std::invalid_argument(where + ": class " + std::to_string(c) + " is outside [0, " +
                                  std::to_string(outputs) + "), " + outputsText);
    // Looked up by k, the position in the file. The position in read can be larger, because one
    // tree of vector leaves adds several entries there.
    const double weight = weights.empty() ? 1.0 : weights[k];
    if (width == 1) {
      scaleLeaves(a, weight, where);
      read.push_back(std::move(a));
      classes.push_back(c);
      continue;
    }
    // A width that differs from the output count would leave outputs without a value or create new
    // ones. If the file gives no count, the width is taken as it is.
    if (outputs != NO_CLASS_COUNT && width != outputs)
      throw std::invalid_argument(where + ": its leaves hold " + std::to_string(width) +
                                  " values (\"size_leaf_vector\"), for " + std::to_string(outputs) +
                                  " outputs, " + outputsText);
    // A tree of vector leaves is a tree a class that share their splits: the encrypted
    // ensemble computes each, and the comparisons they share once.
    std::vector<TreeArrays> perOutput = splitLeafVectors(a, t, width, where);
    // Here the output number is the class, and the tree's own entry in "tree_info" is not used
    // beyond the checks above. A tree of width 3 adds three entries, of classes 0, 1 and 2.
    for (size_t o = 0; o < perOutput.size(); ++o) {
      scaleLeaves(perOutput[o], weight, where);
      read.push_back(std::move(perOutput[o]));
      classes.push_back(static_cast<int>(o));
    }
  }
  // A class without trees gives its base margin, as in xgboost: a tree of one leaf
  // carries it, in the plain and the encrypted prediction alike.
  const int numOutputs = outputs != NO_CLASS_COUNT
                             ? outputs
                             : *std::max_element(classes.begin(), classes.end()) + 1;
  // If the file gives no count and the kept trees have classes 0 and 2, there are 3 outputs and
  // class 1 is found unseen. At least one tree is kept, so classes is not empty when its maximum
  // is taken.
  std::vector<bool> seen(static_cast<size_t>(numOutputs), false);
  for (int c : classes)
    seen[static_cast<size_t>(c)] = true;
  for (int c = 0; c < numOutputs; ++c)
    if (!seen[static_cast<size_t>(c)]) {
      // A single node that is a leaf of value 0, to which addBaseMargins then adds the margin;
      // that is why the filler trees are made before that call. They also ensure that no class
      // below numOutputs has an empty list, on which getNumFeatures relies for class 0.
      TreeArrays leaf;
      leaf.left = leaf.right = {-1};
      leaf.features = {0};
      leaf.conditions = {0};
      leaf.defaultLeft = {false};
      leaf.numFeatures = numFeatures;
      read.push_back(std::move(leaf));
      classes.push_back(c);
    }
  addBaseMargins(read, classes, XGBoostObjective::readBaseMargins(file));
  // The trees are added in the order of read, so the first tree of each class in the finished
  // model is the one that holds the base margin.
  for (size_t k = 0; k < read.size(); ++k) {
    auto tree = std::make_shared<DTreePlain>();
    tree->init(hp, read[k].left, read[k].right, read[k].features, read[k].conditions);
    tree->setXGBoostSplits(read[k].defaultLeft);
    tree->setNumFeatures(read[k].numFeatures);
    tree->setMaxDepth(-1);
    addTree(tree, classes[k]);
  }
}

size_t XGBoostPlain::countTreesToRead(const PlainModelHyperParams& hp, const XGBoostModelFile& file,
                                      int outputs)
{
  // Gives the number of leading trees to keep: (best_iteration + 1) rounds times the trees of a
  // round. With "best_iteration" 9, 3 classes and one parallel tree, that is 10 * 3 = 30, so a
  // file of 45 trees is cut to 30. The trees of a file are taken to be in order of rounds.
  const size_t all = file.trees.size();
  if (!file.hasBestIteration || hp.readAllTrees())
    return all;
  // Whole decimal numbers, as xgboost writes them; others are left to xgboost's reading.
  const auto whole = [](const std::string& text, uint64_t& out) {
    // Up to nine digits, so that stoull cannot run out of range. Signs, blanks, decimal points and
    // an empty text are refused.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
      return false;
    out = std::stoull(text);
    return true;
  };
  uint64_t best = 0;
  // An unreadable value is refused instead of falling back to all trees, since either choice gives
  // different predictions. Reading every tree is the way out because the early return above then
  // skips this text altogether.
  if (!whole(file.bestIteration, best))
    throw std::invalid_argument("XGBoostPlain: \"best_iteration\" is \"" + file.bestIteration +
                                "\", not a whole decimal number of rounds; set " +
                                callName("readAllTrees") + " to read every tree");
  uint64_t parallel = 1;
  if (file.hasNumParallelTree && !whole(file.numParallelTree, parallel))
    throw std::invalid_argument("XGBoostPlain: \"num_parallel_tree\" is \"" + file.numParallelTree +
                                "\", not a whole decimal number of trees");
  // A round grows one tree an output, or one tree of vector leaves for all of them.
  const bool vectorLeaves = !file.trees.empty() && file.trees[0].hasSizeLeafVector &&
                            file.trees[0].sizeLeafVector != "0" && file.trees[0].sizeLeafVector != "1";
  // With 3 classes a round is 3 trees of single values, but one tree of vector leaves. The first
  // tree decides for the whole file. Without a known output count a round is taken as one tree for
  // each parallel tree.
  const int perOutput = vectorLeaves || outputs == NO_CLASS_COUNT ? 1 : std::max(outputs, 1);
  const uint64_t perRound = std::max<uint64_t>(parallel, 1) * static_cast<uint64_t>(perOutput);
  const uint64_t upToBest = (best + 1) * perRound;
  // When the best round is the last one, nothing is cut and no warning is given.
  if (upToBest >= all)
    return all;
  warn(WarningKind::CONVERSION, "XGBoostPlain",
       "the model was trained with early stopping (\"best_iteration\" " + file.bestIteration +
           "): its first " + std::to_string(upToBest) + " of " + std::to_string(all) +
           " trees are read, the rounds up to the best, as xgboost's scikit-learn wrapper "
           "predicts with them; set " +
           callName("readAllTrees") + " to read every tree, as a bare Booster predicts");
  return static_cast<size_t>(upToBest);
}

int XGBoostPlain::readCount(bool present, const std::string& text, const char* key, const char* noun)
{
  if (!present)
    return NO_CLASS_COUNT;
  // As xgboost's parameter reader: a whole decimal integer, at least 0.
  int64_t n = 0;
  // The limit of nine digits keeps stoll within range before the comparison with MAX_NUM_CLASSES.
  // "3" gives 3; "", "-1", "+3" and "3.0" are refused.
  const bool digits = !text.empty() && text.size() <= 9 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (digits)
    n = std::stoll(text);
  if (!digits || n >= MAX_NUM_CLASSES)
    throw std::invalid_argument("XGBoostPlain: \"" + std::string(key) + "\" is \"" + text +
                                "\", not a whole decimal number of " + noun + " in [0, " +
                                std::to_string(MAX_NUM_CLASSES) + ")");
  return static_cast<int>(n);
}

void XGBoostPlain::addTree(std::shared_ptr<DTreePlain> tree, int classIndex)
{
  // Growing the list for a high class leaves empty lists for the classes skipped; readTrees fills
  // those, as it supplies a tree for every class up to the last.
  if (trees.size() < static_cast<size_t>(classIndex) + 1)
    trees.resize(static_cast<size_t>(classIndex) + 1);
  trees[static_cast<size_t>(classIndex)].push_back(std::move(tree));
}

std::vector<int8_t> XGBoostPlain::missingDirections() const
{
  // Marks a feature for which no split has been met yet. The first split on a feature sets its
  // direction, an equal one keeps it and a different one makes it mixed, which no later split can
  // undo: left, left, right gives left, left, mixed. Features without splits end as right.
  constexpr int8_t UNSEEN = -1;
  std::vector<int8_t> res(static_cast<size_t>(std::max(getNumFeatures(), 0)), UNSEEN);
  for (const auto& cls : trees)
    for (const auto& tree : cls)
      for (int i = 0; i < tree->getNumNodes(); ++i) {
        if (tree->isLeaf(i))
          continue;
        int8_t& d = res.at(static_cast<size_t>(tree->getSplitIndices()[static_cast<size_t>(i)]));
        const int8_t here = tree->sendsMissingLeft(i) ? DTreeFeaturesManager::MISSING_LEFT
                                                      : DTreeFeaturesManager::MISSING_RIGHT;
        d = d == UNSEEN || d == here ? here : static_cast<int8_t>(DTreeFeaturesManager::MISSING_MIXED);
      }
  for (int8_t& d : res)
    if (d == UNSEEN)
      d = DTreeFeaturesManager::MISSING_RIGHT;
  return res;
}

namespace {

double harmonic(int n)
{
  // The sum 1 + 1/2 + ... + 1/n, for example 1 + 0.5 + 0.333 = 1.833 for n = 3, and 0 for n = 0.
  double h = 0;
  for (int i = 1; i <= n; ++i)
    h += 1.0 / i;
  return h;
}

} // namespace

double XGBoostPlain::requiredComparisonError(int maxDepth)
{
  // Solves the formula of marginErrorBoundAt, without noise, for the comparison error that moves a
  // tree by 1e-3 of its largest leaf. Depth 3 gives 1e-3 / (2 * 3 * 1.833), about 9.1e-5. A depth
  // of 0 is treated as 1, which avoids a division by zero and gives 5e-4.
  const int d = std::max(maxDepth, 1);
  return 1e-3 / (2 * d * harmonic(d));
}

void XGBoostPlain::chooseSharpness(const PlainModelHyperParams& hp)
{
  // The deepest tree decides, because the allowed error shrinks with depth: what suits it is
  // strict enough for the shallower ones.
  int maxDepth = 0;
  for (const auto& cls : trees)
    for (const auto& tree : cls)
      maxDepth = std::max(maxDepth, tree->computeDepth());
  sharpness = std::make_shared<DTreeComparisonSharpness>(DTreeComparisonSharpness::choose(
      featuresManager->getComparisonGaps(), hp.gRep(), hp.fRep(), requiredComparisonError(maxDepth)));
  // Must follow the choice above, since the bound reads the comparison error from the sharpness
  // just stored.
  marginErrorBound = marginErrorBoundAt(boundNoise);
}

double XGBoostPlain::marginErrorBoundAt(double noise) const
{
  // Unmapped values remain only without any threshold, where nothing is compared.
  if (featuresManager->isRaw() && !getUsedFeatures().empty())
    return std::numeric_limits<double>::quiet_NaN();
  // The error of one output is the sum over the trees of its class, as a margin adds them up; the
  // result is the largest such sum over the outputs.
  const double e = getComparisonSharpness().comparisonError;
  // The leaf of a tree of depth d is selected by a polynomial of its path score: a score
  // within d e of 0 keeps the reached leaf within d e H(d) of its value, and scores near
  // 1 .. d let the other leaves add about as much together.
  double bound = 0;
  for (const auto& cls : trees) {
    double sum = 0;
    for (const auto& tree : cls) {
      const int d = tree->computeDepth();
      // A tree without splits compares nothing, and its leaf is encrypted as it is.
      if (d == 0)
        continue;
      // The largest absolute leaf value scales the error of the tree, and it includes the base
      // margin in a class's first tree. For depth 2 the factor is 2 * 2 * 1.5 = 6; with e = 1e-4,
      // noise 1e-5 and a largest leaf of 0.5 the tree adds (6 * 1.1e-4 + 1e-5) * 0.5 = 3.35e-4.
      double largest = 0;
      for (int i = 0; i < tree->getNumNodes(); ++i)
        if (tree->isLeaf(i))
          largest = std::max(largest, std::fabs(tree->getSplitConditions()[static_cast<size_t>(i)]));
      // The noise of a comparison's result passes through the leaf's polynomial as the
      // comparison's own error does; the leaf's product adds about as much once more.
      sum += (2 * d * harmonic(d) * (e + noise) + noise) * largest;
    }
    bound = std::max(bound, sum);
  }
  return bound;
}

double XGBoostPlain::tolerableNoise() const
{
  // Stays infinite when no tree has a split, so that no noise counts as too much for such a model.
  // Otherwise the deepest tree sets the limit: depth 3 allows 1e-3 / (11 + 1), about 8.3e-5.
  double res = std::numeric_limits<double>::infinity();
  for (const auto& cls : trees)
    for (const auto& tree : cls) {
      const int d = tree->computeDepth();
      // (2 d H(d) + 1) n within the 1e-3 that the comparisons are held to as well.
      if (d > 0)
        res = std::min(res, 1e-3 / (2 * d * harmonic(d) + 1));
    }
  return res;
}

void XGBoostPlain::stateBoundsAt(const HeContext& backend, const HeConfigRequirement& req)
{
  validateInit();
  if (isFitMode())
    return;
  const double noise = backend.getOperationNoise(req, false);
  // A backend may answer NaN for its noise; the default then stands in, so the bound does not
  // become NaN for that reason. The value is stored because a later setMapping recomputes the
  // bound with it.
  boundNoise = std::isnan(noise) ? ENCRYPTION_NOISE : noise;
  marginErrorBound = marginErrorBoundAt(boundNoise);
}

void XGBoostPlain::warnOfContextAtCompile(const HeContext& backend, const HeConfigRequirement& req) const
{
  if (isFitMode())
    return;
  const double noise = backend.getOperationNoise(req, false);
  const double tolerable = tolerableNoise();
  const double bound = marginErrorBoundAt(noise);
  // Written as a negated comparison so that a NaN noise also returns here. An infinite tolerable
  // noise, from trees without splits, returns too, which keeps it out of the logarithm below. For
  // a tolerable noise of 8.3e-5, -log2 is about 13.55, so the advice is 14 bits.
  if (!(noise > tolerable) || !std::isfinite(bound))
    return;
  // Values that keep this many fractional bits past the noise of products and
  // rotations keep the trees: what setFractionalPartPrecision asks.
  const int keeping = static_cast<int>(std::ceil(-std::log2(tolerable)));
  std::ostringstream out;
  out << "XGBoostPlain: " << backend.getContextFileHeaderCode() << "'s context of "
      << req.numSlots << " slots at " << req.fractionalPartPrecision
      << " fractional bits leaves a noise of up to " << noise
      << " in each product, so that an encrypted margin may stray from the plain one by up to "
         "margin_error_bound ("
      << bound << "), where the noise should move each tree by no more than its comparisons do, "
      << "1e-3 of its largest leaf value (" << marginErrorBoundAt(tolerable) << ")";
  out << ": ask for " << keeping << " fractional bits (" << callName("setFractionalPartPrecision")
      << "), which keep it";
  warn(WarningKind::PRECISION, "HeModel::compile", out.str());
}

const DTreeComparisonSharpness& XGBoostPlain::getComparisonSharpness() const
{
  // The pointer is set by chooseSharpness, so a call before that has no error figure to return and
  // is refused.
  if (!sharpness)
    throw std::runtime_error("XGBoostPlain: the sharpness of the comparisons is chosen when the "
                             "model is initialised from its file");
  return *sharpness;
}

// One tree answers for the model, since readTrees makes all the trees agree. Without trees, as in
// fit mode, at() throws.
int XGBoostPlain::getNumFeatures() const { return trees.at(0).at(0)->getNumFeatures(); }

std::vector<PlainShape> XGBoostPlain::getInputsPlainTensorMetadata() const
{
  if (isFitMode()) {
    const int n = getHyperParams().numberOfFeatures();
    return {PlainShape({-1, n, 1}, 0), PlainShape({-1, 1, 1}, 0)};
  }
  validateInit();
  // A matrix of samples by features, the two dimensions that predictImpl asserts; the number of
  // samples is left open.
  return {PlainShape({-1, getNumFeatures()}, 0)};
}

std::shared_ptr<HeModel> XGBoostPlain::getEmptyHeModel(const HeContext& he) const
{
  if (isFitMode())
    return std::make_shared<TrainableXGBoost>(he);
  return std::make_shared<XGBoost>(he, nullptr);
}

std::set<int> XGBoostPlain::getUsedFeatures() const
{
  // Empty when the trees consist of leaves alone, which marginErrorBoundAt uses to tell a model
  // that compares nothing from one whose values are unmapped.
  std::set<int> res;
  for (const auto& cls : trees)
    for (const auto& tree : cls) {
      const std::set<int> used = tree->getUsedFeatures();
      res.insert(used.begin(), used.end());
    }
  return res;
}

std::vector<std::set<double>> XGBoostPlain::getAllThresholds() const
{
  // Checked first because getNumFeatures below reads the first tree of the first class.
  always_assert(!trees.empty() && !trees[0].empty());
  std::vector<std::set<double>> res(static_cast<size_t>(getNumFeatures()));
  for (const auto& cls : trees)
    for (const auto& tree : cls) {
      const std::vector<std::set<double>> t = tree->getAllThresholds();
      // The sets merge thresholds that several trees share: {1.5} and {1.5, 2} for the same
      // feature give {1.5, 2}. The values are those already rounded to single precision by
      // readTrees.
      for (size_t f = 0; f < t.size() && f < res.size(); ++f)
        res[f].insert(t[f].begin(), t[f].end());
    }
  return res;
}

int XGBoostPlain::getNumInternalNodes() const
{
  int res = 0;
  for (const auto& cls : trees)
    for (const auto& tree : cls)
      res += tree->getNumNodes() - tree->getNumLeaves();
  return res;
}

PlainModel::Outputs XGBoostPlain::predictImpl(const Inputs& inputs) const
{
  validateInit();
  always_assert(trees.size() > 0);
  const DoubleTensor& x = *inputs.at(0);
  always_assert(x.order() == 2);
  // Mapped as the client's encoder maps them, so that this prediction is what the
  // encrypted ensemble computes, up to the error of its comparisons. Ranges taken from
  // the thresholds are not the user's choice: the plain prediction stays xgboost's.
  const bool mapped = featuresManager && !featuresManager->isRaw() &&
                      !featuresManager->areRangesFromThresholds();
  // The flag must match the values passed: mapped rows go to predictMappedRow, plain ones to
  // predictRow. Mixing them would compare values and thresholds on different scales.
  auto res = std::make_shared<DoubleTensor>(margins(mapped ? mapValues(x) : x, mapped));
  // Binning can send a value near a threshold the other way; the plain prediction sees
  // the values, so it says what that did, or does to the encrypted prediction, to this
  // batch.
  if (isBinned()) {
    // The report needs the margins both with and without mapping, in that order. One of the two is
    // the result already computed, so just the other is predicted here, and whichever was returned
    // to the caller is not changed by the report.
    const BinningReport r = mapped ? binningReport(x, *res, margins(x, false))
                                   : binningReport(x, margins(mapValues(x), true), *res);
    if (r.samplesMoved > 0)
      warn(WarningKind::PRECISION, "XGBoostPlain", describeBinningMoves(r, "samples"));
  }
  return {res};
}

DoubleTensor XGBoostPlain::margins(const DoubleTensor& x, bool mapped) const
{
  const int n = x.getDimSize(0);
  const int numClasses = static_cast<int>(trees.size());
  // One row per sample and one column per output, summed over the trees, which relies on the
  // tensor starting at zero. No base score is added here, because the leaves of each class's first
  // tree contain it; the values are margins, before any link function.
  DoubleTensor res(std::vector<int>{n, numClasses});
  for (int c = 0; c < numClasses; ++c)
    for (const auto& tree : trees[static_cast<size_t>(c)])
      for (int j = 0; j < n; ++j)
        res.at(j, c) += mapped ? tree->predictMappedRow(x, j) : tree->predictRow(x, j);
  return res;
}

void XGBoostPlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "XGBoostPlain", title);
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  // Stops before getAllThresholds, which asserts that there are trees.
  if (!isInitialized() || isFitMode())
    return;
  const std::vector<std::set<double>> thresholds = getAllThresholds();
  out << "num internal nodes = " << getNumInternalNodes() << std::endl;
  const bool stored = getHyperParams().storeThresholds();
  for (size_t i = 0; i < thresholds.size(); ++i) {
    int uses = 0;
    for (const auto& cls : trees)
      for (const auto& tree : cls)
        uses += tree->getNumNodesWithFeature(static_cast<int>(i));
    out << "num nodes using feature #" << i << " = " << uses << std::endl;
    if (stored)
      out << "num unique thresholds for feature #" << i << " = "
          << featuresManager->getNumUniqueThresholds(static_cast<int>(i)) << std::endl;
    else
      out << "num thresholds for feature #" << i << " = " << thresholds[i].size() << std::endl;
    if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
      out << "thresholds #" << i << " (before encoding):" << std::endl;
      PrintUtils::printArray(out, std::vector<double>(thresholds[i].begin(), thresholds[i].end()));
      out << std::endl;
    }
  }
  featuresManager->debugPrint("featuresManager", verbosity, out);
}

void XGBoostPlain::trySmallerSettings(const std::function<void(const std::string&)>& search)
{
  if (isFitMode() || getHyperParams().storeThresholds())
    return;
  // A copy, not a reference: replaceHyperParams changes what getHyperParams returns, and the
  // original settings are needed to restore the model afterwards.
  const PlainModelHyperParams entry = getHyperParams();
  PlainModelHyperParams stored = entry;
  stored.setStoreThresholds(true);
  try {
    // If the thresholds cannot be stored, setMapping has already put its own members back, so
    // returning leaves the model as it was and the search is simply not run. The hyper-parameters
    // are replaced after this succeeds, so that they and the mapping change together.
    setMapping(stored);
  } catch (const std::exception&) {
    return;
  }
  replaceHyperParams(stored);
  try {
    // During this call the model is in the trial state, with both the mapping and the
    // hyper-parameters storing thresholds. Both are restored afterwards, whether the search
    // returns or throws.
    search("store the model's thresholds (store_thresholds in the hyper-parameters)");
  } catch (...) {
    setMapping(entry);
    replaceHyperParams(entry);
    throw;
  }
  setMapping(entry);
  replaceHyperParams(entry);
}

std::optional<ModelValueBounds> XGBoostPlain::getValueBounds(double) const
{
  validateInit();
  if (isFitMode() || trees.empty())
    return std::nullopt;
  // Each output's first tree holds the base score in its leaves, and every tree adds
  // one leaf to a margin.
  struct
  {
    // These start as an empty range, lowest above highest, so the first output replaces both.
    double lowest, highest;
  } res{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const auto& cls : trees) {
    // The lowest and highest leaves of the trees are added up separately. Leaves {-0.2, 0.3} and
    // {0.1, 0.4} give a range of -0.1 to 0.7. The ends may be out of reach when no sample can
    // satisfy both paths, but no margin falls outside, apart from rounding.
    double low = 0, high = 0;
    for (const auto& tree : cls) {
      double treeLow = std::numeric_limits<double>::infinity();
      double treeHigh = -treeLow;
      for (int i = 0; i < tree->getNumNodes(); ++i)
        if (tree->isLeaf(i)) {
          const double leaf = tree->getSplitConditions()[static_cast<size_t>(i)];
          treeLow = std::min(treeLow, leaf);
          treeHigh = std::max(treeHigh, leaf);
        }
      // True once a leaf has been seen; otherwise the starting infinities would spoil the sums.
      if (treeLow <= treeHigh) {
        low += treeLow;
        high += treeHigh;
      }
    }
    res.lowest = std::min(res.lowest, low);
    res.highest = std::max(res.highest, high);
  }
  ModelValueBounds bounds;
  // Holds whatever the features are, since a tree can return nothing but one of its leaves.
  bounds.holds = ModelValueBounds::Holds::EVERY_INPUT;
  bounds.outputLow = res.lowest;
  bounds.outputHigh = res.highest;
  bounds.largest = std::max(std::abs(res.lowest), std::abs(res.highest));
  bounds.source = "the base score plus the smallest and the largest leaf of each tree";
  return bounds;
}

std::vector<std::string> XGBoostPlain::getShallowerSettings() const
{
  // Offers the same setting that trySmallerSettings tries, and nothing when it is already on.
  if (getHyperParams().storeThresholds())
    return {};
  return {"store the model's thresholds (store_thresholds in the hyper-parameters), whose "
          "comparisons take less depth"};
}

} // namespace norvanta
