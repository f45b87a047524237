// The sample batch a tree ensemble records for compile, and the grid of bins compile
// chooses for it.

#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/base/CallNames.h"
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

// The cost measure of the messages below: each sign step is counted there as 3 levels.
int signSteps(const DTreeComparisonSharpness& s) { return s.gRep + s.fRep; }

// "at 7 sign steps a comparison instead of 6 (3 more levels, and as much more time a
// comparison)", or "at the same 6 sign steps a comparison" where the grid costs nothing.
std::string costOf(const DTreeComparisonSharpness& finer, const DTreeComparisonSharpness& start)
{
  // A finer grid need not cost more: the step counts are whole numbers, so the same gRep and fRep
  // may be sharp enough for both grids.
  const int more = signSteps(finer) - signSteps(start);
  if (more <= 0)
    return "at the same " + std::to_string(signSteps(finer)) + " sign steps a comparison";
  return "at " + std::to_string(signSteps(finer)) + " sign steps a comparison instead of " +
         std::to_string(signSteps(start)) + " (" + std::to_string(3 * more) +
         " more levels, and as much more time a comparison)";
}

} // namespace

// Appends the batch and studies all samples again, the earlier ones included, since a grid that
// moves none of the old samples may still move a new one. The merged tensor and the study are
// built aside and moved into the members last, so an exception on the way leaves the earlier
// record and study together.
void XGBoostPlain::recordValueRanges(const Inputs& inputs)
{
  if (isFitMode())
    throw std::runtime_error(callName("XGBoostPlain::recordValueRanges") +
                             ": a model in fit mode holds no trees to compare a sample batch "
                             "with");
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
  // An earlier refusal concerned the grid of the previous study, so it no longer applies.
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
  // A default-constructed tensor stands for no record, which the order tells apart from a batch of
  // samples by features.
  return recorded.order() == 2 ? recorded.getDimSize(0) : 0;
}

bool XGBoostPlain::mayChooseGrid() const
{
  if (!isBinned() || !featuresManager->areRangesFromThresholds())
    return false;
  const PlainModelHyperParams& hp = getHyperParams();
  // Once compile has chosen a grid the scale target is no longer the default, so the flag is what
  // keeps that grid open to a new choice. Without it a second compile would take the chosen grid
  // for one the user set.
  return gridChosen ||
         (hp.featuresScaleTarget() == DEFAULT_SCALE_TARGET && hp.featuresBinSize() == DEFAULT_BIN_SIZE);
}

PlainModelHyperParams XGBoostPlain::startingGrid() const
{
  PlainModelHyperParams hp = getHyperParams();
  // Only the scale target is reset, as it is the one setting compile changes. Each study thus
  // begins from the same grid instead of refining its own earlier choice.
  if (gridChosen)
    hp.setDouble("featuresScaleTarget", DEFAULT_SCALE_TARGET);
  return hp;
}

// Tries each grid by actually mapping the trees with it, because the report and the sharpness are
// read from the live mapping. From the default target of 500 the doublings run 1000, 2000 and so
// on to 512000, at most ten trials. The hyper-parameters themselves are not replaced here, only
// the mapping.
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
    // When the starting grid moves no sample the loop body never runs and finerTarget stays 0,
    // meaning that nothing finer is needed; callers tell this from "none found" by looking at
    // atStart.samplesMoved.
    for (double target = 2 * res.startTarget;
         res.atStart.samplesMoved > 0 && target <= MAX_CHOSEN_SCALE_TARGET; target *= 2) {
      trial.setDouble("featuresScaleTarget", target);
      setMapping(trial);
      const BinningReport r = binningReport(x);
      // Targets only grow, so the first grid that moves none is the coarsest of those tried.
      if (r.samplesMoved == 0) {
        res.finerTarget = target;
        res.finerSharpness = getComparisonSharpness();
        break;
      }
      // The trade a user may take where no grid moves none: fewer samples moved.
      if (r.samplesMoved < (res.fewerTarget > 0 ? res.atFewer : res.atStart).samplesMoved) {
        // The strict comparison keeps the coarser grid on a tie: if the start moves 9 samples,
        // 1000 moves 4 and 2000 also moves 4, then 1000 is kept.
        res.fewerTarget = target;
        res.atFewer = r;
        res.fewerSharpness = getComparisonSharpness();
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
  // Copies for the rollback below: the mapping, the hyper-parameters and the flag must go back
  // together, or the model would describe a grid it does not use.
  const PlainModelHyperParams entry = getHyperParams();
  const bool chosenBefore = gridChosen;
  const PlainModelHyperParams start = startingGrid();
  PlainModelHyperParams finer = start;
  // The target may be 0 here, when the study found no such grid; this copy is used only if refine
  // holds.
  finer.setDouble("featuresScaleTarget", study.finerTarget);
  const bool refine = study.atStart.samplesMoved > 0 && study.finerTarget > 0;
  try {
    // The mapping is set before the search is called, so that the search sees the comparisons of
    // the grid on trial. Without refinement this returns to the default grid, which also undoes a
    // grid chosen for an earlier record.
    setMapping(refine ? finer : start);
    const bool found = refine && searchFinds();
    if (refine && !found)
      setMapping(start);
    // The hyper-parameters follow only once the mapping is settled, so both name the same grid.
    replaceHyperParams(found ? finer : start);
    gridChosen = found;
    // Remembered for the compile warning, which then explains why a grid that moves none of the
    // samples is not in use.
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
  // This text is non-empty only when no samples are recorded, so it never competes with the
  // messages about a record below.
  if (const std::string unsaid = unsaidBinningWarning(); !unsaid.empty()) {
    binningSaid = true;
    warn(WarningKind::PRECISION, "HeModel::compile", unsaid);
    return;
  }
  const GridStudy& s = study;
  if (getNumRecordedSamples() == 0 || s.atStart.samplesMoved == 0)
    return;
  const double binSize = featuresManager->getFeaturesBinSize();
  const int more = signSteps(s.finerSharpness) - signSteps(s.startSharpness);
  std::ostringstream out;
  // The chosen grid moves no recorded sample, so what is left to report is its cost, hence the
  // PERFORMANCE kind. With bin size 4, going from target 500 to 1000 reads as 125 and 250 bins a
  // feature.
  if (gridChosen) {
    out << "XGBoostPlain: binning into the default grid (" << s.startTarget / binSize
        << " bins a feature) would move the margins of " << s.atStart.samplesMoved << " of the "
        << s.atStart.numSamples << " samples recorded from xgboost's, by up to "
        << s.atStart.largestMarginChange << "; compile chose " << callName("featuresScaleTarget")
        << " " << s.finerTarget << " (" << s.finerTarget / binSize
        << " bins a feature), on which binning moves none of them: their encrypted margins keep "
           "within margin_error_bound ("
        << marginErrorBound << ") of the plain ones. Its comparisons take ";
    if (more > 0)
      out << signSteps(s.finerSharpness) << " sign steps instead of "
          << signSteps(s.startSharpness) << " (grep " << s.finerSharpness.gRep << ", frep "
          << s.finerSharpness.fRep << "): " << 3 * more
          << " more levels, and as much more time a comparison";
    else
      out << "the same " << signSteps(s.finerSharpness) << " sign steps (grep "
          << s.finerSharpness.gRep << ", frep " << s.finerSharpness.fRep << ")";
    out << "; store_thresholds compares exactly";
    warn(WarningKind::PERFORMANCE, "HeModel::compile", out.str());
    return;
  }
  // Reported afresh on the mapping now in place, since the study describes its trial grids and not
  // necessarily the one the model ends up with.
  const BinningReport r = binningReport(recorded);
  if (r.samplesMoved == 0)
    return;
  out << describeBinningMoves(r, "samples recorded") << ". For the other samples the "
      << "encrypted margins keep within margin_error_bound (" << marginErrorBound
      << ") of the plain ones. ";
  // Zero here means the search ran out of grids, as samples are known to move at the start. The
  // limit reads as 128000 bins for bin size 4, and the grid that moves fewest samples is offered
  // if one beat the start.
  if (s.finerTarget == 0) {
    out << "No grid of up to " << MAX_CHOSEN_SCALE_TARGET / binSize
        << " bins a feature moves none of these samples: store the thresholds";
    if (s.fewerTarget > 0)
      out << ", or take " << callName("featuresScaleTarget") << " " << s.fewerTarget << " ("
          << s.fewerTarget / binSize << " bins a feature), which moves "
          << s.atFewer.samplesMoved << " of them instead of " << s.atStart.samplesMoved
          << ", by up to " << s.atFewer.largestMarginChange << ", "
          << costOf(s.fewerSharpness, s.startSharpness);
  } else {
    // A grid that moves none exists but is not in use: either the search refused it, or the user
    // set a mapping that compile must not replace. The ending names which.
    out << callName("featuresScaleTarget") << " " << s.finerTarget << " (" << s.finerTarget / binSize
        << " bins a feature) moves none of them, " << costOf(s.finerSharpness, s.startSharpness)
        << (gridRefused      ? ", but compile found no profile for its depth within the run "
                               "requirements and the memory available, and keeps the default grid"
            : mayChooseGrid() ? ""
                              : "; compile keeps the mapping that was set");
  }
  warn(WarningKind::PRECISION, "HeModel::compile", out.str());
}

std::string XGBoostPlain::unsaidBinningWarning() const
{
  if (getNumRecordedSamples() != 0 || isFitMode() || !isBinned() ||
      !featuresManager->areRangesFromThresholds())
    return "";
  const double bound = getBinningMarginBound();
  // Written as a negation so that a NaN bound is turned away along with 0, the bound of trees
  // whose leaves all hold one value.
  if (!(bound > 0))
    return "";
  std::ostringstream out;
  out << "XGBoostPlain: " << describeBinning()
      << " may move an encrypted margin from xgboost's by up to binning_margin_bound (" << bound
      << "), where margin_error_bound (" << marginErrorBound
      << ") holds only for the samples binning does not move; the plain prediction gives "
         "xgboost's margins, so nothing else says which samples move. A sample batch recorded "
         "before compiling (record_value_ranges) has compile name the samples binning moves and "
         "choose the coarsest grid that moves none, at a sign step (3 levels) a comparison for "
         "each 4 times the bins; stored thresholds (store_thresholds) compare exactly, at the "
         "depth of the comparisons, the client's encoder then holding every threshold of the "
         "model; a finer grid (features_scale_target) moves fewer samples, each 4 times the "
         "bins costing about one more sign step (3 levels) a comparison";
  return out.str();
}

void XGBoostPlain::warnAtEncode() const
{
  if (binningSaid)
    return;
  const std::string text = unsaidBinningWarning();
  if (text.empty())
    return;
  // Set only when there is something to say, so an encode that finds no reason to warn leaves a
  // later one free to do so.
  binningSaid = true;
  warn(WarningKind::PRECISION, "HeModel::encode", text);
}

} // namespace norvanta
