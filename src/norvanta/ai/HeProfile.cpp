/*
 * Holds the settings and measures chosen for running a model, compares them with a given model,
 * rates them for an optimisation target, and saves and loads them. Saving writes a marker and a
 * form version, then the fields in a checked body. Loading uses those two numbers to choose among
 * three readers, which share one field routine that skips what an older form did not have. Loaded
 * values go into a fresh profile and replace the current one only after every check has passed. A
 * new field must be appended in saveImpl and read in readBody under a higher form version.
 */
#include "norvanta/ai/HeProfile.h"

#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/MultiPartyConfig.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CheckedBody.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <set>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

constexpr int64_t MAX_STRING_LENGTH = 10240;

// A saved body opens with this int32 and then its form version. The form without them
// opens with the requirement's slot count, which is -1 or positive, so the two never
// meet. Forms 1 and 2 keep their fields in a length and a CRC-32 of their own; forms 3
// and 4 in a checked body, the form of every saved object whose bytes carry a digest.
// Form 4 adds how the time estimates were scaled for the machine, form 5 the peak address
// space, which the measures' own form leaves out, form 6 the inputs the integer bits hold.
constexpr int32_t FORM_MARKER = -0x50524F46;
// Raise this when a field is added. Builds with a lower number then refuse the form by its version
// and do not misread it.
constexpr int32_t FORM_VERSION = 6;
// Bounds a damaged length before anything is allocated for it.
constexpr int32_t MAX_BODY_BYTES = 64 << 20;
// The counts and lengths below are checked as they are read, before the loops or vectors that
// depend on them, so a damaged number cannot cause a huge read.
constexpr int32_t MAX_INPUTS = 1024;
constexpr int32_t MAX_INPUT_ORDER = 64;
// Equals 16777216 and is applied to the loaded optimal batch size in checkLoadedValues.
constexpr int MAX_BATCH_SIZE = 1 << 24;
constexpr int32_t MAX_ESTIMATED_FIGURES = 4096;

[[noreturn]] void refuse(const std::string& field, const std::string& detail)
{
  throw std::runtime_error("Loading HE profile failed at field \"" + field + "\": " + detail);
}

// Runs one read, naming the field in whatever the read refuses.
template <typename Read>
auto readField(const char* field, Read read) -> decltype(read())
{
  try {
    return read();
  } catch (const std::exception& e) {
    // Whatever standard exception the read threw leaves as a runtime_error that names the field,
    // which is the type loadImpl catches around the checked body.
    refuse(field, e.what());
  }
}

// Formats a shape for messages, so -1, 28 and 28 become "[-1, 28, 28]" and an empty shape becomes
// "[]".
std::string shapeText(const std::vector<int>& shape)
{
  std::string res = "[";
  for (std::size_t i = 0; i < shape.size(); ++i)
    res += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return res + "]";
}

// Both setModel and validateModel take their shapes from here, so a stored shape and a model's
// shape are compared in the same form.
std::vector<std::vector<int>> inputShapesOf(const PlainModel& plain)
{
  std::vector<std::vector<int>> res;
  for (const PlainShape& shape : plain.getInputsPlainTensorMetadata())
    res.push_back(shape.getShape());
  return res;
}

// Saved models travel between builds: a profile that a build with SEAL or OpenFHE wrote
// still loads where that backend is left out (making its context then says so), while a
// name that no build registers is damage or forgery.
bool isContextNameOfSomeBuild(const std::string& name)
{
  static const std::set<std::string> optionalBackends{"SEAL_CKKS", "OpenFHE_CKKS"};
  return HeContext::isRegisteredHeContext(name) || optionalBackends.count(name) > 0;
}

// Values a damaged or forged form could carry that no build writes.
void checkLoadedValues(const HeProfile& p)
{
  const int security = p.heConfReq.securityLevel;
  if (security != -1 && security != 0 && security != 128 && security != 192 && security != 256)
    refuse("he_conf_req.security_level",
           std::to_string(security) + " is none of -1 (not set), 0 (not secure), 128, 192, 256");
  const int slots = p.heConfReq.numSlots;
  // A power of two shares no bit with the number below it: 8192 & 8191 is 0, while 6000 & 5999 is
  // not. Zero would pass that test as well, so values up to 0 are refused first.
  if (slots != -1 && (slots <= 0 || (slots & (slots - 1)) != 0))
    refuse("he_conf_req.num_slots",
           std::to_string(slots) + " is neither -1 (not set) nor a power of two");
  // Zero has to be refused because getOptimizationTargetValue divides by this number whenever it
  // is not -1.
  if (p.optimalBatchSize != -1 && (p.optimalBatchSize < 1 || p.optimalBatchSize > MAX_BATCH_SIZE))
    refuse("optimal_batch_size", std::to_string(p.optimalBatchSize) +
                                     " is neither -1 (none) nor between 1 and " +
                                     std::to_string(MAX_BATCH_SIZE));
  // An empty name is accepted here and means that no context was chosen.
  if (!p.contextName.empty() && !isContextNameOfSomeBuild(p.contextName)) {
    std::string known;
    for (const auto& entry : HeContext::getRegisteredHeContextMap())
      known += (known.empty() ? "" : ", ") + entry.first;
    refuse("context_name", "\"" + p.contextName +
                               "\" names no HE context of this build (known: " + known + ")");
  }
  // This check must stay last. A kind that matches returns from the whole function, so a check
  // added below would be skipped for each profile with a known kind.
  if (!p.modelKind.empty()) {
    std::string known;
    for (const auto& proto : PlainModelRegistry::createPrototypes()) {
      if (proto->getClassName() == p.modelKind)
        return;
      known += (known.empty() ? "" : ", ") + proto->getClassName();
    }
    refuse("model_kind", "\"" + p.modelKind +
                             "\" names no model kind of this build (known: " + known + ")");
  }
}

// Exists for its initialiser, which registers the loader under the same name that getClassNameImpl
// returns.
const bool registeredHeProfile = Saveable::registerLoaderNoContext<HeProfile>("HeProfile");

// The saved form keeps these limits in 32 bits and saveImpl narrows them with a cast. Without this
// check a limit of 3000000000 would be stored as -1294967296.
void checkFitsInt32(const char* field, int64_t value)
{
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw std::runtime_error(std::string("Cannot save HE profile: ") + field + " " +
                             std::to_string(value) +
                             " does not fit the 32-bit field of the saved form");
}

} // namespace

HeProfile::HeProfile() = default;

// Ties the profile to a model by its class name and input shapes, the two things that
// validateModel compares later.
void HeProfile::setModel(const PlainModel& plain)
{
  modelKind = plain.getClassName();
  inputShapes = inputShapesOf(plain);
}

// The copy has an empty model kind, so validateModel accepts it for whichever model it is given.
// This profile keeps its tie.
HeProfile HeProfile::withoutModel() const
{
  HeProfile res(*this);
  res.modelKind.clear();
  res.inputShapes.clear();
  return res;
}

// Throws at the first difference, comparing the kind, then the number of inputs, then each shape.
// A profile tied to no model passes.
void HeProfile::validateModel(const PlainModel& plain) const
{
  if (modelKind.empty())
    return;
  const std::string fix = ": compile this model to get a profile of its own.";
  if (plain.getClassName() != modelKind)
    throw std::invalid_argument("The HE profile does not match the model: its model kind is " +
                                modelKind + ", the model's is " + plain.getClassName() + fix);
  const std::vector<std::vector<int>> shapes = inputShapesOf(plain);
  // The counts must agree before the loop below, which indexes both lists with one counter.
  if (shapes.size() != inputShapes.size())
    throw std::invalid_argument(
        "The HE profile does not match the model: it has " + std::to_string(inputShapes.size()) +
        " input shapes, the model has " + std::to_string(shapes.size()) + " inputs" + fix);
  for (std::size_t i = 0; i < shapes.size(); ++i)
    if (shapes[i] != inputShapes[i])
      throw std::invalid_argument(
          "The HE profile does not match the model: its input shape " + std::to_string(i) +
          " (-1 at the batch dimension) is " + shapeText(inputShapes[i]) + ", the model's is " +
          shapeText(shapes[i]) + fix);
}

HeProfile::~HeProfile() = default;

int32_t HeProfile::getContextId() const { return -1; }

std::string HeProfile::getClassNameImpl() const { return "HeProfile"; }

void HeProfile::setNotSecure() { heConfReq.securityLevel = 0; }

void HeProfile::setNotSecureMockup()
{
  // The name is fetched before anything is changed, so if making the mockup context throws, the
  // profile keeps its security level and context name.
  const std::string mockupName = MockupContext().getContextFileHeaderCode();
  setNotSecure();
  contextName = mockupName;
}

void HeProfile::setNoCircuitOptimization() { circuitOptimization = false; }

void HeProfile::setMultiPartyConfig(const MultiPartyConfig& config)
{
  heConfReq.multiPartyConfig = config;
}

// Adds up the measures that count for the target and divides by the batch size. With a predict
// time of 6000, AES decryption of 500, AES packing of 300 and a batch size of 100, the server-side
// value is 6800 / 100 = 68.
double HeProfile::getOptimizationTargetValue(OPTIMIZATION_TARGET target) const
{
  double value = 0;
  if (target == SERVER_SIDE_CPU_PER_SAMPLE) {
    // In fit mode the time of fitting replaces that of predicting; the input costs below are added
    // in either mode.
    value = static_cast<double>(fitMode ? measures.fitCpuTime : measures.predictCpuTime);
    if (useAesInputs)
      value += static_cast<double>(measures.decryptAesInputCpuTime) +
               static_cast<double>(measures.packAesInputCpuTime);
    if (useGenericPackingInputs)
      value += static_cast<double>(measures.adjustGenericInputCpuTime);
  } else {
    // The client and latency targets are refused in fit mode and with AES inputs, so no value is
    // returned that leaves those costs out.
    if (fitMode)
      throw std::runtime_error(
          "In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only supported optimization target");
    if (useAesInputs)
      throw std::runtime_error("When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only "
                               "supported optimization target");
    if (target == CLIENT_SIDE_CPU_PER_SAMPLE)
      value = static_cast<double>(measures.encryptInputCpuTime) +
              static_cast<double>(measures.decryptOutputCpuTime);
    else if (target == END_TO_END_LATENCY_PER_SAMPLE)
      value = static_cast<double>(measures.latency);
    else
      throw std::runtime_error("Unknown optimization target: " +
                               std::to_string(static_cast<int32_t>(target)));
  }
  // With no batch size set, the value stands for the whole run. Otherwise the division is done in
  // double and keeps its fraction.
  if (optimalBatchSize == -1)
    return value;
  return value / optimalBatchSize;
}

void HeProfile::validateSavable() const
{
  checkFitsInt32("circuit memory limit", circuitMemoryLimit);
  checkFitsInt32("circuit GPU memory limit", circuitGpuMemoryLimit);
}

std::streamoff HeProfile::save(std::ostream& out) const
{
  // Checked before the header goes out, so that a refused profile writes nothing.
  validateSavable();
  return Saveable::save(out);
}

// Writes the current form. The order inside the body must match readBody field for field, since
// nothing in the body marks where a field begins.
void HeProfile::saveImpl(std::ostream& out) const
{
  // Repeated from save, so that a caller reaching saveImpl by another way cannot have its limits
  // cut to 32 bits.
  validateSavable();
  // The marker and version stand outside the checked body because the reader needs them to choose
  // how to read that body.
  BinIoUtils::writeInt32(out, FORM_MARKER);
  BinIoUtils::writeInt32(out, FORM_VERSION);
  CheckedBody::write(out, [&](std::ostream& body) {
    heConfReq.save(body);
    measures.save(body);
    BinIoUtils::writeString(body, contextName);
    BinIoUtils::writeBool(body, fitMode);
    tileLayout.save(body);
    BinIoUtils::writeString(body, modeName);
    BinIoUtils::writeDimInt(body, optimalBatchSize);
    BinIoUtils::writeBool(body, isModelEncrypted);
    BinIoUtils::writeBool(body, circuitOptimization);
    BinIoUtils::writeString(body, circuitSchedulingStrategy);
    BinIoUtils::writeInt32(body, circuitNumThreads);
    BinIoUtils::writeInt32(body, static_cast<int32_t>(circuitMemoryLimit));
    BinIoUtils::writeInt32(body, circuitGpuWorkers);
    BinIoUtils::writeInt32(body, static_cast<int32_t>(circuitGpuMemoryLimit));
    BinIoUtils::writeInt32(body, lazyMode);
    BinIoUtils::writeString(body, lazyLoadDir);
    BinIoUtils::writeInt32(body, baseChainIndex);
    BinIoUtils::writeBool(body, useAesInputs);
    BinIoUtils::writeBool(body, useGenericPackingInputs);
    BinIoUtils::writeInt32(body, optimizedDevice);
    BinIoUtils::writeBool(body, hybridDeviceUtilization);
    BinIoUtils::writeString(body, modelKind);
    // Each list is preceded by its number of entries, which the reader checks against an upper
    // bound before it loops.
    BinIoUtils::writeInt32(body, static_cast<int32_t>(inputShapes.size()));
    for (const std::vector<int>& shape : inputShapes)
      BinIoUtils::writeInt32Vector(body, shape);
    BinIoUtils::writeInt32(body, static_cast<int32_t>(estimatedFigures.size()));
    for (const std::string& figure : estimatedFigures)
      BinIoUtils::writeString(body, figure);
    BinIoUtils::writeString(body, measuresCalibration);
    BinIoUtils::writeInt64(body, measures.peakAddressSpace);
    heldInputs.save(body);
  });
  BinIoUtils::checkStream(out, "HeProfile::saveImpl");
}

namespace {

// Reads the fields of a body of the given form version into `p`.
void readBody(std::istream& in, HeProfile& p, int version)
{
  // The profile passed in must be freshly made: the lists are appended to, and fields that an
  // older form lacks keep the values they already have. These small readers pass the field's name
  // on to any refusal.
  const auto text = [&](const char* field) {
    return readField(field, [&] { return BinIoUtils::readString(in, MAX_STRING_LENGTH); });
  };
  const auto flag = [&](const char* field) {
    return readField(field, [&] { return BinIoUtils::readBool(in); });
  };
  const auto int32 = [&](const char* field) {
    return readField(field, [&] { return BinIoUtils::readInt32(in); });
  };
  const auto ranged = [&](const char* field, int32_t low, int32_t high) {
    return readField(field, [&] { return BinIoUtils::readInt32Checked(in, low, high); });
  };
  readField("he_conf_req", [&] { return p.heConfReq.load(in); });
  readField("measures", [&] { return p.measures.load(in); });
  p.contextName = text("context_name");
  p.fitMode = flag("fit_mode");
  readField("tile_layout", [&] { return p.tileLayout.load(in); });
  p.modeName = text("mode_name");
  p.optimalBatchSize = readField("optimal_batch_size", [&] { return BinIoUtils::readDimInt(in); });
  p.isModelEncrypted = flag("model_encrypted");
  p.circuitOptimization = flag("circuit_optimization");
  p.circuitSchedulingStrategy = text("circuit_scheduling_strategy");
  p.circuitNumThreads = int32("circuit_num_threads");
  p.circuitMemoryLimit = int32("circuit_memory_limit");
  p.circuitGpuWorkers = int32("circuit_gpu_workers");
  p.circuitGpuMemoryLimit = int32("circuit_gpu_memory_limit");
  // The number is checked against the first and last enumerator before the cast, so a damaged
  // value is refused and never becomes an undefined mode. The optimised device below is treated
  // the same way.
  p.lazyMode = static_cast<LazyMode>(ranged("lazy_mode", NONE, LAZY_LOADING));
  p.lazyLoadDir = text("lazy_load_dir");
  p.baseChainIndex = int32("base_chain_index");
  p.useAesInputs = flag("use_aes_inputs");
  p.useGenericPackingInputs = flag("use_generic_packing_inputs");
  p.optimizedDevice = static_cast<DeviceType>(ranged("optimized_device", DEVICE_CPU, DEVICE_GPU));
  p.hybridDeviceUtilization = flag("hybrid_device_utilization");
  // A version 0 body ends here. Each block below adds what a later form appended, so the tests
  // must stay in the order in which the fields were written.
  if (version >= 1) {
    p.modelKind = text("model_kind");
    const int32_t count = ranged("input_shapes", 0, MAX_INPUTS);
    for (int32_t i = 0; i < count; ++i)
      p.inputShapes.push_back(readField(
          "input_shapes", [&] { return BinIoUtils::readInt32Vector(in, MAX_INPUT_ORDER); }));
  }
  if (version >= 2) {
    const int32_t count = ranged("estimated_figures", 0, MAX_ESTIMATED_FIGURES);
    for (int32_t i = 0; i < count; ++i)
      p.estimatedFigures.push_back(text("estimated_figures"));
  }
  if (version >= 4)
    p.measuresCalibration = text("measures_calibration");
  if (version >= 5)
    p.measures.peakAddressSpace =
        readField("peak_address_space", [&] { return BinIoUtils::readInt64(in); });
  if (version >= 6)
    readField("held_inputs", [&] {
      p.heldInputs.load(in);
      return 0;
    });
  // Runs once all fields of the form are present. In forms 1 and 2 this comes before the checksum
  // is compared, so a damaged value may be reported under its field's name.
  checkLoadedValues(p);
}

// Forms 1 and 2: an int32 length, the fields, and the CRC-32 of the fields, checked after
// them.
void readDigestedBody(std::istream& in, HeProfile& p, int version)
{
  // The length is held between 0 and 67108864 before the string of that size is allocated.
  const int32_t length = readField(
      "body_length", [&] { return BinIoUtils::readInt32Checked(in, 0, MAX_BODY_BYTES); });
  std::string bytes(static_cast<std::size_t>(length), '\0');
  in.read(bytes.data(), length);
  if (!in)
    refuse("body_length", "the stream ends within the " + std::to_string(length) +
                              " bytes of the profile's fields");
  const uint32_t stored = readField("checksum", [&] { return BinIoUtils::readUint32(in); });
  // The fields are parsed from their own copy of the bytes, so a damaged inner length cannot make
  // the reader run on into data that follows the profile.
  std::istringstream body(bytes);
  readBody(body, p, version);
  // Fields that end before the stated length mean that the length and the content disagree, and
  // this is refused even if the checksum would match.
  if (body.peek() != std::char_traits<char>::eof())
    refuse("body_length",
           std::to_string(length) + " bytes hold more than the fields of the profile");
  // Compared after parsing, which is harmless to the target because the values are still in the
  // temporary profile of loadImpl.
  if (stored != CheckedBody::crc32(bytes.data(), bytes.size()))
    refuse("checksum",
           "the fields changed after the profile was saved (the saved form is damaged)");
}

} // namespace

void HeProfile::loadImpl(std::istream& in)
{
  // Read into a fresh profile, committed only when the whole body was read and checked.
  HeProfile loaded;
  // Remembered for version 0 alone, whose first number is already part of its data. The later
  // forms are read straight on and need no seek.
  const std::streampos start = in.tellg();
  const int32_t first = readField("form_version", [&] { return BinIoUtils::readInt32(in); });
  if (first != FORM_MARKER) {
    // The form of builds before the version was saved: its first int32 belongs to the
    // requirement, which reads it again.
    in.seekg(start);
    if (!in)
      refuse("form_version", "the stream cannot go back to the start of a profile saved "
                             "without a form version; load it from a file or from bytes");
    // Version 0 has neither a length nor a digest, so reading simply stops after its last field,
    // and the value checks are the only ones made.
    readBody(in, loaded, 0);
  } else {
    const int32_t version = readField("form_version", [&] { return BinIoUtils::readInt32(in); });
    // Version 0 never appears as a stored number, so 0 after the marker is refused along with
    // numbers above the current form.
    if (version < 1 || version > FORM_VERSION)
      refuse("form_version",
             "the profile was saved in form version " + std::to_string(version) +
                 ", and this build reads forms 0 to " + std::to_string(FORM_VERSION) +
                 ": load it with the build that saved it, or compile the model again");
    if (version >= 3) {
      // The digests are checked before any field is read: a changed byte is named by
      // its place, never read as a plausible value.
      bool inFields = false;
      // The flag is true only while the fields are being read. A failure in that time already
      // names its field and passes unchanged; a failure before or after it comes from the checked
      // body itself and is reported as a checksum error.
      try {
        CheckedBody::read(in, "profile", [&](std::istream& body) {
          inFields = true;
          readBody(body, loaded, version);
          inFields = false;
        });
      } catch (const std::runtime_error& e) {
        if (inFields)
          throw;
        refuse("checksum", e.what());
      }
    } else {
      readDigestedBody(in, loaded, version);
    }
  }
  // Set on each loaded profile, whatever its lazy mode, and before the move that commits the
  // result. A load that throws earlier leaves this profile untouched.
  loaded.lazyLoadDirFromSavedData = true;
  *this = std::move(loaded);
}

} // namespace norvanta
