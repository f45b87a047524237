#pragma once

#include <cstdint>

namespace norvanta {

/// What the profile search minimises.
enum OPTIMIZATION_TARGET : int32_t
{
  /// CPU time per sample of fit or predict; the only target of a model in fit mode.
  SERVER_SIDE_CPU_PER_SAMPLE = 0,
  /// CPU time per sample of encrypting inputs and decrypting outputs.
  CLIENT_SIDE_CPU_PER_SAMPLE = 1,
  /// End-to-end latency per sample (client, server and communication, without model
  /// and context initialisation); needs the system specification.
  END_TO_END_LATENCY_PER_SAMPLE = 2
};

} // namespace norvanta
