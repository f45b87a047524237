/*
 * Searches for an HE profile that suits a plain model, and initialises an HE model from such a
 * profile. The overloads that take files fill a plain model, compile it, create a context owned by
 * the model, and go on to the overloads that take a profile. Those check the encryption flag and
 * meet in initRegularOrCircuit, which keeps the current state aside and restores it if initSteps
 * throws. initSteps fills the metadata and mode, checks the context against the profile, and ends
 * in either the family's own init or initCircuit. Warnings are flushed at the end of a search and
 * of a successful initialisation.
 */
#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/circuit/CtxtCacheMem.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/Warnings.h"
#include "norvanta/base/Progress.h"
#include "norvanta/base/CallNames.h"

#include <exception>
#include <iostream>
#include <stdexcept>

namespace norvanta {

// Compares the requirements with the method called. Calling encode with modelEncrypted=true
// throws, and so does encodeEncrypt with false.
void validateModelEncryptedStatus(const HeRunRequirements& req, bool encrypt)
{
  if (req.getModelEncrypted() != encrypt)
    throw std::runtime_error(std::string("HeModel - encode") + (encrypt ? "Encrypt" : "") +
                             " was called, but given HeRunRequirements has modelEncrypted=" +
                             (req.getModelEncrypted() ? "true" : "false"));
}

namespace {

// The search of `plain` as compile tells it; `adjustable`, the same model given as
// modifiable, lets a refusal for memory try the model's own settings.
ProfileSearch searchAndTell(const PlainModel& plain, PlainModel* adjustable,
                            const HeRunRequirements& req)
{
  plain.validateInit();
  const HeProfileOptimizer optimizer(plain, req);
  // The dry runs of the search are compile's own steps, not calls of their own.
  ProgressTracker progress("HeModel::compile", "profiles", 0, ProgressTracker::Nested::QUIET);
  ProfileSearch res = optimizer.searchAndReport(&progress, adjustable);
  if (res.profile) {
    // The bounds follow the context found: a model's stated bound holds at the bits
    // that this context keeps, or a warning gives the bound that does.
    const HeContext& backend = *req.getHeContextOptions().at(0);
    const HeConfigRequirement& kept = res.profile->getHeConfigRequirement();
    // Comes before the warnings, which read the same object through `plain` and so see the bounds
    // as restated here.
    if (adjustable != nullptr)
      adjustable->stateBoundsAt(backend, kept);
    plain.warnOfContextAtCompile(backend, kept);
    plain.warnOfRecordedValuesAtCompile();
  }
  // Done whether or not a profile was found. A search without one returns normally, and it is left
  // to the caller to refuse the result.
  flushWarnings();
  return res;
}

} // namespace

// A const model cannot be adjusted, so the null pointer keeps the search from trying changes to
// its settings.
ProfileSearch HeModel::searchProfile(const PlainModel& plain, const HeRunRequirements& req)
{
  return searchAndTell(plain, nullptr, req);
}

// May change the caller's model. A non-const model selects this overload, so the returned profile
// belongs to the model as it stands afterwards and not as it was passed in.
ProfileSearch HeModel::searchProfile(PlainModel& plain, const HeRunRequirements& req)
{
  plain.validateInit();
  // The trial of what the family would change is searched quietly; the model as it
  // then stands is compiled and told below.
  plain.adaptToRecordedValues([&] {
    // Built anew at each call, because the optimizer must see the model as it is at that moment of
    // the trial.
    const HeProfileOptimizer optimizer(plain, req);
    ProgressTracker progress("HeModel::compile", "profiles", 0, ProgressTracker::Nested::QUIET);
    return optimizer.search(&progress).profile.has_value();
  });
  return searchAndTell(plain, &plain, req);
}

// Returns an empty optional when no profile is found. Callers that need the rest of the search
// result use searchProfile.
std::optional<HeProfile> HeModel::compile(const PlainModel& plain, const HeRunRequirements& req)
{
  return searchProfile(plain, req).profile;
}

// Like the searchProfile overload it calls, this one may change the model's settings.
std::optional<HeProfile> HeModel::compile(PlainModel& plain, const HeRunRequirements& req)
{
  return searchProfile(plain, req).profile;
}

// Uses the profile's context name and requirement, the same values that validateContext later
// compares with the context.
std::shared_ptr<HeContext> HeModel::createContext(const HeProfile& profile)
{
  return HeContext::create(profile.getContextName(), profile.getHeConfigRequirement());
}

// Searches, then gives this model a context of its own for the profile found. Unlike compile, it
// does not return an empty result to its caller.
std::optional<HeProfile> HeModel::compileAndInitOwnedHeContext(const PlainModel& plain,
                                                               const HeRunRequirements& req)
{
  const ProfileSearch search = searchProfile(plain, req);
  // The lines below dereference the profile, so a search that found none has to end here.
  search.refuse("HeModel - was unable to compile a model.");
  const std::optional<HeProfile>& compiled = search.profile;
  std::shared_ptr<HeContext> created = createContext(*compiled);
  // The context and its cache are both complete before a member is assigned, so a throw while
  // creating either leaves the model with its previous context.
  auto cache = std::make_shared<circuit::CtxtCacheMem>(*created);
  createdHeContext = std::move(created);
  // `he` does not own the context. It points into createdHeContext, and the two have to change
  // together.
  he = createdHeContext.get();
  ctxtCache = std::move(cache);
  return compiled;
}

void HeModel::encode(const PlainModel& plain, const HeProfile& givenProfile,
                     const PlainInputs& inputs)
{
  // Both checks come before any member is touched, so a wrong profile leaves the model unchanged.
  givenProfile.validateModel(plain);
  if (givenProfile.getIsModelEncrypted())
    throw std::runtime_error(
        callName(getClassNameImpl() + "::encode") +
        " was called with a profile that indicates an encrypted model. "
        "Either call \"" + callName("encodeEncrypt") + "\", or set non-encrypted model when "
        "defining the HE run requirements.");
  initRegularOrCircuit(plain, givenProfile, inputs);
  warnAtEncode(plain);
}

// Takes the same steps as encode and differs only in the flag it accepts. From here on it is the
// profile that tells whether the model is encrypted.
void HeModel::encodeEncrypt(const PlainModel& plain, const HeProfile& givenProfile,
                            const PlainInputs& inputs)
{
  givenProfile.validateModel(plain);
  if (!givenProfile.getIsModelEncrypted())
    throw std::runtime_error(callName(getClassNameImpl() + "::encodeEncrypt") +
                             " was called with a profile that indicates a "
                             "non-encrypted model. Either call \"encode\", or set encrypted model "
                             "when defining the HE run requirements.");
  initRegularOrCircuit(plain, givenProfile, inputs);
  warnAtEncode(plain);
}

void HeModel::warnAtEncode(const PlainModel& plain) const
{
  // Compile's dry runs encode on a context without ciphertexts: compile itself says it.
  if (!getHeContext().getTraits().isDebugEmpty())
    plain.warnAtEncode();
}

// Shared body of the four overloads below; `makePlain` fills the empty plain model that the family
// supplies.
template <bool Encrypt, typename MakePlain>
void HeModel::encodeCompiling(const HeRunRequirements& req, const PlainInputs& inputs,
                              MakePlain makePlain)
{
  // Comes first, so a call that does not fit the requirements fails before model files are read or
  // a search is run.
  validateModelEncryptedStatus(req, Encrypt);
  std::shared_ptr<PlainModel> plain = getPlainModel();
  makePlain(*plain);
  // The dereference relies on compileAndInitOwnedHeContext throwing when there is no profile. The
  // context it sets must be in place before encoding, since initialisation begins by asking for
  // one.
  const HeProfile compiled = *compileAndInitOwnedHeContext(*plain, req);
  if (Encrypt)
    encodeEncrypt(*plain, compiled, inputs);
  else
    encode(*plain, compiled, inputs);
}

// This overload and the three after it differ only in the encryption flag and in whether the plain
// model is filled from streams or from files.
void HeModel::encode(const Streams& streams, const std::vector<std::string>& files,
                     const HeRunRequirements& req, const PlainModelHyperParams& hp,
                     const PlainInputs& inputs)
{
  encodeCompiling<false>(req, inputs, [&](PlainModel& p) { p.init(hp, streams, files); });
}

void HeModel::encode(const std::vector<std::string>& files, const HeRunRequirements& req,
                     const PlainModelHyperParams& hp, const PlainInputs& inputs)
{
  encodeCompiling<false>(req, inputs, [&](PlainModel& p) { p.initFromFiles(hp, files); });
}

void HeModel::encodeEncrypt(const Streams& streams, const std::vector<std::string>& files,
                            const HeRunRequirements& req, const PlainModelHyperParams& hp,
                            const PlainInputs& inputs)
{
  encodeCompiling<true>(req, inputs, [&](PlainModel& p) { p.init(hp, streams, files); });
}

void HeModel::encodeEncrypt(const std::vector<std::string>& files, const HeRunRequirements& req,
                            const PlainModelHyperParams& hp, const PlainInputs& inputs)
{
  encodeCompiling<true>(req, inputs, [&](PlainModel& p) { p.initFromFiles(hp, files); });
}

// ----------------------------------------------------------- common initialisation

namespace {

// What initialisation may change, kept aside so that a failed attempt leaves the
// model as it was.
struct InitState
{
  bool initialized;
  bool circuitInitialized;
  bool fitMode;
  PlainModelHyperParams hyperParams;
  HeProfile profile;
  ModelMode mode;
  std::optional<int32_t> requirementForFixedBatchSize;
  std::vector<HeTensorMetadata> inputsHe;
  std::vector<HeTensorMetadata> outputsHe;
  std::vector<PlainShape> inputsPlain;
};

} // namespace

// Initialises once: a model that is already initialised is refused. A failed attempt takes back
// its mark as well, so initialisation can be tried again with other arguments.
void HeModel::initRegularOrCircuit(const PlainModel& plain, const HeProfile& givenProfile,
                                   const PlainInputs& inputs)
{
  validateHasContext();
  validateNotInit();
  // The values are matched to the fields by position, so both lists must keep the same order. The
  // first three are all bool, and the compiler would not notice if they were exchanged. A further
  // member changed by initSteps needs a place here and in the handler below.
  InitState saved{initialized,
                  circuitInitialized,
                  fitMode,
                  hyperParams,
                  profile,
                  mode,
                  requirementForFixedBatchSize,
                  inputsHeTensorMetadata,
                  outputsHeTensorMetadata,
                  inputsPlainTensorMetadata};
  try {
    initSteps(plain, givenProfile, inputs);
  } catch (...) {
    initialized = saved.initialized;
    circuitInitialized = saved.circuitInitialized;
    fitMode = saved.fitMode;
    hyperParams = std::move(saved.hyperParams);
    profile = std::move(saved.profile);
    mode = std::move(saved.mode);
    requirementForFixedBatchSize = saved.requirementForFixedBatchSize;
    inputsHeTensorMetadata = std::move(saved.inputsHe);
    outputsHeTensorMetadata = std::move(saved.outputsHe);
    inputsPlainTensorMetadata = std::move(saved.inputsPlain);
    // Passes on the original exception with its type unchanged.
    throw;
  }
  flushWarnings();
}

// The order matters, because each step reads what earlier ones have set. The family's init or
// initCircuit comes after all the checks, so it can rely on the profile, mode and metadata.
void HeModel::initSteps(const PlainModel& plain, const HeProfile& givenProfile,
                        const PlainInputs& inputs)
{
  // The family's steps below read the model through its checked getters, so the mark
  // comes first; initRegularOrCircuit takes it back when a later step fails.
  if (givenProfile.getCircuitOptimization())
    markCircuitInit();
  else
    markInit();
  plain.validateInit();
  fitMode = plain.isFitMode();
  hyperParams = plain.getHyperParams();
  // Must precede the steps below: the input metadata takes its layout and chain index from the
  // profile, initModelMode the mode name, and validateContext the requirement.
  profile = givenProfile;
  initInputsHeTensorMetadata(plain);
  // Outside fit mode the model starts with one output entry, whose batch dimension is 0. In fit
  // mode the list is left empty.
  outputsHeTensorMetadata.clear();
  if (!fitMode) {
    HeTensorMetadata out;
    out.plainShape.setBatchDim(0);
    outputsHeTensorMetadata.push_back(out);
  }
  initModelMode(plain);
  // The mode has to be chosen by now, since validateBatchDimInfo compares it with the plain model.
  requirementForFixedBatchSize = plain.getRequirementForFixedBatchSize();
  validateBatchDimInfo(plain);
  // A difference in public functions is an error here, while a difference in device or hybrid use
  // passes without a warning.
  validateContext(true, false);
  if (isFitMode() && !getIsEncryptedMode())
    throw std::runtime_error(
        "Trainable mode is supported only if the model is in encrypted mode. Set "
        "encrypted model when defining the HE run requirements.");
  if (profile.getLazyMode() == LAZY_ENCODING && getIsEncryptedMode())
    throw std::runtime_error(
        "Lazy encoding of the model weights is only supported for a model with "
        "non-encrypted weights. When defining the HE run requirements, either "
        "turn off lazy encoding, or set a non-encrypted model.");
  if (profile.getLazyMode() == LAZY_LOADING && profile.getLazyLoadDir().empty())
    throw std::runtime_error("Lazy loading of the model weights requires specifying a path in disk "
                             "to write the objects in.");
  if (getIsCircuitOptimization()) {
    const std::string prefix =
        "Initializing " + getClassNameImpl() + " with circuit optimization failed";
    try {
      initCircuit(plain, inputs);
    } catch (const std::exception& e) {
      // The message gains the model's name and the circuit context, and the original exception
      // stays attached as the nested one. A caller that looks for its type must unwrap it, as with
      // std::rethrow_if_nested.
      std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
    } catch (...) {
      // Something not derived from std::exception has no message to pass on.
      throw std::runtime_error(prefix + ": unknown exception");
    }
  } else {
    init(plain, profile, inputs);
  }
  // Left until last because initCircuit replaces the whole list with the recorded model's, and the
  // entries to complete are the final ones.
  for (HeTensorMetadata& m : inputsHeTensorMetadata)
    m.fillOrigSizesFromPlain();
}

// Makes one metadata entry for each input of the plain model. The entries share the profile's tile
// layout and one chain index, and differ only in their plain shape.
void HeModel::initInputsHeTensorMetadata(const PlainModel& plain)
{
  std::vector<PlainShape> shapes = plain.getInputsPlainTensorMetadata();
  std::vector<HeTensorMetadata> metadata(shapes.size());
  // With bootstrapping, inputs are placed at the lowest chain index from which the context can
  // bootstrap. Otherwise they use the profile's base chain index, so a base of 12 puts every input
  // at 12.
  const int chainIndex = profile.getHeConfigRequirement().bootstrappable
                             ? he->getMinChainIndexForBootstrapping()
                             : profile.getBaseChainIndex();
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    metadata[i].plainShape = shapes[i];
    metadata[i].ttShape = profile.getTileLayout();
    metadata[i].chainIndex = chainIndex;
  }
  // Moved only after the loop, which still reads the shapes.
  inputsPlainTensorMetadata = std::move(shapes);
  inputsHeTensorMetadata = std::move(metadata);
}

// Takes the family's mode whose name equals the one in the profile, the first if several match. A
// name the family does not list throws, so a profile from another family is not silently given a
// default mode.
void HeModel::initModelMode(const PlainModel& plain)
{
  validateAnyInit();
  for (const ModelMode& m : getModelModes(plain)) {
    if (m.name == profile.getModeName()) {
      mode = m;
      return;
    }
  }
  throw std::runtime_error(getClassNameImpl() + " encountered an unknown mode " +
                           profile.getModeName() + " in the HE profile");
}

void HeModel::validateBatchDimInfo(const PlainModel& plain) const
{
  validateAnyInit();
  // The profile names the mode and the caller gives the plain model: a pair that does
  // not fit is a wrong argument, not an internal fault.
  const std::string mismatch =
      mode.batchDimMismatch(plain.getInputsBatchDim(), plain.getRequirementForFixedBatchSize());
  // An empty text means that the mode and the plain model agree; otherwise it says how they
  // differ.
  if (!mismatch.empty())
    throw std::invalid_argument(getClassNameImpl() + " cannot be built from " +
                                plain.getClassName() + " in the profile's mode: " + mismatch);
}

// --------------------------------------------------------------- context check

namespace {

// Every value other than DEVICE_CPU is shown as GPU.
const char* deviceName(DeviceType t)
{
  return t == DEVICE_CPU ? "CPU" : "GPU";
}

const char* boolName(bool b)
{
  return b ? "true" : "false";
}

} // namespace

// Compares the context with the profile and throws at the first difference. The comparisons are
// exact, so a context with more to offer than the profile asks for is refused too.
void HeModel::validateContext(bool checkPublicFunctions, bool warnOnDevice) const
{
  validateAnyInit();
  if (!he->isInitialized())
    throw std::runtime_error("HE model was constructed with an uninitialized HE context");
  const HeTraits& traits = he->getTraits();
  // These contexts stand in for a real one in dry runs, debugging and recording, so their name and
  // security level may differ. Depth, slots and bootstrapping must still match, since the
  // profile's plan depends on them.
  const bool lenient =
      traits.isMockup() || traits.isDebugEmpty() || traits.isDebug() || traits.isCircuit();
  const HeConfigRequirement& req = profile.getHeConfigRequirement();
  const HeConfigRequirement& own = he->getHeConfigRequirement();
  // Throws on every call and never returns, so the code after a failed check can rely on that
  // check having passed.
  const auto fail = [&](const std::string& detail) {
    throw std::runtime_error(
        "When building " + getClassNameImpl() +
        " model, received HE context that does not match the HE profile: " + detail +
        ". Be sure to provide HE context that was either initialized using the HE profile, or that "
        "was already initialized before calling \"compile\" with its HE config requirement "
        "provided "
        "as an explicit HE config requirement in the HE run requirements.");
  };
  if (!lenient && he->getContextFileHeaderCode() != profile.getContextName())
    fail("expecting " + profile.getContextName() + ", given " + he->getContextFileHeaderCode());
  // With a multiplication depth of 12, a top chain index of 13 fails just as 11 does.
  if (he->getTopChainIndex() != req.multiplicationDepth)
    fail("expecting top chain index of " + std::to_string(req.multiplicationDepth) + ", given " +
         std::to_string(he->getTopChainIndex()));
  if (he->slotCount() != req.numSlots)
    fail("expecting " + std::to_string(req.numSlots) + " slots, given " +
         std::to_string(he->slotCount()));
  if (!lenient && he->getSecurityLevel() != req.securityLevel)
    fail("expecting security level of " + std::to_string(req.securityLevel) + ", given " +
         std::to_string(he->getSecurityLevel()));
  if (he->getBootstrappable() != req.bootstrappable)
    fail("bootstrappable flag mismatch");
  if (own.automaticBootstrapping != req.automaticBootstrapping)
    fail("automatic bootstrapping flag mismatch");
  if (he->getBootstrappable()) {
    // Guards the dereference of the profile's bootstrap config just below.
    if (!req.bootstrapConfig.has_value())
      fail("bootstrap config mismatch, the profile has none");
    // Inside this block `own` is the context's bootstrap config and hides the outer `own`, which
    // the public functions check after the block uses again.
    const BootstrapConfig& own = he->getBootstrapConfig();
    const BootstrapConfig& planned = *req.bootstrapConfig;
    // Equality covers the whole config, but the message prints only two of its values. If both
    // sides go from 3 to 20 and another option differs, the numbers look the same, and the added
    // ending tells the reader why it failed.
    if (!(own == planned))
      fail("bootstrap config mismatch, expecting bootstraps from chain index " +
           std::to_string(planned.minChainIndexForBootstrapping) + " to " +
           std::to_string(planned.targetChainIndex) + ", given from " +
           std::to_string(own.minChainIndexForBootstrapping) + " to " +
           std::to_string(own.targetChainIndex) +
           (own.minChainIndexForBootstrapping == planned.minChainIndexForBootstrapping &&
                    own.targetChainIndex == planned.targetChainIndex
                ? " (other bootstrapping options differ)"
                : ""));
  }
  if (checkPublicFunctions && own.publicFunctions != req.publicFunctions)
    fail("public functions mismatch");
  // The device affects speed and not whether the model fits the context, so a difference in device
  // type or hybrid use gives a warning and no exception.
  const DeviceType heDevice = he->getDefaultDevice().first;
  if (warnOnDevice && (heDevice != profile.getOptimizedDevice() ||
                       he->getHybridDeviceUtilization() != profile.getHybridDeviceUtilization()))
    warn(WarningKind::PERFORMANCE, getClassNameImpl(),
         "This " + getClassNameImpl()
             + " model was optimized to run with a device type ("
             + deviceName(profile.getOptimizedDevice())
             + ") and utilization policy (hybrid: " + boolName(profile.getHybridDeviceUtilization())
             + ") different than the device type (" + deviceName(heDevice)
             + ") and utilization policy (hybrid: " + boolName(he->getHybridDeviceUtilization())
             + ") currently used, which may result with non-optimized performance. Consider running "
           "with the device type and utilization policy this model was optimized for, or build a "
           "new model that is optimized for the currently-used device type and utilization "
           "policy, by specifying the desired optimized device and utilization policy in the HE "
           "run requirements.");
}

} // namespace norvanta
