/*
 * Runs a plain rehearsal of the fit before a logistic regression's samples and labels are
 * encrypted, and saves and restores what that rehearsal needs. checkEncryptable gathers the batch
 * size, the value bound and the bootstrapping mode from the encoder and its context, then hands
 * them with the inputs to LogisticRegressionFitCheck. The optional settings drive it: without them
 * nothing is checked. saveImpl and loadImpl carry them after the base class's data.
 */
#include "norvanta/ai/logistic_regression/LogisticRegressionFitIoEncoderImpl.h"
#include "norvanta/ai/BatchUtils.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <stdexcept>
#include <utility>

namespace norvanta {

namespace {

// The flag exists for its initialiser, which registers the loader during static initialisation.
// The string is the same as the one getClassNameImpl returns.
const bool registeredLogisticRegressionFitIoEncoderImpl =
    Saveable::registerLoader<LogisticRegressionFitIoEncoderImpl>(
        "LogisticRegressionFitIoEncoderImpl");

} // namespace

LogisticRegressionFitIoEncoderImpl::LogisticRegressionFitIoEncoderImpl(const HeContext& he)
    : ModelIoEncoderImpl(he)
{
}

LogisticRegressionFitIoEncoderImpl::LogisticRegressionFitIoEncoderImpl(
    const HeModel& model, std::optional<LogisticRegressionFitCheck::Settings> settings)
    : ModelIoEncoderImpl(model), settings(std::move(settings))
{
}

LogisticRegressionFitIoEncoderImpl::~LogisticRegressionFitIoEncoderImpl() = default;

void LogisticRegressionFitIoEncoderImpl::checkEncryptable(const PlainInputs& inputs) const
{
  if (!settings || !isFitMode() || inputs.size() != 2)
    return;
  const HeConfigRequirement& req = getHeContext().getHeConfigRequirement();
  // A negative precision gives no number of integer bits to derive a bound from.
  if (req.integerPartPrecision < 0)
    return;
  const HeTensorMetadata& first = getInputsHeTensorMetadata().at(0);
  const std::optional<int> batchSize = BatchUtils::computeBatchSizeForInputDivision(
      first.plainShape.getBatchDim().has_value(), true, getFitBatchSize(),
      first.getSystemBatchSize(), getRequirementForFixedBatchSize());
  const DoubleTensor& x = *inputs[0];
  const DoubleTensor& y = *inputs[1];
  // These shapes would make LogisticRegressionFitCheck's constructor throw, so the rehearsal is
  // skipped for them.
  if (x.order() != 2 || x.getDimSize(1) != static_cast<int>(settings->weights.size()) ||
      y.getDimSize(0) != x.getDimSize(0))
    return;
  // The inputs are const, so a copy is reshaped to the single column that the fit reads its labels
  // from.
  DoubleTensor labels = y;
  labels.reshape({y.getDimSize(0), 1});
  // Without a batch size, all samples form one batch. Automatic bootstrapping selects summing
  // before scaling.
  const LogisticRegressionFitCheck fit(
      *settings, x, labels, batchSize.value_or(x.getDimSize(0)),
      LogisticRegressionFitCheck::valueBoundOfIntegerBits(req.integerPartPrecision),
      getHeContext().getAutomaticBootstrapping());
  fit.check(callName("ModelIoEncoder::encodeEncrypt"));
}

void LogisticRegressionFitIoEncoderImpl::saveImpl(std::ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeBool(out, settings.has_value());
  if (settings)
    settings->save(out);
}

void LogisticRegressionFitIoEncoderImpl::loadImpl(std::istream& in)
{
  loadBaseThen(in, [this](std::istream& rest) {
    std::optional<LogisticRegressionFitCheck::Settings> loaded;
    if (BinIoUtils::readBool(rest))
      loaded = LogisticRegressionFitCheck::Settings::load(rest, maxLoadCount);
    BinIoUtils::checkStream(rest, "LogisticRegressionFitIoEncoderImpl::load");
    const std::vector<PlainShape>& plain = getInputsPlainTensorMetadata();
    // The shape's length is tested before its second entry, the feature count, is read; the fit
    // needs one weight for each feature.
    if (loaded && !plain.empty() && plain[0].getShape().size() >= 2 &&
        plain[0].getShape()[1] != static_cast<int>(loaded->weights.size()))
      throw std::runtime_error("LogisticRegressionFitIoEncoderImpl::load - the saved fit starts "
                               "from " + std::to_string(loaded->weights.size()) +
                               " weights, while the saved inputs have " +
                               std::to_string(plain[0].getShape()[1]) + " features");
    // The member is assigned last, so an exception thrown above leaves the previous settings in
    // place.
    settings = std::move(loaded);
  });
}

} // namespace norvanta
