#pragma once

#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/decision_tree/DTreeComparisonSharpness.h"
#include "norvanta/math/DoubleTensor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

class DTreeFeaturesManager;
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
/// sharpness of the encrypted comparisons that keeps each within a stated error. With
/// the default ranges taken from the thresholds it gives xgboost's margins; wherever
/// values are binned it warns (PRECISION) naming the samples whose encrypted margins
/// binning moves, and the largest change.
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
  /// In predict mode, for every input, the margins within the sums, over the outputs, of
  /// each tree's smallest and of its largest leaf (the base score is in the leaves of
  /// each output's first tree).
  std::optional<ModelValueBounds> getValueBounds(double growth) const override;
  /// Storing the thresholds, where they are not stored: the comparisons then resolve
  /// the gaps between stored thresholds alone, with fewer repetitions.
  std::vector<std::string> getShallowerSettings() const override;
  /// Storing the thresholds, where they are not stored: the comparisons resolve fewer
  /// gaps, in a shallower chain whose ciphertexts are smaller.
  void trySmallerSettings(const std::function<void(const std::string&)>& search) override;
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
  /// comparisons' error and the context's noise: the largest over classes of the sum
  /// over their trees of (2 d H(d) (e + n) + n) m, for a tree of depth d (H the harmonic
  /// number), largest leaf value magnitude m, comparison error e and noise n, the
  /// noise of the leaf's product (n m) included. n is the noise of the products of the
  /// context that the last compile of this model chose (HeContext::getOperationNoise
  /// at its slots and fractional bits; the trees rotate nothing), ENCRYPTION_NOISE
  /// before any compile. NaN when values pass unmapped, which only a model without any
  /// split does (then 0).
  double getMarginErrorBound() const { return marginErrorBound; }
  /// The noise n that getMarginErrorBound takes.
  double getBoundNoise() const { return boundNoise; }

  /// The noise, relative to 1, that margin_error_bound takes until a compile states the
  /// noise of the context it chose: about that of OpenFHE's context of 1,024 slots at
  /// the 36 fractional bits compile asks for by default.
  static constexpr double ENCRYPTION_NOISE = 1.0 / (1 << 20);

  /// The margin error bound at noise n (getMarginErrorBound's formula).
  double marginErrorBoundAt(double noise) const;
  /// The largest noise that moves no tree by more than its comparisons may (1e-3 of its
  /// largest leaf value, requiredComparisonError): 1e-3 / (2 d H(d) + 1) for the deepest
  /// tree; infinity for a model without splits.
  double tolerableNoise() const;
  /// From now on getMarginErrorBound holds for the noise of backend's context of `req`
  /// (ENCRYPTION_NOISE for a backend that states none). Not saved with the model; a new
  /// initialisation states ENCRYPTION_NOISE again.
  void stateBoundsAt(const HeContext& backend, const HeConfigRequirement& req) override;
  /// Where the noise of backend's context of `req` exceeds tolerableNoise: a PRECISION
  /// warning naming the context's noise, the margin error bound that holds there, and
  /// the fractional bits to ask (setFractionalPartPrecision) that keep each tree within
  /// 1e-3.
  void warnOfContextAtCompile(const HeContext& backend, const HeConfigRequirement& req) const override;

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
    /// The samples moved, in increasing order.
    std::vector<int> moved;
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

  /// The finest grid compile chooses: featuresScaleTarget up to 1024 times the default.
  static constexpr double MAX_CHOSEN_SCALE_TARGET = 500.0 * 1024;

  /// Records a sample batch (samples by features), added to what earlier calls recorded,
  /// for compile: with values binned, compile says how many of the samples binning moves
  /// from xgboost's margins and by how much, and with the default grid and ranges it
  /// chooses the coarsest grid (featuresScaleTarget 500 times a power of 2) on which
  /// binning moves none of them, where compile finds a profile for it (the backend's
  /// depth, the run requirements and the memory available).
  /// Kept until clearValueRanges or a new initialisation (not saved with the model).
  /// @throws std::runtime_error in fit mode; as predict for inputs of another shape (the
  ///         record is then as before).
  void recordValueRanges(const Inputs& inputs);
  void clearValueRanges();
  int getNumRecordedSamples() const;
  /// With samples recorded, default ranges and the default grid (or one compile chose),
  /// and samples that binning moves, takes the coarsest grid that moves none of them,
  /// and keeps it when searchFinds does; the default grid otherwise.
  /// @throws as setMapping.
  void adaptToRecordedValues(const std::function<bool()>& searchFinds) override;
  /// With samples recorded that the default grid moves: a PERFORMANCE warning naming the
  /// grid compile chose and its cost; where binning still moves some, a PRECISION warning
  /// naming them, the largest change, the bound that holds for the others, and the
  /// remedies with their cost in depth.
  void warnOfRecordedValuesAtCompile() const override;
  /// Without a sample batch, with values binned into ranges taken from the thresholds
  /// (the default settings) and a bound binning may reach (getBinningMarginBound): a
  /// PRECISION warning naming that bound beside margin_error_bound, and the three
  /// remedies with their costs (a sample batch, store_thresholds, a finer grid). Said by
  /// compile, and by encode when no compile of this model said it.
  void warnAtEncode() const override;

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

  /// The mapping of the hyper-parameters: the features manager, the sharpness of the
  /// comparisons, and the trees' mapped thresholds with their histogram. A refusal
  /// leaves the model as it was.
  /// @throws as the DTreeFeaturesManager constructor and DTreeComparisonSharpness::choose.
  void setMapping(const PlainModelHyperParams& hyperParams);

  /// What binning does to the recorded samples on the grid compile starts from, and the
  /// coarsest finer grid on which it moves none of them (0 when none up to
  /// MAX_CHOSEN_SCALE_TARGET does).
  struct GridStudy
  {
    BinningReport atStart;
    double startTarget = 0;
    DTreeComparisonSharpness startSharpness;
    double finerTarget = 0;
    DTreeComparisonSharpness finerSharpness;
    /// Where no grid tried moves none of the samples: the coarsest that moves the
    /// fewest, when fewer than the default grid (0: none), and its report and cost.
    double fewerTarget = 0;
    BinningReport atFewer;
    DTreeComparisonSharpness fewerSharpness;
  };
  DoubleTensor recorded;
  GridStudy study;
  /// Whether the last compile chose the grid, or found no profile for the one it tried.
  bool gridChosen = false;
  bool gridRefused = false;
  /// Whether a compile or an encode of this model said what binning may do to margins
  /// (warnAtEncode's warning), so that an encode after a compile does not say it again.
  mutable bool binningSaid = false;
  /// The warning of warnAtEncode, when it applies; empty otherwise.
  std::string unsaidBinningWarning() const;
  /// Whether compile may choose the grid: ranges taken from the thresholds, and the
  /// default grid or one compile chose.
  bool mayChooseGrid() const;
  /// The hyper-parameters of the grid compile starts from: the default one in place of
  /// one it chose.
  PlainModelHyperParams startingGrid() const;
  /// The study of the samples x, found by trying each grid (the mapping comes back).
  GridStudy studyGrids(const DoubleTensor& x);

  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::vector<std::vector<std::shared_ptr<DTreePlain>>> trees;
  std::shared_ptr<DTreePlainHist> hist;
  std::shared_ptr<DTreeComparisonSharpness> sharpness;
  double marginErrorBound = 0;
  double boundNoise = ENCRYPTION_NOISE;

  /// The per-class sums of the leaves that the rows of x reach: mapped values compared
  /// with mapped thresholds, or exactly.
  DoubleTensor margins(const DoubleTensor& x, bool mapped) const;
  /// Whether values are binned into ranges, given or taken from the thresholds (not
  /// stored thresholds, which compare exactly).
  bool isBinned() const;
  /// x with the values of the used features mapped as the client's encoder maps them
  /// (missing values left as they are).
  DoubleTensor mapValues(const DoubleTensor& x) const;
  /// binningReport, given the binned and the exact margins of x.
  BinningReport binningReport(const DoubleTensor& x, const DoubleTensor& binned,
                              const DoubleTensor& exact) const;
  /// How the values are binned, as a warning's subject.
  std::string describeBinning() const;
  /// The warning of a report with samples moved, which calls the samples `what`: the
  /// samples named, the largest change and the remedies.
  std::string describeBinningMoves(const BinningReport& r, const std::string& what) const;

  /// Where the nodes that test each feature send its missing values.
  std::vector<int8_t> missingDirections() const;
  void chooseSharpness(const PlainModelHyperParams& hyperParams);
};

} // namespace norvanta
