#pragma once

#include "norvanta/ai/PlainModel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace norvanta {

/// The plain ARIMA(p, d, 1) time-series model, d at most 1. On the series y after d
/// differencings its one-step forecast is mu + sum phi[i-1] y(t-i) + theta1 e(t-1);
/// with d = 1 the forecast difference is added to the last observed value.
///
/// It is built from hyper-parameters only. A pretrained model ("trainable" false)
/// holds its coefficients and predicts; a trainable one holds only the orders and the
/// training-series length, and serves to build an encrypted model that is trained on
/// an encrypted series.
class ArimaPlain : public PlainModel
{
public:
  ArimaPlain() = default;
  ~ArimaPlain() override;

  /// Asserts 1 <= p <= 10, d < 2, q == 1 and d >= 0, in this order.
  void validateParams() const;

  /// mu + phi[0] x[index-1] + ... + phi[p-1] x[index-p].
  /// @throws assert_error unless p <= index <= x.size().
  double predictByAr(const std::vector<double>& x, int index) const;

  /// In predict mode: one input, its series at least numValuesUsedForPrediction long.
  /// @throws std::invalid_argument "Input has shape <s>, but expecting at least <N>
  ///         elements for prediction"; the shape checks of the encoder.
  void validateInputs(const Inputs& inputs) const override;
  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  /// The variance of the white-noise error term; NaN when the model was given none.
  double getErrorVariance() const { return varw; }
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "ArimaPlain"; }
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int32_t p = 0;
  int32_t d = 0;
  int32_t q = 0;
  int32_t numValuesUsedForPrediction = 0;
  int32_t numSamples = 0;
  double mu = 0;
  std::vector<double> phi;
  double theta1 = 0;
  double varw = 0;

protected:
  /// @throws std::invalid_argument naming the setting for streams or files, a
  ///         numValuesUsedForPrediction (or, trainable, a numSamples) left at -1, or a
  ///         pretrained model without mu, theta1 or p phi values; assert_error for
  ///         orders that no setter takes (stored through the generic setters).
  void doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
              const std::vector<std::string>& files) override;
  /// The one-step forecast of the whole given series, as a [1, 1] tensor.
  /// @throws std::invalid_argument for a trainable model or a series with fewer than
  ///         p + 1 values after differencing.
  Outputs predictImpl(const Inputs& inputs) const override;
};

} // namespace norvanta
