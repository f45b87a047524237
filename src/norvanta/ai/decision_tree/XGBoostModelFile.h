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
  /// One entry of "trees". An array entry that is not a number is kept as NaN, and
  /// the first such index is noted, so that the checks can name it. The first
  /// NUM_REQUIRED arrays must be present; "default_left" may be absent (files written by
  /// hand), and then missing values go right, as xgboost sends them by default.
  struct Tree
  {
    std::vector<double> left, right, features, conditions, defaultLeft;
    size_t firstNonNumber[5] = {NONE, NONE, NONE, NONE, NONE};
    bool seen[5] = {false, false, false, false, false};
    std::string numFeature;
    bool hasNumFeature = false;
  };
  static constexpr size_t NONE = static_cast<size_t>(-1);
  /// The keys of the arrays of a tree, in the order of Tree's arrays.
  static const char* const ARRAY_KEYS[5];
  static constexpr int NUM_REQUIRED = 4;

  bool hasModel = false, hasTrees = false, hasTreeInfo = false;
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
  /// "learner" . "objective" is present; its "name" when that is a string.
  bool hasObjective = false, hasObjectiveName = false;
  std::string objectiveName;
  /// "learner" . "learner_model_param" . "base_score", as text.
  bool hasBaseScore = false;
  std::string baseScore;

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
};

} // namespace norvanta
