/*
 * Works out which plain model class a file suits, and a phrase describing it, from the extension
 * or, for JSON, from the top-level keys. A path goes through ofFile, which passes JSON content to
 * ofJsonStream and its keys to ofJsonKeys. A value-initialised result stands for an unrecognised
 * input, and also for one whose reading throws a standard exception.
 */
#include "norvanta/ai/ModelFileKind.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/JsonWrapper.h"

#include <algorithm>
#include <exception>
#include <fstream>

namespace norvanta {

// The first test that matches wins, so keys holding both "learner" and "coef_" give XGBoostPlain.
ModelFileKind ModelFileKind::ofJsonKeys(const std::vector<std::string>& keys)
{
  const auto holds = [&](const char* key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  if (holds("learner"))
    return {"XGBoostPlain", "an xgboost model (its top level holds \"learner\"), which XGBoostPlain reads"};
  if (holds("coef_") || holds("intercept_"))
    return {"LogisticRegressionPlain", "the weights of a logistic regression (\"coef_\" and "
                                       "\"intercept_\"), which LogisticRegressionPlain reads"};
  // Both keys are required here, unlike the pair above: "config" alone falls through to the tree
  // test.
  if (holds("class_name") && holds("config"))
    return {"NeuralNetPlain", "the architecture of a Keras model (\"class_name\" and \"config\"), "
                              "which NeuralNetPlain reads with its weights"};
  if (holds("tree_"))
    return {"DTreePlain", "a decision tree (\"tree_\"), which DTreePlain reads"};
  return {};
}

ModelFileKind ModelFileKind::ofJsonStream(std::istream& in)
{
  // Only a refusal asks, so a document that does not parse just names no kind.
  try {
    JsonWrapper json;
    json.load(in);
    return ofJsonKeys(json.getRoot().getAllKeys());
  } catch (const std::exception&) {
    return {};
  }
}

// Only a JSON file is opened; the other extensions are judged by the path alone, so "net.onnx"
// gives NeuralNetPlain even if no such file exists.
ModelFileKind ModelFileKind::ofFile(const std::string& path)
{
  const std::string ext = FileUtils::extractExtension(path);
  if (ext == FileUtils::ONNX_EXTENSION)
    return {"NeuralNetPlain", "an ONNX network, which NeuralNetPlain reads"};
  if (ext == FileUtils::H5_EXTENSION)
    return {"NeuralNetPlain", "HDF5 weights, which NeuralNetPlain reads with a Keras architecture "
                              "and LogisticRegressionPlain as \"weights\" and \"bias\""};
  if (ext == FileUtils::CSV_EXTENSION)
    return {"KMeansPlain", "a CSV table, from which KMeansPlain reads centroids"};
  if (ext == PlainModel::UBJ_EXTENSION)
    return {"XGBoostPlain", "an xgboost model in UBJSON, which XGBoostPlain reads once saved as "
                            "JSON (save_model(\"model.json\"))"};
  if (ext != FileUtils::JSON_EXTENSION)
    return {};
  // An exception on opening the file also ends as no kind.
  try {
    std::ifstream in = FileUtils::openIfstream(path);
    return ofJsonStream(in);
  } catch (const std::exception&) {
    return {};
  }
}

} // namespace norvanta
