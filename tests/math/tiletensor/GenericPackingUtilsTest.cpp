/*
 * Checks how tile sizes are derived from a plain shape, a slot count and a packing option, and
 * which chain index goes with them. The cases run without encryption except for the last part,
 * which encrypts with the default configuration and decrypts again.
 */
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/GenericPackingUtils.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Without a batchDim the field keeps its default, which is how the tests express a missing batch
// dimension.
GenericPackingConfig config(GenericPackingOption option, std::optional<int> batchDim = {})
{
  GenericPackingConfig c;
  c.option = option;
  if (batchDim)
    c.batchDim = *batchDim;
  return c;
}


} // namespace

TEST(GenericPackingUtilsTest, TileSizesChosenFromThePlainShape)
{
  // Tile sizes multiply to the slot count in each case. LOW_SPACE splits it as evenly as it can
  // over dimensions larger than 1: 16 gives 4 by 4, 32 gives 8 by 4 even for a [2,2] tensor, and
  // [7,1,1] puts all 8 on the first. It also ignores the batch dimension, so 7 does no harm.
  // SEPARATE_ELEMENTS gives the batch dimension tile size 1, BATCH_PACKING gives it all the slots.
  const struct
  {
    std::vector<int> plain;
    GenericPackingConfig config;
    int slots;
    std::vector<int> tiles;
  } cases[] = {
      {{3, 5}, config(LOW_SPACE), 16, {4, 4}},
      {{100, 10}, config(SEPARATE_ELEMENTS, 0), 8, {1, 8}},
      {{100, 10}, config(BATCH_PACKING, 0), 8, {8, 1}},
      {{7, 1, 1}, config(LOW_SPACE), 8, {8, 1, 1}},
      {{1, 1}, config(LOW_SPACE), 4, {4, 1}},
      {{3, 5}, config(LOW_SPACE, 7), 16, {4, 4}},
      {{2, 2}, config(LOW_SPACE), 32, {8, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.plain) + " " + std::to_string(c.config.option));
    EXPECT_EQ(GenericPackingUtils::getShape(c.plain, c.config, c.slots).getTileSizes(), c.tiles);
  }
}

TEST(GenericPackingUtilsTest, RefusedConfigurationsAndChainIndices)
{
  EXPECT_EQ(errorOf([] { GenericPackingUtils::validateConfig({5}, config(SEPARATE_ELEMENTS, 0)); }),
            "Cannot generically pack a 1D tensor with generic packing option of SEPARATE_ELEMENTS");
  // Dimensions of a 2D tensor are 0 and 1, so 2 is the first value out of range.
  EXPECT_EQ(errorOf([] { GenericPackingUtils::validateConfig({5, 2}, config(BATCH_PACKING, 2)); }),
            "Generic packing configuration indicates a batch dimension of 2 which is not a valid "
            "dimension for a tensor of shape [5,2]");
  EXPECT_EQ(errorOf([] { GenericPackingUtils::validateConfig({5, 2}, config(BATCH_PACKING)); }),
            "Generic packing configuration with generic packing option of SEPARATE_ELEMENTS or "
            "BATCH_PACKING must indicate a batch dimension");

  HeConfigRequirement plain = HeConfigRequirement::insecure(16, 10, 40, 10);
  EXPECT_EQ(GenericPackingUtils::getChainIndex(plain), 10);
  HeConfigRequirement bs = plain;
  bs.bootstrappable = true;
  BootstrapConfig cfg;
  cfg.minChainIndexForBootstrapping = 3;
  bs.bootstrapConfig = cfg;
  // With bootstrapping the index is one above the configured minimum, 3 + 1 = 4, instead of the 10
  // of the plain requirement.
  EXPECT_EQ(GenericPackingUtils::getChainIndex(bs), 4);

  auto he = mockup(16, 5);
  TTEncoder enc(*he);
  CTileTensor t(*he);
  const DoubleTensor x = counting({3, 5});
  enc.encodeEncryptGenericPacking(t, x, GenericPackingConfig());
  EXPECT_EQ(t.getShape().getTileSizes(), (std::vector<int>{4, 4}));
  EXPECT_EQ(t.getChainIndex(), 5);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(t), x), 1e-9);
}
