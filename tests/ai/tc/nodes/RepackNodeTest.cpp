#include "ai/tc/TcTestNet.h"
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/RepackNode.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// An input laid out trivially, feeding a chain of repack nodes.
struct RepackFixture
{
  FlagSetting storedScales{"newScaleHandleAlgorithm", false};
  StubNet net;
  TensorCircuit tc;
  std::shared_ptr<HeContext> he;
  std::shared_ptr<TcNode> input;
  std::vector<std::shared_ptr<TcNode>> nodes;
  std::shared_ptr<const CTileTensor> packed;
  DoubleTensor values;

  RepackFixture(const TTShape& shape, int slots, int numNodes = 1) : he(mockup(slots))
  {
    net.own(tc);
    tc.setHeContext(*he);
    input = tc.addNode(INPUT_NODE, {});
    std::vector<int> sizes = shape.getOriginalSizes(false);
    input->setOutputShape(PlainShape(sizes));
    std::shared_ptr<TcNode> prev = input;
    for (int i = 0; i < numNodes; ++i) {
      prev = tc.addNode(REPACK_NODE, {prev});
      nodes.push_back(prev);
    }
    HeTensorMetadata& md = input->getOutputMetadata();
    md.ttShape = shape;
    md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(shape.getNumDims());
    md.chainIndex = 4;
    values = counting(sizes);
    packed = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        *he, values, shape, md.tensorDimensionMapping, md.chainIndex));
  }
  RepackNode& repack(int i = 0) { return static_cast<RepackNode&>(*nodes.at(i)); }
  // Initialises and runs node i on in, recording its output layout.
  std::shared_ptr<const CTileTensor> run(int i, const std::shared_ptr<const CTileTensor>& in)
  {
    TcNode& n = *nodes.at(i);
    n.stepValidateAndInitPlainInfo();
    n.initScaleHandlingMembers();
    n.stepInitHe();
    auto out = n.forwardHe({in});
    n.getOutputMetadata().ttShape = out->getShape();
    n.getOutputMetadata().chainIndex = out->getChainIndex();
    return out;
  }
  DoubleTensor logical(int i, const CTileTensor& t)
  {
    return TensorCircuitUtils::extractLogicalTensor(
        t, nodes.at(i)->getOutputMetadata().tensorDimensionMapping, 1);
  }
};

const TTShape squareTiles = shapeOf({TTDim(4, 4), TTDim(4, 4), TTDim(1, 1)});

} // namespace

TEST(RepackNodeTest, UnknownMethodsAndInverseRemapsAreRefused)
{
  struct Case
  {
    std::string method;
    bool inverse;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"remap", true, "Repack method remap does not support inverse"},
           {"reinterpret", true, "Repack method reinterpret does not support inverse"},
           {"", false, "Repack method  not supported yet"},
           {"squash", false, "Repack method squash not supported yet"}}) {
    RepackFixture f(squareTiles, 16);
    f.repack().setMethod(c.method);
    f.repack().setInverse(c.inverse);
    f.nodes[0]->getOutputMetadata().tensorDimensionMapping =
        TensorDimensionMapping::createTrivial(1, 3);
    const TensorDimensionMapping before = f.nodes[0]->getOutputMetadata().tensorDimensionMapping;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { f.run(0, f.packed); }), c.message);
    EXPECT_EQ(f.nodes[0]->getOutputMetadata().tensorDimensionMapping, before);
    if (!c.inverse)
      EXPECT_EQ(errorOf<std::runtime_error>([&] { f.nodes[0]->forwardHe({f.packed}); }),
                c.message);
    EXPECT_EQ(maxDiff(f.nodes[0]->tcComputeForwardPlain({f.values}), f.values), 0);
  }
}

TEST(RepackNodeTest, CompressThenUncompressRestoresLayoutAndValues)
{
  const TTShape shape = shapeOf({TTDim(12, 4), TTDim(2, 4)});
  RepackFixture f(shape, 16, 2);
  f.repack(0).setMethod(RepackNode::REPACK_METHOD_COMPRESS);
  f.repack(1).setMethod(RepackNode::REPACK_METHOD_COMPRESS);
  f.repack(1).setInverse(true);
  f.repack(1).setUncompressedShape(shape);
  auto compressed = f.run(0, f.packed);
  EXPECT_LT(compressed->getNumUsedTiles(), f.packed->getNumUsedTiles());
  EXPECT_FALSE(f.nodes[0]->getOutputMatchesPlainShape());
  auto back = f.run(1, compressed);
  EXPECT_TRUE(f.nodes[1]->getOutputMatchesPlainShape());
  EXPECT_EQ(back->getShape(), shape);
  EXPECT_LT(maxDiff(f.logical(1, *back), f.values), 1e-6);
}

TEST(RepackNodeTest, RemapTransposesSquareTilesOrScalesThroughTheLayoutEngine)
{
  for (double ratio : {1.0, 2.0}) {
    RepackFixture f(squareTiles, 16);
    RepackNode& r = f.repack();
    r.setMethod(RepackNode::REPACK_METHOD_REMAP);
    r.setTargetMapping(TensorDimensionMapping::createFromPerm({1, 0, 2}));
    r.setTargetShape(squareTiles);
    r.stepValidateAndInitPlainInfo();
    r.initScaleHandlingMembers();
    r.getOutputMetadata().scaleFactor = ratio;
    r.stepInitHe();
    auto out = r.forwardHe({f.packed});
    EXPECT_EQ(out->getShape().getDim(0).getOriginalSize(), 4);
    DoubleTensor expected = f.values;
    expected.multiplyScalar(ratio);
    EXPECT_LT(maxDiff(f.logical(0, *out), expected), 1e-6) << ratio;
  }
}

TEST(RepackNodeTest, ReinterpretAndMergeChangeOnlyTheDescription)
{
  RepackFixture f(squareTiles, 16);
  f.repack().setMethod(RepackNode::REPACK_METHOD_REINTERPRET);
  const TTShape other = shapeOf({TTDim(16, 16), TTDim(1, 1), TTDim(1, 1)});
  f.repack().setTargetShape(other);
  f.repack().setTargetMapping(TensorDimensionMapping::createTrivial(1, 3));
  auto out = f.run(0, f.packed);
  EXPECT_EQ(out->getShape(), other);
  EXPECT_EQ(out->getNumUsedTiles(), f.packed->getNumUsedTiles());
  // The tiles are untouched: read back under the old shape, they hold the input.
  CTileTensor back(*out);
  back.internalChangeMetadata(squareTiles);
  EXPECT_EQ(maxDiff(TensorCircuitUtils::extractLogicalTensor(
                        back, f.input->getOutputMetadata().tensorDimensionMapping, 1),
                    f.values),
            0);

  RepackFixture m(squareTiles, 16);
  m.repack().setMethod(RepackNode::REPACK_METHOD_MERGE_DIMS);
  m.input->getOutputMetadata().tensorDimensionMapping =
      TensorDimensionMapping::createFromPerm({1, 0, 2});
  m.nodes[0]->stepValidateAndInitPlainInfo();
  m.nodes[0]->stepInitHe();
  EXPECT_EQ(m.nodes[0]->getOutputMetadata().tensorDimensionMapping.getPackedToOrigMapping(),
            (std::vector<std::optional<int>>{0, 2, 1}));
}

TEST(RepackNodeTest, SavedNodesKeepEveryField)
{
  RepackNode r;
  r.setMethod("compress complex");
  r.setInverse(true);
  r.setDim1(2);
  r.setDim2(7);
  r.setTargetMapping(TensorDimensionMapping::createFromPerm({1, 0, 2}));
  r.setTargetShape(squareTiles);
  r.setUncompressedShape(shapeOf({TTDim(12, 4), TTDim(2, 4)}));
  std::stringstream s;
  r.save(s);
  auto loaded = TcNode::constructByType(REPACK_NODE);
  loaded->load(s);
  const auto& l = static_cast<RepackNode&>(*loaded);
  EXPECT_EQ(l.getMethod(), "compress complex");
  EXPECT_TRUE(l.getInverse());
  EXPECT_EQ(l.getDim1(), 2);
  EXPECT_EQ(l.getDim2(), 7);
  EXPECT_EQ(l.getTargetMapping(), r.getTargetMapping());
  EXPECT_EQ(l.getTargetShape(), r.getTargetShape());
  EXPECT_EQ(l.getUncompressedShape(), r.getUncompressedShape());
  EXPECT_EQ(loaded->getTypeAsString(), "Repack_Node");
}
