/*
 * Builds one fixed profile that the binary and text form tests save, load and compare.
 */
#pragma once

#include "norvanta/ai/HeProfile.h"
#include "base/TestHelpers.h"

#include <sstream>
#include <string>

namespace norvanta::testutil {

// A profile with every field away from its default.
inline HeProfile configuredProfile()
{
  HeProfile p;
  p.heConfReq = HeConfigRequirement::insecure(256, 6, 35, 9);
  p.measures.predictCpuTime = 8000000;
  p.measures.fitCpuTime = 9000000;
  p.measures.latency = 120;
  p.measures.usedRotations = {1, 2, 4};
  p.contextName = "SEAL_CKKS";
  p.fitMode = true;
  TTShape layout;
  // The text form drops the original sizes 10, 3 and 1 and keeps the tile sizes 16, 4 and 4.
  layout.addDim(TTDim(10, 16));
  layout.addDim(TTDim(3, 4));
  layout.addDim(TTDim(1, 4, 4));
  p.tileLayout = layout;
  // The saved-form tests search the bytes for this string to forge the length before it, so change
  // both together.
  p.modeName = "mode-a";
  p.optimalBatchSize = 16;
  p.isModelEncrypted = false;
  p.circuitOptimization = true;
  p.circuitSchedulingStrategy = "greedy";
  p.circuitNumThreads = 3;
  // This is 1073741824, which still fits the int32 range that saving demands.
  p.circuitMemoryLimit = 1 << 30;
  p.circuitGpuWorkers = 2;
  p.circuitGpuMemoryLimit = 1 << 20;
  p.lazyMode = LAZY_ENCODING;
  p.lazyLoadDir = "lazy-dir";
  p.baseChainIndex = 5;
  p.useAesInputs = true;
  p.useGenericPackingInputs = true;
  p.optimizedDevice = DEVICE_GPU;
  p.hybridDeviceUtilization = true;
  return p;
}

} // namespace norvanta::testutil
