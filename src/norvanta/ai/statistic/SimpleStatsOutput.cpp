#include "norvanta/ai/statistic/SimpleStatsOutput.h"

#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/ai/statistic/SimpleStats.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/utils/BinIoUtils.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace norvanta {

namespace {

const bool registered = Saveable::registerLoader<SimpleStatsOutput>("SimpleStatsOutput");

double sumOf(const std::vector<double>& slots)
{
  double sum = 0;
  for (double v : slots)
    sum += v;
  return sum;
}

double sumOfSlots(const Encoder& enc, const CTile& tile)
{
  return sumOf(enc.decryptDecodeDouble(tile));
}

// Every slot of an even moment sums non-negative terms, so its negative slots show
// the encryption noise (or a value that wrapped around the modulus). Their root mean
// square estimates the noise of one slot, and the sum carries the noise of every slot.
double noiseOfSum(const std::vector<double>& slots)
{
  double squares = 0;
  size_t negatives = 0;
  for (double v : slots)
    if (v < 0) {
      squares += v * v;
      ++negatives;
    }
  return negatives == 0 ? 0 : std::sqrt(squares / negatives * slots.size());
}

// Three noise deviations of a sum, relative to it: what the noise can move it by.
double threeDeviations(double noise, double sum) { return 3 * noise / std::fabs(sum); }

std::string formatted(double v)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%.3g", v);
  return text;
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

// Saved scales by column name, each a positive finite number since decryptDecode divides
// by it.
std::map<std::string, double> readScales(std::istream& in, const std::string& kind)
{
  const uint64_t numScales = BinIoUtils::readSizeTChecked(in, SimpleStatsOutput::maxLoadCount);
  std::map<std::string, double> scales;
  for (uint64_t i = 0; i < numScales; ++i) {
    std::string name = BinIoUtils::readString(in, AnalysisMetadata::maxLoadNameLength);
    const double scale = BinIoUtils::readDouble(in);
    if (!(std::isfinite(scale) && scale > 0)) {
      char text[64];
      std::snprintf(text, sizeof(text), "%g", scale);
      throw std::runtime_error("SimpleStatsOutput::loadImpl: the saved " + kind +
                               " scale of column " + name + " is " + text +
                               ", where a positive finite number is needed");
    }
    scales[name] = scale;
  }
  return scales;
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
  nlohmann::json refused = nlohmann::json::object();
  auto refuse = [&](const char* statistic, nlohmann::json& values, const std::string& name,
                    const std::string& why) {
    values[name] = nullptr;
    refused[statistic][name] = why;
  };
  for (size_t c = 0; c < m; ++c) {
    const std::string& name = columnNames[c];
    const double s = getMomentScale(static_cast<int>(c));
    const double mu = enc.decryptDecodeDouble(means[c]).at(0);
    const std::vector<double> second = enc.decryptDecodeDouble(secondMoments[c]);
    const double secondSum = sumOf(second);
    const double var = secondSum / (s * s);
    const double sd = std::sqrt(var);
    const double thirdSum = sumOfSlots(enc, thirdMoments[c]);
    const std::vector<double> fourth = enc.decryptDecodeDouble(fourthMoments[c]);
    const double fourthSum = sumOf(fourth);
    double kurt = fourthSum / (s * s * std::pow(var, 2.0));
    unscaleKurtosis(kurt, static_cast<int>(c));
    const std::pair<double, double> ci = getConfidenceInterval(mu, sd);
    mean[name] = mu;
    variance[name] = var;
    stdDev[name] = sd;
    interval[name] = {ci.first, ci.second};
    skewness[name] = thirdSum / std::pow(secondSum, 1.5);
    kurtosis[name] = kurt;
    const double noise2 = noiseOfSum(second);
    // A column whose spread is lost in the noise is constant as far as the moments can
    // tell, and a constant column has neither skewness nor kurtosis: both are not
    // finite, as 0 / 0 makes them without noise.
    if (!(30 * noise2 <= secondSum)) {
      skewness[name] = std::numeric_limits<double>::quiet_NaN();
      kurtosis[name] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    const std::string squares = swampedSquares(static_cast<int>(c), secondSum, noise2, sd);
    if (!squares.empty()) {
      refuse("variance", variance, name, squares);
      refuse("std", stdDev, name, squares);
      refuse("confidence_interval", interval, name, squares);
      refuse("skewness", skewness, name, squares);
      refuse("kurtosis", kurtosis, name, squares);
      continue;
    }
    // The third and fourth powers are products at the same depth, so the noise that
    // the fourth powers show in their negative slots estimates that of both. Each
    // statistic also divides by a power of the variance, whose own error enters it
    // that many times over.
    const double noise4 = noiseOfSum(fourth);
    const double squaresError = threeDeviations(noise2, secondSum);
    const std::string cubes = swampedSkewness(
        static_cast<int>(c),
        threeDeviations(noise4, std::pow(secondSum, 1.5)) +
            1.5 * std::fabs(thirdSum / std::pow(secondSum, 1.5)) * squaresError,
        secondSum);
    if (!cubes.empty())
      refuse("skewness", skewness, name, cubes);
    const std::string fourths = swampedKurtosis(
        static_cast<int>(c), fourthSum, noise4,
        {kurt * threeDeviations(noise4, fourthSum), kurt * 2 * squaresError}, sd);
    if (!fourths.empty())
      refuse("kurtosis", kurtosis, name, fourths);
  }
  nlohmann::json res = nlohmann::json::object();
  res["mean"] = mean;
  res["variance"] = variance;
  res["std"] = stdDev;
  res["skewness"] = skewness;
  res["kurtosis"] = kurtosis;
  res["confidence_interval"] = interval;
  res["refused"] = refused;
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

double SimpleStatsOutput::getMomentScale(int column) const
{
  const auto it = momentScales.find(columnNames.at(column));
  return it == momentScales.end() ? SimpleStats::DEFAULT_MOMENT_SCALE : it->second;
}

std::string SimpleStatsOutput::betterMomentScale(int column, double std) const
{
  return "The moment scale used was " + formatted(getMomentScale(column)) +
         "; compute the statistics again with a \"moment_scales\" entry for " +
         columnNames.at(column) + " near 1 / std, here about " + formatted(1 / std) + ".";
}

std::string SimpleStatsOutput::swampedSquares(int column, double sum, double noise,
                                              double std) const
{
  const double error = threeDeviations(noise, sum);
  if (error <= PRECISION)
    return "";
  return "The squares of column " + columnNames.at(column) +
         " are lost in the encryption noise (the variance could be off by about " +
         formatted(100 * error) + "%), so its variance, std, confidence interval, "
         "skewness and kurtosis are withheld. " + betterMomentScale(column, std);
}

std::string SimpleStatsOutput::swampedKurtosis(int column, double sum, double noise,
                                               std::pair<double, double> errors,
                                               double std) const
{
  const double error = errors.first + errors.second;
  if (sum > 0 && error <= PRECISION)
    return "";
  const std::string& name = columnNames.at(column);
  // The squares the kurtosis divides by can be the noisier part: then the moment scale
  // is the one to change.
  if (sum > 0 && errors.second > errors.first)
    return "The squares of column " + name + ", which its kurtosis divides by, carry too much "
           "encryption noise: the kurtosis could be off by " + formatted(error) +
           ", more than " + formatted(PRECISION) + ", so it is withheld. " +
           betterMomentScale(column, std);
  const auto it = kurtosisScales.find(name);
  const double scale = it == kurtosisScales.end() ? SimpleStats::DEFAULT_KURTOSIS_SCALE
                                                  : std::sqrt(it->second);
  return "The fourth powers of column " + name +
         " are lost in the encryption noise (their sum is " + formatted(sum) +
         " with a noise of about " + formatted(noise) + ": the kurtosis could be off by " +
         formatted(error) + ", more than " + formatted(PRECISION) +
         "), so its kurtosis is withheld. The kurtosis scale used was " + formatted(scale) +
         "; it multiplies the centred values themselves, not the moment-scaled ones. Compute "
         "the statistics again with a \"kurtosis_scales\" entry for " + name +
         " near 1 / (3 variance), here about " + formatted(1 / (3 * std * std)) + ".";
}

std::string SimpleStatsOutput::swampedSkewness(int column, double error, double secondSum) const
{
  // The skewness may well be 0, so its error is bounded absolutely.
  if (error <= PRECISION)
    return "";
  const double s = getMomentScale(column);
  return "The third powers of column " + columnNames.at(column) +
         " are lost in the encryption noise (the skewness could be off by about " +
         formatted(error) + "), so its skewness is withheld. " +
         betterMomentScale(column, std::sqrt(secondSum) / s);
}

void SimpleStatsOutput::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeDouble(out, confidenceFactor);
  BinIoUtils::writeStringVector(out, columnNames);
  writeTiles(out, means);
  writeTiles(out, secondMoments);
  writeTiles(out, thirdMoments);
  writeTiles(out, fourthMoments);
  BinIoUtils::writeSizeT(out, momentScales.size());
  for (const auto& [name, scale] : momentScales) {
    BinIoUtils::writeString(out, name);
    BinIoUtils::writeDouble(out, scale);
  }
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
  std::map<std::string, double> moment = readScales(in, "moment");
  std::map<std::string, double> scales = readScales(in, "kurtosis");
  confidenceFactor = factor;
  columnNames = std::move(names);
  means = std::move(m);
  secondMoments = std::move(m2);
  thirdMoments = std::move(m3);
  fourthMoments = std::move(m4);
  kurtosisScales = std::move(scales);
  momentScales = std::move(moment);
}

} // namespace norvanta
