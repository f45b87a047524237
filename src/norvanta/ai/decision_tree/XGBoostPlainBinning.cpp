#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/math/DoubleTensor.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>

namespace norvanta {

namespace {

bool binned(const std::shared_ptr<DTreeFeaturesManager>& manager)
{
  return manager && !manager->getStoreThresholds() && !manager->getFeatureRanges().empty();
}

// Whether a value lies less than `width` from some threshold of the sorted set.
bool nearThreshold(const std::set<double>& thresholds, double value, double width)
{
  const auto above = thresholds.lower_bound(value);
  if (above != thresholds.end() && *above - value < width)
    return true;
  return above != thresholds.begin() && value - *std::prev(above) < width;
}

} // namespace

XGBoostPlain::BinningReport XGBoostPlain::binningReport(const DoubleTensor& x) const
{
  validateInit();
  if (x.order() != 2 || x.getDimSize(1) != getNumFeatures())
    throw std::invalid_argument("XGBoostPlain::binningReport: the batch must be samples by " +
                                std::to_string(getNumFeatures()) + " features, while its shape is " +
                                x.getShapeAsString());
  if (!binned(featuresManager))
    return BinningReport{x.getDimSize(0), 0, 0, 0};
  DoubleTensor mapped = x;
  for (int f : getUsedFeatures())
    for (int j = 0; j < x.getDimSize(0); ++j)
      if (!std::isnan(x.at(j, f)))
        mapped.at(j, f) = featuresManager->mapFeatureValue(x.at(j, f), f);
  return binningReport(x, margins(mapped, true));
}

XGBoostPlain::BinningReport XGBoostPlain::binningReport(const DoubleTensor& x,
                                                        const DoubleTensor& binnedMargins) const
{
  BinningReport r;
  r.numSamples = x.getDimSize(0);
  if (!binned(featuresManager))
    return r;
  const DoubleTensor exact = margins(x, false);
  const std::vector<std::set<double>> thresholds = getAllThresholds();
  const auto& ranges = featuresManager->getFeatureRanges();
  const double binFraction =
      featuresManager->getFeaturesBinSize() / featuresManager->getFeaturesScaleTarget();
  for (int j = 0; j < r.numSamples; ++j) {
    bool near = false;
    for (size_t f = 0; f < thresholds.size() && f < ranges.size() && !near; ++f) {
      const double v = static_cast<float>(x.at(j, static_cast<int>(f)));
      const double width = (ranges[f].second - ranges[f].first) * binFraction;
      near = !std::isnan(v) && nearThreshold(thresholds[f], v, width);
    }
    double change = 0;
    for (int c = 0; c < exact.getDimSize(1); ++c)
      change = std::max(change, std::fabs(binnedMargins.at(j, c) - exact.at(j, c)));
    r.samplesNearThreshold += near ? 1 : 0;
    r.samplesMoved += change > 0 ? 1 : 0;
    r.largestMarginChange = std::max(r.largestMarginChange, change);
  }
  return r;
}

double XGBoostPlain::getBinningMarginBound() const
{
  validateInit();
  if (!binned(featuresManager))
    return 0;
  double bound = 0;
  for (const auto& cls : trees) {
    double sum = 0;
    for (const auto& tree : cls) {
      double low = INFINITY, high = -INFINITY;
      for (int i = 0; i < tree->getNumNodes(); ++i)
        if (tree->isLeaf(i)) {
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
