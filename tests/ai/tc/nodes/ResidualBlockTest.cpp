/*
 * Runs a residual block, a dense layer whose output is added to the layer's own input, and
 * compares the encrypted sum with the plain one. runResidualBlock does by hand the steps that
 * packing would do, in order: validation, weights, scale handling, the input's layout, then each
 * node in turn, whose output metadata sets up the next. The same block runs on a mockup context
 * and on a real CKKS one, with a looser tolerance there.
 */
#include "ai/tc/TcTestNet.h"
#include "ai/tc/nodes/TwoInputsFixture.h"
#include "base/FlagSetting.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/nodes/ElementwiseBinaryNodes.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/RepackNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// input [-1, 16] -> fully connected of 16 outputs -> add (with the input, remapped to the
// dense layer's layout as packing would) -> result, each node run as packing runs it.
DoubleTensor runResidualBlock(std::shared_ptr<HeContext> he, DoubleTensor& plainOut)
{
  FlagSetting storedScales("newScaleHandleAlgorithm", false);
  StubNet net;
  TensorCircuit tc;
  net.own(tc);
  tc.setHeContext(*he);
  auto input = tc.addNode(INPUT_NODE, {});
  input->setInputShapes({PlainShape({-1, 16}, 0)});
  auto fc = tc.addNode(FULLY_CONNECTED_NODE, {input});
  static_cast<FcNode&>(*fc).setNumOutputs(16);
  auto remap = tc.addNode(REPACK_NODE, {input});
  auto add = tc.addNode(ADD_BINARY_NODE, {fc, remap});
  // Producers come before consumers in this list, since a node's shapes follow from those of its
  // inputs.
  for (const auto& n : {input, fc, remap, add})
    n->stepValidateAndInitPlainInfo();
  DoubleTensor w = counting({16, 16}, -128);
  w.multiplyScalar(0.005);
  fc->setPlainWeight(0, w);
  fc->setPlainWeight(1, counting({16}, -8));
  for (const auto& n : {fc, remap, add})
    n->initScaleHandlingMembers();
  HeTensorMetadata& md = input->getOutputMetadata();
  // Packed dimension 0 holds the 16 features, packed 1 holds nothing and packed 2 holds the batch
  // of 2.
  md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, -1, 0});
  // The last tile size takes the slots left over by 16 * 8 = 128, so that one tile fills the
  // ciphertext: 256 slots give 2.
  md.ttShape = shapeOf({TTDim(16, 16), TTDim(1, 8), TTDim(2, he->slotCount() / 128)});
  md.chainIndex = 6;

  auto runNode = [](TcNode& n, const std::vector<std::shared_ptr<const CTileTensor>>& ins) {
    n.stepInitHe();
    auto out = n.forwardHe(ins);
    // The shape and chain index that forwardHe really produced are written back, because the steps
    // below read them from the metadata.
    n.getOutputMetadata().ttShape = out->getShape();
    n.getOutputMetadata().chainIndex = out->getChainIndex();
    return out;
  };
  const DoubleTensor x = counting({2, 16}, -10);
  auto in = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
      *he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
  // The dense layer has to run before the remap is set up: the remap's target mapping and shape
  // are copied from this node's output metadata.
  auto h = runNode(*fc, {in});

  auto& r = static_cast<RepackNode&>(*remap);
  r.setMethod(RepackNode::REPACK_METHOD_REMAP);
  r.setTargetMapping(fc->getOutputMetadata().tensorDimensionMapping);
  // The remapped skip input has no unknown slots of its own.
  TTShape target = fc->getOutputMetadata().ttShape;
  target.clearUnknowns();
  r.setTargetShape(target);
  auto skip = runNode(r, {in});

  auto& a = static_cast<BinaryOpNode&>(*add);
  EXPECT_EQ(a.getIndexOfOther(), 1);
  const HeTensorMetadata& stable = fc->getOutputMetadata();
  const HeTensorMetadata& other = remap->getOutputMetadata();
  // The operands' roles must match the index checked above: input 0, the dense output, is the
  // stable one and input 1, the remapped skip, is the other. Both must have run, as their final
  // shapes are used here.
  a.setBinaryOpInfo(BinaryBroadcastingUtils::deduceElementWiseInfo(
      stable.tensorDimensionMapping, other.tensorDimensionMapping, stable.ttShape, other.ttShape,
      false));
  auto y = runNode(a, {h, skip});

  const DoubleTensor hp = fc->tcComputeForwardPlain({x});
  plainOut = add->tcComputeForwardPlain({hp, remap->tcComputeForwardPlain({x})});
  return TensorCircuitUtils::extractLogicalTensor(
      *y, add->getOutputMetadata().tensorDimensionMapping, add->getOutputScaleFactor());
}

} // namespace

TEST(ResidualBlockTest, EncryptedOutputEqualsPlainNodeByNode)
{
  DoubleTensor plain;
  const DoubleTensor got = runResidualBlock(mockup(256), plain);
  ASSERT_EQ(got.getShape(), plain.getShape());
  EXPECT_LT(maxDiff(got, plain), 1e-6);
}

TEST(ResidualBlockTest, RunsUnderRealEncryption)
{
  if (!HeContext::isRegisteredHeContext("Lattigo_CKKS"))
    GTEST_SKIP() << "lattigo is not in this build";
  DoubleTensor plain;
  // CKKS arithmetic is approximate, so the bound is 1e-3 instead of the mockup's 1e-6.
  const DoubleTensor got = runResidualBlock(
      HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(512, 6, 40, 10)), plain);
  ASSERT_EQ(got.getShape(), plain.getShape());
  EXPECT_LT(maxDiff(got, plain), 1e-3);
}
