/*
 * Builds the plain tables the statistics tests encrypt, and the plain numbers they hold the
 * decrypted results against. Columns become CSV text that AnalysisDataPlain parses, and encrypt()
 * turns the parsed table into an AnalysisData for the given context. That context has to outlive
 * the data made with it. The decrypt helpers return the first value alone, and the comparison
 * helpers report through gtest.
 */
#pragma once

// Contexts, data sets and plain references shared by the statistics tests.

#include "norvanta/ai/statistic/AnalysisData.h"
#include "norvanta/ai/statistic/AnalysisDataPlain.h"
#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace norvanta::stattest {

// Deep enough for the histogram's two sign approximations without bootstrapping.
inline std::unique_ptr<MockupContext> simulator(int slots = 64, int depth = 24)
{
  return testutil::mockup(slots, depth);
}

inline AnalysisDataPlain plainFromCsv(const std::string& csv, bool withHeader = true)
{
  std::istringstream in(csv);
  return AnalysisDataPlain(in, withHeader);
}

// Columns given as vectors of equal length, named by names.
inline AnalysisDataPlain plainFromColumns(const std::vector<std::string>& names,
                                          const std::vector<std::vector<double>>& cols)
{
  std::ostringstream csv;
  // 17 significant digits let a double survive the trip through text unchanged, so references
  // computed from the vectors match the parsed table.
  csv.precision(17);
  for (size_t j = 0; j < names.size(); ++j)
    csv << (j ? "," : "") << names[j];
  csv << "\n";
  // The row count comes from the first column: cols must not be empty, and a shorter later column
  // would be read past its end.
  for (size_t r = 0; r < cols[0].size(); ++r) {
    for (size_t j = 0; j < cols.size(); ++j)
      csv << (j ? "," : "") << cols[j][r];
    csv << "\n";
  }
  return plainFromCsv(csv.str());
}

inline std::shared_ptr<AnalysisData> encrypt(const HeContext& he, const AnalysisDataPlain& plain)
{
  auto d = std::make_shared<AnalysisData>(he);
  d->encodeEncrypt(plain);
  return d;
}

inline double decryptFirst(const CTile& c)
{
  return Encoder(c.getHeContext()).decryptDecodeDouble(c).at(0);
}

inline double decryptScalar(const CTileTensor& t)
{
  return TTEncoder(t.getHeContext()).decryptDecodeDouble(t).at(0);
}

// Plain sample moments: sums of the centred powers divided by n - 1.
struct PlainMoments
{
  double mean = 0, variance = 0, skewness = 0, kurtosis = 0;
};

// Needs two or more values that are not all equal, otherwise the divisions are 0 / 0. Kurtosis is
// not reduced by 3.
inline PlainMoments plainMoments(const std::vector<double>& x)
{
  const double n = static_cast<double>(x.size());
  PlainMoments p;
  for (double v : x)
    p.mean += v / n;
  double s2 = 0, s3 = 0, s4 = 0;
  for (double v : x) {
    const double d = v - p.mean;
    s2 += d * d;
    s3 += d * d * d;
    s4 += d * d * d * d;
  }
  p.variance = s2 / (n - 1);
  const double sd = std::sqrt(p.variance);
  p.skewness = s3 / (n - 1) / std::pow(sd, 3);
  p.kurtosis = s4 / (n - 1) / std::pow(sd, 4);
  return p;
}

inline void expectRelNear(double expected, double actual, double rel, const std::string& what)
{
  // The tolerance stops shrinking below 1: with rel 1e-3, an expected 200 allows 0.2, while 0.05
  // still allows 0.001.
  EXPECT_NEAR(actual, expected, rel * std::max(1.0, std::abs(expected))) << what;
}

inline void expectNear(const std::vector<double>& expected, const std::vector<double>& actual,
                       double eps)
{
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], eps) << "at " << i;
}

} // namespace norvanta::stattest
