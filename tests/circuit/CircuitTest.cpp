/*
 * Exercises `Circuit` from recording to use: nodes go into sharded maps, are united and linked by
 * edges, and are then ordered, labelled, grouped and given tiles. The local `flush` performs the
 * steps that make a recorded circuit ready, and `add` records a node with its producers' ids, so
 * tests can also stop halfway and look at the states in between. Many cases check that a refused
 * call raises a given message and leaves the circuit as it was. Tests that need ciphertext tiles
 * share the simulated context from `mockup()`.
 */
#include "circuit/CircuitTestUtils.h"
#include "math/tiletensor/TileTensorTestUtils.h"
#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/CtxtCache.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sstream>
#include <thread>

using namespace norvanta;
using namespace norvanta::circuit;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

// What the recording context's flush does.
void flush(Circuit& c)
{
  // getNodes() lists nothing until the shards are united, so that comes first; buildEdges() comes
  // last and makes the circuit ready.
  c.uniteNodeMaps();
  c.populateNodesToGroups();
  c.populateGroupsToNodes();
  c.buildEdges();
}

// Records a node of kind T whose producers are named by id. While recording, the ids are not
// looked up, which lets tests describe cycles and missing producers; on a ready circuit the links
// are made at once.
template <typename T>
std::shared_ptr<Node> add(Circuit& c, uint64_t id, std::vector<uint64_t> inputs = {})
{
  auto n = std::make_shared<T>(id);
  for (uint64_t in : inputs)
    n->addInputId(in);
  return c.addNode(n);
}

std::vector<uint64_t> ids(const std::vector<std::shared_ptr<Node>>& nodes)
{
  std::vector<uint64_t> res;
  for (const auto& n : nodes)
    res.push_back(n->getId());
  return res;
}

std::shared_ptr<HeContext> mockup()
{
  static std::shared_ptr<HeContext> he =
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 6, 40, 10));
  return he;
}

} // namespace

TEST(CircuitTest, AFreshCircuitHasOneEraAndCountsIdsFromOne)
{
  Circuit c;
  EXPECT_EQ(c.getNumNodes(), 0);
  EXPECT_FALSE(c.isCircuitReady());
  ASSERT_EQ(c.getEras().size(), 1u);
  // A fresh circuit already owns this era, so nodes recorded without starting one get era 0.
  EXPECT_EQ(c.getEras()[0]->name, "prehistoric");
  EXPECT_EQ(c.getEras()[0]->type, "");
  EXPECT_EQ(c.allocateNodeId(), 1);
  EXPECT_EQ(c.allocateNodeId(), 2);
  EXPECT_EQ(c.getContextId(), -1);
}

TEST(CircuitTest, ShardedNodesAreFoundBeforeAndListedAfterUniting)
{
  Circuit c;
  add<InputCtxtNode>(c, 7);
  add<InputCtxtNode>(c, 107);
  EXPECT_EQ(c.getNodeById(7)->getId(), 7u);
  EXPECT_EQ(c.getNodeById(107)->getId(), 107u);
  // Listing and hasNodeWithOutputId() see united nodes, while getNodeById() also searches the
  // shards being filled. Both nodes are therefore found by id above yet absent here.
  EXPECT_TRUE(c.getNodes().empty());
  EXPECT_FALSE(c.hasNodeWithOutputId(7));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getNodeById(42); }), "Could not find node with id 42");
  c.uniteNodeMaps();
  EXPECT_EQ(ids(c.getNodes()), (std::vector<uint64_t>{7, 107}));
  EXPECT_TRUE(c.hasNodeWithOutputId(107));
  EXPECT_EQ(c.getNodeById(107)->getEra(), 0);
}

// Threads draw ids in one order and record them in another: a shard takes ids that
// come late or twice (the first node stays), and many threads lose none.
TEST(CircuitTest, IdsRecordedOutOfOrderOrTwiceKeepOneNodeEach)
{
  Circuit c;
  for (uint64_t id : {305, 5, 205, 105})
    add<InputCtxtNode>(c, id);
  add<NegNode>(c, 205);
  EXPECT_EQ(std::string(c.getNodeById(205)->getGateListName()), "READ");
  for (uint64_t id : {5, 105, 305})
    EXPECT_EQ(c.getNodeById(id)->getId(), id);
  EXPECT_THROW(c.getNodeById(405), std::runtime_error);

  // 7919 shares no factor with 20000, so (i * 7919) % N takes each value once: i = 1 gives 7919
  // and i = 3 gives 23757 - 20000 = 3757. Chunks of seven spread over eight threads make the ids
  // 1000 to 20999 arrive out of order.
  constexpr int64_t N = 20000;
#pragma omp parallel for num_threads(8) schedule(static, 7)
  for (int64_t i = 0; i < N; ++i)
    add<InputCtxtNode>(c, static_cast<uint64_t>(1000 + (i * 7919) % N));
  c.uniteNodeMaps();
  const std::vector<uint64_t> all = ids(c.getNodes());
  ASSERT_EQ(all.size(), static_cast<size_t>(N + 4));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all[4], 1000u);
  EXPECT_EQ(all.back(), static_cast<uint64_t>(1000 + N - 1));
}

TEST(CircuitTest, AnIdRecordedAgainAfterUnitingFailsTheNextUniting)
{
  Circuit c;
  add<InputCtxtNode>(c, 5);
  c.uniteNodeMaps();
  add<NegNode>(c, 5);
  // Id 5 is already taken in the united map, so the second node cannot leave its shard and the
  // check for an emptied shard fails.
  EXPECT_EQ(assertionOf([&] { c.uniteNodeMaps(); }), "nodeByIdWhenBuilding[i].size() == 0");
  EXPECT_EQ(std::string(c.getNodeById(5)->getGateListName()), "READ");
  // The shard mutex was released.
  add<InputCtxtNode>(c, 105);
  EXPECT_EQ(c.getNodeById(105)->getId(), 105u);
}

TEST(CircuitTest, TopologicalOrderTakesTheOldestReadyNodeFirst)
{
  Circuit c;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getNodesInTopologicalOrder(); }),
            "Expecting edges to be built when calling getNodesInTopologicalOrder");
  c.buildEdges();
  EXPECT_TRUE(c.isCircuitReady());
  EXPECT_TRUE(c.getNodesInTopologicalOrder().empty());

  Circuit d;
  add<InputCtxtNode>(d, 1)->setExecutionIndex(5);
  add<InputCtxtNode>(d, 2)->setExecutionIndex(3);
  add<InputCtxtNode>(d, 4)->setExecutionIndex(7);
  add<InputCtxtNode>(d, 3)->setExecutionIndex(7);
  // The lowest index does not help this node: both of its reads of 4 have to be served first, so
  // it comes last. Recording 4 before 3 shows that equal indexes are settled by id, not by
  // recording order.
  add<MulNode>(d, 9, {4, 4})->setExecutionIndex(0);
  add<AddNode>(d, 10, {1, 2})->setExecutionIndex(4);
  flush(d);
  EXPECT_EQ(d.getNodeById(4)->getConsumers().size(), 2u);
  // 9 waits for 4; 10 for 1 and 2; among equal indexes the smaller id first.
  EXPECT_EQ(ids(d.getNodesInTopologicalOrder()), (std::vector<uint64_t>{2, 1, 10, 3, 4, 9}));
}

// Close indexes are ordered through buckets, spread ones through a heap: the order
// is the same, also where an index falls from producer to consumer and where a
// consumer becomes ready beside an older node of its own index.
TEST(CircuitTest, TopologicalOrderIsTheSameForCloseAndSpreadIndexes)
{
  // The indexes below scale with `spread`: the largest is 6 in the first round and 6 * 2^20 =
  // 6291456 in the last, while their relative order stays the same.
  for (int32_t spread : {1, 100, 1 << 20}) {
    Circuit d;
    add<InputCtxtNode>(d, 1)->setExecutionIndex(6 * spread);
    add<InputCtxtNode>(d, 2)->setExecutionIndex(2 * spread);
    add<NegNode>(d, 3, {2})->setExecutionIndex(6 * spread);
    add<NegNode>(d, 4, {3})->setExecutionIndex(1 * spread);
    add<AddNode>(d, 5, {4, 1})->setExecutionIndex(0);
    // Trace: 2 makes 3 ready; 1, 3 and 6 share an index, and 1 goes first by id; 3 then releases
    // 4, whose lower index puts it before 6, and 4 releases 5.
    add<NegNode>(d, 6, {1})->setExecutionIndex(6 * spread);
    flush(d);
    // 3 joins index 6 after 1 and before 6; 4 and 5 fall below the cursor.
    EXPECT_EQ(ids(d.getNodesInTopologicalOrder()), (std::vector<uint64_t>{2, 1, 3, 4, 5, 6}))
        << "spread " << spread;
  }
}

TEST(CircuitTest, ACycleIsReported)
{
  Circuit c;
  add<InputCtxtNode>(c, 1);
  // Both producers exist, so the edges can be built. The cycle shows when ordering ends with 2 and
  // 3 still waiting for each other.
  add<NegNode>(c, 2, {3});
  add<NegNode>(c, 3, {2});
  flush(c);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getNodesInTopologicalOrder(); }),
            "getNodesInTopologicalOrder: Not all nodes were ordered. Most probably the circuit "
            "contains a circle.");
}

TEST(CircuitTest, EdgesToAMissingProducerAreRefused)
{
  Circuit c;
  add<NegNode>(c, 2, {1});
  c.uniteNodeMaps();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.buildEdges(); }), "Could not find node with id 1");
  EXPECT_FALSE(c.isCircuitReady());
  EXPECT_TRUE(c.getNodeById(2)->getInputs().empty());
}

TEST(CircuitTest, AddingToAReadyCircuitLinksTheNodeAtOnce)
{
  Circuit c;
  add<InputCtxtNode>(c, 1);
  flush(c);
  // Built by hand because the groups have to be set before addNode(), which enters them in the
  // circuit's group map.
  auto n = std::make_shared<NegNode>(uint64_t(2));
  n->addInputId(1);
  n->getGroupsRef() = {"g"};
  c.addNode(n);
  EXPECT_EQ(c.getNodeById(1)->getConsumers().size(), 1u);
  EXPECT_EQ(n->getInputs().size(), 1u);
  auto source = std::make_shared<InputCtxtNode>(uint64_t(3));
  source->getGroupsRef() = {"h"};
  c.addNode(source);
  EXPECT_EQ(c.getGroups().at("g"), std::set<uint64_t>{2});
  EXPECT_EQ(c.getGroups().at("h"), std::set<uint64_t>{3});

  auto orphan = std::make_shared<NegNode>(uint64_t(4));
  orphan->addInputId(99);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.addNode(orphan); }), "Could not find node with id 99");
  // The refused node is not kept, so a missing producer cannot leave a half-linked node in a ready
  // circuit.
  EXPECT_FALSE(c.hasNodeWithOutputId(4));

  // While recording, a node may not arrive with groups of its own.
  Circuit r;
  auto grouped = std::make_shared<NegNode>(uint64_t(5));
  grouped->getGroupsRef() = {"g"};
  EXPECT_EQ(errorOf<std::runtime_error>([&] { r.addNode(grouped); }),
            "Edges are not built but a node already has groups set.");
  EXPECT_THROW(r.getNodeById(5), std::runtime_error);
}

TEST(CircuitTest, MovingTakesTheNodesAndLeavesBothNotReady)
{
  Circuit c;
  add<InputCtxtNode>(c, 1);
  add<NegNode>(c, 2, {1});
  c.uniteNodeMaps();
  // The check comes before the nodes are taken, so `c` still holds both after the refusal.
  EXPECT_EQ(assertionOf([&] { Circuit moved(std::move(c)); }), "c.isCircuitReady()");
  EXPECT_EQ(c.getNumNodes(), 2);
  c.buildEdges();
  Circuit moved(std::move(c));
  EXPECT_EQ(moved.getNumNodes(), 2);
  EXPECT_FALSE(moved.isCircuitReady());
  EXPECT_TRUE(moved.getNodeById(1)->getConsumers().empty());
  EXPECT_EQ(c.getNumNodes(), 0);
  EXPECT_FALSE(c.isCircuitReady());
  // Move construction drops the edges, so they are built again here. Move assignment below carries
  // them over, and `target` is ready without another build.
  moved.buildEdges();
  Circuit target;
  target = std::move(moved);
  EXPECT_TRUE(target.isCircuitReady());
  EXPECT_EQ(target.getNodeById(1)->getConsumers().size(), 1u);
}

TEST(CircuitTest, LabelsNameInputsAndNewOutputNodes)
{
  // Tile indexes count from 0 and labels from 1, so index 9 is labelled 10.
  EXPECT_EQ(Circuit::getTileTensorTileLabel("x", 0), "x-tensor-1");
  EXPECT_EQ(Circuit::getTileTensorTileLabel("x", 9), "x-tensor-10");

  Circuit c;
  const uint64_t in = c.allocateNodeId();
  c.addInputNode(in, 3, Device(DEVICE_CPU, 0), {{1, 0}});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.addInputNode(in, 3, Device(DEVICE_CPU, 0), {}); }),
            "Inserting unlabeled ciphertext twice. Id = 1");
  const uint64_t neg = c.allocateNodeId();
  auto n = add<NegNode>(c, neg, {in});
  n->setChainIndex(2);
  c.setLabelCtxt("in", in);
  EXPECT_TRUE(c.getUnlabeledInputs().empty());
  c.setLabelCtxt("out", neg);
  c.setLabelCtxt("out", in);
  // A label keeps the id it got first, so "in" stays on the input. The call still adds an OUTPUT
  // node for the computed `neg`, which brings the total to 4: the input, `neg` and two outputs.
  c.setLabelCtxt("in", neg);
  EXPECT_EQ(c.getNodeIdByLabel("in"), in);
  // Ids 1 and 2 went to the input and `neg`; labelling the computed `neg` drew 3 for a new OUTPUT
  // node.
  const uint64_t out = c.getNodeIdByLabel("out");
  EXPECT_EQ(out, 3u);
  flush(c);
  EXPECT_EQ(c.getNumNodes(), 4);
  EXPECT_EQ(std::string(c.getNodeById(out)->getGateListName()), "OUTPUT");
  EXPECT_EQ(c.getNodeById(out)->getChainIndex(), 2);
  EXPECT_EQ(c.getNodeById(out)->getInputIds(), std::vector<uint64_t>{neg});
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.getNodeIdByLabel("nope"); }), "Unknown label nope");

  // On a ready circuit a computed ciphertext cannot be labelled; nothing changes.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.setLabelCtxt("late", neg); }),
            "Circuit::setLabelCtxt - cannot label a computed ciphertext of a ready circuit "
            "(label late).");
  EXPECT_EQ(c.getNumNodes(), 4);
  EXPECT_EQ(c.getLabelToId().count("late"), 0u);

  TTShape shape({4, 8});
  c.setTensorMetadata("t", shape);
  // An empty shape given later does not replace the one already registered.
  c.setTensorMetadata("t", TTShape());
  EXPECT_EQ(c.getTensorMetadataShape("t"), shape);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getTensorMetadataShape("u"); }),
            "No tensor-shape registered wit label u");
}

TEST(CircuitTest, InputsAreSetAndOutputsReadByLabel)
{
  Circuit c;
  add<InputCtxtNode>(c, c.allocateNodeId());
  add<NegNode>(c, c.allocateNodeId(), {1});
  c.setLabelCtxt("in", 1);
  c.setLabelCtxt("out", 2);
  c.setLabelCtxt("neg", 2);
  flush(c);
  CTile tile(*mockup());
  Encoder(*mockup()).encodeEncrypt(tile, std::vector<double>{1});
  auto input = c.getNodeById(1);

  EXPECT_THROW(c.setByLabelCopy("in", tile, std::nullopt), std::bad_optional_access);
  EXPECT_TRUE(input->getOutputTiles().empty());
  input->setAssignedWorker(Device(DEVICE_CPU, 0));
  // The input is assigned to CPU 0, so a call for another device skips it without an error.
  c.setByLabelCopy("in", tile, Device(DEVICE_GPU, 0));
  EXPECT_TRUE(input->getOutputTiles().empty());
  c.setByLabelCopy("in", tile, Device(DEVICE_CPU, 0));
  ASSERT_EQ(input->getOutputTiles().size(), 1u);
  EXPECT_NE(input->getOutputTiles()[0].get(), &tile);
  input->getOutputTiles().clear();
  c.setByLabelCopy("in", tile, std::nullopt);
  EXPECT_EQ(input->getOutputTiles().size(), 1u);

  const uint64_t outId = c.getNodeIdByLabel("out");
  // Tiles can be put into inputs by label, but this label names an OUTPUT node, so the cast to an
  // input node fails.
  EXPECT_THROW(c.setByLabelShare("out", std::make_shared<CTile>(tile)), std::bad_cast);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getCTileByLabel("in"); }), "Can get OUTPUT node only");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getCTileByLabel("out"); }),
            "Node::getOutput - node has more than a single output.");
  auto shared = std::make_shared<CTile>(tile);
  c.getNodeById(outId)->getOutputTiles().push_back(shared);
  EXPECT_EQ(c.getCTileByLabel("out"), shared);
  // A single null tile counts as an output and is returned as null, whereas reading a whole tile
  // tensor refuses it.
  c.getNodeById(outId)->getOutputTiles()[0] = nullptr;
  EXPECT_EQ(c.getCTileByLabel("out"), nullptr);
}

TEST(CircuitTest, UnlabeledInputsGoToACacheAndCanBeKept)
{
  // A minimal concrete cache: the overrides just satisfy the interface, and the test reads the
  // plaintext entries kept by the base class.
  class Cache : public CtxtCache
  {
  public:
    using CtxtCache::CtxtCache;
    std::string getClassNameImpl() const override { return "Cache"; }
    bool hasIdReady(const uint64_t&) const override { return false; }
    void setByIdShare(const uint64_t&, std::shared_ptr<Tile>) override {}
    void translateLabelsToIds(const std::map<std::string, uint64_t>&) override {}
    std::vector<uint64_t> getCtxtIdsInMemory() const override { return {}; }
    CacheType getCacheType() const override { return CACHE_MEM; }
  };
  Circuit c;
  c.addInputNode(4, 2, Device(DEVICE_CPU, 0), {{1, 1}});
  c.addInputNode(6, 3, Device(DEVICE_CPU, 0), {{2, 0}});
  c.setUnlabeledInput(9, {{5, 0}}, 1);
  flush(c);
  EXPECT_TRUE(c.isUnlabeledParameters(c.getNodeById(4)));
  // Input 9 has no node: nothing changes.
  EXPECT_THROW(c.reuseParams(true), std::out_of_range);
  EXPECT_FALSE(c.getNodeById(4)->getIsPersistent());
  c.unsetUnlabeledInput(9);
  c.unsetUnlabeledInput(9);
  c.reuseParams(true);
  EXPECT_TRUE(c.getNodeById(4)->getIsPersistent());
  EXPECT_TRUE(c.getNodeById(6)->getIsPersistent());

  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.saveUnlabeledInputs(nullptr, true); }),
            "Circuit::saveUnlabeledInputs - given cache is nullptr.");
  Cache cache(*mockup());
  // The flag decides whether the circuit gives up its inputs: false keeps both, true clears them.
  // Saving twice still leaves two cache entries, as the ids are the same.
  c.saveUnlabeledInputs(&cache, false);
  EXPECT_EQ(c.getUnlabeledInputs().size(), 2u);
  c.saveUnlabeledInputs(&cache, true);
  EXPECT_TRUE(c.getUnlabeledInputs().empty());
  ASSERT_EQ(cache.getPlaintextCache().size(), 2u);
  EXPECT_TRUE(cache.getPlaintextCache().at(4).equals(LeveledRawValues({{1, 1}}, 2)));
}

TEST(CircuitTest, GroupsOpenAndCloseByNameAndLeaveNoLockHeld)
{
  Circuit c;
  c.startGroup("a", false);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.startGroup("a", false); }),
            "Trying to start group a but it is already open");
  c.startGroup("b", true);
  // The unique group's real name is the last open one: a prefix of three characters followed by a
  // number.
  const std::string first = *c.getOpenGroups().rbegin();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.startGroup("b", true); }),
            "Trying to start group b but it already open");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.startGroup("b", false); }),
            "Trying to start group b but it already open");
  add<InputCtxtNode>(c, 1);
  c.endGroup("b");
  c.startGroup("b", true);
  const std::string second = *c.getOpenGroups().rbegin();
  // The failed unique opening still used a number.
  EXPECT_EQ(std::stoi(second.substr(3)), std::stoi(first.substr(3)) + 2);
  c.endGroup("b");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.endGroup("z"); }), "Ending group z but it is not open");
  // Recording and locking go on after every refusal.
  add<InputCtxtNode>(c, 2);
  c.endGroup("a");
  add<InputCtxtNode>(c, 3);
  flush(c);
  // Node 1 was recorded with both groups open, 2 with `a` alone and 3 with none.
  EXPECT_EQ(c.getGroups().at("a"), (std::set<uint64_t>{1, 2}));
  EXPECT_EQ(c.getGroups().at(first), (std::set<uint64_t>{1}));
  EXPECT_EQ(c.getNodeById(3)->getGroups().size(), 0u);
  // populateGroupsToNodes appends the names again to the lists the nodes had.
  EXPECT_EQ(c.getNodeById(1)->getGroups(),
            (std::vector<std::string>{"a", first, "a", first}));
}

TEST(CircuitTest, RecordingLabellingAndGroupsRunTogetherWithoutDeadlock)
{
  Circuit c;
  std::vector<std::thread> recorders;
  for (int t = 0; t < 4; ++t)
    recorders.emplace_back([&c] {
      for (int i = 0; i < 500; ++i) {
        const uint64_t id = c.allocateNodeId();
        if (i % 10 == 0) {
          c.addInputNode(id, 1, Device(DEVICE_CPU, 0), {{1, 0}});
          c.setLabelCtxt("in" + std::to_string(id), id);
          continue;
        }
        // Every producer id is smaller than its consumer's, so no cycle can arise, and the first
        // id drawn belongs to an input. The producer may still be on its way from another thread,
        // which is fine until flush() resolves the ids.
        add<NegNode>(c, id, {id - 1});
        // Of 500 rounds, 72 are multiples of 7 and 8 of those are multiples of 70, already handled
        // as inputs, which leaves 64 OUTPUT nodes per thread.
        if (i % 7 == 0)
          c.setLabelCtxt("out" + std::to_string(id), id);
        c.getNodeById(id);
      }
    });
  // One thread opens and closes groups, since starting a name that is already open throws.
  std::thread groups([&c] {
    for (int i = 0; i < 100; ++i) {
      c.startGroup("g", false);
      c.startGroup("u", true);
      c.endGroup("u");
      c.endGroup("g");
    }
  });
  for (auto& t : recorders)
    t.join();
  groups.join();
  flush(c);
  // 2000 recorded nodes and one OUTPUT node per labelled computed node.
  EXPECT_EQ(c.getNumNodes(), 2000 + 4 * 64);
  EXPECT_EQ(c.getNodesInTopologicalOrder().size(), size_t(c.getNumNodes()));
  EXPECT_TRUE(c.getOpenGroups().empty());
}

TEST(CircuitTest, TileTensorsAreSetAndReadTileByTileByLabel)
{
  const HeContext& he = *mockup();
  TTEncoder enc(he);
  DoubleTensor vals({4, 8});
  // Values run from -3 to 4.75 without repeats, so a tile put in the wrong place would change the
  // result.
  for (int i = 0; i < vals.size(); ++i)
    vals.at(i) = 0.25 * i - 3;
  CTileTensor x(he);
  enc.encodeEncrypt(x, TTShape({2, 4}), vals);
  // A 4 by 8 tensor cut into 2 by 4 tiles gives 2 * 2 = 4 tiles.
  ASSERT_EQ(x.getNumUsedTiles(), 4);

  // Inputs x-tensor-1..4 (ids 1..4), each passed on to an output y-tensor-1..4.
  Circuit c;
  for (int i = 0; i < 4; ++i)
    add<InputCtxtNode>(c, c.allocateNodeId());
  for (int i = 0; i < 4; ++i) {
    c.setLabelCtxt(Circuit::getTileTensorTileLabel("x", i), i + 1);
    auto neg = add<NegNode>(c, c.allocateNodeId(), {static_cast<uint64_t>(i + 1)});
    c.setLabelCtxt(Circuit::getTileTensorTileLabel("y", i), neg->getId());
  }
  c.setTensorMetadata("y", x.getShape());
  flush(c);
  for (int i = 1; i <= 3; ++i)
    c.getNodeById(i)->setAssignedWorker(Device(DEVICE_CPU, 0));

  // The fourth input has no worker: no input takes a tile.
  EXPECT_THROW(c.setByLabelCopy("x", x, std::nullopt), std::bad_optional_access);
  for (int i = 1; i <= 4; ++i)
    EXPECT_TRUE(c.getNodeById(i)->getOutputTiles().empty());
  CTileTensor unpacked(he, x.getShape());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.setByLabelCopy("x", unpacked, std::nullopt); }),
            "This tile tensor has not been packed");

  c.getNodeById(4)->setAssignedWorker(Device(DEVICE_CPU, 0));
  c.setByLabelCopy("x", x, Device(DEVICE_GPU, 0));
  EXPECT_TRUE(c.getNodeById(1)->getOutputTiles().empty());
  c.setByLabelCopy("x", x, std::nullopt);
  for (int i = 0; i < 4; ++i) {
    const auto& out = c.getNodeById(i + 1)->getOutputTiles();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].get(), &x.getTileByFlatIndex(i));
    EXPECT_EQ(enc.getEncoder().decryptDecodeTileDouble(*out[0]),
              enc.getEncoder().decryptDecodeTileDouble(x.getTileByFlatIndex(i)));
  }

  // Reading before every output holds a tile names the tile and leaves out as it was.
  CTileTensor read(he);
  // The circuit is not run, so output tiles are placed by hand, here the inputs' own tiles for
  // three of the four outputs.
  for (int i = 0; i < 3; ++i)
    c.getNodeById(c.getNodeIdByLabel(Circuit::getTileTensorTileLabel("y", i)))
        ->getOutputTiles()
        .push_back(std::dynamic_pointer_cast<CTile>(c.getNodeById(i + 1)->getOutputTiles()[0]));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getCTileTensorByLabel("y", read); }),
            "Node::getOutput - node has more than a single output.");
  // Now the output holds one entry, but a null one, so the failure moves on to the check that
  // names the tile.
  c.getNodeById(c.getNodeIdByLabel("y-tensor-4"))->getOutputTiles().push_back(nullptr);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getCTileTensorByLabel("y", read); }),
            "Circuit::getCTileTensorByLabel - no ciphertext output for tile y-tensor-4");
  // `read` is untouched by both failures, although three good tiles were available.
  EXPECT_FALSE(read.isPackedTensor());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getCTileTensorByLabel("x", read); }),
            "No tensor-shape registered wit label x");

  // The null entry is overwritten, as pushing a second tile would break the rule of one tile per
  // output.
  c.getNodeById(c.getNodeIdByLabel("y-tensor-4"))->getOutputTiles()[0] =
      c.getNodeById(4)->getOutputTiles()[0];
  c.getCTileTensorByLabel("y", read);
  EXPECT_TRUE(read.isPackedTensor());
  EXPECT_EQ(read.getShape(), x.getShape());
  // The outputs hold the inputs' tiles, so the original values are expected and not their
  // negation.
  EXPECT_LT(testutil::maxDiff(enc.decryptDecodeDouble(read), vals), 1e-9);
}
