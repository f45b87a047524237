/*
 * Keeps training hyper-parameters as JSON members and guards them with one table of rules. The
 * typed setters, the constructor and loadBin pass values through setRuled, which looks up the
 * key's rule and stores the value once it is accepted. Values that arrive by other ways are
 * checked when validate() runs the same table over the whole JSON. The binary form holds a subset
 * of the keys in a fixed order that saveBin and loadBin share.
 */
#include "norvanta/ai/FitHyperParams.h"
#include "norvanta/ai/HyperParamChecks.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CallNames.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <sstream>
#include <vector>

namespace norvanta {

namespace {

// Shared by the scheme, the rule table and the accessors, so that the optional key is spelled the
// same in each.
const char* const FIT_BATCH_SIZE = "fitBatchSize";

const JsonScheme& fitScheme()
{
  // Built on first use, so sets constructed during static initialization elsewhere find it ready.
  static const JsonScheme built = {
      {FIT_BATCH_SIZE, "int",
       "Size of the batches to be used when training using stochastic gradient descent. Value of nullopt indicates training batch size is not applicable or no division to batches shall be made."},
      {"learningRate", "double", "Learning rate for training."},
      {"numberOfIterations", "int", "Number of iterations in training within each epoch."},
      {"numberOfEpochs", "int", "Number of epochs in training."},
      {"maxTreeDepth", "int", "The maximal depth the XGBoost trees to be created during training."},
      {"xgboostTensorsT2", "int",
       "The second tile dimension in the TTShape used to pack different CTileTensors during the XGBoost training."},
      {"xgboostLambda", "double",
       "A hyper parameter of the XGBoost model which is used in the formula of the gain value."},
      {"xgboostMinChildWeight", "double",
       "A regularization parameter that specifies the minimum sum of Hessians needed to split a node while training an XGBoost model."},
      {"xgboostMinSplitLoss", "double",
       "A regularization parameter that specifies the minimum reduction in loss needed to split a node while training an XGBoost model."},
      {"inverseBitResolution", "int",
       "The number of iterations used in the inverse Goldschmidt approximation. A higher value increases accuracy at the expense of run time."}};
  return built;
}

// What each numeric key takes; checkHyperParams makes sure that every one has a row.
const std::vector<HyperParamRule>& fitRules()
{
  // The last argument of the learning rate's rule excludes 0 itself, while the upper end excludes
  // infinity. The three plain number rules after the tile size accept 0, which the constructor
  // uses for xgboostMinSplitLoss.
  static const std::vector<HyperParamRule> rules = {
      HyperParamRule::integer(FIT_BATCH_SIZE, 1),
      HyperParamRule::number("learningRate", 0, std::numeric_limits<double>::max(), true),
      HyperParamRule::integer("numberOfIterations", 1),
      HyperParamRule::integer("numberOfEpochs", 1),
      // -1 leaves the depth to the model file; a tree trained from scratch needs one.
      HyperParamRule::integerOrUnset("maxTreeDepth", 0),
      // A tile size.
      HyperParamRule::powerOfTwo("xgboostTensorsT2"),
      HyperParamRule::number("xgboostLambda", 0),
      HyperParamRule::number("xgboostMinChildWeight", 0),
      HyperParamRule::number("xgboostMinSplitLoss", 0),
      HyperParamRule::integer("inverseBitResolution", 1)};
  return rules;
}

// The check is evaluated before setInt is entered, so a refused value throws with the old member
// still in place. The type of the argument picks the overload: 1 is stored as an integer, 1.0 as a
// double.
void setRuled(FitHyperParams& params, const char* key, int value)
{
  params.setInt(key, checkedHyperParam(hyperParamRule(fitRules(), key), value));
}

void setRuled(FitHyperParams& params, const char* key, double value)
{
  params.setDouble(key, checkedHyperParam(hyperParamRule(fitRules(), key), value));
}

} // namespace

FitHyperParams::FitHyperParams()
{
  // Removes the key instead of storing null, which fitBatchSize() would take for a present member
  // of the wrong type.
  setFitBatchSize(std::nullopt);
  setLearningRate(0.1);
  setNumberOfIterations(1);
  setNumberOfEpochs(1);
  // The keys without a setter of their own get their defaults through the rules too, so a default
  // outside its rule would make every construction throw.
  setRuled(*this, "maxTreeDepth", -1);
  setRuled(*this, "xgboostTensorsT2", 8);
  setRuled(*this, "xgboostLambda", 1.0);
  setRuled(*this, "xgboostMinChildWeight", 1.0);
  setRuled(*this, "xgboostMinSplitLoss", 0.0);
  setRuled(*this, "inverseBitResolution", 24);
}

const JsonScheme& FitHyperParams::getScheme() const { return fitScheme(); }

const std::vector<HyperParamRule>& FitHyperParams::rules() { return fitRules(); }

void FitHyperParams::validate() const { checkHyperParams(fitScheme(), fitRules(), getJson()); }

std::optional<int> FitHyperParams::fitBatchSize() const
{
  const nlohmann::json& j = getJson();
  // Absence is settled here because getInt is meant for a member that exists.
  if (!j.is_object() || !j.contains(FIT_BATCH_SIZE))
    return std::nullopt;
  return getInt(FIT_BATCH_SIZE);
}

void FitHyperParams::setFitBatchSize(std::optional<int> value)
{
  if (value)
    setRuled(*this, FIT_BATCH_SIZE, *value);
  else
    eraseKey(FIT_BATCH_SIZE);
}

double FitHyperParams::learningRate() const { return getDouble("learningRate"); }
void FitHyperParams::setLearningRate(double value) { setRuled(*this, "learningRate", value); }
int FitHyperParams::numberOfIterations() const { return getInt("numberOfIterations"); }
void FitHyperParams::setNumberOfIterations(int value)
{
  setRuled(*this, "numberOfIterations", value);
}
int FitHyperParams::numberOfEpochs() const { return getInt("numberOfEpochs"); }
void FitHyperParams::setNumberOfEpochs(int value) { setRuled(*this, "numberOfEpochs", value); }
// This key and the ones below have no typed setter; the class itself writes them in the
// constructor and some of them in loadBin.
int FitHyperParams::maxTreeDepth() const { return getInt("maxTreeDepth"); }
int FitHyperParams::xgboostTensorsT2() const { return getInt("xgboostTensorsT2"); }
double FitHyperParams::xgboostLambda() const { return getDouble("xgboostLambda"); }
double FitHyperParams::xgboostMinChildWeight() const { return getDouble("xgboostMinChildWeight"); }
double FitHyperParams::xgboostMinSplitLoss() const { return getDouble("xgboostMinSplitLoss"); }
int FitHyperParams::inverseBitResolution() const { return getInt("inverseBitResolution"); }

void FitHyperParams::saveBin(std::ostream& out) const
{
  // Every value is read before the first byte goes out, so a member of the wrong
  // type leaves the stream untouched.
  const int iterations = numberOfIterations();
  const int epochs = numberOfEpochs();
  const double rate = learningRate();
  const int depth = maxTreeDepth();
  const std::optional<int> batch = fitBatchSize();
  const int t2 = xgboostTensorsT2();
  const double lambda = xgboostLambda();
  // The order below is the format. Without a batch size it takes 4 + 4 + 8 + 4 + 1 + 4 + 8 = 33
  // bytes; the batch size adds 4 right after its flag.
  BinIoUtils::writeInt32(out, iterations);
  BinIoUtils::writeInt32(out, epochs);
  BinIoUtils::writeDouble(out, rate);
  BinIoUtils::writeInt32(out, depth);
  BinIoUtils::writeBool(out, batch.has_value());
  if (batch)
    BinIoUtils::writeInt32(out, *batch);
  BinIoUtils::writeInt32(out, t2);
  BinIoUtils::writeDouble(out, lambda);
}

void FitHyperParams::loadBin(std::istream& in)
{
  // All fields are read before any is checked, so a refused value still leaves the stream past the
  // whole record.
  const int32_t iterations = BinIoUtils::readInt32(in);
  const int32_t epochs = BinIoUtils::readInt32(in);
  const double rate = BinIoUtils::readDouble(in);
  const int32_t depth = BinIoUtils::readInt32(in);
  const bool hasBatch = BinIoUtils::readBool(in);
  std::optional<int> batch;
  if (hasBatch)
    batch = BinIoUtils::readInt32(in);
  const int32_t t2 = BinIoUtils::readInt32(in);
  const double lambda = BinIoUtils::readDouble(in);

  // Into a copy, so that a value its rule refuses leaves this set as it was.
  FitHyperParams r(*this);
  // The copy started from this set, so keys outside the binary form keep their present values.
  r.setLearningRate(rate);
  r.setNumberOfIterations(iterations);
  r.setNumberOfEpochs(epochs);
  setRuled(r, "maxTreeDepth", depth);
  // Passing an empty optional here would erase the key, so the setter is skipped when the flag is
  // false.
  if (hasBatch)
    r.setFitBatchSize(batch);
  setRuled(r, "xgboostTensorsT2", t2);
  setRuled(r, "xgboostLambda", lambda);
  *this = std::move(r);
}

void FitHyperParams::checkBatchCount(const std::string& call, uint64_t batches) const
{
  // Read through the getter, so a count of the wrong JSON type fails before the comparison.
  const int iterations = numberOfIterations();
  // Equality is required in both directions: with 8 iterations per epoch, 7 batches are refused
  // just as 9 are. The cast avoids comparing a signed with an unsigned number.
  if (batches == static_cast<uint64_t>(iterations))
    return;
  throw std::runtime_error(withPythonName(
      call + " was called with inputs divided into " + std::to_string(batches) +
          " batches, while the number of iterations defined in the model hyperparameters per "
          "epoch is " +
          std::to_string(iterations) +
          ". Please provide a different number of elements or set a different number of "
          "iterations or fit batch size in the model hyperparameters",
      call));
}

} // namespace norvanta
