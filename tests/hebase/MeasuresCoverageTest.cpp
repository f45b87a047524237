// Every context a backend can make is priced by measures of its own: its measures file
// holds the times of the operations it measures and the sizes of tiles, contexts and
// rotation keys at every slot count it offers and every chain index a context of that
// slot count can have at some security level, by the backend's own feasibility rules.

#include "norvanta/hebase/FeasibleDepths.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/RunStats.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

using namespace norvanta;

namespace {

// Operations a backend does not perform at a chain index, so that nothing prices them
// there, by backend and operation: the chain index and why.
struct NotPerformed
{
  const char* backend; // empty: every backend
  RunStats::OperationType op;
  int chainIndex;
  const char* why;
};

const NotPerformed notPerformed[] = {
    {"", RunStats::RESCALE_RAW, 0, "no prime is left below chain index 0"},
    {"SEAL_CKKS", RunStats::MULTIPLY_RAW, 0, "SEAL refuses products with no prime left to rescale"},
    {"SEAL_CKKS", RunStats::SQUARE_RAW, 0, "as multiplyRaw"},
    {"SEAL_CKKS", RunStats::MULTIPLY_PLAIN_RAW, 0, "as multiplyRaw"},
    {"SEAL_CKKS", RunStats::RELINEARIZE, 0, "no product to relinearise is made there"},
};

bool performed(const std::string& backend, RunStats::OperationType op, int chainIndex)
{
  for (const NotPerformed& n : notPerformed)
    if ((*n.backend == '\0' || backend == n.backend) && n.op == op && n.chainIndex == chainIndex)
      return false;
  return true;
}

// Slot counts whose deepest chains this machine could not measure: up to which chain
// index the file holds times and tile sizes there, the one depth whose context and
// rotation-key sizes it holds, and why. Compile estimates the rest from the nearest
// measured figure and names it in the profile.
struct MeasuredOnlyUpTo
{
  const char* backend;
  int slots;
  int chainIndex;
  const char* why;
};

const MeasuredOnlyUpTo measuredOnlyUpTo[] = {
    {"SEAL_CKKS", 16384, 19, "a context of 63 primes at ring 2^15 was killed at 22 GB of 24"},
    {"Lattigo_CKKS", 32768, 33, "the context and key sizes of its set of depth 33 alone"},
    {"OpenFHE_CKKS", 32768, -1, "ring 2^16 awaits a run alone on a machine of more memory"},
    {"OpenFHE_CKKS", 65536, -1, "as 32768 slots, at ring 2^17"},
};

const MeasuredOnlyUpTo* measuredOnly(const std::string& backend, int slots)
{
  for (const MeasuredOnlyUpTo& m : measuredOnlyUpTo)
    if (backend == m.backend && slots == m.slots)
      return &m;
  return nullptr;
}

// The operations whose times the file holds anywhere: those the backend measures. A
// bootstrap is measured where the machine holds its keys; elsewhere the optimiser
// estimates its time from the nearest one measured, and the profile says so.
std::set<RunStats::OperationType> measuredOperations(const std::map<std::string, int64_t>& m)
{
  std::set<RunStats::OperationType> res;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op) {
    const auto o = RunStats::OperationType(op);
    if (o == RunStats::BOOTSTRAP || o == RunStats::BOOTSTRAP_REAL)
      continue;
    const std::string prefix = "time." + RunStats::operationTypeStrs[static_cast<size_t>(op)] + ".";
    auto it = m.lower_bound(prefix);
    if (it != m.end() && it->first.rfind(prefix, 0) == 0)
      res.insert(o);
  }
  return res;
}

} // namespace

TEST(MeasuresCoverage, EveryChainEachBackendOffersIsMeasured)
{
  int backends = 0;
  for (const auto& [name, prototype] : HeContext::getRegisteredHeContextMap()) {
    const std::shared_ptr<HeContext> he = prototype->clone();
    std::map<std::string, int64_t> m;
    try {
      m = he->getEstimatedMeasures();
    } catch (const std::runtime_error&) {
      continue; // a backend the optimiser does not price (BGV)
    }
    if (m.empty())
      continue; // a simulator: it takes the measures of the backend it imitates
    ++backends;
    const std::set<RunStats::OperationType> ops = measuredOperations(m);
    EXPECT_GE(ops.size(), 15u) << name;
    std::vector<std::string> missing;
    int chains = 0;
    for (int slots = he->getMinSupportedNumSlots(); slots <= he->getMaxSupportedNumSlots();
         slots *= 2) {
      const MeasuredOnlyUpTo* only = measuredOnly(name, slots);
      const int deepest =
          only ? only->chainIndex : FeasibleDepths::deepest(*he, slots);
      for (int c = 0; c <= deepest; ++c, ++chains) {
        std::vector<std::string> keys;
        for (RunStats::OperationType op : ops)
          if (performed(name, op, c))
            keys.push_back(RunStats::getTimeKey(op, c, slots, DEVICE_CPU));
        for (RunStats::ObjectType t : {RunStats::OBJ_CTILE, RunStats::OBJ_PTILE})
          keys.push_back(RunStats::getSizeKey(t, c, slots));
        if (!only || c == only->chainIndex)
          for (RunStats::ObjectType t : {RunStats::OBJ_CONTEXT, RunStats::OBJ_ROTATION_KEY})
            keys.push_back(RunStats::getSizeKey(t, c, slots));
        for (const std::string& k : keys) {
          auto it = m.find(k);
          if (it == m.end() || it->second <= 0)
            missing.push_back(k);
        }
      }
    }
    EXPECT_GT(chains, 0) << name;
    std::string listed;
    for (size_t i = 0; i < missing.size() && i < 20; ++i)
      listed += " " + missing[i];
    EXPECT_TRUE(missing.empty()) << name << ": " << missing.size()
                                 << " measures missing (bench/write_*_measures.sh writes them), "
                                    "among them:"
                                 << listed;
  }
  if (backends == 0)
    GTEST_SKIP() << "no backend in this build prices its contexts by measures";
}

TEST(MeasuresCoverage, DeepestChainsFollowTheBackendsLimits)
{
  // The largest number of primes each library takes, less the first and the key's.
  const std::map<std::string, int> deepestAtLevelZero = {
      {"SEAL_CKKS", 62}, {"OpenFHE_CKKS", 49}, {"Lattigo_CKKS", 33}};
  for (const auto& [name, depth] : deepestAtLevelZero) {
    if (!HeContext::isRegisteredHeContext(name))
      continue;
    const std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext(name);
    EXPECT_EQ(FeasibleDepths::deepest(*he, 4096, 0), depth) << name;
    // Security takes bits away: never deeper, and at 128 bits feasible with the default
    // precisions (10 integer and 36 fractional bits) only as deep as the bound allows.
    EXPECT_LE(FeasibleDepths::deepest(*he, 4096, 128), depth) << name;
    EXPECT_LT(FeasibleDepths::deepest(*he, 512, 256), FeasibleDepths::deepest(*he, 4096, 128))
        << name;
  }
  if (HeContext::isRegisteredHeContext("SEAL_CKKS")) {
    const std::shared_ptr<HeContext> seal = HeContext::getRegisteredHeContext("SEAL_CKKS");
    // 881 bits at degree 2^15: 36-bit primes reach depth 21 with 10 integer bits.
    const auto r = FeasibleDepths::typical(*seal, 16384, 21, 36, 10);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->securityLevel, 128);
    EXPECT_EQ(r->fractionalPartPrecision, 36);
    // A bit less of precision keeps the security level one step deeper; no precision
    // does far beyond.
    const auto deeper = FeasibleDepths::typical(*seal, 16384, 22, 36, 10);
    EXPECT_EQ(deeper->securityLevel, 128);
    EXPECT_EQ(deeper->fractionalPartPrecision, 35);
    EXPECT_EQ(FeasibleDepths::typical(*seal, 16384, 60, 36, 10)->securityLevel, 0);
  }
}
