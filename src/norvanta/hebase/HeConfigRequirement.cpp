#include "norvanta/hebase/HeConfigRequirement.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/PrintUtils.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace norvanta {

namespace {

// The stream form of the public functions stores whatever JSON types it is
// given; reading every parameter once turns a wrongly typed value into an error
// at load time instead of at the first use of the loaded requirement.
void checkPublicFunctionTypes(const PublicFunctions& pf)
{
  pf.encrypt();
  pf.relinearize();
  pf.hierarchicalKeys();
  pf.getHierarchicalRatio();
  pf.getRotationSteps();
  pf.getHierarchicalSmallRotSteps();
  pf.getHierarchicalLargeRotSteps();
}

const char* trueFalse(bool b)
{
  return b ? "True" : "False";
}

} // namespace

HeConfigRequirement::HeConfigRequirement() = default;

HeConfigRequirement::HeConfigRequirement(int numSlots, int multiplicationDepth,
                                         int fractionalPartPrecision, int integerPartPrecision,
                                         int securityLevel)
    : numSlots(numSlots), multiplicationDepth(multiplicationDepth),
      fractionalPartPrecision(fractionalPartPrecision),
      integerPartPrecision(integerPartPrecision), securityLevel(securityLevel)
{
  if (securityLevel < 128)
    throw std::invalid_argument("Security level " + std::to_string(securityLevel) +
                                " is not supported: give 128 bits or more, or use "
                                "HeConfigRequirement.insecure(...) for a requirement without "
                                "security");
}

HeConfigRequirement::~HeConfigRequirement() = default;

HeConfigRequirement HeConfigRequirement::insecure(int numSlots, int multiplicationDepth,
                                                  int fractionalPartPrecision,
                                                  int integerPartPrecision)
{
  HeConfigRequirement req(numSlots, multiplicationDepth, fractionalPartPrecision,
                          integerPartPrecision, 128);
  req.securityLevel = 0;
  return req;
}

namespace {

// What each integer field takes. -1 stands for "not set" where a context or a
// feasibility query fills the field in; a security level of 0 asks for no security.
struct FieldRule
{
  const char* field;
  int least;
  // The values besides least or more: -1, or 0 for the security level.
  int besides;
  const char* allowed;
  // Whether a value outside the rule is refused where it is set. A security level is
  // not: the backends round any level up to one they provide (a negative level or 100
  // to 128 on SEAL), and only "not set" stops a context's init, through assertComplete.
  bool refused = true;
};

const FieldRule FIELD_RULES[] = {
    {"numSlots", 1, -1, "-1 (not set) or an integer of 1 or more"},
    {"multiplicationDepth", 0, -1, "-1 (not set) or an integer of 0 or more"},
    {"fractionalPartPrecision", 1, -1, "-1 (not set) or an integer of 1 or more"},
    {"integerPartPrecision", 0, -1, "-1 (not set) or an integer of 0 or more"},
    {"plaintextModulus", 1, -1, "-1 (not set) or an integer of 1 or more"},
    {"securityLevel", 128, 0, "0 (insecure) or an integer of 128 or more", false},
    {"defaultDeviceId", 0, -1, "-1 or an integer of 0 or more"},
};

const FieldRule& ruleOf(const std::string& field)
{
  for (const FieldRule& rule : FIELD_RULES)
    if (field == rule.field)
      return rule;
  always_assert_fail("a rule for every integer field", __FILE__, __LINE__, __func__,
                     "no rule for the requirement's field " + field);
}

} // namespace

int HeConfigRequirement::checkedField(const std::string& field, int value)
{
  const FieldRule& rule = ruleOf(field);
  if (rule.refused && value < rule.least && value != rule.besides)
    throw std::invalid_argument("The requirement's " + callName(field) + " is " +
                                std::to_string(value) + ": it takes " + rule.allowed);
  return value;
}

void HeConfigRequirement::assertComplete() const
{
  // Reached from user code (an init with a field left out), so a sentence, not an
  // assertion: the field, its value and what it takes.
  const std::pair<const char*, int> fields[] = {{"securityLevel", securityLevel},
                                                {"numSlots", numSlots},
                                                {"multiplicationDepth", multiplicationDepth},
                                                {"fractionalPartPrecision", fractionalPartPrecision},
                                                {"integerPartPrecision", integerPartPrecision}};
  for (const auto& [name, value] : fields)
    if (value == -1) {
      const FieldRule& rule = ruleOf(name);
      const std::string least = std::to_string(rule.least) + " or more";
      throw std::invalid_argument(std::string("The requirement's ") + callName(name) +
                                  " is -1 (not set): set it to " +
                                  (rule.besides == 0 ? "0 (insecure) or " + least : least));
    }
}

void HeConfigRequirement::checkValues() const
{
  // A backend refuses a slot count or depth it cannot provide in its own words; what
  // no backend takes is refused here, alike for all (a simulator would take a negative
  // precision or a modulus that CKKS ignores without a word).
  const std::pair<const char*, int> fields[] = {
      {"numSlots", numSlots},
      {"multiplicationDepth", multiplicationDepth},
      {"fractionalPartPrecision", fractionalPartPrecision},
      {"integerPartPrecision", integerPartPrecision},
      {"plaintextModulus", plaintextModulus},
      {"securityLevel", securityLevel},
      {"defaultDeviceId", defaultDeviceId}};
  for (const auto& [name, value] : fields)
    checkedField(name, value);
}

std::streamoff HeConfigRequirement::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, numSlots);
  BinIoUtils::writeInt32(out, multiplicationDepth);
  BinIoUtils::writeInt32(out, fractionalPartPrecision);
  BinIoUtils::writeInt32(out, integerPartPrecision);
  BinIoUtils::writeInt32(out, securityLevel);
  BinIoUtils::writeBool(out, bootstrappable);
  BinIoUtils::writeBool(out, automaticBootstrapping);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(defaultDevice));
  BinIoUtils::writeInt32(out, defaultDeviceId);
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
  BinIoUtils::writeBool(out, bootstrapConfig.has_value());
  if (bootstrapConfig)
    bootstrapConfig->save(out);
  BinIoUtils::writeBool(out, multiPartyConfig.has_value());
  if (multiPartyConfig)
    multiPartyConfig->save(out);
  publicFunctions.save(out);
  BinIoUtils::checkStream(out, "HeConfigRequirement::save");
  return out.tellp() - start;
}

std::streamoff HeConfigRequirement::load(std::istream& in)
{
  std::streampos start = in.tellg();
  // Everything is read into a copy: a refused stream leaves this object as it
  // was, and the plaintext modulus, which the stream does not hold, is kept.
  HeConfigRequirement r(*this);
  r.numSlots = BinIoUtils::readInt32(in);
  r.multiplicationDepth = BinIoUtils::readInt32(in);
  r.fractionalPartPrecision = BinIoUtils::readInt32(in);
  r.integerPartPrecision = BinIoUtils::readInt32(in);
  r.securityLevel = BinIoUtils::readInt32(in);
  r.bootstrappable = BinIoUtils::readBool(in);
  r.automaticBootstrapping = BinIoUtils::readBool(in);
  int32_t device = BinIoUtils::readInt32(in);
  r.defaultDeviceId = BinIoUtils::readInt32(in);
  r.hybridDeviceUtilization = BinIoUtils::readBool(in);
  BinIoUtils::checkStream(in, "HeConfigRequirement::load");
  if (device != DEVICE_CPU && device != DEVICE_GPU)
    throw std::runtime_error("HeConfigRequirement::load: invalid device type " +
                             std::to_string(device) + " in the stream");
  r.defaultDevice = static_cast<DeviceType>(device);

  bool hasBootstrapConfig = BinIoUtils::readBool(in);
  BinIoUtils::checkStream(in, "HeConfigRequirement::load");
  r.bootstrapConfig.reset();
  if (hasBootstrapConfig) {
    r.bootstrapConfig.emplace();
    r.bootstrapConfig->load(in);
  }
  bool hasMultiPartyConfig = BinIoUtils::readBool(in);
  BinIoUtils::checkStream(in, "HeConfigRequirement::load");
  r.multiPartyConfig.reset();
  if (hasMultiPartyConfig) {
    r.multiPartyConfig.emplace();
    r.multiPartyConfig->load(in);
  }
  r.publicFunctions.loadSaved(in, "public functions");
  BinIoUtils::checkStream(in, "HeConfigRequirement::load");
  checkPublicFunctionTypes(r.publicFunctions);

  *this = std::move(r);
  // A last line without its line break leaves the stream at its end, where
  // tellg would fail; the position is still well defined.
  if (in.eof()) {
    in.clear(in.rdstate() & ~std::ios::eofbit);
    std::streampos end = in.tellg();
    in.setstate(std::ios::eofbit);
    return end - start;
  }
  return in.tellg() - start;
}

void HeConfigRequirement::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setInt(prefix + "security_level", securityLevel);
  jw.setInt(prefix + "integer_part_precision", integerPartPrecision);
  jw.setInt(prefix + "fractional_part_precision", fractionalPartPrecision);
  jw.setInt(prefix + "num_slots", numSlots);
  jw.setInt(prefix + "multiplication_depth", multiplicationDepth);
  jw.setBool(prefix + "bootstrappable", bootstrappable);
  jw.setBool(prefix + "automatic_bootstrapping", automaticBootstrapping);
  // The nested configurations sit under fixed prefixes, without the caller's:
  // saved profiles rely on finding them there.
  jw.setBool(prefix + "bootstrap_config.exists", bootstrapConfig.has_value());
  if (bootstrapConfig)
    bootstrapConfig->toJson(jw, "bootstrap_config.");
  jw.setBool(prefix + "multi_party_config.exists", multiPartyConfig.has_value());
  if (multiPartyConfig)
    multiPartyConfig->toJson(jw, "multi_party_config.");
  publicFunctions.toJson(jw, "public_functions.");
}

void HeConfigRequirement::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  HeConfigRequirement r(*this);
  r.securityLevel = jw.getInt(prefix + "security_level");
  r.integerPartPrecision = jw.getInt(prefix + "integer_part_precision");
  r.fractionalPartPrecision = jw.getInt(prefix + "fractional_part_precision");
  r.numSlots = jw.getInt(prefix + "num_slots");
  r.multiplicationDepth = jw.getInt(prefix + "multiplication_depth");
  r.bootstrappable = jw.getBool(prefix + "bootstrappable");
  r.automaticBootstrapping = jw.getBool(prefix + "automatic_bootstrapping");
  r.bootstrapConfig.reset();
  if (jw.getBool(prefix + "bootstrap_config.exists")) {
    r.bootstrapConfig.emplace();
    r.bootstrapConfig->fromJson(jw, "bootstrap_config.");
  }
  r.multiPartyConfig.reset();
  if (jw.getBool(prefix + "multi_party_config.exists")) {
    r.multiPartyConfig.emplace();
    r.multiPartyConfig->fromJson(jw, "multi_party_config.");
  }
  r.publicFunctions.fromJson(jw, "public_functions.");
  *this = std::move(r);
}

int HeConfigRequirement::getNumRotationKeys() const
{
  switch (publicFunctions.rotate()) {
  case CUSTOM_ROTATIONS:
    return static_cast<int>(publicFunctions.getRotationSteps().size());
  case DEFAULT_ROTATIONS: {
    if (numSlots <= 0)
      throw std::runtime_error(
          "HeConfigRequirement::getNumRotationKeys: the number of slots must be positive "
          "to count the default rotation keys, but it is " +
          std::to_string(numSlots));
    // A single slot has no rotation at all; the formula alone would give -1.
    int count = static_cast<int>(2 * std::log2(static_cast<double>(numSlots)) - 1);
    return std::max(count, 0);
  }
  case NO_ROTATIONS:
    return 0;
  default:
    throw std::runtime_error("Unknown rotation policy");
  }
}

void HeConfigRequirement::debugPrint(const std::string& title, Verbosity verbosity,
                                     std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "HeConfigRequirement", title);
    out << std::endl;
  }
  out << "He configuration requirement:" << std::endl;
  // A context of level 0 must never pass for a secure one in a log or a report.
  out << "Security level: " << securityLevel << (securityLevel == 0 ? " (insecure)" : "")
      << std::endl;
  out << "Integer part precision: " << integerPartPrecision << std::endl;
  out << "Fractional part precision: " << fractionalPartPrecision << std::endl;
  out << "Number of slots: " << numSlots << std::endl;
  out << "Multiplication depth: " << multiplicationDepth << std::endl;
  out << "Bootstrappable: " << trueFalse(bootstrappable) << std::endl;
  out << "Automatic bootstrapping: " << trueFalse(automaticBootstrapping) << std::endl;
  if (multiPartyConfig) {
    out << "Multi-Party: True" << std::endl;
    multiPartyConfig->debugPrint("", verbosity, out);
  }
  RotationSetType rotate = publicFunctions.rotate();
  switch (rotate) {
  case CUSTOM_ROTATIONS: {
    std::vector<int> steps = publicFunctions.getRotationSteps();
    out << "Rotation keys policy: custom, " << steps.size() << " keys required:" << std::endl;
    out << steps << std::endl;
    break;
  }
  case DEFAULT_ROTATIONS:
    out << "Rotation keys policy: default rotation keys" << std::endl;
    break;
  case NO_ROTATIONS:
    out << "Rotation keys policy: no rotation keys" << std::endl;
    break;
  default:
    throw std::runtime_error("Invalid rotation type: " + std::to_string(static_cast<int>(rotate)));
  }
  if (publicFunctions.hierarchicalKeys()) {
    std::vector<int> small = publicFunctions.getHierarchicalSmallRotSteps();
    std::vector<int> large = publicFunctions.getHierarchicalLargeRotSteps();
    out << "Using hierarchical rotation keys, " << small.size() << " level-0 keys:" << std::endl;
    out << small << ", " << large.size() << " level-1 keys:" << std::endl;
    out << large << std::endl;
  }
}

bool operator==(const HeConfigRequirement& a, const HeConfigRequirement& b)
{
  if (a.numSlots != b.numSlots || a.multiplicationDepth != b.multiplicationDepth ||
      a.fractionalPartPrecision != b.fractionalPartPrecision ||
      a.integerPartPrecision != b.integerPartPrecision || a.securityLevel != b.securityLevel ||
      a.bootstrappable != b.bootstrappable ||
      a.automaticBootstrapping != b.automaticBootstrapping)
    return false;
  if (a.bootstrapConfig.has_value() != b.bootstrapConfig.has_value())
    return false;
  if (a.bootstrapConfig && *a.bootstrapConfig != *b.bootstrapConfig)
    return false;
  if (a.multiPartyConfig.has_value() != b.multiPartyConfig.has_value())
    return false;
  if (a.multiPartyConfig && *a.multiPartyConfig != *b.multiPartyConfig)
    return false;
  return a.publicFunctions == b.publicFunctions;
}

bool operator!=(const HeConfigRequirement& a, const HeConfigRequirement& b)
{
  return !(a == b);
}

} // namespace norvanta
