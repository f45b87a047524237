#pragma once

#include "norvanta/ai/statistic/Statistic.h"
#include "norvanta/ai/statistic/StatisticApi.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;

/// Runs several statistics over the same encrypted data in one pass. The
/// configuration is a JSON object whose member names are statistic types
/// ("heatmap", "histogram", "simpleStats") and whose values configure them; the
/// statistics are created in the JSON object's (sorted) member order.
class StatisticsCalculator : public StatisticApi
{
public:
  /// Creates and configures the statistics named by params; null creates none.
  /// @throws std::invalid_argument for params that are neither an object nor null (a
  ///         text of JSON among them), an unknown type, the configuration errors of the
  ///         statistics, and as Statistic::verifyContextDepth for a statistic that needs
  ///         more depth than the context has.
  StatisticsCalculator(const HeContext& he, const nlohmann::json& params);
  ~StatisticsCalculator() override;

  /// A new statistic of the given type over the calculator's context.
  /// @throws std::invalid_argument "Statistic creation failed: Unkown statistic type
  ///         <type>. The statistic types are heatmap, histogram, simpleStats." for any
  ///         other text.
  std::shared_ptr<Statistic> create(const std::string& type) const;

  /// Passes the metadata to every statistic in creation order. A refusal by any of
  /// them leaves all as they were.
  void setMetadata(const AnalysisMetadata& metadata) override;

  /// Passes the chunk to every statistic in creation order, after every statistic's
  /// checks (Statistic::verifyChunk) have passed.
  /// @throws the errors of the statistics.
  void addData(const AnalysisData& chunk) override;

  /// A new StatisticOutputs holding every statistic's output in creation order.
  std::shared_ptr<StatisticOutput> compute() const override;

  const HeContext& getHeContext() const { return he; }
  const std::vector<std::shared_ptr<Statistic>>& getStatistics() const { return statistics; }

private:
  /// The statistic types, "heatmap, histogram, simpleStats".
  static std::string typeList();

  const HeContext& he;
  std::vector<std::shared_ptr<Statistic>> statistics;
};

} // namespace norvanta
