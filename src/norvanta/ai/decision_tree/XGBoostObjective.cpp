#include "norvanta/ai/decision_tree/XGBoostObjective.h"
#include "norvanta/ai/decision_tree/XGBoostModelFile.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// As many as an ensemble has classes.
constexpr size_t MAX_SCORES = 10000;

const std::set<std::string> LOGIT_OBJECTIVES = {"binary:logistic", "reg:logistic"};
// binary:logitraw predicts the margin itself, and every release stores its base score
// as a margin (2.x an estimated one, which may be negative).
const std::set<std::string> IDENTITY_OBJECTIVES = {"binary:logitraw", "reg:squarederror",
                                                   "reg:pseudohubererror", "reg:absoluteerror",
                                                   "multi:softprob", "multi:softmax"};

std::string listOf(const std::set<std::string>& a, const std::set<std::string>& b)
{
  std::string res;
  for (const auto* names : {&a, &b})
    for (const std::string& n : *names)
      res += (res.empty() ? "" : ", ") + n;
  return res;
}

// One number, or a bracketed list of them (one per class), as xgboost writes it.
std::vector<double> parseScores(const std::string& text)
{
  const auto refuse = [&] {
    return std::invalid_argument("XGBoostPlain: the base score \"" + text +
                                 "\" is not a finite number or a list of them");
  };
  std::string body = text;
  if (!body.empty() && body.front() == '[') {
    if (body.back() != ']')
      throw refuse();
    body = body.substr(1, body.size() - 2);
  }
  std::vector<double> res;
  std::stringstream parts(body);
  std::string part;
  while (std::getline(parts, part, ',')) {
    // xgboost reads "0x10" or "0.5abc" as no base score at all and falls back to its
    // default: no reading of such a text is xgboost's, so it is refused.
    double v = 0;
    if (!XGBoostModelFile::parseNumber(part, v) || res.size() >= MAX_SCORES)
      throw refuse();
    res.push_back(v);
  }
  if (res.empty() || body.back() == ',')
    throw refuse();
  return res;
}

} // namespace

std::vector<double> XGBoostObjective::readBaseMargins(const XGBoostModelFile& file)
{
  if (!file.hasObjective && !file.hasBaseScore)
    return {0};
  std::string name;
  if (file.hasObjective) {
    if (!file.hasObjectiveName)
      throw std::invalid_argument("XGBoostPlain: the learner's objective has no name");
    name = file.objectiveName;
    if (!LOGIT_OBJECTIVES.count(name) && !IDENTITY_OBJECTIVES.count(name))
      throw std::invalid_argument("XGBoostPlain: the objective \"" + name +
                                  "\" is not supported; supported objectives are " +
                                  listOf(LOGIT_OBJECTIVES, IDENTITY_OBJECTIVES));
  }
  std::vector<double> res = file.hasBaseScore ? parseScores(file.baseScore) : std::vector<double>{0.5};
  if (!LOGIT_OBJECTIVES.count(name))
    return res;
  for (double& base : res) {
    if (!(base > 0 && base < 1))
      throw std::invalid_argument("XGBoostPlain: the base score " + std::to_string(base) +
                                  " of the objective \"" + name + "\" is outside (0, 1)");
    base = std::log(base / (1 - base));
  }
  return res;
}

} // namespace norvanta
