/*
 * Checks polynomial approximations of functions such as ReLU, GELU, argmax and the inverse square
 * root, comparing the plain pass with the encrypted one where both are defined. The fixture builds
 * and validates a one-node circuit, the tests then set the node's public parameters, and runHe
 * packs the input, initializes the node and returns the decrypted result. Other tests read the
 * warnings on stderr and the trace on stdout, or pass the parameters through save, load and clone.
 */
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/math/evaluator/PlainPolyApprox.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Parameters other than the function and the method are set by the tests after construction. That
// works because the passes run later, but they must be set before runHe initializes the node.
struct ApproxFixture
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> in;
  std::shared_ptr<PolyApproxNode> node = std::make_shared<PolyApproxNode>();

  ApproxFixture(const std::string& function, const std::string& method,
                const PlainShape& shape = PlainShape({1, 5}))
  {
    in = tc.addNode(INPUT_NODE, {});
    in->setOutputShape(shape);
    // The function and method are stored before validation runs at the end of the constructor.
    node->function = function;
    node->approximationMethod = method;
    tc.addNode(node, {in});
    node->stepValidateAndInitPlainInfo();
  }

  // The encrypted result of x laid out in one row of tiles of 8, or in layout.
  DoubleTensor runHe(const HeContext& he, const DoubleTensor& x,
                     std::optional<TTShape> layout = std::nullopt)
  {
    // The steps depend on each other: the metadata describes the tiles that are packed from it,
    // and both initialization steps come before forwardHe.
    tc.setHeContext(he);
    HeTensorMetadata& md = in->getOutputMetadata();
    // The default layout needs a 2D input with one row. Five values fill one tile of 8 slots,
    // matching a context of 8 slots, and more than 8 values would take further tiles.
    md.ttShape = layout ? *layout : shapeOf({TTDim(1, 1), TTDim(x.getDimSize(1), 8)});
    md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(x.order());
    // Starts at the top of the chain, leaving the polynomial all the levels that the context has.
    md.chainIndex = he.getTopChainIndex();
    auto packed = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
    node->initScaleHandlingMembers();
    node->stepInitHe();
    auto out = node->forwardHe({packed});
    // The input's mapping is used to read the output, so the node must return its result in the
    // layout it was given.
    return TensorCircuitUtils::extractLogicalTensor(*out, md.tensorDimensionMapping, 1.0);
  }
};

DoubleTensor row(const std::vector<double>& v)
{
  DoubleTensor t({1, static_cast<int>(v.size())});
  t.init({1, static_cast<int>(v.size())}, v);
  return t;
}

} // namespace

TEST(PolyApproxNodeTest, UnknownFunctionsAndMismatchedMethodsAreRefused)
{
  auto he = mockup(8);
  struct Case
  {
    std::string function, method, plain, encrypted;
  };
  // Known functions with a method that belongs to another one, then an unknown function. Each pass
  // words its refusal differently, so both texts are listed.
  for (const Case& c : std::vector<Case>{
           {"relu", "goldschmidt",
            "PolyApproxPlainLayer::forward() failed: Unsupported approximation method "
            "goldschmidt is specified in the TcNode object",
            "PolyApproxLayer forward failed: the given TcNode specifies an unsupported "
            "approximation method for ReLU: goldschmidt"},
           {"argmax", "reluByRoots",
            "PolyApproxPlainLayer::forward() failed: Unsupported approximation method "
            "reluByRoots is specified in the TcNode object",
            "PolyApproxLayer forward failed: the given TcNode specifies an unsupported "
            "approximation method for Argmax: reluByRoots"},
           {"tanh", "goldschmidt",
            "PolyApproxPlainLayer::forward() failed: Unsupported function tanh is specified "
            "in the TcNode object",
            "PolyApproxLayer forward failed: the given TcNode specifies an unsupported "
            "functiontanh"}}) {
    // Constructing and validating the node does not refuse the pair. The error comes from the
    // passes below.
    ApproxFixture f(c.function, c.method);
    const DoubleTensor x = row({1, 2, 3, 4, 5});
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { f.node->tcComputeForwardPlain({x}); }),
              c.plain);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { f.runHe(*he, x); }), c.encrypted);
  }
}

TEST(PolyApproxNodeTest, ReluDividesByTheLargerBoundInPlainAsUnderEncryption)
{
  auto he = mockup(8, 24);
  const DoubleTensor x = row({-3, -1.5, 0.25, 1, 2});
  // A narrow range is kept, not widened to the default; a node without a range takes
  // the default.
  struct Case
  {
    double low, high, bound;
  };
  // The bound is the larger magnitude of the two limits: {-12, 2} gives 12 and {-1, 2.5} gives
  // 2.5. Limits of 0 and 0 count as no range and give 8.
  for (const Case& c : std::vector<Case>{{-3, 2, 3}, {-12, 2, 12}, {-1, 2.5, 2.5}, {0, 0, 8}}) {
    SCOPED_TRACE(c.low);
    ApproxFixture f("relu", "reluByRoots");
    f.node->minInput = c.low;
    f.node->maxInput = c.high;
    EXPECT_EQ(f.node->getReluBound(), c.bound);
    // A copy, because reluBySign15 overwrites its argument.
    DoubleTensor expected = x;
    PlainPolyApprox::reluBySign15(expected, c.bound);
    // Captured around the plain pass alone, so output of the encrypted run cannot affect the check
    // for a warning.
    testing::internal::CaptureStderr();
    EXPECT_EQ(maxDiff(f.node->tcComputeForwardPlain({x}), expected), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Only x's -3 lies outside [-2.5, 2.5].
    EXPECT_EQ(err.empty(), c.bound != 2.5) << err;
    // Outside its range the polynomial is no ReLU, and the two passes need not agree.
    if (c.bound != 2.5)
      EXPECT_LT(maxDiff(f.runHe(*he, x), expected), 1e-6);
  }
}

TEST(PolyApproxNodeTest, ThePlainPassReportsReluInputsOutsideTheRange)
{
  ApproxFixture f("relu", "reluByRoots");
  f.node->setName("dense/relu");
  // Without limits the bound is 8. The values -9.5 and 12 leave the range, while 8 lies on its
  // edge and still counts as inside, hence 2 of 5.
  const DoubleTensor x = row({-9.5, -1.5, 0.25, 8, 12});
  testing::internal::CaptureStderr();
  f.node->tcComputeForwardPlain({x});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PolyApprox (dense/relu): 2 of 5 inputs of the ReLU approximation "
                     "reluByRoots leave its range [-8, 8] (largest magnitude 12)"),
            std::string::npos)
      << err;
}

TEST(PolyApproxNodeTest, ThePlainPassNamesTheSamplesOutsideTheRangeAndTheirLostBatch)
{
  // Three samples of two values each: sample 0 by a large value, sample 2 by NaN.
  ApproxFixture f("relu", "reluByRoots", PlainShape({3, 2}));
  f.node->setName("dense/relu");
  DoubleTensor x({3, 2});
  // Sample 1 sits exactly on both bounds and must not be reported. NaN has to count as outside,
  // although an ordinary comparison of its magnitude with the bound would be false.
  const double values[3][2] = {{-8.5, 1}, {8, -8}, {0.5, std::nan("")}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c)
      x.at(r, c) = values[r][c];
  EXPECT_EQ(f.node->samplesOutsideRange(x).samples, (std::vector<int>{0, 2}));
  testing::internal::CaptureStderr();
  f.node->tcComputeForwardPlain({x});
  const std::string err = testing::internal::GetCapturedStderr();
  // The parts are searched for separately, so the wording between them is not fixed by this test.
  for (const char* part :
       {"PolyApprox (dense/relu): 2 of 6 inputs of the ReLU approximation reluByRoots leave "
        "its range [-8, 8] (largest magnitude nan), in samples 0 and 2 of the batch of 3; ",
        "under encryption every sample packed into the same ciphertexts as one of these is "
        "lost as well"}) {
    EXPECT_NE(err.find(part), std::string::npos) << err;
  }
  // Only a ReLU's inputs are checked.
  ApproxFixture gelu("gelu", "geluBySigmoid", PlainShape({3, 2}));
  EXPECT_TRUE(gelu.node->samplesOutsideRange(x).samples.empty());
}

TEST(PolyApproxNodeTest, ArgmaxPicksTheLargestOfNegativeLogits)
{
  auto he = mockup(8, 60);
  ApproxFixture f("argmax", "tournament");
  f.node->maxDiff = 10;
  // The five logits lie along dimension 1, and dimension 0 holds the single row.
  f.node->dim = 1;
  // Every logit lies below the padding that a lower bound of 0 would give.
  const DoubleTensor x = row({-4.5, -2.6, -3.1, -4.9, -2.2});
  // The node returns one indicator per logit, near 1 for the largest and near 0 for the others,
  // not an index.
  const DoubleTensor indicators = f.runHe(*he, x);
  ASSERT_EQ(indicators.getShape(), (std::vector<int>{1, 5}));
  EXPECT_EQ(indicators.argmax(), x.argmax());
  // Index 4 holds the largest logit, -2.2, and index 1 the runner-up, -2.6. They are only 0.4
  // apart, so this is the hardest pair to separate.
  EXPECT_GT(indicators.at(0, 4), 0.9);
  EXPECT_LT(indicators.at(0, 1), 0.1);
}

TEST(PolyApproxNodeTest, ADimensionIsTruncatedToAnInteger)
{
  const DoubleTensor x = counting({1, 2, 4});
  DoubleTensor results[2];
  for (int k = 0; k < 2; ++k) {
    ApproxFixture f("powerNorm", "powerNormByGoldschmidt", PlainShape({1, 2, 4}));
    // 2.9 must act as 2, the last dimension of this 3D input. Rounding would give 3, which the
    // input does not have. All other parameters are equal, so the results must match exactly.
    f.node->dim = k == 0 ? 2.0 : 2.9;
    f.node->power = 2;
    f.node->numIterations = 8;
    f.node->epsilon = 0.01;
    f.node->maxDenominator = 200;
    results[k] = f.node->tcComputeForwardPlain({x});
  }
  EXPECT_EQ(maxDiff(results[0], results[1]), 0);
}

TEST(PolyApproxNodeTest, EveryParameterSurvivesSaveAndLoad)
{
  ApproxFixture f("gelu", "geluBySigmoid");
  PolyApproxNode& n = *f.node;
  // Distinctive values, so that a field which is skipped or read in the wrong order shows up
  // below.
  n.numIterations = 7;
  n.scale = 2.5;
  n.composition = "g3_g3_f3";
  n.minInput = -1;
  n.maxInput = 4;
  n.epsilon = 0.125;
  n.maxDenominator = 9;
  n.dim = 2;
  n.power = 4;
  n.maxDiff = 12;
  n.gRep = 6;
  n.fRep = 3;
  std::stringstream ss;
  const std::streamoff written = n.save(ss);
  PolyApproxNode loaded;
  EXPECT_EQ(loaded.load(ss), written);
  const std::shared_ptr<TcNode> clone = n.cloneWithoutWeights();
  for (const PolyApproxNode* m :
       std::vector<const PolyApproxNode*>{&loaded, static_cast<PolyApproxNode*>(clone.get())}) {
    EXPECT_EQ(m->function, "gelu");
    EXPECT_EQ(m->approximationMethod, "geluBySigmoid");
    EXPECT_EQ(m->numIterations, 7);
    EXPECT_EQ(m->scale, 2.5);
    EXPECT_EQ(m->composition, "g3_g3_f3");
    EXPECT_EQ(m->minInput, -1);
    EXPECT_EQ(m->maxInput, 4);
    EXPECT_EQ(m->epsilon, 0.125);
    EXPECT_EQ(m->maxDenominator, 9);
    EXPECT_EQ(m->dim, 2);
    EXPECT_EQ(m->power, 4);
    EXPECT_EQ(m->maxDiff, 12);
    EXPECT_EQ(m->gRep, 6);
    EXPECT_EQ(m->fRep, 3);
  }

  // Only the last 3 bytes are missing, so a load that assigned fields while reading would already
  // have changed some of them when it throws. The node must instead keep its defaults, an empty
  // function name and a gRep of 4.
  std::stringstream cut(ss.str().substr(0, written - 3));
  PolyApproxNode untouched;
  EXPECT_THROW(untouched.load(cut), std::runtime_error);
  EXPECT_EQ(untouched.function, "");
  EXPECT_EQ(untouched.gRep, 4);
}

TEST(PolyApproxNodeTest, LayoutsAreSplitOrCompressedAroundElementWiseFunctionsOnly)
{
  struct Case
  {
    std::string function, method, mode;
    bool automaticBootstrapping;
    TTShape layout;
    std::string trace; // the preprocessing expected in the trace: split, compress, both
  };
  // 64 positions over two tiles of 32 beside a spare dimension of 16 slots, or 32
  // elements in tiles of 2 beside a dimension with room for them.
  const TTShape spread = shapeOf({TTDim(1, 1), TTDim(64, 32), TTDim(1, 16)});
  // Each tile has 8 * 2 = 16 slots but holds only 2 elements, so the 32 elements occupy 16 tiles
  // where 2 would be enough.
  const TTShape loose = shapeOf({TTDim(1, 8), TTDim(32, 2)});
  // Four tiles of positions: the split leaves two, which still fold into the first
  // dimension.
  const TTShape spreadWide = shapeOf({TTDim(1, 4), TTDim(64, 16), TTDim(1, 2)});
  // Splitting is expected in transformer mode and compressing with automatic bootstrapping. The
  // third case repeats the first without the mode, and the last repeats the ReLU layout with
  // 1/sqrt, which must be left alone.
  for (const Case& c : std::vector<Case>{
           {"gelu", "geluBySigmoid", ModelMode::TRANSFORMER_MODE, false, spread, "split"},
           {"gelu", "geluBySigmoid", ModelMode::TRANSFORMER_MODE, true, spreadWide, "both"},
           {"gelu", "geluBySigmoid", "", false, spread, ""},
           {"relu", "reluByRoots", "", true, loose, "compress"},
           {"1/sqrt", "goldschmidt", "", true, loose, ""}}) {
    const std::vector<int> sizes = c.layout.getOriginalSizes();
    // The context takes its slot count from the layout: 512 for spread, 128 for spreadWide and 16
    // for loose.
    auto he = mockup(c.layout.getNumSlotsInTile(), 30, c.automaticBootstrapping, 1,
                     c.automaticBootstrapping);
    ApproxFixture f(c.function, c.method, PlainShape(sizes));
    f.tc.getConfig().mode = c.mode;
    // The preprocessing steps are recognized by their trace on stdout, so the verbosity has to be
    // raised before the run.
    f.tc.getConfig().verbosity = VERBOSITY_REGULAR;
    // Bounds that the plain and the encrypted pass share: ReLU divides by at least 8.
    f.node->scale = 8;
    // The parameters are set for all cases alike, whichever of them a function uses.
    f.node->composition = "g3_g3_f3";
    f.node->maxInput = 8;
    f.node->numIterations = 8;
    DoubleTensor x = counting(sizes);
    x.multiplyScalar(3.0 / x.size());
    testing::internal::CaptureStdout();
    const DoubleTensor got = f.runHe(*he, x, c.layout);
    const std::string trace = testing::internal::GetCapturedStdout();
    const std::string split = "Preprocessing: splitting";
    const std::string compress = "Preprocessing: compressing";
    // Compared as booleans, so a step that runs when it should not fails just like one that is
    // missing.
    EXPECT_EQ(trace.find(split) != std::string::npos, c.trace == "split" || c.trace == "both")
        << c.function;
    EXPECT_EQ(trace.find(compress) != std::string::npos,
              c.trace == "compress" || c.trace == "both")
        << c.function;
    // Splitting and compressing may rearrange the tiles but not the values, so the result must
    // still agree with the plain pass.
    EXPECT_LT(maxDiff(got, f.node->tcComputeForwardPlain({x})), 1e-3) << c.function << c.mode;
  }
}
