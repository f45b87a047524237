#pragma once

#include "norvanta/ai/decision_tree/CrfTree.h"
#include "norvanta/ai/decision_tree/PredictorDescription.h"
#include "norvanta/base/Saveable.h"

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace norvanta {

class CTileTensor;
class CrfPlain;
class DoubleTensor;
class HeContext;

/// The encrypted completely random forest: trees whose structure is drawn from a seeded
/// generator before any data is seen, trained on encrypted one-hot samples and 0/1
/// labels by counting, in every leaf, the samples of each label that reach it. The data
/// owner sets the hyper-parameters, encrypts samples and labels with
/// encodeEncryptInput and fits, once or batch after batch; the holder of the secret key
/// decrypts the counters into a CrfPlain, which predicts.
///
/// The context must outlive the forest. A forest is not copyable: its trees refer to its
/// own predictor descriptions and generator.
class Crf : public Saveable
{
public:
  /// Bounds of setHyperParams, so that every saved forest loads again.
  static constexpr int maxTrees = 10000;
  static constexpr int maxDepth = 11;
  static constexpr uint64_t maxPredictors = 10000;

  /// An empty forest: not fitted, hyper-parameters not set, no samples, predictors or
  /// trees; the generator seeded with getRandomSeed().
  /// @throws std::runtime_error when the system offers no random device.
  explicit Crf(const HeContext& he);
  ~Crf() override;

  Crf(const Crf&) = delete;
  Crf& operator=(const Crf&) = delete;

  /// Checks and stores the hyper-parameters. The seed re-seeds the generator (modulo
  /// 2^32), except the all-ones value (-1), which keeps the current seed. Trees already
  /// drawn stay until the forest is next drawn. Every check runs before anything is
  /// stored.
  /// @throws std::invalid_argument when numTrees lies outside 1 ... 10000, depth outside
  ///         1 ... 11, as verifyPredictorDescriptions, or "Invalid predictor descriptions.
  ///         The predictor with index <j> has <n> columns, while a split needs at least
  ///         two."
  void setHyperParams(int numTrees, int depth,
                      const std::vector<PredictorDescription>& descriptions, unsigned long seed);

  bool areHyperParamsSet() const { return hyperParamsSet; }
  bool isFitted() const { return fitted; }
  int getNumTrees() const { return numTrees; }
  int getDepth() const { return depth; }
  int getNumSamples() const { return numSamples; }
  int getNumCols() const { return numCols; }
  uint64_t getSeed() const { return seed; }
  const std::vector<PredictorDescription>& getPredictorDescriptions() const
  {
    return predictorDescriptions;
  }
  const std::vector<CrfTree>& getTrees() const { return trees; }

  /// Encrypts one-hot samples xTrain [n, numCols] into xOut at chain index
  /// ceil(log2(depth)) + 1 and 0/1 labels yTrain [n, 1] into yOut at chain index 1, each
  /// sample in the slots of tiles of shape [slotCount, 1]. The outputs change only when
  /// both are encrypted.
  /// @throws std::runtime_error "hyperparameters are not set. Can not fit." before
  ///         setHyperParams, ahead of every other check.
  /// @throws std::invalid_argument as verifyValidShapes and verifyInputTensor, when
  ///         that chain index lies above the context's top one, or as verifyCountRange.
  void encodeEncryptInput(CTileTensor& xOut, CTileTensor& yOut, const DoubleTensor& xTrain,
                          const DoubleTensor& yTrain) const;

  /// Draws the trees if the forest is not fitted yet, then adds the encrypted samples x
  /// and labels y (as made by encodeEncryptInput) to every leaf's counters, in parallel
  /// over the trees. On a throw the forest is as it was, its generator included.
  /// @throws std::invalid_argument as verifyValidShapes on the tile tensors' original
  ///         sizes, when x or y belongs to another context, or as verifyCountRange with
  ///         the samples fitted before.
  /// @throws std::runtime_error "hyperparameters are not set. Can not fit." (first); "this CrfTree
  ///         is not initialized. Can not fit." for a loaded fitted forest; when the number
  ///         of samples would leave the int32 range; or as the tile-tensor operations.
  void fit(const CTileTensor& x, const CTileTensor& y);

  /// The plain forest of the decrypted counters, with this forest's predictors, "sum"
  /// and "data_ratio". Needs the context's secret key.
  /// @throws std::runtime_error "model is not fit yet. Can not decrypt and post
  ///         process.", or as CrfTree::decryptDecode and CrfPlain::verifyCounters.
  std::shared_ptr<CrfPlain> decryptDecode() const;

  /// Forgets every counter and the number of samples; the next fit draws new trees.
  void clearTrainingData();

  const HeContext& getHeContext() const { return he; }
  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "Crf"; }

  /// One 32-bit value of a std::random_device("default").
  /// @throws std::runtime_error when the system offers no random device.
  static unsigned int getRandomSeed();

  /// The sum of the descriptions' column counts.
  static int computeNumCols(const std::vector<PredictorDescription>& descriptions);

  /// Checks that no column belongs to two predictors and that the columns of all
  /// predictors are exactly 0 to N - 1.
  /// @throws std::invalid_argument "Invalid predictor descriptions. The predcitors with
  ///         indexes <j> and <i> both include column <c> in their representative columns
  ///         set.", or as verifyAllColsIncluded.
  static void verifyPredictorDescriptions(const std::vector<PredictorDescription>& descriptions);

  /// Checks that the keys (columns) are exactly 0 to N - 1.
  /// @throws std::invalid_argument "Invalid predictorDescriptions. No predictor has any
  ///         column." for an empty map, "Invalid predictorDescriptions. Column 0 is not
  ///         matched to any predictor.", or "Invalid predictorDescriptions. Column <c> Is
  ///         not matched to any predictor."
  static void verifyAllColsIncluded(const std::map<int, int>& colToPredictor);

  /// Checks the shapes of samples ([n, numCols]) and labels ([n, 1]).
  /// @throws std::invalid_argument with the message of the first failing check.
  void verifyValidShapes(const std::vector<int>& xShape, const std::vector<int>& yShape) const;

  /// Checks that every predictor of every sample has exactly one 1 among its columns.
  /// @throws std::invalid_argument "Two dimensional input tensor is expected. ...", the
  ///         column message of verifyValidShapes, "The
  ///         given input samples tensor is not a one-hot representation of the predictors.
  ///         <sum> of the columns of predictor #<j> contain a value of '1' for sample #<s>,
  ///         while exactly one column should.", or as CrfUtils::truncatedColumnSum.
  void verifyInputTensor(const DoubleTensor& samples) const;

  /// Replaces the trees by numTrees copies of a fresh tree and draws them in index order
  /// from the forest's generator.
  /// @throws std::invalid_argument as CrfTree::initRandomWeights.
  void initRandomWeights();

protected:
  /// @throws std::runtime_error "saving a Crf object is only supported after setting its
  ///         hyperparameters".
  void saveImpl(std::ostream& out) const override;

  /// Reads into locals and commits after the last read, so a failed load leaves the
  /// forest as it was. The generator restarts from the saved seed.
  /// @throws std::runtime_error on a short read, a count beyond its maximum, tree counts
  ///         or depths outside the bounds of setHyperParams, invalid predictors, a
  ///         negative number of samples, a column count that does not match the
  ///         predictors, a tree whose leaf count is not 2^depth or whose columns leave
  ///         the samples, or as CrfTree::load.
  void loadImpl(std::istream& in) override;

private:
  /// A leaf counts up to every sample fitted, and the counters end at chain index 0,
  /// where a slot holds a signed value of the context's integer bits.
  /// @throws std::invalid_argument naming the counts, the integer bits and the largest
  ///         count when fitted + batch exceeds 2^(bits - 1) - 1.
  void verifyCountRange(const std::string& what, int64_t fitted, int64_t batch) const;

  static void checkHyperParams(int numTrees, int depth,
                               const std::vector<PredictorDescription>& descriptions);

  const HeContext& he;
  bool fitted = false;
  bool hyperParamsSet = false;
  int32_t numTrees = 0;
  int32_t depth = 0;
  int32_t numSamples = 0;
  int32_t numCols = 0;
  std::mt19937 gen;
  uint64_t seed;
  std::vector<PredictorDescription> predictorDescriptions;
  std::vector<CrfTree> trees;
};

} // namespace norvanta
