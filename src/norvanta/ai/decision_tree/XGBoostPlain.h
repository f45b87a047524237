#pragma once

#include "norvanta/ai/PlainModel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

class DoubleTensor;
class DTreeFeaturesManager;
struct DTreeComparisonSharpness;
class DTreePlain;
class DTreePlainHist;
class JsonWrapper;
struct XGBoostModelFile;

/// The plain gradient-boosted tree ensemble, read from an XGBoost JSON model file
/// ("learner" . "gradient_booster" . "model" with "trees" and "tree_info"; a dart
/// booster's before xgboost 3.0 under "gradient_booster" . "gbtree", its trees scaled by
/// their "weight_drop" entries; a linear booster is refused by name). Its trees
/// are grouped by output (a class of "num_class", or a target of "num_target") and share
/// one features manager and one histogram of mapped thresholds, whose most frequent
/// tests become the comparisons that the encrypted ensemble computes once. A tree whose
/// leaves hold a value per output ("size_leaf_vector" above 1) becomes one tree per
/// output with its splits; an output without trees gets a tree of one leaf. Prediction
/// is the margin: the per-output sum of the reached leaf values plus the base margin of
/// the model's objective (folded into the leaves of each output's first tree), with no
/// sigmoid or softmax. Categorical splits are refused. In fit mode it holds no trees and
/// only describes the inputs of encrypted training.
///
/// Splits compare as xgboost does: thresholds and values in single precision, a value
/// below the threshold goes left, a missing value (NaN) takes the node's stored default
/// direction. With feature ranges or stored thresholds, prediction compares the mapped
/// values and thresholds, as the encrypted ensemble does, and init chooses the
/// sharpness of the encrypted comparisons that keeps each within a stated error.
class XGBoostPlain : public PlainModel
{
public:
  /// The largest class index plus one that a model file may name.
  static constexpr int MAX_NUM_CLASSES = 10000;

  XGBoostPlain();
  ~XGBoostPlain() override;

  /// Initialises the model from a parsed model file, as init does from its stream
  /// (which it reads without parsing the whole document, XGBoostModelFile::read); a
  /// refusal leaves the model uninitialised.
  /// @throws std::invalid_argument for trainable hyper-parameters, as init does for its
  ///         hyper-parameters, naming tree, node and value for a file that is not a
  ///         sound ensemble, and as XGBoostObjective::readBaseMargin for its objective;
  ///         the JsonSubtree errors for missing keys; std::runtime_error as
  ///         PlainModel::init when the model is initialised already.
  void initFromJsonWrapper(const PlainModelHyperParams& hyperParams, const JsonWrapper& json);
  /// Appends the tree to its class, growing the classes as needed.
  void addTree(std::shared_ptr<DTreePlain> tree, int classIndex);

  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "XGBoostPlain"; }
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  std::set<int> getUsedFeatures() const;
  /// Per feature of the first tree, the union of the trees' threshold sets.
  /// @throws assert_error "!trees.empty() && !trees[0].empty()".
  std::vector<std::set<double>> getAllThresholds() const;
  int getNumInternalNodes() const;
  /// The number of input features: that of the first tree of the first class.
  /// @throws std::out_of_range without such a tree.
  int getNumFeatures() const;

  const std::vector<std::vector<std::shared_ptr<DTreePlain>>>& getTrees() const { return trees; }
  const std::shared_ptr<DTreeFeaturesManager>& getFeaturesManager() const { return featuresManager; }
  const std::shared_ptr<DTreePlainHist>& getHist() const { return hist; }

  /// The largest error of one comparison of binned values that init allows: each tree
  /// then selects its leaf within about 1e-3 times its largest leaf value.
  static double requiredComparisonError(int maxDepth);
  /// The counts of sign steps that the encrypted ensemble compares with, chosen by init
  /// from the mapping (the hyper-parameters' gRep and fRep when they are sharp enough,
  /// else the cheapest that are; theirs unchanged when values pass unmapped), the gap
  /// they resolve and their error there.
  const DTreeComparisonSharpness& getComparisonSharpness() const;
  /// A bound on how far an encrypted margin can be from the plain one through the
  /// comparisons' error: the largest over classes of the sum over their trees of
  /// 2 d H(d) e m, for a tree of depth d (H the harmonic number), largest leaf value
  /// magnitude m and comparison error e, where e includes ENCRYPTION_NOISE, and the
  /// noise of the leaf's product, m ENCRYPTION_NOISE. NaN when values pass unmapped,
  /// which only a model without any split does (then 0).
  double getMarginErrorBound() const { return marginErrorBound; }

  /// The largest noise, relative to 1, that the arithmetic adds to an encrypted
  /// comparison's result, with the 36 bits of precision after the binary point that
  /// compile asks for by default (or more).
  static constexpr double ENCRYPTION_NOISE = 1.0 / (1 << 20);

  /// What binning the values does to a batch's margins, against the exact comparisons
  /// that xgboost makes.
  struct BinningReport
  {
    int numSamples = 0;
    /// Samples with a value less than one bin from a threshold of its feature: where
    /// binning can send a value the other way.
    int samplesNearThreshold = 0;
    /// Samples whose margin binning changes (by more than the leaves' rounding).
    int samplesMoved = 0;
    /// The largest change of a margin, over the batch's samples and classes.
    double largestMarginChange = 0;
  };
  /// The report for a batch x (samples by features), from a prediction with binned and
  /// one with exact comparisons. All zeros without feature ranges: stored thresholds
  /// compare exactly, and unmapped values are not binned.
  /// @throws std::invalid_argument for x that is not samples by the model's features;
  ///         as predict.
  BinningReport binningReport(const DoubleTensor& x) const;
  /// The largest change of a margin that binning can cause for any sample: the
  /// largest over classes of the sum over their trees of the spread of their leaf
  /// values (each tree may reach another leaf). 0 without feature ranges.
  double getBinningMarginBound() const;

protected:
  void doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
              const std::vector<std::string>& files) override;
  /// Outside fit mode, a file of another extension than .json (or .ubj, refused by its
  /// own sentence) is refused naming what is read, before any file is opened.
  /// @throws std::runtime_error "XGBoostPlain reads an xgboost model saved as JSON ...";
  ///         as the base's.
  void doInitFromFiles(const PlainModelHyperParams& hyperParams,
                       const std::vector<std::string>& files) override;
  Outputs predictImpl(const Inputs& inputs) const override;

private:
  /// The work of init and initFromJsonWrapper once the model file is at hand: the
  /// trees, the features manager, the sharpness of the comparisons and the histogram.
  void initFromModelFile(const PlainModelHyperParams& hyperParams,
                         const std::function<XGBoostModelFile()>& readFile);
  /// The trees of the file, on the parts of it that are read.
  void readTrees(const PlainModelHyperParams& hyperParams, const XGBoostModelFile& file);
  /// The number of the file's trees to read: those of the rounds up to "best_iteration"
  /// (early stopping), as xgboost's scikit-learn wrapper predicts, saying so when that
  /// leaves trees out; every tree without it or with readAllTrees.
  /// @throws std::invalid_argument for a "best_iteration" or "num_parallel_tree" that is
  ///         not a whole decimal number.
  static size_t countTreesToRead(const PlainModelHyperParams& hyperParams,
                                 const XGBoostModelFile& file, int outputs);
  /// For a file without "num_class" (written by hand: xgboost always writes it).
  static constexpr int NO_CLASS_COUNT = -1;
  /// The file's "num_class" or "num_target" (key), of classes or targets (noun), or
  /// NO_CLASS_COUNT when it is not present.
  /// @throws std::invalid_argument when it is not a whole decimal number below
  ///         MAX_NUM_CLASSES.
  static int readCount(bool present, const std::string& text, const char* key, const char* noun);

  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::vector<std::vector<std::shared_ptr<DTreePlain>>> trees;
  std::shared_ptr<DTreePlainHist> hist;
  std::shared_ptr<DTreeComparisonSharpness> sharpness;
  double marginErrorBound = 0;

  /// The per-class sums of the leaves that the rows of x reach: mapped values compared
  /// with mapped thresholds, or exactly.
  DoubleTensor margins(const DoubleTensor& x, bool mapped) const;
  /// binningReport, given the binned margins of x.
  BinningReport binningReport(const DoubleTensor& x, const DoubleTensor& binned) const;

  /// Where the nodes that test each feature send its missing values.
  std::vector<int8_t> missingDirections() const;
  void chooseSharpness(const PlainModelHyperParams& hyperParams);
};

} // namespace norvanta
