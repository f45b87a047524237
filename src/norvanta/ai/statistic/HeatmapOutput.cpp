#include "norvanta/ai/statistic/HeatmapOutput.h"

#include "norvanta/ai/statistic/AnalysisMetadata.h"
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
#include <set>
#include <stdexcept>

namespace norvanta {

namespace {

const bool registeredHeatmapOutput = Saveable::registerLoader<HeatmapOutput>("HeatmapOutput");

nlohmann::json cell(const std::string& row, const std::string& col, const nlohmann::json& value)
{
  nlohmann::json c = nlohmann::json::object();
  c["row"] = row;
  c["col"] = col;
  c["value"] = value;
  return c;
}

std::string heatmapFigure(double v)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%.3g", v);
  return text;
}

// The noise of a decrypted covariance sum, slot by slot. A slot holds f k_j k_k (k the
// centred values, f = 1 / (n - 1)), formed as (K_j K_k) (f / 4) from the doubled values
// K = 2 k: each product adds the noise of a slot (sigma), carries each factor's noise
// times the other factor, and the scalar is off by what its encoding rounds off
// (`relativeRounding` of it). The factors' values come from the squares' own slots,
// K_j^2 = 4 f k_j^2 / f.
struct HeatmapNoise
{
  double sigma = 0;
  double relativeRounding = 0;
  double scalar = 0;

  /// The standard deviation of the noise of the sum of `pair`'s slots, `squaresJ` and
  /// `squaresK` the slots of the two columns' squares, `roundJ` and `roundK` the rounding
  /// of doubles on their centred values.
  double sumDeviation(const std::vector<double>& squaresJ, const std::vector<double>& squaresK,
                      const std::vector<double>& pair, double roundJ, double roundK) const
  {
    const double var = sigma * sigma;
    const double varJ = 4 * (var + roundJ * roundJ), varK = 4 * (var + roundK * roundK);
    double total = 0;
    for (size_t i = 0; i < pair.size(); ++i) {
      const double aJ = std::max(squaresJ[i], 0.0), aK = std::max(squaresK[i], 0.0);
      const double p = pair[i] * relativeRounding;
      total += scalar * (aJ * varK + aK * varJ) + scalar * scalar * (varJ * varK + var) +
               p * p + var;
    }
    return std::sqrt(total);
  }
};

} // namespace

HeatmapOutput::HeatmapOutput(const HeContext& he) : StatisticOutput(he) {}

HeatmapOutput::~HeatmapOutput() = default;

nlohmann::json HeatmapOutput::decryptDecode() const
{
  const int m = static_cast<int>(columnNames.size());
  for (int j = 0; j < m; ++j)
    for (int k = j; k < m; ++k)
      if (!covariances.count({j, k}))
        throw std::out_of_range(noDataRefusal(columnNames.at(j)));
  if (!rows.missing().empty())
    throw std::runtime_error(callName("HeatmapOutput::decryptDecode") + "() failed: " +
                             rows.missing());
  if (sums.size() != static_cast<size_t>(m))
    throw std::runtime_error(callName("HeatmapOutput::decryptDecode") + "() failed: the output "
                             "holds " + std::to_string(m) + " column names but " +
                             std::to_string(sums.size()) + " sums");
  if (m == 0)
    return correlationsToJson({});
  Encoder enc(he);
  // The squares' slots give the rows' values, which the noise of every product of their
  // column carries; the other pairs are summed one at a time.
  // A backend that estimates the noise refuses to decode products that are noise alone, as
  // a constant column's are: what it refuses is withheld.
  std::set<std::pair<int, int>> undecodable;
  auto decrypted = [&](int j, int k) {
    try {
      return enc.decryptDecodeDouble(covariances.at({j, k}));
    } catch (const PrecisionLost&) {
      undecodable.insert({j, k});
      return std::vector<double>(he.slotCount(), std::numeric_limits<double>::quiet_NaN());
    }
  };
  std::vector<std::vector<double>> squares(m);
  for (int j = 0; j < m; ++j)
    squares[j] = decrypted(j, j);
  // The noise of a slot, as the squares' negative slots show it, and what the rounding of
  // doubles leaves on the centred values, which a simulator shows nowhere else.
  double sigma = 0;
  std::vector<double> rounding(m);
  for (int j = 0; j < m; ++j) {
    sigma = std::max(sigma, StatisticNoise::slotNoise(squares[j]));
    rounding[j] = StatisticNoise::centredRounding(
        enc.decryptDecodeDouble(sums[j]).at(0) / static_cast<double>(rows.counted),
        he.slotCount());
  }
  // The mask that scaled the products was encoded where they were formed, a chain index
  // above the covariances.
  const int chainIndex = std::min(covariances.begin()->second.getChainIndex() + 1,
                                  he.getTopChainIndex());
  const double n = static_cast<double>(rows.counted);
  const double scalar = 1.0 / (4 * (n - 1));
  const HeatmapNoise noise{sigma, StatisticNoise::encodingNoise(he, chainIndex) / scalar, scalar};
  std::map<std::pair<int, int>, double> cov, bound;
  for (int j = 0; j < m; ++j)
    for (int k = j; k < m; ++k) {
      const std::vector<double> slots = j == k ? std::vector<double>() : decrypted(j, k);
      const std::vector<double>& pair = j == k ? squares[j] : slots;
      double sum = 0;
      for (double x : pair)
        sum += x;
      cov[{j, k}] = sum;
      // The rounding of doubles also offsets every row of a column alike (the mean it is
      // centred on is one number), which adds n f d_j d_k to a sum.
      bound[{j, k}] =
          StatisticNoise::DEVIATIONS *
              noise.sumDeviation(squares[j], squares[k], pair, rounding[j], rounding[k]) +
          4 * scalar * n * rounding[j] * rounding[k];
    }
  std::map<std::pair<int, int>, double> corr;
  std::map<std::pair<int, int>, std::string> refused;
  for (const auto& [key, value] : cov) {
    const auto [j, k] = key;
    const double cj = cov.at({j, j}), ck = cov.at({k, k});
    corr[key] = value / std::sqrt(cj * ck);
    // A column whose squares the noise could hide, a constant one among them, has no
    // spread to correlate.
    std::string why;
    for (int c : {j, k})
      if (why.empty() && undecodable.count({c, c}))
        why = "Column " + columnNames.at(c) + " may be constant: the backend refuses to decode "
              "its centred squares, lost in the encryption noise, so its correlations are "
              "withheld.";
      else if (why.empty() && !(cov.at({c, c}) > bound.at({c, c})))
        why = lostColumn(c, cov.at({c, c}), bound.at({c, c}));
    if (why.empty() && undecodable.count(key))
      why = "The backend refuses to decode the products of columns " + columnNames.at(j) +
            " and " + columnNames.at(k) + ", lost in the encryption noise, so their "
            "correlation is withheld.";
    if (why.empty() && j != k) {
      const double error = bound.at(key) / std::sqrt(cj * ck) +
                           std::fabs(corr[key]) / 2 *
                               (bound.at({j, j}) / cj + bound.at({k, k}) / ck);
      if (!(error <= PRECISION))
        why = noisyCorrelation(j, k, error);
    }
    if (!why.empty())
      refused[key] = why;
  }
  nlohmann::json res = correlationsToJson(corr, refused);
  return res;
}

nlohmann::json
HeatmapOutput::correlationsToJson(const std::map<std::pair<int, int>, double>& corr,
                                  const std::map<std::pair<int, int>, std::string>& refused) const
{
  nlohmann::json res = nlohmann::json::object();
  res["data"] = nullptr;
  if (corr.empty())
    return res;
  nlohmann::json reasons = nlohmann::json::object();
  for (const auto& [key, value] : corr) {
    const std::string& row = columnNames.at(key.first);
    const std::string& col = columnNames.at(key.second);
    const auto why = refused.find(key);
    const nlohmann::json shown = why == refused.end() ? nlohmann::json(value) : nlohmann::json();
    res["data"].push_back(cell(row, col, shown));
    if (row != col)
      res["data"].push_back(cell(col, row, shown));
    if (why != refused.end()) {
      reasons[row][col] = why->second;
      reasons[col][row] = why->second;
    }
  }
  res["refused"] = reasons;
  return res;
}

std::string HeatmapOutput::lostColumn(int column, double sum, double bound) const
{
  return "Column " + columnNames.at(column) + " may be constant: the sum of its centred "
         "squares, " + heatmapFigure(sum) + ", lies within " + heatmapFigure(bound) +
         " of 0, where the encryption noise and the rounding of doubles could put it, so its "
         "correlations are withheld.";
}

std::string HeatmapOutput::noisyCorrelation(int j, int k, double error) const
{
  return "The correlation of columns " + columnNames.at(j) + " and " + columnNames.at(k) +
         " could be off by " + heatmapFigure(error) + " in the encryption noise, more than " +
         heatmapFigure(PRECISION) + ", so it is withheld: a context with more fractional "
         "bits, or the columns' values scaled up before they are encrypted, brings it within.";
}

void HeatmapOutput::validateColumnIndex(int i) const
{
  if (i < 0 || static_cast<size_t>(i) >= columnNames.size())
    throw std::runtime_error("HeatmapOuput::loadImpl failed: invalid column index (" +
                             std::to_string(i) +
                             ") has been read from the given stream. Column indexes must be "
                             "non-negative and smaller than " +
                             std::to_string(columnNames.size()) + ".");
}

void HeatmapOutput::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeStringVector(out, columnNames);
  rows.save(out);
  BinIoUtils::writeSizeT(out, covariances.size());
  for (const auto& [key, tile] : covariances) {
    BinIoUtils::writeInt32(out, key.first);
    BinIoUtils::writeInt32(out, key.second);
    tile.save(out);
  }
  BinIoUtils::writeSizeT(out, sums.size());
  for (const CTile& tile : sums)
    tile.save(out);
}

void HeatmapOutput::loadImpl(std::istream& in)
{
  // The index checks read the names, so the loaded object stands aside until the
  // last read succeeds.
  HeatmapOutput loaded(he);
  loaded.columnNames = BinIoUtils::readStringVector(in, AnalysisMetadata::maxLoadNames,
                                                    AnalysisMetadata::maxLoadNameLength);
  loaded.rows = RowCounts::load(in, "HeatmapOutput");
  const uint64_t n = BinIoUtils::readSizeTChecked(in, maxLoadCount);
  for (uint64_t e = 0; e < n; ++e) {
    const int j = BinIoUtils::readInt32(in);
    loaded.validateColumnIndex(j);
    const int k = BinIoUtils::readInt32(in);
    loaded.validateColumnIndex(k);
    auto it = loaded.covariances.try_emplace({j, k}, CTile(he)).first;
    it->second.load(in);
  }
  const uint64_t numSums = BinIoUtils::readSizeTChecked(in, maxLoadCount);
  if (numSums != loaded.columnNames.size())
    throw std::runtime_error("HeatmapOutput::loadImpl failed: the saved output holds " +
                             std::to_string(numSums) + " sums for its " +
                             std::to_string(loaded.columnNames.size()) + " columns");
  for (uint64_t c = 0; c < numSums; ++c) {
    loaded.sums.emplace_back(he);
    loaded.sums.back().load(in);
  }
  columnNames = std::move(loaded.columnNames);
  covariances = std::move(loaded.covariances);
  sums = std::move(loaded.sums);
  rows = loaded.rows;
}

} // namespace norvanta
