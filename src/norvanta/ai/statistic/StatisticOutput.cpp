#include "norvanta/ai/statistic/StatisticOutput.h"

#include "norvanta/base/FileUtils.h"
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
  return FileUtils::loadWholeFile(fileName, "statistic output",
                                  [&](std::istream& in) { return loadStatisticOutput(he, in); });
}

} // namespace norvanta
