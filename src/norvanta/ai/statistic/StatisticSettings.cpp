#include "norvanta/ai/statistic/StatisticSettings.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace norvanta {

namespace {

[[noreturn]] void refuse(const std::string& statistic, const std::string& what,
                         const std::string& takes, const nlohmann::json& value,
                         const std::string& why = "")
{
  throw std::invalid_argument(statistic + " initialization failed: " + what + " must be " + takes +
                              ", while the given value is " + value.dump() + why + ".");
}

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

} // namespace

int statisticCount(const std::string& statistic, const std::string& key,
                   const nlohmann::json& value, int min)
{
  const std::string takes = "an integer of at least " + std::to_string(min);
  if (!value.is_number())
    refuse(statistic, quoted(key), takes, value);
  const double v = value.get<double>();
  if (!(std::trunc(v) == v && v >= min && v <= std::numeric_limits<int>::max()))
    refuse(statistic, quoted(key), takes, value);
  return static_cast<int>(v);
}

double statisticNumber(const std::string& statistic, const std::string& what,
                       const nlohmann::json& value)
{
  if (!value.is_number())
    refuse(statistic, what, "a number", value,
           std::string(" (type must be number, but is ") + value.type_name() + ")");
  return value.get<double>();
}

const nlohmann::json& statisticColumnMap(const std::string& statistic, const std::string& key,
                                         const nlohmann::json& value)
{
  if (!value.is_object())
    refuse(statistic, quoted(key), "an object that maps column names to numbers", value);
  return value;
}

} // namespace norvanta
