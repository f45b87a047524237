#pragma once

// Hierarchical bootstrapping under real keys, as a table over its two sets: every case
// runs on the insecure set for tests in the test command (LattigoHierarchicalBootstrapTest.cpp:
// the chain on the ring 2^12, keys in seconds), and on the secure set with the long tests
// (heavy/LattigoHierarchicalBootstrapTest.cpp, NORVANTA_TEST_LONG=1: the ring 2^16, whose
// keys take tens of GB; each key of the bootstrapping chain has 25 rows, about 680 MB).

#include "hebase/lattigo/LattigoTestSets.h"
#include "hebase/lattigo/LattigoTestUtils.h"

#include "base/ScratchDir.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace norvanta::lattigotest {

/// One set of hierarchical bootstrapping the cases run on.
struct HierarchicalBootstrapSet
{
  std::string name;
  /// The requirement's slot count (twice the context's) and security level.
  int numSlots, securityLevel;
  /// The peak memory of the case that saves and loads the keys, and of the one that
  /// derives and bootstraps, in GB.
  double savedGb, derivedGb;
  /// The largest error of a bootstrap of reals in [-1, 1]; 0 for the error the context
  /// states for the set.
  double maxError;
  /// What the case takes on the secure set, for its skip without the long tests; empty
  /// for the insecure set, which always runs.
  std::string takes;

  int slots() const { return numSlots / 2; }

  /// Only the large key of step 1 beside the bootstrapping sets, which alone take
  /// most of the memory (the small keys, the large ones, the switching keys).
  HeConfigRequirement requirement() const
  {
    HeConfigRequirement r = req(numSlots, 20, 40, 20, securityLevel, CUSTOM_ROTATIONS, {1});
    r.bootstrappable = true;
    r.publicFunctions.setBool("hierarchicalKeys", true);
    r.publicFunctions.parse("hierarchicalLargeRotSteps", "[1]");
    return r;
  }
};

inline std::ostream& operator<<(std::ostream& out, const HierarchicalBootstrapSet& s)
{
  return out << s.name;
}

/// The chain on the ring 2^12: 2048 slots in the context, 4096 in the requirement.
/// Measured here at a load of 25 on 8 cores: keys 5 s; saved and loaded 16 s at a peak
/// of 3.0 GB; derived (44 s, 21 large steps for 18 keys) and bootstrapped 54 s at 2.0 GB.
inline HierarchicalBootstrapSet toyHierarchicalSet()
{
  return {"HierarchicalN12", 4096, 0, 3.5, 2.5, 0, ""};
}

/// The ring 2^16: the bootstrapping sets alone take about 20 GB, their saved copy as
/// much again; derived, 50 small keys and 11 large ones. Its stated error is lattigo's
/// published figure, not measured here: the case holds it to 1e-3.
inline HierarchicalBootstrapSet secureHierarchicalSet()
{
  return {"HierarchicalN16", 65536, 128, 45, 50, 1e-3, "minutes of keys and 45 to 50 GB"};
}

class LattigoHierarchicalBootstrap : public testing::TestWithParam<HierarchicalBootstrapSet>
{
};

TEST_P(LattigoHierarchicalBootstrap, InitSaveAndLoadBeforeDerivation)
{
  const HierarchicalBootstrapSet& set = GetParam();
  NORVANTA_LONG_SET(set);
  NORVANTA_NEED_GB(set.savedGb); // the keys, and their saved copy
  auto he = makeContext(set.requirement());
  EXPECT_EQ(he->getHeConfigRequirement().numSlots, set.numSlots);
  EXPECT_EQ(he->slotCount(), set.slots());
  EXPECT_EQ(he->getSecurityLevel(), set.securityLevel);
  EXPECT_EQ(he->getTopChainIndex(), 24);
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 9);
  EXPECT_TRUE(he->getBootstrappingKey().isNull());
  std::ostringstream signature;
  he->printSignature(signature);
  EXPECT_EQ(signature.str().find("(insecure)") != std::string::npos, set.securityLevel == 0)
      << signature.str();
  CTile x = encrypt(*he, values(set.slots(), 0.5), 1);
  std::string message = testutil::errorOf<std::runtime_error>([&] { x.bootstrap(); });
  EXPECT_NE(message.find("cannot bootstrap yet"), std::string::npos) << message;

  // Through a file: a copy in memory would add the keys' size to the peak.
  testutil::ScratchDir dir(false);
  he->saveToFile(dir.file("context.bin"));
  LattigoContext loaded;
  loaded.loadFromFile(dir.file("context.bin"));
  EXPECT_TRUE(loaded.getBootstrappingKey().isNull());
  EXPECT_FALSE(loaded.getBootstrapRotationKeys().isNull());
  EXPECT_EQ(loaded.getChainIndexAfterBootstrapping(), 9);
  EXPECT_EQ(loaded.getSecurityLevel(), set.securityLevel);
}

// Reals in [-1, 1] in every slot, from the chain index the context bootstraps from.
TEST_P(LattigoHierarchicalBootstrap, DerivedBootstrappingKeyBootstraps)
{
  const HierarchicalBootstrapSet& set = GetParam();
  NORVANTA_LONG_SET(set);
  NORVANTA_NEED_GB(set.derivedGb);
  const HeConfigRequirement r = set.requirement();
  auto he = makeContext(r);
  he->genRotKeysFromHierarchicalKeys();
  EXPECT_FALSE(he->getBootstrappingKey().isNull());
  const double bound = set.maxError > 0 ? set.maxError : he->getBootstrapError(r, 1);
  std::mt19937 gen(23);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int rep = 0; rep < 2; ++rep) {
    SCOPED_TRACE(rep);
    std::vector<double> a(static_cast<size_t>(set.slots()));
    for (double& v : a)
      v = unit(gen);
    CTile x = encrypt(*he, a, he->getMinChainIndexForBootstrapping());
    x.bootstrap();
    EXPECT_EQ(x.getChainIndex(), 9);
    const double error = maxError(decrypt(x), a);
    std::printf("bootstrap error %.3g (%.2f bits), bound %.3g\n", error, -std::log2(error), bound);
    EXPECT_LE(error, bound);
  }
}

} // namespace norvanta::lattigotest
