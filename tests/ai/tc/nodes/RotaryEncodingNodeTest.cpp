/*
 * Checks a node that rotates pairs of hidden entries by an angle depending on their position,
 * leaving the entries behind them alone. The plain pass is compared with the formula written out
 * in rotated, and the encrypted pass with the plain one. In RotaryFixture the node's fields are
 * set first, stepValidateAndInitPlainInfo then builds the sine and cosine tables, and runHe comes
 * last. Further tests cover refused layouts, the saved form and bootstrapping.
 */
#include "ai/tc/TcTestNet.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/RotaryEncodingNode.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

struct RotaryFixture
{
  StubNet net;
  TensorCircuit tc;
  std::shared_ptr<TcNode> in;
  std::shared_ptr<RotaryEncodingNode> node = std::make_shared<RotaryEncodingNode>();

  // An input [2 positions, 2 heads, hidden] rotating size1 + size2 hidden entries.
  RotaryFixture(int hidden, int size1, int size2, bool fixedBatch = true)
  {
    // The input shape has no batch dimension of -1, and validation insists on this flag; one
    // refusal case turns it off.
    tc.getConfig().fixedBatchSize = fixedBatch;
    net.own(tc);
    in = tc.addNode(INPUT_NODE, {});
    in->setOutputShape(PlainShape({2, 2, hidden}));
    node->sequenceDim = 0;
    node->headsDim = 1;
    node->hiddenDim = 2;
    node->size1 = size1;
    node->size2 = size2;
    node->embeddingMatrixBase = 10000;
    tc.addNode(node, {in});
  }

  // The encrypted result with the hidden axis in tiles of 8, and its chain index.
  std::pair<DoubleTensor, int> runHe(const HeContext& he, const DoubleTensor& x,
                                     int chainIndex = 3)
  {
    tc.setHeContext(he);
    HeTensorMetadata& md = in->getOutputMetadata();
    // One tile takes 2 * 2 * 8 = 32 slots, the size of the contexts used below; a hidden size of
    // 16 needs two tiles.
    md.ttShape = shapeOf({TTDim(2, 2), TTDim(2, 2), TTDim(x.getDimSize(2), 8)});
    md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(3);
    md.chainIndex = chainIndex;
    auto packed = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
    node->initScaleHandlingMembers();
    node->stepInitHe();
    auto out = node->forwardHe({packed});
    // The output is unpacked with the input's mapping, so the node has to keep the layout it was
    // given.
    return {TensorCircuitUtils::extractLogicalTensor(*out, md.tensorDimensionMapping, 1.0),
            out->getChainIndex()};
  }
};

// The rotation written out: x[j] cos - x[j + size1] sin below size2, x[j] cos +
// x[j - size2] sin up to size1 + size2, x[j] after.
DoubleTensor rotated(const DoubleTensor& x, int size1, int size2)
{
  DoubleTensor res = x;
  const int d = size1 + size2;
  for (int p = 0; p < x.getDimSize(0); ++p)
    for (int h = 0; h < x.getDimSize(1); ++h)
      for (int j = 0; j < d; ++j) {
        // Entries half of d apart share an angle: with d = 8, entries 1 and 5 both get p /
        // 10000^(2/8) = p / 10. Position 0 has angle 0 and stays as it is.
        const double angle = p / std::pow(10000.0, 2.0 * (j % (d / 2)) / d);
        // With sizes 2 and 4, entries 0 to 3 pair with entries 2 to 5 under a minus sign, and
        // entries 4 and 5 pair with 0 and 1. The partner is read from x, not res, so that entries
        // already rotated are not used again.
        const double other = j < size2 ? -x.at(p, h, j + size1) : x.at(p, h, j - size2);
        res.at(p, h, j) = x.at(p, h, j) * std::cos(angle) + other * std::sin(angle);
      }
  return res;
}

} // namespace

TEST(RotaryEncodingNodeTest, ThePlainPassRotatesOnlyTheFirstEntries)
{
  RotaryFixture f(12, 3, 3);
  f.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(f.node->size1And2, 6);
  // The middle dimension is 1 because both heads share one table per position.
  EXPECT_EQ(f.node->cosMatrix.getShape(), (std::vector<int>{2, 1, 6}));
  const DoubleTensor x = counting({2, 2, 12});
  const DoubleTensor y = f.node->tcComputeForwardPlain({x});
  EXPECT_LT(maxDiff(y, rotated(x, 3, 3)), 1e-12);
  for (int j = 6; j < 12; ++j)
    EXPECT_EQ(y.at(1, 1, j), x.at(1, 1, j));
}

TEST(RotaryEncodingNodeTest, ValidationRefusesLayoutsItCannotRotate)
{
  struct Case
  {
    int hidden, size1, size2;
    bool fixedBatch;
    std::vector<int> axes;
    std::string assertion;
  };
  // The first case rotates all 8 of 8 entries, which the strict bound refuses: at least one entry
  // must stay unrotated. The fourth has an odd total of 7, which cannot be split into two halves
  // sharing angles.
  for (const Case& c : std::vector<Case>{
           {8, 4, 4, true, {0, 1, 2}, "total < inputShapes.at(0).getDimSize(hiddenDim)"},
           {12, 4, 4, false, {0, 1, 2}, "getTensorCircuitConfig().fixedBatchSize"},
           {12, 4, 4, true, {1, 0, 2}, "sequenceDim == 0 && headsDim == 1 && hiddenDim == 2"},
           {12, 3, 4, true, {0, 1, 2}, "total % 2 == 0"},
           {12, 0, 4, true, {0, 1, 2}, "0 < size1"}}) {
    RotaryFixture f(c.hidden, c.size1, c.size2, c.fixedBatch);
    f.node->sequenceDim = c.axes[0];
    f.node->headsDim = c.axes[1];
    f.node->hiddenDim = c.axes[2];
    EXPECT_EQ(assertionOf([&] { f.node->stepValidateAndInitPlainInfo(); }), c.assertion);
    // A refused node is left untouched: the size keeps its initial -1 and no table is built.
    EXPECT_EQ(f.node->size1And2, -1);
    EXPECT_EQ(f.node->cosMatrix.size(), 0);
  }
}

TEST(RotaryEncodingNodeTest, TheEncryptedPassMatchesThePlainPassInOneTileAndAcrossTiles)
{
  auto he = mockup(32, 6);
  struct Case
  {
    int hidden, size1, size2;
    // What counts is the rotated part, not the hidden size: 4 + 4 = 8 and 2 + 4 = 6 fit a tile of
    // 8, while 8 + 8 = 16 does not.
    bool fits;
  };
  // In one tile the halves are aligned by rotations; tiles of 8 with halves of 8 move
  // whole tiles.
  for (const Case& c : std::vector<Case>{{16, 4, 4, true}, {12, 2, 4, true}, {24, 8, 8, false}}) {
    RotaryFixture f(c.hidden, c.size1, c.size2);
    f.node->stepValidateAndInitPlainInfo();
    const DoubleTensor x = counting({2, 2, c.hidden}, -20);
    const auto [y, chainIndex] = f.runHe(*he, x);
    EXPECT_EQ(f.node->fitsInOneTile, c.fits);
    EXPECT_LT(maxDiff(y, f.node->tcComputeForwardPlain({x})), 1e-6) << c.hidden;
    // The input starts at chain index 3, so the rotation costs one level in either layout.
    EXPECT_EQ(chainIndex, 2);
  }

  // The rotated 12 entries exceed one tile, and a size2 of 4 is no multiple of the tile size 8, so
  // whole tiles cannot line the halves up.
  RotaryFixture split(24, 8, 4);
  split.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(assertionOf([&] { split.runHe(*he, counting({2, 2, 24})); }),
            "size2 % hiddenTileSize == 0");
}

TEST(RotaryEncodingNodeTest, TheSavedFormKeepsTablesAndSizes)
{
  RotaryFixture f(12, 3, 3);
  f.node->stepValidateAndInitPlainInfo();
  std::stringstream ss;
  const std::streamoff written = f.node->save(ss);
  // This node is never validated, so its tables and sizes can come only from the stream.
  RotaryEncodingNode loaded;
  EXPECT_EQ(loaded.load(ss), written);
  EXPECT_EQ(maxDiff(loaded.sinMatrix, f.node->sinMatrix), 0);
  EXPECT_EQ(loaded.size1And2, 6);
  EXPECT_EQ(loaded.embeddingMatrixBase, 10000);
  EXPECT_EQ(loaded.hiddenDim, 2);
}

TEST(RotaryEncodingNodeTest, AnInputAtTheBootstrappingMinimumIsBootstrappedFirst)
{
  // A bootstrapping minimum of 2: an input there is raised first, one above it is not.
  auto he = mockup(32, 6, true, 2, true);
  ASSERT_EQ(he->getMinChainIndexForBootstrapping(), 2);
  const int after = he->getChainIndexAfterBootstrapping();
  // Both inputs lose one level to the rotation: the one at 2 counts down from the index after
  // bootstrapping, the one at 3 from its own.
  for (const auto& [in, out] : std::vector<std::pair<int, int>>{{2, after - 1}, {3, 2}}) {
    RotaryFixture f(16, 4, 4);
    f.node->stepValidateAndInitPlainInfo();
    const DoubleTensor x = counting({2, 2, 16}, -20);
    const auto [y, chainIndex] = f.runHe(*he, x, in);
    EXPECT_EQ(chainIndex, out) << in;
    EXPECT_LT(maxDiff(y, f.node->tcComputeForwardPlain({x})), 1e-6) << in;
  }
}
