#include "norvanta/ai/statistic/StatisticOutput.h"

#include "norvanta/base/CallNames.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/hebase/HeContext.h"

#include <nlohmann/json.hpp>

namespace norvanta {

StatisticOutput::StatisticOutput(const HeContext& he) : he(he) {}

StatisticOutput::~StatisticOutput() = default;

int32_t StatisticOutput::getContextId() const { return he.getContextId(); }

std::string StatisticOutput::noDataReason(const std::string& column)
{
  const std::string before = " with the encrypted data before " + callName("compute");
  if (column.empty())
    return "the statistic has received no data: call " + callName("setMetadata") + " and then " +
           callName("addData") + before;
  return "column " + column + " has received no data yet: call " + callName("addData") + before;
}

std::string StatisticOutput::noDataRefusal(const std::string& column) const
{
  return callName(getClassNameImpl() + "::decryptDecode") + "() failed: " + noDataReason(column);
}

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
