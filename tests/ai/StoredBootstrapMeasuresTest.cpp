// The optimiser prices a bootstrappable profile by its backend's stored measures: one
// bootstrap at the chain index it yields (where the operation-counting context counts
// it), the context with its bootstrapping keys, and a rotation key. For each slot
// count at which the search would make a bootstrappable requirement of the given
// precisions, the stored measures hold those keys, but for the parameter sets left out
// for the memory they take.

#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/RunStats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace norvanta;

namespace {

struct Case
{
  const char* backend;
  int fractional;
  int integer;
  int securityLevel;
  /// Slot counts whose bootstrappable set the measures leave out for the memory it
  /// takes (the comment of each case gives the figures).
  std::set<int> unpriced;
};

// The requirement the search makes for a bootstrappable profile of `slots` slots, or
// none where it would not try one.
std::optional<HeConfigRequirement> searchRequirement(const HeContext& he, const Case& c, int slots)
{
  HeConfigRequirement r = c.securityLevel != 0
                              ? HeConfigRequirement(slots, 100, c.fractional, c.integer, c.securityLevel)
                              : HeConfigRequirement::insecure(slots, 100, c.fractional, c.integer);
  r.bootstrappable = true;
  r.automaticBootstrapping = true;
  r.multiplicationDepth = -1;
  r.multiplicationDepth = he.getBestFeasibleMulDepth(r);
  if (r.multiplicationDepth <= 0 || !he.isConfigRequirementFeasible(r))
    return std::nullopt;
  r.bootstrapConfig = he.getBootstrapChainIndexes(r);
  return r;
}

} // namespace

TEST(StoredBootstrapMeasuresTest, TheSearchFindsABootstrapPriceWhereItCanBootstrap)
{
  const Case cases[] = {
      // Lattigo's bootstrappable sets of 2^15 slots are measured one process at a
      // time (about 17 GB each).
      {"Lattigo_CKKS", 36, 10, 128, {}},
      {"Lattigo_CKKS", 30, 10, 128, {}},
      // At security level 0 also its insecure sets for tests, of 2048 and 4096 slots.
      {"Lattigo_CKKS", 31, 10, 0, {}},
      {"Lattigo_CKKS", 30, 10, 0, {}},
      // SEAL bootstraps below 2^15 slots only at security level 0, at depth 30 for every
      // precision; a bootstrap there peaked at 7.6 GB at 2048 slots, growing 2.3 times a
      // doubling: 18 GB and more from 4096 slots on.
      {"SEAL_CKKS", 36, 10, 0, {4096, 8192, 16384}},
      // OpenFHE bootstraps at 45 fractional bits and more; measured up to 2048 slots at
      // security level 0 (1.4 GB there, growing as SEAL's), so that tests bootstrap there.
      {"OpenFHE_CKKS", 45, 10, 0, {4096, 8192, 16384, 32768, 65536}},
  };
  setenv("NORVANTA_RESOURCES_DIR", NORVANTA_SOURCE_DIR "/resources", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.backend) + " at " + std::to_string(c.fractional) + " bits");
    if (!HeContext::isRegisteredHeContext(c.backend))
      continue;
    const auto he = HeContext::create(std::vector<std::string>{c.backend});
    const std::map<std::string, int64_t> measures = he->getEstimatedMeasures();
    int priced = 0;
    for (int slots = he->getMinSupportedNumSlots(); slots <= he->getMaxSupportedNumSlots();
         slots *= 2) {
      const std::optional<HeConfigRequirement> r = searchRequirement(*he, c, slots);
      if (!r || c.unpriced.count(slots))
        continue;
      SCOPED_TRACE(slots);
      const int depth = r->multiplicationDepth;
      for (const std::string& key :
           {RunStats::getTimeKey(RunStats::BOOTSTRAP, r->bootstrapConfig->targetChainIndex, slots,
                                 DEVICE_CPU),
            RunStats::getSizeKey(RunStats::OBJ_CONTEXT_BS, depth, slots),
            RunStats::getSizeKey(RunStats::OBJ_ROTATION_KEY_BS, depth, slots)})
        EXPECT_TRUE(measures.count(key)) << "no stored measure " << key;
      ++priced;
    }
    std::printf("%s, %d fractional bits: %d bootstrappable slot counts priced\n", c.backend,
                c.fractional, priced);
  }
}

// The memory a thread computes in grows with the ring: at any depth, a lookup at twice
// the slots finds no smaller workspace. A figure measured beside a bootstrappable
// context's keys, where the heap already held freed memory, broke this at 2^15 slots.
TEST(StoredBootstrapMeasuresTest, AThreadsWorkspaceNeverShrinksWithTwiceTheSlots)
{
  setenv("NORVANTA_RESOURCES_DIR", NORVANTA_SOURCE_DIR "/resources", 1);
  for (const char* backend : {"Lattigo_CKKS", "SEAL_CKKS", "OpenFHE_CKKS"}) {
    if (!HeContext::isRegisteredHeContext(backend))
      continue;
    SCOPED_TRACE(backend);
    const auto he = HeContext::create(std::vector<std::string>{backend});
    const std::map<std::string, int64_t> measures = he->getEstimatedMeasures();
    const auto workspace = [&](int depth, int slots) -> std::optional<int64_t> {
      try {
        return RunStats::getObjectSize(measures, RunStats::OBJ_THREAD_WORKSPACE, depth, slots);
      } catch (const std::out_of_range&) {
        return std::nullopt;
      }
    };
    for (int slots = he->getMinSupportedNumSlots(); slots < he->getMaxSupportedNumSlots();
         slots *= 2)
      for (int depth = 0; depth <= RunStats::MAX_CHAIN_INDEX; ++depth) {
        const std::optional<int64_t> small = workspace(depth, slots);
        const std::optional<int64_t> large = workspace(depth, 2 * slots);
        if (small && large)
          EXPECT_GE(*large, *small) << "depth " << depth << ", " << slots << " and "
                                    << 2 * slots << " slots";
      }
  }
}
