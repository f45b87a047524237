#pragma once

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace norvanta {

/// Which numbers a numeric hyper-parameter takes besides finite ones of either sign.
enum class HyperParamRange
{
  ANY_FINITE,
  NON_NEGATIVE,
  // NaN stands for "not given"; a given value is finite.
  FINITE_OR_UNSET,
  NON_NEGATIVE_OR_UNSET,
};

/// Returns `value` when `name` takes it. A number that makes no sense for a parameter
/// would surface much later, as infinite weights or a NaN deep in a model, so it is
/// refused where it is set.
/// @throws std::invalid_argument naming the parameter and the value.
inline double checkedHyperParam(const std::string& name, double value, HyperParamRange range)
{
  const bool unsetAllowed =
      range == HyperParamRange::FINITE_OR_UNSET || range == HyperParamRange::NON_NEGATIVE_OR_UNSET;
  const bool nonNegative =
      range == HyperParamRange::NON_NEGATIVE || range == HyperParamRange::NON_NEGATIVE_OR_UNSET;
  if (unsetAllowed && std::isnan(value))
    return value;
  if (std::isfinite(value) && !(nonNegative && value < 0))
    return value;
  std::ostringstream msg;
  msg << "The hyper-parameter " << name << " must be a finite"
      << (nonNegative ? ", non-negative" : "") << " number" << (unsetAllowed ? " (or NaN for none)" : "")
      << ", got " << value;
  throw std::invalid_argument(msg.str());
}

} // namespace norvanta
