/*
 * Measures how far binning feature values moves the ensemble's margins from those of exact
 * comparisons, and words that for warnings. The batch report runs each sample twice through the
 * trees, once with mapped values against mapped thresholds and once unmapped, and compares the two
 * margins per class. The mapping is read live from the features manager, so a report holds only
 * for the mapping in place when it is made. The margin bound needs no samples: it comes from the
 * leaf values alone.
 */
#include "norvanta/ai/SamplesOutsideRange.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/math/DoubleTensor.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// Whether a value lies less than `width` from some threshold of the sorted set.
bool nearThreshold(const std::set<double>& thresholds, double value, double width)
{
  // The set is sorted, so only the two neighbours of the value can be nearest: the first threshold
  // not below it and the one just before. With thresholds 1 and 2, value 1.95 and width 0.1, the
  // upper neighbour is 0.05 away and the value counts as near.
  const auto above = thresholds.lower_bound(value);
  if (above != thresholds.end() && *above - value < width)
    return true;
  return above != thresholds.begin() && value - *std::prev(above) < width;
}

} // namespace

bool XGBoostPlain::isBinned() const
{
  return featuresManager && !featuresManager->getStoreThresholds() &&
         !featuresManager->getFeatureRanges().empty();
}

DoubleTensor XGBoostPlain::mapValues(const DoubleTensor& x) const
{
  // Starting from a copy keeps missing values and features that no split tests exactly as they
  // came.
  DoubleTensor mapped = x;
  for (int f : getUsedFeatures())
    for (int j = 0; j < x.getDimSize(0); ++j)
      if (!std::isnan(x.at(j, f)))
        mapped.at(j, f) = featuresManager->mapFeatureValue(x.at(j, f), f);
  return mapped;
}

XGBoostPlain::BinningReport XGBoostPlain::binningReport(const DoubleTensor& x) const
{
  // Must come first: the feature count below is read from the first tree, which an uninitialised
  // model lacks.
  validateInit();
  if (x.order() != 2 || x.getDimSize(1) != getNumFeatures())
    throw std::invalid_argument(callName("XGBoostPlain::binningReport") +
                                ": the batch must be samples by " +
                                std::to_string(getNumFeatures()) + " features, while its shape is " +
                                x.getShapeAsString());
  // Without binning both predictions would agree by definition, so the trees are not run and only
  // the sample count is filled in.
  if (!isBinned())
    return BinningReport{x.getDimSize(0), 0, 0, 0, {}};
  return binningReport(x, margins(mapValues(x), true), margins(x, false));
}

XGBoostPlain::BinningReport XGBoostPlain::binningReport(const DoubleTensor& x,
                                                        const DoubleTensor& binnedMargins,
                                                        const DoubleTensor& exact) const
{
  BinningReport r;
  r.numSamples = x.getDimSize(0);
  if (!isBinned())
    return r;
  const std::vector<std::set<double>> thresholds = getAllThresholds();
  const auto& ranges = featuresManager->getFeatureRanges();
  // The width of one bin as a share of a feature's range. With bin size 4 and scale target 500 it
  // is 0.008, so a feature ranging over 10 units has bins 0.08 wide.
  const double binFraction =
      featuresManager->getFeaturesBinSize() / featuresManager->getFeaturesScaleTarget();
  for (int j = 0; j < r.numSamples; ++j) {
    bool near = false;
    for (size_t f = 0; f < thresholds.size() && f < ranges.size() && !near; ++f) {
      // Narrowed to single precision because the splits compare floats; the distance is then taken
      // from the value the comparison sees.
      const double v = static_cast<float>(x.at(j, static_cast<int>(f)));
      const double width = (ranges[f].second - ranges[f].first) * binFraction;
      near = !std::isnan(v) && nearThreshold(thresholds[f], v, width);
    }
    double change = 0;
    for (int c = 0; c < exact.getDimSize(1); ++c)
      change = std::max(change, std::fabs(binnedMargins.at(j, c) - exact.at(j, c)));
    r.samplesNearThreshold += near ? 1 : 0;
    // Counts a change of margin, not of path: a sample that binning sends to another leaf of equal
    // value is not listed as moved.
    if (change > 0)
      r.moved.push_back(j);
    r.largestMarginChange = std::max(r.largestMarginChange, change);
  }
  r.samplesMoved = static_cast<int>(r.moved.size());
  return r;
}

std::string XGBoostPlain::describeBinning() const
{
  std::ostringstream out;
  const double bins = featuresManager->getFeaturesScaleTarget() / featuresManager->getFeaturesBinSize();
  out << "binning the values into "
      << (featuresManager->areRangesFromThresholds()
              ? "ranges taken from the model's thresholds (the default, without " +
                    callName("featureRanges") + " or " + callName("storeThresholds") + ")"
              : "the feature ranges")
      << ", " << bins << " bins a feature,";
  return out.str();
}

std::string XGBoostPlain::describeBinningMoves(const BinningReport& r, const std::string& what) const
{
  // Borrowed only for its wording of a list of samples; the indices here are moved samples.
  SamplesOutsideRange listed;
  listed.samples = r.moved;
  listed.batchSize = r.numSamples;
  std::ostringstream out;
  out << "XGBoostPlain: " << describeBinning() << " moves the margins of " << r.samplesMoved
      << " of " << r.numSamples << " " << what << " from xgboost's, by up to "
      << r.largestMarginChange << ", "
      << (featuresManager->areRangesFromThresholds()
              ? "in the encrypted prediction (the plain prediction gives xgboost's margins)"
              : "in the plain and the encrypted prediction alike")
      << ": " << listed.describeSamples() << " (" << r.samplesNearThreshold
      << " lie within a bin of a threshold). Stored thresholds (" << callName("storeThresholds")
      << ") compare exactly, the client's encoder then holding every threshold of the model; a "
         "finer grid (a larger "
      << callName("featuresScaleTarget")
      << ") compares more closely, each 4 times the bins costing about one more sign step (3 "
         "levels) a comparison";
  return out.str();
}

double XGBoostPlain::getBinningMarginBound() const
{
  validateInit();
  if (!isBinned())
    return 0;
  // Worked example: two trees of one class with leaves in [-0.2, 0.3] and [0.1, 0.4] spread 0.5
  // and 0.3, so that class can move by 0.8. Classes are separate margins, hence the maximum over
  // them and not a sum.
  double bound = 0;
  for (const auto& cls : trees) {
    double sum = 0;
    for (const auto& tree : cls) {
      double low = INFINITY, high = -INFINITY;
      for (int i = 0; i < tree->getNumNodes(); ++i)
        if (tree->isLeaf(i)) {
          // For a leaf node the split condition array holds the leaf's value, not a threshold. A
          // tree of one leaf has low equal to high and adds nothing.
          low = std::min(low, tree->getSplitConditions()[static_cast<size_t>(i)]);
          high = std::max(high, tree->getSplitConditions()[static_cast<size_t>(i)]);
        }
      sum += high - low;
    }
    bound = std::max(bound, sum);
  }
  return bound;
}

} // namespace norvanta
