/*
 * Checks and reads the JSON settings of statistics, and words the messages for the ones that are
 * wrong. Unusable values end in refuse, which throws; ignored settings end in a warning, after
 * which the caller carries on. Both kinds of message show values through shownSetting and lists of
 * names through quotedList or shortList, so the wording stays uniform. The functions keep no state
 * of their own and get the statistic's name from the caller for the message.
 */
#include "norvanta/ai/statistic/StatisticSettings.h"

#include "norvanta/base/Warnings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace norvanta {

namespace {

// The longest value that a message quotes whole.
constexpr size_t MAX_SHOWN = 200;

// Never returns, so the readers below can use the value right after their check without an else
// branch. `why` lands between the shown value and the full stop.
[[noreturn]] void refuse(const std::string& statistic, const std::string& what,
                         const std::string& takes, const nlohmann::json& value,
                         const std::string& why = "")
{
  throw std::invalid_argument(statistic + " initialization failed: " + what + " must be " + takes +
                              ", while the given value is " + shownSetting(value) + why + ".");
}

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

// "a, b and c", the names as they are.
std::string joined(const std::vector<std::string>& names)
{
  std::string res;
  // The first position is tested before the last, so a single name gets no separator; two names
  // get only " and ".
  for (size_t i = 0; i < names.size(); ++i)
    res += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return res;
}

} // namespace

std::string shownSetting(const nlohmann::json& value)
{
  // dump() writes NaN and the infinities as null, so they are caught before it. This covers only
  // the value itself: inside an array or object they still come out as null.
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    const double v = value.get<double>();
    return std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf";
  }
  std::string text = value.dump();
  // The length is that of the JSON text, quotes included: a string of 250 plain letters dumps to
  // 252, so its first 200 are shown, then "... (252 characters)".
  if (text.size() > MAX_SHOWN)
    text = text.substr(0, MAX_SHOWN) + "... (" + std::to_string(text.size()) + " characters)";
  return text;
}

std::string quotedList(const std::vector<std::string>& names)
{
  std::vector<std::string> q;
  for (const std::string& n : names)
    q.push_back(quoted(n));
  return joined(q);
}

std::string shortList(const std::vector<std::string>& names)
{
  // A data set of thousands of columns is named by its first few.
  constexpr size_t shown = 10;
  // Eleven names are listed whole, since "1 more" would take the place of a single name. Twelve
  // become the first ten "and 2 more".
  if (names.size() <= shown + 1)
    return joined(names);
  std::vector<std::string> first(names.begin(), names.begin() + shown);
  first.push_back(std::to_string(names.size() - shown) + " more");
  return joined(first);
}

bool statisticSettingsGiven(const std::string& statistic, const std::string& type,
                            const nlohmann::json& params)
{
  if (params.is_object())
    return true;
  const std::string shown = shownSetting(params);
  const std::string kind = params.type_name();
  // The type is added only when the value does not already say it: null reads as "null", while the
  // number 5 reads as "5 (number)".
  warn(WarningKind::DATA, statistic,
       "the settings of " + quoted(type) + " are " + shown +
           (shown == kind ? "" : " (" + kind + ")") +
           ", not an object of settings: nothing is read from them");
  return false;
}

void verifySettingKeys(const std::string& statistic, const std::string& type,
                       const nlohmann::json& params, const std::vector<std::string>& keys,
                       bool othersIgnored)
{
  // All unknown keys are gathered first, so one message names them all instead of the first one
  // found.
  std::vector<std::string> unknown;
  for (const auto& item : params.items())
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end())
      unknown.push_back(item.key());
  if (unknown.empty())
    return;
  const std::string there =
      keys.empty() ? quoted(type) + " reads no settings"
                   : "the settings of " + quoted(type) + " are " + quotedList(keys);
  if (!othersIgnored)
    throw std::invalid_argument(statistic + " initialization failed: there is no setting " +
                                quotedList(unknown) + ": " + there + ".");
  warn(WarningKind::DATA, statistic,
       quoted(type) + " ignores the setting" + (unknown.size() > 1 ? "s " : " ") +
           quotedList(unknown) + ": " + there + ".");
}

void warnOfUnknownColumns(const std::string& statistic, const std::string& key,
                          const std::map<std::string, double>& given,
                          const std::vector<std::string>& columns)
{
  // Follows the map's order, so the names are reported sorted rather than as the configuration
  // wrote them.
  std::vector<std::string> unknown;
  for (const auto& [name, value] : given)
    if (std::find(columns.begin(), columns.end(), name) == columns.end())
      unknown.push_back(name);
  if (unknown.empty())
    return;
  warn(WarningKind::DATA, statistic,
       "the " + quoted(key) + " entr" + (unknown.size() > 1 ? "ies for " : "y for ") +
           shortList(unknown) + " name" + (unknown.size() > 1 ? " " : "s ") +
           "no column of the data, whose columns are " + shortList(columns) + ": " +
           (unknown.size() > 1 ? "they are" : "it is") + " ignored.");
}

int statisticCount(const std::string& statistic, const std::string& key,
                   const nlohmann::json& value, int min)
{
  const std::string takes = "an integer of at least " + std::to_string(min);
  if (!value.is_number())
    refuse(statistic, quoted(key), takes, value);
  const double v = value.get<double>();
  // Written as a negated conjunction so that NaN, which fails every comparison, is refused. 3.0
  // passes as 3 and 2.5 fails the trunc test; 3000000000 and infinity fail the upper bound. The
  // cast below relies on this range, as converting a double that does not fit an int is undefined.
  if (!(std::trunc(v) == v && v >= min && v <= std::numeric_limits<int>::max()))
    refuse(statistic, quoted(key), takes, value);
  return static_cast<int>(v);
}

double statisticNumber(const std::string& statistic, const std::string& what,
                       const nlohmann::json& value)
{
  // Only the type is checked, so NaN and the infinities pass; callers that cannot take them use
  // statisticFiniteNumber.
  if (!value.is_number())
    refuse(statistic, what, "a number", value,
           std::string(" (type must be number, but is ") + value.type_name() + ")");
  return value.get<double>();
}

double statisticFiniteNumber(const std::string& statistic, const std::string& what,
                             const nlohmann::json& value)
{
  // The type is refused first, with its own message, so the check below sees only real numbers.
  const double v = statisticNumber(statistic, what, value);
  if (!std::isfinite(v))
    refuse(statistic, what, "a finite number", value);
  return v;
}

const nlohmann::json& statisticColumnMap(const std::string& statistic, const std::string& key,
                                         const nlohmann::json& value)
{
  if (!value.is_object())
    refuse(statistic, quoted(key), "an object that maps column names to numbers", value);
  // Returns the caller's own object, not a copy, so the argument must outlive the use of the
  // result.
  return value;
}

} // namespace norvanta
