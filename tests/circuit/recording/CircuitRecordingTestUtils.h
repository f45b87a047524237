#pragma once

// Helpers shared by the tests of the recording context and its evaluator.

#include "norvanta/circuit/Circuit.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/circuit/recording/CircuitCiphertext.h"
#include "norvanta/circuit/recording/CircuitContext.h"

#include <memory>
#include <sstream>
#include <string>

namespace norvanta::recordingtest {

// An initialised recording context; with a target chain index >= 0 it is
// bootstrappable to it.
inline std::shared_ptr<CircuitContext> makeContext(int slots, int depth, int target = -1)
{
  auto he = std::make_shared<CircuitContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  if (target >= 0) {
    req.bootstrappable = true;
    req.bootstrapConfig = BootstrapConfig();
    req.bootstrapConfig->targetChainIndex = target;
  }
  he->init(req);
  return he;
}

// The gate-list line of the recorded node `id`: "<gate> (<id>) [CI=<ci>]", its
// input ids and its parameter.
inline std::string node(const CircuitContext& he, uint64_t id)
{
  std::ostringstream out;
  he.getCircuit().getNodeById(id)->writeGateListString(out);
  return out.str();
}

// Whether a node of that id was recorded.
inline bool recorded(const CircuitContext& he, uint64_t id)
{
  try {
    he.getCircuit().getNodeById(id);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

inline uint64_t idOf(const CTile& c)
{
  return dynamic_cast<const CircuitCiphertext&>(c.getCiphertext()).getId();
}

// The id the circuit's counter hands out next; drawing it moves the counter, so
// a caller compares against the value plus one afterwards.
inline uint64_t peekNextId(const CircuitContext& he) { return he.allocateNodeId(); }

} // namespace norvanta::recordingtest
