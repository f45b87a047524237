/*
 * Turns a configuration into a list of statistics and drives them together. The constructor
 * creates, configures and depth-checks each one; metadata and data chunks then go to all of them,
 * and compute gathers their results into one StatisticOutputs. Calls that change the statistics
 * run in two rounds, first a check by every statistic and then the change. A single table of
 * makers serves both creation and the list of types in error messages.
 */
#include "norvanta/ai/statistic/StatisticsCalculator.h"

#include "norvanta/ai/statistic/Heatmap.h"
#include "norvanta/ai/statistic/Histogram.h"
#include "norvanta/ai/statistic/SimpleStats.h"
#include "norvanta/ai/statistic/StatisticOutputs.h"
#include "norvanta/ai/statistic/StatisticSettings.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/Progress.h"
#include "norvanta/base/Warnings.h"

#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>

namespace norvanta {

StatisticsCalculator::StatisticsCalculator(const HeContext& he, const nlohmann::json& params)
    : he(he)
{
  // A text or a list would otherwise read as statistics named "" or "0".
  if (!params.is_null() && !params.is_object())
    throw std::invalid_argument(
        "Statistic creation failed: the settings must be an object that maps statistic "
        "types (" + typeList() + ") to their settings, while the given value is " +
        std::string(params.type_name()) + " " + shownSetting(params) +
        (params.is_string() ? ": pass the object that the text spells, not the text" : "") +
        ".");
  // Null has no items, so it leaves the calculator without statistics.
  for (const auto& item : params.items()) {
    std::shared_ptr<Statistic> s = create(item.key());
    statistics.push_back(s);
    // Comes before the depth check, which thus sees the statistic with its settings applied. A
    // throw from either ends the construction, so no partly configured calculator exists.
    s->init(item.value());
    // Refused here, before any data is encrypted for it, rather than deep in a sign step.
    s->verifyContextDepth({});
  }
}

StatisticsCalculator::~StatisticsCalculator() = default;

namespace {

// The statistics by their key in the configuration; a refusal of another key lists them.
using Maker = std::shared_ptr<Statistic> (*)(const HeContext&);
// A new type needs only an entry here: create and typeList both read this table. The map's sorted
// order is also the order in which the messages list the types.
const std::map<std::string, Maker>& makers()
{
  // Built on the first call and kept, so the reference returned stays valid for later callers.
  static const std::map<std::string, Maker> byKey = {
      {"heatmap", [](const HeContext& he) -> std::shared_ptr<Statistic> {
         return std::make_shared<Heatmap>(he);
       }},
      {"histogram", [](const HeContext& he) -> std::shared_ptr<Statistic> {
         return std::make_shared<Histogram>(he);
       }},
      {"simpleStats", [](const HeContext& he) -> std::shared_ptr<Statistic> {
         return std::make_shared<SimpleStats>(he);
       }}};
  return byKey;
}

} // namespace

std::string StatisticsCalculator::typeList()
{
  std::string keys;
  for (const auto& [key, maker] : makers())
    keys += (keys.empty() ? "" : ", ") + key;
  return keys;
}

std::shared_ptr<Statistic> StatisticsCalculator::create(const std::string& type) const
{
  const auto found = makers().find(type);
  if (found != makers().end())
    return found->second(he);
  throw std::invalid_argument("Statistic creation failed: Unkown statistic type " + type +
                              ". The statistic types are " + typeList() + ".");
}

void StatisticsCalculator::setMetadata(const AnalysisMetadata& metadata)
{
  // The checks finish for all statistics before any is changed. In a single loop, a refusal by the
  // second would leave the first with the new metadata.
  for (const auto& s : statistics)
    s->verifyMetadata(metadata);
  for (const auto& s : statistics)
    s->setMetadata(metadata);
}

void StatisticsCalculator::addData(const AnalysisData& chunk)
{
  // Two rounds as in setMetadata: a chunk refused by one statistic must not already be counted in
  // another.
  for (const auto& s : statistics)
    s->verifyChunk(chunk);
  for (const auto& s : statistics)
    s->addData(chunk);
}

std::shared_ptr<StatisticOutput> StatisticsCalculator::compute() const
{
  auto res = std::make_shared<StatisticOutputs>(he);
  ProgressTracker progress("StatisticsCalculator::compute", "statistics",
                           static_cast<int64_t>(statistics.size()));
  for (const auto& s : statistics) {
    // addOutput throws for a null result or one of another context, so a faulty statistic stops
    // the whole computation.
    res->addOutput(s->compute());
    progress.step();
  }
  flushWarnings();
  return res;
}

} // namespace norvanta
