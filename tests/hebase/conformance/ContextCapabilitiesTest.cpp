/*
 * Checks which optional capabilities a context hands out through the HeContext interface, where a
 * null pointer means that the capability is absent. Four kinds of context are set up from one
 * requirement and compared with a table of expected answers. The counter and the recorder are then
 * used through the returned pointers, to show that they act on the context they came from.
 */
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/hebase/CircuitRecorder.h"
#include "norvanta/hebase/DebugPartner.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/OperationCounter.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/mockup/DebugContext.h"

#include <gtest/gtest.h>

#include <string>

using namespace norvanta;

// Code above the HE layer asks a context for what it can do instead of testing its
// class: every simulation counts, only the recording context records, only the
// debugging context has a partner.
TEST(ContextCapabilitiesTest, EachSimulationOffersItsCapabilitiesThroughTheContext)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(8, 5, 40, 10);
  auto mockupCtx = HeContext::create("Mockup_Mockup", req);
  auto second = HeContext::create("Mockup_Mockup", req);
  EmptyContext empty;
  empty.init(req);
  CircuitContext recording;
  recording.init(req);
  // The pair is built on the two contexts above, so they are declared first and outlive it.
  DebugContext debug(*mockupCtx, *second);
  const struct
  {
    std::string name;
    const HeContext& he;
    bool counts;
    bool records;
    bool pairs;
  } cases[] = {
      {"Mockup", *mockupCtx, true, false, false},
      {"Empty", empty, true, false, false},
      {"Circuit", recording, true, true, false},
      {"Debug", debug, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.he.getOperationCounter() != nullptr, c.counts);
    EXPECT_EQ(c.he.getCircuitRecorder() != nullptr, c.records);
    EXPECT_EQ(c.he.getDebugPartner() != nullptr, c.pairs);
  }

  empty.startOperationCountTrack();
  // A single call adds its last argument, 4, to the count, which is why 4 is expected below and
  // not 1.
  empty.getOperationCounter()->increaseOpCounter(RunStats::C_SAVE, 3, DEVICE_CPU, 4);
  EXPECT_EQ(empty.getRunStats()->getOperationCount(RunStats::C_SAVE), 4);

  const CircuitRecorder& recorder = *recording.getCircuitRecorder();
  // Compares addresses: the recorder has to expose the context's own circuit, not an equal copy.
  EXPECT_EQ(&recorder.getRecordedCircuit(), &recording.getCircuit());
  // Each allocation advances the id by one, even through a const recorder.
  const int id = recorder.allocateTensorId();
  EXPECT_EQ(recorder.allocateTensorId(), id + 1);
}
