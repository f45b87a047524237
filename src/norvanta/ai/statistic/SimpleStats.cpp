#include "norvanta/ai/statistic/SimpleStats.h"

#include "norvanta/ai/statistic/CenteredColumns.h"
#include "norvanta/ai/statistic/StatisticMemory.h"
#include "norvanta/ai/statistic/StatisticSettings.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/base/CallNames.h"

#include <boost/math/special_functions/erf.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace norvanta {

SimpleStats::SimpleStats(const HeContext& he)
    : Statistic(he), output(std::make_shared<SimpleStatsOutput>(he))
{}

SimpleStats::~SimpleStats() = default;

namespace {

// The "<kind>_scales" entries of params over `scales`; `power` is the power of the scale
// that the output divides by, which must be a positive finite double.
std::map<std::string, double> readScales(const nlohmann::json& params, const std::string& kind,
                                         int power, std::map<std::string, double> scales)
{
  const std::string key = kind + "_scales";
  if (!params.contains(key))
    return scales;
  for (const auto& item : statisticColumnMap("SimpleStats", key, params.at(key)).items()) {
    const double scale = statisticNumber(
        "SimpleStats", "the " + kind + " scale of column " + item.key(), item.value());
    // A negative scale would do for the square, but it would turn the cube around.
    if (!std::isnormal(std::pow(scale, power)) || (power == 3 && !(scale > 0))) {
      char formatted[64];
      std::snprintf(formatted, sizeof(formatted), "%g", scale);
      throw std::invalid_argument(
          "SimpleStats initialization failed: the " + kind + " scale of column " + item.key() +
          " must be a " + (power == 2 ? "number whose square" : "positive number whose cube") +
          " is a positive finite double, while the given scale is " + formatted + ".");
    }
    scales[item.key()] = scale;
  }
  return scales;
}

} // namespace

void SimpleStats::init(const nlohmann::json& params)
{
  if (!statisticSettingsGiven("SimpleStats", getTypeName(), params))
    return;
  double level = confidenceLevel;
  if (params.contains("confidence_level")) {
    level = statisticNumber("SimpleStats", "\"confidence_level\"", params.at("confidence_level"));
    if (!(level > 0 && level < 1)) {
      char formatted[64];
      std::snprintf(formatted, sizeof(formatted), "%f", level);
      throw std::invalid_argument(
          std::string("SimpleStats initialization failed: \"confidence_leve\" parameter must be "
                      "in the range (0, 1), while the given confidence_level is ") +
          formatted + ".");
    }
  }
  // The output divides the moments by powers of the scales: the kurtosis scale squared,
  // the moment scale up to its cube.
  std::map<std::string, double> kurtosis = readScales(params, "kurtosis", 2, kurtosisScales);
  std::map<std::string, double> moment = readScales(params, "moment", 3, momentScales);
  verifySettingKeys("SimpleStats", getTypeName(), params,
                    {"confidence_level", "kurtosis_scales", "moment_scales"}, true);
  confidenceLevel = level;
  kurtosisScales = std::move(kurtosis);
  momentScales = std::move(moment);
}

void SimpleStats::setMetadata(const AnalysisMetadata& newMetadata)
{
  verifyMetadata(newMetadata);
  const std::vector<std::string>& names = newMetadata.getColumnNames();
  if (!names.empty()) {
    warnOfUnknownColumns("SimpleStats", "kurtosis_scales", kurtosisScales, names);
    warnOfUnknownColumns("SimpleStats", "moment_scales", momentScales, names);
  }
  const int m = static_cast<int>(names.size());
  const double n = static_cast<double>(newMetadata.getNumRows());
  const double factor = getZValue(confidenceLevel) / std::sqrt(n);
  std::vector<CenteredColumns::Centring> newCentrings(m, {CTile(he), CTile(he)});
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int c = 0; c < m; ++c)
    catcher.run([&] { newCentrings[c] = CenteredColumns::computeCentring(newMetadata, c); });
  catcher.rethrow();
  std::vector<CTile> sums;
  sums.reserve(m);
  for (int c = 0; c < m; ++c)
    sums.push_back(newMetadata.getSum(c));

  Statistic::setMetadata(newMetadata);
  output->columnNames = names;
  centrings = std::move(newCentrings);
  output->sums = std::move(sums);
  output->secondMoments.assign(m, CTile(he));
  output->thirdMoments.assign(m, CTile(he));
  output->fourthMoments.assign(m, CTile(he));
  output->confidenceFactor = factor;
  output->rows = rowCounts();
  std::map<std::string, double> applied, appliedMoment;
  for (int c = 0; c < m; ++c) {
    applied[names[c]] = std::pow(getKurtosisScale(c), 2);
    appliedMoment[names[c]] = getMomentScale(c);
  }
  output->kurtosisScales = std::move(applied);
  output->momentScales = std::move(appliedMoment);
}

void SimpleStats::verifyMetadata(const AnalysisMetadata& newMetadata) const
{
  Statistic::verifyMetadata(newMetadata);
  if (!newMetadata.getColumnNames().empty() && newMetadata.getNumRows() < 2)
    throw std::invalid_argument(
        callName("SimpleStats::setMetadata") +
        "() failed: the variance divides by the row count minus 1, so at least 2 rows "
        "are needed, while the metadata describes " +
        std::to_string(newMetadata.getNumRows()) + ".");
  const uint64_t m = newMetadata.getColumnNames().size();
  if (m == 0)
    return;
  // Per column the output's four tiles and the two it is centred on, and while a chunk is
  // added its centred column, the two columns it is centred on and three pending powers;
  // a few more live for one column at a time.
  StatisticMemory::verifyFits(callName("SimpleStats::setMetadata") + "()",
                              "the statistics of " + std::to_string(m) + " columns",
                              12 * m + 5, StatisticMemory::tileBytes(he, newMetadata.getSum(0)),
                              MemoryBudget::available(he.getLibraryName()));
}

void SimpleStats::addData(const CTileTensor& data)
{
  Statistic::addData(data);
  const std::vector<std::string>& names = metadata.getColumnNames();
  const int m = static_cast<int>(names.size());
  const double f = 1.0 / (static_cast<double>(metadata.getNumRows()) - 1.0);
  const std::vector<CTileTensor> cols = CenteredColumns::center(data, centrings);

  // Everything is computed before the output changes, so a failing chunk adds nothing.
  std::vector<CTile> p2s, p3s, p4s;
  std::map<std::string, double> applied, appliedMoment;
  for (int c = 0; c < m; ++c) {
    // Twice the centred values, k2 = 2 (x - mean) (CenteredColumns).
    const CTileTensor& k2 = cols[c];
    // The encryption noise is absolute: the powers are formed from scaled values
    // u = s k, so that a column of small values does not sink into it, and the output
    // divides the scale out. The scale, halved for the doubled values, enters every
    // factor, at no extra depth.
    const double s = getMomentScale(c);
    const CTileTensor u = k2.getMultiplyScalar(s / 2);
    CTileTensor p2 = k2.getMultiplyScalar(f * s / 2);
    p2.multiply(u);
    CTileTensor p3 = p2.getMultiply(u);
    CTileTensor q = k2.getMultiplyScalar(getKurtosisScale(c) / 2);
    q.square();
    CTileTensor p4 = p2.getMultiply(q);
    p2.sumTilesOverDim(0);
    p3.sumTilesOverDim(0);
    p4.sumTilesOverDim(0);
    p2s.push_back(p2.getTileByFlatIndex(0));
    p3s.push_back(p3.getTileByFlatIndex(0));
    p4s.push_back(p4.getTileByFlatIndex(0));
    applied[names[c]] = std::pow(getKurtosisScale(c), 2);
    appliedMoment[names[c]] = s;
  }
  auto accumulate = [](CTile& acc, const CTile& t) {
    if (acc.isEmpty())
      acc = t;
    else
      acc.add(t);
  };
  for (int c = 0; c < m; ++c) {
    accumulate(output->secondMoments[c], p2s[c]);
    accumulate(output->thirdMoments[c], p3s[c]);
    accumulate(output->fourthMoments[c], p4s[c]);
  }
  output->kurtosisScales = std::move(applied);
  output->momentScales = std::move(appliedMoment);
  countRows(data);
  output->rows = rowCounts();
}

double SimpleStats::getMomentScale(int c) const
{
  const std::string& name = metadata.getColumnNames().at(c);
  const auto it = momentScales.find(name);
  return it == momentScales.end() ? DEFAULT_MOMENT_SCALE : it->second;
}

double SimpleStats::getKurtosisScale(int c) const
{
  const std::string& name = metadata.getColumnNames().at(c);
  const auto it = kurtosisScales.find(name);
  return it == kurtosisScales.end() ? DEFAULT_KURTOSIS_SCALE : it->second;
}

void SimpleStats::applyKurtosisScale(CTileTensor& t, int c) const
{
  t.multiplyScalar(getKurtosisScale(c));
}

double SimpleStats::inverseNormalCdf(double p)
{
  const double x = 2 * p - 1;
  if (x == 0)
    return 0;
  const long double r = boost::math::erf_inv(static_cast<long double>(x));
  return std::copysign(std::abs(static_cast<double>(r)) * 1.4142135623730951, x);
}

double SimpleStats::getZValue(double confidenceLevel)
{
  return inverseNormalCdf((confidenceLevel + 1) / 2);
}

} // namespace norvanta
