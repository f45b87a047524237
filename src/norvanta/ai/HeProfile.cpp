#include "norvanta/ai/HeProfile.h"

#include "norvanta/hebase/MultiPartyConfig.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/utils/BinIoUtils.h"

#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace norvanta {

namespace {

constexpr int64_t MAX_STRING_LENGTH = 10240;

const bool registered = Saveable::registerLoaderNoContext<HeProfile>("HeProfile");

void checkFitsInt32(const char* field, int64_t value)
{
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw std::runtime_error(std::string("Cannot save HE profile: ") + field + " " +
                             std::to_string(value) +
                             " does not fit the 32-bit field of the saved form");
}

} // namespace

HeProfile::HeProfile() = default;

HeProfile::~HeProfile() = default;

int32_t HeProfile::getContextId() const { return -1; }

std::string HeProfile::getClassNameImpl() const { return "HeProfile"; }

void HeProfile::setNotSecure() { heConfReq.securityLevel = 0; }

void HeProfile::setNotSecureMockup()
{
  const std::string mockupName = MockupContext().getContextFileHeaderCode();
  setNotSecure();
  contextName = mockupName;
}

void HeProfile::setNoCircuitOptimization() { circuitOptimization = false; }

void HeProfile::setMultiPartyConfig(const MultiPartyConfig& config)
{
  heConfReq.multiPartyConfig = config;
}

double HeProfile::getOptimizationTargetValue(OPTIMIZATION_TARGET target) const
{
  double value = 0;
  if (target == SERVER_SIDE_CPU_PER_SAMPLE) {
    value = static_cast<double>(fitMode ? measures.fitCpuTime : measures.predictCpuTime);
    if (useAesInputs)
      value += static_cast<double>(measures.decryptAesInputCpuTime) +
               static_cast<double>(measures.packAesInputCpuTime);
    if (useGenericPackingInputs)
      value += static_cast<double>(measures.adjustGenericInputCpuTime);
  } else {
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

void HeProfile::saveImpl(std::ostream& out) const
{
  validateSavable();
  heConfReq.save(out);
  measures.save(out);
  BinIoUtils::writeString(out, contextName);
  BinIoUtils::writeBool(out, fitMode);
  tileLayout.save(out);
  BinIoUtils::writeString(out, modeName);
  BinIoUtils::writeDimInt(out, optimalBatchSize);
  BinIoUtils::writeBool(out, isModelEncrypted);
  BinIoUtils::writeBool(out, circuitOptimization);
  BinIoUtils::writeString(out, circuitSchedulingStrategy);
  BinIoUtils::writeInt32(out, circuitNumThreads);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(circuitMemoryLimit));
  BinIoUtils::writeInt32(out, circuitGpuWorkers);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(circuitGpuMemoryLimit));
  BinIoUtils::writeInt32(out, lazyMode);
  BinIoUtils::writeString(out, lazyLoadDir);
  BinIoUtils::writeInt32(out, baseChainIndex);
  BinIoUtils::writeBool(out, useAesInputs);
  BinIoUtils::writeBool(out, useGenericPackingInputs);
  BinIoUtils::writeInt32(out, optimizedDevice);
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
  BinIoUtils::checkStream(out, "HeProfile::saveImpl");
}

void HeProfile::loadImpl(std::istream& in)
{
  // Read into a fresh profile, committed only when the whole body was read.
  HeProfile loaded;
  loaded.heConfReq.load(in);
  loaded.measures.load(in);
  loaded.contextName = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  loaded.fitMode = BinIoUtils::readBool(in);
  loaded.tileLayout.load(in);
  loaded.modeName = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  loaded.optimalBatchSize = BinIoUtils::readDimInt(in);
  loaded.isModelEncrypted = BinIoUtils::readBool(in);
  loaded.circuitOptimization = BinIoUtils::readBool(in);
  loaded.circuitSchedulingStrategy = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  loaded.circuitNumThreads = BinIoUtils::readInt32(in);
  loaded.circuitMemoryLimit = BinIoUtils::readInt32(in);
  loaded.circuitGpuWorkers = BinIoUtils::readInt32(in);
  loaded.circuitGpuMemoryLimit = BinIoUtils::readInt32(in);
  loaded.lazyMode = static_cast<LazyMode>(BinIoUtils::readInt32Checked(in, NONE, LAZY_LOADING));
  loaded.lazyLoadDir = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  loaded.lazyLoadDirFromSavedData = true;
  loaded.baseChainIndex = BinIoUtils::readInt32(in);
  loaded.useAesInputs = BinIoUtils::readBool(in);
  loaded.useGenericPackingInputs = BinIoUtils::readBool(in);
  loaded.optimizedDevice =
      static_cast<DeviceType>(BinIoUtils::readInt32Checked(in, DEVICE_CPU, DEVICE_GPU));
  loaded.hybridDeviceUtilization = BinIoUtils::readBool(in);
  BinIoUtils::checkStream(in, "HeProfile::loadImpl");
  *this = std::move(loaded);
}

} // namespace norvanta
