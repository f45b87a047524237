/*
 * Executes individual nodes of small circuits on the simulator context and checks how tiles pass
 * from producers to consumers. A test adds nodes to a Graph, calls prepare() to get a Runner over
 * a copy of the circuit, feeds the ciphertext inputs, and then executes nodes by hand in
 * dependency order. Producers count the consumers still to come, and that count decides whether a
 * tile is copied, shared or handed over and when its producer retires. Other tests cover profiling
 * output, nodes that create or encode plaintext tiles, and barrier, bootstrap, selector and
 * transfer nodes.
 */
#include "circuit/CircuitTestUtils.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/circuit/TensorRepository.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/hebase/MTile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using namespace norvanta;
using namespace norvanta::circuit;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

const Device CPU0(DEVICE_CPU, 0);
const Device CPU1(DEVICE_CPU, 1);

std::shared_ptr<MockupContext> simulator(bool bootstrappable = false)
{
  auto he = std::make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 6, 40, 10);
  if (bootstrappable) {
    req.bootstrappable = true;
    // The configuration is optional, so it needs a value before targetChainIndex can be set
    // through it, and both must be in place before init() reads the requirement.
    req.bootstrapConfig = BootstrapConfig();
    req.bootstrapConfig->targetChainIndex = 5;
  }
  he->init(req);
  return he;
}

// Puts the same value in all slots, so that reading one slot is enough to recognize the tile
// later.
std::shared_ptr<CTile> encrypted(const HeContext& he, double v)
{
  auto t = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*t, std::vector<double>(he.slotCount(), v));
  return t;
}

// Decrypts and returns slot 0, which stands for the whole tile when it came from encrypted() and
// saw only slot-wise operations.
double first(const HeContext& he, const std::shared_ptr<Tile>& t)
{
  return Encoder(he).decryptDecodeTileDouble(*t).at(0);
}

// A ready circuit of the given nodes (producers named by their ids).
struct Graph
{
  Circuit c;
  // Ids are handed out in creation order starting at 1, which the numbered remarks in the tests
  // rely on. An id listed twice in inputs becomes two operands. The operands are added before the
  // edges exist, because addInputId() refuses a node that already has edges.
  template <typename T, typename... A>
  std::shared_ptr<T> add(std::vector<uint64_t> inputs, A&&... args)
  {
    auto n = std::make_shared<T>(static_cast<uint64_t>(c.allocateNodeId()), std::forward<A>(args)...);
    for (uint64_t in : inputs)
      n->addInputId(in);
    c.addNode(n);
    return n;
  }
  // Every node on CPU 0 and prepared by a runner over a copy of the circuit.
  std::unique_ptr<Runner> prepare(const HeContext& he)
  {
    circuittest::processRunDir();
    c.uniteNodeMaps();
    c.buildEdges();
    // Parameters set on the nodes returned by add() must be set before this point to reach the
    // runner's copy.
    return std::make_unique<Runner>(he, c);
  }
};

// Looks a node up in the runner's own circuit. The pointers returned by Graph::add belong to the
// builder's circuit and do not show what happens in a run.
std::shared_ptr<Node> nodeOf(const Runner& r, uint64_t id) { return r.getCircuit().getNodeById(id); }

// Hands the tile to a ciphertext input and executes that node, which makes it ready and lowers the
// count of missing inputs in its consumers. A node of another kind makes the reference cast throw
// std::bad_cast.
void feed(const Runner& r, uint64_t id, std::shared_ptr<CTile> tile)
{
  dynamic_cast<InputCtxtNode&>(*nodeOf(r, id)).initOutput(std::move(tile));
  nodeOf(r, id)->execute();
}

} // namespace

TEST(NodeExecutionTest, OperandsAreSharedCopiedOrTakenOverAsTheirProducersAllow)
{
  auto he = simulator();
  Graph g;
  g.add<InputCtxtNode>({});             // 1
  g.add<MulNode>({1, 1});               // 2: one producer for both operands
  g.add<NegNode>({2});                  // 3: the only consumer of 2
  g.add<OutputNode>({3});               // 4
  auto r = g.prepare(*he);
  auto in = encrypted(*he, 3);
  feed(*r, 1, in);
  auto x = nodeOf(*r, 1), mul = nodeOf(*r, 2), neg = nodeOf(*r, 3);
  // Consumers are counted per operand, so a node that reads the same producer twice counts as two.
  EXPECT_EQ(x->getNumRemainingConsumers(), 2);
  EXPECT_EQ(mul->getNumInputsNotReady(), 0);
  EXPECT_EQ(mul->getState(), NODE_RIPENED);

  mul->execute();
  // Operand 0 was a copy (two consumers then); the producer retired afterwards.
  EXPECT_EQ(first(*he, in), 3);
  EXPECT_EQ(x->getState(), NODE_RETIRED);
  EXPECT_TRUE(x->getOutputTiles().empty());
  // A retired node has given up its tiles, and the same message covers having no output at all.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { x->getOutput(); }),
            "Node::getOutput - node has more than a single output.");
  // Both operand places remain after execution, but the first one has been emptied.
  EXPECT_EQ(mul->getInputTiles().size(), 2u);
  EXPECT_EQ(mul->getInputTiles()[0], nullptr);

  // Holding the product here keeps its address valid after node 2 retires, so the comparison below
  // really shows that node 3 works on the same tile. The value becomes -(3 * 3) = -9.
  const std::shared_ptr<Tile> product = mul->getOutput();
  neg->execute();
  // The last consumer took the tile over.
  EXPECT_EQ(neg->getOutput(), product);
  EXPECT_EQ(mul->getState(), NODE_RETIRED);
  EXPECT_EQ(first(*he, neg->getOutput()), -9);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { neg->getOutputs(); }),
            "Node::getOutputs - node has 1 output.");

  // Not ready producers are refused.
  auto out = nodeOf(*r, 4);
  // Clearing the run makes node 3 lose its ready state, so the output node finds no finished
  // producer.
  r->clearAfterRun();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { out->execute(); }),
            "Node::bringExclusiveInputCopy - input node is not ready.");
}

TEST(NodeExecutionTest, AConsumerOnAnotherWorkerGetsACopyOnItsDevice)
{
  auto he = simulator();
  Graph g;
  g.add<InputCtxtNode>({}); // 1
  g.add<InputCtxtNode>({}); // 2
  g.add<AddNode>({2, 1});   // 3 reads 1 on CPU 0
  g.add<AddNode>({2, 1});   // 4 reads 1 on CPU 1
  auto r = g.prepare(*he);
  // Moves node 4 alone to the second device; the producers and node 3 stay on CPU 0.
  nodeOf(*r, 4)->setAssignedWorker(CPU1);
  auto shared = encrypted(*he, 1);
  feed(*r, 1, shared);
  feed(*r, 2, encrypted(*he, 5));

  // The argument is an operand position, not a node id. Position 1 of the inputs {2, 1} refers to
  // node 1.
  const std::shared_ptr<Tile> copy = nodeOf(*r, 4)->bringInputShareOrCopy(1);
  EXPECT_NE(copy, shared);
  EXPECT_EQ(copy->getCurrentDevice(), CPU1);
  EXPECT_EQ(shared->getCurrentDevice(), CPU0);
  // With producer and consumer on the same device the very same tile is shared, without a copy.
  EXPECT_EQ(nodeOf(*r, 3)->bringInputShareOrCopy(1), shared);
  // Reading does not count as taking.
  EXPECT_EQ(nodeOf(*r, 1)->getNumRemainingConsumers(), 2);
}

TEST(NodeExecutionTest, PersistentProducersKeepTheirTileAcrossRuns)
{
  auto he = simulator();
  Graph g;
  g.add<InputCtxtNode>({}); // 1, persistent
  g.add<NegNode>({1});      // 2 changes its operand in place
  g.add<OutputNode>({2});   // 3
  auto r = g.prepare(*he);
  auto param = nodeOf(*r, 1), neg = nodeOf(*r, 2);
  // Set on the runner's node after prepare(). Without it, the sole consumer would take the tile
  // over and negate the stored 4 itself.
  param->setIsPersistent(true);
  auto tile = encrypted(*he, 4);
  for (int run = 0; run < 2; ++run) {
    // The input is fed in the first run alone. In the second run node 2 still has no missing
    // input, because clearAfterRun() leaves a persistent producer ready with its tile.
    if (run == 0)
      feed(*r, 1, tile);
    EXPECT_EQ(neg->getNumInputsNotReady(), 0) << run;
    neg->execute();
    nodeOf(*r, 3)->execute();
    EXPECT_EQ(first(*he, nodeOf(*r, 3)->getOutput()), -4);
    EXPECT_EQ(param->getOutput(), tile);
    EXPECT_EQ(first(*he, tile), 4);
    EXPECT_EQ(param->getState(), NODE_READY);
    r->clearAfterRun();
  }
}

TEST(NodeExecutionTest, ProfilingRowsAndPrints)
{
  EXPECT_EQ(Node::getProfilingCsvHeader(),
            "Node id,Gate Name,Ripened,Started Executing,Finished Fetching Phase,Finished "
            "Executing,Retired,Executing Worker,(optional) Expected Execution Window");
  EXPECT_EQ(Node::getProfilingCsvHeader().size(), 148u);
  AddNode n(42);
  n.addInputId(7);
  // The row names the executing worker, so asking for it before a worker is assigned fails on the
  // empty optional.
  EXPECT_THROW(n.getProfilingCsvData(), std::bad_optional_access);
  n.setAssignedWorker(Device(DEVICE_GPU, 1));
  // The start time is a static shared by all nodes. Each recorded time has it subtracted and is
  // then divided by 1000, truncating toward zero: 2600999 becomes 2600 and -1500 becomes -1. A
  // time of 0 means not recorded and is printed as 0.
  Node::Timestamps::startTime = 1000000000;
  auto& t = n.getTimestamps();
  t.ripened = 1000000000 + 2500000;
  t.startedExecuting = 1000000000 + 2600999;
  t.finishedFetchingPhase = 0;
  t.finishedExecuting = 1000000000 - 1500;
  t.retired = 0;
  EXPECT_EQ(n.getProfilingCsvData(), "42,ADD,2500,2600,0,-1,0,GPU1,-");
  n.setExpectedExecutionWindow(3, 9);
  n.setAssignedWorker(CPU0);
  EXPECT_EQ(n.getProfilingCsvData(), "42,ADD,2500,2600,0,-1,0,CPU0,3-9");
  // The difference is truncated, not rounded: 1999 / 1000 gives 1.
  t.startedExecuting = 10000;
  t.finishedExecuting = 11999;
  EXPECT_EQ(n.getExecutionTime(), 1);

  std::ostringstream none, regular, detailed;
  n.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  n.debugPrint("t", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str(), "t\tADD (42) 7\n");
  // Here the start time is not subtracted, so 10000 shows as 10. Times that come out as 0 are left
  // out, which drops ripened with its 999. An empty title also drops the leading tab.
  t.ripened = 999;
  t.retired = 5000;
  n.debugPrint("", VERBOSITY_DETAILED, detailed);
  EXPECT_EQ(detailed.str(), "ADD (42) 7 startedExecuting:10 finishedExecuting:11 retired:5 ");
}

TEST(NodeExecutionTest, InputAndEncodingKindsMakeTheirTiles)
{
  auto he = simulator();
  Graph g;
  // Complex values with zero imaginary parts are held as real values.
  std::vector<std::complex<double>> vals{{1.5, 0}, {-2, 0}};
  auto set = g.add<InputPtxtNode>({}, LeveledRawValues(vals, 3));
  EXPECT_EQ(set->rawValues.getType(), RAW_VALUES_REAL);
  auto& repo = *g.c.getTensorRepository();
  // The 2 by 4 tensor fills the 8 slots of one tile exactly, so flat tile index 0 covers all of
  // it.
  DoubleTensor tensor({2, 4});
  for (int i = 0; i < tensor.size(); ++i)
    tensor.at(i) = i + 1;
  TTShape shape;
  shape.addDim(TTDim(2, 2));
  shape.addDim(TTDim(4, 4));
  repo.add(0, tensor, shape);
  g.add<ExtractMTileNode>({}, 0, 0);  // 2
  g.add<ExtractMTileNode>({}, 0, 0);  // 3
  // The encode node takes its producer's id (2) and the chain index through its constructor, so
  // the list of further inputs is empty.
  g.add<EncodeNode>({}, 2, 4);        // 4
  g.add<EncodeNode>({}, 2, 2);        // 5
  auto r = g.prepare(*he);
  auto setNode = nodeOf(*r, 1);
  setNode->execute();
  const auto& p = dynamic_cast<const PTile&>(*setNode->getOutput());
  EXPECT_EQ(p.getChainIndex(), 3);
  EXPECT_EQ(Encoder(*he).decodeDouble(p)[1], -2);

  auto extract = nodeOf(*r, 2);
  extract->execute();
  const auto& m = dynamic_cast<const MTile&>(*extract->getOutput());
  EXPECT_EQ(m.slotCount(), 8);
  const auto& e2 = dynamic_cast<const ExtractMTileNode&>(*nodeOf(*r, 3));
  const auto& e1 = dynamic_cast<const ExtractMTileNode&>(*extract);
  // The signature ignores the node id, so two nodes extracting the same tile agree, while a
  // different second argument changes it.
  EXPECT_EQ(e1.getSignature(r->getCircuit(), 2), e2.getSignature(r->getCircuit(), 2));
  EXPECT_NE(e1.getSignature(r->getCircuit(), 2), e1.getSignature(r->getCircuit(), 3));
  // Flat tensor order runs along the first dimension fastest, so row 0 holds 1, 3, 5, 7 and row 1
  // holds 2, 4, 6, 8. The tile lists one row after the other.
  EXPECT_EQ(e1.getRawValues(r->getCircuit()), (std::vector<double>{1, 3, 5, 7, 2, 4, 6, 8}));

  // The first of two consumers encodes the shared tile without taking it.
  auto enc = nodeOf(*r, 4);
  enc->execute();
  EXPECT_EQ(extract->getNumRemainingConsumers(), 1);
  EXPECT_NE(extract->getOutput(), nullptr);
  const auto& encoded = dynamic_cast<const PTile&>(*enc->getOutput());
  EXPECT_EQ(encoded.getChainIndex(), 4);
  EXPECT_EQ(Encoder(*he).decodeDouble(encoded)[7], 8);
  nodeOf(*r, 5)->execute();
  EXPECT_EQ(extract->getState(), NODE_RETIRED);
}

TEST(NodeExecutionTest, ControlAndTransferKinds)
{
  auto he = simulator(true);
  Graph g;
  for (int i = 0; i < 3; ++i)
    g.add<InputCtxtNode>({});       // 1..3
  g.add<BarrierNode>({1, 2, 3});    // 4
  g.add<BootstrapRealNode>({1, 2}); // 5, no configuration
  auto s0 = g.add<SelectorNode>({5}); // 6
  auto s1 = g.add<SelectorNode>({5}); // 7
  auto s2 = g.add<SelectorNode>({5}); // 8
  // The selectors keep different output positions of node 5; s0 stays at its default. They are set
  // before prepare() so that the runner's copy carries them.
  s1->outputIndex = 1;
  s2->outputIndex = 2;
  auto toDev = g.add<ToDeviceNode>({3}); // 9
  toDev->param = CPU1;
  auto toWorker = g.add<ToWorkerNode>({3}); // 10
  toWorker->param = CPU1;
  auto fromWorker = g.add<FromWorkerNode>({}); // 11
  // The sender is named by id in a field and not as an operand, so this node has no producer to
  // wait for.
  fromWorker->senderNodeId = 10;
  auto r = g.prepare(*he);

  auto a = encrypted(*he, 0.25), b = encrypted(*he, -0.5);
  a->setChainIndex(1);
  b->setChainIndex(1);
  feed(*r, 1, a);
  feed(*r, 2, b);
  feed(*r, 3, encrypted(*he, 2));

  auto barrier = nodeOf(*r, 4);
  barrier->execute();
  EXPECT_EQ(barrier->getState(), NODE_READY);
  ASSERT_EQ(barrier->getOutputTiles().size(), 1u);
  EXPECT_EQ(barrier->getOutputTiles()[0], nullptr);
  // The barrier passes on no tile but still counts as a consumer. Node 1 is left with node 5, and
  // node 3 with nodes 9 and 10.
  EXPECT_EQ(nodeOf(*r, 1)->getNumRemainingConsumers(), 1);
  EXPECT_EQ(nodeOf(*r, 3)->getNumRemainingConsumers(), 2);

  // The simulator cannot bootstrap two ciphertexts together: the error passes
  // through and the node is not ready; its outputs then stand in for the pair.
  auto bsReal = nodeOf(*r, 5);
  EXPECT_THROW(bsReal->execute(), std::runtime_error);
  EXPECT_NE(bsReal->getState(), NODE_READY);
  ASSERT_EQ(bsReal->getOutputs().size(), 2u);
  // Marked ready by hand, since the selectors would otherwise refuse an unfinished producer.
  bsReal->setReady();
  nodeOf(*r, 7)->execute();
  EXPECT_EQ(nodeOf(*r, 7)->getOutput(), bsReal->getOutputs()[1]);
  EXPECT_EQ(first(*he, nodeOf(*r, 7)->getOutput()), -0.5);
  // Position 2 does not exist among two outputs, so the bounds-checked access throws.
  EXPECT_THROW(nodeOf(*r, 8)->execute(), std::out_of_range);

  auto dev = nodeOf(*r, 9);
  dev->execute();
  EXPECT_EQ(dev->getOutput()->getCurrentDevice(), CPU1);
  // The move to the device is done in execute(); the unary hook that other kinds use is
  // deliberately an error here.
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { dynamic_cast<ToDeviceNode&>(*dev).executeUnaryOp(dynamic_cast<CTile&>(*a)); }),
            "ToDeviceNode::executeUnaryOp not implemented");

  // Without worker processes tiles cannot travel between workers.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { nodeOf(*r, 10)->execute(); }),
            "Multi-process communication currently not supported");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { nodeOf(*r, 11)->execute(); }),
            "Multi-process communication currently not supported");
  EXPECT_NE(nodeOf(*r, 11)->getState(), NODE_READY);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { nodeOf(*r, 11)->executeOp(); }),
            "FromWorkerNode::executeOp not implemented");
}
