#pragma once

#include "norvanta/ai/HeModel.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace norvanta {

class CTile;
class PTile;
class TTShape;

/// The HE form of the ARIMA(p, d, 1) model of ArimaPlain. Its coefficients are held one
/// per tile, as ciphertexts in encrypted mode or as plaintexts when the model's weights
/// are left unencrypted. Initialised from a pretrained plain model it forecasts the next
/// value of an encrypted series; initialised from a trainable one (encrypted mode only)
/// it estimates the coefficients from one encrypted series by the method of moments.
///
/// A series lives in one tile of [slot count, 1] slots, value j in slot j. Training
/// inverts quantities by approximations valid on [0.01, 2.5]: outside that range the
/// coefficients are meaningless, and nothing detects it.
class Arima : public HeModel
{
public:
  /// An empty model bound to no HE context, with the same initial values.
  Arima() = default;
  explicit Arima(const HeContext& he);
  ~Arima() override;

  using HeModel::predict;

  /// Asserts 1 <= p <= 10, d < 2, q == 1 and d >= 0, in this order.
  void validateParams() const;

  void init(const PlainModel& plain, const HeProfile& profile, const PlainInputs& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int32_t, int32_t> getUsedTiles() const override;
  CInputs predictImpl(const CInputs& inputs) const override;
  void fitImpl(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata> metadata) override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  /// A pretrained ArimaPlain from slot 0 of each decrypted coefficient.
  /// @throws std::runtime_error "Arima::decryptDecode - this model is not encrypted or
  ///         not trained."
  std::shared_ptr<PlainModel> decryptDecode() const override;
  std::string getClassNameImpl() const override { return "Arima"; }

  bool isCoefsComputed() const { return mu != nullptr || muPlain != nullptr; }
  void validateCoeffs(bool validateTheta) const;
  void validatePlainCoeffs(bool validateTheta) const;
  /// Checks the tile shape of an input series (and warns about a short training series).
  /// @throws std::invalid_argument through TTShape::reportError.
  void verifyInput(const TTShape& shape) const;
  TTShape getInputShapeHelper() const;

  // ---------------------------------------------------------- series operations
  /// count-fold first differencing in place; slots from `length` - count on are
  /// cleared (the whole tile when length is negative).
  void differentiateSeries(CTile& x, int count, int length = -1) const;
  /// p + 1 tiles: prefixes[i][j] = x[j-i-1] for i+1 <= j < w, 0 elsewhere.
  std::shared_ptr<std::vector<CTile>> calcSeriesPrefixes(const CTile& x, int w) const;
  /// p + 1 tiles: suffixes[i][j] = x[j+i+1] for j < w-i-1, 0 elsewhere.
  std::shared_ptr<std::vector<CTile>> calcSeriesSuffixes(const CTile& x, int w) const;
  /// out = sum over i < p of prefixes[i] phi[i], plus mu.
  void predictSeriesByAr(CTile& out, const std::vector<CTile>& prefixes) const;
  /// The forecast tile: slot N holds the forecast of the series.
  /// @throws std::runtime_error "Arima::predict - the model is not initialized with
  ///         weights or wasn't fit()."
  void predict(CTile& out, const CTile& series) const;

  // ------------------------------------------------------------------- training
  void computeCoefs(CTile& x, int n);
  void computeMeanInPlace(CTile& t, int w, int numAveragedVals) const;
  void computeVar(CTile& out, const CTile& y, const CTile& mean, int w, int numAveragedVals);
  void computeCovars(std::vector<CTile>& cov, const CTile& x, const std::vector<CTile>& prefixes, int n);
  void computePhis(const std::vector<CTile>& cov, const CTile& var, double lowerBound, double upperBound);
  void computeMu(const CTile& mean);
  void computeTheta(const CTile& x, const std::vector<CTile>& prefixes, const PTile& mask, int n,
                    double lowerBound, double upperBound);
  void computeVarw(const std::vector<CTile>& cov, const CTile& var, double lowerBound, double upperBound);

  int getP() const { return p; }
  int getD() const { return d; }
  int getNumSamples() const { return numSamples; }
  int getNumValuesUsedForPrediction() const { return numValuesUsedForPrediction; }
  const std::shared_ptr<CTile>& getVarw() const { return varw; }

protected:
  void saveImpl(std::ostream& out) const override;
  /// The orders are checked before any tile is read; a refused form leaves the model
  /// as it was.
  void loadImpl(std::istream& in) override;

private:
  int32_t p = 0;
  int32_t d = 0;
  int32_t q = 0;
  std::shared_ptr<CTile> mu;
  std::vector<std::shared_ptr<CTile>> phi;
  std::shared_ptr<CTile> theta1;
  std::shared_ptr<CTile> varw;
  std::shared_ptr<PTile> muPlain;
  std::vector<std::shared_ptr<PTile>> phiPlain;
  std::shared_ptr<PTile> theta1Plain;
  std::shared_ptr<PTile> varwPlain;
  int32_t numSamples = 0;
  int32_t numValuesUsedForPrediction = 0;
  Verbosity verbosity = VERBOSITY_REGULAR;
};

} // namespace norvanta
