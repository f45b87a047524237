/*
 * Builds the text key of an operation's measured time and looks it up, failing loudly on a missing
 * measure.
 */
#include "norvanta/hebase/HeOperations.h"

namespace norvanta {
namespace heop {

std::string timeKey(Counter c, int chainIndex, int slotCount, DeviceType device)
{
  // Slots come before the chain index, the reverse of the parameters: ADD_RAW, 3, 8192 on a GPU
  // gives "time_gpu.addRaw.8192.3".
  return std::string(device == DEVICE_GPU ? "time_gpu" : "time") + "." + counterText(c) + "." +
         std::to_string(slotCount) + "." + std::to_string(chainIndex);
}

int64_t measuredTime(const std::map<std::string, int64_t>& measures, Counter c, int chainIndex,
                     int slotCount, DeviceType device)
{
  const std::string key = timeKey(c, chainIndex, slotCount, device);
  auto it = measures.find(key);
  if (it == measures.end())
    throw std::runtime_error("RunStats::getOperationTime - key doesn't exists. Key: " + key);
  return it->second;
}

} // namespace heop
} // namespace norvanta
