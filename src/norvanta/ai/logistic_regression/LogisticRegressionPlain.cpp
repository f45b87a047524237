/*
 * Runs a one-class logistic regression on plain tensors: a sample's margin x.w + b goes through a
 * sigmoid polynomial, the sign, or no activation at all. Weights come from a JSON or HDF5 file, a
 * tensor, random draws or zeros, and are held as an (n, 1, 1) column beside a (1, 1, 1) bias.
 * Predicting, fitting and recording share computeMargins; the activation then overwrites the
 * margins in place, so range checks have to come between the two. Fitting moves the weights by one
 * gradient step a batch. Recording gathers margin and feature ranges over calls, and
 * getValueBounds and the compile-time warning answer from them.
 */
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/ai/H5Parser.h"
#include "norvanta/ai/LRTypeNames.h"
#include "norvanta/ai/ModelFileKind.h"
#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/ai/SamplesOutsideRange.h"
#include "norvanta/ai/logistic_regression/LogisticRegression.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/RandUtils.h"
#include "norvanta/math/RandomTensor.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/SigmoidInputRange.h"
#include "norvanta/math/tiletensor/PlainShape.h"
#include "norvanta/base/Warnings.h"
#include "norvanta/base/CallNames.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// The constant exists for its initializer: running the lambda during static initialization is what
// puts the factory in the registry, with no call from elsewhere. The value true is not read here.
const bool registeredLogisticRegressionPlain = [] {
  PlainModelRegistry::setFactory(PlainModelFamily::LOGISTIC_REGRESSION,
                                 [] { return std::make_shared<LogisticRegressionPlain>(); });
  return true;
}();

bool isWeightColumn(const DoubleTensor& w)
{
  // The order is tested first, so dimensions 1 and 2 are asked for only when the tensor has three
  // of them.
  return w.order() == 3 && w.getDimSize(1) == 1 && w.getDimSize(2) == 1;
}

// True for an empty tensor. fitImpl uses it to test the weights of a step before they replace the
// model's.
bool allFinite(const DoubleTensor& t)
{
  for (int i = 0; i < t.size(); ++i)
    if (!std::isfinite(t.data()[i]))
      return false;
  return true;
}

// What the family reads, for the refusals of another kind's file.
const char* const READS =
    "LogisticRegressionPlain reads the weights of a logistic regression of one class: a JSON "
    "file of \"coef_\" and \"intercept_\" (scikit-learn's names of the fitted attributes) or an "
    "HDF5 file of \"weights\" and \"bias\"";

// A JSON value read as numpy reads it: a number, a list of numbers (rows -1) or a list of
// equal rows of numbers; `numeric` false for anything else, which `shape` then describes.
struct JsonArrayShape
{
  bool numeric = true;
  int rows = -1;
  int cols = 0;
  // Besides being message text, this is compared by initFromJsonStream: "nothing" and "a number"
  // select its branches, and a leading '(' marks an array shape. Rewording one of these here means
  // changing the comparisons there too.
  std::string shape;
};

// Describes a value without throwing, leaving the refusal to the caller. Examples: 0.5 gives "a
// number", [1, 2, 3] gives "(3,)" with rows -1, and [[1, 2, 3]] gives "(1, 3)" with rows 1 and
// cols 3. Each return path sets a non-empty shape, which the caller's look at its first character
// relies on.
JsonArrayShape shapeOfJson(const JsonSubtree& v)
{
  JsonArrayShape res;
  const std::vector<JsonSubtree> items = v.getArrayChild("");
  // No children means a scalar or an empty list; the two are told apart by whether a number can be
  // read, then by whether there is text.
  if (items.empty()) {
    res.numeric = v.doesDoubleExist("");
    const std::string text = v.getString("");
    res.shape = res.numeric ? "a number" : text.empty() ? "nothing" : "the text \"" + text + "\"";
    return res;
  }
  res.cols = static_cast<int>(items.size());
  // An empty list reads as an empty text: a row of no numbers.
  const auto isList = [](const JsonSubtree& item) {
    return !item.getArrayChild("").empty() || item.getString("").empty();
  };
  // The first item decides whether the value is a flat list or a list of rows, and each item is
  // then held to that choice.
  const bool nested = isList(items[0]);
  std::vector<int> lengths;
  for (const JsonSubtree& item : items) {
    const std::vector<JsonSubtree> inner = item.getArrayChild("");
    if (nested != isList(item)) {
      res.numeric = false;
      res.shape = "a list that mixes numbers and lists";
      return res;
    }
    if (!nested) {
      // Only the flag is cleared, and the loop goes on, so that a list found further along is
      // still reported as a mix.
      res.numeric = res.numeric && item.doesDoubleExist("");
      continue;
    }
    lengths.push_back(static_cast<int>(inner.size()));
    // An element of a row must be a number and not a list itself, so a third level of nesting ends
    // up as "not all numbers".
    for (const JsonSubtree& x : inner)
      res.numeric = res.numeric && x.getArrayChild("").empty() && x.doesDoubleExist("");
  }
  if (!nested) {
    res.shape = "(" + std::to_string(res.cols) + ",)" + (res.numeric ? "" : ", not all numbers");
    return res;
  }
  // Until here cols held the count of outer items, which for a nested list is the number of rows;
  // it moves to rows before the width replaces it.
  res.rows = res.cols;
  res.cols = lengths[0];
  // Looks for two neighbouring rows of different length; if there is no such pair, all rows are
  // equally long. Lengths 3, 3, 2 are reported as "rows of different lengths (3, 3, 2)".
  if (std::adjacent_find(lengths.begin(), lengths.end(), std::not_equal_to<int>()) !=
      lengths.end()) {
    res.numeric = false;
    res.shape = "rows of different lengths (";
    for (size_t i = 0; i < lengths.size(); ++i)
      res.shape += (i == 0 ? "" : ", ") + std::to_string(lengths[i]);
    res.shape += ")";
    return res;
  }
  res.shape = "(" + std::to_string(res.rows) + ", " + std::to_string(res.cols) + ")" +
              (res.numeric ? "" : ", not all numbers");
  return res;
}

// Writes a symmetric range for messages: 5 becomes "[-5, 5]". The stream's default formatting
// drops the trailing zeros that std::to_string would add.
std::string boundText(double bound)
{
  std::ostringstream out;
  out << "[" << -bound << ", " << bound << "]";
  return out.str();
}

} // namespace

LogisticRegressionPlain::LogisticRegressionPlain() = default;

LogisticRegressionPlain::~LogisticRegressionPlain() = default;

// Copies the hyper-parameters this model uses into its members. Both initialization routes call it
// before they read weights, because updateNumFeatures compares a file's count with the numFeatures
// set here.
void LogisticRegressionPlain::initCommonInternal(const PlainModelHyperParams& hp)
{
  // Read into locals: a value of the wrong JSON type leaves the model as it was.
  const int n = hp.numberOfFeatures();
  const LRActivationType act = hp.logisticRegressionActivation();
  const LRDistribution dist = hp.linearRegressionDistributionX();
  const double lo = hp.linearRegressionMinX();
  const double hi = hp.linearRegressionMaxX();
  const double mean = hp.linearRegressionMeanX();
  const double sd = hp.linearRegressionStdX();
  const int prec = hp.inverseApproximationPrecision();
  numFeatures = n;
  activation = act;
  distributionX = dist;
  minX = lo;
  maxX = hi;
  meanX = mean;
  stdX = sd;
  inversePrecision = prec;
  // Ranges recorded earlier were counted against the activation's previous range, so they are
  // dropped together with the old parameters.
  recorded = Recorded();
}

// Chooses the source of the weights in a fixed order: random draws if asked for, then the single
// stream, and zeros as the last resort for a trainable model. The files are the names belonging to
// the streams; they are not opened here.
void LogisticRegressionPlain::doInit(const PlainModelHyperParams& hp, const Streams& streams,
                                     const std::vector<std::string>& files)
{
  initCommonInternal(hp);
  if (hp.numberOfClasses() != 2)
    throw std::invalid_argument(
        "LogisticRegressionPlain::init - unsupported number of classes. Only 2 classes supported.");
  // Random weights and a weights stream exclude each other, and with no file to count from, the
  // number of features has to be given; a negative one means it was not.
  if (hp.initRandomWeights()) {
    if (!streams.empty())
      throw std::invalid_argument(
          "LogisticRegressionPlain::init - input streams not allowed when initRandomWeights=true");
    if (numFeatures < 0)
      throw std::invalid_argument(
          "LogisticRegressionPlain::init - numberOfFeatures must be specified if initRandomWeights=true");
    const double sparse = hp.sparseRate();
    const double max = hp.maxRandValue();
    const double min = hp.minRandValue();
    initRandomWeights(min, max, sparse);
    return;
  }
  if (streams.size() == 1) {
    // A stream does not show its format, so the extension of the name at the same position
    // decides. The at() throws if a stream comes without a name.
    const std::string ext = FileUtils::extractExtension(files.at(0));
    if (ext == ".json")
      initFromJsonStream(*streams[0]);
    else if (ext == ".h5")
      initFromHdf5Stream(*streams[0]);
    else
      throw std::runtime_error(
          "Logistic regression initialization through stream is supported only from JSON or HDF5, " + ext +
          " given: " + READS + ModelFileKind::ofFile(files.at(0)).clause());
    return;
  }
  if (streams.size() > 1)
    throw std::invalid_argument(
        "LogisticRegressionPlain::init - at most one stream is expected. Recieved: " +
        std::to_string(streams.size()));
  // Reached with no stream and no random weights. Zeros are of use only as the starting point of a
  // fit, hence the demand for trainable.
  if (!hp.trainable())
    throw std::invalid_argument("LogisticRegressionPlain::init - no weights file specified in streams. This is "
                                "only supported if trainable=true or initRandomWeights=true.");
  if (numFeatures < 0)
    throw std::invalid_argument("LogisticRegressionPlain::init - numberOfFeatures must be specified if "
                                "trainable=true and no initial weight file is given.");
  initZeroWeights();
}

void LogisticRegressionPlain::doInitFromFiles(const PlainModelHyperParams& hp,
                                              const std::vector<std::string>& files)
{
  // Without files the cases are those of doInit with no streams. The branch returns before
  // initCommonInternal because doInit calls it itself.
  if (files.empty()) {
    doInit(hp, {}, {});
    return;
  }
  initCommonInternal(hp);
  if (files.size() > 1)
    throw std::invalid_argument(
        "LogisticRegressionPlain::initFromFiles - at most one file is expected. Received: " +
        std::to_string(files.size()));
  const std::string ext = FileUtils::extractExtension(files[0]);
  if (ext == ".json")
    initFromJsonFile(files[0]);
  else if (ext == ".h5")
    initFromHdf5File(files[0]);
  else
    throw std::runtime_error("LogisticRegressionPlain::initFromFiles: The provided file named " + files[0] +
                             " has a name with invalid file extension. Extension must either be "
                             ".json or .h5: " + READS + ModelFileKind::ofFile(files[0]).clause());
}

// Checks in stages, so that the first refusal is the most telling: both keys present, then the
// shape of each value, then a single row and a single intercept, and last the count against
// number_of_features. The members are touched only after the file has passed the earlier stages.
// What other model the keys might belong to is added only if both expected keys are absent.
void LogisticRegressionPlain::initFromJsonStream(std::istream& in)
{
  JsonWrapper json;
  json.load(in);
  const JsonSubtree root = json.getRoot();
  // The keys are scikit-learn's names of the fitted attributes; a file without them is
  // most likely another model's, so say what a logistic regression's file holds.
  for (const char* key : {"coef_", "intercept_"})
    if (!root.doesChildExist(key))
      throw std::invalid_argument(
          std::string("LogisticRegressionPlain: the JSON has no \"") + key +
          "\": a logistic regression's JSON holds \"coef_\" (the weights: a list, or a list "
          "of one row) and \"intercept_\" (a list of one number, or the number), the names "
          "scikit-learn gives the fitted attributes" +
          (root.doesChildExist("coef_") || root.doesChildExist("intercept_")
               ? std::string()
               : ModelFileKind::ofJsonKeys(root.getAllKeys()).clause()));
  // Each read as numpy would read it, so that a refusal names the shape the file holds.
  const JsonArrayShape coefShape = shapeOfJson(root.getChild("coef_"));
  const JsonArrayShape interceptShape = shapeOfJson(root.getChild("intercept_"));
  // Joins the three kinds of description into one sentence: "(2, 3)" gets "an array of shape " in
  // front, while "a number" or "rows of different lengths (...)" reads on as it is.
  const auto refuseShape = [](const char* key, const JsonArrayShape& got, const char* want) {
    throw std::invalid_argument(std::string("LogisticRegressionPlain: \"") + key + "\" holds " +
                                (got.shape.front() == '(' ? "an array of shape " : "") +
                                got.shape + ": a logistic regression's " + key + " is " + want);
  };
  // An empty value also has numeric false, so this must precede the general shape check to get its
  // own message.
  if (coefShape.shape == "nothing")
    throw std::invalid_argument("LogisticRegressionPlain: \"coef_\" holds no number");
  // A bare number is refused for coef_ even though it is numeric, while intercept_ accepts one. In
  // turn intercept_ may not be nested: [[0.5]] has rows 1 and is refused.
  if (!coefShape.numeric || coefShape.shape == "a number")
    refuseShape("coef_", coefShape, "a list of numbers, or a list of one row of them");
  if (!interceptShape.numeric || (interceptShape.rows != -1))
    refuseShape("intercept_", interceptShape, "a list of one number, or the number");
  const std::vector<JsonSubtree> rows = root.getArrayChild("coef_");
  const bool nested = coefShape.rows != -1;
  // Only the first row is read here; the check on numRows below refuses a file that has more. A
  // coef_ of [[]] passes the shape checks as "(1, 0)" and is caught by the test for empty coefs
  // that follows.
  const std::vector<double> coefs =
      nested ? rows[0].getDoubleArray("") : root.getDoubleArray("coef_");
  const bool interceptList = interceptShape.shape != "a number";
  // A bare intercept is appended to the list, so that 0.5 and [0.5] both have to come out as one
  // entry in the size check below.
  std::vector<double> intercept = root.getDoubleArray("intercept_");
  if (!interceptList)
    intercept.push_back(root.getDouble("intercept_"));
  // A model without a single weight could neither predict nor be packed.
  if (coefs.empty())
    throw std::invalid_argument("LogisticRegressionPlain: \"coef_\" holds no number");
  // scikit-learn writes a row of weights and an intercept for each class of a model of
  // three or more classes: read as one row, such a model would answer for its first
  // class alone, without a word.
  const size_t numRows = nested ? rows.size() : 1;
  // For example, coef_ of shape (3, 4) with intercept_ of shape (3,) has three of each and gets
  // the advice on splitting classes, while (1, 4) with (2,) gets the message that the counts must
  // agree.
  if (numRows != 1 || intercept.size() != 1) {
    throw std::invalid_argument(
        "LogisticRegressionPlain: \"coef_\" has the shape " + coefShape.shape +
        " and \"intercept_\" " + (interceptList ? "the shape " : "is ") + interceptShape.shape +
        ", while the model computes one class: a sigmoid of one margin x.w + b, from one row of "
        "weights and one intercept (a binary classifier's coef_ of shape (1, n) and intercept_ "
        "of shape (1,)). " +
        (numRows > 1 && numRows == intercept.size()
             ? "A model of " + std::to_string(numRows) +
                   " classes has a row and an intercept a class: give each class's row and "
                   "intercept to a model of its own, whose sigmoid is that class's one-vs-rest "
                   "score (the classes' softmax is not computed)"
             : std::string("The rows of coef_ and the entries of intercept_ must agree in "
                           "count, one each")));
  }
  // Must come before the tensor is made: when the hyper-parameter was left negative, this call
  // gives numFeatures the value that sizes w.
  updateNumFeatures(static_cast<int>(coefs.size()), "JSON file");
  DoubleTensor w({numFeatures, 1, 1});
  w.init(coefs);
  setWeightsAndBias(w, intercept[0]);
}

void LogisticRegressionPlain::initFromJsonFile(const std::string& path)
{
  std::ifstream in = FileUtils::openIfstream(path);
  initFromJsonStream(in);
}

// Reads both datasets and insists on their exact shapes before changing the model: weights of (1,
// n) and a bias of (1, 1). An array of shape (n,) is refused as well, since its order is 1.
void LogisticRegressionPlain::initFromHdf5(const H5Parser& parser)
{
  DoubleTensor w;
  DoubleTensor b;
  parser.readData("weights", w);
  parser.readData("bias", b);
  // A row and a bias a class, as a multi-class model would give them, would be read as
  // its first class alone.
  const std::string computes =
      ": the model computes one class, a sigmoid of one margin x.w + b";
  // Shapes as numpy writes them, as the file's maker knows them.
  const auto shapeOf = [](const DoubleTensor& t) {
    // A single dimension gets the trailing comma, as in "(5,)"; two print as "(1, 5)".
    std::string res = "(";
    for (int d = 0; d < t.order(); ++d)
      res += (d == 0 ? "" : ", ") + std::to_string(t.getDimSize(d));
    return res + (t.order() == 1 ? ",)" : ")");
  };
  if (w.order() != 2 || w.getDimSize(0) != 1)
    throw std::invalid_argument("Weights should have dimensions of (1, n), while the HDF5 "
                                "\"weights\" have the shape " + shapeOf(w) + computes);
  if (b.order() != 2 || b.getDimSize(0) != 1 || b.getDimSize(1) != 1)
    throw std::invalid_argument("Bias should have dimensions of (1, 1), while the HDF5 \"bias\" "
                                "has the shape " + shapeOf(b) + computes);
  const int n = w.getDimSize(1);
  if (n < 1)
    throw std::invalid_argument("LogisticRegressionPlain: the HDF5 \"weights\" hold no number");
  // With a first dimension of 1, turning (1, n) into (n, 1, 1) leaves the elements in order, so
  // the weight of feature j stays at position j.
  w.reshape({n, 1, 1});
  updateNumFeatures(n, "HDF5 file");
  // The default hyper-parameters passed here are applied only if the model is not yet initialized.
  // The count check has to run before, because initFromTensor sets numFeatures from w without
  // comparing.
  initFromTensor(PlainModelHyperParams(), w, b.at(0));
}

void LogisticRegressionPlain::initFromHdf5Stream(std::istream& in)
{
  const H5Parser parser(in);
  initFromHdf5(parser);
}

void LogisticRegressionPlain::initFromHdf5File(const std::string& path)
{
  const H5Parser parser(path);
  initFromHdf5(parser);
}

// Takes over weights already in column form. On an initialized model hp is ignored and the current
// settings stay; the feature count follows w in either case, whatever it was before.
void LogisticRegressionPlain::initFromTensor(const PlainModelHyperParams& hp, const DoubleTensor& w, double b)
{
  if (!isWeightColumn(w))
    throw std::invalid_argument("Weights should have dimensions of (n, 1, 1)");
  if (!isInitialized()) {
    initCommon(hp);
    initCommonInternal(hp);
  }
  numFeatures = w.getDimSize(0);
  setWeightsAndBias(w, b);
}

void LogisticRegressionPlain::setWeightsAndBias(const DoubleTensor& w, double b)
{
  // The new bias is complete before either member is assigned, so a failure while building it
  // leaves the old pair in place.
  DoubleTensor newBias({1, 1, 1});
  newBias.at(0) = b;
  weights = w;
  bias = std::move(newBias);
}

// Needs numFeatures set beforehand. Weights and bias are drawn from one generator under the same
// limits and sparse rate, and both are finished before they replace the members.
void LogisticRegressionPlain::initRandomWeights(double min, double max, double sparseRate)
{
  RandUtils rand;
  DoubleTensor w({numFeatures, 1, 1});
  initRandom(rand, w, min, max, sparseRate);
  DoubleTensor b({1, 1, 1});
  initRandom(rand, b, min, max, sparseRate);
  weights = std::move(w);
  bias = std::move(b);
}

void LogisticRegressionPlain::initZeroWeights()
{
  DoubleTensor w({numFeatures, 1, 1});
  w.init({numFeatures, 1, 1}, 0.0);
  DoubleTensor b({1, 1, 1});
  b.init({1, 1, 1}, 0.0);
  weights = std::move(w);
  bias = std::move(b);
}

// Settles the feature count between the hyper-parameter and a file. With numFeatures at -1 and 4
// weights in the file it becomes 4; with 3 it throws, naming both numbers. Zero counts as a given
// value, not as unset.
void LogisticRegressionPlain::updateNumFeatures(int n, const std::string& source)
{
  if (numFeatures < 0 || numFeatures == n) {
    numFeatures = n;
    return;
  }
  throw std::invalid_argument("LogisticRegressionPlain: the " + source + " holds " +
                              std::to_string(n) + " weights, one a feature, but the "
                              "hyper-parameter number_of_features is " +
                              std::to_string(numFeatures) + ": set number_of_features to " +
                              std::to_string(n) + ", or leave it at -1 to take the file's count");
}

// Gives the largest margin magnitude for which the activation's approximation is meant to hold.
// The warnings, the recording and getValueBounds all use it, so that they agree on what lies
// outside.
double LogisticRegressionPlain::activationInputBound(LRActivationType activation)
{
  switch (activation) {
  case LR_SIGMOID_POLY_3_APPROXIMATION:
    return sigmoidInputBound(SIGMOID_DEGREE_3_POLYNOMIAL);
  case LR_SIGMOID_POLY_7_APPROXIMATION:
    return sigmoidInputBound(SIGMOID_DEGREE_7_POLYNOMIAL);
  case LR_SIGMOID_POLY_9_APPROXIMATION:
    return sigmoidInputBound(SIGMOID_DEGREE_9_POLYNOMIAL);
  case LR_SIGN_ACTIVATION:
    return SIGN_INPUT_BOUND;
  case LR_NO_ACTIVATION:
    // Without an activation there is nothing to approximate, so no finite margin can exceed the
    // bound.
    return std::numeric_limits<double>::infinity();
  }
  throw std::invalid_argument("There is no logistic-regression activation " +
                              std::to_string(static_cast<int>(activation)) +
                              "; the activations are 0 to 4");
}

// Returns one margin a row, as a new tensor of shape (rows, 1). With weights (0.5, -1) and bias
// 0.25, the row (1, 2) sums to 0.5 - 2 = -1.5 and gives -1.25. The weights are read by flat
// position, which fits their (n, 1, 1) shape.
std::shared_ptr<DoubleTensor>
LogisticRegressionPlain::computeMargins(const DoubleTensor& x) const
{
  always_assert(x.order() == 2);
  always_assert(x.getDimSize(1) == numFeatures);
  always_assert(weights.size() == numFeatures);
  // applyActivation has no default case and would hand back the bare margins for an unknown value,
  // so such a value is stopped here. The comparison relies on the enumerators running from the
  // degree 3 polynomial up to no activation.
  if (activation < LR_SIGMOID_POLY_3_APPROXIMATION || activation > LR_NO_ACTIVATION)
    throw std::runtime_error("Invalid activation function.");
  const int rows = x.getDimSize(0);
  auto z = std::make_shared<DoubleTensor>(std::vector<int>{rows, 1});
  const double* ws = weights.data();
  const double b = bias.at(0);
  for (int r = 0; r < rows; ++r) {
    double sum = 0;
    for (int j = 0; j < numFeatures; ++j)
      sum += x.at(r, j) * ws[j];
    // The bias is added after all the products; getValueBounds assumes this order when it bounds
    // the partial sums.
    z->at(r, 0) = sum + b;
  }
  return z;
}

void LogisticRegressionPlain::applyActivation(DoubleTensor& z) const
{
  applyActivation(activation, z);
}

// Replaces the margins in z by the outputs, so a caller that still needs the margins must use them
// first. The polynomials' coefficients belong to the scaled input, which is why the factor is
// multiplied in before the evaluation.
void LogisticRegressionPlain::applyActivation(LRActivationType activation, DoubleTensor& z)
{
  switch (activation) {
  case LR_SIGMOID_POLY_3_APPROXIMATION:
    z.multiplyScalar(FunctionEvaluator::sig3Factor);
    z.elementPolyEval(FunctionEvaluator::sig3Coeffs);
    break;
  case LR_SIGMOID_POLY_7_APPROXIMATION:
    z.multiplyScalar(FunctionEvaluator::sig7Factor);
    z.elementPolyEval(FunctionEvaluator::sig7Coeffs);
    break;
  case LR_SIGMOID_POLY_9_APPROXIMATION:
    z.multiplyScalar(FunctionEvaluator::sig9Factor);
    z.elementPolyEval(FunctionEvaluator::sig9Coeffs);
    break;
  case LR_SIGN_ACTIVATION:
    z.sign();
    break;
  case LR_NO_ACTIVATION:
    break;
  }
}

// Gives the same outputs as predictImpl but without validateInit and without the warning on
// margins out of range.
std::shared_ptr<DoubleTensor>
LogisticRegressionPlain::computePrediction(const DoubleTensor& x) const
{
  auto z = computeMargins(x);
  applyActivation(*z);
  return z;
}

// Expects margins, not outputs, and so must run before applyActivation. A null step means a
// prediction; otherwise the message names the step and its samples and warns about the gradient.
// It only warns and never changes the result.
void LogisticRegressionPlain::reportMarginsOutsideRange(const DoubleTensor& margins,
                                                        const FitStep* step) const
{
  // The encrypted model computes the same polynomial on the same margins and cannot
  // tell; the plain run, which sees them, says so. A plain fit takes the exact sign, so
  // only a sigmoid's polynomial leads its gradient astray.
  if (step && activation == LR_SIGN_ACTIVATION)
    return;
  const double bound = activationInputBound(activation);
  const SamplesOutsideRange outside = SamplesOutsideRange::find(margins, bound);
  if (outside.empty())
    return;
  std::ostringstream warning;
  warning << getClassName() << ": ";
  if (step)
    warning << "fit step " << step->step << " of " << step->steps << " (samples "
            << step->firstSample << " to " << step->firstSample + outside.batchSize - 1
            << "): ";
  warning << outside.numValues << " of " << outside.numTotalValues
          << " samples have a margin x.w + b outside " << boundText(bound)
          << ", the range of the activation " << LRTypeNames::activationToString(activation)
          << " (largest magnitude " << outside.largest << "): " << outside.describeSamples()
          << ". ";
  if (step)
    warning << "The step trains on the polynomial's values there, not the sigmoid's, so "
               "its gradient is wrong. Scale the features before fitting (to mean 0 and "
               "variance 1, say)";
  else
    warning << (activation == LR_SIGN_ACTIVATION
                    ? "The plain sign is exact, but the encrypted model's outputs for them "
                      "are not the sign's, and "
                    : "Their outputs are the polynomial's, not the sigmoid's, in the plain "
                      "and the encrypted model alike, and ")
            << SamplesOutsideRange::PACKED_SAMPLES_LOST << ". "
            << (activation == LR_SIGN_ACTIVATION
                    ? "Scale the features down"
                    : "Scale the features before fitting (to mean 0 and variance 1, say), "
                      "or predict with the activation none and apply the sigmoid after "
                      "decryption");
  warn(WarningKind::PRECISION, getClassName(), warning.str());
}

// Adds the samples of one call to what earlier calls recorded. The work is done on a copy that
// replaces the record at the end, so an exception on the way leaves the record as it was.
void LogisticRegressionPlain::recordValueRanges(const Inputs& inputs)
{
  const std::shared_ptr<const DoubleTensor> x = validatedInputs(inputs).at(0);
  const auto z = computeMargins(*x);
  const SamplesOutsideRange outside =
      SamplesOutsideRange::find(*z, activationInputBound(activation));
  Recorded next = recorded;
  next.samples += z->size();
  next.outside += outside.numValues;
  for (int r = 0; r < z->size(); ++r) {
    const double v = z->at(r);
    const bool finite = std::isfinite(v);
    // std::max and std::min would return the old value when v is NaN and so hide it. A margin that
    // is not finite therefore opens all three figures to infinity, and later finite margins cannot
    // narrow them again.
    next.largest = finite ? std::max(next.largest, std::abs(v)) : HUGE_VAL;
    next.lowest = finite ? std::min(next.lowest, v) : -HUGE_VAL;
    next.highest = finite ? std::max(next.highest, v) : HUGE_VAL;
  }
  // On the first call this fills in empty ranges, low at infinity and high at minus infinity, so
  // that the first value read becomes both ends. On later calls the size already fits and resize
  // leaves the gathered ends alone.
  next.featureLow.resize(static_cast<size_t>(numFeatures), HUGE_VAL);
  next.featureHigh.resize(static_cast<size_t>(numFeatures), -HUGE_VAL);
  for (int r = 0; r < x->getDimSize(0); ++r)
    for (int j = 0; j < numFeatures; ++j) {
      const double v = x->at(r, j);
      const auto f = static_cast<size_t>(j);
      // A NaN feature holds no range: every bound through it is lost.
      next.featureLow[f] = std::isnan(v) ? -HUGE_VAL : std::min(next.featureLow[f], v);
      next.featureHigh[f] = std::isnan(v) ? HUGE_VAL : std::max(next.featureHigh[f], v);
    }
  recorded = next;
}

// Bounds the values that the weights, sums and outputs can take, by what is known: only the
// weights, the activation's own range, or the recorded features widened by growth. There is no
// answer before initialization or in fit mode.
std::optional<ModelValueBounds> LogisticRegressionPlain::getValueBounds(double growth) const
{
  // Written as a negated condition so that a NaN growth, for which each comparison is false, is
  // refused too.
  if (!(growth >= 0 && std::isfinite(growth)))
    throw std::invalid_argument(getClassName() + ": the growth of the range recorded must be "
                                "0 or more and finite, not " + std::to_string(growth));
  if (!isInitialized() || isFitMode())
    return std::nullopt;
  const double b = bias.at(0);
  double weightsHeld = std::abs(b);
  for (int j = 0; j < numFeatures; ++j)
    weightsHeld = std::max(weightsHeld, std::abs(weights.at(j)));
  ModelValueBounds res;
  const double range = activationInputBound(activation);
  const std::string activationText =
      "the range of the activation " + LRTypeNames::activationToString(activation);
  if (recorded.samples == 0) {
    res.largest = weightsHeld;
    // With neither a recording nor an activation range, nothing limits the margins, so the bound
    // covers the weights alone and says why.
    if (activation == LR_NO_ACTIVATION) {
      res.holds = ModelValueBounds::Holds::WEIGHTS_ONLY;
      res.why = "nothing was recorded (" + callName("recordValueRanges") + ")";
      return res;
    }
    // Margins past the activation's range give wrong outputs whatever the bits.
    std::ostringstream source;
    source << "the weights and the margins x.w + b within " << boundText(range) << ", "
           << activationText << ", outside which its outputs are wrong in any case";
    res.holds = ModelValueBounds::Holds::EVERY_INPUT;
    // The margins are taken to reach the end of the activation's range, so the larger of that and
    // the largest weight or bias counts.
    res.largest = std::max(weightsHeld, range);
    // The sign's outputs lie in 0 to 1; a sigmoid polynomial may stray a little past both ends,
    // for which half a unit is allowed on each side.
    res.outputLow = activation == LR_SIGN_ACTIVATION ? 0.0 : -0.5;
    res.outputHigh = activation == LR_SIGN_ACTIVATION ? 1.0 : 1.5;
    res.source = source.str();
    return res;
  }
  // Each feature's ends moved out by growth times the largest feature recorded.
  double widest = 0;
  // One widening serves all features. With recorded ranges [-2, 1] and [0, 4] and growth 0.5,
  // widest is 4 and each end moves out by 2, to [-4, 3] and [-2, 6]. A feature recorded as
  // constantly zero thus gets some room as well.
  for (int j = 0; j < numFeatures; ++j)
    widest = std::max({widest, std::abs(recorded.featureLow.at(static_cast<size_t>(j))),
                       std::abs(recorded.featureHigh.at(static_cast<size_t>(j)))});
  std::vector<double> low(static_cast<size_t>(numFeatures)), high(low.size());
  // The bias joins the sum of the products last.
  double marginLow = b, marginHigh = b, partial = 0;
  for (int j = 0; j < numFeatures; ++j) {
    const auto f = static_cast<size_t>(j);
    low[f] = recorded.featureLow[f] - growth * widest;
    high[f] = recorded.featureHigh[f] + growth * widest;
    const double w = weights.at(j);
    // A negative weight swaps which end of the feature gives the smaller product, so both are
    // tried. For w = -0.5 on [-4, 3] the products are 2 and -1.5: marginLow falls by 1.5 and
    // marginHigh rises by 2.
    marginLow += std::min(w * low[f], w * high[f]);
    marginHigh += std::max(w * low[f], w * high[f]);
    // Magnitudes are summed because products can cancel in the margin yet be large on the way: 10
    // and -10 add up to 0, but a partial sum reaches 10. This total bounds the partial sums in
    // whatever order the products are added.
    partial += std::abs(w) * std::max(std::abs(low[f]), std::abs(high[f]));
  }
  res.holds = ModelValueBounds::Holds::INPUTS_IN_RANGE;
  res.inputLow = {low};
  res.inputHigh = {high};
  res.largest = std::max({weightsHeld, partial, std::abs(marginLow), std::abs(marginHigh)});
  if (std::isnan(res.largest))
    res.largest = HUGE_VAL;
  if (activation == LR_NO_ACTIVATION) {
    res.outputLow = marginLow;
    res.outputHigh = marginHigh;
    // Without an activation the margins are the outputs, so the recorded extremes are given as
    // they are, not widened, beside the widened bounds.
    res.recordedOutputs = std::make_pair(recorded.lowest, recorded.highest);
    res.source = "the margins x.w + b, their partial sums and the weights";
  } else {
    // Past the activation's range the outputs are wrong in any case (compile says so
    // where the margins recorded pass it); within it they stay near [0, 1].
    std::ostringstream source;
    source << "the margins x.w + b in [" << marginLow << ", " << marginHigh
           << "], their partial sums and the weights, the activation's outputs within "
           << activationText;
    res.outputLow = activation == LR_SIGN_ACTIVATION ? 0.0 : -0.5;
    res.outputHigh = activation == LR_SIGN_ACTIVATION ? 1.0 : 1.5;
    res.source = source.str();
  }
  return res;
}

// Repeats at compile time what the recording found, since the encrypted run cannot see its
// margins. The count was taken against the range of the activation set at the time of recording;
// initCommonInternal resets both together, so the bound printed here matches it.
void LogisticRegressionPlain::warnOfRecordedValuesAtCompile() const
{
  if (recorded.outside == 0)
    return;
  const double bound = activationInputBound(activation);
  std::ostringstream warning;
  warning << getClassName() << ": " << recorded.outside << " of the " << recorded.samples
          << " samples recorded have a margin x.w + b outside " << boundText(bound)
          << ", the range of the activation " << LRTypeNames::activationToString(activation)
          << " (largest magnitude " << recorded.largest << "): the encrypted model's outputs "
          << "for such samples are not the activation's, and "
          << SamplesOutsideRange::PACKED_SAMPLES_LOST << ". "
          << (activation == LR_SIGN_ACTIVATION
                  ? "Scale the features down"
                  : "Scale the features before fitting (to mean 0 and variance 1, say), or "
                    "predict with the activation none and apply the sigmoid after decryption");
  warn(WarningKind::PRECISION, "HeModel::compile", warning.str());
}

LogisticRegressionPlain::Outputs LogisticRegressionPlain::predictImpl(const Inputs& inputs) const
{
  validateInit();
  auto z = computeMargins(*inputs.at(0));
  // Has to stand before applyActivation, which overwrites the margins it inspects.
  reportMarginsOutsideRange(*z);
  applyActivation(*z);
  return {z};
}

// Returns the bias gradient and the weight gradient, from outputs p and labels y read by flat
// position. The activation's derivative does not enter: with no activation this is the gradient of
// the mean squared error, and for a sigmoid it has the direction of the cross-entropy gradient.
// For x = 1 and 3, p = 0.5 twice and y = 0 and 1, the differences are 0.5 and -0.5, the scale is
// 1, and the result is gb 0 and gw -1.
std::pair<double, DoubleTensor> LogisticRegressionPlain::gradient(const DoubleTensor& x, const DoubleTensor& p,
                                                                 const DoubleTensor& y) const
{
  const int m = x.getDimSize(0);
  const int n = x.getDimSize(1);
  always_assert(p.size() == m);
  always_assert(y.size() == m);
  const double scale = 2.0 / m;
  DoubleTensor gw({n, 1});
  gw.init({n, 1}, 0.0);
  double gb = 0;
  for (int r = 0; r < m; ++r) {
    const double d = p.data()[r] - y.data()[r];
    gb += d;
    for (int j = 0; j < n; ++j)
      gw.data()[j] += x.at(r, j) * d;
  }
  gw.multiplyScalar(scale);
  return {gb * scale, gw};
}

// Applies to the sigmoid polynomials alone; with the sign or no activation any finite labels pass.
// Labels of -1 and 1, for example, are refused for a sigmoid.
void LogisticRegressionPlain::validateLabels(const DoubleTensor& labels) const
{
  // A sigmoid learns the probability of class 1: other labels train without a word to
  // a model that answers nothing the user asked.
  if (activation != LR_SIGMOID_POLY_3_APPROXIMATION &&
      activation != LR_SIGMOID_POLY_7_APPROXIMATION &&
      activation != LR_SIGMOID_POLY_9_APPROXIMATION)
    return;
  // The set leaves each distinct label once and in ascending order for the message. NaN has no
  // place in that ordering, so fitImpl has to check that the labels are finite before calling
  // this.
  std::set<double> found;
  for (int r = 0; r < labels.size(); ++r)
    found.insert(labels.data()[r]);
  if (std::all_of(found.begin(), found.end(), [](double v) { return v == 0 || v == 1; }))
    return;
  std::ostringstream msg;
  msg << callName("LogisticRegressionPlain::fit") << " was given the labels ";
  int shown = 0;
  for (const double v : found) {
    // At most ten values are listed, so continuous targets passed by mistake do not flood the
    // message; the total count follows instead.
    if (shown == 10) {
      msg << ", ... (" << found.size() << " values)";
      break;
    }
    msg << (shown++ == 0 ? "" : ", ") << v;
  }
  msg << ": a logistic regression's labels must be 0 and 1. Map the positive class to 1 and "
         "the others to 0 (for example y == positive_class)";
  throw std::invalid_argument(msg.str());
}

// Goes through the batches in the order given, one gradient step each, without shuffling. Input
// checks come first, so bad samples or labels are refused before a weight has changed; a step that
// diverges later leaves the steps before it applied.
void LogisticRegressionPlain::fitImpl(const Inputs& inputs)
{
  validateInit();
  const DoubleTensor& samples = *inputs.at(0);
  const DoubleTensor& labels = *inputs.at(1);
  const int n = samples.getDimSize(0);
  const FitHyperParams& fit = getHyperParams().fitHyperParams;
  // Without a batch size the whole set forms one batch.
  const int batchSize = fit.fitBatchSize().value_or(n);
  if (labels.getDimSize(0) != n)
    throw std::runtime_error(withPythonName(
        "LogisticRegressionPlain::fit was called with " + std::to_string(n) + " samples and " +
            std::to_string(labels.getDimSize(0)) +
            " labels. Please provide an equal number of samples and labels.",
        "LogisticRegressionPlain::fit"));
  // A NaN or infinite value would reach the weights as NaN, which no learning rate mends.
  for (const auto& [t, what] :
       {std::make_pair(&samples, "sample"), std::make_pair(&labels, "label")})
    for (int r = 0; r < t->getDimSize(0); ++r)
      for (int c = 0; c < t->getDimSize(1); ++c)
        if (!std::isfinite(t->at(r, c)))
          throw std::invalid_argument(callName("LogisticRegressionPlain::fit") + " was given " +
                                      std::to_string(t->at(r, c)) + " as " + what + " " +
                                      std::to_string(r) + "'s value " + std::to_string(c) +
                                      "; samples and labels must be finite");
  validateLabels(labels);
  // Both tensors are cut by the same size along the sample dimension, so batch i of the labels
  // belongs to batch i of the samples.
  const auto samplesBatches = samples.getSlices(0, batchSize);
  const auto labelsBatches = labels.getSlices(0, batchSize);
  always_assert(samplesBatches.size() == labelsBatches.size());
  const int iterations = fit.numberOfIterations();
  // Step i takes batch i, so there must be a batch for each iteration; the count is passed on for
  // checking before the loop starts to index.
  fit.checkBatchCount("LogisticRegressionPlain::fit", samplesBatches.size());
  const double lr = fit.learningRate();
  for (int i = 0; i < iterations; ++i) {
    const auto z = computeMargins(*samplesBatches[i]);
    double largestMargin = 0;
    // Kept for the divergence message, and taken now because applyActivation replaces the margins
    // below.
    for (int r = 0; r < z->size(); ++r)
      largestMargin = std::max(largestMargin, std::abs(z->at(r)));
    // Steps are numbered from 1 and samples from 0: with batches of 32, the third step has i = 2
    // and starts at sample 64.
    const FitStep step{i + 1, iterations, i * batchSize};
    reportMarginsOutsideRange(*z, &step);
    applyActivation(*z);
    const auto [gb, gw] = gradient(*samplesBatches[i], *z, *labelsBatches[i]);
    // The step is computed on copies, so that refusing it below leaves both the weights and the
    // bias from before it. The (n, 1, 1) weights and the (n, 1) gradient are matched by flat
    // position.
    DoubleTensor w = weights;
    for (int j = 0; j < numFeatures; ++j)
      w.data()[j] -= lr * gw.data()[j];
    const double b = bias.at(0) - lr * gb;
    // A step that overshoots feeds the polynomial margins far outside its range, whose
    // values overshoot further: the weights run off to infinity and NaN within a few
    // steps. Refuse the step that gets there rather than hand back NaN weights.
    if (!allFinite(w) || !std::isfinite(b)) {
      std::ostringstream msg;
      msg << callName("LogisticRegressionPlain::fit") << " diverged: step " << i + 1 << " of "
          << iterations
          << " of the epoch, at learning rate " << lr
          << ", would make the weights NaN or infinite (the largest margin x.w + b of its "
             "batch was "
          << largestMargin << ", the range of the activation "
          << LRTypeNames::activationToString(activation) << " is "
          << boundText(activationInputBound(activation))
          << "); the model keeps its weights from before the step. Use a smaller learning "
             "rate, or scale the features (to mean 0 and variance 1, say)";
      throw std::runtime_error(msg.str());
    }
    weights = std::move(w);
    bias.at(0) = b;
  }
}

bool LogisticRegressionPlain::isLinearRegressionFitByEstimator() const
{
  return activation == LR_NO_ACTIVATION && isFitMode() && getHyperParams().useLinearRegressionEstimator();
}

// The -1 leaves the number of samples open. In fit mode the labels come second, the order in which
// fitImpl reads its inputs.
std::vector<PlainShape> LogisticRegressionPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  if (isFitMode())
    return {PlainShape({-1, numFeatures}, 0), PlainShape({-1, 1}, 0)};
  return {PlainShape({-1, numFeatures}, 0)};
}

// The new model receives only the context; none of this model's weights are passed on here.
std::shared_ptr<HeModel> LogisticRegressionPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<LogisticRegression>(he);
}

void LogisticRegressionPlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LogisticRegressionPlain", title);
  out << std::endl;
  // The title was printed above, so the base class gets an empty one.
  PlainModel::debugPrint("", verbosity, out);
  out << std::endl;
  const FitHyperParams& fit = getHyperParams().fitHyperParams;
  out << "numFeatures=" << numFeatures << "activation=" << static_cast<int>(activation)
      << " numIterations=" << fit.numberOfIterations() << " numEpochs=" << fit.numberOfEpochs()
      << " learningRate=" << fit.learningRate() << std::endl;
  out << "Weights:";
  weights.debugPrint("", verbosity, out);
  out << std::endl << "Bias: ";
  bias.debugPrint("", verbosity, out);
  out << std::endl;
}

} // namespace norvanta
