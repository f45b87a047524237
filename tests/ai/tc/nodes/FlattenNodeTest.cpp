/*
 * Checks that a flatten node turns a 4D input into a 2D one in the plain pass and in the encrypted
 * pass. The fixture wires an input node to the flatten node, and each test then drives the later
 * steps itself: plain validation, then hand-set tile metadata, stepInitHe and forwardHe. The plain
 * result serves as the reference for the decrypted one.
 */
#include "ai/tc/TcTestNodes.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/nodes/FlattenNode.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

struct FlattenFixture
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;
  std::shared_ptr<TcNode> node;

  // Validates only the input node. The flatten node is left to the tests, so that they can catch
  // what its own validation throws.
  explicit FlattenFixture(const std::vector<int>& shape, bool fixedBatchSize = false)
  {
    tc.getConfig().fixedBatchSize = fixedBatchSize;
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape(shape, 0)});
    node = tc.addNode(FLATTEN_NODE, {input});
    input->stepValidateAndInitPlainInfo();
  }
  FlattenNode& flatten() { return static_cast<FlattenNode&>(*node); }
};

} // namespace

TEST(FlattenNodeTest, PlainShapesAndOrder)
{
  FlattenFixture dynamic({-1, 3, 4, 5});
  dynamic.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(dynamic.node->getOutputShape(), PlainShape({-1, 60}, 0));
  EXPECT_EQ(dynamic.node->getTypeAsString(), "Flatten");
  FlattenFixture fixed({8, 3, 4, 5}, true);
  fixed.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(fixed.node->getOutputShape().getShape(), (std::vector<int>{8, 60}));

  const DoubleTensor x = counting({2, 3, 4, 5});
  const DoubleTensor y = dynamic.node->tcComputeForwardPlain({x});
  EXPECT_EQ(y.getShape(), (std::vector<int>{2, 60}));
  EXPECT_EQ(y.at(1, 59), x.at(1, 2, 3, 4));
  // Row-major order: channel 1, row 2, column 3 lands at (1 * 4 + 2) * 5 + 3 = 33 of the 60
  // columns.
  EXPECT_EQ(y.at(0, (1 * 4 + 2) * 5 + 3), x.at(0, 1, 2, 3));

  for (const std::vector<int>& shape : {std::vector<int>{-1, 3, 4}, {-1, 3, 4, 5, 6}}) {
    FlattenFixture bad(shape);
    // Taken before the failing call, to show that a refused 3D or 5D input leaves the output shape
    // as it was.
    const std::string before = bad.node->getOutputShape().toString(VERBOSITY_REGULAR);
    const std::string msg =
        errorOf<std::runtime_error>([&] { bad.node->stepValidateAndInitPlainInfo(); });
    EXPECT_TRUE(startsWith(msg, "Flatten layer must have a 4D input, received the following "
                                "input: "))
        << msg;
    EXPECT_EQ(bad.node->getOutputShape().toString(VERBOSITY_REGULAR), before);
  }
}

TEST(FlattenNodeTest, EncryptedFlattenAndPassThrough)
{
  FlattenFixture f({-1, 3, 4, 5});
  f.node->stepValidateAndInitPlainInfo();
  HeTensorMetadata& md = f.input->getOutputMetadata();
  // Packed dimensions 0 to 2 hold the channels, rows and columns, and the last one the batch, so
  // ttShape lists the sizes as 3, 4, 5, 2. Its tile of 4 * 4 * 8 * 2 = 256 slots matches the
  // context below.
  md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, 2, 3, 0});
  md.ttShape = shapeOf({TTDim(3, 4), TTDim(4, 4), TTDim(5, 8), TTDim(2, 2)});
  md.chainIndex = 3;
  md.scaleFactor = 1;
  auto he = mockup(256);
  f.tc.setHeContext(*he);
  const DoubleTensor x = counting({2, 3, 4, 5});
  auto in = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
      *he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));

  f.node->stepInitHe();
  const TensorDimensionMapping& out = f.node->getOutputMetadata().tensorDimensionMapping;
  EXPECT_EQ(out.getOrigOrder(), 2);
  EXPECT_EQ(out.getOrder(), 4);
  EXPECT_EQ(out.getPackedToOrigMapping(),
            (std::vector<std::optional<int>>{1, std::nullopt, std::nullopt, 0}));
  auto flat = f.node->forwardHe({in});
  const DoubleTensor got = TensorCircuitUtils::extractLogicalTensor(*flat, out, 1);
  EXPECT_LT(maxDiff(got, f.node->tcComputeForwardPlain({x})), 1e-6);

  // Without flattening the node is a pass-through: the mapping stays that of the input, and
  // forwardHe returns the very same pointer, not an equal copy.
  f.flatten().setPerformOrigTensorFlattening(false);
  f.node->stepInitHe();
  EXPECT_EQ(f.node->getOutputMetadata().tensorDimensionMapping, md.tensorDimensionMapping);
  EXPECT_EQ(f.node->forwardHe({in}), in);

  std::stringstream s;
  const std::streamoff written = f.node->save(s);
  EXPECT_EQ(written, (std::streamoff)s.str().size());
  // A new node flattens by default, as the first half of this test relies on, so reading false
  // here shows that the flag came from the stream.
  FlattenNode loaded;
  EXPECT_EQ(loaded.load(s), written);
  EXPECT_FALSE(loaded.getPerformOrigTensorFlattening());
  EXPECT_FALSE(static_cast<FlattenNode&>(*f.node->cloneWithoutWeights())
                   .getPerformOrigTensorFlattening());
  EXPECT_EQ(TcNode::constructByType(FLATTEN_NODE)->getType(), FLATTEN_NODE);
}
