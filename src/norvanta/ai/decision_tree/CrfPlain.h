#pragma once

#include "norvanta/ai/decision_tree/CrfLeafPlain.h"
#include "norvanta/ai/decision_tree/PredictorDescription.h"
#include "norvanta/base/Saveable.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class DoubleTensor;

/// The completely random forest in plain form: the trees of an encrypted forest (Crf)
/// after their leaf counters were decrypted, or a forest read back from its saved form.
/// It predicts a binary label (categories 0 and 1) of plain one-hot samples from the
/// counters of the leaves that each sample reaches.
///
/// Scores: "sum" adds the weighted counters of every reached leaf; "voting" lets every
/// tree give its reached leaf's weighted share of each category divided by the number of
/// trees (a leaf without weighted counts abstains). A sample whose two scores are both 0
/// gets the pair chosen by setNanHandlingMethod. The forest belongs to no HE context.
class CrfPlain : public Saveable
{
public:
  /// Most trees, leaves per tree and predictors that a saved forest may hold.
  static constexpr uint64_t maxTrees = 10000;
  static constexpr uint64_t maxLeaves = 2048;
  static constexpr uint64_t maxPredictors = 10000;

  /// An empty forest: no trees, no predictors, 0 columns, weights (1, 1), "sum",
  /// "data_ratio" with the pair (0, 0).
  CrfPlain();
  ~CrfPlain() override;

  /// Sets the weights of the counts of category 0 and 1, then the missing-evidence pair
  /// to computeTrainingDataRatio() whatever the handling method is.
  void setCategoryWeights(const std::pair<double, double>& weights);

  /// "sum" or "voting".
  /// @throws std::invalid_argument "Unsupported prediction method" otherwise (nothing
  ///         changes).
  void setPredictionMethod(const std::string& method);

  /// "data_ratio": the pair becomes computeTrainingDataRatio(); "nan": (NaN, NaN);
  /// "value": p (p is used only here).
  /// @throws std::invalid_argument "Unsupported nan handling method" otherwise (nothing
  ///         changes).
  void setNanHandlingMethod(const std::string& method, const std::pair<double, double>& p);

  /// The number of columns of an input sample.
  int getNumInputCols() const { return numCols; }

  /// Sets the predictors and the number of input columns.
  /// @throws std::invalid_argument when numCols is negative, or when a column of a
  ///         predictor or of a tree's leaf lies outside [0, numCols) (nothing changes).
  void setPredictorDescriptions(const std::vector<PredictorDescription>& descriptions,
                                int numCols);

  /// Appends a tree: its leaves in leaf index order.
  /// @throws std::invalid_argument when a leaf's column lies outside [0, numCols), when
  ///         the tree's leaf count differs from the first tree's or exceeds maxLeaves, or
  ///         when the forest already holds maxTrees trees (nothing changes).
  void addTree(std::vector<CrfLeafPlain> leaves);

  const std::vector<std::vector<CrfLeafPlain>>& getTrees() const { return trees; }
  const std::vector<PredictorDescription>& getPredictorDescriptions() const
  {
    return predictorDescriptions;
  }
  const std::vector<double>& getCategoryWeights() const { return categoryWeights; }
  const std::vector<double>& getNanProba() const { return nanProba; }

  /// out becomes [n, 1]: 1.0 where the sample's score of category 1 exceeds that of
  /// category 0 (after the missing-evidence pair replaced two zero scores), else 0.0.
  /// @throws std::invalid_argument as predictAux (out is unchanged).
  void predict(DoubleTensor& out, const DoubleTensor& input) const;

  /// out becomes [n, 2]: the scores divided by their sum, or the missing-evidence pair
  /// where the sum is exactly 0.
  /// @throws std::invalid_argument as predictAux (out is unchanged).
  void predictProba(DoubleTensor& out, const DoubleTensor& input) const;

  /// out becomes [trees, n, 2]: the unweighted counters of the leaf that sample s
  /// reached in tree t, (0, 0) where it reached none.
  /// @throws std::invalid_argument as verifyInputTensor or CrfLeafPlain::isLeafCorrect
  ///         (out is unchanged).
  /// @throws std::runtime_error "CrfPlain::predictCountAllTrees: the forest has no trees."
  void predictCountAllTrees(DoubleTensor& out, const DoubleTensor& input) const;

  /// out becomes [n, 2]: the combined scores of the two categories.
  /// @throws std::invalid_argument as verifyInputTensor or CrfLeafPlain::isLeafCorrect
  ///         (out is unchanged).
  void predictAux(DoubleTensor& out, const DoubleTensor& input) const;

  /// The weighted share of each category among the training samples, read from the
  /// first tree's leaves; (0, 0) without trees or when the weighted total is 0.
  std::vector<double> computeTrainingDataRatio() const;

  /// Confusion counts of 0/1 predictions against 0/1 labels, element by element:
  /// tp += p·y, fp += (1 − y)·p, tn += (1 − y)·(1 − p), fn += (1 − p)·y, each running
  /// count truncated to an integer.
  /// @throws std::invalid_argument when the shapes differ (DoubleTensor::assertSameShape)
  ///         or a running count is not a finite number within the int32 range.
  static void assessResults(const DoubleTensor& predictions, const DoubleTensor& labels,
                            int& tp, int& fp, int& tn, int& fn);

  /// Checks a decrypted forest against the number of samples it was fitted on.
  /// @throws std::runtime_error "CrfPlain is invalid. Leaf #<j> of tree #<t> has at least
  ///         one negative counter. ..." for the first negative counter, else "CrfPlain is
  ///         invalid. the sum of counters of tree #<t> is <sum>, while it should be
  ///         <expected>" for the first tree that does not add up.
  void verifyCounters(int expected) const;

  /// Checks prediction input ([n, numCols], one-hot or missing per predictor) and warns
  /// on the standard error stream about samples with missing predictors.
  /// @throws std::invalid_argument "Two dimensional input tensor is expected. ...", "The
  ///         given samples tensor has an invalid number of columns. ...", or as
  ///         getSamplesWithZeroPredictors.
  void verifyInputTensor(const DoubleTensor& input) const;

  /// From sample index to the indexes of its predictors whose columns sum to 0 (or
  /// that have no columns), for the samples that have any. The caller has checked the
  /// input's shape.
  /// @throws std::invalid_argument "The given input samples tensor is not a one-hot
  ///         representation of  the predictors. <sum> of the columns of predictor #<j>
  ///         contain a value of '1' for sample #<s>, while exactly one column should." for
  ///         a sum above 1, or as CrfUtils::truncatedColumnSum.
  std::map<int, std::vector<int>> getSamplesWithZeroPredictors(const DoubleTensor& input) const;

  /// Writes the warning about samples with missing predictors (the first five of them)
  /// to the standard error stream; nothing for an empty map.
  void reportSamplesWithZeroPredictors(const std::map<int, std::vector<int>>& samples) const;

  /// Writes "(<sample>: <predictors joined by ", ">)" to the standard error stream.
  static std::string predictorsList(int sample, const std::vector<int>& predictors);

  /// Writes every tree's leaves with their counters and conditions; title and verbosity
  /// are not used.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int32_t getContextId() const override { return 0; }
  std::string getClassNameImpl() const override { return "CrfPlain"; }

protected:
  /// Writes the saved form (the leaf count is the first tree's, 0 without trees).
  void saveImpl(std::ostream& out) const override;
  /// Reads the saved form; the missing-evidence handling keeps its values. On a throw
  /// the forest is unchanged.
  /// @throws std::runtime_error when a count exceeds its maximum, on a short read, for a
  ///         prediction method other than 0 and 1, a negative column count, or a column
  ///         outside [0, numCols).
  void loadImpl(std::istream& in) override;

private:
  enum PredictionMethod : int32_t
  {
    SUM = 0,
    VOTING = 1
  };
  enum NanHandling : int32_t
  {
    NAN_VALUE = 0,
    NAN_DATA_RATIO = 1,
    NAN_NAN = 2
  };

  void computeScores(DoubleTensor& out, const DoubleTensor& input) const;

  int32_t numCols = 0;
  std::vector<double> categoryWeights = {1, 1};
  int32_t predictionMethod = SUM;
  std::vector<PredictorDescription> predictorDescriptions;
  std::vector<std::vector<CrfLeafPlain>> trees;
  int32_t nanHandling = NAN_DATA_RATIO;
  std::vector<double> nanProba = {0, 0};
};

} // namespace norvanta
