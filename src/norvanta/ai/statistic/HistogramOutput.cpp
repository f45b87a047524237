/*
 * Turns the encrypted histograms of the columns into JSON, and writes and restores them.
 * decryptDecode first refuses incomplete data, then decrypts column by column, rounds the counts
 * to whole rows and has impossibleCounts judge them before any bin is given out. The column names
 * and histograms are parallel vectors: an index means the same column in both, and on loading the
 * number of names decides how many histograms are read.
 */
#include "norvanta/ai/statistic/HistogramOutput.h"

#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace norvanta {

namespace {

const bool registeredHistogramOutput = Saveable::registerLoader<HistogramOutput>("HistogramOutput");

double roundToCents(double x) { return std::round(100 * x) / 100; }

} // namespace

HistogramOutput::HistogramOutput(const HeContext& he) : StatisticOutput(he) {}

HistogramOutput::~HistogramOutput() = default;

nlohmann::json HistogramOutput::decryptDecode() const
{
  // This runs before the check of missing rows, so that a column without data is reported by its
  // name, and before any decryption.
  for (size_t i = 0; i < histograms.size(); ++i)
    if (!histograms[i].counts.isPackedTensor())
      throw std::runtime_error(noDataRefusal(columnNames.at(i)));
  if (!rows.missing().empty())
    throw std::runtime_error(callName("HistogramOutput::decryptDecode") + "() failed: " +
                             rows.missing());
  TTEncoder enc(he, NONE);
  nlohmann::json res;
  for (size_t i = 0; i < histograms.size(); ++i) {
    const HistogramBins& b = histograms[i];
    const DoubleTensor lower = enc.decryptDecodeDouble(b.lowerLimits);
    const DoubleTensor upper = enc.decryptDecodeDouble(b.upperLimits);
    const DoubleTensor counts = enc.decryptDecodeDouble(b.counts);
    nlohmann::json column = nlohmann::json::object();
    // Null stays in place for a refused column; otherwise the first push_back below turns it into
    // an array.
    column["bins"] = nullptr;
    // A value near an edge leaves fractions in two neighbouring bins of its slot that
    // add up to one: rounding the running count over the bins, rather than each bin,
    // puts it wholly into one of them.
    const int bins = counts.getDimSize(1);
    std::vector<double> perBin(bins, 0);
    for (int r = 0; r < counts.getDimSize(0); ++r) {
      double running = 0;
      double roundedBefore = 0;
      // Bins of 0.4 and 0.6 give running counts 0.4 and 1, rounded 0 and 1, so the row falls
      // wholly into the second bin. Both sums restart with each slot, as the fractions add up to
      // one only within a slot.
      for (int j = 0; j < bins; ++j) {
        running += counts.at(r, j);
        const double rounded = std::round(running);
        perBin[j] += rounded - roundedBefore;
        roundedBefore = rounded;
      }
    }
    const std::string why = impossibleCounts(i, perBin);
    if (!why.empty()) {
      column["refused"] = why;
      res[columnNames.at(i)] = column;
      continue;
    }
    for (int j = 0; j < bins; ++j) {
      const double samples = perBin[j];
      nlohmann::json bin = nlohmann::json::object();
      bin["min"] = roundToCents(lower.at(0, j));
      bin["max"] = roundToCents(upper.at(0, j));
      bin["samples"] = samples;
      column["bins"].push_back(bin);
    }
    res[columnNames.at(i)] = column;
  }
  return res;
}

std::string HistogramOutput::impossibleCounts(size_t column,
                                              const std::vector<double>& counts) const
{
  // Each count is of whole rows, at least none and at most all: a sign step given a value
  // beyond its reach diverges, or counts it in bins it does not lie in.
  double total = 0;
  // A NaN fails both comparisons below, so it makes the counts impossible just as a negative one
  // does.
  bool possible = true;
  for (double c : counts) {
    possible = possible && c >= 0 && c <= static_cast<double>(rows.counted);
    total += c;
  }
  // The total needs its own check: over 3 rows, counts of 2 and 2 pass one by one but add up to 4.
  if (possible && total <= static_cast<double>(rows.counted))
    return "";
  std::string shown;
  for (size_t j = 0; j < counts.size(); ++j) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.3g", counts[j]);
    shown += (j == 0 ? "" : ", ") + std::string(text);
  }
  return "The counts of column " + columnNames.at(column) + " decrypt to [" + shown +
         "], which no counts of its " + std::to_string(rows.counted) + " rows can be, so they "
         "are withheld: a value of the column lay beyond the reach of the sign steps, which "
         "take values from the lower bound less about the bounds' width to the upper bound "
         "plus it. Give the column bounds that hold every value, or none, so that its bins "
         "span its metadata's limits.";
}

void HistogramOutput::saveImpl(std::ostream& out) const
{
  // Checked before the first write, since loadImpl takes the number of histograms from the names
  // and would misread the stream if the two differed.
  always_assert(histograms.size() == columnNames.size());
  BinIoUtils::writeStringVector(out, columnNames);
  rows.save(out);
  for (const HistogramBins& b : histograms)
    b.save(out);
}

void HistogramOutput::loadImpl(std::istream& in)
{
  std::vector<std::string> names = BinIoUtils::readStringVector(
      in, AnalysisMetadata::maxLoadNames, AnalysisMetadata::maxLoadNameLength);
  const RowCounts counts = RowCounts::load(in, "HistogramOutput");
  std::vector<HistogramBins> loaded;
  loaded.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    loaded.emplace_back(he);
    loaded.back().load(in);
  }
  // Nothing is read from here on, so a failed load leaves the three members matching one another.
  columnNames = std::move(names);
  histograms = std::move(loaded);
  rows = counts;
}

} // namespace norvanta
