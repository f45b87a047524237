/*
 * Maps feature values and tree thresholds to small numbers that an encrypted comparison can tell
 * apart. There are two mappings, scaling into bins over a range per feature and ranking among the
 * stored thresholds of a feature; without either, values pass unmapped. The constructor settles
 * which one applies, and can take the ranges from the thresholds themselves. Feature values and
 * thresholds must go through the same manager, because both mappings place a feature value half a
 * step away from the thresholds, so that equality falls on the right-hand side. The settings can
 * be saved and loaded, and load replaces the object only once the whole stream has been accepted.
 */
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/base/CallNames.h"

#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintOptions.h"
#include "norvanta/base/PrintUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

namespace norvanta {

namespace {

// Restores the array-length limit of the print options when it goes out of scope.
class PrintLimitGuard
{
public:
  PrintLimitGuard() : saved(getPrintOptions().numPrintedElements) {}
  // Runs on each way out of debugPrint, early returns and exceptions included.
  ~PrintLimitGuard() { getPrintOptions().numPrintedElements = saved; }
  // A copy would write the limit back a second time, possibly after someone else has changed it.
  PrintLimitGuard(const PrintLimitGuard&) = delete;
  PrintLimitGuard& operator=(const PrintLimitGuard&) = delete;

private:
  int32_t saved;
};

// The settings that map values into the comparison's range, as the program names them.
std::string setMapping()
{
  return "set " + callName("featureRanges") + " or " + callName("storeThresholds");
}

std::string formatF(double value)
{
  // Large enough for any double: the largest one takes 309 digits before the point and 6 after it,
  // plus sign, point and terminator.
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%f", value);
  return buf;
}

void writeByte(std::ostream& out, int8_t value)
{
  out.put(static_cast<char>(value));
}

int8_t readByte(std::istream& in)
{
  // A failed read could leave this 0 in place, and 0 is a valid flag byte, so the stream is
  // checked before the value is returned.
  char c = 0;
  in.read(&c, 1);
  BinIoUtils::checkStream(in, "DTreeFeaturesManager::load");
  return static_cast<int8_t>(c);
}

// Each feature's lowest to highest threshold. Values beyond them are binned beyond every
// threshold on their side, which is where the trees send them, so the ranges need not
// hold the data; and the narrower they are, the finer the bins around the thresholds.
std::vector<std::pair<double, double>> rangesOfThresholds(const std::vector<std::set<double>>& thresholds)
{
  // Holds one entry per feature, so that the feature index can be used directly as the index of
  // its range.
  std::vector<std::pair<double, double>> res;
  bool any = false;
  for (size_t f = 0; f < thresholds.size(); ++f) {
    // A feature that has no thresholds gets a placeholder range, which keeps the indices of the
    // later features aligned.
    if (thresholds[f].empty()) {
      res.emplace_back(0.0, 1.0);
      continue;
    }
    any = true;
    for (double t : thresholds[f])
      if (!std::isfinite(t))
        throw std::invalid_argument("DTreeFeaturesManager: a threshold of feature " + std::to_string(f) +
                                    " is " + formatF(t) + ", from which no range for the feature's "
                                    "values can be taken; " + setMapping());
    double low = *thresholds[f].begin();
    double high = *thresholds[f].rbegin();
    // One threshold splits the values alone: a narrow range around it keeps its bin
    // (the values binned to its side) within a few single-precision steps of it.
    if (!(low < high)) {
      // The width grows with the threshold so that it does not vanish in rounding at large
      // magnitudes. A threshold of 5 gives w = 5/1024, about 0.0049, and a range of about (4.9951,
      // 5.0049); a threshold of 0 gives w = 1/1024.
      const double w = std::max(std::fabs(low), 1.0) / 1024;
      low -= w;
      high += w;
    }
    res.emplace_back(low, high);
  }
  // Placeholders alone are no basis for a mapping. The empty result tells the constructor to leave
  // the values unmapped.
  if (!any)
    res.clear();
  return res;
}

// The bit of the saved form's first byte that says the directions of missing values follow.
constexpr int8_t DIRECTIONS_FLAG = 2;
// The bit that says the open sides of the given ranges follow the directions.
constexpr int8_t OPEN_SIDES_FLAG = 4;

} // namespace

DTreeFeaturesManager::DTreeFeaturesManager() = default;

// Copies the settings, derives ranges where neither mapping was requested, checks the result and
// then builds whatever depends on it. The order is needed because rounding thresholds for storage
// already divides by the range widths and the scale target. Any refusal is an exception, so no
// half-built manager remains.
DTreeFeaturesManager::DTreeFeaturesManager(const PlainModelHyperParams& hyperParams,
                                           const std::vector<std::set<double>>& thresholds)
{
  featuresScaleTarget = hyperParams.featuresScaleTarget();
  featuresBinSize = hyperParams.featuresBinSize();
  featureRanges = hyperParams.featureRanges();
  storeThresholds = hyperParams.storeThresholds();
  roundBeforeStoringThresholds = hyperParams.roundBeforeStoringThresholds();
  if (!storeThresholds && featureRanges.empty()) {
    // The feature count is checked before the ranges are built, so the error speaks of features
    // and no oversized vector is made.
    if (thresholds.size() > MAX_NUM_FEATURES)
      throw std::invalid_argument("DTreeFeaturesManager: " + std::to_string(thresholds.size()) +
                                  " features, at most " + std::to_string(MAX_NUM_FEATURES) +
                                  " are supported");
    featureRanges = rangesOfThresholds(thresholds);
    rangesFromThresholds = !featureRanges.empty();
  }
  // The stored sets are built from the mapping, so the settings are checked first.
  std::string invalid = findInvalidSetting();
  if (!invalid.empty())
    throw std::invalid_argument("DTreeFeaturesManager: " + invalid);
  // Only given ranges can have thresholds outside them; ranges taken from the thresholds enclose
  // them all. For a range (0, 10) and thresholds -3, 4 and 12, both sides are marked as open.
  if (!storeThresholds && !rangesFromThresholds && !featureRanges.empty()) {
    bool any = false;
    std::vector<int8_t> sides(featureRanges.size(), 0);
    // The two vectors may differ in length: ranges without a threshold set keep 0, and threshold
    // sets without a range are passed over.
    for (size_t f = 0; f < std::min(thresholds.size(), featureRanges.size()); ++f) {
      if (thresholds[f].empty())
        continue;
      if (*thresholds[f].begin() < featureRanges[f].first)
        sides[f] |= OPEN_BELOW;
      if (*thresholds[f].rbegin() > featureRanges[f].second)
        sides[f] |= OPEN_ABOVE;
      any = any || sides[f] != 0;
    }
    // The vector stays empty when no threshold lies outside its range, and save then leaves out
    // the whole section.
    if (any)
      openSides = std::move(sides);
  }
  if (!storeThresholds)
    return;
  if (thresholds.size() > MAX_NUM_FEATURES)
    throw std::invalid_argument("DTreeFeaturesManager: " + std::to_string(thresholds.size()) +
                                " features with stored thresholds, at most " +
                                std::to_string(MAX_NUM_FEATURES) + " are supported");
  storedThresholds.reserve(thresholds.size());
  for (size_t f = 0; f < thresholds.size(); ++f) {
    if (thresholds[f].size() > MAX_NUM_THRESHOLDS)
      throw std::invalid_argument("DTreeFeaturesManager: feature " + std::to_string(f) +
                                  " has " + std::to_string(thresholds[f].size()) +
                                  " thresholds, at most " + std::to_string(MAX_NUM_THRESHOLDS) +
                                  " are supported");
    // Thresholds that fall into one bin become one when they are rounded first.
    std::set<double> values;
    for (double t : thresholds[f]) {
      // NaN is neither below nor above any number, so it has no place in an ordered set and could
      // get no rank.
      if (std::isnan(t))
        throw std::invalid_argument("DTreeFeaturesManager: a threshold of feature " +
                                    std::to_string(f) + " is NaN");
      // When rounding is on and ranges are given, each feature that has thresholds needs a range
      // of its own, because the scaling looks it up by index.
      values.insert(roundBeforeStoringThresholds
                        ? scaleAndRoundThreshold(t, static_cast<int>(f))
                        : t);
    }
    std::set<Threshold> stored;
    // Ordinals start at 1 and follow ascending order, so thresholds 2.5, 7 and 9 get 1, 2 and 3.
    // The mapping reads positions straight from them. Since each new element is the largest so
    // far, the end is the right insertion hint.
    int32_t ordinal = 1;
    for (double v : values)
      stored.insert(stored.end(), Threshold{v, ordinal++});
    storedThresholds.push_back(std::move(stored));
  }
}

// Lets the other constructor build the mapping and then adds the side to which each feature's
// missing values go. There may be fewer directions than features; mapFeatureValue treats a feature
// without an entry as having no known direction.
DTreeFeaturesManager::DTreeFeaturesManager(const PlainModelHyperParams& hyperParams,
                                           const std::vector<std::set<double>>& thresholds,
                                           std::vector<int8_t> directions)
    : DTreeFeaturesManager(hyperParams, thresholds)
{
  if (directions.size() > MAX_NUM_FEATURES)
    throw std::invalid_argument("DTreeFeaturesManager: " + std::to_string(directions.size()) +
                                " directions of missing values, at most " +
                                std::to_string(MAX_NUM_FEATURES) + " are supported");
  // The test relies on the directions being the consecutive numbers 0, 1 and 2. A new direction
  // must keep them consecutive, and load holds the same test.
  for (size_t f = 0; f < directions.size(); ++f)
    if (directions[f] < MISSING_RIGHT || directions[f] > MISSING_MIXED)
      throw std::invalid_argument("DTreeFeaturesManager: the direction of a missing value of feature " +
                                  std::to_string(f) + " is " + std::to_string(directions[f]) +
                                  ", not one of 0 (right), 1 (left) and 2 (mixed)");
  missingDirections = std::move(directions);
}

DTreeFeaturesManager::~DTreeFeaturesManager() = default;

// Returns the first problem as text, or an empty string if there is none, instead of throwing.
// This lets the constructor report it as an invalid argument and load as a runtime error.
std::string DTreeFeaturesManager::findInvalidSetting() const
{
  if (featureRanges.size() > MAX_NUM_FEATURES)
    return std::to_string(featureRanges.size()) + " feature ranges, at most " +
           std::to_string(MAX_NUM_FEATURES) + " are supported";
  // Without ranges mapUsingScale is not reached, so the scale target and the bin size are left
  // unchecked.
  if (featureRanges.empty())
    return "";
  // A range that is empty, reversed or NaN would divide by zero or reverse the order
  // of the mapped values; so would a scale target or bin size that is not positive.
  for (size_t f = 0; f < featureRanges.size(); ++f) {
    const auto& [low, high] = featureRanges[f];
    // Written as a negation so that a NaN at either end fails too; low >= high would let it
    // through.
    if (!(low < high))
      return "the range of feature " + std::to_string(f) + " must have its low below its high, (" +
             formatF(low) + ", " + formatF(high) + ") given";
  }
  if (!(std::isfinite(featuresScaleTarget) && featuresScaleTarget > 0))
    return "featuresScaleTarget must be finite and positive, " + formatF(featuresScaleTarget) +
           " given";
  if (featuresBinSize <= 0)
    return "featuresBinSize must be positive, " + std::to_string(featuresBinSize) + " given";
  return "";
}

std::shared_ptr<DTreeNodeEvaluator> DTreeFeaturesManager::createEvaluator(const HeContext& he,
                                                                          int gRep,
                                                                          int fRep) const
{
  // Both mappings keep every difference of two mapped values inside (-1, 1).
  const double maxDiff = isRaw() ? RAW_MAX_DIFF : 1.0;
  return std::make_shared<DTreeDefaultEvaluator>(he, maxDiff, gRep, fRep);
}

void DTreeFeaturesManager::checkComparable(const std::vector<std::set<double>>& thresholds) const
{
  // Mapped values are brought into the comparison's domain by the mapping, so only unmapped
  // thresholds need a check.
  if (!isRaw())
    return;
  for (size_t f = 0; f < thresholds.size(); ++f) {
    if (thresholds[f].empty())
      continue;
    // The sets are ordered, so their two ends bound all thresholds in between. The message below
    // names the end farther from zero.
    const double low = *thresholds[f].begin();
    const double high = *thresholds[f].rbegin();
    if (!(low > -RAW_MAX_ABS && high < RAW_MAX_ABS))
      throw std::invalid_argument(
          "DTreeFeaturesManager: the threshold " + formatF(std::fabs(low) > std::fabs(high) ? low : high) +
          " of feature " + std::to_string(f) + " is outside (-" + formatF(RAW_MAX_ABS) + ", " +
          formatF(RAW_MAX_ABS) + "), the unmapped values that an encrypted comparison takes; " +
          setMapping());
    // A feature value has to lie within the limit of the lowest and the highest threshold at once,
    // which is impossible once they are twice the limit apart. With a limit of 4, for instance,
    // thresholds 0 and 7 leave room for 3.5, while 0 and 8 leave room for nothing.
    if (!(high - low < 2 * RAW_MAX_DIFF))
      throw std::invalid_argument(
          "DTreeFeaturesManager: the thresholds of feature " + std::to_string(f) + " range from " +
          formatF(low) + " to " + formatF(high) + ", but without featureRanges or storeThresholds " +
          "an encrypted comparison takes only a feature value within " + formatF(RAW_MAX_DIFF) +
          " of each threshold; " + setMapping());
  }
}

// Prepares a value in two steps before handing it to the mapping in force: a missing value becomes
// an infinity on the side its nodes choose, and any other value is rounded to single precision.
// For example, the double 0.1 is slightly below the single-precision 0.1; after rounding it equals
// a threshold stored as that number and goes right, where without it it would go left.
double DTreeFeaturesManager::mapFeatureValue(double value, int featureIndex) const
{
  if (std::isnan(value)) {
    // The infinity used below works only with a mapping that bounds it. Unmapped, it would reach
    // the encrypted comparison as it is.
    if (isRaw())
      throw std::invalid_argument("DTreeFeaturesManager: a value of feature " + std::to_string(featureIndex) +
                                  " is missing (NaN), which an encrypted comparison of unmapped values "
                                  "cannot send its default way; " + setMapping());
    // An index outside the directions is not an error in itself. It counts as mixed, and the flag
    // only selects the wording of the message.
    const bool known = featureIndex >= 0 && static_cast<size_t>(featureIndex) < missingDirections.size();
    const int8_t direction = known ? missingDirections[static_cast<size_t>(featureIndex)] : static_cast<int8_t>(MISSING_MIXED);
    if (direction == MISSING_MIXED)
      throw std::invalid_argument("DTreeFeaturesManager: a value of feature " + std::to_string(featureIndex) +
                                  " is missing (NaN), but " +
                                  (known ? "the nodes that test the feature send missing values both ways"
                                         : "the model names no direction for its missing values"));
    // Beyond every threshold, on the side the nodes take.
    value = direction == MISSING_LEFT ? -std::numeric_limits<double>::infinity()
                                      : std::numeric_limits<double>::infinity();
  } else {
    // The trees' makers compare in single precision: a value that rounds onto a
    // threshold equals it.
    value = static_cast<double>(static_cast<float>(value));
  }
  return storeThresholds ? mapUsingStoredThresholds(value, featureIndex, false)
                         : scaleAndRoundFeature(value, featureIndex);
}

// Lists the distinct distances between a mapped threshold and the nearest mapped feature value, in
// ascending order, and nothing for unmapped values, whose distance has no lower bound.
std::vector<double> DTreeFeaturesManager::getComparisonGaps() const
{
  if (isRaw())
    return {};
  std::set<double> gaps;
  if (storeThresholds) {
    // Neighbouring ranks are 1 / (size + 1) apart and feature values sit halfway between them.
    // Three thresholds give 0.5 / 4 = 0.125.
    for (const std::set<Threshold>& stored : storedThresholds)
      gaps.insert(0.5 / static_cast<double>(stored.size() + 1));
  } else {
    // This is the half bin that mapUsingScale puts between the two, in mapped units. A scale
    // target of 60 and a bin size of 2 give 1 / 72, about 0.014. Both formulas must change
    // together.
    gaps.insert(featuresBinSize / 2.0 / (1.2 * featuresScaleTarget));
  }
  return {gaps.begin(), gaps.end()};
}

// With stored thresholds the value has to be one of those given at construction, otherwise the
// lookup throws. Scaling accepts any threshold.
double DTreeFeaturesManager::mapThresholdValue(double value, int featureIndex) const
{
  return storeThresholds ? mapUsingStoredThresholds(value, featureIndex, true)
                         : scaleAndRoundThreshold(value, featureIndex);
}

double DTreeFeaturesManager::scaleAndRoundFeature(double value, int featureIndex) const
{
  // Without ranges the value passes unchanged, which also holds for stored thresholds that are to
  // be rounded first.
  return featureRanges.empty() ? value : mapUsingScale(value, featureIndex, false);
}

double DTreeFeaturesManager::scaleAndRoundThreshold(double value, int featureIndex) const
{
  return featureRanges.empty() ? value : mapUsingScale(value, featureIndex, true);
}

double DTreeFeaturesManager::mapUsingScale(double value, int featureIndex,
                                           bool isThreshold) const
{
  if (featureIndex < 0 || featureRanges.size() <= static_cast<size_t>(featureIndex))
    always_assert_fail("featureRanges.size() > featureIndex", __FILE__, __LINE__, __func__);
  const auto& [low, high] = featureRanges[featureIndex];
  const double t = featuresScaleTarget;
  const double b = static_cast<double>(featuresBinSize);
  // A threshold beyond the range sends every feature value of the range one way; one bin
  // beyond its end it still does, while staying inside the comparison's domain. Values
  // beyond the range stay one bin further out, beyond every threshold of their side
  // (an infinite one too), so no difference leaves the domain.
  const double beyond = isThreshold ? 1.0 : 2.0;
  // Counts the bins from the low end. With range (0, 10), scale target 60 and bin size 2, the
  // value 5 gives 5 * 6 / 2 = 15, and 4.8 gives 14.4, which rounds to 14.
  const double scaled = ((value - low) * (t / (high - low))) / b;
  // The clamp also turns an infinity into a finite bin. In the example above the range ends at bin
  // 30, so a value of 100 lands in bin 32 and a threshold of 100 in bin 31, which keeps the value
  // above the threshold.
  const double k = std::min(std::max(std::round(scaled), -beyond), std::round(t / b) + beyond);
  // Half a bin below the threshold's own bin: a value in that bin, the threshold itself
  // included, goes right, as the trees send a value equal to a threshold.
  const double r = isThreshold ? b * k - b / 2 : b * k;
  // The factor 1.2 leaves room for the bins beyond the range. With target 60 and bin size 2,
  // feature values run from -4 / 72 to 64 / 72.
  return r / (t * 1.2);
}

double DTreeFeaturesManager::mapUsingStoredThresholds(double value, int featureIndex,
                                                      bool isThreshold) const
{
  if (!storeThresholds)
    always_assert_fail("storeThresholds", __FILE__, __LINE__, __func__);
  // The set then holds rounded thresholds, so the value must pass through the same rounding before
  // it is looked up. For thresholds this repeats the computation of the constructor, and the
  // result matches a stored one exactly.
  if (roundBeforeStoringThresholds)
    value = isThreshold ? scaleAndRoundThreshold(value, featureIndex)
                        : scaleAndRoundFeature(value, featureIndex);
  const double p = isThreshold ? mapThresholdUsingStoredThresholds(value, featureIndex)
                               : mapFeatureUsingStoredThresholds(value, featureIndex);
  // Not null here, because both lookups above throw for a feature that has no stored set.
  const std::set<Threshold>* stored = findStoredSet(featureIndex);
  // Puts every position strictly between 0 and 1. With thresholds 2.5, 7 and 9 the threshold 7
  // maps to 2 / 4 = 0.5, the value 7 to 2.5 / 4 = 0.625 and the value 5 to 1.5 / 4 = 0.375.
  return p / static_cast<double>(stored->size() + 1);
}

// Returns null for an index without a set and leaves the error to the caller, whose message
// depends on what was being looked up. The pointer refers to the manager's own data and must not
// be kept across a load.
const std::set<Threshold>* DTreeFeaturesManager::findStoredSet(int featureIndex) const
{
  if (featureIndex < 0 || storedThresholds.size() <= static_cast<size_t>(featureIndex))
    return nullptr;
  return &storedThresholds[featureIndex];
}

double DTreeFeaturesManager::mapFeatureUsingStoredThresholds(double value, int featureIndex) const
{
  const std::set<Threshold>* stored = findStoredSet(featureIndex);
  if (stored == nullptr)
    throw std::runtime_error("Failed encoding the given feature value. Feature " +
                             std::to_string(featureIndex) + " has no stored thresholds (" +
                             std::to_string(storedThresholds.size()) + " features stored).");
  // The search goes by value, so the ordinal 0 is a mere filler. It finds the first threshold that
  // is not below the value.
  auto it = stored->lower_bound(Threshold{value, 0});
  // The value lies above all thresholds, or there are none. For three thresholds the position is
  // 3.5, for an empty set 0.5.
  if (it == stored->end())
    return static_cast<double>(stored->size()) + 0.5;
  // An equal value is placed just above its threshold and goes right; any other lies just below
  // the one found. With 2.5, 7 and 9, the value 7 gets 2.5 and 5 gets 1.5.
  return it->val == value ? it->ordinal + 0.5 : it->ordinal - 0.5;
}

double DTreeFeaturesManager::mapThresholdUsingStoredThresholds(double value,
                                                               int featureIndex) const
{
  const std::set<Threshold>* stored = findStoredSet(featureIndex);
  // The set's ordering takes NaN for an equal of any value, so equality is checked too.
  if (stored != nullptr) {
    auto it = stored->find(Threshold{value, 0});
    if (it != stored->end() && it->val == value)
      return it->ordinal;
  }
  throw std::runtime_error("Failed encoding the given threshold. The given threshold value (" +
                           formatF(value) +
                           ") is not found in the set of the stored thresholds.");
}

std::size_t DTreeFeaturesManager::getNumUniqueThresholds(int featureIndex) const
{
  if (!storeThresholds)
    always_assert_fail("storeThresholds", __FILE__, __LINE__, __func__);
  const std::set<Threshold>* stored = findStoredSet(featureIndex);
  if (stored == nullptr)
    throw std::runtime_error("DTreeFeaturesManager: feature " + std::to_string(featureIndex) +
                             " has no stored thresholds (" +
                             std::to_string(storedThresholds.size()) + " features stored)");
  // Thresholds that rounding merged into one bin count once.
  return stored->size();
}

// Writes the flag byte, the stored sets, the scaling settings and then the optional sections, and
// returns the number of bytes as the difference of two stream positions. Load reads in exactly
// this order, so a change here needs the same change there.
std::streamoff DTreeFeaturesManager::save(std::ostream& out) const
{
  const auto start = out.tellp();
  const bool withDirections = !missingDirections.empty();
  const bool withOpenSides = !openSides.empty();
  // The flags announce which optional sections follow at the end. Stored thresholds with
  // directions but no open sides give 1 | 2 = 3.
  writeByte(out, static_cast<int8_t>((storeThresholds ? 1 : 0) | (withDirections ? DIRECTIONS_FLAG : 0) |
                                     (withOpenSides ? OPEN_SIDES_FLAG : 0)));
  BinIoUtils::writeBool(out, roundBeforeStoringThresholds);
  BinIoUtils::writeSizeT(out, storedThresholds.size());
  for (const std::set<Threshold>& stored : storedThresholds) {
    BinIoUtils::writeSizeT(out, stored.size());
    for (const Threshold& t : stored)
      t.save(out);
  }
  BinIoUtils::writeDouble(out, featuresScaleTarget);
  BinIoUtils::writeInt32(out, featuresBinSize);
  BinIoUtils::writeSizeT(out, featureRanges.size());
  for (const auto& [low, high] : featureRanges) {
    BinIoUtils::writeDouble(out, low);
    BinIoUtils::writeDouble(out, high);
  }
  if (withDirections) {
    BinIoUtils::writeSizeT(out, missingDirections.size());
    for (int8_t d : missingDirections)
      writeByte(out, d);
  }
  if (withOpenSides) {
    BinIoUtils::writeSizeT(out, openSides.size());
    for (int8_t d : openSides)
      writeByte(out, d);
  }
  BinIoUtils::checkStream(out, "DTreeFeaturesManager::save");
  return out.tellp() - start;
}

std::streamoff DTreeFeaturesManager::load(std::istream& in)
{
  const auto start = in.tellg();
  // Everything is read into a separate object, so a stream that is refused halfway leaves this one
  // untouched.
  DTreeFeaturesManager res;
  // Forms saved before the directions of missing values held 0 or 1 here.
  const int8_t flags = readByte(in);
  // A byte with its top bit set is read as a negative number, which keeps high bits after the mask
  // and is refused as well.
  if (flags & ~(1 | DIRECTIONS_FLAG | OPEN_SIDES_FLAG))
    throw std::runtime_error("DTreeFeaturesManager::load: the first byte holds " +
                             std::to_string(flags) + ", not a combination of the flags 1, " +
                             std::to_string(DIRECTIONS_FLAG) + " and " + std::to_string(OPEN_SIDES_FLAG));
  res.storeThresholds = (flags & 1) != 0;
  res.roundBeforeStoringThresholds = BinIoUtils::readBool(in);
  // The count is bounded before the resize, so a damaged stream cannot ask for an enormous
  // allocation.
  const uint64_t numFeatures = BinIoUtils::readSizeTChecked(in, MAX_NUM_FEATURES);
  res.storedThresholds.resize(numFeatures);
  for (uint64_t f = 0; f < numFeatures; ++f) {
    const uint64_t m = BinIoUtils::readSizeTChecked(in, MAX_NUM_THRESHOLDS);
    std::set<Threshold>& stored = res.storedThresholds[f];
    for (uint64_t i = 0; i < m; ++i) {
      Threshold t;
      t.load(in);
      // Positions are read from the ordinals, so they must agree with the order.
      if (t.ordinal != static_cast<int64_t>(i + 1) || std::isnan(t.val) ||
          !(stored.empty() || stored.rbegin()->val < t.val))
        throw std::runtime_error("DTreeFeaturesManager::load: the stored thresholds of feature " +
                                 std::to_string(f) + " are not strictly ascending numbers "
                                 "with ordinals 1, 2, ... (threshold " + std::to_string(i) + ": " +
                                 formatF(t.val) + ", ordinal " + std::to_string(t.ordinal) + ")");
      stored.insert(stored.end(), t);
    }
  }
  res.featuresScaleTarget = BinIoUtils::readDouble(in);
  res.featuresBinSize = BinIoUtils::readInt32(in);
  const uint64_t numRanges = BinIoUtils::readSizeTChecked(in, MAX_NUM_FEATURES);
  for (uint64_t r = 0; r < numRanges; ++r) {
    const double low = BinIoUtils::readDouble(in);
    const double high = BinIoUtils::readDouble(in);
    res.featureRanges.emplace_back(low, high);
  }
  // Directions come before open sides, as in save. Their number need not match that of the ranges.
  if (flags & DIRECTIONS_FLAG) {
    const uint64_t n = BinIoUtils::readSizeTChecked(in, MAX_NUM_FEATURES);
    for (uint64_t f = 0; f < n; ++f) {
      const int8_t d = readByte(in);
      if (d < MISSING_RIGHT || d > MISSING_MIXED)
        throw std::runtime_error("DTreeFeaturesManager::load: the direction of a missing value of feature " +
                                 std::to_string(f) + " is " + std::to_string(d) +
                                 ", not one of 0 (right), 1 (left) and 2 (mixed)");
      res.missingDirections.push_back(d);
    }
  }
  if (flags & OPEN_SIDES_FLAG) {
    const uint64_t n = BinIoUtils::readSizeTChecked(in, MAX_NUM_FEATURES);
    for (uint64_t f = 0; f < n; ++f) {
      const int8_t d = readByte(in);
      // The two bits allow exactly the values 0 to 3, so a range test is enough.
      if (d < 0 || d > (OPEN_BELOW | OPEN_ABOVE))
        throw std::runtime_error("DTreeFeaturesManager::load: the open sides of the range of feature " +
                                 std::to_string(f) + " are " + std::to_string(d) +
                                 ", not a combination of 1 (below) and 2 (above)");
      res.openSides.push_back(d);
    }
    // The open sides are indexed like the ranges, so there must be one entry for each range, as
    // the constructor makes them.
    if (res.openSides.size() != res.featureRanges.size())
      throw std::runtime_error("DTreeFeaturesManager::load: " + std::to_string(res.openSides.size()) +
                               " open sides for " + std::to_string(res.featureRanges.size()) +
                               " feature ranges");
  }
  // Checked last, since the settings are judged together and all of them must have been read.
  const std::string invalid = res.findInvalidSetting();
  if (!invalid.empty())
    throw std::runtime_error("DTreeFeaturesManager::load: " + invalid);
  *this = std::move(res);
  return in.tellg() - start;
}

void DTreeFeaturesManager::debugPrint(const std::string& title, Verbosity verbosity,
                                      std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "featuresManager", title);
  out << std::endl;
  PrintLimitGuard guard;
  if (storeThresholds) {
    out << storedThresholds.size() << " features." << std::endl;
    for (size_t i = 0; i < storedThresholds.size(); ++i) {
      const std::set<Threshold>& stored = storedThresholds[i];
      out << "feature #" << i << " is compared with " << stored.size() << " unique thresholds."
          << std::endl;
      if (verbosity == VERBOSITY_EXTRA_DETAILED) {
        // Raises the limit to the size of this set so that the array is printed in full. The guard
        // puts the former limit back.
        getPrintOptions().numPrintedElements = static_cast<int32_t>(stored.size());
        out << "thresholds of feature #" << i << ":" << std::endl;
        std::vector<double> values;
        for (const Threshold& t : stored)
          values.push_back(t.val);
        PrintUtils::printArray(out, values, false);
        out << std::endl;
      }
    }
    // Ranks taken from unrounded thresholds do not involve the ranges, so there is nothing more to
    // show. With rounding, the scaling settings printed below matter too.
    if (!roundBeforeStoringThresholds)
      return;
  }
  if (featureRanges.empty()) {
    out << "no scaling or rounding is applied" << std::endl;
    return;
  }
  out << "featuresScaleTarget = " << featuresScaleTarget << std::endl;
  out << "featuresBinSize = " << featuresBinSize << std::endl;
  out << "featureRanges:" << std::endl << "{";
  for (size_t i = 0; i < featureRanges.size(); ++i) {
    if (i > 0)
      out << ", ";
    out << "(" << featureRanges[i].first << ", " << featureRanges[i].second << ")";
  }
  out << "}" << std::endl;
}

} // namespace norvanta
