#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace norvanta {

/// The values of a statistic's configuration (the object under its key in the
/// calculator's), read so that a wrong one is refused naming the statistic, the key,
/// what it takes and the value given: "<statistic> initialization failed: \"bins\" must be
/// an integer of at least 1, while the given value is \"ten\"."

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

/// An object of column names, as "lower_bounds" and "kurtosis_scales" are.
/// @throws std::invalid_argument for anything but a JSON object.
const nlohmann::json& statisticColumnMap(const std::string& statistic, const std::string& key,
                                         const nlohmann::json& value);

} // namespace norvanta
