// The sample batch a tree ensemble records for compile, and the grid of bins compile
// chooses for it.

#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/base/Warnings.h"
#include "norvanta/math/DoubleTensor.h"

#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// The default grid, which compile refines only where the user set neither it nor a
// mapping of their own.
constexpr double DEFAULT_SCALE_TARGET = 500.0;
constexpr int DEFAULT_BIN_SIZE = 4;

int signSteps(const DTreeComparisonSharpness& s) { return s.gRep + s.fRep; }

} // namespace

void XGBoostPlain::recordValueRanges(const Inputs& inputs)
{
  if (isFitMode())
    throw std::runtime_error("XGBoostPlain::recordValueRanges: a model in fit mode holds no "
                             "trees to compare a sample batch with");
  const Inputs shaped = validatedInputs(inputs);
  const DoubleTensor& x = *shaped.at(0);
  const int features = x.getDimSize(1);
  const int before = getNumRecordedSamples();
  DoubleTensor next(std::vector<int>{before + x.getDimSize(0), features});
  for (int j = 0; j < before; ++j)
    for (int f = 0; f < features; ++f)
      next.at(j, f) = recorded.at(j, f);
  for (int j = 0; j < x.getDimSize(0); ++j)
    for (int f = 0; f < features; ++f)
      next.at(before + j, f) = x.at(j, f);
  GridStudy found = studyGrids(next);
  recorded = std::move(next);
  study = std::move(found);
  gridRefused = false;
}

void XGBoostPlain::clearValueRanges()
{
  recorded = DoubleTensor();
  study = GridStudy();
  gridRefused = false;
}

int XGBoostPlain::getNumRecordedSamples() const
{
  return recorded.order() == 2 ? recorded.getDimSize(0) : 0;
}

bool XGBoostPlain::mayChooseGrid() const
{
  if (!isBinned() || !featuresManager->areRangesFromThresholds())
    return false;
  const PlainModelHyperParams& hp = getHyperParams();
  return gridChosen ||
         (hp.featuresScaleTarget() == DEFAULT_SCALE_TARGET && hp.featuresBinSize() == DEFAULT_BIN_SIZE);
}

PlainModelHyperParams XGBoostPlain::startingGrid() const
{
  PlainModelHyperParams hp = getHyperParams();
  if (gridChosen)
    hp.setDouble("featuresScaleTarget", DEFAULT_SCALE_TARGET);
  return hp;
}

XGBoostPlain::GridStudy XGBoostPlain::studyGrids(const DoubleTensor& x)
{
  GridStudy res;
  if (!isBinned())
    return res;
  const PlainModelHyperParams current = getHyperParams();
  PlainModelHyperParams trial = startingGrid();
  // The trials below map the trees afresh; the current mapping comes back in any case.
  try {
    setMapping(trial);
    res.atStart = binningReport(x);
    res.startTarget = trial.featuresScaleTarget();
    res.startSharpness = getComparisonSharpness();
    for (double target = 2 * res.startTarget;
         res.atStart.samplesMoved > 0 && target <= MAX_CHOSEN_SCALE_TARGET; target *= 2) {
      trial.setDouble("featuresScaleTarget", target);
      setMapping(trial);
      if (binningReport(x).samplesMoved == 0) {
        res.finerTarget = target;
        res.finerSharpness = getComparisonSharpness();
        break;
      }
    }
  } catch (const std::runtime_error&) {
    // Past the sharpest comparison there is (DTreeComparisonSharpness::choose): no finer
    // grid is offered.
  }
  setMapping(current);
  return res;
}

void XGBoostPlain::adaptToRecordedValues(const std::function<bool()>& searchFinds)
{
  if (getNumRecordedSamples() == 0 || !mayChooseGrid())
    return;
  const PlainModelHyperParams entry = getHyperParams();
  const bool chosenBefore = gridChosen;
  const PlainModelHyperParams start = startingGrid();
  PlainModelHyperParams finer = start;
  finer.setDouble("featuresScaleTarget", study.finerTarget);
  const bool refine = study.atStart.samplesMoved > 0 && study.finerTarget > 0;
  try {
    setMapping(refine ? finer : start);
    const bool found = refine && searchFinds();
    if (refine && !found)
      setMapping(start);
    replaceHyperParams(found ? finer : start);
    gridChosen = found;
    gridRefused = refine && !found;
  } catch (...) {
    // A search that throws (a refused requirement) leaves the model as it came.
    setMapping(entry);
    replaceHyperParams(entry);
    gridChosen = chosenBefore;
    throw;
  }
}

void XGBoostPlain::warnOfRecordedValuesAtCompile() const
{
  const GridStudy& s = study;
  if (getNumRecordedSamples() == 0 || s.atStart.samplesMoved == 0)
    return;
  const double binSize = featuresManager->getFeaturesBinSize();
  const int more = signSteps(s.finerSharpness) - signSteps(s.startSharpness);
  std::ostringstream out;
  if (gridChosen) {
    out << "XGBoostPlain: binning into the default grid (" << s.startTarget / binSize
        << " bins a feature) would move the margins of " << s.atStart.samplesMoved << " of the "
        << s.atStart.numSamples << " samples recorded from xgboost's, by up to "
        << s.atStart.largestMarginChange << "; compile chose featuresScaleTarget "
        << s.finerTarget << " (features_scale_target in Python; " << s.finerTarget / binSize
        << " bins a feature), on which binning moves none of them: their encrypted margins keep "
           "within margin_error_bound ("
        << marginErrorBound << ") of xgboost's. Its comparisons take "
        << signSteps(s.finerSharpness) << " sign steps instead of " << signSteps(s.startSharpness)
        << " (grep " << s.finerSharpness.gRep << ", frep " << s.finerSharpness.fRep << "): "
        << 3 * more << " more levels, and as much more time a comparison; store_thresholds "
        << "compares exactly";
    warn(WarningKind::PERFORMANCE, "HeModel::compile", out.str());
    return;
  }
  const BinningReport r = binningReport(recorded);
  if (r.samplesMoved == 0)
    return;
  out << describeBinningMoves(r, "samples recorded") << ". For the other samples the "
      << "encrypted margins keep within margin_error_bound (" << marginErrorBound
      << ") of xgboost's. ";
  if (s.finerTarget == 0)
    out << "No grid of up to " << MAX_CHOSEN_SCALE_TARGET / binSize
        << " bins a feature moves none of these samples: store the thresholds";
  else
    out << "featuresScaleTarget " << s.finerTarget << " (" << s.finerTarget / binSize
        << " bins a feature) moves none of them, at " << signSteps(s.finerSharpness)
        << " sign steps a comparison instead of " << signSteps(s.startSharpness) << " ("
        << 3 * more << " more levels, and as much more time a comparison)"
        << (gridRefused      ? ", but compile found no profile for its depth within the run "
                               "requirements and the memory available, and keeps the default grid"
            : mayChooseGrid() ? ""
                              : "; compile keeps the mapping that was set");
  warn(WarningKind::PRECISION, "HeModel::compile", out.str());
}

} // namespace norvanta
