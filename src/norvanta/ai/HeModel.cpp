/*
 * Supplies the base behaviour shared by encrypted models: binding to an HE context, the
 * initialisation state, the guarded getters and the defaults a family inherits when it does not
 * override them. Two flags, one for regular and one for circuit initialisation, carry the state;
 * the mark functions set or clear them and the validate functions turn them into errors. Getters
 * that depend on initialisation run such a check first, so a profile or mode that was never filled
 * in is refused and not returned. The I/O encoder comes either from the circuit path's stored
 * object or, for a regular model, from a new one per call.
 */
#include "norvanta/ai/HeModel.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/circuit/CtxtCacheMem.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <iostream>
#include <stdexcept>

namespace norvanta {

// Stores the context by address and takes no ownership of it, and creates the ciphertext cache in
// that same context.
HeModel::HeModel(const HeContext& he)
    : he(&he), ctxtCache(std::make_shared<circuit::CtxtCacheMem>(he))
{
}

// Leaves ctxtCache null as well, since the cache needs a context to be built on.
HeModel::HeModel() : he(nullptr) {}

HeModel::~HeModel() = default;

void HeModel::validateHasContext() const
{
  if (he == nullptr)
    throw std::runtime_error(getClassNameImpl() + " is bound to no HE context");
}

int32_t HeModel::getContextId() const
{
  validateHasContext();
  return he->getContextId();
}

void HeModel::fitImpl(const CInputs&, std::shared_ptr<TrainingSetMetadata>)
{
  throw std::runtime_error("Fit is not supported for " + getClassNameImpl() + " model");
}

// An empty default, so a family with nothing to do after a batch need not override it; the same
// holds for fitEnd.
void HeModel::fitBatchEnd() {}

void HeModel::fitEnd() {}

std::shared_ptr<ModelIoEncoderImpl> HeModel::createIoEncoderImpl() const
{
  return std::make_shared<ModelIoEncoderImpl>(*this);
}

std::shared_ptr<PlainModel> HeModel::decryptDecode() const
{
  // Checked first, so that an uninitialised model is told to initialise and does not get the
  // message about the missing implementation.
  validateAnyInit();
  throw std::runtime_error(withPythonName("Internal error: " + getClassNameImpl() +
                                              "::decryptDecode is not implemented.",
                                          getClassNameImpl() + "::decryptDecode"));
}

EncryptedData HeModel::getEncryptedInternals() const
{
  throw std::runtime_error(withPythonName("Internal error: " + getClassNameImpl() +
                                              "::getEncryptedInternals is not implemented.",
                                          getClassNameImpl() + "::getEncryptedInternals"));
}

std::shared_ptr<PlainModel> HeModel::getPlainModelFromDecodedInternals(
    const std::vector<std::shared_ptr<const DoubleTensor>>&) const
{
  throw std::runtime_error(
      withPythonName("Internal error: " + getClassNameImpl() +
                         "::getPlainModelFromDecodedInternals is not implemented.",
                     getClassNameImpl() + "::getPlainModelFromDecodedInternals"));
}

void HeModel::switchToPredictMode()
{
  throw std::runtime_error("HeModel::switchToPredictMode - not implemented");
}

BootstrapRangeReport HeModel::describeBootstraps(const HeContext& backend,
                                                 const HeConfigRequirement& req) const
{
  BootstrapRangeReport report;
  // The range is asked of the backend passed in, not of this model's own context.
  report.range = backend.getBootstrapRange(req);
  report.unstated = getClassNameImpl() + " records no ranges of the values it bootstraps";
  return report;
}

// ------------------------------------------------------------------ state and checks

void HeModel::markInit()
{
  // Looks at both flags, so the two ways of initialising exclude each other: after markCircuitInit
  // this throws, and so does a second markInit.
  validateNotInit();
  initialized = true;
}

void HeModel::markCircuitInit()
{
  validateNotInit();
  circuitInitialized = true;
}

// Clears the two flags and nothing else: profile, mode, schedule and runner keep their values, but
// the getters that check initialisation refuse them from here on.
void HeModel::markNotInit()
{
  initialized = false;
  circuitInitialized = false;
}

void HeModel::validateNotInit() const
{
  if (initialized || circuitInitialized)
    throw std::runtime_error(getClassNameImpl() + " has already been initialized");
}

void HeModel::validateAnyInit() const
{
  if (!initialized && !circuitInitialized)
    throw std::runtime_error(getClassNameImpl() +
                             " has not been initialized yet. Initialization is done by calling "
                             "encode_encrypt(plain, profile) (or encode), or the model is "
                             "loaded ready: load_he_model_from_file");
}

void HeModel::validateInit() const
{
  // The circuit case has to be singled out here because validateAnyInit accepts it. With
  // initialized=false and circuitInitialized=true this throws the circuit message; with both false
  // it falls through to validateAnyInit, which throws its own.
  if (!initialized && circuitInitialized)
    throw std::runtime_error(
        "An operation not yet supported when applying circuit optimization was invoked for " +
        getClassNameImpl() +
        ". Consider either avoiding the operation, or avoid setting a circuit optimization "
        "requirement in the HE run requirements.");
  validateAnyInit();
}

void HeModel::validateCircuitInit() const
{
  if (!circuitInitialized)
    throw std::runtime_error(getClassNameImpl() +
                             " with circuit optimization has not been initialized yet. "
                             "Initialization is done by calling encode_encrypt(plain, profile) "
                             "(or encode)");
}

void HeModel::validateFitMode() const
{
  // fitMode starts out false, so without this check an uninitialised model would be reported as
  // being in predict mode.
  validateAnyInit();
  if (!fitMode)
    throw std::runtime_error(getClassNameImpl() +
                             " cannot perform fit-related operations as it is in predict mode. To "
                             "initialize a model in fit mode, when creating a plain model, set the "
                             "\"trainable\" flag to \"true\" in the PlainModelHyperParams object.");
}

void HeModel::validatePredictMode() const
{
  // Without this check an uninitialised model would pass, as its fitMode is false by default.
  validateAnyInit();
  if (fitMode)
    throw std::runtime_error(
        getClassNameImpl() +
        " cannot perform predict-related operations as it is in fit mode. To "
        "initialize a model in predict mode, when creating a plain model, set "
        "the \"trainable\" flag to \"false\" in the PlainModelHyperParams object.");
}

// ------------------------------------------------------------------------- getters

const HeProfile& HeModel::getProfile() const
{
  // The reference returned is to the model's own member, so it must not outlive the model.
  validateAnyInit();
  return profile;
}

const ModelMode& HeModel::getMode() const
{
  validateAnyInit();
  return mode;
}

const FitHyperParams& HeModel::getFitHyperParams() const
{
  validateAnyInit();
  return hyperParams.fitHyperParams;
}

bool HeModel::isFitMode() const
{
  validateAnyInit();
  return fitMode;
}

int HeModel::getBaseChainIndex() const
{
  // Going through getProfile brings its initialisation check along; the next two getters rely on
  // the same.
  return getProfile().getBaseChainIndex();
}

bool HeModel::getIsEncryptedMode() const
{
  return getProfile().getIsModelEncrypted();
}

bool HeModel::getIsCircuitOptimization() const
{
  return getProfile().getCircuitOptimization();
}

bool HeModel::isVerbose() const
{
  validateAnyInit();
  return hyperParams.verbose();
}

const circuit::Circuit& HeModel::getCircuit() const
{
  validateCircuitInit();
  return schedule.circuit;
}

std::shared_ptr<ModelIoEncoderImpl> HeModel::getIoEncoderImpl() const
{
  validateAnyInit();
  // The profile's setting makes the choice, not the circuitInitialized flag; a model whose profile
  // asks for a circuit but which was marked by markInit is therefore refused by
  // validateCircuitInit.
  if (getIsCircuitOptimization()) {
    validateCircuitInit();
    return circuitEncoder().getImpl();
  }
  return createIoEncoderImpl();
}

const ModelIoEncoder& HeModel::circuitEncoder() const
{
  // Turns a null circuitIoEncoder into an error that names the class, before it is dereferenced.
  if (!circuitIoEncoder)
    throw std::runtime_error(getClassNameImpl() + " has no I/O encoder of its circuit");
  return *circuitIoEncoder;
}

ModelIoEncoder HeModel::createModelIoEncoder() const
{
  return ModelIoEncoder(*this);
}

std::shared_ptr<EncryptedData> HeModel::loadEncryptedData(std::istream& in) const
{
  // The namespace has to be spelled out: inside the class the plain name finds this member, which
  // takes one argument, and hides the free function.
  return norvanta::loadEncryptedData(getHeContext(), in);
}

std::shared_ptr<EncryptedData> HeModel::loadEncryptedDataFromFile(const std::string& path) const
{
  return norvanta::loadEncryptedDataFromFile(getHeContext(), path);
}

void HeModel::outputCircuitTimeStatsPerLayer(std::ostream& out) const
{
  // A regular or uninitialised model returns quietly instead of throwing. The flag also guards the
  // runner, which is dereferenced below without a check of its own, so it must be set whenever
  // circuitInitialized is.
  if (!circuitInitialized)
    return;
  std::cout << "PRINT TIME STAT PER LAYER" << std::endl;
  runner->getCircuit().outputTimeStatsPerEra(out);
}

} // namespace norvanta
