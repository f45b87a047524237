/*
 * Counts the gates that an interleaved convolution leaves in a recorded circuit, to show how
 * filter tiles enter it. With m-tile nodes switched on, an unmasked filter tile is extracted and
 * encoded once and then reused; masked tiles, or a run with the flag off, give SET nodes holding
 * values.
 */
#include "base/FlagSetting.h"
#include "math/tiletensor/TileTensorTestUtils.h"
#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTConvFilters.h"
#include "norvanta/math/tiletensor/TTConvolutionInterleaved.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <map>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Records a 3 x 3 convolution with two plaintext filters over [2/2, 8~/4, 8~/4, */2] and
// returns how many nodes of each gate the circuit holds.
std::map<std::string, int> recordConvolution(const Padding2d& padding)
{
  // 64 slots match one tile of the shape below: 2 * 4 * 4 * 2.
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(64, 6, 40, 10));
  const TTShape shape = shapeOf({TTDim(2, 2), interleavedDim(8, 4), interleavedDim(8, 4), TTDim(1, 2, 2)});
  TTConvConfig config(he, shape, 2, false);
  config.imageDims[0].filterSize = 3;
  config.imageDims[1].filterSize = 3;
  config.setDefaultDims(true).setPadding(padding).setEncrypted(false);
  // Whether masks are needed can be asked of a finalised configuration, but the answer decides the
  // chain indices. A copy is finalised for the question, leaving config open for changes.
  TTConvConfig probe = config;
  probe.finalize();
  const bool masks = probe.needMasks(shape);
  // Masking raises the first chain index from 3 to 4; the input stays at 3 and the result at 2 in
  // both cases.
  config.setChainIndices(masks ? 4 : 3, -1);
  TTConvFilters filters(config, std::make_shared<DoubleTensor>(counting({3, 3, 2, 2})), nullptr);
  auto in = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*in, shape, counting({2, 8, 8, 1}), 3);
  CTileTensor res = TTConvolutionInterleaved(in, filters).getConvolution();
  EXPECT_EQ(res.getChainIndex(), 2);
  he.flush();
  std::map<std::string, int> gates;
  for (const auto& node : he.getCircuit().getNodes())
    ++gates[node->getGateListName()];
  return gates;
}

} // namespace

TEST(TTConvolutionRecordingTest, FilterTilesAreRecordedOnceEach)
{
  FlagSetting flag("useCircuitMTileNodes", true);
  // Nine filter tiles (one per window position), each extracted and encoded once.
  std::map<std::string, int> gates = recordConvolution(Padding2d());
  // Looking up a missing gate name inserts a zero, so the checks against 0 also hold for gates
  // that never occurred.
  EXPECT_EQ(gates["ENCODE"], 9);
  EXPECT_EQ(gates["EXTRACT_MTILE"], 9);
  EXPECT_EQ(gates["SET"], 0);
  // The image has 2 x 2 = 4 tiles, and each meets all nine filter tiles: 9 * 4 = 36.
  EXPECT_EQ(gates["PMUL_RAW"], 36);
  // Masked tiles cannot be extracted whole: they enter as plaintext values.
  gates = recordConvolution(Padding2d(1, 1, 1, 1));
  EXPECT_EQ(gates["ENCODE"], 0);
  // With padding the count is 36 rather than 9, one plaintext for each pair of window position and
  // image tile.
  EXPECT_EQ(gates["SET"], 36);
}

TEST(TTConvolutionRecordingTest, WithoutMTileNodesFilterTilesAreValues)
{
  FlagSetting flag("useCircuitMTileNodes", false);
  std::map<std::string, int> gates = recordConvolution(Padding2d());
  EXPECT_EQ(gates["ENCODE"], 0);
  // Without masks the nine plaintexts are shared between image tiles, and each is recorded once.
  EXPECT_EQ(gates["SET"], 9);
}
