#pragma once

#include "norvanta/ai/ModelIoEncoderImpl.h"

#include <cstdint>

namespace norvanta {

/// The client side of ARIMA prediction: it keeps the latest N values of a series for
/// encryption, and reads the forecast from slot N of the decrypted output. In fit mode
/// it passes the series through unchanged.
class ArimaIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// An empty encoder, to be loaded.
  explicit ArimaIoEncoderImpl(const HeContext& he);
  ArimaIoEncoderImpl(const HeModel& model, int numValuesUsedForPrediction);
  ~ArimaIoEncoderImpl() override;

  std::string getClassNameImpl() const override { return "ArimaIoEncoderImpl"; }
  /// @throws std::invalid_argument "Input has shape <s>, but expecting at least <N>
  ///         elements for prediction"; the base checks.
  void validateInputShapes(const std::vector<std::vector<int>>& shapes) const override;
  /// @throws assert_error for other than one series, or one shorter than N.
  PlainInputs preprocess(const PlainInputs& originals, bool indicesOnly) const override;
  /// The forecast, as a [1, 1] tensor.
  PlainInputs postprocess(const PlainInputs& outputs) const override;

  int getNumValuesUsedForPrediction() const { return numValuesUsedForPrediction; }

protected:
  void saveImpl(std::ostream& out) const override;
  /// A refused stream leaves the encoder as it was.
  void loadImpl(std::istream& in) override;

private:
  int32_t numValuesUsedForPrediction = 0;
};

} // namespace norvanta
