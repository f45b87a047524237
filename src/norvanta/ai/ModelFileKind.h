#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace norvanta {

/// What a model file holds, told from what every family's files look like, so that a
/// family given another's file names both what it reads and what it was given.
struct ModelFileKind
{
  /// The class of the plain model that reads the file ("XGBoostPlain", ...); empty when
  /// the file is of no kind known.
  std::string reader;
  /// A noun phrase for a refusal: "an xgboost model (its top level holds \"learner\"),
  /// which XGBoostPlain reads"; empty when the file is of no kind known.
  std::string text;

  bool known() const { return !reader.empty(); }
  /// "; the file holds <text>" when known, else empty: the clause that ends a refusal.
  std::string clause() const { return known() ? "; the file holds " + text : ""; }

  /// The kind told by a JSON document's top-level keys: an xgboost model ("learner"), a
  /// logistic regression's weights ("coef_", "intercept_"), a Keras architecture
  /// ("class_name" and "config"), a scikit-learn decision tree ("tree_").
  static ModelFileKind ofJsonKeys(const std::vector<std::string>& topLevelKeys);
  /// ofJsonKeys of the JSON document the stream holds; unknown when it holds none.
  static ModelFileKind ofJsonStream(std::istream& in);
  /// The kind told by the file's extension (.onnx, .h5, .csv, .ubj) and, for .json, by
  /// the document it holds (read only then; unknown when it cannot be read).
  static ModelFileKind ofFile(const std::string& path);
};

} // namespace norvanta
