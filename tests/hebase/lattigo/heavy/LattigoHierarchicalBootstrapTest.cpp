// Hierarchical bootstrapping at ring degree 2^16: its keys take tens of GB
// (each key of the bootstrapping chain has 25 rows, about 680 MB). Each test
// runs only where its keys fit and says so otherwise.
#include "../LattigoTestUtils.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace norvanta;
using namespace norvanta::lattigotest;
using testutil::errorOf;

namespace {


// Only the large key of step 1 beside the bootstrapping sets, which alone
// take about 20 GB (15 small keys, 10 large ones, the switching keys).
HeConfigRequirement hierarchicalBootstrappable()
{
  HeConfigRequirement r = req(65536, 20, 40, 20, 128, CUSTOM_ROTATIONS, {1});
  r.bootstrappable = true;
  r.publicFunctions.setBool("hierarchicalKeys", true);
  r.publicFunctions.parse("hierarchicalLargeRotSteps", "[1]");
  return r;
}

} // namespace

TEST(LattigoHierarchicalBootstrap, InitSaveAndLoadBeforeDerivation)
{
  NORVANTA_NEED_GB(45); // the keys, and their saved copy
  auto he = makeContext(hierarchicalBootstrappable());
  EXPECT_EQ(he->getHeConfigRequirement().numSlots, 65536);
  EXPECT_EQ(he->slotCount(), 32768);
  EXPECT_EQ(he->getTopChainIndex(), 24);
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 9);
  EXPECT_TRUE(he->getBootstrappingKey().isNull());
  CTile x = encrypt(*he, values(32768, 0.5), 1);
  std::string message = errorOf<std::runtime_error>([&] { x.bootstrap(); });
  EXPECT_NE(message.find("cannot bootstrap yet"), std::string::npos) << message;

  std::stringstream buffer;
  he->save(buffer);
  LattigoContext loaded;
  loaded.load(buffer);
  EXPECT_TRUE(loaded.getBootstrappingKey().isNull());
  EXPECT_FALSE(loaded.getBootstrapRotationKeys().isNull());
  EXPECT_EQ(loaded.getChainIndexAfterBootstrapping(), 9);
}

TEST(LattigoHierarchicalBootstrap, DerivedBootstrappingKeyBootstraps)
{
  NORVANTA_NEED_GB(50); // 50 small keys, 11 large ones
  auto he = makeContext(hierarchicalBootstrappable());
  he->genRotKeysFromHierarchicalKeys();
  EXPECT_FALSE(he->getBootstrappingKey().isNull());
  std::vector<double> a = values(32768, 0.5, 1);
  CTile x = encrypt(*he, a, 1);
  x.bootstrap();
  EXPECT_EQ(x.getChainIndex(), 9);
  EXPECT_LT(maxError(decrypt(x), a), 1e-3);
}
