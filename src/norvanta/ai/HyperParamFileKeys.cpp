#include "norvanta/ai/HyperParamFileKeys.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/JsonBasedParameters.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <istream>
#include <map>
#include <stdexcept>

namespace norvanta {

namespace {

// The spelling of a key in Python: its property's name where that is not the key in
// snake case ("grep" for "gRep"), else the key in snake case.
std::string pythonSpelling(const HyperParamKeys& set, const std::string& key)
{
  for (const HyperParamRule& rule : set.rules)
    if (key == rule.key && rule.pythonName != nullptr)
      return rule.pythonName;
  return pythonCallName(key);
}

// The words of a key in lower case: "numberOfFeatures" and "number_of_features" both give
// number, of, features.
std::vector<std::string> wordsOf(const std::string& key)
{
  std::vector<std::string> words(1);
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '_' || c == '-' || c == ' ' || (std::isupper(u) && !words.back().empty()))
      words.emplace_back();
    if (c != '_' && c != '-' && c != ' ')
      words.back() += static_cast<char>(std::tolower(u));
  }
  words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
  return words;
}

// How near a known key is to the one given: a word in both counts 1, a word of three
// letters or more that begins a word of the other ("num", "number") one half.
double nearness(const std::vector<std::string>& given, const std::vector<std::string>& known)
{
  double score = 0;
  for (const std::string& g : given) {
    double best = 0;
    for (const std::string& k : known) {
      if (g == k)
        best = 1;
      else if (std::min(g.size(), k.size()) >= 3 &&
               (k.compare(0, g.size(), g) == 0 || g.compare(0, k.size(), k) == 0))
        best = std::max(best, 0.5);
    }
    score += best;
  }
  return score;
}

// "; the keys near it: a, b" for the keys that share the most words with `key`, as the
// running program names them; nothing when none shares a whole word's worth.
std::string nearKeys(const std::string& key, const std::vector<HyperParamKeys>& sets)
{
  const std::vector<std::string> given = wordsOf(key);
  double best = 1;
  std::vector<std::string> found;
  for (const HyperParamKeys& set : sets)
    for (const auto& [known, metadata] : set.scheme) {
      const double score = nearness(given, wordsOf(known));
      if (score < best)
        continue;
      if (score > best)
        found.clear();
      best = score;
      const std::string name = hyperParamName(set.rules, known);
      if (std::find(found.begin(), found.end(), name) == found.end())
        found.push_back(name);
    }
  if (found.empty() || found.size() > 3)
    return "";
  std::string text = "; the keys near it: ";
  for (size_t i = 0; i < found.size(); ++i)
    text += (i == 0 ? "" : ", ") + found[i];
  return text;
}

// The parser's account of what it met and expected, after its prefix and position.
std::string parserReason(const std::string& what)
{
  const size_t column = what.find("column ");
  const size_t colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

} // namespace

nlohmann::json parseHyperParamText(std::istream& in, const std::string& source)
{
  nlohmann::json parsed;
  try {
    parsed = JsonBasedParameters::parseText(in);
  } catch (const nlohmann::json::parse_error& e) {
    const std::string what = e.what();
    const size_t line = what.find("at line ");
    const size_t column = what.find(", column ");
    const std::string where =
        line == std::string::npos || column == std::string::npos
            ? ""
            : " at line " + what.substr(line + 8, column - line - 8) + ", column " +
                  what.substr(column + 9, what.find(':', column) - column - 9);
    // Python's json writes NaN and the infinities as bare words, which JSON text lacks.
    const size_t read = what.find("last read: '");
    const std::string last = read == std::string::npos ? "" : what.substr(read + 12);
    const size_t word = last.find_last_of(" :,[{");
    const std::string token = word == std::string::npos ? last : last.substr(word + 1);
    const bool notANumber = !token.empty() && (token[0] == 'N' || token[0] == 'I' ||
                                               token.compare(0, 2, "-I") == 0);
    throw std::runtime_error(source + " is not valid JSON" + where + ": " + parserReason(what) +
                             (notANumber ? " (JSON text holds no NaN or infinity: write null "
                                           "for a NaN that a key takes)"
                                         : ""));
  } catch (const nlohmann::json::out_of_range& e) {
    // "number overflow parsing '1e400'"
    const std::string what = e.what();
    const size_t open = what.find('\'');
    const size_t close = what.rfind('\'');
    if (open == std::string::npos || close <= open)
      throw std::runtime_error(source + " is not valid JSON: " + what);
    throw std::runtime_error(source + " holds the number " +
                             what.substr(open + 1, close - open - 1) +
                             ", beyond the range of a double");
  }
  if (!parsed.is_object() && !parsed.is_null())
    throw std::invalid_argument(source + " holds a JSON " + parsed.type_name() +
                                ", not an object of hyper-parameters");
  return parsed;
}

nlohmann::json hyperParamsInOwnSpelling(const nlohmann::json& object, const std::string& source,
                                        const std::vector<HyperParamKeys>& sets)
{
  if (!object.is_object())
    return object;
  // Each key's own spelling and Python spelling, with its set.
  std::map<std::string, std::pair<std::string, const HyperParamKeys*>> spellings;
  for (const HyperParamKeys& set : sets)
    for (const auto& [key, metadata] : set.scheme) {
      spellings.emplace(key, std::make_pair(key, &set));
      spellings.emplace(pythonSpelling(set, key), std::make_pair(key, &set));
    }
  nlohmann::json own = nlohmann::json::object();
  for (const auto& [given, value] : object.items()) {
    const auto found = spellings.find(given);
    if (found == spellings.end())
      throw std::invalid_argument(source + " holds the key \"" + given +
                                  "\", which names no hyper-parameter" + nearKeys(given, sets));
    const auto& [key, set] = found->second;
    if (!set->taken)
      throw std::invalid_argument(source + " holds the key \"" + given + "\" of " +
                                  set->className + ", " + set->whereTaken);
    if (given != key && object.contains(key))
      throw std::invalid_argument(source + " holds \"" + given + "\" and \"" + key +
                                  "\", two spellings of one key: keep one");
    // JSON text writes NaN, where a key takes it for "not given", as null: read it back
    // as NaN, so that a file the sets wrote reads as they held it.
    const bool nanTaken =
        std::any_of(set->rules.begin(), set->rules.end(), [&](const HyperParamRule& r) {
          return key == r.key && r.kind == HyperParamRule::Kind::DOUBLE && r.unset;
        });
    own[key] = value.is_null() && nanTaken ? nlohmann::json(std::nan("")) : value;
  }
  return own;
}

} // namespace norvanta
