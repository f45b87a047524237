#include "norvanta/ai/statistic/SimpleStatsOutput.h"

#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/ai/statistic/SimpleStats.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/utils/BinIoUtils.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace norvanta {

namespace {

const bool registered = Saveable::registerLoader<SimpleStatsOutput>("SimpleStatsOutput");

double sumOfSlots(const Encoder& enc, const CTile& tile)
{
  double sum = 0;
  for (double v : enc.decryptDecodeDouble(tile))
    sum += v;
  return sum;
}

void writeTiles(std::ostream& out, const std::vector<CTile>& tiles)
{
  BinIoUtils::writeSizeT(out, tiles.size());
  for (const CTile& t : tiles)
    t.save(out);
}

std::vector<CTile> readTiles(const HeContext& he, std::istream& in, uint64_t maxCount)
{
  const uint64_t n = BinIoUtils::readSizeTChecked(in, maxCount);
  std::vector<CTile> tiles;
  for (uint64_t i = 0; i < n; ++i) {
    CTile t(he);
    t.load(in);
    tiles.push_back(std::move(t));
  }
  return tiles;
}

} // namespace

SimpleStatsOutput::SimpleStatsOutput(const HeContext& he) : StatisticOutput(he) {}

SimpleStatsOutput::~SimpleStatsOutput() = default;

nlohmann::json SimpleStatsOutput::decryptDecode() const
{
  const size_t m = columnNames.size();
  if (means.size() != m || secondMoments.size() != m || thirdMoments.size() != m ||
      fourthMoments.size() != m)
    throw std::runtime_error("SimpleStatsOutput::decryptDecode() failed: the output holds " +
                             std::to_string(m) + " column names but tiles for another number "
                             "of columns");
  for (size_t c = 0; c < m; ++c)
    if (means[c].isEmpty() || secondMoments[c].isEmpty() || thirdMoments[c].isEmpty() ||
        fourthMoments[c].isEmpty())
      throw std::runtime_error("SimpleStatsOutput::decryptDecode() failed: column " +
                               columnNames[c] + " has received no data yet");
  Encoder enc(he);
  nlohmann::json mean, variance, stdDev, skewness, kurtosis, interval;
  for (size_t c = 0; c < m; ++c) {
    const std::string& name = columnNames[c];
    const double mu = enc.decryptDecodeDouble(means[c]).at(0);
    variance[name] = sumOfSlots(enc, secondMoments[c]);
    const double sd = std::sqrt(variance[name].get<double>());
    const std::pair<double, double> ci = getConfidenceInterval(mu, sd);
    interval[name] = {ci.first, ci.second};
    const double skew = sumOfSlots(enc, thirdMoments[c]) / std::pow(sd, 3.0);
    double kurt = sumOfSlots(enc, fourthMoments[c]) / std::pow(sd, 4.0);
    unscaleKurtosis(kurt, static_cast<int>(c));
    mean[name] = mu;
    stdDev[name] = sd;
    skewness[name] = skew;
    kurtosis[name] = kurt;
  }
  nlohmann::json res = nlohmann::json::object();
  res["mean"] = mean;
  res["variance"] = variance;
  res["std"] = stdDev;
  res["skewness"] = skewness;
  res["kurtosis"] = kurtosis;
  res["confidence_interval"] = interval;
  return res;
}

std::pair<double, double> SimpleStatsOutput::getConfidenceInterval(double mean, double std) const
{
  return {mean - std * confidenceFactor, mean + std * confidenceFactor};
}

void SimpleStatsOutput::unscaleKurtosis(double& value, int column) const
{
  if (column < 0 || static_cast<size_t>(column) >= columnNames.size())
    throw std::out_of_range("SimpleStatsOutput::unscaleKurtosis: column " +
                            std::to_string(column) + " does not exist; the output has " +
                            std::to_string(columnNames.size()) + " columns");
  const auto it = kurtosisScales.find(columnNames[column]);
  if (it != kurtosisScales.end())
    value /= it->second;
  else
    value /= SimpleStats::DEFAULT_KURTOSIS_SCALE * SimpleStats::DEFAULT_KURTOSIS_SCALE;
}

void SimpleStatsOutput::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeDouble(out, confidenceFactor);
  BinIoUtils::writeStringVector(out, columnNames);
  writeTiles(out, means);
  writeTiles(out, secondMoments);
  writeTiles(out, thirdMoments);
  writeTiles(out, fourthMoments);
  BinIoUtils::writeSizeT(out, kurtosisScales.size());
  for (const auto& [name, scale] : kurtosisScales) {
    BinIoUtils::writeString(out, name);
    BinIoUtils::writeDouble(out, scale);
  }
}

void SimpleStatsOutput::loadImpl(std::istream& in)
{
  const double factor = BinIoUtils::readDouble(in);
  std::vector<std::string> names = BinIoUtils::readStringVector(
      in, AnalysisMetadata::maxLoadNames, AnalysisMetadata::maxLoadNameLength);
  std::vector<CTile> m = readTiles(he, in, maxLoadCount);
  std::vector<CTile> m2 = readTiles(he, in, maxLoadCount);
  std::vector<CTile> m3 = readTiles(he, in, maxLoadCount);
  std::vector<CTile> m4 = readTiles(he, in, maxLoadCount);
  const uint64_t numScales = BinIoUtils::readSizeTChecked(in, maxLoadCount);
  std::map<std::string, double> scales;
  for (uint64_t i = 0; i < numScales; ++i) {
    std::string name = BinIoUtils::readString(in, AnalysisMetadata::maxLoadNameLength);
    const double scale = BinIoUtils::readDouble(in);
    // decryptDecode divides by it.
    if (!(std::isfinite(scale) && scale > 0)) {
      char formatted[64];
      std::snprintf(formatted, sizeof(formatted), "%g", scale);
      throw std::runtime_error("SimpleStatsOutput::loadImpl: the saved kurtosis scale of column " +
                               name + " is " + formatted +
                               ", where a positive finite number is needed");
    }
    scales[name] = scale;
  }
  confidenceFactor = factor;
  columnNames = std::move(names);
  means = std::move(m);
  secondMoments = std::move(m2);
  thirdMoments = std::move(m3);
  fourthMoments = std::move(m4);
  kurtosisScales = std::move(scales);
}

} // namespace norvanta
