/*
 * Checks a pass that lowers values to the smallest chain index their consumers need. Needs build
 * up backwards from the outputs: a node followed by n rescales from chainOf() needs index n. Old
 * SET_CI nodes and bootstraps that are not needed are taken out, and new SET_CI nodes go in where
 * a producer sits above the need; plain inputs and encodes are instead encoded lower. After
 * flush(), tests run the pass through moved() with a mock context, then compare the printed
 * counters and the chain indices in the changed graph.
 */
#include "circuit/CircuitBuilder.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/CircuitOptimizerMoveSetCI.h"
#include "norvanta/hebase/mockup/MockupContext.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::circuit;
using namespace norvanta::circuittest;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

// A simulator whose bootstrapping starts at minChainIndex; not bootstrappable for -1.
std::shared_ptr<HeContext> context(int minChainIndex)
{
  auto he = std::make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 10, 40, 10);
  // A negative value leaves the context without bootstrapping, whereas 0 still counts as a start.
  // The target of 8 matches the index at which the bootstrap nodes below are built.
  if (minChainIndex >= 0) {
    req.bootstrappable = true;
    req.bootstrapConfig = BootstrapConfig();
    req.bootstrapConfig->minChainIndexForBootstrapping = minChainIndex;
    req.bootstrapConfig->targetChainIndex = 8;
  }
  he->init(req);
  return he;
}

std::string moved(Circuit& c, int minChainIndex = 3, Verbosity v = VERBOSITY_LOW)
{
  CircuitOptimizerMoveSetCI pass(*context(minChainIndex), v);
  return stdoutOf([&] { pass.optimize(c); });
}

// Counters must be given in the order the pass prints them. An empty list yields the header line
// alone, the expected text for a run that changes nothing.
std::string counters(std::vector<std::pair<std::string, int>> counts)
{
  std::string res = "Circuit optimization: Move Set CI - \n";
  for (const auto& [name, n] : counts)
    res += "Circuit optimization:   " + name + ": " + std::to_string(n) + "\n";
  return res;
}

// n rescale-like nodes after `in`, each one chain index lower, ending in an output.
NodePtr chainOf(CircuitBuilder& b, NodePtr in, int n)
{
  // With the input at 3 and n = 3 the rescales land on 2, 1 and 0. For n = 0 the output is
  // attached to the input directly.
  NodePtr last = in;
  for (int i = 0; i < n; ++i)
    last = b.add<RescNode>({last}, last->getChainIndex() - 1);
  return b.output(last);
}

std::vector<NodePtr> gates(const Circuit& c, const std::string& gate)
{
  std::vector<NodePtr> res;
  for (const auto& n : c.getNodes())
    if (n->getGateListName() == gate)
      res.push_back(n);
  return res;
}

} // namespace

TEST(CircuitOptimizerMoveSetCITest, TheWorkedExample)
{
  CircuitBuilder b;
  auto x = b.read(10);
  auto set = b.addParam<SetCINode>({x}, 5, 5);
  auto a = b.add<RescNode>({set}, 4);
  auto bb = b.add<RescNode>({a}, 3);
  auto out = b.output(bb);
  Circuit& c = b.flush();
  // Allocating here uses up one id, so the SET_CI that the pass creates is expected to get the
  // next one.
  const uint64_t newId = static_cast<uint64_t>(c.allocateNodeId()) + 1;

  const std::string printed = moved(c, -1, VERBOSITY_DETAILED);
  EXPECT_NE(printed.find("Removing SET_CI (" + std::to_string(set->getId()) + ")\n"), std::string::npos);
  EXPECT_NE(printed.find("Adding SetCI(" + std::to_string(newId) + ") 2 node between " +
                         std::to_string(x->getId()) + " and " + std::to_string(a->getId()) + "\n"),
            std::string::npos);
  EXPECT_NE(printed.find(counters({{"reduced CI", 1}, {"removed SET_CI", 1}})), std::string::npos);

  EXPECT_EQ(x->getChainIndex(), 10);
  // Two rescales need an input at 2, so the SET_CI to 5 gives way to one to 2, and the rescales
  // move from 4 and 3 down to 1 and 0. x itself stays at 10; only what follows it is lowered.
  EXPECT_EQ(a->getChainIndex(), 1);
  EXPECT_EQ(bb->getChainIndex(), 0);
  EXPECT_EQ(out->getChainIndex(), 0);
  const auto setCis = gates(c, "SET_CI");
  ASSERT_EQ(setCis.size(), 1u);
  const auto inserted = std::static_pointer_cast<SetCINode>(setCis[0]);
  EXPECT_EQ(inserted->getId(), newId);
  EXPECT_EQ(inserted->param, 2);
  EXPECT_EQ(inserted->getChainIndex(), 2);
  EXPECT_EQ(inserted->getExecutionIndex(), a->getExecutionIndex());
  EXPECT_EQ(inserted->getInputIds(), (std::vector<uint64_t>{x->getId()}));
  EXPECT_EQ(a->getInputIds(), (std::vector<uint64_t>{newId}));
  EXPECT_EQ(idsOf(x->getConsumers()), (std::vector<uint64_t>{newId}));
  EXPECT_EQ(c.getNodesInTopologicalOrder().size(), 5u);
}

TEST(CircuitOptimizerMoveSetCITest, ASetCIThatTheNeedMatchesLeavesNoSetCIBehind)
{
  CircuitBuilder b;
  auto x = b.read(10);
  auto set = b.addParam<SetCINode>({x}, 3, 3);
  auto mul = b.add<MulNode>({set, set}, 3);
  chainOf(b, mul, 3);
  Circuit& c = b.flush();
  // The self-product now reads x twice at 10, so it gets two SET_CI nodes to 3.
  EXPECT_EQ(moved(c), counters({{"reduced CI", 2}, {"removed SET_CI", 1}}));
  const auto setCis = gates(c, "SET_CI");
  ASSERT_EQ(setCis.size(), 2u);
  for (const auto& s : setCis)
    EXPECT_EQ(std::static_pointer_cast<SetCINode>(s)->param, 3);
  EXPECT_EQ(mul->getInputIds(), (std::vector<uint64_t>{setCis[0]->getId(), setCis[1]->getId()}));
  EXPECT_EQ(x->getConsumers().size(), 2u);

  CircuitBuilder b2;
  // y already sits at the 3 that the chain needs, since NEG uses up no index here, so the old
  // SET_CI goes and nothing replaces it.
  auto y = b2.read(3);
  auto set2 = b2.addParam<SetCINode>({y}, 3, 3);
  chainOf(b2, b2.add<NegNode>({set2}, 3), 3);
  Circuit& c2 = b2.flush();
  EXPECT_EQ(moved(c2), counters({{"removed SET_CI", 1}}));
  EXPECT_TRUE(gates(c2, "SET_CI").empty());
}

TEST(CircuitOptimizerMoveSetCITest, PlainInputsAreEncodedAtTheHighestNeedWithoutASetCI)
{
  CircuitBuilder b;
  auto y1 = b.read(3);
  auto y2 = b.read(1);
  // One plaintext serves consumers that need 3 and 1. It is encoded once, so it takes the larger
  // need; stopping at 1 would leave the first consumer short.
  auto p = b.set({1.0, 2.0}, 10);
  p->setChainIndex(10);
  auto high = b.add<AddPlainNode>({y1, p}, 3);
  auto low = b.add<AddPlainNode>({y2, p}, 1);
  chainOf(b, high, 3);
  chainOf(b, low, 1);
  Circuit& c = b.flush();
  const std::string printed = moved(c, 3, VERBOSITY_DETAILED);
  EXPECT_NE(printed.find("Lowering chain index of plain input (" + std::to_string(p->getId()) +
                         ") from 10 to 3\n"),
            std::string::npos);
  EXPECT_NE(printed.find(counters({{"reduced SET", 1}})), std::string::npos);
  EXPECT_EQ(p->rawValues.getChainIndex(), 3);
  EXPECT_EQ(p->getChainIndex(), 3);
  // The low consumer reads the plaintext directly and lowers it itself.
  EXPECT_TRUE(gates(c, "SET_CI").empty());
  EXPECT_EQ(low->getInputIds()[1], p->getId());
}

TEST(CircuitOptimizerMoveSetCITest, EncodeNodesAreLoweredLikePlainInputs)
{
  CircuitBuilder b;
  DoubleTensor t;
  t.init({1, 4}, {1, 2, 3, 4});
  TTShape shape({1, 4});
  shape.setOriginalSizes({1, 4});
  const int tensorId = b.c.getTensorRepository()->allocateTensorId();
  b.c.getTensorRepository()->add(tensorId, t, shape);
  auto y = b.read(3);
  auto extract = std::make_shared<ExtractMTileNode>(static_cast<uint64_t>(b.c.allocateNodeId()), tensorId, 0);
  extract->setChainIndex(10);
  b.c.addNode(extract);
  auto encode = std::make_shared<EncodeNode>(static_cast<uint64_t>(b.c.allocateNodeId()), extract->getId(), 10);
  encode->setChainIndex(10);
  b.c.addNode(encode);
  // The product sits one below y and two rescales follow, which makes a need of 3. The encode
  // drops from 10 to that value and the tile extraction feeding it moves along, though only ENCODE
  // is counted.
  chainOf(b, b.add<MulPlainNode>({y, encode}, 2), 2);
  chainOf(b, b.add<MulPlainNode>({y, encode}, 0), 0);
  Circuit& c = b.flush();
  EXPECT_EQ(moved(c), counters({{"reduced ENCODE", 1}}));
  EXPECT_EQ(encode->encodeChainIndex, 3);
  EXPECT_EQ(encode->getChainIndex(), 3);
  EXPECT_EQ(extract->getChainIndex(), 3);
  EXPECT_TRUE(gates(c, "SET_CI").empty());
}

TEST(CircuitOptimizerMoveSetCITest, InputsThatWouldHaveToRiseAreRefused)
{
  {
    CircuitBuilder b;
    auto y = b.read(3);
    // The values are set for index 2 while the node is marked 10. The need of 3 is refused because
    // of the 2, as a plaintext can be lowered here but not raised.
    auto p = b.set({1.0}, 2);
    p->setChainIndex(10);
    chainOf(b, b.add<AddPlainNode>({y, p}, 3), 3);
    Circuit& c = b.flush();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { moved(c); }),
              "Unexpected rise in chain index due to optimization");
  }
  {
    // The kept bootstrap needs its input at 4, above the input's 2.
    CircuitBuilder b;
    auto y = b.read(2);
    chainOf(b, b.add<BootstrapNode>({y}, 8), 8);
    Circuit& c = b.flush();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { moved(c, 4); }),
              "Unexpected rise in chain index due to optimization");
  }
  {
    CircuitBuilder b;
    auto y = b.read(3);
    // NEG is placed at 5 above an input at 3, a rise reserved for bootstrapping, and this case has
    // a message of its own.
    b.output(b.add<NegNode>({y}, 5));
    Circuit& c = b.flush();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { moved(c); }), "Unexpected rise of CI ");
  }
}

TEST(CircuitOptimizerMoveSetCITest, BootstrapsGoWhenTheirConsumersNeedNoMoreThanItsStart)
{
  {
    // Needs of exactly 3 at a bootstrapping start of 3: the bootstrap goes.
    CircuitBuilder b;
    auto x = b.read(10);
    auto boot = b.add<BootstrapNode>({x}, 8);
    auto first = b.add<RescNode>({boot}, 7);
    // This rescale plus two more make a need of 3, equal to the start, so x can drop straight from
    // 10 to 3 without the refresh to 8.
    chainOf(b, first, 2);
    Circuit& c = b.flush();
    EXPECT_EQ(moved(c), counters({{"reduced CI", 1}, {"removed BOOTSTRAP", 1}}));
    EXPECT_TRUE(gates(c, "BOOTSTRAP").empty());
    EXPECT_EQ(c.getNodeById(first->getInputIds()[0])->getInputIds()[0], x->getId());
    EXPECT_EQ(first->getChainIndex(), 2);
  }
  {
    // Needs of 4: the bootstrap stays, entered at 3 and left at 8.
    CircuitBuilder b;
    auto x = b.read(10);
    auto boot = b.add<BootstrapNode>({x}, 8);
    auto first = b.add<RescNode>({boot}, 7);
    chainOf(b, first, 3);
    Circuit& c = b.flush();
    // The two reductions are 10 to 3 in front of the bootstrap and 8 to 4 behind it.
    EXPECT_EQ(moved(c), counters({{"reduced CI", 2}}));
    EXPECT_EQ(boot->getChainIndex(), 8);
    const NodePtr before = c.getNodeById(boot->getInputIds()[0]);
    EXPECT_STREQ(before->getGateListName(), "SET_CI");
    EXPECT_EQ(before->getChainIndex(), 3);
    const NodePtr after = c.getNodeById(first->getInputIds()[0]);
    EXPECT_STREQ(after->getGateListName(), "SET_CI");
    EXPECT_EQ(after->getChainIndex(), 4);
    EXPECT_EQ(first->getChainIndex(), 3);
  }
}

TEST(CircuitOptimizerMoveSetCITest, BootstrapRealsGoWithTheirSelectorsOrKeepThem)
{
  // With depth 3 the selectors need 3 and 1, both within the start of 3, so the node and its
  // selectors go and the inputs drop directly, a to 3 and d to 1. With depth 8 selector 0 needs
  // the full 8, which keeps the whole node, including the selector whose consumer needs only 1.
  for (int depthAfter : {3, 8}) {
    SCOPED_TRACE(depthAfter);
    CircuitBuilder b;
    auto a = b.read(10);
    auto d = b.read(10);
    auto boot = b.add<BootstrapRealNode>({a, d}, 8);
    auto s0 = b.selector(boot, 0, 8);
    auto s1 = b.selector(boot, 1, 8);
    chainOf(b, s0, depthAfter);
    chainOf(b, s1, 1);
    Circuit& c = b.flush();
    if (depthAfter == 3) {
      EXPECT_EQ(moved(c), counters({{"reduced CI", 2}, {"removed BOOTSTRAPREAL", 1}, {"removed SELECTOR", 2}}));
      EXPECT_TRUE(gates(c, "SELECTOR").empty());
    } else {
      // Kept: SET_CI nodes before it and towards the low selector's user only.
      EXPECT_EQ(moved(c), counters({{"reduced CI", 3}}));
      // The three reductions counted above are a and d to 3 on entry, and 8 to 1 behind s1.
      EXPECT_EQ(s0->getChainIndex(), 8);
      EXPECT_EQ(s1->getChainIndex(), 8);
      EXPECT_EQ(s0->getInputIds()[0], boot->getId());
      EXPECT_EQ(boot->getInputs()[0]->getChainIndex(), 3);
    }
  }
}

TEST(CircuitOptimizerMoveSetCITest, ContextsAndVerbosity)
{
  // Without bootstrapping the start is reported as 0, not as the -1 given to the helper, which is
  // not written into the configuration.
  EXPECT_EQ(CircuitOptimizerMoveSetCI(*context(-1), VERBOSITY_NONE).getMinChainIndexForBootstrapping(), 0);
  EXPECT_EQ(CircuitOptimizerMoveSetCI(*context(4), VERBOSITY_NONE).getMinChainIndexForBootstrapping(), 4);

  CircuitBuilder b;
  auto x = b.read(3);
  // x at 3 followed by three rescales already matches its need, so the runs below change nothing
  // and print at most the header.
  chainOf(b, x, 3);
  EXPECT_EQ(assertionOf([&] { moved(b.c); }), "circuit.isCircuitReady()");
  Circuit& c = b.flush();
  EXPECT_EQ(moved(c, 3, VERBOSITY_NONE), "");
  EXPECT_EQ(moved(c, 3, VERBOSITY_REGULAR), counters({}));
}
