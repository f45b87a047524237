#pragma once

#include <nlohmann/json_fwd.hpp>

#include <limits>
#include <string>
#include <vector>

namespace norvanta {

class JsonScheme;

/// The numbers that one numeric hyper-parameter takes, declared once in the table of its
/// set: the typed setter, the JSON loaders and the initialisation of a model check a value
/// through it. A number that makes no sense for a parameter would otherwise surface much
/// later (a division by a batch size of 0 in compile, weights that a fit of 0 epochs
/// leaves at 0, a NaN deep in a model), so it is refused where it is set.
struct HyperParamRule
{
  enum class Kind
  {
    INT,
    DOUBLE,
    // A key whose scheme type names a number but whose JSON form is its own (an
    // enumeration's name, pairs of bounds): its own reader checks it.
    OWN_FORM,
  };

  /// An integer from min to max; with `unset`, -1 ("not given") besides.
  static HyperParamRule integer(const char* key, int min, int max = std::numeric_limits<int>::max(),
                                bool unset = false);
  /// An integer of min or more, or -1 for "not given".
  static HyperParamRule integerOrUnset(const char* key, int min);
  /// A power of 2 (1 included).
  static HyperParamRule powerOfTwo(const char* key);
  /// A finite number from min to max, min itself excluded when `minExcluded`; with
  /// `unset`, NaN ("not given") besides.
  static HyperParamRule number(const char* key, double min = -std::numeric_limits<double>::max(),
                               double max = std::numeric_limits<double>::max(),
                               bool minExcluded = false, bool unset = false);
  /// A key of its own form (Kind::OWN_FORM).
  static HyperParamRule ownForm(const char* key);
  /// The Python property's name where it is not the key written in snake case.
  HyperParamRule& inPython(const char* name);

  /// The key of the JSON object.
  const char* key = "";
  Kind kind = Kind::INT;
  double min = 0;
  double max = 0;
  bool minExcluded = false;
  bool unset = false;
  bool powerOf2 = false;
  const char* pythonName = nullptr;

  /// The parameter as the running program names it: the key, or its Python property.
  std::string name() const;
  /// What the parameter takes, as a message says it: "an integer of 1 or more".
  std::string allowed() const;
};

/// Returns `value` when the rule takes it.
/// @throws std::invalid_argument "The hyper-parameter <name> must be <allowed>, got <value>".
double checkedHyperParam(const HyperParamRule& rule, double value);
int checkedHyperParam(const HyperParamRule& rule, int value);

/// The rule of `key` in `rules`.
/// @throws assert_error when there is none: a setter names a key its table lacks.
const HyperParamRule& hyperParamRule(const std::vector<HyperParamRule>& rules, const std::string& key);

/// The key as the running program names it: the name() of its rule in `rules`, or
/// callName(key) for a key without one (a flag, a text).
std::string hyperParamName(const std::vector<HyperParamRule>& rules, const std::string& key);

/// Checks every member of `object` (a parameter set's JSON object, as a file or a buffer
/// gave it) that a rule names: a number of the rule's kind (an integer kind takes no
/// fraction and no boolean) within its range; null where NaN stands for "not given", as
/// JSON text writes NaN. A member whose key `scheme` types "bool" must be a boolean, one
/// typed "string" a string. Members of other keys are left to their readers.
/// @throws std::invalid_argument as checkedHyperParam, the value written as JSON
///         ("got \"ten\"", "got 2.5", "got true"), and "The hyper-parameter <name> must be
///         true or false, got <value>" or "... must be a string, got <value>";
///         assert_error when a key that `scheme` types "int" or "double" has no rule, so
///         that no new key goes unchecked.
void checkHyperParams(const JsonScheme& scheme, const std::vector<HyperParamRule>& rules,
                      const nlohmann::json& object);

/// Refuses a member of a hyper-parameter set that is not of its key's form.
/// @throws std::invalid_argument "The hyper-parameter <name> must be <what>, got <value>",
///         the value written as JSON.
[[noreturn]] void refuseHyperParam(const std::string& name, const std::string& what,
                                   const nlohmann::json& given);

} // namespace norvanta
