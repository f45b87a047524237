// Every tile layout that compile may choose for a network computes what the plain network
// computes. Compile keeps the cheapest of the layouts its dry runs accept, and which one
// that is depends on the batch, the ring and the machine's prices: a layout that no test
// ran is a wrong answer waiting for the user whose batch makes it the cheapest. So these
// tests take, for each network of a table, every layout of every mode that the optimiser
// enumerates (its exhaustive search, of which the local search visits a part) for each
// batch of 1 to 512 samples, build the network under it on the simulator and compare a
// prediction with the plain network's.
//
// The ring is a toy one of a single slot count. The batch dimension's tile takes what the
// image, channel and filter dimensions leave of the slots, so a walk on a ring of S slots
// meets every split of those dimensions into S slots or fewer: the splits that compile
// meets on a real ring at its larger batches (16384 slots at a batch of 256 leave 64 to
// the image, its channels and the filters). The test command walks a table that takes
// each kind of window, stride, padding, side, channel and filter count, pooling and
// channel order at least once, on 32 slots; NORVANTA_TEST_LONG=1 walks a larger table on
// 64 slots.

#include "ai/OptimizerTestUtils.h"
#include "ai/nn/EncryptedRoundTrip.h"
#include "ai/nn/NetArchBuilder.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/ai/tc/nodes/ReshapeNode.h"
#include "norvanta/base/OmpThreadCountGuard.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// A context option whose rings hold exactly `slots` slots.
class ToyRingOption : public FormulaOption
{
public:
  explicit ToyRingOption(int slots) : slots(slots) {}
  int getMinSupportedNumSlots() const override { return slots; }
  int getMaxSupportedNumSlots() const override { return slots; }

private:
  int slots;
};

struct Candidate
{
  ModelMode mode;
  TTShape layout;
};

// The layouts the optimiser enumerates for the plain network on a ring of `slots` slots,
// for each batch of 1 to 512 samples that the ring holds: each batch tile it tries, in
// each mode, every split of the slots.
std::vector<Candidate> candidatesOf(const NeuralNetPlain& plain, int slots)
{
  HeRunRequirements req = optimizerRequirements(std::make_shared<ToyRingOption>(slots));
  const HeContext& option = *req.getHeContextOptions().at(0);
  const std::vector<ModelMode> modes = plain.getEmptyHeModel(option)->getModelModes(plain);
  std::vector<Candidate> res;
  std::set<std::pair<std::string, std::vector<int>>> seen;
  for (int batch = 1; batch <= std::min(512, slots); batch *= 2) {
    req.optimizeForBatchSize(batch);
    const HeProfileOptimizer opt(plain, req);
    for (const ModelMode& mode : modes)
      for (int tile : opt.getBatchPlan().getTilesToTry(mode))
        for (int count : opt.getNumSlotsOptions(mode, tile))
          for (const TTShape& layout : opt.getAllLayouts(mode, count, tile))
            if (seen.insert({mode.name, layout.getTileSizes()}).second)
              res.push_back({mode, layout});
  }
  return res;
}

std::shared_ptr<const DoubleTensor> samples(std::vector<int> shape, int n)
{
  shape.at(0) = n;
  auto x = std::make_shared<DoubleTensor>(shape);
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.5 * std::sin(0.7 + 0.9 * k);
  return x;
}

// What one candidate gave: nothing when the network does not take its layout (it stays
// uninitialised, and compile's dry run drops the layout too); else the largest difference
// from the plain network, or the refusal, which would have ended a compile.
struct Outcome
{
  bool built = false;
  double worst = 0;
  std::string refusal;
};

Outcome runCandidate(const NeuralNetPlain& plain, const Candidate& c,
                     const std::shared_ptr<const DoubleTensor>& x, const DoubleTensor& expected)
{
  Outcome res;
  try {
    const HeConfigRequirement req =
        HeConfigRequirement::insecure(c.layout.getNumSlotsInTile(), 12, 40, 10);
    std::shared_ptr<HeContext> he;
#pragma omp critical(layoutWalkContexts)
    he = HeContext::create("Mockup_Mockup", req);
    NeuralNet net(*he);
    net.encodeEncrypt(plain, HeProfile::createForTest(req, c.layout, c.mode.name,
                                                      *c.mode.getInputsBatchDim(), true, false,
                                                      NONE, "Mockup_Mockup"));
    if (!net.isInitialized())
      return res;
    res.built = true;
    const DoubleTensor got = predictThroughEncoder(*he, net, x);
    if (got.getShape() != expected.getShape()) {
      res.refusal = "outputs of another shape than the plain network's";
      return res;
    }
    for (int k = 0; k < got.size(); ++k)
      res.worst = std::max(res.worst, std::abs(got.at(k) - expected.at(k)));
  } catch (const std::exception& e) {
    res.built = true;
    res.refusal = e.what();
  }
  return res;
}

// Walks the candidates side by side, as compile's dry runs go, each predicting one sample,
// or two where its batch tile holds more (a tile partly filled), and expects every built
// one to equal the plain network.
void expectEveryLayoutRight(const TensorCircuit& arch, const std::vector<int>& inputShape,
                            int slots, const std::string& name)
{
  SCOPED_TRACE(name);
  auto plain = plainOf(arch);
  const std::vector<Candidate> candidates = candidatesOf(*plain, slots);
  const auto one = samples(inputShape, 1), two = samples(inputShape, 2);
  const DoubleTensor oneExpected = *plain->predict({one}).at(0);
  const DoubleTensor twoExpected = *plain->predict({two}).at(0);
  std::vector<Outcome> outcomes(candidates.size());
  const int n = static_cast<int>(candidates.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (int i = 0; i < n; ++i) {
    const OmpThreadCountGuard threads(1);
    const Candidate& c = candidates[static_cast<size_t>(i)];
    const bool single = c.layout.getDim(*c.mode.getInputsBatchDim()).getTileSize() == 1;
    outcomes[static_cast<size_t>(i)] = runCandidate(*plain, c, single ? one : two,
                                                    single ? oneExpected : twoExpected);
  }
  int built = 0;
  std::vector<std::string> wrong;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Outcome& o = outcomes[i];
    built += o.built;
    if (!o.built || (o.refusal.empty() && o.worst <= 1e-6))
      continue;
    std::ostringstream line;
    line << candidates[i].mode.name << " " << candidates[i].layout.tileLayoutToString() << ": "
         << (o.refusal.empty() ? "off by " + std::to_string(o.worst) : o.refusal);
    wrong.push_back(line.str());
  }
  // Most candidates build; a walk that built none would prove nothing.
  EXPECT_GT(2 * built, n) << built << " of " << n << " candidates built";
  std::ostringstream first;
  for (size_t i = 0; i < wrong.size() && i < 8; ++i)
    first << "\n  " << wrong[i];
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << built << " layouts wrong, the first:"
                             << first.str();
}

// ------------------------------------------------------------- convolution networks

struct ConvCase
{
  int side, channels, kernel, stride;
  bool same;
  int filters;
  int pool; // an average pooling of this window and stride after the convolution; 0 none
  bool channelsLast;

  std::vector<int> input() const
  {
    return channelsLast ? std::vector<int>{-1, side, side, channels}
                        : std::vector<int>{-1, channels, side, side};
  }

  std::string name() const
  {
    std::ostringstream s;
    s << side << "x" << side << "x" << channels << ", kernel " << kernel << ", stride " << stride
      << (same ? ", same" : ", valid") << ", " << filters << " filters";
    if (pool > 0)
      s << ", pooling " << pool;
    if (channelsLast)
      s << ", channels last";
    return s.str();
  }
};

std::shared_ptr<TcNode> pool(NetArch& a, const std::shared_ptr<TcNode>& in, int window, int stride)
{
  auto p = a.add(AVERAGE_POOLING_NODE, {in});
  auto& n = dynamic_cast<AveragePoolingNode&>(*p);
  n.setWindow(window, window);
  n.setStrides(stride, stride);
  return p;
}

// input -> convolution -> [average pooling] -> flatten -> dense 3.
NetArch convNet(const ConvCase& c)
{
  NetArch a(c.input());
  a.tc.getConfig().channelsLast = c.channelsLast;
  auto conv = a.conv(a.input, c.filters, c.kernel, c.stride);
  if (c.same)
    dynamic_cast<ConvolutionNode&>(*conv).setPaddingType(1);
  const std::shared_ptr<TcNode> last = c.pool > 0 ? pool(a, conv, c.pool, c.pool) : conv;
  a.dense(a.add(FLATTEN_NODE, {last}), 3);
  return a;
}

void expectEveryLayoutRight(const ConvCase& c, int slots)
{
  expectEveryLayoutRight(convNet(c).tc, c.input(), slots, c.name());
}

// ---------------------------------------------------------- the other split nodes

// A product by a weight [features, units], as ONNX's MatMul of a tensor by a weight.
std::shared_ptr<TcNode> product(NetArch& a, const std::shared_ptr<TcNode>& in, int features,
                                int units)
{
  auto p = a.add(MATMUL_UNARY_NODE, {in});
  auto& m = dynamic_cast<MatMulUnaryNode&>(*p);
  m.setWeightIsLeft(false);
  m.setPlainWeightShape(0, {features, units});
  return p;
}

std::shared_ptr<TcNode> reshape(NetArch& a, const std::shared_ptr<TcNode>& in,
                                const std::vector<int>& shape)
{
  auto r = a.add(RESHAPE_NODE, {in});
  dynamic_cast<ReshapeNode&>(*r).setNewShape(PlainShape(shape, 0));
  return r;
}

struct OtherNet
{
  std::string name;
  std::vector<int> input;
  std::function<void(NetArch&)> build;
};

// The matrix products, pooling, reshape and flatten beside the convolutions.
const std::vector<OtherNet>& otherNets()
{
  static const std::vector<OtherNet> nets = {
      {"dense 5 -> 4 -> square -> 3", {-1, 5},
       [](NetArch& a) { a.dense(a.square(a.dense(a.input, 4)), 3); }},
      {"dense 12 -> 7 -> square -> 2", {-1, 12},
       [](NetArch& a) { a.dense(a.square(a.dense(a.input, 7)), 2); }},
      {"product by [6, 3] -> square -> product by [3, 2]", {-1, 6},
       [](NetArch& a) { product(a, a.square(product(a, a.input, 6, 3)), 3, 2); }},
      {"pooling 3, stride 2 of 7x7x2 -> flatten -> dense 3", {-1, 2, 7, 7},
       [](NetArch& a) { a.dense(a.add(FLATTEN_NODE, {pool(a, a.input, 3, 2)}), 3); }},
      {"pooling 3, stride 1 of 6x6x1 -> flatten -> dense 2", {-1, 1, 6, 6},
       [](NetArch& a) { a.dense(a.add(FLATTEN_NODE, {pool(a, a.input, 3, 1)}), 2); }},
      {"convolution of 5x5x2 -> reshape to [-1, 18] -> dense 3", {-1, 2, 5, 5},
       [](NetArch& a) { a.dense(reshape(a, a.conv(a.input, 2, 3, 1), {-1, 18}), 3); }},
  };
  return nets;
}

} // namespace

TEST(NeuralNetLayoutWalkTest, EveryLayoutOfAStridedConvolutionOnAnOddSide)
{
  // A Keras Conv2D(3, 3, strides=2) over 9x9x3 images: the layouts that leave the rows
  // unsplit added a neighbouring row to the last output row.
  expectEveryLayoutRight({9, 3, 3, 2, false, 3, 0, false}, 32);
}

TEST(NeuralNetLayoutWalkTest, EveryLayoutOfEachConvolutionNetwork)
{
  // side, channels, kernel, stride, same, filters, pooling, channels last. One channel
  // offers the image-to-column mode too, whose layout of tiles of one slot for each
  // position and filter emitted the features position by position.
  const ConvCase cases[] = {
      {9, 2, 3, 2, false, 2, 0, false}, {5, 1, 2, 2, false, 3, 0, false},
      {12, 1, 3, 3, false, 4, 2, false}, {8, 3, 3, 2, true, 2, 0, false},
      {7, 2, 2, 1, true, 1, 2, false},  {11, 3, 2, 3, true, 4, 3, false},
      {4, 1, 2, 1, false, 2, 0, false}, {10, 2, 3, 1, false, 3, 2, false},
      {6, 3, 2, 2, false, 1, 0, true},  {9, 1, 3, 2, true, 2, 0, true},
      {7, 3, 3, 1, false, 4, 3, true},
  };
  for (const ConvCase& c : cases)
    expectEveryLayoutRight(c, 32);
}

TEST(NeuralNetLayoutWalkTest, EveryLayoutOfTheOtherSplitNodes)
{
  for (const OtherNet& net : otherNets()) {
    NetArch a(net.input);
    net.build(a);
    expectEveryLayoutRight(a.tc, net.input, 32, net.name);
  }
}

TEST(NeuralNetLayoutWalkTest, EveryLayoutOfALargerTableOnALargerRing)
{
  NORVANTA_LONG_TEST("a few minutes");
  // Every window, stride, padding and channel count with each other, the side, filters,
  // pooling and channel order taking their values in turn.
  int turn = 0;
  for (int kernel : {2, 3})
    for (int stride : {1, 2, 3})
      for (bool same : {false, true})
        for (int channels : {1, 2, 3}) {
          ++turn;
          ConvCase c{4 + turn % 9, channels, kernel, stride, same, 1 + turn % 4, 0, turn % 5 == 0};
          const int out = same ? (c.side + stride - 1) / stride : (c.side - kernel) / stride + 1;
          const int pool = (turn / 2) % 3 == 0 ? 0 : 1 + (turn / 2) % 3;
          if (out >= pool)
            c.pool = pool;
          expectEveryLayoutRight(c, 64);
        }
  for (const OtherNet& net : otherNets()) {
    NetArch a(net.input);
    net.build(a);
    expectEveryLayoutRight(a.tc, net.input, 256, net.name);
  }
}
