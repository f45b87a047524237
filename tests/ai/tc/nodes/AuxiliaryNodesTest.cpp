/*
 * Runs the auxiliary nodes of a circuit one step at a time: input, output, scale and move-device.
 * They have no weights and pass shape and layout on from their producer; what may change is the
 * scale or the device. The steps have an order: plain shapes are set on the input node before
 * stepValidateAndInitPlainInfo, and the input's output metadata before stepInitHe, since the next
 * node reads both from it. forwardHe then works on ciphertexts made by the fixture.
 */
#include "ai/tc/TcTestNodes.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/InputNode.h"
#include "norvanta/ai/tc/nodes/MoveDeviceNode.h"
#include "norvanta/ai/tc/nodes/OutputNode.h"
#include "norvanta/ai/tc/nodes/ScaleNode.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// A two-node circuit: the input at index 0 and the node under test at index 1, both tied to one
// context.
struct Fixture
{
  std::unique_ptr<MockupContext> he = mockup(16, 6);
  // Built from *he, so he has to be declared first: members are initialised in the order of their
  // declaration.
  TTEncoder enc{*he};
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;

  explicit Fixture(NodeType kind)
  {
    input = tc.addNode(INPUT_NODE, {});
    // -1 leaves the batch size open, and the second argument names dimension 0 as the batch.
    input->setInputShapes({PlainShape({-1, 10}, 0)});
    tc.addNode(kind, {input});
    tc.setHeContext(*he);
  }
  TcNode& node() { return tc.getNode(1); }

  // A 4 x 4 tensor with one repeated value, so that a single slot is enough to check the result.
  // Its tile of 4 x 4 fills the 16 slots of the context.
  std::shared_ptr<const CTileTensor> encrypted(double value)
  {
    auto c = std::make_shared<CTileTensor>(*he);
    DoubleTensor vals({4, 4});
    for (int k = 0; k < vals.size(); ++k)
      vals.at(k) = value;
    enc.encodeEncrypt(*c, shapeOf({TTDim(4, 4), TTDim(4, 4)}), vals);
    return c;
  }
};

} // namespace

TEST(AuxiliaryNodesTest, TheInputNodeCarriesTheModelInputShape)
{
  TensorCircuit tc;
  auto in = tc.addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape({-1, 28, 28, 1}, 0)});
  in->stepValidateAndInitPlainInfo();
  EXPECT_EQ(in->getOutputShape(), PlainShape({-1, 28, 28, 1}, 0));
  // A model input needs a dimension besides the batch, so order 1 is refused.
  in->setInputShapes({PlainShape({10})});
  EXPECT_EQ(assertionOf([&] { in->stepValidateAndInitPlainInfo(); }),
            "inputShapes.at(0).getOrder() > 1");
  // The input node has no producer, so it expects no inputs. -1 means that it sets no lower limit
  // for the tile order.
  EXPECT_EQ(in->getExpectedNumInputs(), 0);
  EXPECT_EQ(in->getMinApplicableTileOrder(), -1);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { in->tcComputeForwardPlain({}); }),
            "InputNode::tcComputeForwardPlain should not be called");

  in->getOutputMetadata().scaleFactor = 3.0;
  // Without a producer to ask, the stored input scale is taken from the node's own output
  // metadata, so that has to be set first.
  in->initScaleHandlingMembers();
  EXPECT_EQ(in->getStoredInputScaleFactors(), std::vector<double>{3.0});

  std::ostringstream kind, base;
  in->save(kind);
  // The qualified call bypasses the virtual one. Equal bytes show that the input node adds no
  // fields of its own to the saved form.
  in->TcNode::save(base);
  EXPECT_EQ(kind.str(), base.str());
}

TEST(AuxiliaryNodesTest, TheOutputNodePassesItsProducerOn)
{
  Fixture f(OUTPUT_NODE);
  // The producer goes first, because the output node takes its shape from it.
  f.input->stepValidateAndInitPlainInfo();
  f.node().stepValidateAndInitPlainInfo();
  EXPECT_EQ(f.node().getOutputShape(), PlainShape({-1, 10}, 0));
  HeTensorMetadata& md = f.input->getOutputMetadata();
  md.chainIndex = 5;
  md.scaleFactor = 2.5;
  md.ttShape = shapeOf({TTDim(10, 4), TTDim(1, 4)});
  f.node().stepInitHe();
  EXPECT_EQ(f.node().getOutputMetadata().chainIndex, 5);
  EXPECT_EQ(f.node().getOutputMetadata().scaleFactor, 2.5);
  EXPECT_EQ(f.node().getOutputMetadata().ttShape, md.ttShape);
  auto in = f.encrypted(1.0);
  // The same pointer comes back, so no ciphertext is copied.
  EXPECT_EQ(f.node().forwardHe({in}), in);
  EXPECT_THROW(f.node().forwardHe({}), std::out_of_range);
}

TEST(AuxiliaryNodesTest, TheScaleNodeMultipliesByTheRatioOfItsScales)
{
  struct Case
  {
    double outScale;
    std::string line;
    bool same;
  };
  // The multiplier is output scale over input scale: 8 / 4 = 2 and 4 / 4 = 1 are whole and applied
  // as integers, 1 / 4 = 0.25 is not. For a factor of 1 the line is still printed, but the input
  // pointer itself is returned.
  for (const Case& c : {Case{8.0, "   Multiplication with scalar 2.00000 as int 2\n", false},
                        Case{1.0, "   Multiplication with scalar 0.25000\n", false},
                        Case{4.0, "   Multiplication with scalar 1.00000 as int 1\n", true}}) {
    Fixture f(SCALE_NODE);
    // The multiplication line is printed at this verbosity, and the capture below relies on it.
    f.tc.getConfig().verbosity = 1;
    f.input->getOutputMetadata().scaleFactor = 4.0;
    f.node().getOutputMetadata().scaleFactor = c.outScale;
    auto in = f.encrypted(1.5);
    testing::internal::CaptureStdout();
    auto out = f.node().forwardHe({in});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(out == in, c.same);
    const DoubleTensor vals = f.enc.decryptDecodeDouble(*out);
    EXPECT_NEAR(vals.at(0), 1.5 * c.outScale / 4.0, 1e-6) << c.outScale;
    // A non-integral multiplier consumes a chain index for its rescale.
    EXPECT_EQ(out->getChainIndex(), in->getChainIndex() - (c.outScale == 1.0 ? 1 : 0));
  }
  ScaleNode scale;
  EXPECT_TRUE(scale.getScaleInfo().canChangeScale);
}

TEST(AuxiliaryNodesTest, AuxiliaryNodesAreTransparentInPlainAndPassTheLayoutOn)
{
  Fixture f(SCALE_NODE);
  f.input->stepValidateAndInitPlainInfo();
  f.node().stepValidateAndInitPlainInfo();
  EXPECT_EQ(f.node().getOutputShape(), PlainShape({-1, 10}, 0));
  // A 2 x 3 tensor does not match the declared width of 10 and still passes unchanged, so the
  // plain pass does not look at the values' shape.
  DoubleTensor x = counting({2, 3});
  DoubleTensor y = f.node().tcComputeForwardPlain({x});
  EXPECT_EQ(y.getShape(), x.getShape());
  EXPECT_EQ(y.at(4), x.at(4));
  // Both values differ from a plain layout, so finding them on the scale node after stepInitHe
  // shows that they came from the producer.
  f.input->setOutputMatchesPlainShape(false);
  f.input->getOutputMetadata().tensorDimensionMapping =
      TensorDimensionMapping::createFromPerm({1, 0});
  f.node().stepInitHe();
  EXPECT_FALSE(f.node().getOutputMatchesPlainShape());
  EXPECT_EQ(f.node().getOutputMetadata().tensorDimensionMapping,
            f.input->getOutputMetadata().tensorDimensionMapping);
}

TEST(AuxiliaryNodesTest, TheMoveNodeMovesToTheDefaultDeviceTypeWithIdZero)
{
  Fixture f(MOVE_DEVICE_NODE);
  // The default has id 2, but the result below is on id 0: the node takes over the type alone. The
  // default must be set before stepInitHe, which reads it.
  f.he->setDefaultDevice(DEVICE_GPU, 2);
  auto& move = static_cast<MoveDeviceNode&>(f.node());
  move.stepInitHe();
  EXPECT_EQ(move.getDeviceType(), DEVICE_GPU);
  auto in = f.encrypted(1.0);
  auto out = move.forwardHe({in});
  EXPECT_EQ(out->getCurrentDevice(), Device(DEVICE_GPU, 0));
  // The input stays on the CPU, so the move works on a copy and other consumers of the same
  // ciphertext are not affected.
  EXPECT_EQ(in->getCurrentDevice(), Device(DEVICE_CPU, 0));

  // Its fields travel with a clone but not with the saved form.
  move.setUseDefaultDevice(false);
  auto clone = std::static_pointer_cast<MoveDeviceNode>(move.cloneWithoutWeights());
  EXPECT_EQ(clone->getDeviceType(), DEVICE_GPU);
  EXPECT_FALSE(clone->getUseDefaultDevice());
  std::stringstream s;
  // The fields are not written, so a loaded node has its defaults again: CPU, and following the
  // default device. Its device type is then decided anew by stepInitHe.
  move.save(s);
  MoveDeviceNode loaded;
  loaded.load(s);
  EXPECT_EQ(loaded.getDeviceType(), DEVICE_CPU);
  EXPECT_TRUE(loaded.getUseDefaultDevice());

  clone->setDeviceType(DEVICE_CPU);
  // The clone belongs to no circuit until it is added, and stepInitHe needs the circuit for its
  // producer and context. As the clone does not follow the default device, its CPU setting
  // survives although the default is the GPU.
  f.tc.addNode(clone, {f.input});
  clone->stepInitHe();
  EXPECT_EQ(clone->getDeviceType(), DEVICE_CPU);
}
