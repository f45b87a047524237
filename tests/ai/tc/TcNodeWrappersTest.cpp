/*
 * Runs a node's forward and backward wrappers on encrypted and plain tensors, and pins down the
 * trace they print, the cached outputs they consume and the gradients they create. An encrypted
 * forward takes its operands from the producers' output caches, so a test first resets the caches,
 * then sets the input node's output, and only then calls the wrapper. ScaleFixture packs this up
 * for a circuit of two nodes. Where a FakeNode is used, its computation throws, which leaves the
 * wrapper's own bookkeeping to be examined after the exception.
 */
#include "ai/tc/TcTestNet.h"
#include "ai/tc/TcTestNodes.h"
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/nodes/ScaleNode.h"
#include "norvanta/circuit/EraInfo.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Splits at newlines and drops them: "\na\nb\n" gives "", "a" and "b". A newline at the start
// yields an empty first entry, while one at the end adds nothing.
std::vector<std::string> lines(const std::string& text)
{
  std::vector<std::string> res;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    res.push_back(line);
  return res;
}

// Input node 0 feeding a scale node 1 that doubles its input.
struct ScaleFixture
{
  // Members are destroyed in reverse order, so the context goes last, after the tensor and the
  // circuit set up with it. For the same reason net stands before tc, which is handed pointers to
  // net and to its config.
  std::unique_ptr<HeContext> he;
  StubNet net;
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;
  std::shared_ptr<TcNode> scale;
  std::shared_ptr<CTileTensor> in;

  explicit ScaleFixture(std::unique_ptr<HeContext> context) : he(std::move(context))
  {
    net.own(tc);
    input = tc.addNode(INPUT_NODE, {});
    scale = tc.addNode(SCALE_NODE, {input});
    tc.setHeContext(*he);
    // md is a reference, so the assignments below fill the input node's own metadata.
    HeTensorMetadata& md = input->getOutputMetadata();
    md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(2);
    // In TTDim the logical size comes first and the tile size second. The tile sizes multiply to 4
    // * 4 = 16, the same 16 that the tests pass when they create the context.
    md.ttShape = shapeOf({TTDim(4, 4), TTDim(4, 4)});
    md.chainIndex = 5;
    md.scaleFactor = 4;
    // Copies the whole metadata, so it has to come before the scale factor is set to 8. The scale
    // then goes from 4 to 8 across the node, which is the factor of 2.
    scale->getOutputMetadata() = md;
    scale->getOutputMetadata().scaleFactor = 8;
    scale->setInputShapes({PlainShape({4, 4})});
    in = std::make_shared<CTileTensor>(*he);
    // The last argument is the chain index and agrees with md.chainIndex, so the tensor fits what
    // the input node declares.
    TTEncoder(*he).encodeEncrypt(*in, md.ttShape, counting({4, 4}), 5);
  }
  // Call this once the circuit is complete. The number of consumers still to read an output
  // follows the edges, so tests that add another consumer do so before the reset.
  void feed()
  {
    tc.resetOutputCache(true);
    input->setCachedOutput(in);
  }
};

} // namespace

TEST(TcNodeWrappersTest, TheEncryptedForwardTraceAtVerbosityOneHasItsFixedShape)
{
  ScaleFixture f(mockup(16));
  f.tc.getConfig().verbosity = 1;
  f.feed();
  testing::internal::CaptureStdout();
  f.scale->forwardHeWrapper();
  const std::vector<std::string> out = lines(testing::internal::GetCapturedStdout());
  std::ostringstream from, output;
  TileTensor::printTtInfo(f.in, "   From 0", from);
  f.scale->getCachedOutput()->printInfo("   Output", output);
  const std::string mapping = "       Mapping:: TT-Mapping=";
  // Has to be an ASSERT: the checks below index up to out[8], which would be out of range for a
  // shorter trace.
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[0], "");
  EXPECT_EQ(out[1], "=== [forward] Starting node 1: Scale_Node");
  EXPECT_EQ(out[2], "1 Inputs:");
  EXPECT_EQ(out[3] + "\n", from.str());
  EXPECT_TRUE(startsWith(out[4], mapping)) << out[4];
  EXPECT_NE(out[4].find(" logical-shape=[4,4] scale=4.00000"), std::string::npos) << out[4];
  EXPECT_EQ(out[5], "Actions:");
  // Agrees with the metadata: output scale 8 divided by input scale 4 is 2.
  EXPECT_EQ(out[6], "   Multiplication with scalar 2.00000 as int 2");
  EXPECT_EQ(out[7] + "\n", output.str());
  EXPECT_NE(out[8].find(" scale=8.00000"), std::string::npos) << out[8];
}

// With dry = 0 the level is 0. With dry = 1 the level is 4, so there the silence is due to the dry
// run and not to the level. Both the encrypted and the plain wrapper run inside one capture.
TEST(TcNodeWrappersTest, VerbosityZeroAndDryRunsPrintNothing)
{
  for (int dry = 0; dry < 2; ++dry) {
    ScaleFixture f(dry ? std::unique_ptr<HeContext>(dryRun(16)) : mockup(16));
    f.tc.getConfig().verbosity = dry ? 4 : 0;
    f.feed();
    testing::internal::CaptureStdout();
    f.scale->forwardHeWrapper();
    f.scale->tcComputeForwardPlainWrapper({counting({4, 4})});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << dry;
  }
}

// A scale of 0 or below is printed as unknown. The logical shape lists the logical sizes, [3,2],
// and not the tile sizes, [4,4].
TEST(TcNodeWrappersTest, MetadataLinesShowUnknownScalesAndMappings)
{
  const TTShape shape = shapeOf({TTDim(3, 4), TTDim(2, 4)});
  const TensorDimensionMapping mapping = TensorDimensionMapping::createTrivial(2);
  for (auto [scale, text] : std::vector<std::pair<double, std::string>>{
           {0, " scale=unknown\n"}, {-1, " scale=unknown\n"}, {2, " scale=2.00000\n"}}) {
    testing::internal::CaptureStdout();
    TensorCircuitUtils::printTensorMetadata("t", &mapping, shape, scale);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(startsWith(out, "t: TT-Mapping=")) << out;
    EXPECT_NE(out.find("logical-shape=[3,2]"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - text.size()), text);
  }
  testing::internal::CaptureStdout();
  // Without a mapping the logical shape is unknown too, although the shape itself is passed.
  TensorCircuitUtils::printTensorMetadata("t", nullptr, shape, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "t: TT-Mapping=unknown logical-shape=unknown scale=1.00000\n");

  // Both tensors are printed into one capture, so the first line belongs to the 2x4 tensor and the
  // last line to the one with 9 elements.
  testing::internal::CaptureStdout();
  TensorCircuitUtils::printTensor(counting({2, 4}));
  TensorCircuitUtils::printTensor(counting({9}));
  const std::vector<std::string> out = lines(testing::internal::GetCapturedStdout());
  std::ostringstream stream;
  stream << counting({2, 4});
  EXPECT_EQ(out.front(), lines(stream.str()).front());
  EXPECT_EQ(out.back(), PrintUtils::toString(counting({9}).getFlattened(false), false, false));
}

// The header with the input shapes is printed before the inputs are counted, so the trace of a
// refused call still shows what was given. It stops at "Actions:", with no output line.
TEST(TcNodeWrappersTest, ThePlainWrapperRefusesAWrongInputCountAfterItsHeader)
{
  ScaleFixture f(mockup(16));
  f.tc.getConfig().verbosity = 1;
  // A node with a name shows it in brackets after its type, in the trace as well as in the error
  // message.
  f.scale->setName("s");
  testing::internal::CaptureStdout();
  const std::string msg = errorOf<std::invalid_argument>(
      [&] { f.scale->tcComputeForwardPlainWrapper({counting({4, 4}), counting({4, 4})}); });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(msg, "Tensor circuit node Scale_Node (s) expects 1 input(s), 2 given");
  EXPECT_EQ(out, "\n=== [forward] Starting node 1: Scale_Node (s)\n2 inputs:\n"
                 "   input #0 shape: [4, 4]\n   input #1 shape: [4, 4]\n0 weights:\n"
                 "   Actions:\n");
  testing::internal::CaptureStdout();
  // The number of inputs is right here, but the shape differs from the 4x4 input shape that the
  // fixture set.
  EXPECT_THROW(f.scale->tcComputeForwardPlainWrapper({counting({4, 3})}), std::exception);
  // The text is not needed, but the capture must be ended: gtest allows only one stdout capture at
  // a time, and the next one starts right below.
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  const DoubleTensor y = f.scale->tcComputeForwardPlainWrapper({counting({4, 4})});
  EXPECT_NE(testing::internal::GetCapturedStdout().find("   Output shape: [4, 4]\n"),
            std::string::npos);
  EXPECT_EQ(y.at(3), 4);
}

// The two operands are two edges, so the count starts at 2 for a single producer. Each read takes
// one off, and the cached output is dropped when the count reaches 0.
TEST(TcNodeWrappersTest, ANodeFeedingBothOperandsIsConsumedOncePerEdge)
{
  auto he = mockup(16);
  StubNet net;
  TensorCircuit tc;
  net.own(tc);
  auto input = tc.addNode(INPUT_NODE, {});
  auto add = std::make_shared<FakeNode>(ADD_BINARY_NODE, "Add_Binary", 2);
  tc.addNode(add, {input, input});
  tc.setHeContext(*he);
  auto in = std::make_shared<CTileTensor>(*he);
  TTEncoder(*he).encodeEncrypt(*in, shapeOf({TTDim(4, 4), TTDim(4, 4)}), counting({4, 4}));
  tc.resetOutputCache(true);
  input->setCachedOutput(in);
  EXPECT_EQ(input->getNumRemainingConsumers(), 2);
  // The stand-in kind does not compute; both reads happen before it is called.
  EXPECT_THROW(add->forwardHeWrapper(), std::runtime_error);
  EXPECT_EQ(input->getNumRemainingConsumers(), 0);
  EXPECT_FALSE(input->hasCachedOutput());
}

// The inputs are checked before the first one is consumed. Operand 0 has its output and operand 1
// has none, so reading them one by one would have taken the input's count from 2 to 1 before the
// failure.
TEST(TcNodeWrappersTest, ARefusedForwardConsumesNothing)
{
  ScaleFixture f(mockup(16));
  auto second = std::make_shared<FakeNode>(ADD_BINARY_NODE, "Add_Binary", 2);
  f.tc.addNode(second, {f.input, f.scale});
  f.tc.resetOutputCache(true);
  f.input->setCachedOutput(f.in);
  // The scale node has no output yet: the input's count must stay.
  const std::string msg = errorOf<std::runtime_error>([&] { second->forwardHeWrapper(); });
  EXPECT_EQ(msg, "Can not consume the output of TcNode [1] Scale_Node because it does not have "
                 "a cached output.");
  EXPECT_EQ(f.input->getNumRemainingConsumers(), 2);
  EXPECT_TRUE(f.input->hasCachedOutput());
}

TEST(TcNodeWrappersTest, TheRecordingContextGetsAnEraPerNode)
{
  auto he = std::make_unique<CircuitContext>();
  he->init(HeConfigRequirement::insecure(16, 6, 40, 10));
  // Taken before the context is moved into the fixture. The move hands over ownership of the same
  // object, so the reference stays valid as long as f lives, while he becomes null.
  CircuitContext& rec = *he;
  ScaleFixture f(std::move(he));
  f.scale->setName("doubling");
  // Counted after the fixture is built, so that whatever its encryption recorded does not enter
  // the difference.
  const size_t before = rec.getCircuit().getEras().size();
  f.feed();
  f.scale->forwardHeWrapper();
  ASSERT_EQ(rec.getCircuit().getEras().size(), before + 1);
  EXPECT_EQ(rec.getCircuit().getEras().back()->name, "doubling");
  EXPECT_EQ(rec.getCircuit().getEras().back()->type, "Scale_Node");
}

TEST(TcNodeWrappersTest, OnlyTheOutputNodeReportsTheElapsedTime)
{
  ScaleFixture f(mockup(16));
  // Added before feed(), so that the reset counts this node as the scale node's consumer.
  auto out = f.tc.addNode(OUTPUT_NODE, {f.scale});
  out->getOutputMetadata() = f.scale->getOutputMetadata();
  f.tc.getConfig().verbosity = 1;
  f.feed();
  testing::internal::CaptureStdout();
  f.scale->forwardHeWrapper();
  const std::string scaleTrace = testing::internal::GetCapturedStdout();
  // Has to be fetched now, because running the output node empties the scale node's cache. The
  // comparison further down is between pointers: the output node passes on the same tensor object
  // and makes no copy.
  const auto scaled = f.scale->getCachedOutput();
  testing::internal::CaptureStdout();
  out->forwardHeWrapper();
  const std::string outTrace = testing::internal::GetCapturedStdout();
  EXPECT_EQ(scaleTrace.find("Elapsed time since circuit start: "), std::string::npos);
  EXPECT_NE(outTrace.find("Elapsed time since circuit start: "), std::string::npos);
  EXPECT_EQ(out->getCachedOutput(), scaled);
  // The producer's cache goes with its last consumer.
  EXPECT_FALSE(f.scale->hasCachedOutput());
}

// The gradients are created before the node's own backward step is called, so they are there to
// inspect although that step throws. One 2x2 weight gives one 2x2 gradient, and a node without
// weights gets none.
TEST(TcNodeWrappersTest, ThePlainBackwardWrapperCreatesZeroGradientsForWeightsOnly)
{
  // A chain of 1 is just the input node, so the weighted node gets index 1 and the plain one index
  // 2.
  auto tc = chain(1);
  auto weighted = append(*tc,
                         std::make_shared<FakeNode>(FULLY_CONNECTED_NODE, "Fully_Connected", 1,
                                                    std::vector<std::string>{"w"}),
                         {0});
  weighted->setPlainWeight(0, counting({2, 2}));
  auto plain = append(*tc, fake(POLY_NODE), {1});
  EXPECT_THROW(weighted->tcComputeBackwardPlainWrapper(counting({2}), {}), std::runtime_error);
  ASSERT_EQ(weighted->getPlainGradients().size(), 1u);
  EXPECT_EQ(weighted->getPlainGradients()[0].getShape(), (std::vector<int>{2, 2}));
  EXPECT_THROW(plain->tcComputeBackwardPlainWrapper(counting({2}), {}), std::runtime_error);
  EXPECT_TRUE(plain->getPlainGradients().empty());
}

namespace {

// A weighted stand-in whose backward pass leaves the weight gradients as they are.
class StillNode : public FakeNode
{
public:
  // Two weights, so that the numbering in the titles can be seen to advance.
  StillNode() : FakeNode(FULLY_CONNECTED_NODE, "Fully_Connected", 1, {"w", "b"}) {}
  // The empty body returns where FakeNode would throw, which lets the wrapper go on to compare the
  // gradients it created.
  void backwardHe(const std::shared_ptr<const CTileTensor>&,
                  const std::vector<std::shared_ptr<const CTileTensor>>&,
                  std::vector<std::shared_ptr<CTileTensor>>&) override
  {}
};

} // namespace

TEST(TcNodeWrappersTest, WeightGradientsAreComparedUnderNumberedTitles)
{
  auto he = mockup(16);
  StubNet net;
  auto tc = chain(1);
  net.own(*tc);
  tc->setHeContext(*he);
  auto node = std::make_shared<StillNode>();
  append(*tc, node, {0});
  HeTensorMetadata md;
  md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(2);
  md.ttShape = shapeOf({TTDim(4, 4), TTDim(4, 4)});
  md.chainIndex = 4;
  md.scaleFactor = 1;
  node->setWeightMetadata({md, md});
  node->setPlainWeight(0, counting({4, 4}));
  node->setPlainWeight(1, counting({4, 4}));
  // Needs the metadata and plain values of both weights, and the circuit's context, so it follows
  // all of them.
  node->encryptWeights();
  DoubleTensor zeros({4, 4});
  zeros.setVal(0);
  node->setExpectedWeightsGradients({zeros, zeros});
  auto gradient = std::make_shared<CTileTensor>(*he);
  TTEncoder(*he).encodeEncrypt(*gradient, md.ttShape, zeros);
  // The level is static and thus shared by all tests of the process, so it is raised only around
  // the captured call. The second backward call runs at the old level and still compares.
  const Verbosity old = NeuralNetConfig::verbosity;
  NeuralNetConfig::verbosity = VERBOSITY_DETAILED;
  std::vector<std::shared_ptr<CTileTensor>> grads;
  testing::internal::CaptureStdout();
  // One tensor can serve for both arguments, since backwardHe ignores what it is given.
  node->backwardHeWrapper(gradient, {gradient}, grads);
  const std::string out = testing::internal::GetCapturedStdout();
  NeuralNetConfig::verbosity = old;
  // Zero gradients were created for the two weights and match the expected zeros.
  EXPECT_EQ(node->getGradients().size(), 2u);
  // Titles count from 1, so weight index 0 appears as #1.
  for (int i : {1, 2})
    EXPECT_NE(out.find("Neural network backward pass Fully_Connected layer weight #" +
                       std::to_string(i) + " gradient:"),
              std::string::npos)
        << out;
  // Weight #1 is now expected to hold the counting values while its gradient is still zero, which
  // is further off than the two tolerances of 0.5 allow. Weight #2 still matches.
  node->setExpectedWeightsGradients({counting({4, 4}), zeros});
  DoubleFlagSetting rel("intermediateNodesRelErrEps", 0.5);
  DoubleFlagSetting abs("intermediateNodesAbsErrEps", 0.5);
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { node->backwardHeWrapper(gradient, {gradient}, grads); }),
            "The FHE output is too far from the expected output");
}
