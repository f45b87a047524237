/*
 * Counts encrypted column values into equal-width bins by comparing each value with every bin edge
 * through an approximated sign. Settings come first through init, then setMetadata checks them
 * against the columns and empties the output, then addData adds one chunk at a time to the counts
 * that compute hands out. Both early steps refuse settings whose signs blur more than half a bin,
 * by setting signReach against binWidth. Columns with two plain bounds get their edges and scale
 * in the clear, the others from the metadata's encrypted limits, which works for a single chunk
 * only. Each step does its checks and fallible work before it replaces stored state.
 */
#include "norvanta/ai/statistic/Histogram.h"

#include "norvanta/ai/statistic/ColMetadata.h"
#include "norvanta/ai/statistic/StatisticMemory.h"
#include "norvanta/ai/statistic/StatisticSettings.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/SignOptimizer.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/Warnings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace norvanta {

namespace {

// `side` is "lower" or "upper".
std::map<std::string, double> readBounds(const nlohmann::json& params, const std::string& side)
{
  const std::string key = side + "_bounds";
  std::map<std::string, double> bounds;
  // An absent key gives an empty map, so leaving the bounds out of a later configuration removes
  // the earlier ones.
  if (params.contains(key))
    for (const auto& item : statisticColumnMap("Histogram", key, params.at(key)).items())
      bounds[item.key()] = statisticFiniteNumber(
          "Histogram", "the " + side + " bound of column " + item.key(), item.value());
  return bounds;
}

std::string formatBound(double v)
{
  // %g turns to exponents for large values, so 1e300 prints as "1e+300" and the length stays far
  // below the buffer's 64 characters.
  char formatted[64];
  std::snprintf(formatted, sizeof(formatted), "%g", v);
  return formatted;
}

std::string formatShare(double v)
{
  // Two significant digits: a share of 0.0489 prints as 0.049.
  char formatted[64];
  std::snprintf(formatted, sizeof(formatted), "%.2g", v);
  return formatted;
}

std::string formatReach(double v)
{
  char formatted[64];
  std::snprintf(formatted, sizeof(formatted), "%.3g", v);
  return formatted;
}

int readCount(const nlohmann::json& params, const char* key, int current, int min)
{
  // An omitted count keeps its present value rather than returning to the default, unlike the
  // bounds, which are replaced at every call.
  return params.contains(key) ? statisticCount("Histogram", key, params.at(key), min) : current;
}

// The steps counted in signReach: more only sharpen the sign, so fewer give a reach
// at least as wide; a count beyond them gives no context's depth anyway.
constexpr int MAX_COUNTED_STEPS = 64;

} // namespace

Histogram::Histogram(const HeContext& he)
    : Statistic(he), output(std::make_shared<HistogramOutput>(he))
{}

Histogram::~Histogram() = default;

double Histogram::signReach(int gRep, int fRep)
{
  // Both counts are clamped because the loop below evaluates the whole sign at every sample; a
  // "grep" of 100 is measured as 64.
  const int g = std::min(gRep, MAX_COUNTED_STEPS);
  const int f = std::min(fRep, MAX_COUNTED_STEPS);
  // Down from the top of the sign's range in steps of 1/64 of an octave: the first
  // point off by more than a quarter bounds the reach (below it the sign falls to 0.5).
  for (int k = 0; k < 64 * 1000; ++k) {
    // For positive x the sign should be 1, so a result outside [0.5, 1.5] ends the search. The
    // comparison is negated so that a NaN ends it too. The last sample lies near 2^-1000, still a
    // normal double, so x never becomes 0.
    const double x = std::exp2(-k / 64.0);
    if (!(std::abs(1 - SignOptimizer::sign(x, g, f)) / 2 <= 0.25))
      return x + EDGE_SHIFT;
  }
  // Reached only when the sign was close enough at every sampled point; the shift off the edge
  // then remains as the whole reach.
  return EDGE_SHIFT;
}

double Histogram::binWidth(const std::string& name, int bins) const
{
  // Without bounds the column's limits lie 1 apart on the sign's scale, so 5 bins are 0.2 wide
  // each.
  if (!hasBounds(name))
    return 1.0 / bins;
  const double lower = lowerBounds.at(name);
  const double upper = upperBounds.at(name);
  // The width in the column's own units times the scale that multiplyByScale applies to the
  // differences. The two must use the same scale, or the reach would be compared with a width that
  // the signs never see.
  return (upper - lower) / bins * ColMetadata::getScaleForHistogram(lower, upper);
}

// Tries larger "grep" values only and keeps "frep" as configured: with a "grep" of 3 it looks at 4
// to 35. The whole range is searched for a sharp result first, and only then for one that merely
// separates the bins, in which case the message also tells the remaining share.
std::string Histogram::sharperGRep(double width) const
{
  // The least grep that brings the reach below SHARP_SHARE of a bin, else below half.
  for (double target : {SHARP_SHARE, 0.5})
    for (int g = gRep + 1; g <= gRep + MAX_COUNTED_STEPS / 2; ++g) {
      const double share = signReach(g, fRep) / width;
      if (share < target)
        return "\"grep\" " + std::to_string(g) + " with \"frep\" " + std::to_string(fRep) +
               (share < SHARP_SHARE ? "" : " (" + formatShare(share) + " of a bin's width)") +
               " separates them";
    }
  return "no number of sign steps separates them, fewer bins do";
}

void Histogram::verifySeparation(const std::vector<std::string>& columns,
                                 const std::string& failure,
                                 const std::map<std::string, double>& scaleErrors) const
{
  // The reach depends on the sign steps alone, so one value serves all columns; only the bin width
  // and the scale's noise differ between them.
  const double reach = signReach(gRep, fRep);
  std::vector<std::string> unbounded;
  for (const std::string& name : columns) {
    const double width = binWidth(name, numBins);
    const auto error = scaleErrors.find(name);
    // A column missing from the map counts as free of noise, which covers columns with bounds and
    // contexts without the secret key.
    const double moved = error == scaleErrors.end() ? 0 : error->second;
    // From half a bin on, the blurred zones of a bin's two edges meet and no value is sure of its
    // bin. With 5 bins of width 0.2 the limit for reach and noise together is 0.1.
    if (!((reach + moved) / width >= 0.5))
      continue;
    // The sign steps alone would do here, so the noise tips the balance. It gets a message of its
    // own because the advice differs: move the values or give bounds, not more sign steps.
    if (!hasBounds(name) && reach / width < 0.5)
      throw std::invalid_argument(
          failure + "the encryption noise of the metadata's scale of column " + name +
          " moves its values by up to " + formatShare(moved / width) + " of a bin's width (the "
          "scale, 1 / the distance of its limits, decrypts with a relative error of up to " +
          formatShare(moved) + ", its limits lying far apart beside the noise), so its " +
          std::to_string(numBins) + " bins cannot be told apart. Bring the column's values "
          "nearer 0 before they are encrypted (subtract about their mean), or give it bounds, "
          "which are scaled in the clear.");
    if (!hasBounds(name)) {
      // Collected rather than thrown at once: all columns without bounds share the bin width 1 /
      // numBins, so one message after the loop names them together.
      unbounded.push_back(name);
      continue;
    }
    const double lower = lowerBounds.at(name);
    const double upper = upperBounds.at(name);
    const double scale = ColMetadata::getScaleForHistogram(lower, upper);
    // Dividing the reach by the scale brings it back to the column's units: a reach of 0.02 at a
    // scale of 0.1 is reported as 0.2.
    throw std::invalid_argument(
        failure + "\"grep\" " + std::to_string(gRep) + " and \"frep\" " +
        std::to_string(fRep) + " cannot separate the " + std::to_string(numBins) +
        " bins of column " + name + ": between its bounds " + formatBound(lower) + " and " +
        formatBound(upper) + " a bin is " + formatBound((upper - lower) / numBins) +
        " wide, while a value within " + formatReach(reach / scale) +
        " of a bin edge may be counted in the neighbouring bin; " + sharperGRep(width) + ".");
  }
  if (!unbounded.empty())
    throw std::invalid_argument(
        failure + "\"grep\" " + std::to_string(gRep) + " and \"frep\" " +
        std::to_string(fRep) + " cannot separate the " + std::to_string(numBins) +
        " bins of the columns without bounds (" + shortList(unbounded) +
        "): a value within " + formatShare(reach * numBins) +
        " of a bin's width of a bin edge may be counted in the neighbouring bin; " +
        sharperGRep(1.0 / numBins) + ".");
}

void Histogram::verifyBoundsEncodable(const std::vector<std::string>& columns) const
{
  const std::string failure = "Histogram initialization failed: ";
  for (const std::string& name : columns) {
    // Both lookups throw for a column that lacks a bound, so callers pass only names found in both
    // maps.
    const double lower = lowerBounds.at(name);
    const double upper = upperBounds.at(name);
    const double scale = ColMetadata::getScaleForHistogram(lower, upper);
    // Two finite bounds can still be too far apart: from -1e308 to 1e308 the difference overflows
    // to infinity. The scale is tested as well because it multiplies every difference later on.
    if (!std::isfinite((upper - lower) / numBins) || !(scale > 0 && std::isfinite(scale)))
      throw std::invalid_argument(failure + "the bounds " + formatBound(lower) + " and " +
                                  formatBound(upper) + " of column " + name +
                                  " lie further apart than a double holds: their bins' width "
                                  "or the scale that brings them within the sign steps' reach "
                                  "is not a finite number.");
    // The edges are encrypted at the top chain index, as addData does.
    const auto [l, u] = edgeValues(lower, upper);
    // A trial encoding whose result is thrown away. It uses the same edges, shape and chain index
    // as the encryption in addData, so bounds too large for the context are refused at
    // configuration and not at the first chunk.
    PTileTensor encoded(he);
    try {
      TTEncoder enc(he, NONE);
      enc.encode(encoded, edgeShape(), l, -1);
      enc.encode(encoded, edgeShape(), u, -1);
    } catch (const std::invalid_argument& e) {
      // The edges run from one bound to the other, so the bound of larger magnitude is the one to
      // name: for -500 and 20 that is the lower one. At equal magnitude the upper is named.
      const bool upperLarger = std::abs(upper) >= std::abs(lower);
      throw std::invalid_argument(
          failure + "the " + (upperLarger ? "upper" : "lower") + " bound " +
          formatBound(upperLarger ? upper : lower) + " of column " + name +
          " cannot be encoded on this context, whose modulus holds no bin edge so large: " +
          e.what());
    }
  }
}

void Histogram::warnOfBluntBins(const std::vector<std::string>& columns,
                                const std::map<std::string, double>& scaleErrors) const
{
  const double reach = signReach(gRep, fRep);
  std::vector<std::string> unbounded, parts;
  // Tracks the narrowest bin among the columns warned of. The advice is worked out for that bin,
  // since steps that are sharp enough there are sharp enough for the wider ones.
  double narrowest = 1;
  for (const std::string& name : columns) {
    const double width = binWidth(name, numBins);
    const auto error = scaleErrors.find(name);
    const double moved = error == scaleErrors.end() ? 0 : error->second;
    // Warns above 0.05 of a bin; verifySeparation has already refused anything from 0.5 on.
    if (!((reach + moved) / width > SHARP_SHARE))
      continue;
    narrowest = std::min(narrowest, width);
    // The noise is spelled out only where it exceeds 0.005 of a bin's width. Columns below that
    // join the common entry for those without bounds, as they differ by next to nothing.
    if (hasBounds(name))
      parts.push_back(formatShare(reach / width) + " for column " + name);
    else if (moved / width > SHARP_SHARE / 10)
      parts.push_back(formatShare((reach + moved) / width) + " for column " + name +
                      " (its metadata's scale decrypts with a relative error of up to " +
                      formatShare(moved) + " in the encryption noise)");
    else
      unbounded.push_back(name);
  }
  // One entry covers them all, put first in the list. The reach times the number of bins is the
  // reach over a width of 1 / numBins: 0.02 with 5 bins gives 0.1.
  if (!unbounded.empty())
    parts.insert(parts.begin(), formatShare(reach * numBins) +
                                    " for the columns without bounds (" + shortList(unbounded) +
                                    ")");
  if (parts.empty())
    return;
  std::string list;
  for (size_t i = 0; i < parts.size(); ++i)
    list += (i == 0 ? "" : ", ") + parts[i];
  // The fallback when the search below finds nothing. EDGE_SHIFT is part of every reach, so it
  // sets a floor: on a bin 0.2 wide, 1/4096 is about 0.0012 of its width.
  std::string advice = "; more sign steps cannot narrow it below " +
                       formatShare(EDGE_SHIFT / narrowest) + ", fewer bins can";
  for (int g = gRep + 1; g <= gRep + MAX_COUNTED_STEPS / 2; ++g)
    if (signReach(g, fRep) / narrowest <= SHARP_SHARE) {
      advice = "; \"grep\" " + std::to_string(g) + " with \"frep\" " + std::to_string(fRep) +
               " narrows it to " + formatShare(SHARP_SHARE) + " or less";
      break;
    }
  warn(WarningKind::PRECISION, "Histogram",
       "with \"grep\" " + std::to_string(gRep) + " and \"frep\" " + std::to_string(fRep) +
           " a value near a bin edge may be counted in the neighbouring bin, within this "
           "share of a bin's width: " + list + advice + ".");
}

void Histogram::init(const nlohmann::json& params)
{
  // Without usable settings the bounds are dropped, while the bin count and the sign steps stay as
  // they were.
  if (!statisticSettingsGiven("Histogram", getTypeName(), params)) {
    lowerBounds.clear();
    upperBounds.clear();
    return;
  }
  verifySettingKeys("Histogram", getTypeName(), params,
                    {"bins", "frep", "grep", "lower_bounds", "upper_bounds"}, false);
  // A sign takes both kinds of step: the g steps alone leave every value up to an eighth
  // off, which chunks sharing a slot add up, and the f steps alone reach several times
  // wider than g and f steps of the same depth.
  const int newGRep = readCount(params, "grep", gRep, 1);
  const int newFRep = readCount(params, "frep", fRep, 1);
  std::map<std::string, double> lower = readBounds(params, "lower");
  std::map<std::string, double> upper = readBounds(params, "upper");
  // Half-given bounds are gathered for a single warning and do not stop the configuration, whereas
  // a pair in the wrong order throws. Equal bounds throw too, as their bins would have no width.
  std::vector<std::string> oneSided;
  for (const auto& [name, l] : lower) {
    const auto it = upper.find(name);
    if (it == upper.end())
      oneSided.push_back(name + " has a \"lower_bounds\" entry but no \"upper_bounds\" one");
    else if (!(l < it->second))
      throw std::invalid_argument("Histogram initialization failed: the lower bound " +
                                  formatBound(l) + " of column " + name +
                                  " must be finite and lie below its upper bound " +
                                  formatBound(it->second) + ".");
  }
  for (const auto& [name, u] : upper)
    if (!lower.count(name))
      oneSided.push_back(name + " has an \"upper_bounds\" entry but no \"lower_bounds\" one");
  const int newBins = readCount(params, "bins", numBins, 1);
  // Checked as configured, on a copy, so that a refusal leaves this one as it was.
  Histogram configured(he);
  // The verify methods read the members, so the candidate settings have to be placed in an object
  // before they can be checked.
  configured.gRep = newGRep;
  configured.fRep = newFRep;
  configured.numBins = newBins;
  configured.lowerBounds = lower;
  configured.upperBounds = upper;
  // Only columns with both bounds can be checked here; the others span limits that become known
  // with the metadata, and verifyMetadata checks them then.
  std::vector<std::string> bounded;
  for (const auto& [name, l] : lower)
    if (upper.count(name))
      bounded.push_back(name);
  // Comes before verifySeparation, which divides by the bin width and the scale and so relies on
  // both being finite.
  configured.verifyBoundsEncodable(bounded);
  configured.verifySeparation(bounded, "Histogram initialization failed: ");
  if (!oneSided.empty()) {
    std::string list;
    for (size_t i = 0; i < oneSided.size(); ++i)
      list += (i == 0 ? "" : "; ") + oneSided[i];
    warn(WarningKind::DATA, "Histogram",
         "column " + list + ": a column's bounds are used only when both are given, so its "
         "bins span the limits that its metadata holds, as without bounds.");
  }
  // The settings are stored last, after every check has passed. The metadata and the running
  // counts are left alone, so init belongs before setMetadata, whose checks and empty output go
  // with the settings of that moment.
  gRep = newGRep;
  fRep = newFRep;
  lowerBounds = std::move(lower);
  upperBounds = std::move(upper);
  numBins = newBins;
}

void Histogram::verifyMetadata(const AnalysisMetadata& newMetadata) const
{
  Statistic::verifyMetadata(newMetadata);
  const uint64_t m = newMetadata.getColumnNames().size();
  // The memory check below sizes a tile by the sum of column 0, which needs at least one column.
  if (m == 0)
    return;
  // A tile per bin: per column the counts kept and those of the chunk being added,
  // and for one column at a time its edges and signs.
  const uint64_t bins = static_cast<uint64_t>(numBins);
  // With 5 bins and 10 columns this asks for 2 * 5 * 10 + 5 * 5 = 125 tiles. The bin count was
  // widened to 64 bits beforehand so that the product is not formed in int.
  StatisticMemory::verifyFits(callName("Histogram::setMetadata") + "()",
                              "the " + std::to_string(bins) + " bins of " + std::to_string(m) +
                                  " columns",
                              2 * bins * m + 5 * bins,
                              StatisticMemory::tileBytes(he, newMetadata.getSum(0)),
                              MemoryBudget::available(he.getLibraryName()));
  verifySeparation(newMetadata.getColumnNames(),
                   callName("Histogram::setMetadata") + "() failed: ", scaleErrors(newMetadata));
  verifyValuesWithinReach(newMetadata);
}

std::map<std::string, double> Histogram::scaleErrors(const AnalysisMetadata& md) const
{
  // Only the key's holder can read the scales.
  std::map<std::string, double> errors;
  if (!he.hasSecretKey())
    return errors;
  const std::vector<std::string>& names = md.getColumnNames();
  const Encoder enc(he);
  for (size_t i = 0; i < names.size(); ++i) {
    // Columns with bounds are multiplied by a plain scale, so no noise of an encrypted scale
    // reaches them.
    if (hasBounds(names[i]))
      continue;
    const int c = static_cast<int>(i);
    // Every slot holds the limits and the scale, each with a noise of its own, and meets
    // the values of its rows.
    const std::vector<double> lower =
        enc.decryptDecodeDouble(md.getHistogramLimit(c, 0).getTileByFlatIndex(0));
    const std::vector<double> upper =
        enc.decryptDecodeDouble(md.getHistogramLimit(c, 1).getTileByFlatIndex(0));
    const std::vector<double> scale =
        enc.decryptDecodeDouble(md.getScaleForHistogram(c).getTileByFlatIndex(0));
    // A value's place on the sign's scale, (value - lower) scale, lies within [0, 1]:
    // the scale's relative error moves it by up to as much.
    double error = 0;
    for (size_t k = 0; k < scale.size(); ++k) {
      // An exact scale times the distance of the limits gives 1. Limits of 0 and 10 with a scale
      // that decrypts to 0.1001 give 1.001, an error of 0.001, which is 0.005 of a bin when there
      // are 5.
      const double e = std::fabs(scale[k] * (upper[k] - lower[k]) - 1);
      // The largest error of all slots counts. A NaN or infinite one becomes infinity, which later
      // slots cannot lower and which verifySeparation refuses.
      error = std::isfinite(e) ? std::max(error, e) : std::numeric_limits<double>::infinity();
    }
    errors[names[i]] = error;
  }
  return errors;
}

void Histogram::verifyValuesWithinReach(const AnalysisMetadata& md) const
{
  // Only the key's holder can read the limits; the metadata's limits are those of its
  // first chunk.
  if (!he.hasSecretKey())
    return;
  const std::vector<std::string>& names = md.getColumnNames();
  const TTEncoder enc(he, NONE);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (!hasBounds(name))
      continue;
    const double lower = lowerBounds.at(name);
    const double upper = upperBounds.at(name);
    // The sign steps take differences within [-1, 1]: (value - edge) scale + EDGE_SHIFT for
    // every edge.
    const double span = (1 - EDGE_SHIFT) / ColMetadata::getScaleForHistogram(lower, upper);
    const double reachLow = upper - span, reachHigh = lower + span;
    const double limitLow = enc.decryptDecodeDouble(md.getHistogramLimit(static_cast<int>(i), 0))
                                .at(0, 0);
    const double limitHigh =
        enc.decryptDecodeDouble(md.getHistogramLimit(static_cast<int>(i), 1)).at(0, 0);
    // The limits widen the values by 5% of their size (ColMetadata::getHistogramLimit).
    const double low = limitLow / (limitLow >= 0 ? 0.95 : 1.05);
    const double high = limitHigh / (limitHigh >= 0 ? 1.05 : 0.95);
    if (low >= reachLow && high <= reachHigh)
      continue;
    throw std::invalid_argument(
        callName("Histogram::setMetadata") + "() failed: the values of column " + name +
        (md.getNumChunks() > 1 ? " in the metadata's first chunk" : std::string()) +
        " lie between " + formatBound(low) + " and " + formatBound(high) +
        " (its metadata's limits, " + formatBound(limitLow) + " and " + formatBound(limitHigh) +
        ", widen them by 5%), while with its bounds " + formatBound(lower) + " and " +
        formatBound(upper) + " the sign steps take values from " + formatBound(reachLow) +
        " to " + formatBound(reachHigh) + " only: a value outside the bounds is counted in no "
        "bin, but one beyond that reach would be counted wrongly. Give column " + name +
        " bounds that hold its values, such as " + formatBound(std::min(lower, low)) + " and " +
        formatBound(std::max(upper, high)) + ", or none, so that its bins span its limits.");
  }
}

void Histogram::setMetadata(const AnalysisMetadata& newMetadata)
{
  // Runs before the warnings, so that refused metadata raises its error without them and leaves
  // the stored state alone.
  verifyMetadata(newMetadata);
  const std::vector<std::string>& names = newMetadata.getColumnNames();
  // With no columns at all, every configured bound would be reported as belonging to an unknown
  // column.
  if (!names.empty()) {
    warnOfUnknownColumns("Histogram", "lower_bounds", lowerBounds, names);
    warnOfUnknownColumns("Histogram", "upper_bounds", upperBounds, names);
    warnOfBluntBins(names, scaleErrors(newMetadata));
  }
  Statistic::setMetadata(newMetadata);
  // Has to follow the base call, since it takes the column names from the stored metadata.
  initializeEmptyOutput();
}

void Histogram::initializeEmptyOutput()
{
  const std::vector<std::string>& names = metadata.getColumnNames();
  // The output object is refilled in place, never exchanged, so a result obtained earlier from
  // compute is emptied too. The fresh bins hold no packed counts, which is how addData recognises
  // the first chunk.
  output->histograms.assign(names.size(), HistogramBins(he));
  output->columnNames = names;
  output->rows = rowCounts();
}

int Histogram::getRequiredDepth(const std::vector<std::string>& columns) const
{
  // One column without both bounds is enough for the larger depth, as all columns come from the
  // same chunk and the costliest path decides.
  bool allBounded = !lowerBounds.empty() && !upperBounds.empty();
  for (const std::string& name : columns)
    allBounded = allBounded && hasBounds(name);
  return (allBounded ? DEPTH_WITH_BOUNDS : DEPTH_WITHOUT_BOUNDS) +
         TTFunctionEvaluator::signDepth(gRep, fRep);
}

bool Histogram::hasBounds(const std::string& name) const
{
  return lowerBounds.count(name) > 0 && upperBounds.count(name) > 0;
}

void Histogram::verifyLimitsAvailable(const AnalysisMetadata& md, const std::string& name) const
{
  // The metadata's limits describe its first chunk only.
  if (!hasBounds(name) && md.getNumChunks() > 1)
    throw std::runtime_error(
        "The lower and upper bounds on column " + name +
        " are not fully provided. Computing a histogram on more than one chunk of data "
        "requires providing lower and upper bounds on all of the histogram columns.");
}

void Histogram::getHistogramBins(CTileTensor& lowerLimits, CTileTensor& upperLimits,
                                 const AnalysisMetadata& md, int column) const
{
  const std::string& name = md.getColumnNames().at(column);
  if (hasBounds(name)) {
    getHistogramBins(lowerLimits, upperLimits, edgeShape(), lowerBounds.at(name),
                     upperBounds.at(name));
    return;
  }
  // Repeated here although verifyData checks it as well, because this method is public and can be
  // called without addData.
  verifyLimitsAvailable(md, name);
  getHistogramBins(lowerLimits, upperLimits, md.getHistogramLimit(column, 0),
                   md.getHistogramLimit(column, 1));
}

std::pair<DoubleTensor, DoubleTensor> Histogram::edgeValues(double lower, double upper) const
{
  // From 0 to 10 with 5 bins the step is 2, giving lower edges 0, 2, 4, 6, 8 and upper edges 2, 4,
  // 6, 8, 10. As the edges are summed up, the last may miss the upper bound by rounding: ten steps
  // of 0.1 end at 0.9999999999999999.
  const double w = (upper - lower) / numBins;
  DoubleTensor l({1, numBins});
  DoubleTensor u({1, numBins});
  double c = lower;
  for (int j = 0; j < numBins; ++j) {
    l.at(0, j) = c;
    // Accumulating keeps each upper edge equal to the next lower edge.
    c = c + w;
    u.at(0, j) = c;
  }
  return {std::move(l), std::move(u)};
}

TTShape Histogram::edgeShape() const
{
  const int slots = he.slotCount();
  TTShape shape({slots, 1});
  shape.setOriginalSizes({1, numBins});
  // Each edge fills all slots of its tile, so one subtraction compares a whole tile of rows with
  // it.
  shape.getDim(0).setNumDuplicated(slots);
  return shape;
}

void Histogram::getHistogramBins(CTileTensor& lowerLimits, CTileTensor& upperLimits,
                                 const TTShape& shape, double lower, double upper) const
{
  const auto [l, u] = edgeValues(lower, upper);
  TTEncoder enc(he, NONE);
  enc.encodeEncrypt(lowerLimits, shape, l, -1);
  enc.encodeEncrypt(upperLimits, shape, u, -1);
}

void Histogram::getHistogramBins(CTileTensor& lowerLimits, CTileTensor& upperLimits,
                                 const CTileTensor& lowerLimit,
                                 const CTileTensor& upperLimit) const
{
  // The bin width is worked out under encryption, since the limits are not known in the clear.
  CTileTensor w = upperLimit.getSub(lowerLimit);
  w.multiplyScalar(1.0 / numBins);
  CTileTensor c = lowerLimit;
  // The multiplication left the width at a lower chain index than the limit; the running edge is
  // brought to it so that the two can be added.
  c.setChainIndex(w.getChainIndex());
  std::vector<CTileTensor> ls, us;
  for (int j = 0; j < numBins; ++j) {
    // The same running edge is stored as the upper edge of one bin and the lower edge of the next.
    // addData relies on this when it uses the next lower edge as a bin's end.
    ls.push_back(c);
    c.add(w);
    us.push_back(c);
  }
  lowerLimits = CTileTensor::combineAlongDim(ls, 1);
  upperLimits = CTileTensor::combineAlongDim(us, 1);
}

void Histogram::multiplyByScale(CTileTensor& differences, const AnalysisMetadata& md,
                                int column) const
{
  const std::string& name = md.getColumnNames().at(column);
  // Plain bounds cost a multiplication by a number, the metadata's scale one between ciphertexts,
  // which is part of why the depth without bounds is larger.
  if (hasBounds(name))
    differences.multiplyScalar(
        ColMetadata::getScaleForHistogram(lowerBounds.at(name), upperBounds.at(name)));
  else
    differences.multiply(md.getScaleForHistogram(column));
}

void Histogram::verifyData(const CTileTensor& data) const
{
  Statistic::verifyData(data);
  // A missing bound is reported before any column counts the chunk.
  for (const std::string& name : metadata.getColumnNames())
    verifyLimitsAvailable(metadata, name);
}

CTileTensor Histogram::asCounts(const CTileTensor& summed) const
{
  // Chunks of different row counts leave different original sizes along the rows;
  // every slot past the rows holds 0, so one full-tile layout fits all chunks.
  const int slots = he.slotCount();
  // Expects one tile per bin, that is, rows already summed into a single tile. Declaring all slots
  // as rows makes the layout the same for a chunk of 10 rows and a full one, so their counts can
  // be added.
  TTShape shape({slots, 1});
  shape.setOriginalSizes({slots, numBins});
  std::vector<CTile> tiles;
  for (int j = 0; j < numBins; ++j)
    tiles.push_back(summed.getTileByFlatIndex(j));
  return CTileTensor::internalCreateFromCTileVector(he, shape, tiles);
}

void Histogram::addData(const CTileTensor& data)
{
  verifyData(data);
  const int m = static_cast<int>(metadata.getColumnNames().size());

  TTFunctionEvaluator fe(he);
  // The new bins of all columns are built aside, so an exception at a later column leaves no
  // column counted ahead of the others.
  std::vector<HistogramBins> updated;
  updated.reserve(m);
  for (int i = 0; i < m; ++i) {
    HistogramBins b(he);
    getHistogramBins(b.lowerLimits, b.upperLimits, metadata, i);
    const CTileTensor col = data.getSlice(1, i, 1);

    // Bin j holds "at or above edge j" minus "at or above edge j + 1", both from one
    // sign per edge, so the bins of a value add up to exactly one whatever the
    // approximation gives near an edge. The shift moves each sign's midpoint just
    // below its edge (just above the top edge), so that a value on an edge belongs to
    // the bin it opens (the last bin closes at the top edge); decryptDecode rounds
    // the running counts, which turns the shifted midpoint into a sharp edge.
    CTileTensor atOrAbove = col.getSub(b.lowerLimits);
    multiplyByScale(atOrAbove, metadata, i);
    // A value exactly on an edge has difference 0 and would land on the sign's midpoint; 1/4096
    // lifts it above. At a scale of 0.05 this moves the edge by about 0.005 in the column's units.
    atOrAbove.addScalar(EDGE_SHIFT, true);
    atOrAbove.clearUnknowns();
    fe.signInPlace(atOrAbove, gRep, fRep, 1.0, true);

    // Only the top edge still needs a sign, the other upper edges being the next lower ones. A
    // column takes numBins + 1 signs rather than 2 * numBins: 6 instead of 10 for 5 bins.
    CTileTensor aboveTop = col.getSub(b.upperLimits.getSlice(1, numBins - 1, 1));
    multiplyByScale(aboveTop, metadata, i);
    aboveTop.addScalar(-EDGE_SHIFT, true);
    aboveTop.clearUnknowns();
    fe.signInPlace(aboveTop, gRep, fRep, 1.0, true);

    // Lines up the sign of edge j + 1 with that of edge j. With edges 0, 2, ..., 10 a value of 5
    // gives 1, 1, 1, 0, 0 minus 1, 1, 0, 0, 0, so only the third bin gets 1. A value of 12 gives
    // ones on both sides and one of -3 zeros, so neither is counted.
    std::vector<CTileTensor> nextEdges;
    for (int j = 1; j < numBins; ++j)
      nextEdges.push_back(atOrAbove.getSlice(1, j, 1));
    nextEdges.push_back(std::move(aboveTop));
    atOrAbove.sub(CTileTensor::combineAlongDim(nextEdges, 1));
    // Slots past the rows must hold 0 before the tiles are added, because asCounts then presents
    // every slot as a count.
    atOrAbove.clearUnknowns();
    // Adds the row tiles slot by slot, so a slot holds a partial count: with 8192 slots and 20000
    // rows, slot 0 collects rows 0, 8192 and 16384. A bin's total is the sum over its slots.
    atOrAbove.sumTilesOverDim(0);
    CTileTensor inBin = asCounts(atOrAbove);
    const CTileTensor& counts = output->histograms[i].counts;
    // Before the first chunk there are no packed counts to add, and this chunk's counts start the
    // sum.
    if (counts.isPackedTensor())
      inBin.add(counts);
    b.counts = std::move(inBin);
    updated.push_back(std::move(b));
  }
  output->histograms = std::move(updated);
  countRows(data);
  // Read after countRows, so that the row counts in the output include this chunk.
  output->rows = rowCounts();
}

} // namespace norvanta
