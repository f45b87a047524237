#include "norvanta/ai/statistic/SimpleStatsOutput.h"

#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/ai/statistic/MeanInterval.h"
#include "norvanta/ai/statistic/SimpleStats.h"
#include "norvanta/ai/statistic/StatisticNoise.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PrecisionLost.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CallNames.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

namespace norvanta {

namespace {

const bool registeredSimpleStatsOutput =
    Saveable::registerLoader<SimpleStatsOutput>("SimpleStatsOutput");

double sumOf(const std::vector<double>& slots)
{
  double sum = 0;
  for (double v : slots)
    sum += v;
  return sum;
}

// The standard deviations of the noise that the sums of the second, third and fourth
// powers carry. The powers are p2 = (f s k)(s k), p3 = p2 (s k) and p4 = p2 (t k)^2, k
// the centred values (off by deltaK themselves): each product adds the noise of one slot
// (sigma) and carries the noise of each factor times the other factor, and each scale is
// off in each slot by
// what its encoding rounds off (`rounding`) relative to the scale. In a slot of a row,
// whose u = s k may be large, that is far more than in an empty slot, so the negative
// slots alone would understate it. The factors' values come from the decrypted squares
// themselves: u^2 = p2 / f for the slot's value p2 = f u^2. `gain` multiplies every u^2:
// the same with the moment scale s' = s sqrt(gain) and kurtosis scale t.
struct SumNoise
{
  double second = 0;
  double third = 0;
  double fourth = 0;
};

SumNoise sumNoise(const std::vector<double>& second, double f, double sigma, double deltaK,
                  double rounding, double gain, double s, double t)
{
  const double var = sigma * sigma;
  // The noise of the scaled values s k and t k: that of a slot, and that of k itself.
  const double varU = var + (s * deltaK) * (s * deltaK);
  const double varTk = var + (t * deltaK) * (t * deltaK);
  // The relative error of a slot's scale: f s, s and t.
  const double ra = rounding / (f * s), ru = rounding / s, rt = rounding / t;
  const double tPerS2 = (t / s) * (t / s);
  double v2 = 0, v3 = 0, v4 = 0;
  for (double slot : second) {
    const double p2 = gain * std::max(slot, 0.0);
    const double u2 = p2 / f;
    const double q = tPerS2 * u2;
    const double p3 = p2 * std::sqrt(u2);
    const double p4 = p2 * q;
    // p2 = (f u + e) (u + e') + e'', p3 = p2 (u + e') + e'' and p4 = p2 q' + e'' with
    // q' = (t k + e)^2 + e'.
    const double n2 = var * (1 + u2) + 2 * f * f * u2 * varU;
    v2 += n2 + p2 * p2 * (ra * ra + ru * ru);
    v3 += n2 * u2 + p2 * p2 * varU + var + p3 * p3 * (ra * ra + 4 * ru * ru);
    v4 += n2 * q * q + p2 * p2 * (4 * q * varTk + var) + var +
          p4 * p4 * (ra * ra + ru * ru + 4 * rt * rt);
  }
  return {std::sqrt(v2), std::sqrt(v3), std::sqrt(v4)};
}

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

namespace {

using MomentBounds = SimpleStatsOutput::MomentBounds;

// A column's decrypted powers, and the bounds of what the noise can do to the statistics
// drawn from them: at the scales they were formed with, or at others, whose powers are
// those powers rescaled.
class MomentErrors
{
public:
  MomentErrors(const std::vector<double>& second, double secondSum, double thirdSum,
               double fourthSum, double f, double sigma, double deltaK, double rounding,
               double s, double t)
      : second(second), secondSum(secondSum), fourthSum(fourthSum), f(f), sigma(sigma),
        deltaK(deltaK), rounding(rounding), s(s), t(t), skew(thirdSum / std::pow(secondSum, 1.5)),
        kurt(fourthSum * s * s / (secondSum * secondSum * t * t))
  {
    // The kurtosis that the squares' slots give, row by row u^4 = (p2 / f)^2 (at least
    // it, where chunks share a slot): for scales not used, where the fourth powers of the
    // scales used may be lost in the noise.
    double fourth = 0;
    for (double slot : second)
      fourth += slot * slot;
    kurtOfSquares = fourth / f / (secondSum * secondSum);
  }

  /// With the scales used.
  MomentBounds now() const { return bounds(1, fourthSum, kurt); }

  /// What the same noise would do with moment scale sNew and kurtosis scale tNew.
  MomentBounds predicted(double sNew, double tNew) const
  {
    const double gain = (sNew / s) * (sNew / s);
    // The kurtosis of the fourth powers used may be the noise's own.
    const double k = kurtOfSquares;
    // fourthSum = s^2 t^2 var^2 kurt, var = secondSum / s^2.
    const double fourth = k * tNew * tNew * secondSum * secondSum * gain / (s * s);
    return bounds(gain, fourth, k, sNew, tNew);
  }

  /// The bound of the squares' sum itself, absolute.
  double secondBound() const
  {
    const double d = SimpleStatsOutput::DEVIATIONS;
    return d * sumNoise(second, f, sigma, deltaK, rounding, 1, s, t).second;
  }

private:
  const std::vector<double>& second;
  double secondSum, fourthSum, f, sigma, deltaK, rounding, s, t;
  double skew, kurt, kurtOfSquares = 0;

  MomentBounds bounds(double gain, double fourth, double k) const
  {
    return bounds(gain, fourth, k, s, t);
  }

  MomentBounds bounds(double gain, double fourth, double k, double sNew, double tNew) const
  {
    const SumNoise noise = sumNoise(second, f, sigma, deltaK, rounding, gain, sNew, tNew);
    const double second2 = secondSum * gain;
    const double d = SimpleStatsOutput::DEVIATIONS;
    const double inf = std::numeric_limits<double>::infinity();
    MomentBounds b;
    b.variance = second2 > 0 ? d * noise.second / second2 : inf;
    b.skewness = second2 > 0 ? d * noise.third / std::pow(second2, 1.5) +
                                   1.5 * std::fabs(skew) * b.variance
                             : inf;
    b.kurtosisFromFourth = fourth > 0 ? std::fabs(k) * d * noise.fourth / fourth : inf;
    b.kurtosisFromSquares = 2 * std::fabs(k) * b.variance;
    return b;
  }
};

} // namespace

nlohmann::json SimpleStatsOutput::decryptDecode() const
{
  const size_t m = columnNames.size();
  if (sums.size() != m || secondMoments.size() != m || thirdMoments.size() != m ||
      fourthMoments.size() != m)
    throw std::runtime_error(callName("SimpleStatsOutput::decryptDecode") +
                             "() failed: the output holds " +
                             std::to_string(m) + " column names but tiles for another number "
                             "of columns");
  for (size_t c = 0; c < m; ++c)
    if (sums[c].isEmpty() || secondMoments[c].isEmpty() || thirdMoments[c].isEmpty() ||
        fourthMoments[c].isEmpty())
      throw std::runtime_error(noDataRefusal(columnNames[c]));
  Encoder enc(he);
  nlohmann::json mean, variance, stdDev, skewness, kurtosis, interval;
  nlohmann::json refused = nlohmann::json::object();
  auto refuse = [&](const char* statistic, nlohmann::json& values, const std::string& name,
                    const std::string& why) {
    values[name] = nullptr;
    refused[statistic][name] = why;
  };
  const double f = 1.0 / (static_cast<double>(rows.counted) - 1.0);
  std::map<int, double> rounding;
  const std::string missingRows = rows.missing();
  for (size_t c = 0; c < m; ++c) {
    const int column = static_cast<int>(c);
    const std::string& name = columnNames[c];
    const double s = getMomentScale(column);
    const double t = getKurtosisScale(column);
    // The sum, a fresh encryption, divided in the clear: the mean of a column near 1e9
    // keeps its last places, which a scalar product under encryption would round off.
    const double mu = enc.decryptDecodeDouble(sums[c]).at(0) / static_cast<double>(rows.counted);
    mean[name] = mu;
    // The sums of powers hold the rows added only, yet are divided by the row count.
    if (!missingRows.empty()) {
      const std::string why = "The variance, std, confidence interval, skewness and kurtosis "
                              "of column " + name + " are withheld: " + missingRows + ".";
      for (const auto& [key, values] :
           {std::pair<const char*, nlohmann::json*>{"variance", &variance}, {"std", &stdDev},
            {"confidence_interval", &interval}, {"skewness", &skewness},
            {"kurtosis", &kurtosis}})
        refuse(key, *values, name, why);
      continue;
    }
    // A backend that estimates the noise refuses to decode powers that are noise alone, as
    // a constant column's are: what it refuses is withheld, with what rests on it.
    std::string lost;
    auto decrypted = [&](const CTile& tile, const char* powers) {
      try {
        return enc.decryptDecodeDouble(tile);
      } catch (const PrecisionLost&) {
        lost = "The " + std::string(powers) + " of column " + name + " are lost in the "
               "encryption noise, so that the backend refuses to decode them: the column may "
               "be constant";
        return std::vector<double>();
      }
    };
    const std::vector<double> second = decrypted(secondMoments[c], "squares");
    if (!lost.empty()) {
      for (const auto& [key, values] :
           {std::pair<const char*, nlohmann::json*>{"variance", &variance}, {"std", &stdDev},
            {"confidence_interval", &interval}, {"skewness", &skewness},
            {"kurtosis", &kurtosis}})
        refuse(key, *values, name,
               lost + ", and its variance, std, confidence interval, skewness and kurtosis are "
                      "withheld.");
      continue;
    }
    const std::vector<double> third = decrypted(thirdMoments[c], "third powers");
    const std::string thirdLost = std::exchange(lost, "");
    const std::vector<double> fourth = decrypted(fourthMoments[c], "fourth powers");
    const std::string fourthLost = lost;
    const double secondSum = sumOf(second);
    const double var = secondSum / (s * s);
    const double sd = std::sqrt(var);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double thirdSum = thirdLost.empty() ? sumOf(third) : nan;
    const double fourthSum = fourthLost.empty() ? sumOf(fourth) : nan;
    double kurt = fourthSum / (s * s * std::pow(var, 2.0));
    unscaleKurtosis(kurt, column);
    const std::pair<double, double> ci = getConfidenceInterval(mu, sd);
    variance[name] = var;
    stdDev[name] = sd;
    interval[name] = {ci.first, ci.second};
    skewness[name] = thirdSum / std::pow(secondSum, 1.5);
    kurtosis[name] = kurt;
    // The noise of a slot, as the even powers show it, and what rounding the centred
    // values to doubles leaves, which a simulator shows nowhere else.
    const double sigma =
        std::max(StatisticNoise::slotNoise(second), StatisticNoise::slotNoise(fourth));
    const double deltaK = StatisticNoise::centredRounding(mu, he.slotCount());
    // The scales met the centred values two products above the squares.
    const int chainIndex = std::min(secondMoments[c].getChainIndex() + 2, he.getTopChainIndex());
    if (!rounding.count(chainIndex))
      rounding[chainIndex] = StatisticNoise::encodingNoise(he, chainIndex);
    const MomentErrors errors(second, secondSum, thirdSum, fourthSum, f, sigma, deltaK,
                              rounding[chainIndex], s, t);
    const MomentBounds now = errors.now();
    // A column whose spread the noise could hide, a constant one among them, has no
    // variance to give, nor the skewness and kurtosis that divide by it.
    if (!(secondSum > 0) || !(now.variance <= PRECISION)) {
      // Squares beyond a double's range are no noise: a scale larger still would only
      // make them larger.
      const std::string why =
          !std::isfinite(secondSum) || !std::isfinite(mu)
              ? "The squares of column " + name + " exceed what a double holds (their sum is " +
                    formatted(secondSum) + ", the column's mean " + formatted(mu) +
                    "), so its variance, std, confidence interval, skewness and kurtosis are "
                    "withheld. The moment scale used was " + formatted(s) +
                    "; scale the column down before encrypting it, or compute the statistics "
                    "again with a smaller \"moment_scales\" entry for " + name +
                    (std::isfinite(mu) && mu != 0 ? ", about " + formatted(1 / std::fabs(mu))
                                                  : std::string()) +
                    "."
              : swampedSquares(column, secondSum, errors.secondBound(), now.variance,
                               errors.predicted(1 / sd, t).variance);
      for (const auto& [key, values] :
           {std::pair<const char*, nlohmann::json*>{"variance", &variance}, {"std", &stdDev},
            {"confidence_interval", &interval}, {"skewness", &skewness},
            {"kurtosis", &kurtosis}})
        refuse(key, *values, name, why);
      continue;
    }
    if (!thirdLost.empty())
      refuse("skewness", skewness, name, thirdLost + ", and its skewness is withheld.");
    else if (!(now.skewness <= PRECISION))
      refuse("skewness", skewness, name,
             swampedSkewness(column, now.skewness, sd, errors.predicted(1 / sd, t).skewness));
    if (!fourthLost.empty()) {
      refuse("kurtosis", kurtosis, name, fourthLost + ", and its kurtosis is withheld.");
    } else if (!(fourthSum > 0) ||
               !(now.kurtosisFromFourth + now.kurtosisFromSquares <= PRECISION)) {
      const double tForS = 1 / (3 * s * var);
      const MomentBounds best = errors.predicted(1 / sd, 1 / (3 * sd));
      // The kurtosis scale alone, when it is not the one used.
      const MomentBounds withT = errors.predicted(s, tForS);
      const double inf = std::numeric_limits<double>::infinity();
      const double withTError = std::fabs(tForS / t - 1) > 0.01
                                    ? withT.kurtosisFromFourth + withT.kurtosisFromSquares
                                    : inf;
      refuse("kurtosis", kurtosis, name,
             swampedKurtosis(column, fourthSum, now, sd, withTError,
                             best.kurtosisFromFourth + best.kurtosisFromSquares));
    }
  }
  nlohmann::json res = nlohmann::json::object();
  res["mean"] = mean;
  res["variance"] = variance;
  res["std"] = stdDev;
  res["skewness"] = skewness;
  res["kurtosis"] = kurtosis;
  res["confidence_interval"] = interval;
  // Which interval it is, and from what row count it holds its level.
  res["confidence_interval_method"] =
      m == 0 ? nlohmann::json()
             : nlohmann::json(MeanInterval::describe(
                   confidenceFactor * std::sqrt(static_cast<double>(rows.counted)), rows.counted));
  // Without columns every statistic is null: say why, under each one's key, as a
  // withheld column is named under it.
  if (m == 0)
    for (const char* key :
         {"mean", "variance", "std", "skewness", "kurtosis", "confidence_interval"})
      refused[key] = noDataReason("");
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

double SimpleStatsOutput::getKurtosisScale(int column) const
{
  const auto it = kurtosisScales.find(columnNames.at(column));
  return it == kurtosisScales.end() ? SimpleStats::DEFAULT_KURTOSIS_SCALE : std::sqrt(it->second);
}

std::string SimpleStatsOutput::betterMomentScale(int column, double std, double predicted) const
{
  const std::string& name = columnNames.at(column);
  if (predicted <= PRECISION / 2)
    return "The moment scale used was " + formatted(getMomentScale(column)) +
           "; compute the statistics again with a \"moment_scales\" entry for " + name +
           " near 1 / std, here about " + formatted(1 / std) + ".";
  return "Even with a \"moment_scales\" entry for " + name + " near 1 / std (about " +
         formatted(1 / std) + ") the noise of this context could move it by about " +
         formatted(predicted) + ", more than half the " + formatted(PRECISION) +
         " allowed; a context of less noise, with more bits of precision, is needed.";
}

std::string SimpleStatsOutput::swampedSquares(int column, double sum, double bound,
                                              double error, double predicted) const
{
  const std::string& name = columnNames.at(column);
  const double s = getMomentScale(column);
  if (!(sum > bound))
    return "The squares of column " + name + " are lost in the encryption noise: their sum, " +
           formatted(sum) + ", lies within " + formatted(bound) + " of 0, so the column may be "
           "constant (its variance is below about " + formatted(std::max(sum, 0.0) / (s * s) +
           bound / (s * s)) + "), and its variance, std, confidence interval, skewness and "
           "kurtosis are withheld. The moment scale used was " + formatted(s) +
           "; a column that is not constant needs a \"moment_scales\" entry for " + name +
           " of at least about " +
           formatted(s * std::sqrt(bound / (PRECISION * (std::max(sum, 0.0) + bound)))) + ".";
  return "The squares of column " + name +
         " are lost in the encryption noise (the variance could be off by about " +
         formatted(100 * error) + "%), so its variance, std, confidence interval, "
         "skewness and kurtosis are withheld. " +
         betterMomentScale(column, std::sqrt(sum) / s, predicted);
}

std::string SimpleStatsOutput::swampedKurtosis(int column, double sum,
                                               const MomentBounds& now, double std,
                                               double withKurtosisScale, double best) const
{
  const std::string& name = columnNames.at(column);
  const double error = now.kurtosisFromFourth + now.kurtosisFromSquares;
  std::string text;
  if (sum > 0 && now.kurtosisFromSquares > now.kurtosisFromFourth)
    text = "The squares of column " + name + ", which its kurtosis divides by, carry too much "
           "encryption noise: the kurtosis could be off by " + formatted(error) + ", more than " +
           formatted(PRECISION) + ", so it is withheld. ";
  else
    text = "The fourth powers of column " + name + " are lost in the encryption noise (their "
           "sum is " + formatted(sum) + ": the kurtosis could be off by " + formatted(error) +
           ", more than " + formatted(PRECISION) + "), so its kurtosis is withheld. ";
  const double s = getMomentScale(column);
  const double t = getKurtosisScale(column);
  // Advice that the noise measured here says would serve, or what would.
  if (withKurtosisScale <= PRECISION / 2)
    return text + "The kurtosis scale used was " + formatted(t) +
           "; it multiplies the centred values themselves, not the moment-scaled ones. Compute "
           "the statistics again with a \"kurtosis_scales\" entry for " + name +
           " near 1 / (3 s variance), s the moment scale, here about " +
           formatted(1 / (3 * s * std * std)) + ".";
  const std::string scales = "a \"moment_scales\" entry for " + name + " near 1 / std (about " +
                             formatted(1 / std) + ") and a \"kurtosis_scales\" entry near 1 / " +
                             "(3 std) (about " + formatted(1 / (3 * std)) + ")";
  if (best <= PRECISION / 2)
    return text + "The moment scale used was " + formatted(s) + " and the kurtosis scale " +
           formatted(t) + "; compute the statistics again with " + scales + ".";
  return text + "Even with " + scales + " the noise of this context could move it by about " +
         formatted(best) + ", more than half the " + formatted(PRECISION) +
         " allowed; a context of less noise, with more bits of precision, is needed.";
}

std::string SimpleStatsOutput::swampedSkewness(int column, double error, double std,
                                               double predicted) const
{
  return "The third powers of column " + columnNames.at(column) +
         " are lost in the encryption noise (the skewness could be off by about " +
         formatted(error) + "), so its skewness is withheld. " +
         betterMomentScale(column, std, predicted);
}

void SimpleStatsOutput::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeDouble(out, confidenceFactor);
  rows.save(out);
  BinIoUtils::writeStringVector(out, columnNames);
  writeTiles(out, sums);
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
  const RowCounts counts = RowCounts::load(in, "SimpleStatsOutput");
  std::vector<std::string> names = BinIoUtils::readStringVector(
      in, AnalysisMetadata::maxLoadNames, AnalysisMetadata::maxLoadNameLength);
  std::vector<CTile> m = readTiles(he, in, maxLoadCount);
  std::vector<CTile> m2 = readTiles(he, in, maxLoadCount);
  std::vector<CTile> m3 = readTiles(he, in, maxLoadCount);
  std::vector<CTile> m4 = readTiles(he, in, maxLoadCount);
  std::map<std::string, double> moment = readScales(in, "moment");
  std::map<std::string, double> scales = readScales(in, "kurtosis");
  // The bounds of the noise read the rows' values from the squares, which hold them
  // divided by the row count minus 1.
  if (!names.empty() &&
      !(counts.counted >= 2 && counts.counted <= std::numeric_limits<int32_t>::max()))
    throw std::runtime_error("SimpleStatsOutput::loadImpl: the saved row count is " +
                             std::to_string(counts.counted) + ", where 2 to " +
                             std::to_string(std::numeric_limits<int32_t>::max()) +
                             " rows are needed");
  confidenceFactor = factor;
  rows = counts;
  columnNames = std::move(names);
  sums = std::move(m);
  secondMoments = std::move(m2);
  thirdMoments = std::move(m3);
  fourthMoments = std::move(m4);
  kurtosisScales = std::move(scales);
  momentScales = std::move(moment);
}

} // namespace norvanta
