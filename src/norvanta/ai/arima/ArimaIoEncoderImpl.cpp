/*
 * Prepares a series for encrypted ARIMA prediction and picks the forecast out of the decrypted
 * result. Both directions hang on one count N, numValuesUsedForPrediction: preprocess cuts the
 * series to its last N values, and postprocess reads the slot just after them. The count is saved
 * behind the base state, so a loaded encoder works like the one that was saved.
 */
#include "norvanta/ai/arima/ArimaIoEncoderImpl.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensor.h"

#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// Registers the loader during static initialisation, under the same name that getClassNameImpl
// returns.
const bool registeredArimaIoEncoderImpl =
    Saveable::registerLoader<ArimaIoEncoderImpl>("ArimaIoEncoderImpl");

} // namespace

ArimaIoEncoderImpl::ArimaIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

ArimaIoEncoderImpl::ArimaIoEncoderImpl(const HeModel& model, int n)
    : ModelIoEncoderImpl(model), numValuesUsedForPrediction(n)
{
}

ArimaIoEncoderImpl::~ArimaIoEncoderImpl() = default;

void ArimaIoEncoderImpl::validateInputShapes(const std::vector<std::vector<int>>& shapes) const
{
  if (isFitMode()) {
    ModelIoEncoderImpl::validateInputShapes(shapes);
    return;
  }
  // The count is checked first because shapes[0] is read next.
  ModelIoEncoder::validateNumInputs(static_cast<int>(shapes.size()), 1);
  validateGivenInputShape(shapes[0], getInputsPlainTensorMetadata().at(0).getShape(), 0);
  // A longer series passes, since preprocess trims it.
  if (shapes[0].at(0) < numValuesUsedForPrediction)
    throw std::invalid_argument("Input has shape " + PrintUtils::toString(shapes[0], false, false) +
                                ", but expecting at least " + std::to_string(numValuesUsedForPrediction) +
                                " elements for prediction");
}

ModelIoEncoderImpl::PlainInputs ArimaIoEncoderImpl::preprocess(const PlainInputs& originals, bool) const
{
  always_assert_msg(originals.size() == 1, "expecting input series to be a single DoubleTensor vector");
  if (isFitMode())
    return originals;
  const DoubleTensor& series = *originals[0];
  const int len = series.getDimSize(0);
  // A shorter series would make the start of the slice below negative.
  always_assert_msg(series.getDimSize(0) >= numValuesUsedForPrediction,
                    "expecting input series with at least " + std::to_string(numValuesUsedForPrediction) +
                        " values, as set by the hyper parameter 'numValuesUsedForPrediction'.");
  // With len = 10 and N = 4 the slice starts at 6 and keeps values 6 to 9.
  return {std::make_shared<DoubleTensor>(
      series.getSlice(0, len - numValuesUsedForPrediction, numValuesUsedForPrediction))};
}

ModelIoEncoderImpl::PlainInputs ArimaIoEncoderImpl::postprocess(const PlainInputs& originals) const
{
  always_assert(originals.size() == 1);
  const std::vector<double> all = originals[0]->getFlattened();
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, 1});
  // The inputs fill slots 0 to N - 1, so the forecast sits at index N; at() throws if the output
  // is too short to have it.
  res->at(0, 0) = all.at(numValuesUsedForPrediction);
  return {res};
}

void ArimaIoEncoderImpl::saveImpl(std::ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeInt32(out, numValuesUsedForPrediction);
}

void ArimaIoEncoderImpl::loadImpl(std::istream& in)
{
  // The value is read in the order saveImpl wrote it, after the base state, and reaches the member
  // only once the stream and sign checks pass.
  loadBaseThen(in, [this](std::istream& rest) {
    const int32_t n = BinIoUtils::readInt32(rest);
    BinIoUtils::checkStream(rest, "ArimaIoEncoderImpl::loadImpl");
    // The count selects the last values of the input series.
    if (n < 0)
      throw std::runtime_error("ArimaIoEncoderImpl::loadImpl - the saved number of values used for prediction " +
                               std::to_string(n) + " is negative");
    numValuesUsedForPrediction = n;
  });
}

} // namespace norvanta
