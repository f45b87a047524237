#pragma once

#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionFitCheck.h"

#include <optional>

namespace norvanta {

/// The encoder of a logistic regression that trains by gradient descent: before it
/// encrypts an epoch's samples and labels, it runs the fit on them in the clear
/// (LogisticRegressionFitCheck), so that a fit whose values would pass what the
/// ciphertexts hold is refused and a step whose margins leave the sigmoid's range is
/// warned of, as the plain fit warns. It keeps what the fit starts from in its saved
/// form, for a client that holds only the saved encoder.
class LogisticRegressionFitIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// An empty encoder, to be loaded.
  explicit LogisticRegressionFitIoEncoderImpl(const HeContext& he);
  /// With `settings` none, the encoder checks nothing: the model's starting weights are
  /// not known (a model loaded from its saved form, or one trained since).
  LogisticRegressionFitIoEncoderImpl(const HeModel& model,
                                     std::optional<LogisticRegressionFitCheck::Settings> settings);
  ~LogisticRegressionFitIoEncoderImpl() override;

  std::string getClassNameImpl() const override { return "LogisticRegressionFitIoEncoderImpl"; }
  const std::optional<LogisticRegressionFitCheck::Settings>& getSettings() const { return settings; }

  /// @throws std::invalid_argument as LogisticRegressionFitCheck::check, naming
  ///         encode_encrypt.
  void checkEncryptable(const PlainInputs& inputs) const override;

protected:
  void saveImpl(std::ostream& out) const override;
  /// @throws std::runtime_error as LogisticRegressionFitCheck::Settings::load, and for a
  ///         weight count other than the features' of the saved inputs; as the base's load
  ///         otherwise. A refused load leaves the encoder as it was.
  void loadImpl(std::istream& in) override;

private:
  std::optional<LogisticRegressionFitCheck::Settings> settings;
};

} // namespace norvanta
