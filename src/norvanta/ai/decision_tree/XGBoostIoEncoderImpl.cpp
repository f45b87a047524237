/*
 * Turns a plain table into the reduced table that encrypted trees read, refuses values the
 * encrypted comparisons could not route as the trees do, and saves and loads the state this needs.
 * The ordered set of used features and the features manager are shared by these steps: the set
 * fixes which columns are kept and in what order, the manager how values are mapped. A manager
 * must be attached or loaded before values can be mapped. In fit mode the checks and the column
 * selection step aside, and a separate path builds the training metadata.
 */
#include "norvanta/ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/ai/decision_tree/XGBTrainingSetMetadata.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// The initialiser runs for its side effect, registering the loader during static initialisation.
// The string matches what getClassNameImpl returns.
const bool registeredXGBoostIoEncoderImpl =
    Saveable::registerLoader<XGBoostIoEncoderImpl>("XGBoostIoEncoderImpl");

// preprocess reads each used feature as a column of the [r, n] input table, so an
// index outside the model's n features would read outside the table.
void checkUsedFeatures(const std::set<int>& used, const std::vector<PlainShape>& inputs)
{
  // An empty set has no first or last element to dereference below, so it passes here; preprocess
  // asserts that the set is not empty.
  if (used.empty())
    return;
  // Anything but a single two-dimensional input counts as 0 features, so every non-empty set is
  // then refused.
  const int numFeatures = inputs.size() == 1 && inputs[0].getOrder() == 2 ? inputs[0].getDimSize(1) : 0;
  // The set is ordered, so its smallest and largest members bound all the others. With {1, 4, 9}
  // and 8 features, 1 passes and 9 is refused.
  for (int f : {*used.begin(), *used.rbegin()})
    if (f < 0 || f >= numFeatures)
      throw std::runtime_error("XGBoostIoEncoderImpl::load - the used feature " + std::to_string(f) +
                               " is not one of the model's " + std::to_string(numFeatures) + " features");
}

} // namespace

XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

// The features manager stays null here, so setFeaturesManager must follow before preprocess can
// map values.
XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeModel& model, const std::set<int>& used)
    : ModelIoEncoderImpl(model), usedFeatures(used)
{
}

XGBoostIoEncoderImpl::~XGBoostIoEncoderImpl() = default;

namespace {

// The rows of the list as the refusals show them: the first few, then the count.
std::string rowsText(const std::vector<int>& rows, int numRows)
{
  // Caps the message length on large tables: 12 bad rows of 50 give ten indices, then ", ..." and
  // "(12 of 50)".
  constexpr size_t SHOWN = 10;
  std::string list;
  for (size_t k = 0; k < std::min(rows.size(), SHOWN); ++k)
    list += (k > 0 ? ", " : "") + std::to_string(rows[k]);
  if (rows.size() > SHOWN)
    list += ", ...";
  return std::string("row") + (rows.size() > 1 ? "s " : " ") + list + " (" + std::to_string(rows.size()) +
         " of " + std::to_string(numRows) + ")";
}

std::string formatG(double value)
{
  std::ostringstream out;
  // Default stream formatting keeps six significant digits and drops trailing zeros, so 0.5 prints
  // as "0.5", where std::to_string would give "0.500000".
  out << value;
  return out.str();
}

} // namespace

void XGBoostIoEncoderImpl::checkWithinRanges(const DoubleTensor& x) const
{
  const std::vector<int8_t>& sides = featuresManager->getOpenSides();
  const auto& ranges = featuresManager->getFeatureRanges();
  for (int f : usedFeatures) {
    // Skips a feature with no recorded or no open side, and one beyond the table's columns, before
    // ranges and x are indexed with it.
    if (static_cast<size_t>(f) >= sides.size() || sides[static_cast<size_t>(f)] == 0 ||
        f >= x.getDimSize(1))
      continue;
    const auto [low, high] = ranges[static_cast<size_t>(f)];
    const int8_t open = sides[static_cast<size_t>(f)];
    std::vector<int> rows;
    for (int i = 0; i < x.getDimSize(0); ++i) {
      const double v = x.at(i, f);
      // The sides are bit flags, so a feature may be open on one or both. With range [0, 10] open
      // only above, 12 is collected while -3 and exactly 10 are not. A NaN fails both comparisons
      // and is left to the missing-value check in checkEncryptable.
      if (((open & DTreeFeaturesManager::OPEN_BELOW) && v < low) ||
          ((open & DTreeFeaturesManager::OPEN_ABOVE) && v > high))
        rows.push_back(i);
    }
    if (!rows.empty())
      throw std::invalid_argument(
          "XGBoostIoEncoderImpl: values of feature " + std::to_string(f) + " in " +
          rowsText(rows, x.getDimSize(0)) + " lie outside its range [" + formatG(low) + ", " +
          formatG(high) + "] (" + callName("featureRanges") +
          "), on a side where the model compares the feature with a threshold beyond the "
          "range, so the encrypted comparison cannot tell where the trees send them; widen the "
          "feature's range to hold the data and the thresholds, or set " +
          callName("storeThresholds"));
  }
}

void XGBoostIoEncoderImpl::checkEncryptable(const PlainInputs& inputs) const
{
  // Without a manager there are no ranges or directions to check against, and a table of another
  // shape is left for preprocess to assert on.
  if (isFitMode() || !featuresManager || inputs.size() != 1 || inputs[0]->order() != 2)
    return;
  const DoubleTensor& x = *inputs[0];
  checkWithinRanges(x);
  const std::vector<int8_t>& directions = featuresManager->getMissingDirections();
  const bool raw = featuresManager->isRaw();
  std::string refused;
  for (int f : usedFeatures) {
    if (f >= x.getDimSize(1))
      continue;
    // Unmapped values make every used feature count as mixed, as does a feature with no recorded
    // direction, so a NaN there is refused rather than sent an arbitrary way.
    const bool mixed = raw || static_cast<size_t>(f) >= directions.size() ||
                       directions[static_cast<size_t>(f)] == DTreeFeaturesManager::MISSING_MIXED;
    if (!mixed)
      continue;
    std::vector<int> rows;
    for (int i = 0; i < x.getDimSize(0); ++i)
      if (std::isnan(x.at(i, f)))
        rows.push_back(i);
    if (rows.empty())
      continue;
    // Features accumulate into one message, unlike checkWithinRanges, which throws at the first
    // offending feature.
    refused += std::string(refused.empty() ? "" : "; ") + "feature " + std::to_string(f) + " in " +
               rowsText(rows, x.getDimSize(0));
  }
  if (refused.empty())
    return;
  const std::string why =
      raw ? "values compared unmapped (neither " + callName("featureRanges") + " nor " +
                callName("storeThresholds") + ") cannot take a missing value's default way"
          : "the nodes that test these features send missing values both ways (left at some, "
            "right at others), while an encrypted comparison sends a feature's missing value one "
            "way at every node";
  throw std::invalid_argument(
      "XGBoostIoEncoderImpl: missing values (NaN) of " + refused + " cannot be encrypted: " + why +
      ". Impute them before encrypting (for instance with the feature's training mean or "
      "median), or use a model whose nodes on each such feature all send missing values the "
      "same way (each node sends them its own default way, \"default_left\" in the model "
      "file: xgboost learns it from the missing values of the training data, and a node that "
      "saw none sends them left under tree_method=\"exact\", xgboost 1.7's choice on small "
      "data, right under \"hist\", the default from 2.0)");
}

void XGBoostIoEncoderImpl::setFeaturesManager(std::shared_ptr<DTreeFeaturesManager> manager)
{
  featuresManager = std::move(manager);
}

ModelIoEncoderImpl::PlainInputs XGBoostIoEncoderImpl::preprocess(const PlainInputs& originals,
                                                                 bool keepValues) const
{
  if (isFitMode())
    return originals;
  always_assert(originals.size() == 1);
  always_assert(!usedFeatures.empty());
  const std::shared_ptr<const DoubleTensor>& origInput = originals[0];
  always_assert(origInput->order() == 2);
  for (int feature : usedFeatures)
    always_assert(feature < origInput->getDimSize(1));
  // Unmapped copying needs no manager, so its absence matters only when keepValues is false.
  if (!keepValues && !featuresManager)
    throw std::runtime_error("XGBoostIoEncoderImpl: no features manager to map the values");
  const int r = origInput->getDimSize(0);
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{r, static_cast<int>(usedFeatures.size())});
  for (int i = 0; i < r; ++i) {
    int k = 0;
    // Ascending iteration fixes the column order: with used features {2, 5}, column 0 holds
    // feature 2 and column 1 feature 5. The mapping takes the original index f, not the output
    // column k.
    for (int f : usedFeatures) {
      const double v = origInput->at(i, f);
      res->at(i, k++) = keepValues ? v : featuresManager->mapFeatureValue(v, f);
    }
  }
  return {res};
}

void XGBoostIoEncoderImpl::preprocessAndCreateMetadata(PlainInputs& processed,
                                                       std::shared_ptr<TrainingSetMetadata>& metadata,
                                                       const PlainInputs& originals) const
{
  auto created = std::make_shared<XGBTrainingSetMetadata>(getHeContext());
  // Filling a local first means that an exception from the computation leaves both output
  // arguments untouched.
  PlainInputs result;
  created->preprocessInputAndInit(result, originals);
  processed = std::move(result);
  metadata = std::move(created);
}

// The order written here, base part, count, indices, then manager, is the order loadImpl reads, so
// the two must change together.
void XGBoostIoEncoderImpl::saveImpl(std::ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeSizeT(out, usedFeatures.size());
  for (int f : usedFeatures)
    BinIoUtils::writeInt32(out, f);
  // An encoder without a manager (the training model's) saves an empty one, so the
  // form stays the same.
  if (featuresManager)
    featuresManager->save(out);
  else
    DTreeFeaturesManager().save(out);
}

void XGBoostIoEncoderImpl::loadImpl(std::istream& in)
{
  loadBaseThen(in, [this](std::istream& rest) {
    const uint64_t n = BinIoUtils::readSizeTChecked(rest, MAX_NUM_USED_FEATURES);
    std::set<int> used;
    // A repeated index collapses in the set, so the set may end up smaller than n.
    for (uint64_t i = 0; i < n; ++i)
      used.insert(BinIoUtils::readInt32(rest));
    // Checks the stream before the indices are judged, so that a failed read is not reported as a
    // bad feature.
    BinIoUtils::checkStream(rest, "XGBoostIoEncoderImpl::load");
    checkUsedFeatures(used, getInputsPlainTensorMetadata());
    auto manager = std::make_shared<DTreeFeaturesManager>();
    manager->load(rest);
    // The members are replaced only after every read and check has passed, which keeps the old set
    // and manager paired if anything above throws.
    usedFeatures = std::move(used);
    featuresManager = std::move(manager);
  });
}

} // namespace norvanta
