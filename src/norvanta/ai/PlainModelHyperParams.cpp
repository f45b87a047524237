/*
 * Keeps the settings of the plain models as JSON members under string keys and moves them to and
 * from text and a binary form. One table gives each key's type and help text, another the values a
 * numeric key takes; the numeric setters check against the second before they store. The
 * constructor fills in defaults through the same setters. Both load() forms and loadBin() work on
 * a copy and replace this object only at the end, so an exception on the way leaves it unchanged.
 * saveBin() and loadBin() share one untagged field order and have to be changed together.
 */
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/HyperParamChecks.h"
#include "norvanta/ai/HyperParamFileKeys.h"
#include "norvanta/ai/LRTypeNames.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/FileUtils.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace norvanta {

namespace {

// The constructor's default for mu, theta1 and varw, which have no number until one is set or
// loaded.
const double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// Bounds of the variable-length fields of the binary form, checked before allocating.
const int64_t MAX_SUBCLASS_LENGTH = 10240;
// Far above the 10 that the rule for p allows; at 8 bytes a double, a list of this length takes
// 800,000 bytes.
const int32_t MAX_PHI_COUNT = 100000;
// Counts pairs, not numbers: 100000 ranges are 200000 doubles in the stream.
const uint64_t MAX_FEATURE_RANGES = 100000;

// The key table behind getScheme(), both text loads and validate(). Each row holds a key, its type
// name and its help text. A new key needs a row here and a default in the constructor, a numeric
// one also a row in plainRules(), and a key that is to travel in the binary form needs a matching
// step in both saveBin() and loadBin().
const JsonScheme& plainScheme()
{
  // Built on the first call, and C++ makes that initialization thread-safe. Being local, it is
  // also ready for a PlainModelHyperParams constructed during static initialization in another
  // source file.
  static const JsonScheme built = {
      {"debugMode", "bool",
       "Debug mode."},
      {"verbose", "bool",
       "Verbosity flag."},
      {"trainable", "bool",
       "Whether the PlainModel object should allow to call fit()."},
      {"initRandomWeights", "bool",
       "Initialize the PlainModel with random weights."},
      {"minRandValue", "double",
       "Minimum random value  in case where random weights are used."},
      {"maxRandValue", "double",
       "Maximum random value  in case where random weights are used."},
      {"sparseRate", "double",
       "Sparse rate  in case where random weights are used."},
      {"numberOfFeatures", "int",
       "Number of features in an input sample. Value of -1 indicates it will be determined by the model file."},
      {"modelSubclass", "string",
       "A named parameter allowing to specify some specific model type, e.g., a specific class of NN architecture."},
      {"logisticRegressionActivation", "string",
       "Activation used in logistic regression."},
      {"negateSigmoidInput", "bool",
       "Whether to negate the input to the Sigmoid activation function."},
      {"numberOfClasses", "int",
       "numberOfClasses."},
      {"useLinearRegressionEstimator", "bool",
       "Whether to use the linear regression estimator (that provides a closed solution, but is limited to a single feature) when performing linear regression fit, or use gradient descent algorithm."},
      {"linearRegressionDistributionX", "int",
       "The distribution type of X values in linear regression training."},
      {"linearRegressionMinX", "double",
       " The minimum of the values of X in linear regression training with uniform or unknown distribution."},
      {"linearRegressionMaxX", "double",
       "The maximum of the values of X in linear regression training with uniform or unknown distribution."},
      {"linearRegressionMeanX", "double",
       "The mean of the values of X in linear regression training with normal distribution."},
      {"linearRegressionStdX", "double",
       "The standard deviation of the values of X in linear regression training with normal distribution."},
      {"inverseApproximationPrecision", "int",
       "The approximation precision of the linear regression inverse operation."},
      {"p", "int",
       "The number of past time lags to depend on."},
      {"d", "int",
       "The number of differentiations"},
      {"q", "int",
       "The number of past errors to depend on."},
      {"numValuesUsedForPrediction", "int",
       "See ArimaPlain::numValuesUsedForPrediction."},
      {"numSamples", "int",
       "See ArimaPlain::numSamples."},
      {"mu", "double",
       "The mu coefficient of the ARIMA model, which has the following formula: x_(t+1) = mu + sum(phi[i]*x[t-i]) + theta1*e[t] + e_[t+1]."},
      {"phi", "vector<double>",
       "The phi coefficients of the ARIMA model, which has the following formula: x_(t+1) = mu + sum(phi[i]*x[t-i]) + theta1*e[t] + e_[t+1]."},
      {"theta1", "double",
       "The theta1 coefficient of the ARIMA model, which has the following formula: x_(t+1) = mu + sum(phi[i]*x[t-i]) + theta1*e[t] + e_[t+1]."},
      {"varw", "double",
       "The varw coefficient of the ARIMA model, which has the following formula: x_(t+1) = mu + sum(phi[i]*x[t-i]) + theta1*e[t] + e_[t+1]."},
      {"numCenters", "int",
       "The number of centers."},
      {"featuresScaleTarget", "double",
       "Controls the scale of the features and thresholds. The features and thresholds will be scaled so they will be in the range  [0, featuresScaleTarget]."},
      {"featuresBinSize", "int",
       "Controls the approximation of the features and thresholds.  The feature values will be approximated to the closest multiple of featuresBinSize. The thresholds will be approximated to the mid-point between the two closest multiples of featuresBinSize."},
      {"gRep", "int",
       "Controls the accuracy of the comparison approximation in XGBoost and DTree prediction. A higher grep increases the accuracy on the account of deeper and slower computation: each repetition costs 3 levels and lets the comparison resolve a smaller gap between a feature value and a threshold, as mapped into the comparison's range. With featureRanges and the default featuresScaleTarget and featuresBinSize the smallest gap is half a bin, 2/600; with storeThresholds it is 0.5/(n+1) for n stored thresholds of the feature. gRep 3 resolves gaps down to 0.01 but gives 0.80 instead of 1 at 2/600; gRep 4 resolves 2/600. With featureRanges or storeThresholds, an XGBoost model keeps gRep and fRep only when they resolve every such gap closely enough for its deepest tree, and otherwise compares with the cheapest counts that do."},
      {"fRep", "int",
       "Controls the accuracy of the comparison approximation in XGBoost and DTree prediction. A higher frep increases the accuracy on the account of deeper and slower computation: each repetition costs 3 levels and flattens the ripple of a resolved comparison around 0 and 1, to 6.3e-3 with frep 1 and 5e-8 with frep 2. With gRep 4 and fRep 2 the leaf outputs of trees up to depth 8 stay within 1e-3 of the leaf values; with gRep 3 and fRep 1 a leaf at depth 8 can be off by about 0.14 times its value."},
      {"featureRanges", "double",
       "A vector specifying the minimum and maximum supported values for each feature"},
      {"numberOfCachedNodes", "int",
       "Number of nodes that are shared among trees and their results are cached as an optimization."},
      {"storeThresholds", "bool",
       "If true, XGBoost and DTree will store all thresholds of the model in the user side, in the plain. This has the advantage of making prediction faster and more accurate, on the account of storing additional, possibly sensitive, data in the user side, and requiring the user to do some additional pre-processing. Note that the additional data will be kept in the user side and it will not be exposed to the server at any time."},
      {"readAllTrees", "bool",
       "If true, XGBoost reads every tree of a model trained with early stopping, as a bare Booster predicts; by default it reads the trees of the rounds up to the model's best_iteration, as xgboost's scikit-learn wrapper predicts."},
      {"roundBeforeStoringThresholds", "bool",
       "In case storeThresholds is true, decides whether the thresholds should be scaled and rounded before they are stored. Turning this flag on makes close thresholds considered the same one, thus reducing runtime on the account of possibly reducing accuracy."},
      {"modelSpecifiedFixedBatchSize", "bool",
       "Indication to whether a model-specified fixed batch size is effective (default: false). With such fixed batch size, the batch size is fixed to the batch size specified in the plain NN model, and future runs of predict with the plain model and the HE model created from it, must provide exactly that much elements per batch. If this flag is turned off, the batch size is dynamic, meaning it can be changed and the HE model can be optimized for any batch size desired, but in this case the batch dimension must not be changed, manipulated or involved in operations by the NN in any way."},
      {"plainPolyActivationCoeffsInEncryptedNn", "bool",
       "An indication to whether the coefficients of a polynomial activation function of an encrypted NN should remain exposed in a plaintext form and not be encrypted. May often result in improved performance. Not relevant for non-encrypted NN."},
      {"plainBatchNormInEncryptedNn", "bool",
       "An indication to whether the batch normalization constants of an encrypted NN should remain exposed in a plaintext form and not be encrypted. May often result in improved performance. Not relevant for non-encrypted NN."},
      {"generationCount", "int",
       "How many tokens to generate."},
      {"amlDelta", "double",
       "The weight of the risk of the other banks in the evaluation of the risks of the next iteration."},
      {"amlIterations", "int",
       "The number of iterations in the AML model."},
      {"numAccounts", "int",
       "The combined number of accounts at all banks."}};
  return built;
}

// What each numeric key takes; checkHyperParams makes sure that every one has a row. A
// family's own limits stand here where only that family reads the key (ARIMA's p, d, q).
const std::vector<HyperParamRule>& plainRules()
{
  // The largest finite double, so a range from -BIG to BIG leaves both infinities outside.
  constexpr double BIG = std::numeric_limits<double>::max();
  // The integerOrUnset rows are the keys whose constructor default is -1. The rows whose last
  // argument is true are mu, theta1 and varw, whose default is NaN; since the constructor stores
  // its defaults through these rules, a rule that refused its own default would break
  // construction. A range of 1 to 1, as for q, leaves a single value.
  static const std::vector<HyperParamRule> rules = {
      HyperParamRule::number("minRandValue"),
      HyperParamRule::number("maxRandValue"),
      HyperParamRule::number("sparseRate", 0, 1),
      HyperParamRule::integerOrUnset("numberOfFeatures", 1),
      HyperParamRule::integer("numberOfClasses", 1),
      HyperParamRule::ownForm("linearRegressionDistributionX"),
      HyperParamRule::number("linearRegressionMinX"),
      HyperParamRule::number("linearRegressionMaxX"),
      HyperParamRule::number("linearRegressionMeanX"),
      HyperParamRule::number("linearRegressionStdX", 0),
      HyperParamRule::integer("inverseApproximationPrecision", 1),
      HyperParamRule::integer("p", 1, 10),
      HyperParamRule::integer("d", 0, 1),
      HyperParamRule::integer("q", 1, 1),
      HyperParamRule::integerOrUnset("numValuesUsedForPrediction", 0),
      // A pretrained ARIMA model holds 0 samples, and is saved and read back so.
      HyperParamRule::integerOrUnset("numSamples", 0),
      HyperParamRule::number("mu", -BIG, BIG, false, true),
      HyperParamRule::number("theta1", -BIG, BIG, false, true),
      HyperParamRule::number("varw", 0, BIG, false, true),
      HyperParamRule::integerOrUnset("numCenters", 1),
      HyperParamRule::number("featuresScaleTarget", 0, BIG, true),
      HyperParamRule::integer("featuresBinSize", 1),
      HyperParamRule::integer("gRep", 0).inPython("grep"),
      HyperParamRule::integer("fRep", 0).inPython("frep"),
      HyperParamRule::ownForm("featureRanges"),
      HyperParamRule::integer("numberOfCachedNodes", 0),
      HyperParamRule::integer("generationCount", 0),
      HyperParamRule::number("amlDelta", 0, 1),
      // 0 propagates nothing: the model sums the batches.
      HyperParamRule::integer("amlIterations", 0),
      // 0 until set; the AML model refuses fewer than one account.
      HyperParamRule::integer("numAccounts", 0)};
  return rules;
}

// Looks up the rule of the key and checks the value while the argument of setInt() is being
// evaluated, so a refused value is never stored and the old one stays. With the range of 1 to 10
// for p, 10 is stored and 11 is refused. The key must have a row in plainRules().
void setRuled(PlainModelHyperParams& params, const char* key, int value)
{
  params.setInt(key, checkedHyperParam(hyperParamRule(plainRules(), key), value));
}

// The type of the value picks the overload, not the key: a bare 1 passed for a double key would go
// to the int version and be stored by setInt(). The public setters avoid this by declaring a
// double parameter, so setSparseRate(1) arrives here as 1.0.
void setRuled(PlainModelHyperParams& params, const char* key, double value)
{
  params.setDouble(key, checkedHyperParam(hyperParamRule(plainRules(), key), value));
}

// ARIMA's coefficients: finite numbers, as the model's recursion needs.
void checkPhi(const nlohmann::json& values)
{
  // Counts from 0, so the list 0.5, NaN is refused at position 1. An empty list passes, which the
  // constructor's default for phi depends on.
  size_t i = 0;
  for (const nlohmann::json& v : values) {
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
      // The JSON text of NaN would read "null".
      char text[64];
      // The 0.0 only keeps get<double>() away from an element that is not a number; in that case
      // the message uses the element's JSON text and ignores this buffer. At six significant
      // digits the longest %g result is far shorter than 64 characters.
      std::snprintf(text, sizeof(text), "%g", v.is_number() ? v.get<double>() : 0.0);
      // An infinite element is shown as "inf", while a string element keeps its JSON quotes, so
      // the two kinds of mistake can be told apart in the message.
      throw std::invalid_argument(std::string("The hyper-parameter phi") +
                                  " must hold finite numbers, got " +
                                  (v.is_number() ? std::string(text) : v.dump()) +
                                  " at position " + std::to_string(i));
    }
    ++i;
  }
}

} // namespace

// Gives each key of the scheme a value, so that the getters find a member to read. The numeric
// defaults pass the same checks as a caller's values, so a changed default has to satisfy its rule
// or no object can be constructed.
PlainModelHyperParams::PlainModelHyperParams()
{
  setBool("debugMode", false);
  setVerbose(false);
  setTrainable(false);
  setInitRandomWeights(false);
  setMinRandValue(-0.5);
  setMaxRandValue(0.5);
  setSparseRate(0.0);
  // Here -1 means that the count is not given. 0 would not do, since the rule takes either the
  // unset value or at least 1.
  setNumberOfFeatures(-1);
  setString("modelSubclass", "");
  setLogisticRegressionActivation(LR_SIGMOID_POLY_9_APPROXIMATION);
  setNegateSigmoidInput(false);
  setNumberOfClasses(2);
  setUseLinearRegressionEstimator(true);
  setLinearRegressionDistributionX(LR_UNIFORM_DISTRIBUTION);
  setLinearRegressionMinX(0.0);
  setLinearRegressionMaxX(1.0);
  setLinearRegressionMeanX(0.0);
  setLinearRegressionStdX(1.0);
  setInverseApproximationPrecision(5);
  setP(1);
  setD(0);
  setQ(1);
  setNumValuesUsedForPrediction(-1);
  // Unlike the -1 used here, 0 is a real value for this key, so code that asks whether the count
  // is known must not test for 0.
  setNumSamples(-1);
  // NaN compares unequal to everything, itself included, so whether these coefficients are set has
  // to be tested with std::isnan() and not with ==.
  setMu(NAN_VALUE);
  setPhi({});
  setTheta1(NAN_VALUE);
  setVarw(NAN_VALUE);
  setNumCenters(-1);
  setFeaturesScaleTarget(500.0);
  setFeaturesBinSize(4);
  setGRep(3);
  setFRep(1);
  setFeatureRanges({});
  setNumberOfCachedNodes(10);
  setStoreThresholds(false);
  setRoundBeforeStoringThresholds(false);
  setReadAllTrees(false);
  setModelSpecifiedFixedBatchSize(false);
  setPlainPolyActivationCoeffsInEncryptedNn(false);
  setPlainBatchNormInEncryptedNn(false);
  // Stored by key because this class defines no named setter for it here; loadBin() does the same.
  setRuled(*this, "generationCount", 0);
  setAmlDelta(0.5);
  setAmlIterations(1);
  setNumAccounts(0);
}

const JsonScheme& PlainModelHyperParams::getScheme() const { return plainScheme(); }

namespace {

// The names a JSON form of an enumeration takes, in a message's words.
template <typename Enum>
std::string namesOf(std::string (*toString)(Enum), int count)
{
  // Walks the values 0 to count - 1, so the enumeration must be numbered from 0 without gaps. The
  // separator depends on the position: none before the first name, " or " before the last and a
  // comma between the others. Three names A, B and C give "A", "B" or "C", each in quotes; two
  // give "A" or "B"; a single name stands alone.
  std::string names;
  for (int v = 0; v < count; ++v)
    names += std::string(v == 0 ? "" : v + 1 == count ? " or " : ", ") + "\"" +
             toString(static_cast<Enum>(v)) + "\"";
  return names;
}

// The keys of a form of their own, as a file or buffer gives them: the enumerations'
// names of their tables (whose getters would read any other as their fallback), phi's
// list of numbers, featureRanges' [minimum, maximum] pairs.
void checkOwnForms(const nlohmann::json& j)
{
  const auto name = [](const char* key) { return hyperParamName(plainRules(), key); };
  // A key that is absent is not an error, so each block looks only at what the JSON holds.
  if (j.contains("logisticRegressionActivation")) {
    const nlohmann::json& v = j.at("logisticRegressionActivation");
    // The table lookup gives no error for an unknown name but returns its fallback value.
    // Converting the result back to text exposes this: a known name returns unchanged, an unknown
    // one comes back as the fallback's name and differs. The string test comes first because
    // get<std::string>() throws on other types. The message lists the values up to
    // LR_NO_ACTIVATION, which therefore has to stay the last enumerator.
    if (!v.is_string() || LRTypeNames::activationToString(LRTypeNames::activationFromString(
                              v.get<std::string>())) != v.get<std::string>())
      refuseHyperParam(name("logisticRegressionActivation"),
                       "one of " + namesOf(&LRTypeNames::activationToString, LR_NO_ACTIVATION + 1),
                       v);
  }
  if (j.contains("linearRegressionDistributionX")) {
    const nlohmann::json& v = j.at("linearRegressionDistributionX");
    // The same round trip as for the activation. This is stricter than
    // linearRegressionDistributionX(), which accepts a member that is not a string and reads it as
    // an unknown name.
    if (!v.is_string() || LRTypeNames::distributionToString(LRTypeNames::distributionFromString(
                              v.get<std::string>())) != v.get<std::string>())
      refuseHyperParam(name("linearRegressionDistributionX"),
                       "one of " +
                           namesOf(&LRTypeNames::distributionToString, LR_NORMAL_DISTRIBUTION + 1),
                       v);
  }
  if (j.contains("phi")) {
    // Needed before checkPhi(), because iterating over a single JSON number yields that number
    // once, and over an object its values. Without this test "phi": 0.5 would pass as if it were a
    // list.
    if (!j.at("phi").is_array())
      refuseHyperParam(name("phi"), "a list of finite numbers", j.at("phi"));
    checkPhi(j.at("phi"));
  }
  if (j.contains("featureRanges")) {
    const nlohmann::json& ranges = j.at("featureRanges");
    // The order of the tests matters: operator[] on a const JSON array does not check the index,
    // so the size must be known to be 2 before the elements are touched.
    const auto isRange = [](const nlohmann::json& r) {
      return r.is_array() && r.size() == 2 && r[0].is_number() && r[1].is_number() &&
             !r[0].is_boolean() && !r[1].is_boolean();
    };
    // std::all_of is true for an empty range, so an empty list is accepted, as it must be for the
    // constructor's default to pass validate().
    if (!ranges.is_array() || !std::all_of(ranges.begin(), ranges.end(), isRange))
      refuseHyperParam(name("featureRanges"), "a list of [minimum, maximum] pairs of numbers",
                       ranges);
  }
}

// Handed to both the parsing and the key check of a file, so that their messages name the source
// in the same words.
const char* const FILE_SOURCE = "The hyper-parameter file";

} // namespace

// Checks the whole stored state, not just what was loaded last: the training set first, then the
// numeric keys against their rules, then the keys that have a form of their own. Merged text does
// not go through the setters, so both load() forms rely on this call to catch a bad value.
void PlainModelHyperParams::validate() const
{
  fitHyperParams.validate();
  checkHyperParams(plainScheme(), plainRules(), getJson());
  if (getJson().is_object())
    checkOwnForms(getJson());
}

// Reads a single JSON object that may hold the keys of both sets side by side. Keys that the file
// does not name keep their current values, since the merge goes into a copy of this object. The
// assignment at the end is reached only if opening, parsing, merging and validating all went
// through.
void PlainModelHyperParams::load(const std::string& fileName)
{
  std::ifstream in = FileUtils::openInputFile(fileName);
  PlainModelHyperParams loaded(*this);
  FileUtils::withFileName(fileName, [&] {
    // Both entries are marked true because either set's keys may appear in the file. The stream
    // form below marks just one entry for each line.
    const nlohmann::json object = hyperParamsInOwnSpelling(
        parseHyperParamText(in, FILE_SOURCE), FILE_SOURCE,
        {{"FitHyperParams", fitHyperParams.getScheme(), FitHyperParams::rules(), true, ""},
         {"PlainModelHyperParams", plainScheme(), plainRules(), true, ""}});
    // One file configures both sets, and each keeps the other's keys unread, as
    // JsonBasedParameters::load stores them.
    loaded.fitHyperParams.schemeMerge(object, false);
    loaded.schemeMerge(object, false);
    // Runs inside the callback, like the parsing, so that an exception about a value passes
    // through withFileName() too. It has to come after both merges, since it checks the two sets
    // together.
    loaded.validate();
  });
  *this = std::move(loaded);
}

// Reads two lines of JSON, the training keys on the first and this set's own keys on the second,
// and leaves the rest of the stream unread. Each object must therefore fit on one line. Both lines
// are merged into a copy, so a mistake on the second line also discards what the first one
// brought.
void PlainModelHyperParams::load(std::istream& in)
{
  PlainModelHyperParams loaded(*this);
  const char* const sources[] = {"The first line of the hyper-parameters",
                                 "The second line of the hyper-parameters"};
  // The index stands for the line and for the set it belongs to: 0 is the training set, 1 is this
  // one.
  for (int i = 0; i < 2; ++i) {
    std::string line;
    std::getline(in, line);
    // An empty line leaves its set as it was. A stream that ends early looks the same, because
    // line is a fresh string in each round: a stream with only the first line changes just the
    // training set, and an empty stream changes nothing.
    if (line.empty())
      continue;
    std::istringstream text(line);
    // Both schemes are passed although a line may hold the keys of only one. That way a key of the
    // other set can be told from an unknown one and answered with the words about the line it
    // belongs on.
    const nlohmann::json object = hyperParamsInOwnSpelling(
        parseHyperParamText(text, sources[i]), sources[i],
        {{"FitHyperParams", fitHyperParams.getScheme(), FitHyperParams::rules(), i == 0,
          "which go on the first line"},
         {"PlainModelHyperParams", plainScheme(), plainRules(), i == 1,
          "which go on the second line"}});
    // The flag is the opposite of the one in the file form. There an object mixes the keys of two
    // sets, while here a line is meant for a single set.
    if (i == 0)
      loaded.fitHyperParams.schemeMerge(object, true);
    else
      loaded.schemeMerge(object, true);
  }
  // Runs once after both lines, even when both were empty, so the values already held are checked
  // as well.
  loaded.validate();
  *this = std::move(loaded);
}

// The getters below read their JSON member by key and type on each call and keep no second copy,
// so a merge through load() is visible at once. The boolean setters store directly, since the rule
// table covers numeric keys only.
bool PlainModelHyperParams::debugMode() const { return getBool("debugMode"); }
bool PlainModelHyperParams::verbose() const { return getBool("verbose"); }
void PlainModelHyperParams::setVerbose(bool value) { setBool("verbose", value); }
bool PlainModelHyperParams::trainable() const { return getBool("trainable"); }
void PlainModelHyperParams::setTrainable(bool value) { setBool("trainable", value); }
bool PlainModelHyperParams::initRandomWeights() const { return getBool("initRandomWeights"); }
void PlainModelHyperParams::setInitRandomWeights(bool value) { setBool("initRandomWeights", value); }
double PlainModelHyperParams::minRandValue() const { return getDouble("minRandValue"); }
// Each limit is checked against its own rule and not against the other, so the minimum and the
// maximum can be set in either order.
void PlainModelHyperParams::setMinRandValue(double value) { setRuled(*this, "minRandValue", value); }
double PlainModelHyperParams::maxRandValue() const { return getDouble("maxRandValue"); }
void PlainModelHyperParams::setMaxRandValue(double value) { setRuled(*this, "maxRandValue", value); }
double PlainModelHyperParams::sparseRate() const { return getDouble("sparseRate"); }
void PlainModelHyperParams::setSparseRate(double value) { setRuled(*this, "sparseRate", value); }
int PlainModelHyperParams::numberOfFeatures() const { return getInt("numberOfFeatures"); }
// Takes -1 for a count that is not known yet, or at least 1.
void PlainModelHyperParams::setNumberOfFeatures(int value) { setRuled(*this, "numberOfFeatures", value); }
std::string PlainModelHyperParams::modelSubclass() const { return getString("modelSubclass"); }
void PlainModelHyperParams::setModelSubclass(const std::string& value) { setString("modelSubclass", value); }
bool PlainModelHyperParams::negateSigmoidInput() const { return getBool("negateSigmoidInput"); }
void PlainModelHyperParams::setNegateSigmoidInput(bool value) { setBool("negateSigmoidInput", value); }
int PlainModelHyperParams::numberOfClasses() const { return getInt("numberOfClasses"); }
void PlainModelHyperParams::setNumberOfClasses(int value) { setRuled(*this, "numberOfClasses", value); }
bool PlainModelHyperParams::useLinearRegressionEstimator() const { return getBool("useLinearRegressionEstimator"); }
void PlainModelHyperParams::setUseLinearRegressionEstimator(bool value) { setBool("useLinearRegressionEstimator", value); }
double PlainModelHyperParams::linearRegressionMinX() const { return getDouble("linearRegressionMinX"); }
void PlainModelHyperParams::setLinearRegressionMinX(double value) { setRuled(*this, "linearRegressionMinX", value); }
double PlainModelHyperParams::linearRegressionMaxX() const { return getDouble("linearRegressionMaxX"); }
void PlainModelHyperParams::setLinearRegressionMaxX(double value) { setRuled(*this, "linearRegressionMaxX", value); }
double PlainModelHyperParams::linearRegressionMeanX() const { return getDouble("linearRegressionMeanX"); }
void PlainModelHyperParams::setLinearRegressionMeanX(double value) { setRuled(*this, "linearRegressionMeanX", value); }
double PlainModelHyperParams::linearRegressionStdX() const { return getDouble("linearRegressionStdX"); }
// The lower bound of 0 keeps out a negative deviation; the minimum, maximum and mean of X have no
// such bound and may be negative.
void PlainModelHyperParams::setLinearRegressionStdX(double value) { setRuled(*this, "linearRegressionStdX", value); }
int PlainModelHyperParams::inverseApproximationPrecision() const { return getInt("inverseApproximationPrecision"); }
void PlainModelHyperParams::setInverseApproximationPrecision(int value) { setRuled(*this, "inverseApproximationPrecision", value); }
int PlainModelHyperParams::p() const { return getInt("p"); }
// The rule limits p to 1 through 10. The length of phi is not compared with it here, so the two
// can be set in either order.
void PlainModelHyperParams::setP(int value) { setRuled(*this, "p", value); }
int PlainModelHyperParams::d() const { return getInt("d"); }
void PlainModelHyperParams::setD(int value) { setRuled(*this, "d", value); }
int PlainModelHyperParams::q() const { return getInt("q"); }
// The rule's range is 1 to 1, so any other value is refused; the key still exists in the text and
// binary forms.
void PlainModelHyperParams::setQ(int value) { setRuled(*this, "q", value); }
int PlainModelHyperParams::numValuesUsedForPrediction() const { return getInt("numValuesUsedForPrediction"); }
void PlainModelHyperParams::setNumValuesUsedForPrediction(int value) { setRuled(*this, "numValuesUsedForPrediction", value); }
int PlainModelHyperParams::numSamples() const { return getInt("numSamples"); }
void PlainModelHyperParams::setNumSamples(int value) { setRuled(*this, "numSamples", value); }
double PlainModelHyperParams::mu() const { return getDouble("mu"); }
// Accepts NaN besides finite numbers, which lets a set without coefficients be saved and loaded
// again. The same holds for theta1 and varw, but not for the elements of phi.
void PlainModelHyperParams::setMu(double value) { setRuled(*this, "mu", value); }
double PlainModelHyperParams::theta1() const { return getDouble("theta1"); }
void PlainModelHyperParams::setTheta1(double value) { setRuled(*this, "theta1", value); }
double PlainModelHyperParams::varw() const { return getDouble("varw"); }
void PlainModelHyperParams::setVarw(double value) { setRuled(*this, "varw", value); }
int PlainModelHyperParams::numCenters() const { return getInt("numCenters"); }
void PlainModelHyperParams::setNumCenters(int value) { setRuled(*this, "numCenters", value); }
double PlainModelHyperParams::featuresScaleTarget() const { return getDouble("featuresScaleTarget"); }
void PlainModelHyperParams::setFeaturesScaleTarget(double value) { setRuled(*this, "featuresScaleTarget", value); }
int PlainModelHyperParams::featuresBinSize() const { return getInt("featuresBinSize"); }
// Must be at least 1, because feature values are approximated to multiples of it.
void PlainModelHyperParams::setFeaturesBinSize(int value) { setRuled(*this, "featuresBinSize", value); }
int PlainModelHyperParams::gRep() const { return getInt("gRep"); }
// The rule gives this key a second spelling, "grep", for Python, and fRep has "frep" in the same
// way; the stored member is always under the name used here.
void PlainModelHyperParams::setGRep(int value) { setRuled(*this, "gRep", value); }
int PlainModelHyperParams::fRep() const { return getInt("fRep"); }
void PlainModelHyperParams::setFRep(int value) { setRuled(*this, "fRep", value); }
int PlainModelHyperParams::numberOfCachedNodes() const { return getInt("numberOfCachedNodes"); }
void PlainModelHyperParams::setNumberOfCachedNodes(int value) { setRuled(*this, "numberOfCachedNodes", value); }
bool PlainModelHyperParams::readAllTrees() const { return getBool("readAllTrees"); }
void PlainModelHyperParams::setReadAllTrees(bool value) { setBool("readAllTrees", value); }
bool PlainModelHyperParams::storeThresholds() const { return getBool("storeThresholds"); }
void PlainModelHyperParams::setStoreThresholds(bool value) { setBool("storeThresholds", value); }
bool PlainModelHyperParams::roundBeforeStoringThresholds() const { return getBool("roundBeforeStoringThresholds"); }
void PlainModelHyperParams::setRoundBeforeStoringThresholds(bool value) { setBool("roundBeforeStoringThresholds", value); }
bool PlainModelHyperParams::modelSpecifiedFixedBatchSize() const { return getBool("modelSpecifiedFixedBatchSize"); }
void PlainModelHyperParams::setModelSpecifiedFixedBatchSize(bool value) { setBool("modelSpecifiedFixedBatchSize", value); }
bool PlainModelHyperParams::plainPolyActivationCoeffsInEncryptedNn() const { return getBool("plainPolyActivationCoeffsInEncryptedNn"); }
void PlainModelHyperParams::setPlainPolyActivationCoeffsInEncryptedNn(bool value) { setBool("plainPolyActivationCoeffsInEncryptedNn", value); }
bool PlainModelHyperParams::plainBatchNormInEncryptedNn() const { return getBool("plainBatchNormInEncryptedNn"); }
void PlainModelHyperParams::setPlainBatchNormInEncryptedNn(bool value) { setBool("plainBatchNormInEncryptedNn", value); }
double PlainModelHyperParams::amlDelta() const { return getDouble("amlDelta"); }
// A weight, so its rule bounds it by 0 and 1, as for sparseRate.
void PlainModelHyperParams::setAmlDelta(double value) { setRuled(*this, "amlDelta", value); }
int PlainModelHyperParams::amlIterations() const { return getInt("amlIterations"); }
void PlainModelHyperParams::setAmlIterations(int value) { setRuled(*this, "amlIterations", value); }
int PlainModelHyperParams::numAccounts() const { return getInt("numAccounts"); }
void PlainModelHyperParams::setNumAccounts(int value) { setRuled(*this, "numAccounts", value); }

LRActivationType PlainModelHyperParams::logisticRegressionActivation() const
{
  // The JSON member holds the activation's name and the enumeration value is looked up on each
  // call. A name outside the table gives the table's fallback, which is why checkOwnForms()
  // refuses such names after a load.
  return LRTypeNames::activationFromString(getString("logisticRegressionActivation"));
}

void PlainModelHyperParams::setLogisticRegressionActivation(LRActivationType value)
{
  // Stored as text, so the JSON form does not depend on the enumerators' numbers. The binary form
  // does: it writes the number.
  setString("logisticRegressionActivation", LRTypeNames::activationToString(value));
}

LRDistribution PlainModelHyperParams::linearRegressionDistributionX() const
{
  // A member that is not a string (an integer, say) equals no name of the table.
  const nlohmann::json& value = getJsonValue("linearRegressionDistributionX");
  // get<std::string>() throws on a member of another type, so the type is tested first and such a
  // member is looked up as an empty name instead.
  return LRTypeNames::distributionFromString(value.is_string() ? value.get<std::string>() : "");
}

void PlainModelHyperParams::setLinearRegressionDistributionX(LRDistribution value)
{
  setString("linearRegressionDistributionX", LRTypeNames::distributionToString(value));
}

std::vector<double> PlainModelHyperParams::phi() const
{
  // Builds a new vector on each call, in the stored order, so a caller with a loop should keep the
  // result rather than call this for every element.
  std::vector<double> res;
  for (const nlohmann::json& v : getJsonValue("phi")) {
    // The JSON library would read a boolean as a number; a double key takes numbers only.
    if (v.is_boolean())
      throw nlohmann::json::type_error::create(302, "type must be number, but is boolean", &v);
    // Integers are converted, so a stored 1 comes back as 1.0. A string or null makes
    // get<double>() throw a type_error.
    res.push_back(v.get<double>());
  }
  return res;
}

void PlainModelHyperParams::setPhi(const std::vector<double>& value)
{
  // Created as an array on purpose: a default-constructed JSON value is null, so an empty vector
  // would be stored as null and then refused by checkOwnForms(), which requires an array.
  nlohmann::json arr = nlohmann::json::array();
  for (double v : value)
    arr.push_back(nlohmann::json(v));
  // Comes before the store, so a NaN or infinite coefficient leaves the previous list in place.
  // The JSON value still holds NaN as a number here; only its text form would turn it into null.
  checkPhi(arr);
  setJsonValue("phi", arr);
}

std::vector<std::pair<double, double>> PlainModelHyperParams::featureRanges() const
{
  std::vector<std::pair<double, double>> res;
  // Using at() means that an entry with fewer than two elements throws instead of being read out
  // of bounds.
  for (const nlohmann::json& pair : getJsonValue("featureRanges"))
    res.emplace_back(pair.at(0).get<double>(), pair.at(1).get<double>());
  return res;
}

void PlainModelHyperParams::setFeatureRanges(const std::vector<std::pair<double, double>>& value)
{
  // Starts as an array for the same reason as in setPhi(). The ranges 0 to 1 and -5 to 5 are
  // stored as [[0.0, 1.0], [-5.0, 5.0]], the form that featureRanges() and checkOwnForms() expect.
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& range : value)
    arr.push_back(nlohmann::json::array({range.first, range.second}));
  setJsonValue("featureRanges", arr);
}

// Writes the fields one after another without names or a version mark, so their order and widths
// are the whole format. Any step added, removed or moved here needs the same change at the same
// place in loadBin(), and data saved earlier will no longer line up.
void PlainModelHyperParams::saveBin(std::ostream& out) const
{
  // Every value is read, and so type-checked, before the first byte goes out.
  const std::vector<double> phiValues = phi();
  const std::vector<std::pair<double, double>> ranges = featureRanges();
  const std::string subclass = modelSubclass();
  // The enumerator's number goes out, not its name. Renumbering LRActivationType or LRDistribution
  // would therefore change the meaning of data already saved.
  const int32_t activation = logisticRegressionActivation();
  const int32_t distribution = linearRegressionDistributionX();
  // The order inside these arrays is the order in the stream, because the loops below write them
  // from front to back.
  const bool flags[] = {verbose(), trainable(), initRandomWeights()};
  const double randValues[] = {minRandValue(), maxRandValue(), sparseRate()};
  const int features = numberOfFeatures();
  const bool negate = negateSigmoidInput();
  const int classes = numberOfClasses();
  const bool useEstimator = useLinearRegressionEstimator();
  const double lrValues[] = {linearRegressionMinX(), linearRegressionMaxX(), linearRegressionMeanX(),
                             linearRegressionStdX()};
  // Grouped by their place in the format rather than by meaning: inverseApproximationPrecision
  // belongs to linear regression but directly precedes the ARIMA values.
  const int arimaInts[] = {inverseApproximationPrecision(), p(), d(), q(), numValuesUsedForPrediction(),
                           numSamples()};
  const double muValue = mu();
  const double theta = theta1();
  const double varwValue = varw();
  const int centers = numCenters();
  const double scaleTarget = featuresScaleTarget();
  const int treeInts[] = {featuresBinSize(), gRep(), fRep()};
  const bool nnFlags[] = {modelSpecifiedFixedBatchSize(), plainPolyActivationCoeffsInEncryptedNn(),
                          plainBatchNormInEncryptedNn()};
  const int generations = getInt("generationCount");
  const double delta = amlDelta();
  const int iterations = amlIterations();
  const int accounts = numAccounts();
  // The training set checks its own members before writing its first byte; write it
  // to a buffer first so that none of this set's bytes go out before that check.
  std::ostringstream fitBytes;
  // If this throws, out has not been touched yet. Only a failure of out itself can leave a partial
  // record behind.
  fitHyperParams.saveBin(fitBytes);

  for (bool b : flags)
    BinIoUtils::writeBool(out, b);
  for (double v : randValues)
    BinIoUtils::writeDouble(out, v);
  // Inserting a std::string writes all its characters, zero bytes included, so the binary block
  // goes out whole. Its place after sparseRate is where loadBin() calls the training set's
  // loadBin().
  out << fitBytes.str();
  BinIoUtils::writeInt32(out, features);
  BinIoUtils::writeString(out, subclass);
  BinIoUtils::writeInt32(out, activation);
  BinIoUtils::writeBool(out, negate);
  BinIoUtils::writeInt32(out, classes);
  BinIoUtils::writeBool(out, useEstimator);
  BinIoUtils::writeInt32(out, distribution);
  for (double v : lrValues)
    BinIoUtils::writeDouble(out, v);
  for (int v : arimaInts)
    BinIoUtils::writeInt32(out, v);
  BinIoUtils::writeDouble(out, muValue);
  // Sits between mu and theta1, in the order loadBin() reads them. The vector's length does not
  // have to equal p.
  BinIoUtils::writeDoubleVector(out, phiValues);
  BinIoUtils::writeDouble(out, theta);
  BinIoUtils::writeDouble(out, varwValue);
  BinIoUtils::writeInt32(out, centers);
  BinIoUtils::writeDouble(out, scaleTarget);
  for (int v : treeInts)
    BinIoUtils::writeInt32(out, v);
  // The count goes first because the pairs have no end mark. Two ranges are written as the count 2
  // followed by four doubles: minimum, maximum, minimum, maximum.
  BinIoUtils::writeSizeT(out, ranges.size());
  for (const auto& range : ranges) {
    BinIoUtils::writeDouble(out, range.first);
    BinIoUtils::writeDouble(out, range.second);
  }
  for (bool b : nnFlags)
    BinIoUtils::writeBool(out, b);
  BinIoUtils::writeInt32(out, generations);
  BinIoUtils::writeDouble(out, delta);
  BinIoUtils::writeInt32(out, iterations);
  BinIoUtils::writeInt32(out, accounts);
}

// Reads the fields in the order saveBin() writes them and passes the numeric ones through the
// checking setters, which is why there is no validate() call at the end. Keys that the format does
// not carry, such as debugMode and storeThresholds, keep the values this object already had.
void PlainModelHyperParams::loadBin(std::istream& in)
{
  // Read into a copy, so that a refused stream leaves this set as it was.
  PlainModelHyperParams r(*this);
  r.setVerbose(BinIoUtils::readBool(in));
  r.setTrainable(BinIoUtils::readBool(in));
  r.setInitRandomWeights(BinIoUtils::readBool(in));
  r.setMinRandValue(BinIoUtils::readDouble(in));
  r.setMaxRandValue(BinIoUtils::readDouble(in));
  r.setSparseRate(BinIoUtils::readDouble(in));
  // Consumes exactly the block that saveBin() took from the training set; if the two differed by a
  // single byte, every later field would be read from the wrong place.
  r.fitHyperParams.loadBin(in);
  r.setNumberOfFeatures(BinIoUtils::readInt32(in));
  // The length limit is passed along so that a damaged length field cannot ask for a huge string.
  r.setModelSubclass(BinIoUtils::readString(in, MAX_SUBCLASS_LENGTH));
  // The number is held to 0 through LR_NO_ACTIVATION before the cast, so the setter only gets
  // values that the enumeration has. An enumerator added after the last one would be refused here
  // until this limit is changed, and the same goes for the distribution below.
  r.setLogisticRegressionActivation(
      static_cast<LRActivationType>(BinIoUtils::readInt32Checked(in, 0, LR_NO_ACTIVATION)));
  r.setNegateSigmoidInput(BinIoUtils::readBool(in));
  r.setNumberOfClasses(BinIoUtils::readInt32(in));
  r.setUseLinearRegressionEstimator(BinIoUtils::readBool(in));
  r.setLinearRegressionDistributionX(
      static_cast<LRDistribution>(BinIoUtils::readInt32Checked(in, 0, LR_NORMAL_DISTRIBUTION)));
  r.setLinearRegressionMinX(BinIoUtils::readDouble(in));
  r.setLinearRegressionMaxX(BinIoUtils::readDouble(in));
  r.setLinearRegressionMeanX(BinIoUtils::readDouble(in));
  r.setLinearRegressionStdX(BinIoUtils::readDouble(in));
  r.setInverseApproximationPrecision(BinIoUtils::readInt32(in));
  r.setP(BinIoUtils::readInt32(in));
  r.setD(BinIoUtils::readInt32(in));
  r.setQ(BinIoUtils::readInt32(in));
  r.setNumValuesUsedForPrediction(BinIoUtils::readInt32(in));
  r.setNumSamples(BinIoUtils::readInt32(in));
  // May be NaN, as written from a set whose coefficients were never given; the rule for mu lets it
  // through.
  r.setMu(BinIoUtils::readDouble(in));
  // Two checks apply: the count is limited while reading, and setPhi() then refuses a list with an
  // element that is not finite.
  r.setPhi(BinIoUtils::readDoubleVector(in, MAX_PHI_COUNT));
  r.setTheta1(BinIoUtils::readDouble(in));
  r.setVarw(BinIoUtils::readDouble(in));
  r.setNumCenters(BinIoUtils::readInt32(in));
  r.setFeaturesScaleTarget(BinIoUtils::readDouble(in));
  r.setFeaturesBinSize(BinIoUtils::readInt32(in));
  r.setGRep(BinIoUtils::readInt32(in));
  r.setFRep(BinIoUtils::readInt32(in));
  // Checked before the reserve() below, which would otherwise try to allocate whatever amount the
  // stream claims.
  const uint64_t numRanges = BinIoUtils::readSizeTChecked(in, MAX_FEATURE_RANGES);
  std::vector<std::pair<double, double>> ranges;
  ranges.reserve(numRanges);
  for (uint64_t i = 0; i < numRanges; ++i) {
    // Read in a statement of its own because C++ does not fix the order in which function
    // arguments are evaluated. With both reads inside emplace_back() the minimum and maximum could
    // be swapped.
    const double low = BinIoUtils::readDouble(in);
    ranges.emplace_back(low, BinIoUtils::readDouble(in));
  }
  r.setFeatureRanges(ranges);
  r.setModelSpecifiedFixedBatchSize(BinIoUtils::readBool(in));
  r.setPlainPolyActivationCoeffsInEncryptedNn(BinIoUtils::readBool(in));
  r.setPlainBatchNormInEncryptedNn(BinIoUtils::readBool(in));
  // Goes to the copy r, not to *this, like the setters around it; writing to *this would change
  // the object even if a later read failed.
  setRuled(r, "generationCount", BinIoUtils::readInt32(in));
  r.setAmlDelta(BinIoUtils::readDouble(in));
  r.setAmlIterations(BinIoUtils::readInt32(in));
  // The last field of the format. The copy replaces this object only after it has been read and
  // accepted, and bytes that follow it stay in the stream for the caller.
  r.setNumAccounts(BinIoUtils::readInt32(in));
  *this = std::move(r);
}

} // namespace norvanta
