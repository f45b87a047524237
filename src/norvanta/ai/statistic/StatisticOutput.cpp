#include "norvanta/ai/statistic/StatisticOutput.h"

#include "norvanta/hebase/HeContext.h"

#include <nlohmann/json.hpp>

namespace norvanta {

StatisticOutput::StatisticOutput(const HeContext& he) : he(he) {}

StatisticOutput::~StatisticOutput() = default;

int32_t StatisticOutput::getContextId() const { return he.getContextId(); }

std::shared_ptr<StatisticOutput> loadStatisticOutput(const HeContext& he, std::istream& in)
{
  return Saveable::loadAndVerifyClass<StatisticOutput>(he, in, "StatisticOutput");
}

std::shared_ptr<StatisticOutput> loadStatisticOutputFromFile(const HeContext& he,
                                                             const std::string& fileName)
{
  return Saveable::verifyClass<StatisticOutput>(Saveable::loadFromFile(he, fileName),
                                                "StatisticOutput");
}

} // namespace norvanta
