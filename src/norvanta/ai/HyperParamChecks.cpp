#include "norvanta/ai/HyperParamChecks.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/JsonScheme.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace norvanta {

namespace {

std::string formatted(double v)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%.15g", v);
  return text;
}

std::string integerText(double v) { return std::to_string(static_cast<long long>(v)); }

// A member as a message shows it: its JSON text, but NaN and infinities (which JSON text
// cannot hold, and would show as "null") as numbers.
std::string memberText(const nlohmann::json& member)
{
  return member.is_number_float() && !std::isfinite(member.get<double>())
             ? formatted(member.get<double>())
             : member.dump();
}

bool takes(const HyperParamRule& rule, double value)
{
  if (rule.unset && (rule.kind == HyperParamRule::Kind::INT ? value == -1 : std::isnan(value)))
    return true;
  // Written so that NaN fails every comparison.
  if (!(std::isfinite(value) && value <= rule.max &&
        (rule.minExcluded ? value > rule.min : value >= rule.min)))
    return false;
  if (!rule.powerOf2)
    return true;
  const auto n = static_cast<long long>(value);
  return (n & (n - 1)) == 0;
}

[[noreturn]] void refuse(const HyperParamRule& rule, const std::string& given)
{
  throw std::invalid_argument("The hyper-parameter " + rule.name() + " must be " + rule.allowed() +
                              ", got " + given);
}

} // namespace

HyperParamRule HyperParamRule::integer(const char* key, int min, int max, bool unset)
{
  HyperParamRule r;
  r.key = key;
  r.kind = Kind::INT;
  r.min = min;
  r.max = max;
  r.unset = unset;
  return r;
}

HyperParamRule HyperParamRule::integerOrUnset(const char* key, int min)
{
  return integer(key, min, std::numeric_limits<int>::max(), true);
}

HyperParamRule HyperParamRule::powerOfTwo(const char* key)
{
  HyperParamRule r = integer(key, 1);
  r.powerOf2 = true;
  return r;
}

HyperParamRule HyperParamRule::number(const char* key, double min, double max, bool minExcluded,
                                      bool unset)
{
  HyperParamRule r;
  r.key = key;
  r.kind = Kind::DOUBLE;
  r.min = min;
  r.max = max;
  r.minExcluded = minExcluded;
  r.unset = unset;
  return r;
}

HyperParamRule HyperParamRule::ownForm(const char* key)
{
  HyperParamRule r;
  r.key = key;
  r.kind = Kind::OWN_FORM;
  return r;
}

HyperParamRule& HyperParamRule::inPython(const char* name)
{
  pythonName = name;
  return *this;
}

std::string HyperParamRule::name() const
{
  const std::string called = callName(key);
  // callName changes a key with capitals only when messages speak Python; a property named
  // otherwise than the key in snake case ("grep" for "gRep") is named as Python spells it.
  return pythonName != nullptr && called != key ? pythonName : called;
}

std::string HyperParamRule::allowed() const
{
  const bool anyMin = min == -std::numeric_limits<double>::max() ||
                      (kind == Kind::INT && min == std::numeric_limits<int>::min());
  const bool anyMax = max == std::numeric_limits<double>::max() ||
                      (kind == Kind::INT && max == std::numeric_limits<int>::max());
  std::string text;
  if (kind == Kind::INT) {
    if (powerOf2)
      text = "a power of 2";
    else if (min == max)
      text = integerText(min);
    else if (anyMax)
      text = "an integer of " + integerText(min) + " or more";
    else
      text = "an integer from " + integerText(min) + " to " + integerText(max);
    return unset ? "-1 (none) or " + text : text;
  }
  text = "a finite";
  if (anyMin && anyMax)
    text += " number";
  else if (!anyMax)
    text += " number from " + formatted(min) + " to " + formatted(max);
  else if (min == 0)
    text += minExcluded ? ", positive number" : ", non-negative number";
  else
    text += std::string(" number ") + (minExcluded ? "above " : "of at least ") + formatted(min);
  return unset ? text + " (or NaN for none)" : text;
}

double checkedHyperParam(const HyperParamRule& rule, double value)
{
  if (!takes(rule, value))
    refuse(rule, formatted(value));
  return value;
}

int checkedHyperParam(const HyperParamRule& rule, int value)
{
  if (!takes(rule, value))
    refuse(rule, std::to_string(value));
  return value;
}

const HyperParamRule& hyperParamRule(const std::vector<HyperParamRule>& rules, const std::string& key)
{
  for (const HyperParamRule& rule : rules)
    if (key == rule.key)
      return rule;
  always_assert_fail("a rule for every numeric key", __FILE__, __LINE__, __func__,
                     "no rule for the hyper-parameter " + key);
}

std::string hyperParamName(const std::vector<HyperParamRule>& rules, const std::string& key)
{
  for (const HyperParamRule& rule : rules)
    if (key == rule.key)
      return rule.name();
  return callName(key);
}

void refuseHyperParam(const std::string& name, const std::string& what, const nlohmann::json& given)
{
  throw std::invalid_argument("The hyper-parameter " + name + " must be " + what + ", got " +
                              memberText(given));
}

void checkHyperParams(const JsonScheme& scheme, const std::vector<HyperParamRule>& rules,
                      const nlohmann::json& object)
{
  for (const auto& [key, metadata] : scheme)
    if (metadata.type == "int" || metadata.type == "double")
      hyperParamRule(rules, key);
  if (!object.is_object())
    return;
  // The JSON library's getters would refuse these only when the model reads them, in
  // its own words ("type must be boolean, but is string").
  for (const auto& [key, metadata] : scheme) {
    const auto member = object.find(key);
    if (member == object.end())
      continue;
    if (metadata.type == "bool" && !member->is_boolean())
      refuseHyperParam(hyperParamName(rules, key), "true or false", *member);
    if (metadata.type == "string" && !member->is_string())
      refuseHyperParam(hyperParamName(rules, key), "a string", *member);
  }
  for (const HyperParamRule& rule : rules) {
    const auto member = object.find(rule.key);
    if (member == object.end() || rule.kind == HyperParamRule::Kind::OWN_FORM)
      continue;
    // JSON text writes NaN, "not given", as null.
    if (rule.kind == HyperParamRule::Kind::DOUBLE && rule.unset && member->is_null())
      continue;
    // A boolean would read as 0 or 1, a fraction as its integer part: both are refused,
    // as the typed setters refuse them from Python.
    if (!member->is_number() ||
        (rule.kind == HyperParamRule::Kind::INT && member->is_number_float() &&
         std::trunc(member->get<double>()) != member->get<double>()))
      refuse(rule, memberText(*member));
    const double value = member->get<double>();
    // Beyond the range of int (2^63 among them) is refused rather than wrapped.
    if (rule.kind == HyperParamRule::Kind::INT &&
        !(value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()))
      refuse(rule, memberText(*member));
    if (!takes(rule, value))
      refuse(rule, memberText(*member));
  }
}

} // namespace norvanta
