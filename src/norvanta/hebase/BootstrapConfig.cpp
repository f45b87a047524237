/*
 * Stores, restores and compares bootstrapping options. The forms cover different sets of fields:
 * the binary form leaves out useScaleCorrectionFactors, JSON carries only the two chain indexes,
 * while the signature and equality take in every field. A new field therefore has to be added by
 * hand to each form that should carry it, and at the same position in save and load, since the
 * stream holds no field tags. Both readers change the object only after all their values have been
 * read.
 */
#include "norvanta/hebase/BootstrapConfig.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/JsonWrapper.h"

#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// Takes an int so that load can test a raw stream value before casting it; nullptr marks a value
// outside the enumeration, and both callers turn that into an exception.
const char* verbosityName(int v)
{
  switch (v) {
  case VERBOSITY_NONE:
    return "VERBOSITY_NONE";
  case VERBOSITY_LOW:
    return "VERBOSITY_LOW";
  case VERBOSITY_REGULAR:
    return "VERBOSITY_REGULAR";
  case VERBOSITY_DETAILED:
    return "VERBOSITY_DETAILED";
  case VERBOSITY_EXTRA_DETAILED:
    return "VERBOSITY_EXTRA_DETAILED";
  default:
    return nullptr;
  }
}

} // namespace

BootstrapConfig::~BootstrapConfig() = default;

std::streamoff BootstrapConfig::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  // Five int32 fields of 4 bytes and nine bools of 1 byte give 5 * 4 + 9 = 29 bytes. load must
  // read them in exactly this order.
  BinIoUtils::writeInt32(out, nT);
  BinIoUtils::writeBool(out, supportComplexData);
  BinIoUtils::writeBool(out, duplicateRealInput);
  BinIoUtils::writeInt32(out, targetChainIndex);
  BinIoUtils::writeInt32(out, minChainIndexForBootstrapping);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(verbose));
  // Load before store: the stored order differs from the declaration order.
  BinIoUtils::writeBool(out, loadEncMatrices);
  BinIoUtils::writeBool(out, storeEncMatrices);
  BinIoUtils::writeBool(out, useSlot2CoefFft);
  BinIoUtils::writeBool(out, useCoef2SlotFft);
  BinIoUtils::writeBool(out, adjustScaleInMod);
  BinIoUtils::writeBool(out, useMockSin);
  BinIoUtils::writeBool(out, useMockMod);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(range));
  BinIoUtils::checkStream(out, "BootstrapConfig::save");
  return out.tellp() - start;
}

std::streamoff BootstrapConfig::load(std::istream& in)
{
  std::streampos start = in.tellg();
  // Read into a copy so that a refused stream leaves this object untouched.
  BootstrapConfig c(*this);
  c.nT = BinIoUtils::readInt32(in);
  c.supportComplexData = BinIoUtils::readBool(in);
  c.duplicateRealInput = BinIoUtils::readBool(in);
  c.targetChainIndex = BinIoUtils::readInt32(in);
  c.minChainIndexForBootstrapping = BinIoUtils::readInt32(in);
  // Kept as a plain integer, like the range below, until it is known to name an enumerator.
  int32_t verboseValue = BinIoUtils::readInt32(in);
  c.loadEncMatrices = BinIoUtils::readBool(in);
  c.storeEncMatrices = BinIoUtils::readBool(in);
  c.useSlot2CoefFft = BinIoUtils::readBool(in);
  c.useCoef2SlotFft = BinIoUtils::readBool(in);
  c.adjustScaleInMod = BinIoUtils::readBool(in);
  c.useMockSin = BinIoUtils::readBool(in);
  c.useMockMod = BinIoUtils::readBool(in);
  int32_t rangeValue = BinIoUtils::readInt32(in);
  // A short read is reported here, before the values it left behind are judged below.
  BinIoUtils::checkStream(in, "BootstrapConfig::load");
  if (verbosityName(verboseValue) == nullptr)
    throw std::runtime_error("BootstrapConfig::load: invalid verbosity value " +
                             std::to_string(verboseValue) + " in the stream");
  // The value is read as signed, so four stored bytes of 0xFF arrive as -1 and need the lower
  // bound.
  if (rangeValue < 0 || rangeValue > static_cast<int32_t>(EXTENDED_RANGE))
    throw std::runtime_error("BootstrapConfig::load: invalid bootstrap range value " +
                             std::to_string(rangeValue) + " in the stream");
  c.verbose = static_cast<Verbosity>(verboseValue);
  c.range = static_cast<BootstrapRange>(rangeValue);
  *this = c;
  return in.tellg() - start;
}

void BootstrapConfig::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setInt(prefix + "target_chain_index", targetChainIndex);
  jw.setInt(prefix + "min_chain_index_for_bootstrapping", minChainIndexForBootstrapping);
}

void BootstrapConfig::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // Both getters run before either assignment: if the second one throws, targetChainIndex has not
  // changed yet.
  int target = jw.getInt(prefix + "target_chain_index");
  int minIndex = jw.getInt(prefix + "min_chain_index_for_bootstrapping");
  targetChainIndex = target;
  minChainIndexForBootstrapping = minIndex;
}

std::string BootstrapConfig::getSignature() const
{
  const char* verboseName = verbosityName(verbose);
  if (verboseName == nullptr)
    throw std::runtime_error("BootstrapConfig::getSignature: invalid verbosity value " +
                             std::to_string(static_cast<int>(verbose)));
  std::ostringstream out;
  // Bools print as 0 or 1 and the verbosity by name, so a default configuration gives
  // 1600-1-1VERBOSITY_NONE111101000 and a line break.
  out << nT << supportComplexData << duplicateRealInput << targetChainIndex
      << minChainIndexForBootstrapping << verboseName << loadEncMatrices
      << storeEncMatrices << useSlot2CoefFft << useCoef2SlotFft << adjustScaleInMod
      << useScaleCorrectionFactors << useMockSin << useMockMod << static_cast<int>(range)
      << "\n";
  return out.str();
}

bool operator==(const BootstrapConfig& a, const BootstrapConfig& b)
{
  // useScaleCorrectionFactors is compared but not saved, so a configuration loaded into a default
  // object equals the saved one only if that flag was true there.
  return a.nT == b.nT && a.supportComplexData == b.supportComplexData &&
         a.duplicateRealInput == b.duplicateRealInput &&
         a.targetChainIndex == b.targetChainIndex &&
         a.minChainIndexForBootstrapping == b.minChainIndexForBootstrapping &&
         a.verbose == b.verbose && a.storeEncMatrices == b.storeEncMatrices &&
         a.loadEncMatrices == b.loadEncMatrices && a.range == b.range &&
         a.useSlot2CoefFft == b.useSlot2CoefFft && a.useCoef2SlotFft == b.useCoef2SlotFft &&
         a.adjustScaleInMod == b.adjustScaleInMod &&
         a.useScaleCorrectionFactors == b.useScaleCorrectionFactors &&
         a.useMockSin == b.useMockSin && a.useMockMod == b.useMockMod;
}

bool operator!=(const BootstrapConfig& a, const BootstrapConfig& b)
{
  return !(a == b);
}

} // namespace norvanta
