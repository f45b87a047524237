#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace norvanta {

class JsonSubtree;

/// The parts of an XGBoost JSON model file that the ensemble reads, as they are in the
/// file: unchecked, for XGBoostPlain to check. Reading a stream keeps only these
/// numbers, never the document, so that memory follows the trees' sizes rather than
/// the size of a parsed document (many times that of the file).
struct XGBoostModelFile
{
  static constexpr int NUM_ARRAYS = 9;

  /// One entry of "trees". An array entry that is not a number is kept as NaN, and
  /// the first such index is noted, so that the checks can name it. The first
  /// NUM_REQUIRED arrays must be present; "default_left" may be absent (files written by
  /// hand), and then missing values go right, as xgboost sends them by default.
  struct Tree
  {
    std::vector<double> left, right, features, conditions, defaultLeft;
    /// The leaf vectors of a tree whose leaves hold one value per output: per node
    /// ("base_weights") or per leaf ("leaf_weights", from xgboost 3.0, where a leaf's
    /// right child is its index). Kept only for such trees.
    std::vector<double> baseWeights, leafWeights;
    /// Read only to find categorical splits, and released when the tree is read.
    std::vector<double> splitType, categoriesNodes;
    size_t firstNonNumber[NUM_ARRAYS] = {NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE};
    bool seen[NUM_ARRAYS] = {false, false, false, false, false, false, false, false, false};
    std::string numFeature;
    bool hasNumFeature = false;
    /// "tree_param" . "size_leaf_vector", as text: 0 or 1 for a tree of single leaf
    /// values.
    std::string sizeLeafVector;
    bool hasSizeLeafVector = false;
    /// The first node whose "split_type" is not 0 (a categorical split), or the first
    /// entry of "categories_nodes"; NONE when there is none.
    size_t firstCategorical = NONE;

    /// The arrays in the order of ARRAY_KEYS.
    std::vector<double>* array(int k)
    {
      std::vector<double>* all[NUM_ARRAYS] = {&left,        &right,       &features,
                                              &conditions,  &defaultLeft, &baseWeights,
                                              &leafWeights, &splitType,   &categoriesNodes};
      return all[k];
    }
  };
  static constexpr size_t NONE = static_cast<size_t>(-1);
  /// The keys of the arrays of a tree, in the order of Tree's arrays, then those read
  /// only to be checked ("split_type", "categories_nodes").
  static const char* const ARRAY_KEYS[NUM_ARRAYS];
  static constexpr int NUM_REQUIRED = 4;
  static constexpr int BASE_WEIGHTS = 5, LEAF_WEIGHTS = 6, SPLIT_TYPE = 7, CATEGORIES_NODES = 8;

  /// The keys of the document's top level, in order: an xgboost model has "learner"
  /// (and "version").
  std::vector<std::string> topLevelKeys;
  /// Whether the document is a list of trees whose nodes hold "nodeid": what xgboost's
  /// dump_model(..., dump_format="json") writes, for reading rather than loading.
  bool treeDump = false;
  /// "learner" . "gradient_booster" . "name": "gbtree", "dart" or "gblinear" as xgboost
  /// writes it (files written by hand may leave it out).
  bool hasBoosterName = false;
  std::string boosterName;
  /// The model holding the trees: "gradient_booster" . "model" (gbtree; dart from 3.0),
  /// or "gradient_booster" . "gbtree" . "model" (dart before 3.0), as modelUnderGbtree
  /// says. Only the first of the two that the file holds is read; bothModels notes the
  /// other.
  bool hasModel = false, hasTrees = false, hasTreeInfo = false;
  bool modelUnderGbtree = false, bothModels = false;
  /// The weight of each tree in the margin, from training with dropout ("weight_drop"),
  /// as read, its first entry that is not a number noted.
  struct Weights
  {
    bool present = false;
    std::vector<double> values;
    size_t firstNonNumber = NONE;
  };
  /// "gradient_booster" . "weight_drop": a dart booster's before 3.0.
  Weights boosterWeights;
  /// "weight_drop" of the model: a gbtree's trained with dropout, from 3.0.
  Weights modelWeights;
  std::vector<Tree> trees;
  std::vector<double> treeInfo;
  size_t treeInfoFirstNonNumber = NONE;
  /// The first entry of "tree_info" not written as a JSON integer (0.0, "0"): xgboost
  /// reads the classes as integers and refuses those. A parsed document keeps no JSON
  /// types, so there a string of digits passes.
  size_t treeInfoFirstNonInteger = NONE;
  /// "learner" . "learner_model_param" . "num_class", as text.
  bool hasNumClass = false;
  std::string numClass;
  /// "learner" . "learner_model_param" . "num_target", as text.
  bool hasNumTarget = false;
  std::string numTarget;
  /// "learner" . "objective" is present; its "name" when that is a string.
  bool hasObjective = false, hasObjectiveName = false;
  std::string objectiveName;
  /// "learner" . "learner_model_param" . "base_score", as text.
  bool hasBaseScore = false;
  std::string baseScore;

  /// "learner" . "attributes" . "best_iteration", as text: the last round that early
  /// stopping kept (xgboost 1.7 writes it for every model, the last round then).
  bool hasBestIteration = false;
  std::string bestIteration;
  /// "gbtree_model_param" . "num_parallel_tree" of the model read, as text: the trees a
  /// round grows for each output.
  bool hasNumParallelTree = false;
  std::string numParallelTree;

  /// Whether text is wholly one finite decimal number, as JSON writes numbers (no sign
  /// "+", blanks, hexadecimal, "inf" or "nan"); its value then goes to out.
  static bool parseNumber(const std::string& text, double& out);

  /// Reads a model file from the stream in one pass. Of repeated keys the first counts;
  /// the numbers of a tree's arrays may be JSON strings that wholly hold a decimal number
  /// ("0x10", "inf" and "1.5abc" are not numbers).
  /// @throws std::runtime_error for text that is not JSON, naming the byte where it fails.
  static XGBoostModelFile read(std::istream& in);

  /// The same parts from a parsed document ("learner" at its root).
  static XGBoostModelFile fromJson(const JsonSubtree& root);

  /// What reading a tree ends with: the first categorical node noted and the arrays
  /// kept only to find it released, and the leaf vectors released unless
  /// "size_leaf_vector" is above 1.
  static void finishTree(Tree& tree);
};

} // namespace norvanta
