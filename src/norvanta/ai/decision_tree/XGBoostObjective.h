#pragma once

#include <string>
#include <vector>

namespace norvanta {

struct XGBoostModelFile;

/// The constant that an XGBoost model adds to the sum of its trees' leaves before its
/// objective's link function: the base score, mapped into margin space by the
/// objective. The ensemble predicts margins, so this is all of the objective that it
/// evaluates.
class XGBoostObjective
{
public:
  XGBoostObjective() = delete;

  /// The base margins of the model file, one for all classes
  /// or one per class (when the base score is a list): logit(base_score)
  /// for binary:logistic and reg:logistic; base_score for binary:logitraw,
  /// reg:squarederror, reg:pseudohubererror, reg:absoluteerror, multi:softprob and
  /// multi:softmax (added to every class). A base score that the file lacks is
  /// xgboost's default 0.5. A file with neither an objective nor a base score is a
  /// bare ensemble, whose margin is 0.
  /// @throws std::invalid_argument naming an objective outside this list, a base score
  ///         that is not a finite number or a list of them, or one outside (0, 1) for the
  ///         logistic ones.
  static std::vector<double> readBaseMargins(const XGBoostModelFile& file);
};

} // namespace norvanta
