/*
 * Forwards grouping and era hints to the circuit being recorded. Each hint first looks up the
 * context's recorder and does nothing when there is none, so callers need no check of their own.
 */
#include "norvanta/circuit/SchedulerHints.h"

#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/EraInfo.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/CircuitRecorder.h"

#include <memory>

namespace norvanta {
namespace circuit {

namespace {

// The recording context's circuit, or none for a context that does not record.
Circuit* recordedCircuit(const HeContext& he)
{
  const CircuitRecorder* recorder = he.getCircuitRecorder();
  return recorder != nullptr ? &recorder->getRecordedCircuit() : nullptr;
}

} // namespace

const std::string SchedulerHints::EMBARRASSINGLY_PARALLEL = "embarrassingly parallel";

void SchedulerHints::startBlock(const HeContext& he, const std::string& name, bool unique)
{
  if (Circuit* c = recordedCircuit(he))
    c->startGroup(name, unique);
}

void SchedulerHints::endBlock(const HeContext& he, const std::string& name)
{
  if (Circuit* c = recordedCircuit(he))
    c->endGroup(name);
}

bool SchedulerHints::isBlock(const std::string& groupName, const std::string& blockType)
{
  // compare() clamps to the length of groupName, so a shorter name simply differs. The match on
  // the beginning lets numbered groups count: "embarrassingly parallel #2" is a block of type
  // "embarrassingly parallel".
  return groupName.compare(0, blockType.size(), blockType) == 0 &&
         groupName.size() >= blockType.size();
}

void SchedulerHints::startEra(const HeContext& he, const EraInfo& era)
{
  if (Circuit* c = recordedCircuit(he))
    c->addEra(std::make_shared<EraInfo>(era));
}

} // namespace circuit
} // namespace norvanta
