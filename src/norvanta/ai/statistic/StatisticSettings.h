#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <vector>

namespace norvanta {

/// The values of a statistic's configuration (the object under its key in the
/// calculator's), read so that a wrong one is refused naming the statistic, the key,
/// what it takes and the value given: "<statistic> initialization failed: \"bins\" must be
/// an integer of at least 1, while the given value is \"ten\"." A setting that the
/// statistic ignores is not dropped silently: it is warned of (WarningKind::DATA), naming
/// it. `statistic` names the class ("Histogram"), `type` its key in the calculator's
/// configuration ("histogram").

/// Whether the settings are an object. Anything else (a text, a number, null) the
/// statistics ignore; that is warned of, naming the type and the value given.
/// @throws whatever the warning handler throws.
bool statisticSettingsGiven(const std::string& statistic, const std::string& type,
                            const nlohmann::json& params);

/// Checks that every key of the settings object is one of `keys`. A statistic that reads
/// no other keys refuses another one, naming it and the keys there are; one that ignores
/// the others (`othersIgnored`) warns of them, naming them and the keys there are.
/// @throws std::invalid_argument; whatever the warning handler throws.
void verifySettingKeys(const std::string& statistic, const std::string& type,
                       const nlohmann::json& params, const std::vector<std::string>& keys,
                       bool othersIgnored);

/// Warns of the entries of a setting that maps column names ("lower_bounds") whose names
/// are no column of the data; the statistics ignore them.
/// @throws whatever the warning handler throws.
void warnOfUnknownColumns(const std::string& statistic, const std::string& key,
                          const std::map<std::string, double>& given,
                          const std::vector<std::string>& columns);

/// A count: a JSON integer (an integral float too) of at least `min`; a fraction, a
/// boolean and a number beyond int are refused rather than truncated.
/// @throws std::invalid_argument.
int statisticCount(const std::string& statistic, const std::string& key,
                   const nlohmann::json& value, int min);

/// A number; `what` names it ("\"confidence_level\"", "the lower bound of column x").
/// @throws std::invalid_argument for anything but a JSON number (a boolean included),
///         ending with the JSON library's account of the type ("type must be number, but
///         is string").
double statisticNumber(const std::string& statistic, const std::string& what,
                       const nlohmann::json& value);

/// A finite number, as statisticNumber.
/// @throws std::invalid_argument as statisticNumber, and for NaN or an infinity.
double statisticFiniteNumber(const std::string& statistic, const std::string& what,
                             const nlohmann::json& value);

/// An object of column names, as "lower_bounds" and "kurtosis_scales" are.
/// @throws std::invalid_argument for anything but a JSON object.
const nlohmann::json& statisticColumnMap(const std::string& statistic, const std::string& key,
                                         const nlohmann::json& value);

/// The value as a message shows it: its JSON text, with NaN and the infinities written
/// as Python writes them (nan, inf, -inf) rather than as null, and a long text cut short.
std::string shownSetting(const nlohmann::json& value);

/// The names quoted and joined: "\"a\", \"b\" and \"c\"".
std::string quotedList(const std::vector<std::string>& names);

/// Column names joined, the first few of many: "a, b and c", "c0, c1, ..., c9 and 436
/// more".
std::string shortList(const std::vector<std::string>& names);

} // namespace norvanta
