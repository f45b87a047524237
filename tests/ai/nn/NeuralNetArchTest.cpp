/*
 * Checks which packing modes an architecture admits and what aligning a circuit to a mode does to
 * it. One table builds small networks, most of them a variation on one convolutional network, and
 * compares the applicability answers for each. The alignment tests then compare the node types in
 * topological order before and after the call, for modes that are accepted and modes that are
 * refused. Circuits are validated before they are queried or aligned.
 */
#include "ai/nn/NetArchBuilder.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/nn/NeuralNetArch.h"
#include "norvanta/ai/tc/nodes/ReshapeNode.h"
#include "norvanta/ai/tc/nodes/SliceNode.h"
#include "norvanta/ai/tc/nodes/TransposeNode.h"
#include "norvanta/math/Padding2d.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// What the applicability queries say of one circuit. The internal stride mode and its flattening
// variant share a field, because answersOf expects them to agree.
struct Answers
{
  bool interExtSizePlan, internalStride, imageToCol;
};

// Validates the caller's circuit in place, which is why the argument is not const. A disagreement
// between the two internal stride queries fails the test without stopping it.
Answers answersOf(NetArch& a)
{
  const TensorCircuit& tc = a.validated();
  const NeuralNetArch arch;
  EXPECT_EQ(arch.isConvInternalStrideModeApplicable(tc),
            arch.isConvInternalStrideFlatteningModeApplicable(tc));
  // Aggregate initialisation goes by position, so this order must match the fields of Answers.
  return {arch.isConvInterExtSizePlanModeApplicable(tc),
          arch.isConvInternalStrideModeApplicable(tc), arch.isConvImageToColModeApplicable(tc)};
}

using testutil::errorOf;

// Reduces a circuit to its node types in topological order, so that a moved node shows up whatever
// its index is.
std::vector<NodeType> kindsInOrder(const TensorCircuit& tc)
{
  std::vector<NodeType> res;
  for (int i : tc.getTopologicalOrder())
    res.push_back(tc.getNode(i).getType());
  return res;
}

} // namespace

TEST(NeuralNetArchTest, EachArchitectureAdmitsItsModes)
{
  // Expected answers are listed as inter-ext size plan, internal stride, image to column. Each
  // network is made by a function, so a case starts from a fresh circuit.
  const struct
  {
    std::string name;
    std::function<NetArch()> make;
    Answers expected;
  } cases[] = {
      {"convolution, square, flatten, dense", [] { return smallConvNet(); }, {true, true, true}},
      {"dense only", [] { return smallDenseNet(); }, {false, false, false}},
      {"stride 3", [] { return smallConvNet(3); }, {true, false, true}},
      {"transpose after the dense layer",
       [] {
         NetArch a = smallConvNet();
         auto t = a.add(TRANSPOSE_NODE, {a.tc.getLastNodeInTopologicalOrderSharedPtr()});
         // This permutation is the identity on [batch, 3], yet the node's presence is enough for
         // two modes to be refused.
         dynamic_cast<TransposeNode&>(*t).setPerm({0, 1});
         return a;
       },
       {true, false, false}},
      {"slice after the dense layer",
       [] {
         NetArch a = smallConvNet();
         auto s = a.add(SLICE_NODE, {a.tc.getLastNodeInTopologicalOrderSharedPtr()});
         dynamic_cast<SliceNode&>(*s).setSlices({0}, {2}, {1});
         return a;
       },
       {true, false, false}},
      {"matrix product of two dense outputs",
       [] {
         NetArch a({-1, 1, 8, 8});
         auto f = a.add(FLATTEN_NODE, {a.square(a.conv(a.input, 2, 3, 1))});
         auto x = a.add(RESHAPE_NODE, {a.dense(f, 4)});
         // The four dense outputs become a 2x2 matrix per sample, which is then multiplied by
         // itself.
         dynamic_cast<ReshapeNode&>(*x).setNewShape(PlainShape({-1, 2, 2}, 0));
         a.add(MATMUL_BINARY_NODE, {x, x});
         return a;
       },
       {true, false, false}},
      {"broadcasting addition",
       [] {
         NetArch a({-1, 1, 8, 8});
         auto f = a.add(FLATTEN_NODE, {a.square(a.conv(a.input, 2, 3, 1))});
         // Shapes [batch, 3] and [batch, 1] differ, so the second operand has to be stretched
         // along the last dimension.
         a.add(ADD_BINARY_NODE, {a.dense(f, 3), a.dense(f, 1)});
         return a;
       },
       {true, false, false}},
      {"shape-changing reshape in place of the flatten",
       [] {
         NetArch a({-1, 1, 8, 8});
         auto r = a.add(RESHAPE_NODE, {a.square(a.conv(a.input, 2, 3, 1))});
         // 72 is 2 filters * 6 * 6, the size a flatten would give, so this case differs from the
         // plain network in node type and not in the dense layer's input.
         dynamic_cast<ReshapeNode&>(*r).setNewShape(PlainShape({-1, 72}, 0));
         a.dense(r, 3);
         return a;
       },
       {true, false, false}},
      {"average pooling",
       [] {
         NetArch a({-1, 1, 8, 8});
         auto p = a.add(AVERAGE_POOLING_NODE, {a.square(a.conv(a.input, 2, 3, 1))});
         // Pooling 2x2 with stride 2 takes 6x6 down to 3x3, leaving 18 values for the dense layer.
         dynamic_cast<Sliding2DNode&>(*p).setWindow(2, 2);
         dynamic_cast<Sliding2DNode&>(*p).setStrides(2, 2);
         a.dense(a.add(FLATTEN_NODE, {p}), 3);
         return a;
       },
       {true, true, false}},
      {"3 input channels",
       [] {
         NetArch a({-1, 3, 8, 8});
         a.dense(a.add(FLATTEN_NODE, {a.square(a.conv(a.input, 2, 3, 1))}), 3);
         return a;
       },
       {true, true, false}},
      {"padding",
       [] {
         NetArch a = smallConvNet();
         // Node 1 is the convolution, added right after the input. The padding is set before
         // answersOf validates, so the shapes take it into account: 8x8 stays 8x8.
         dynamic_cast<Sliding2DNode&>(a.tc.getNode(1)).setPadding(Padding2d(1, 1, 1, 1));
         return a;
       },
       {true, true, false}},
      {"groups",
       [] {
         // Two groups need a channel count divisible by two, so this input has 2 channels and each
         // filter reads one of them.
         NetArch a({-1, 2, 8, 8});
         a.dense(a.add(FLATTEN_NODE, {a.square(a.conv(a.input, 2, 3, 1, 2))}), 3);
         return a;
       },
       {true, true, false}},
      {"two convolutions",
       [] {
         NetArch a({-1, 1, 8, 8});
         // The second convolution shrinks 6x6 to 4x4, so the dense layer reads 2 * 4 * 4 = 32
         // values.
         auto c = a.conv(a.square(a.conv(a.input, 2, 3, 1)), 2, 3, 1);
         a.dense(a.add(FLATTEN_NODE, {c}), 3);
         return a;
       },
       {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetArch a = c.make();
    const Answers got = answersOf(a);
    EXPECT_EQ(got.interExtSizePlan, c.expected.interExtSizePlan);
    EXPECT_EQ(got.internalStride, c.expected.internalStride);
    EXPECT_EQ(got.imageToCol, c.expected.imageToCol);
  }
}

// Squaring works on each element by itself, so the flatten can pass over it in either direction
// without changing the result.
TEST(NeuralNetArchTest, AligningMovesTheFlattenTowardsItsMode)
{
  // convolution -> flatten -> square -> dense: the regular modes want the flatten
  // before the dense layer, the image-to-column mode right after the convolution.
  NetArch a({-1, 1, 8, 8});
  a.dense(a.square(a.add(FLATTEN_NODE, {a.conv(a.input, 2, 3, 1)})), 3);
  a.validated();
  NeuralNetArch().alignToMode("regular_5D", a.tc);
  EXPECT_EQ(kindsInOrder(a.tc), (std::vector<NodeType>{INPUT_NODE, CONVOLUTION_NODE, POLY_NODE,
                                                      FLATTEN_NODE, FULLY_CONNECTED_NODE}));
  EXPECT_TRUE(a.tc.hasFlags({TensorCircuit::FLAG_INIT_ARCH}));
  // Starts from the circuit the regular mode left, so the flatten has to move back across the
  // square.
  NeuralNetArch().alignToMode("conv_image_to_col", a.tc);
  EXPECT_EQ(kindsInOrder(a.tc), (std::vector<NodeType>{INPUT_NODE, CONVOLUTION_NODE, FLATTEN_NODE,
                                                      POLY_NODE, FULLY_CONNECTED_NODE}));
  // The dense layer must still see 2 * 6 * 6 = 72 values per sample after both moves.
  EXPECT_EQ(a.tc.getNode(a.tc.getLastNodeIndex()).getInputShapes().at(0).getShape(),
            (std::vector<int>{-1, 72}));
}

// Each case pairs a network with a mode it does not admit and the exact message expected. Both
// internal stride modes report the same name, so their messages are equal.
TEST(NeuralNetArchTest, AModeTheArchitectureRefusesLeavesTheCircuitAsItWas)
{
  const std::string tail = " mode is not applicable with respect to the NN architecture";
  const struct
  {
    std::function<NetArch()> make;
    std::string mode, message;
  } cases[] = {
      {[] { return smallConvNet(3); }, "conv_internal_stride_flattening_5D",
       "NN convInternalStride" + tail},
      {[] { return smallConvNet(3); }, "conv_internal_stride_5D", "NN convInternalStride" + tail},
      {[] { return smallDenseNet(); }, "conv_inter_ext_size_plan_5D",
       "NN convInterExtSizePlan" + tail},
      {[] { return smallDenseNet(); }, "conv_image_to_col", "NN convImageToCol" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    NetArch a = c.make();
    a.validated();
    // Taken after validation, so that a difference found below can come from alignToMode alone.
    const std::vector<NodeType> before = kindsInOrder(a.tc);
    EXPECT_EQ(errorOf([&] { NeuralNetArch().alignToMode(c.mode, a.tc); }), c.message);
    // Compares node types and their order; node settings and shapes are not compared.
    EXPECT_EQ(kindsInOrder(a.tc), before);
  }
}
