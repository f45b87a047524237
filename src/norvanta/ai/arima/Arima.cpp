/*
 * Prepares, checks, stores and decrypts the coefficients of an ARIMA model that runs on encrypted
 * data. init copies the orders p, d and q and the series lengths from an ArimaPlain; for fitting
 * it encodes nothing, and for prediction it encodes mu, phi, theta1 and an optional varw. The
 * coefficients live either in the ciphertext members or in those ending in Plain, chosen by
 * getIsEncryptedMode, and counting and saving follow the same choice. decryptDecode turns the
 * ciphertext set back into an ArimaPlain, while saveImpl and loadImpl share one fixed field order.
 */
#include "norvanta/ai/arima/Arima.h"
#include "norvanta/ai/arima/ArimaIoEncoderImpl.h"
#include "norvanta/ai/arima/ArimaPlain.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/base/Warnings.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

// Assertion texts compare sizes with the int orders as written, so that a failure
// names the condition in the model's own terms.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace norvanta {

namespace {

const bool registeredArima = Saveable::registerLoader<Arima>("Arima");

// Refuses a series too short for the encrypted computation, naming the setting: a
// forecast reads the p latest of its values after d differencings, and a fit the means
// of p + 1 shifted copies of the series, each one value shorter than the last. (A plain
// model reads any series it is given, and refuses a short one when it predicts.)
void checkSeriesLengths(const ArimaPlain& plain, bool fit)
{
  // For p = 2 and d = 1 a fit needs 5 samples, which leaves the shortest shifted copy 5 - 1 - 2 -
  // 1 = 1 value to average. A forecast with the same orders needs 3 values.
  const int p = plain.p;
  const int d = plain.d;
  const auto refuse = [&](const char* key, int value, int least, const std::string& why) {
    throw std::invalid_argument("An encrypted ARIMA " + why + ", and " + callName(key) + " is " +
                                std::to_string(value) + ": set it to " + std::to_string(least) +
                                " or more");
  };
  if (fit && plain.numSamples < p + d + 2)
    refuse("numSamples", plain.numSamples, p + d + 2,
           "fit of p = " + std::to_string(p) + " after d = " + std::to_string(d) +
               " differencings needs p + d + 2 samples");
  if (!fit && plain.numValuesUsedForPrediction < p + d)
    refuse("numValuesUsedForPrediction", plain.numValuesUsedForPrediction, p + d,
           "forecast of p = " + std::to_string(p) + " after d = " + std::to_string(d) +
               " differencings reads p + d values");
}

} // namespace

Arima::Arima(const HeContext& he) : HeModel(he) {}

Arima::~Arima() = default;

// loadImpl depends on these bounds too: it calls this before reading p coefficient tiles, so a
// damaged p cannot set the length of that loop.
void Arima::validateParams() const
{
  always_assert(p > 0 && p <= 10);
  always_assert(d < 2);
  always_assert(q == 1);
  always_assert(d >= 0);
}

// varw is left out because it is optional. Passing false allows a check while theta1 is not there
// yet. phi may be longer than p; only its first p entries are required.
void Arima::validateCoeffs(bool validateTheta) const
{
  always_assert(mu != nullptr);
  always_assert(!validateTheta || theta1 != nullptr);
  always_assert(phi.size() >= p);
  for (int i = 0; i < p; ++i)
    always_assert(phi[i] != nullptr);
}

void Arima::validatePlainCoeffs(bool validateTheta) const
{
  always_assert(muPlain != nullptr);
  always_assert(!validateTheta || theta1Plain != nullptr);
  always_assert(phiPlain.size() >= p);
  for (int i = 0; i < p; ++i)
    always_assert(phiPlain[i] != nullptr);
}

// One column in a tile of slotCount by 1, so a series no longer than the slot count lies in a
// single tile. init builds the same shape by hand, and the two must stay alike.
TTShape Arima::getInputShapeHelper() const
{
  validateInit();
  TTShape shape({getHeContext().slotCount(), 1});
  shape.getDim(0).setOriginalSize(isFitMode() ? numSamples : numValuesUsedForPrediction, false);
  shape.getDim(1).setOriginalSize(1, false);
  return shape;
}

// The slot minimum is the length of the series, as the whole of it has to lie in one tile.
std::vector<ModelMode> Arima::getModelModes(const PlainModel& plain) const
{
  const auto& arimaPlain = dynamic_cast<const ArimaPlain&>(plain);
  checkSeriesLengths(arimaPlain, plain.isFitMode());
  ModelMode mode;
  mode.name = "Default";
  mode.tileDims = 2;
  mode.degenerateDims = {1};
  mode.minNumSlots = plain.isFitMode() ? arimaPlain.numSamples : arimaPlain.numValuesUsedForPrediction;
  return {mode};
}

// The order matters: lengths are checked on the plain model before p, d and q are copied, and
// validateParams runs on the copies before p sizes a loop.
void Arima::init(const PlainModel& plain, const HeProfile& profile, const PlainInputs&)
{
  always_assert(getProfile().getLazyMode() == NONE);
  verbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
  const auto& arimaPlain = dynamic_cast<const ArimaPlain&>(plain);
  checkSeriesLengths(arimaPlain, plain.isFitMode());
  p = arimaPlain.p;
  d = arimaPlain.d;
  q = arimaPlain.q;
  validateParams();
  numValuesUsedForPrediction = arimaPlain.numValuesUsedForPrediction;
  numSamples = arimaPlain.numSamples;
  // getInputShapeHelper asks for an initialised model; the framework marks it only
  // after this call, so the shape is built here from the same fields.
  TTShape inputShape({getHeContext().slotCount(), 1});
  inputShape.getDim(0).setOriginalSize(isFitMode() ? numSamples : numValuesUsedForPrediction, false);
  inputShape.getDim(1).setOriginalSize(1, false);
  if (!isFitMode())
    inputsHeTensorMetadata.at(0).plainShape = PlainShape({numValuesUsedForPrediction, 1});
  inputsHeTensorMetadata.at(0).ttShape = inputShape;
  const int slots = profile.getHeConfigRequirement().numSlots;
  // A fit starts without coefficients, so nothing is encoded and the coefficient members are not
  // touched.
  if (isFitMode()) {
    if (!getIsEncryptedMode())
      throw std::runtime_error("Arima training is supported only in encrypted mode.");
    if (slots < numSamples)
      throw std::runtime_error("Arima training is supported only for time-series of size at most numSlots.");
    return;
  }
  // The forecast is written to slot N, so a series must leave that slot free.
  if (slots <= numValuesUsedForPrediction)
    throw std::runtime_error("Arima prediction is supported only for time-series of size at most numSlots.");
  const Encoder enc(getHeContext());
  const int ci = getBaseChainIndex();
  if (getIsEncryptedMode()) {
    mu = std::make_shared<CTile>(getHeContext());
    // Cleared first so that a repeated init does not append a second set behind the old one.
    phi.clear();
    for (int i = 0; i < p; ++i)
      phi.push_back(std::make_shared<CTile>(getHeContext()));
    theta1 = std::make_shared<CTile>(getHeContext());
    // Dropped first, since a NaN varw in the plain model means there is none to encode; the null
    // pointer then makes getUsedTiles, saveImpl and decryptDecode skip it.
    varw.reset();
    enc.encodeEncrypt(*mu, arimaPlain.mu, ci);
    always_assert(arimaPlain.phi.size() == p);
    for (int i = 0; i < p; ++i) {
      always_assert(phi[i] != nullptr);
      enc.encodeEncrypt(*phi[i], arimaPlain.phi[i], ci);
    }
    enc.encodeEncrypt(*theta1, arimaPlain.theta1, ci);
    if (!std::isnan(arimaPlain.varw)) {
      varw = std::make_shared<CTile>(getHeContext());
      enc.encodeEncrypt(*varw, arimaPlain.varw, ci);
    }
    return;
  }
  // The same sequence for a model whose coefficients stay unencrypted: the tiles are encoded at
  // the same base chain index but not encrypted.
  muPlain = std::make_shared<PTile>(getHeContext());
  phiPlain.clear();
  for (int i = 0; i < p; ++i)
    phiPlain.push_back(std::make_shared<PTile>(getHeContext()));
  theta1Plain = std::make_shared<PTile>(getHeContext());
  varwPlain.reset();
  enc.encode(*muPlain, arimaPlain.mu, ci);
  always_assert(arimaPlain.phi.size() == p);
  for (int i = 0; i < p; ++i)
    enc.encode(*phiPlain[i], arimaPlain.phi[i], ci);
  enc.encode(*theta1Plain, arimaPlain.theta1, ci);
  if (!std::isnan(arimaPlain.varw)) {
    varwPlain = std::make_shared<PTile>(getHeContext());
    enc.encode(*varwPlain, arimaPlain.varw, ci);
  }
}

// Reports a problem with the dimension at fault, or -1 when it concerns the whole tensor. In fit
// mode the length may vary above a minimum, while a prediction needs exactly
// numValuesUsedForPrediction values.
void Arima::verifyInput(const TTShape& shape) const
{
  if (shape.getNumDims() != 2)
    shape.reportError("2D input tensor is expected.", -1);
  const int h = shape.getDim(0).getOriginalSize();
  if (isFitMode()) {
    // With p = 2 and d = 1, lengths up to 2 fail this test, 3 and 4 only the next one, 5 to 31
    // bring just the warning, and 32 or more bring nothing.
    if (h <= p)
      shape.reportError("input series too short. Need at least p+1=" + std::to_string(p + 1) +
                            " elements. Preferably at least " + std::to_string(p + 30) +
                            " for statistical significance.",
                        0);
    // The fit's covariances average p + 1 shifted copies of the differenced series, the
    // last of them h - d - p - 1 values long.
    if (h < p + d + 2)
      shape.reportError("input series too short for p = " + std::to_string(p) + " after d = " +
                            std::to_string(d) + " differencings. Need at least p+d+2=" +
                            std::to_string(p + d + 2) + " elements.",
                        0);
    if (h <= p + 29)
      warn(WarningKind::DATA, "Arima",
           "The input series is too short (" + std::to_string(h) +
               " elements) and does not contain enough elements to give statistical "
               "significance for the estimated model coefficients, which would require at least " +
               std::to_string(p + 30) + " elements (preferably more).");
  } else if (h != numValuesUsedForPrediction) {
    shape.reportError("The first dimension of the given tensor has original size " + std::to_string(h) +
                          ", while it should be " + std::to_string(numValuesUsedForPrediction) +
                          " (set the expected number in the hyperparameters)",
                      0);
  }
  const int w = shape.getDim(1).getOriginalSize();
  if (w != 1)
    shape.reportError("The second dimension of the given tensor has original size " + std::to_string(w) +
                          ", while it should be 1",
                      1);
  // A series spread over several tiles cannot match getInputShapeHelper, whose single tile spans
  // all slots.
  const int used = shape.getNumUsedTiles();
  if (used > 1)
    shape.reportError("The given tensor has " + std::to_string(used) +
                          " used tiles, while it is expected to have only one",
                      -1);
}

// Adds up tiles per chain index with one generic lambda for both tile kinds. For p = 2 just after
// a prediction init, the result is one entry with 4 tiles, or 5 with varw. A model without
// coefficients fails the assertions instead of giving an empty map.
std::map<int32_t, int32_t> Arima::getUsedTiles() const
{
  validateInit();
  std::map<int32_t, int32_t> res;
  auto count = [&res](const auto& tile) {
    if (tile)
      ++res[tile->getChainIndex()];
  };
  if (getIsEncryptedMode()) {
    validateCoeffs(true);
    count(mu);
    for (int i = 0; i < p; ++i)
      count(phi[i]);
    count(theta1);
    count(varw);
  } else {
    validatePlainCoeffs(true);
    count(muPlain);
    for (int i = 0; i < p; ++i)
      count(phiPlain[i]);
    count(theta1Plain);
    count(varwPlain);
  }
  return res;
}

std::shared_ptr<PlainModel> Arima::getPlainModel() const
{
  return std::make_shared<ArimaPlain>();
}

std::shared_ptr<ModelIoEncoderImpl> Arima::createIoEncoderImpl() const
{
  validateInit();
  return std::make_shared<ArimaIoEncoderImpl>(*this, numValuesUsedForPrediction);
}

// Reads the ciphertext members only, so a null mu stops both a plaintext model and one not fitted
// yet. The result is marked not trainable and carries the decrypted coefficients as
// hyperparameters.
std::shared_ptr<PlainModel> Arima::decryptDecode() const
{
  if (mu == nullptr)
    throw std::runtime_error("Arima::decryptDecode - this model is not encrypted or not trained.");
  PlainModelHyperParams hp;
  hp.setVerbose(isVerbose());
  hp.setTrainable(false);
  hp.setNumValuesUsedForPrediction(numValuesUsedForPrediction);
  hp.setNumSamples(numSamples);
  hp.setP(p);
  hp.setD(d);
  hp.setQ(q);
  const Encoder enc(getHeContext());
  // Each coefficient is read from slot 0 of its tile; the remaining slots are ignored.
  auto slot0 = [&enc](const CTile& t) { return enc.decryptDecodeDouble(t).at(0); };
  hp.setMu(slot0(*mu));
  std::vector<double> phiValues;
  for (int i = 0; i < p; ++i) {
    always_assert(phi[i] != nullptr);
    phiValues.push_back(slot0(*phi[i]));
  }
  hp.setPhi(phiValues);
  hp.setTheta1(slot0(*theta1));
  if (varw)
    hp.setVarw(slot0(*varw));
  auto res = std::make_shared<ArimaPlain>();
  res->init(hp, {}, {});
  if (isVerbose())
    res->debugPrint("", VERBOSITY_REGULAR, std::cout);
  return res;
}

// Writes p before the coefficients, since loadImpl needs it to know how many phi tiles follow. The
// tile kind is not written here: loadImpl asks getIsEncryptedMode once the base part is loaded, so
// the base must come first.
void Arima::saveImpl(std::ostream& out) const
{
  validateInit();
  HeModel::saveImpl(out);
  BinIoUtils::writeInt32(out, p);
  BinIoUtils::writeInt32(out, d);
  BinIoUtils::writeInt32(out, q);
  // A model can be saved before it has coefficients: it writes false, and only the series lengths
  // follow.
  const bool has = isCoefsComputed();
  BinIoUtils::writeBool(out, has);
  if (has) {
    if (getIsEncryptedMode()) {
      validateCoeffs(true);
      mu->save(out);
      for (int i = 0; i < p; ++i)
        phi[i]->save(out);
      theta1->save(out);
      BinIoUtils::writeBool(out, varw != nullptr);
      if (varw)
        varw->save(out);
    } else {
      validatePlainCoeffs(true);
      muPlain->save(out);
      for (int i = 0; i < p; ++i)
        phiPlain[i]->save(out);
      theta1Plain->save(out);
      BinIoUtils::writeBool(out, varwPlain != nullptr);
      if (varwPlain)
        varwPlain->save(out);
    }
  }
  BinIoUtils::writeInt32(out, numSamples);
  BinIoUtils::writeInt32(out, numValuesUsedForPrediction);
  BinIoUtils::checkStream(out, "Arima::saveImpl");
}

namespace {

// Holds a full set of coefficients during loading, so the model's own members are replaced only
// after the rest of the stream has been read.
template <typename T>
struct SavedCoefs
{
  std::shared_ptr<T> mu;
  std::vector<std::shared_ptr<T>> phi;
  std::shared_ptr<T> theta1;
  std::shared_ptr<T> varw;
};

// Mirrors the tile order of saveImpl for either kind; varw stays null when its flag is false. cls
// must name the class of T, as each tile is verified against it.
template <typename T>
SavedCoefs<T> readCoefs(const HeContext& he, std::istream& in, int p, const std::string& cls)
{
  SavedCoefs<T> c;
  c.mu = Saveable::loadAndVerifyClass<T>(he, in, cls);
  for (int i = 0; i < p; ++i)
    c.phi.push_back(Saveable::loadAndVerifyClass<T>(he, in, cls));
  c.theta1 = Saveable::loadAndVerifyClass<T>(he, in, cls);
  if (BinIoUtils::readBool(in))
    c.varw = Saveable::loadAndVerifyClass<T>(he, in, cls);
  return c;
}

} // namespace

void Arima::loadImpl(std::istream& in)
{
  BaseLoad base = loadBase(in);
  // Kept because validateParams reads the members, which forces p, d and q to be overwritten
  // before the stream is fully checked; the catch block puts them back.
  const int32_t oldP = p, oldD = d, oldQ = q;
  try {
    p = BinIoUtils::readInt32(in);
    d = BinIoUtils::readInt32(in);
    q = BinIoUtils::readInt32(in);
    validateParams();
    SavedCoefs<CTile> enc;
    SavedCoefs<PTile> plain;
    if (BinIoUtils::readBool(in)) {
      if (getIsEncryptedMode())
        enc = readCoefs<CTile>(getHeContext(), in, p, "CTile");
      else
        plain = readCoefs<PTile>(getHeContext(), in, p, "PTile");
    }
    const int32_t samples = BinIoUtils::readInt32(in);
    const int32_t used = BinIoUtils::readInt32(in);
    BinIoUtils::checkStream(in, "Arima::loadImpl");
    if (samples < 0 || used < 0)
      throw std::runtime_error("Arima::loadImpl - the saved series lengths " + std::to_string(samples) + " and " +
                               std::to_string(used) + " must not be negative");
    // Both sets are assigned, although at most one was filled, so tiles of the other kind or from
    // an earlier state do not survive the load.
    mu = enc.mu;
    phi = enc.phi;
    theta1 = enc.theta1;
    varw = enc.varw;
    muPlain = plain.mu;
    phiPlain = plain.phi;
    theta1Plain = plain.theta1;
    varwPlain = plain.varw;
    numSamples = samples;
    numValuesUsedForPrediction = used;
    // Not written by saveImpl, so it is derived again as in init.
    verbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
  } catch (...) {
    p = oldP;
    d = oldD;
    q = oldQ;
    throw;
  }
  // Only a fully accepted model gets here, because the catch block rethrows.
  base.keep();
}

} // namespace norvanta
