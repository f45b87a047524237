/*
 * Implements the backend-independent part of an HE context: its life cycle, default answers,
 * registry and persistence. A backend prototype is registered under its library and scheme name,
 * cloned on request, and then given state exactly once, by init or by load. Both run the backend's
 * virtual step with a copy of the common state set aside and put it back if that step throws. The
 * stored requirement then drives the later queries, the rotation map, bootstrapping and saving.
 * Many virtual methods here throw or return neutral values until a backend overrides them.
 */
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/SafeFileWriter.h"
#include "norvanta/hebase/AbstractFunctionEvaluator.h"
#include "norvanta/hebase/HeContextNotInitialized.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/impl/VectorMessage.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/ContextKinds.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/NorvantaVersion.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/SaveableHeader.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"
#include "norvanta/base/Progress.h"
#include "norvanta/base/Warnings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <exception>
#include <limits>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta {

namespace {

// "Lattigo CKKS": what a refusal names a context by, beside its id.
std::string kindOf(const HeContext& he)
{
  // When scheme and library share one name, it is given once, so a message does not repeat the
  // same word.
  const std::string library = he.getLibraryName();
  const std::string scheme = he.getSchemeName();
  return scheme == library ? library : library + " " + scheme;
}

// Written into the header by save and compared by load and loadHeContext; with another value here,
// contexts saved earlier would be refused.
const std::string CONTEXT_CLASS_NAME = "HeContext";
const std::string SECRET_KEY_CLASS_NAME = "SECRETKEY";
// Passed to readString as the length limit for the backend code, both in loadImpl and in
// loadHeContext, which read the same field.
constexpr int64_t MAX_BACKEND_CODE_LENGTH = 10240;
// No backend has more slots than this. A saved context that claims more is
// corrupt, and its rotation map would take gigabytes before anything else failed.
constexpr int32_t MAX_SAVED_NUM_SLOTS = 1 << 24;
// What a simulator's saved context may claim: 16 times the largest ring of any
// real backend, whose rotation map takes 12 MB. Backends bound theirs more tightly.
constexpr int32_t MAX_SAVED_SIMULATED_NUM_SLOTS = 1 << 20;

// The stream is checked before the value is judged, so a truncated file is reported as a failed
// read and not as a strange device type. The cast to the enum happens only once the number has
// matched one of the two accepted devices.
DeviceType readDeviceType(std::istream& in)
{
  int32_t v = BinIoUtils::readInt32(in);
  BinIoUtils::checkStream(in, "Reading the default device of a saved context");
  if (v != DEVICE_CPU && v != DEVICE_GPU)
    throw std::runtime_error("Invalid device type " + std::to_string(v) +
                             " in a saved context");
  return static_cast<DeviceType>(v);
}

} // namespace

// ------------------------------------------------------------------ KeySaver

HeContext::KeySaver::~KeySaver() = default;

// Asks the wrapped context at each call, so the id is the current one even after load or
// adoptJointContextId has changed it.
int32_t HeContext::KeySaver::getContextId() const { return he.getContextId(); }

void HeContext::KeySaver::debugPrint(const std::string&, Verbosity, std::ostream&) const {}

// The saver has no body of its own: saveSecretKey and loadSecretKey handle the seed flag
// themselves, right after the saver's part.
void HeContext::KeySaver::saveImpl(std::ostream&) const {}

void HeContext::KeySaver::loadImpl(std::istream&) {}

std::string HeContext::KeySaver::getClassNameImpl() const { return SECRET_KEY_CLASS_NAME; }

// ----------------------------------------------------------- construction

HeContext::HeContext() = default;

HeContext::~HeContext() = default;

// Checks the requirement, snapshots the common state, runs the backend's initImpl and, if that
// succeeds, records the new id. A backend overrides initImpl, not this method, and reaches the
// common part by calling HeContext::initImpl from there.
void HeContext::init(const HeConfigRequirement& req)
{
  // This must come before validateNotInit: while a backend's initImpl has not yet called the base
  // one, the context still counts as uninitialized, so that check would let the nested call
  // through and init would recurse.
  if (initRunning)
    throw std::logic_error("HeContext::init was called again from within an initImpl; a "
                           "backend's initImpl calls HeContext::initImpl");
  validateNotInit();
  // Runs before the snapshot is taken and before anything changes, so a refused field value needs
  // no restoring.
  req.checkValues();
  // Every backend is refused the same way: whatever its initImpl has stored before
  // the throw, the base's state goes back to what it was.
  BaseState old = getBaseState();
  // Only a bootstrappable context takes long enough (its bootstrapping keys and
  // transforms) to be worth reporting.
  std::optional<ProgressTracker> progress;
  if (req.bootstrappable)
    progress.emplace("HeContext::init", "steps", 1);
  // Lowered on both ways out below. Left raised after a throw, it would make a later init on this
  // object fail with the logic_error above, whatever its requirement.
  initRunning = true;
  try {
    initImpl(req);
  } catch (...) {
    initRunning = false;
    restoreBaseState(std::move(old));
    throw;
  }
  initRunning = false;
  // The id exists only once initImpl has drawn or derived it, and recording it after success means
  // a refused init leaves no entry behind.
  ContextKinds::record(contextId, kindOf(*this));
  if (progress)
    progress->step();
  flushWarnings();
}

// The common part of initialization: it settles the final requirement, validates it, then stores
// the device, the requirement, the rotation map and the context id, in that order. A backend can
// rely on the stored requirement and id only after this call returns.
void HeContext::initImpl(const HeConfigRequirement& req)
{
  // init has tested this already; here it catches a backend whose initImpl calls the base version
  // twice, since the first call sets the flag.
  validateNotInit();
  // Everything is checked before anything is stored.
  HeConfigRequirement actual = getActualConfigRequirement(req);
  // The checks use the completed copy and not req, because that copy is what the context will
  // keep.
  actual.publicFunctions.validate();
  if (!publicFunctionsSupported(actual.publicFunctions))
    throw std::invalid_argument("the given PublicFunctions object is not supported by this HeContext");

  // setDefaultDevice may still refuse the hybrid flag; init puts back what it stored.
  setDefaultDevice(req.defaultDevice, req.defaultDeviceId, req.hybridDeviceUtilization);
  // The local is moved from here, so the code below reads the member. The rotation map and the
  // group id both depend on it being stored first.
  heConfigRequirement = std::move(actual);
  if (heConfigRequirement.publicFunctions.rotate() == CUSTOM_ROTATIONS)
    initRotateDependencyMapper({});

  if (isMultiParty()) {
    // Every participant of the group derives the same id from its configuration.
    contextId = heConfigRequirement.multiPartyConfig->groupContextId();
  } else {
    // Ids of contexts made at the same moment must not collide: draw them from
    // the system's random source, never from the clock.
    std::random_device rd;
    // The range is 0 to 2^31 - 1, so a drawn id is never negative.
    contextId = std::uniform_int_distribution<int32_t>(0, 2147483647)(rd);
  }
  // Set as the last step, so validateInit accepts the context only once its requirement, rotation
  // map and id are in place.
  initialized = true;
}

void HeContext::initForGenericPacking(bool light)
{
  init(getConfigRequirementForGenericPacking(light));
}

// Fills in the bootstrap configuration only when bootstrapping is asked for and the caller gave
// none; a configuration that was given is kept as it is. A backend that cannot work out chain
// indexes throws here, which in initImpl is before anything is stored.
HeConfigRequirement HeContext::getActualConfigRequirement(const HeConfigRequirement& req) const
{
  HeConfigRequirement res = req;
  if (req.bootstrappable && !req.bootstrapConfig.has_value())
    res.bootstrapConfig = getBootstrapChainIndexes(req);
  return res;
}

std::string HeContext::explainInfeasibility(const HeConfigRequirement&) const { return ""; }

double HeContext::getBootstrapRange(const HeConfigRequirement&) const { return 1.0; }

// NaN stands for no estimate. It compares false with every number, itself included, so callers
// must test it with std::isnan and not with ==.
double HeContext::getBootstrapError(const HeConfigRequirement&, double) const
{
  return std::numeric_limits<double>::quiet_NaN();
}

double HeContext::getOperationNoise(const HeConfigRequirement&, bool) const
{
  return std::numeric_limits<double>::quiet_NaN();
}

// Scales a noise figure taken at 1024 slots to another slot count and precision. With 5 bits at
// 1024 slots, 0.5 bits per doubling, 4096 slots and 40 fractional bits, there are 2 doublings and
// the result is 2^(5 + 1 - 40) = 2^-34.
double HeContext::measuredOperationNoise(const HeConfigRequirement& req, double bitsAt1024Slots,
                                         double bitsPerDoubling)
{
  // Fields still at -1 (not set) end here. Without the slot test, log2 would be taken of zero or
  // of a negative number.
  if (req.numSlots < 1 || req.fractionalPartPrecision < 0)
    return std::numeric_limits<double>::quiet_NaN();
  // Negative below 1024 slots: 512 slots give -1, which takes one bitsPerDoubling off the
  // exponent.
  const double doublings = std::log2(static_cast<double>(req.numSlots) / 1024);
  return std::exp2(bitsAt1024Slots + bitsPerDoubling * doublings - req.fractionalPartPrecision);
}

int HeContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement&) const
{
  throw std::runtime_error("getBestFeasibleFractionalPartPrecision is not implemented");
}

// Falls back to the best feasible precision, so a backend that overrides only that method gets an
// answer here too.
int HeContext::getBestFractionalPartPrecisionAtSameCost(const HeConfigRequirement& req) const
{
  return getBestFeasibleFractionalPartPrecision(req);
}

int HeContext::getBestFeasibleMulDepth(const HeConfigRequirement&) const
{
  throw std::runtime_error("getBestFeasibleMulDepth is not implemented");
}

// Searches upwards for the smallest power of two the backend accepts. The slot count in the given
// requirement is ignored, and -1 is returned when no tried size is feasible, so callers have to
// handle that value.
int HeContext::getMinFeasibleNumSlots(const HeConfigRequirement& req) const
{
  if (req.fractionalPartPrecision == -1 || req.integerPartPrecision == -1 ||
      req.multiplicationDepth == -1)
    throw std::invalid_argument("getMinFeasibleNumSlots() expects all of the requirement's "
                                "parameters aside from \"numSlots\" to be set.");
  HeConfigRequirement copy = req;
  int numSlots = 4;
  // Fifteen sizes are tried, from 4 to 4 * 2^14 = 65536. Going upwards is what makes the first
  // feasible size the smallest one.
  for (int i = 0; i < 15; ++i, numSlots *= 2) {
    copy.numSlots = numSlots;
    if (isConfigRequirementFeasible(copy))
      return numSlots;
  }
  return -1;
}

// Builds a requirement with fixed precisions and security. The light form fixes the depth at 10
// and looks for the fewest slots; the other takes the largest slot count and looks for the
// greatest depth, with bootstrapping where the backend has it. It needs no initialized context,
// since initForGenericPacking calls it before init.
HeConfigRequirement HeContext::getConfigRequirementForGenericPacking(bool light) const
{
  HeConfigRequirement req;
  req.securityLevel = 128;
  req.fractionalPartPrecision = 40;
  req.integerPartPrecision = 10;
  if (light) {
    req.multiplicationDepth = 10;
    // May be -1 when no size fits; the error message at the end then speaks of any slot count in
    // place of a number.
    req.numSlots = getMinFeasibleNumSlots(req);
  } else {
    req.numSlots = getMaxSupportedNumSlots();
    // Both flags are set before the depth search, because feasibility is judged on the whole
    // requirement, bootstrapping included.
    if (traits.supportsCKKSBootstrapping()) {
      req.bootstrappable = true;
      req.automaticBootstrapping = true;
    }
    // The best depth is an estimate from the modulus budget; the backend may need more
    // bits for its primes than the estimate counts, so step down to a depth it builds.
    auto deepestFeasible = [this](HeConfigRequirement& r) {
      // With an estimate of 12 and a backend that only manages 10, depths 12, 11 and 10 are tested
      // and 10 is kept. The loop also stops at 0 without testing it, which is why feasibility is
      // tested again afterwards.
      r.multiplicationDepth = getBestFeasibleMulDepth(r);
      while (r.multiplicationDepth > 0 && !isConfigRequirementFeasible(r))
        --r.multiplicationDepth;
    };
    deepestFeasible(req);
    // Some backends cannot bootstrap at these precisions and security: a context
    // without bootstrapping still packs.
    if (req.bootstrappable && !isConfigRequirementFeasible(req)) {
      req.bootstrappable = false;
      req.automaticBootstrapping = false;
      // The depth found with bootstrapping on no longer applies once the flags change, so the
      // search starts again from a new estimate.
      deepestFeasible(req);
    }
  }
  // The single gate for both forms: neither a missing slot count nor a depth of 0 has been
  // confirmed as feasible before this point.
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error(
        "No " + getContextFileHeaderCode() + " context for generic packing is feasible at " +
        (req.numSlots > 0 ? std::to_string(req.numSlots) + " slots" : "any slot count") +
        " with 40 fractional and 10 integer bits at 128-bit security; set an explicit HE "
        "config requirement for generic packing instead");
  return req;
}

void HeContext::validateInit() const
{
  if (!initialized)
    throw std::runtime_error(HE_CONTEXT_NOT_INITIALIZED);
}

void HeContext::validateNotInit() const
{
  if (initialized)
    throw std::runtime_error("HE context has already been initialized");
}

// Sets up bootstrapping from the stored requirement, so a backend calls it after
// HeContext::initImpl. On a context that is not bootstrappable it only asserts that automatic
// bootstrapping is off too.
void HeContext::initBootstrap()
{
  if (!getBootstrappable()) {
    always_assert(!getAutomaticBootstrapping());
    return;
  }
  always_assert(traits.supportsCKKSBootstrapping());
  // getBootstrapConfig asserts that a configuration is present, and initBootstrapEvaluator reads
  // it through that method, so an empty one is filled with defaults first.
  if (!heConfigRequirement.bootstrapConfig.has_value())
    heConfigRequirement.bootstrapConfig = BootstrapConfig();
  // The evaluator sees the configuration as the requirement gave it; the context then
  // holds the chain indexes it bootstraps between.
  initBootstrapEvaluator();
  completeBootstrapConfig();
}

// Overwrites the two chain indexes with what the backend reports, even if the requirement named
// others; the other bootstrap options stay as they were. A backend has to override both getters,
// since the base versions throw.
void HeContext::completeBootstrapConfig()
{
  always_assert(heConfigRequirement.bootstrapConfig.has_value());
  heConfigRequirement.bootstrapConfig->minChainIndexForBootstrapping =
      getMinChainIndexForBootstrapping();
  heConfigRequirement.bootstrapConfig->targetChainIndex = getChainIndexAfterBootstrapping();
}

// Also usable apart from initBootstrap, for a bootstrapping key that is built later: until this
// has run, getBootstrapEvaluator refuses. Calling it again replaces the evaluator.
void HeContext::initBootstrapEvaluator()
{
  if (!getBootstrappable())
    return;
  bootstrapEvaluator = std::make_shared<BootstrapEvaluator>(*this, getBootstrapConfig());
}

// An empty list means the rotation steps of the public functions, not that there are none. Both
// those steps and the slot count come from the stored requirement, which must therefore be set
// before this call.
void HeContext::initRotateDependencyMapper(const std::vector<int>& steps)
{
  std::vector<int> used = steps.empty() ? getPublicFunctions().getRotationSteps() : steps;
  rotateDependencyMapper.init(heConfigRequirement.numSlots, used);
}

// ---------------------------------------------------------------- factories

std::shared_ptr<AbstractMessage> HeContext::createAbstractMessage() const
{
  return std::make_shared<VectorMessage>(*this);
}

std::shared_ptr<AbstractFunctionEvaluator> HeContext::getFunctionEvaluator()
{
  return std::make_shared<AbstractFunctionEvaluator>(*this);
}

std::shared_ptr<AbstractBitwiseEvaluator> HeContext::getBitwiseEvaluator() const
{
  throw std::runtime_error("This HeContext cannot provide BitwiseEvaluator");
}

const MultiPartyBackend& HeContext::getMultiParty() const
{
  throw std::runtime_error("This HeContext cannot provide multi-party protocols");
}

// Only the id changes: the requirement, the initialized flag and the device settings stay as they
// are.
void adoptJointContextId(HeContext& he, int32_t id) { he.contextId = id; }

std::shared_ptr<AbstractBootstrapEvaluator>
HeContext::createAbstractBootstrapEvaluator(const BootstrapConfig&) const
{
  throw std::runtime_error("This HE context does not support bootstrap");
}

// ------------------------------------------------------------------ queries

std::shared_ptr<std::vector<uint64_t>> HeContext::getModulusChain() const
{
  throw std::runtime_error("getModulusChain() not implemented");
}

void HeContext::setModulusChain(const std::shared_ptr<std::vector<uint64_t>>&)
{
  throw std::runtime_error("setModulusChain() not implemented");
}

int HeContext::getNumDevicesOfType(DeviceType type) const { return type == DEVICE_CPU ? 1 : 0; }

// A lower bound computed from the slot count alone: 8192 slots give 2 * 2 * 8192 * 8 = 262144
// bytes. Starting the product with a uint64_t keeps it from overflowing int, and the test for a
// count of 0 or less keeps an unset -1 from turning into a huge unsigned number.
uint64_t HeContext::getCiphertextFloorBytes() const
{
  const int slots = slotCount();
  return slots <= 0 ? 0 : uint64_t(2) * 2 * static_cast<uint64_t>(slots) * sizeof(uint64_t);
}

uint64_t HeContext::getWorkspaceBytes() const { return 0; }

// Both checks come before the three stores, so a refused call leaves the earlier device settings
// in place. The method is const, so code holding a const context can still change where new
// objects go.
void HeContext::setDefaultDevice(DeviceType type, int deviceId, bool hybridUtilization) const
{
  validateDeviceType(type);
  if (type != DEVICE_CPU && hybridUtilization)
    throw std::runtime_error("Hybrid utilization of different device types is applicable only "
                             "for DEVICE_CPU as the default device type");
  defaultDevice = type;
  defaultDeviceId = deviceId;
  hybridDeviceUtilization = hybridUtilization;
}

double HeContext::getDefaultScale() const { return defaultScale; }

// Validated before it is stored, so a refused scale leaves the previous one in use.
void HeContext::setDefaultScale(double scale)
{
  HeUtils::validateScale(scale);
  defaultScale = scale;
}

std::string HeContext::getSignature() const { return getSchemeName(); }

// Code outside the simulators asks for these capabilities instead of casting to a
// simulator class. Only the simulators (hebase/mockup/), their counting base
// (hebase/counting/) and the dry-run planners above it, which run on an EmptyContext of
// their own making, name those classes.
const OperationCounter* HeContext::getOperationCounter() const { return nullptr; }

const CircuitRecorder* HeContext::getCircuitRecorder() const { return nullptr; }

const DebugPartner* HeContext::getDebugPartner() const { return nullptr; }

std::map<std::string, int64_t>
HeContext::adjustEstimatedMeasures(const HeConfigRequirement&,
                                   std::map<std::string, int64_t> measures) const
{
  return measures;
}

std::map<std::string, int64_t> HeContext::getEstimatedMeasures() const
{
  throw std::runtime_error("HeContext::getEstimatedMeasures is not implemented");
}

std::vector<double> HeContext::getMaxAllowedValues() const
{
  throw std::runtime_error("HeContext::getMaxAllowedValues not implemented");
}

namespace {

// The size is made signed before 1 is subtracted: for an empty list the message then shows [0,
// -1], where unsigned arithmetic would wrap to a huge upper limit.
void checkMaxAllowedIndex(int chainIndex, size_t size)
{
  if (chainIndex < 0 || static_cast<size_t>(chainIndex) >= size)
    throw std::invalid_argument("Chain index " + std::to_string(chainIndex) +
                                " is out of the range of the max allowed values [0, " +
                                std::to_string(static_cast<int64_t>(size) - 1) + "]");
}

} // namespace

double HeContext::getMaxAllowedValueByRange(int higherChainIndex, int lowerChainIndex) const
{
  // Swapped arguments are refused with a runtime_error and not reordered; an index outside the
  // list gives an invalid_argument from the checks below.
  if (lowerChainIndex > higherChainIndex)
    throw std::runtime_error("When getting max allowed values by range, the lower chain index "
                             "must not be higher than the higher chain index");
  std::vector<double> v = getMaxAllowedValues();
  checkMaxAllowedIndex(lowerChainIndex, v.size());
  checkMaxAllowedIndex(higherChainIndex, v.size());
  if (lowerChainIndex == higherChainIndex)
    return v[lowerChainIndex];
  double res = v[lowerChainIndex];
  for (int i = lowerChainIndex + 1; i < higherChainIndex; ++i)
    res = std::max(res, v[i]);
  return res;
}

double HeContext::getMaxAllowedValue(int chainIndex) const
{
  std::vector<double> v = getMaxAllowedValues();
  checkMaxAllowedIndex(chainIndex, v.size());
  return v[chainIndex];
}

double HeContext::getMaxAllowedBsValue() const
{
  throw std::runtime_error("HeContext::getMaxAllowedBsValue not implemented");
}

std::shared_ptr<HeContext> HeContext::clone() const
{
  throw std::runtime_error("clone not implemented for this context");
}

double HeContext::getAccurateScale(int) const
{
  throw std::runtime_error("getAccurateScale not implemented for this context");
}

int HeContext::getMinChainIndexForBootstrapping() const
{
  throw std::runtime_error("getMinChainIndexForBootstrapping is not implemented");
}

int HeContext::getChainIndexAfterBootstrapping() const
{
  throw std::runtime_error("getChainIndexAfterBootstrapping is not implemented");
}

// The shared front for backends: it refuses a requirement without bootstrapping, so an override of
// getBootstrapChainIndexesImpl can take the flag as set.
BootstrapConfig HeContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  if (!req.bootstrappable)
    throw std::invalid_argument(getContextFileHeaderCode() +
                                " has no bootstrap chain indexes for a requirement that is not "
                                "bootstrappable");
  return getBootstrapChainIndexesImpl(req);
}

BootstrapConfig HeContext::getBootstrapChainIndexesImpl(const HeConfigRequirement&) const
{
  throw std::runtime_error("getBootstrapChainIndexes given HeConfigRequirement is not implemented");
}

namespace {

// Compile is where a user meets a context without slot limits: it is given as an option.
std::string noSlotRange(const HeContext& he)
{
  return "The " + he.getLibraryName() + "_" + he.getSchemeName() +
         " context states no range of slot counts, which compile needs to choose its "
         "parameters: compile for a context that states one (Lattigo_CKKS or OpenFHE_CKKS), "
         "then run on a simulator with the profile found (profile.set_not_secure_mockup())";
}

} // namespace

int HeContext::getMinSupportedNumSlots() const { throw std::runtime_error(noSlotRange(*this)); }

// The full-size form of getConfigRequirementForGenericPacking asks for this limit, so on a context
// that does not override it that form ends with this message. The light form does not ask for it.
int HeContext::getMaxSupportedNumSlots() const { throw std::runtime_error(noSlotRange(*this)); }

bool HeContext::isRotationExist(int) const
{
  throw std::runtime_error("HeContext::isRotationExist is not implemented");
}

// The requested functions must be supported by the backend and also be among those this context
// was made with, since a save can narrow the set of keys but not add to it.
void HeContext::assertSavePublicFunctionsSupported(const PublicFunctions& pf) const
{
  if (!publicFunctionsSupported(pf))
    throw std::invalid_argument("the given PublicFunctions object is not supported by this HeContext");
  if (!pf.subsetOf(getPublicFunctions()))
    throw std::invalid_argument("The PublicFunctions to be saved must be a subset of the "
                                "PublicFunctions used to initialized this HeContext");
  // Every save passes here before it writes: what load would refuse is not saved.
  try {
    // The same virtual check that loadImpl makes, so save and load agree on the limit. Its error
    // is wrapped to say that the save is what was refused.
    validateSavedNumSlots(heConfigRequirement.numSlots);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("This context cannot be saved, since loading it would fail: " +
                             std::string(e.what()));
  }
}

void HeContext::genRotKeysFromHierarchicalKeys()
{
  throw std::runtime_error("genHierarchicalRotKeys is not implemented");
}

// The CUDA calls do nothing at this level, and getAlwaysSyncMovingToGpu answers false even after
// it has been set to true.
void HeContext::cudaDeviceSynchronize() const {}

void HeContext::setCudaDeviceId(std::optional<int>) {}

void HeContext::setAlwaysSyncMovingToGpu(bool) {}

bool HeContext::getAlwaysSyncMovingToGpu() const { return false; }

std::vector<int> HeContext::getRotationStepsForBootstraping()
{
  throw std::runtime_error("getRotationStepsForBootstraping is not implemented.");
}

// Gives names such as Lattigo_CKKS. The same string is the key in the registry and the backend
// code in a saved context, so changing a library or scheme name makes earlier saves unreadable.
std::string HeContext::getContextFileHeaderCode() const
{
  return getLibraryName() + "_" + getSchemeName();
}

void HeContext::setOutsideParticipantId(int id)
{
  if (!isMultiParty())
    throw std::runtime_error("HeContext::setOutsideParticipantId - the context is not multi-party");
  MultiPartyConfig& config = *heConfigRequirement.multiPartyConfig;
  // Those roles hold key shares or agreed on the keys: their ids are never taken over.
  if (config.isIdKeyOwner(id) || id == config.initiatorId || id == config.aggregatorId)
    throw std::invalid_argument("HeContext::setOutsideParticipantId - participant " +
                                std::to_string(id) +
                                " is a key owner, the initiator or the aggregator");
  // Only the participant changes; the context id keeps the value given at init, so objects of the
  // group still match this context.
  config.participantId = id;
}

// Turning it off is accepted on every context; only turning it on needs bootstrapping.
void HeContext::setAutomaticBootstrapping(bool v)
{
  if (v && !getBootstrappable())
    throw std::runtime_error("This HeContext does not support bootstrapping.");
  heConfigRequirement.automaticBootstrapping = v;
}

// Returns a reference into the stored requirement, so the indexes written later by
// completeBootstrapConfig show through it. It stops being valid when the requirement's
// configuration is replaced or emptied.
const BootstrapConfig& HeContext::getBootstrapConfig() const
{
  if (!getBootstrappable())
    throw std::runtime_error("This HE context does not support bootstrap");
  always_assert(getHeConfigRequirement().bootstrapConfig.has_value());
  return *heConfigRequirement.bootstrapConfig;
}

// Separates two failures: a context that can never bootstrap, and one whose evaluator has not been
// built yet.
const BootstrapEvaluator& HeContext::getBootstrapEvaluator() const
{
  if (!getBootstrappable())
    throw std::runtime_error("This HE context does not support bootstrap");
  // A context whose bootstrapping key is derived on request (hierarchical
  // keys) has no evaluator until then.
  if (bootstrapEvaluator == nullptr)
    throw std::runtime_error("This HE context cannot bootstrap yet: its bootstrapping key has not "
                             "been built (with hierarchical keys, call "
                             "genRotKeysFromHierarchicalKeys() first)");
  return *bootstrapEvaluator;
}

// Which rotations can be composed depends on the steps last given to initRotateDependencyMapper.
bool HeContext::composeRotate(int rotation, std::vector<int>& steps) const
{
  return rotateDependencyMapper.composeRotate(rotation, steps);
}

bool HeContext::canComposeRotate(int rotation) const
{
  return rotateDependencyMapper.canComposeRotate(rotation);
}

// Objects belong together only if they share the very same context object; an equal id is not
// enough. If a context with id 7 is saved and loaded again, both have id 7, yet an object of one
// is refused by the other, with the second message.
void HeContext::validateSameContext(const HeContext& other, const std::string& what) const
{
  if (&other == this)
    return;
  if (other.contextId != contextId)
    throw std::invalid_argument("The " + what + " belongs to the HE context with id " +
                                std::to_string(other.contextId) + " (" + kindOf(other) +
                                "), not to this one with id " + std::to_string(contextId) +
                                " (" + kindOf(*this) +
                                "): objects of different contexts cannot be combined; encrypt "
                                "it with this context, or load it into this context from its "
                                "saved form");
  throw std::invalid_argument("The " + what + " belongs to another HE context object with the "
                              "same id " + std::to_string(contextId) +
                              ": objects of different context objects cannot be combined");
}

void HeContext::validateChainIndex(int chainIndex, int currentChainIndex) const
{
  int top = getTopChainIndex();
  if (chainIndex < 0 || chainIndex > top)
    throw std::invalid_argument("Given chain index is out of range. Given chain index: " +
                                std::to_string(chainIndex) + ", allowed range: [0, " +
                                std::to_string(top) + "]");
  // A negative current index means there is none to compare with. With a top of 10, index 7 is
  // refused when the current one is 5 and accepted when it is -1; index 11 is refused in both
  // cases.
  if (currentChainIndex >= 0 && chainIndex > currentChainIndex)
    throw std::invalid_argument(
        "Given chain index is larger than the current chain index. Given chain index: " +
        std::to_string(chainIndex) + ", current chain index: " + std::to_string(currentChainIndex));
}

// Const, so code that only holds a const reference to the context can still ask for an abort.
void HeContext::raiseAbortFlag() const { abortFlag.exchange(true); }

bool HeContext::wasAbortFlagRaised() const { return abortFlag.load(); }

// ------------------------------------------------------------------ printing

void HeContext::printSignature(std::ostream& out) const
{
  out << NorvantaVersion::getCurrentVersion() << std::endl;
  out << getLibraryName();
  if (getSchemeName() != getLibraryName())
    out << " " << getSchemeName();
  out << " context. Context id=" << contextId;
  // hasSecretKey is asked only of an initialized context, so the signature can be printed before
  // init or load without consulting the keys.
  if (!initialized)
    out << " (not initialized)";
  else if (hasSecretKey())
    out << " (WITH SECRET KEY)";
  else
    out << " (NO SECRET KEY)";
  out << std::endl;
}

void HeContext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  printSignature(out);
  heConfigRequirement.debugPrint("config requirements", verbosity, out);
  out << "Default device: " << PrintUtils::deviceToString(getDefaultDevice()) << std::endl;
  if (getBootstrappable()) {
    out << "Min chain index for bootstrapping: " << getMinChainIndexForBootstrapping()
        << std::endl;
    out << "Chain index after bootstrapping: " << getChainIndexAfterBootstrapping() << std::endl;
  }
  if (verbosity >= VERBOSITY_DETAILED && traits.supportsModulusChainReporting()) {
    // Held here: a range-for over *getModulusChain() would free a vector made for the
    // call before the loop reads it.
    std::shared_ptr<std::vector<uint64_t>> chain = getModulusChain();
    std::vector<std::string> primes;
    for (uint64_t q : *chain)
      primes.push_back(std::to_string(q) + " (" + std::to_string(MathUtils::getMsbPosition(q)) +
                       " bits)");
    out << "Modulus chain" << ":" << std::endl;
    PrintUtils::printContainerAll(out, primes, true, "\n");
    out << std::endl;
  }
}

// ------------------------------------------------------------------ registry

std::map<std::string, std::shared_ptr<const HeContext>>& HeContext::getRegisteredHeContextMap()
{
  // Built at the first call, so a backend that registers itself from a static initializer finds a
  // ready map whatever the order in which source files are initialized.
  static std::map<std::string, std::shared_ptr<const HeContext>> registry;
  return registry;
}

namespace {

// Whether NORVANTA_DISABLED_BACKENDS (library names, separated by commas or spaces)
// names `library`: a build with every backend then behaves as one without it, which
// is how its tests show that they hold on a machine with fewer backends.
bool disabledByEnvironment(const std::string& library)
{
  const char* value = std::getenv("NORVANTA_DISABLED_BACKENDS");
  if (value == nullptr)
    return false;
  std::string word;
  // The loop has no condition because it ends inside. The closing zero counts as a separator, so
  // the last word is compared before the function returns. "Lattigo, OpenFHE" yields "Lattigo", an
  // empty word between comma and space, and "OpenFHE". Names match only in full and with the same
  // case.
  for (const char* p = value;; ++p) {
    if (*p == '\0' || *p == ',' || *p == ' ') {
      if (word == library)
        return true;
      word.clear();
      if (*p == '\0')
        return false;
    } else {
      word += *p;
    }
  }
}

} // namespace

bool HeContext::internalRegisterContext(const HeContext* prototype)
{
  // Takes ownership at once, so the prototype is freed when the backend is disabled or its name is
  // a duplicate.
  std::shared_ptr<const HeContext> owned(prototype);
  if (disabledByEnvironment(owned->getLibraryName()))
    return false;
  std::string key = owned->getContextFileHeaderCode();
  auto& registry = getRegisteredHeContextMap();
  // Two backends under one name would make a saved context ambiguous, so the second is refused and
  // does not replace the first.
  if (registry.count(key) > 0)
    throw std::runtime_error("Duplicate context " + key);
  registry.emplace(key, std::move(owned));
  return true;
}

bool HeContext::isRegisteredHeContext(const std::string& name)
{
  return getRegisteredHeContextMap().count(name) > 0;
}

std::shared_ptr<HeContext> HeContext::getRegisteredHeContext(const std::string& name)
{
  auto& registry = getRegisteredHeContextMap();
  auto it = registry.find(name);
  if (it == registry.end()) {
    std::string known;
    for (const auto& entry : registry)
      known += (known.empty() ? "" : ", ") + entry.first;
    throw std::runtime_error("No registered HE context under the name " + name +
                             "; registered: " + known);
  }
  // Callers get a clone, so init or load on it leaves the registered prototype untouched for later
  // requests.
  return it->second->clone();
}

// If init refuses the requirement, the exception passes through and the clone is released with it;
// no half-built context is returned.
std::shared_ptr<HeContext> HeContext::create(const std::string& name,
                                             const HeConfigRequirement& req)
{
  std::shared_ptr<HeContext> he = getRegisteredHeContext(name);
  he->init(req);
  return he;
}

// The order of names is the order of preference: the first registered one wins, even if later ones
// are registered too. Unlike the overload with a requirement, this returns a context that still
// needs init or load.
std::shared_ptr<HeContext> HeContext::create(const std::vector<std::string>& names)
{
  for (const std::string& name : names)
    if (isRegisteredHeContext(name))
      return getRegisteredHeContext(name);
  throw std::invalid_argument("No suitable HE context found");
}

// ------------------------------------------------------------ saving/loading

std::streamoff HeContext::save(std::ostream& out, const PublicFunctions& pf) const
{
  // Checked before anything is written, so a refused save leaves no partial
  // context behind; saveImpl checks again for backends that call it directly.
  validateInit();
  assertSavePublicFunctionsSupported(pf);
  std::streampos start = out.tellp();
  // The header comes first because load and loadHeContext both read it before the backend's part.
  // The returned count includes it.
  SaveableHeader(CONTEXT_CLASS_NAME, contextId).save(out);
  saveImpl(out, pf);
  return out.tellp() - start;
}

std::streamoff HeContext::save(std::ostream& out) const { return save(out, getPublicFunctions()); }

std::streamoff HeContext::saveToFile(const std::string& path, const PublicFunctions& pf) const
{
  // A refused save must not create or truncate the file.
  validateInit();
  assertSavePublicFunctionsSupported(pf);
  return SafeFileWriter::save(path, [&](std::ostream& out) { return save(out, pf); });
}

std::streamoff HeContext::saveToFile(const std::string& path) const
{
  return saveToFile(path, getPublicFunctions());
}

// Writes, in order, the backend code, scale, device type, device id, hybrid flag and requirement.
// loadImpl reads the same fields in the same order with no tags between them, so a change to one
// needs the matching change in the other.
void HeContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  validateInit();
  assertSavePublicFunctionsSupported(pf);
  BinIoUtils::writeString(out, getContextFileHeaderCode());
  BinIoUtils::writeDouble(out, defaultScale);
  BinIoUtils::writeInt32(out, defaultDevice);
  BinIoUtils::writeInt32(out, defaultDeviceId);
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
  // A copy takes the narrower public functions, so the saved context claims only what was asked
  // for while this one keeps its full set.
  HeConfigRequirement req = heConfigRequirement;
  req.publicFunctions = pf;
  req.save(out);
}

std::streamoff HeContext::load(std::istream& in)
{
  validateNotInit();
  std::streampos start = in.tellg();
  SaveableHeader header(in);
  if (header.getClassName() != CONTEXT_CLASS_NAME)
    header.reportClassNameError(CONTEXT_CLASS_NAME);

  // A refused load must leave the context exactly as it was, so the common state
  // is kept aside until the backend has read its part.
  BaseState old = getBaseState();
  // Set before the backend reads its part, so that loadImpl already sees the final id. If loading
  // fails, the restore below puts back the earlier one. The stream itself is not rewound.
  contextId = header.getContextId();
  try {
    loadImpl(in);
  } catch (...) {
    restoreBaseState(std::move(old));
    throw;
  }
  ContextKinds::record(contextId, kindOf(*this));
  return in.tellg() - start;
}

// Copies only the BaseState part of the object. A field added there is covered by the rollback in
// init and load without further work; the fields a backend declares are not, so it must take care
// of its own.
HeContext::BaseState HeContext::getBaseState() const
{
  return static_cast<const BaseState&>(*this);
}

void HeContext::restoreBaseState(BaseState state)
{
  static_cast<BaseState&>(*this) = std::move(state);
}

std::streamoff HeContext::loadFromFile(const std::string& path)
{
  return FileUtils::loadWholeFile(path, "context", [&](std::istream& in) { return load(in); });
}

// Reads everything into locals, checks it, and only then stores it. It ends by marking the context
// initialized, so a backend that calls it can read its own part afterwards with the requirement in
// place.
void HeContext::loadImpl(std::istream& in)
{
  validateNotInit();
  std::string code = BinIoUtils::readString(in, MAX_BACKEND_CODE_LENGTH);
  BinIoUtils::checkStream(in, "Reading the backend code of a saved context");
  // Every backend writes its own code first, so data of another backend is refused before any
  // further field is interpreted.
  if (code != getContextFileHeaderCode())
    throw std::runtime_error("Context for " + getContextFileHeaderCode() +
                             " trying to read a context for " + code);
  double scale = BinIoUtils::readDouble(in);
  DeviceType device = readDeviceType(in);
  int32_t deviceId = BinIoUtils::readInt32(in);
  bool hybrid = BinIoUtils::readBool(in);
  HeConfigRequirement req;
  // The requirement can also fail with an invalid_argument or a JSON parse error. These become
  // runtime_error, so callers see one type for corrupt data, while errors that already are
  // runtime_error pass through unchanged.
  try {
    req.load(in);
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    // A corrupt requirement (its JSON part, say) is a failed load like any other.
    throw std::runtime_error(std::string("Failed to read the configuration requirement of a "
                                         "saved context: ") +
                             e.what());
  }
  // Also covers the scale, device id and hybrid flag read above, which have not been checked on
  // their own. None of them is used before this line.
  BinIoUtils::checkStream(in, "Reading a saved context");
  // The lower bound matters here, because the base validateSavedNumSlots tests only the upper one.
  // It also refuses a saved -1, the mark of a slot count that was never set.
  if (req.numSlots < 1 || req.numSlots > MAX_SAVED_NUM_SLOTS)
    throw std::runtime_error("Invalid number of slots " + std::to_string(req.numSlots) +
                             " in a saved context: expected 1 to " +
                             std::to_string(MAX_SAVED_NUM_SLOTS));
  // Before the rotation map is sized from it.
  validateSavedNumSlots(req.numSlots);
  // A context made bootstrappable always saves its configuration, and only such a
  // context bootstraps automatically: anything else is a changed byte.
  if (req.bootstrappable && !req.bootstrapConfig.has_value())
    throw std::runtime_error("A saved context is bootstrappable but holds no bootstrap configuration: "
                             "the saved context is corrupt");
  if (req.automaticBootstrapping && !req.bootstrappable)
    throw std::runtime_error("A saved context bootstraps automatically but is not bootstrappable: the saved "
                             "context is corrupt");

  defaultScale = scale;
  defaultDevice = device;
  defaultDeviceId = deviceId;
  hybridDeviceUtilization = hybrid;
  heConfigRequirement = std::move(req);
  // Must follow the store of the requirement, which supplies the slot count and the steps. The map
  // itself is not saved but built again from these.
  initRotateDependencyMapper({});
  initialized = true;
}

// Accepts up to 1048576 slots. A count of 2097152 is refused here although it is under the general
// limit in loadImpl. Since saving asks this method too, an override changes what can be saved as
// well as what can be loaded.
void HeContext::validateSavedNumSlots(int numSlots) const
{
  if (numSlots > MAX_SAVED_SIMULATED_NUM_SLOTS)
    throw std::runtime_error("Invalid number of slots " + std::to_string(numSlots) +
                             " in a saved context: expected 1 to " +
                             std::to_string(MAX_SAVED_SIMULATED_NUM_SLOTS));
}

void HeContext::validateSavedPowerOfTwoSlots(int numSlots, int maxSlots, const std::string& backend)
{
  // A power of two has a single set bit, so 4096 & 4095 is 0, while 6 & 5 is 4 and is refused. The
  // test for values below 1 has to come first: 0 would pass the bit test.
  if (numSlots < 1 || numSlots > maxSlots || (numSlots & (numSlots - 1)) != 0)
    throw std::runtime_error("Invalid number of slots " + std::to_string(numSlots) + " in a saved " + backend +
                             " context: expected a power of two up to " + std::to_string(maxSlots));
}

void HeContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  // Refused before the first byte is written, so the stream is left as it was.
  if (seedOnly && !traits.supportsSecKeySeed())
    throw std::runtime_error("this HeContext does not support secret key I/O using seeds");
  KeySaver(*this).save(out);
  // Stored so that loadSecretKey can tell a seed from a full key before any key data is
  // interpreted.
  BinIoUtils::writeBool(out, seedOnly);
}

void HeContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  KeySaver keySaver(*this);
  keySaver.load(in);
  bool stored = BinIoUtils::readBool(in);
  // Checked before the flag is compared, so a truncated stream is reported as a failed read and
  // not as a mismatch of seedOnly.
  BinIoUtils::checkStream(in, "Reading a secret key");
  // The caller has to ask for the form that was saved; one form is not converted into the other.
  if (stored != seedOnly)
    throw std::runtime_error("expecting seedOnly=" + PrintUtils::boolToString(seedOnly) +
                             ", but the given stream has seedOnly=" +
                             PrintUtils::boolToString(stored));
}

void HeContext::saveSecretKeyToFile(const std::string& path, bool seedOnly)
{
  FileUtils::checkPath(path);
  // The key is serialised first, so a refused request creates no file.
  std::ostringstream buf(std::ios::out | std::ios::binary);
  saveSecretKey(buf, seedOnly);
  // str() returns a copy, so from here the key is in memory twice, and each copy is overwritten
  // separately.
  std::string data = buf.str();
  // The stream's own buffer holds the key too: overwrite it in place.
  buf.seekp(0);
  for (size_t i = 0; i < data.size(); ++i)
    buf.put('\0');

  // Owner-only from the moment of creation, never through a symbolic link that could
  // redirect the key elsewhere, and never half-written over an earlier key.
  try {
    SafeFileWriter file(path, true);
    file.out().write(data.data(), static_cast<std::streamsize>(data.size()));
    // Until this call the new content does not take the place of an earlier file, so a failed
    // write leaves the old key as it was.
    file.commit();
  } catch (const std::exception& e) {
    std::fill(data.begin(), data.end(), '\0');
    // Callers get one message with the path, and the original exception stays attached for code
    // that unwraps nested exceptions.
    std::throw_with_nested(std::runtime_error(
        "Failed to write secret key to file " + path + ": " + e.what()));
  }
  std::fill(data.begin(), data.end(), '\0');
}

void HeContext::loadSecretKeyFromFile(const std::string& path, bool seedOnly)
{
  FileUtils::loadWholeFile(path, seedOnly ? "secret key's seed" : "secret key",
                           [&](std::istream& in) { loadSecretKey(in, seedOnly); });
}

// ------------------------------------------------------------------- loaders

std::shared_ptr<HeContext> loadHeContext(std::istream& in)
{
  // The position is kept because the header and backend code are read twice: once here to choose
  // the backend, and again by its load. The stream therefore has to support seeking.
  std::streampos start = in.tellg();
  SaveableHeader header(in);
  if (header.getClassName() != CONTEXT_CLASS_NAME)
    header.reportClassNameError(CONTEXT_CLASS_NAME);
  std::string code = BinIoUtils::readString(in, MAX_BACKEND_CODE_LENGTH);
  BinIoUtils::checkStream(in, "Reading the backend code of a saved context");
  // An unknown code throws here with the list of registered names. The clone is still
  // uninitialized, which load requires.
  std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext(code);
  // The backend reads the whole saved context, header included, from where it
  // starts; a saved context need not be the first thing in the stream.
  in.seekg(start);
  he->load(in);
  return he;
}

std::shared_ptr<HeContext> loadHeContextFromFile(const std::string& path)
{
  return FileUtils::loadWholeFile(path, "context",
                                  [&](std::istream& in) { return loadHeContext(in); });
}

} // namespace norvanta
