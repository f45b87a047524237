#include "norvanta/ai/statistic/Histogram.h"

#include "norvanta/ai/statistic/ColMetadata.h"
#include "norvanta/ai/statistic/StatisticMemory.h"
#include "norvanta/ai/statistic/StatisticSettings.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/base/CallNames.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace norvanta {

namespace {

// `side` is "lower" or "upper".
std::map<std::string, double> readBounds(const nlohmann::json& params, const std::string& side)
{
  const std::string key = side + "_bounds";
  std::map<std::string, double> bounds;
  if (params.contains(key))
    for (const auto& item : statisticColumnMap("Histogram", key, params.at(key)).items())
      bounds[item.key()] = statisticNumber(
          "Histogram", "the " + side + " bound of column " + item.key(), item.value());
  return bounds;
}

std::string formatBound(double v)
{
  char formatted[64];
  std::snprintf(formatted, sizeof(formatted), "%g", v);
  return formatted;
}

int readCount(const nlohmann::json& params, const char* key, int current, int min)
{
  return params.contains(key) ? statisticCount("Histogram", key, params.at(key), min) : current;
}

} // namespace

Histogram::Histogram(const HeContext& he)
    : Statistic(he), output(std::make_shared<HistogramOutput>(he))
{}

Histogram::~Histogram() = default;

void Histogram::init(const nlohmann::json& params)
{
  if (!params.is_object()) {
    lowerBounds.clear();
    upperBounds.clear();
    return;
  }
  const int newGRep = readCount(params, "grep", gRep, 0);
  const int newFRep = readCount(params, "frep", fRep, 0);
  std::map<std::string, double> lower = readBounds(params, "lower");
  std::map<std::string, double> upper = readBounds(params, "upper");
  for (const auto& [name, l] : lower) {
    const auto it = upper.find(name);
    if (it != upper.end() && !(std::isfinite(l) && std::isfinite(it->second) && l < it->second))
      throw std::invalid_argument("Histogram initialization failed: the lower bound " +
                                  formatBound(l) + " of column " + name +
                                  " must be finite and lie below its upper bound " +
                                  formatBound(it->second) + ".");
  }
  const int newBins = readCount(params, "bins", numBins, 1);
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
  if (m == 0)
    return;
  // A tile per bin: per column the counts kept and those of the chunk being added,
  // and for one column at a time its edges and signs.
  const uint64_t bins = static_cast<uint64_t>(numBins);
  StatisticMemory::verifyFits(callName("Histogram::setMetadata") + "()",
                              "the " + std::to_string(bins) + " bins of " + std::to_string(m) +
                                  " columns",
                              2 * bins * m + 5 * bins,
                              StatisticMemory::tileBytes(he, newMetadata.getSum(0)));
}

void Histogram::setMetadata(const AnalysisMetadata& newMetadata)
{
  Statistic::setMetadata(newMetadata);
  initializeEmptyOutput();
}

void Histogram::initializeEmptyOutput()
{
  const std::vector<std::string>& names = metadata.getColumnNames();
  output->histograms.assign(names.size(), HistogramBins(he));
  output->columnNames = names;
}

int Histogram::getRequiredDepth(const std::vector<std::string>& columns) const
{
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
    const int slots = he.slotCount();
    TTShape shape({slots, 1});
    shape.setOriginalSizes({1, numBins});
    shape.getDim(0).setNumDuplicated(slots);
    getHistogramBins(lowerLimits, upperLimits, shape, lowerBounds.at(name),
                     upperBounds.at(name));
    return;
  }
  verifyLimitsAvailable(md, name);
  getHistogramBins(lowerLimits, upperLimits, md.getHistogramLimit(column, 0),
                   md.getHistogramLimit(column, 1));
}

void Histogram::getHistogramBins(CTileTensor& lowerLimits, CTileTensor& upperLimits,
                                 const TTShape& shape, double lower, double upper) const
{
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
  TTEncoder enc(he, NONE);
  enc.encodeEncrypt(lowerLimits, shape, l, -1);
  enc.encodeEncrypt(upperLimits, shape, u, -1);
}

void Histogram::getHistogramBins(CTileTensor& lowerLimits, CTileTensor& upperLimits,
                                 const CTileTensor& lowerLimit,
                                 const CTileTensor& upperLimit) const
{
  CTileTensor w = upperLimit.getSub(lowerLimit);
  w.multiplyScalar(1.0 / numBins);
  CTileTensor c = lowerLimit;
  c.setChainIndex(w.getChainIndex());
  std::vector<CTileTensor> ls, us;
  for (int j = 0; j < numBins; ++j) {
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
    atOrAbove.addScalar(EDGE_SHIFT, true);
    atOrAbove.clearUnknowns();
    fe.signInPlace(atOrAbove, gRep, fRep, 1.0, true);

    CTileTensor aboveTop = col.getSub(b.upperLimits.getSlice(1, numBins - 1, 1));
    multiplyByScale(aboveTop, metadata, i);
    aboveTop.addScalar(-EDGE_SHIFT, true);
    aboveTop.clearUnknowns();
    fe.signInPlace(aboveTop, gRep, fRep, 1.0, true);

    std::vector<CTileTensor> nextEdges;
    for (int j = 1; j < numBins; ++j)
      nextEdges.push_back(atOrAbove.getSlice(1, j, 1));
    nextEdges.push_back(std::move(aboveTop));
    atOrAbove.sub(CTileTensor::combineAlongDim(nextEdges, 1));
    atOrAbove.clearUnknowns();
    atOrAbove.sumTilesOverDim(0);
    CTileTensor inBin = asCounts(atOrAbove);
    const CTileTensor& counts = output->histograms[i].counts;
    if (counts.isPackedTensor())
      inBin.add(counts);
    b.counts = std::move(inBin);
    updated.push_back(std::move(b));
  }
  output->histograms = std::move(updated);
}

} // namespace norvanta
