/*
 * Checks how single edits change a small circuit graph: removing a node, bypassing one so that its
 * consumers read its producer, and keeping an order with producers first. Nodes are added through
 * CircuitBuilder, or by hand where the ids matter, and the edges are built before an edit can
 * succeed. Accepted edits are compared by operand ids and consumer entries, refused ones by exact
 * message and by graph text taken before and after. The last tests turn to the order that passes
 * walk, with a checker for it and a subclass that exposes the optimizer's walk.
 */
#include "circuit/CircuitBuilder.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/CircuitOptimizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

using namespace norvanta;
using namespace norvanta::circuit;
using namespace norvanta::circuittest;
using norvanta::testutil::errorOf;

TEST(CircuitEditingTest, RefusedRemovalsLeaveTheCircuitAsItWas)
{
  CircuitBuilder b;
  auto x = b.read(5);
  // The parameter is also read by sum, yet the message expected below is the one about leaking, so
  // that check must come ahead of the check for consumers. Its values go in here without a label,
  // which is what the message is about.
  auto param = b.c.addInputNode(static_cast<uint64_t>(b.c.allocateNodeId()), 5, Device(DEVICE_CPU, 0),
                                {1.0, 2.0});
  auto sum = b.add<AddNode>({x, param}, 5);
  auto out = b.output(sum);

  // Before the edges are built, nothing may be removed.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { b.c.removeNode(sum); }),
            "Can't remove a node before edges are built");
  Circuit& c = b.flush();
  const std::string before = graphText(c);
  // The other entries have one reason each: the output has no consumers, so only its kind can
  // refuse it, while sum is read by the output and x by sum.
  const struct
  {
    std::shared_ptr<Node> node;
    const char* message;
  } cases[] = {
      {param, "Removing an unlabeled parameter leaks information"},
      {out, "Cannot remove an output node"},
      {sum, "Can't remove a node with consumers"},
      {x, "Can't remove a node with consumers"},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(errorOf<std::runtime_error>([&] { c.removeNode(t.node); }), t.message);
    EXPECT_EQ(graphText(c), before);
  }
  EXPECT_TRUE(c.isCircuitReady());
}

TEST(CircuitEditingTest, RemovingAConsumerOfBothOperandsClearsItFromTheProducerAndItsGroups)
{
  CircuitBuilder b;
  auto x = b.read(5);
  b.c.startGroup("layer", false);
  // Reading x twice gives x two consumer entries for the same node. A removal that erased just the
  // first would leave x pointing at a node that is gone.
  auto sq = b.add<AddNode>({x, x}, 5);
  b.c.endGroup("layer");
  Circuit& c = b.flush();
  ASSERT_EQ(c.getGroups().at("layer").count(sq->getId()), 1u);

  c.removeNode(sq);
  EXPECT_TRUE(x->getConsumers().empty());
  EXPECT_TRUE(sq->getInputs().empty());
  // The group itself stays in the table with no members; at() would throw if its name had gone
  // too.
  EXPECT_TRUE(c.getGroups().at("layer").empty());
  EXPECT_FALSE(c.hasNodeWithOutputId(sq->getId()));
  EXPECT_EQ(c.getNodesInTopologicalOrder().size(), 1u);
  EXPECT_TRUE(c.isCircuitReady());
}

TEST(CircuitEditingTest, BypassingAUnaryNodeHandsBothOperandsOfItsConsumerToItsProducer)
{
  CircuitBuilder b;
  auto x = b.read(5);
  auto other = b.read(5);
  // One consumer reads this node in both operands and the other only in its second, so the bypass
  // has to replace each matching slot and leave the remaining ones in place.
  auto setCi = b.addParam<SetCINode>({x}, 3, 3);
  auto y = b.add<MulNode>({setCi, setCi}, 2);
  auto z = b.add<AddNode>({other, setCi}, 3);
  b.output(y);
  b.output(z);
  Circuit& c = b.flush();
  const size_t count = c.getNodesInTopologicalOrder().size();

  std::shared_ptr<Node> node = setCi;
  c.deleteUnaryNodeAndReconnectInputToOutputs(node);
  EXPECT_EQ(y->getInputIds(), (std::vector<uint64_t>{x->getId(), x->getId()}));
  EXPECT_EQ(idsOf(y->getInputs()), (std::vector<uint64_t>{x->getId(), x->getId()}));
  EXPECT_EQ(z->getInputIds(), (std::vector<uint64_t>{other->getId(), x->getId()}));
  // One entry per operand slot read, so y stands twice and z once.
  EXPECT_EQ(idsOf(x->getConsumers()), (std::vector<uint64_t>{y->getId(), y->getId(), z->getId()}));
  EXPECT_FALSE(c.hasNodeWithOutputId(setCi->getId()));
  EXPECT_EQ(c.getNodesInTopologicalOrder().size(), count - 1);
  // Chain indexes are the passes' concern, not the editing's.
  EXPECT_EQ(y->getChainIndex(), 2);
}

TEST(CircuitEditingTest, BypassingANodeWithTwoProducerEntriesIsRefusedWithoutChange)
{
  CircuitBuilder b;
  auto x = b.read(5);
  auto y = b.read(5);
  auto sum = b.add<AddNode>({x, y}, 5);
  auto twice = b.add<AddNode>({x, x}, 5);
  b.output(sum);
  b.output(twice);
  Circuit& c = b.flush();
  const std::string before = graphText(c);
  // The list covers two different producers, the same producer twice, and no producer at all: the
  // rule counts producer entries, not distinct nodes, and asks for exactly one.
  for (std::shared_ptr<Node> n : {std::shared_ptr<Node>(sum), std::shared_ptr<Node>(twice), x}) {
    EXPECT_EQ(errorOf<std::runtime_error>([&] { c.deleteUnaryNodeAndReconnectInputToOutputs(n); }),
              "Expecting unary node");
    EXPECT_EQ(graphText(c), before);
  }
}

TEST(CircuitEditingTest, BypassingABootstrapRealFollowsTheSelectorIndexesNotTheirOrder)
{
  CircuitBuilder b;
  auto a = b.read(2);
  auto d = b.read(2);
  auto boot = b.add<BootstrapRealNode>({a, d}, 8);
  // Listed as (selector 1, selector 0).
  auto s1 = b.selector(boot, 1, 8);
  // Operand a belongs to index 0 and d to index 1, while the selectors are recorded the other way
  // round. Pairing by position would hand d to user0; pairing by outputIndex gives it a.
  auto s0 = b.selector(boot, 0, 8);
  auto user0 = b.add<NegNode>({s0}, 8);
  auto user1 = b.add<MulNode>({s1, s1}, 7);
  b.output(user0);
  b.output(user1);
  Circuit& c = b.flush();
  const size_t count = c.getNodesInTopologicalOrder().size();

  std::shared_ptr<Node> node = boot;
  c.deleteBootstrapRealNodeAndReconnectInputsToOutputs(node);
  EXPECT_EQ(user0->getInputIds(), (std::vector<uint64_t>{a->getId()}));
  EXPECT_EQ(user1->getInputIds(), (std::vector<uint64_t>{d->getId(), d->getId()}));
  EXPECT_EQ(idsOf(a->getConsumers()), (std::vector<uint64_t>{user0->getId()}));
  EXPECT_EQ(idsOf(d->getConsumers()), (std::vector<uint64_t>{user1->getId(), user1->getId()}));
  for (uint64_t gone : {boot->getId(), s0->getId(), s1->getId()})
    EXPECT_FALSE(c.hasNodeWithOutputId(gone));
  EXPECT_EQ(c.getNodesInTopologicalOrder().size(), count - 3);
}

TEST(CircuitEditingTest, BootstrapRealBypassRefusalsChangeNothing)
{
  CircuitBuilder b;
  auto a = b.read(2);
  auto d = b.read(2);
  auto lonely = b.add<BootstrapRealNode>({a, d}, 8);
  auto only = b.selector(lonely, 0, 8);
  auto boot = b.add<BootstrapRealNode>({a, d}, 8);
  auto sel = b.selector(boot, 0, 8);
  // This reads the bootstrap directly, without a selector. The node then has the two inputs and
  // two consumers asked for, so the refusal must come from the kind of this consumer.
  auto neg = b.add<NegNode>({boot}, 8);
  b.output(only);
  b.output(sel);
  b.output(neg);
  Circuit& c = b.flush();
  const std::string before = graphText(c);
  const struct
  {
    std::shared_ptr<Node> node;
    const char* message;
  } cases[] = {
      {a, "Expecting BootstrapReal Node"},
      {lonely, "Expecting two inputs and two consumers for BOOTSTRAPREAL node"},
      {boot, "Expecting selector consumers for BOOTSTRAPREAL node"},
  };
  for (const auto& t : cases) {
    std::shared_ptr<Node> n = t.node;
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { c.deleteBootstrapRealNodeAndReconnectInputsToOutputs(n); }),
              t.message);
    EXPECT_EQ(graphText(c), before);
  }
}

TEST(CircuitEditingTest, ANodeOfAnotherCircuitIsRefusedAndBothStayAsTheyWere)
{
  // Both circuits hold nodes of the same ids.
  auto build = [](CircuitBuilder& b) {
    // Fresh builders run the same calls in the same order, so the ids match and a lookup by id
    // alone would find a node in either circuit. The refusal must therefore look at the node
    // itself.
    auto x = b.read(5);
    auto set = b.addParam<SetCINode>({x}, 3, 3);
    b.output(b.add<NegNode>({set}, 3));
    auto loose = b.add<NegNode>({x}, 5);
    auto boot = b.add<BootstrapRealNode>({x, x}, 8);
    b.output(b.selector(boot, 0, 8));
    b.output(b.selector(boot, 1, 8));
    b.flush();
    // Each of these has the shape its edit asks for: loose has no consumers, set has a single
    // producer and boot has two selectors. Only the foreign owner is left as a reason to refuse.
    return std::vector<std::shared_ptr<Node>>{set, loose, boot};
  };
  CircuitBuilder a, other;
  build(a);
  const auto foreign = build(other);
  const std::string beforeA = graphText(a.c), beforeOther = graphText(other.c);
  auto set = foreign[0], loose = foreign[1], boot = foreign[2];
  const std::string tail = " is not a node of this circuit";
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { a.c.removeNode(loose); }),
            "Circuit::removeNode - node " + std::to_string(loose->getId()) + tail);
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { a.c.deleteUnaryNodeAndReconnectInputToOutputs(set); }),
            "Circuit::deleteUnaryNodeAndReconnectInputToOutputs - node " +
                std::to_string(set->getId()) + tail);
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { a.c.deleteBootstrapRealNodeAndReconnectInputsToOutputs(boot); }),
            "Circuit::deleteBootstrapRealNodeAndReconnectInputsToOutputs - node " +
                std::to_string(boot->getId()) + tail);
  EXPECT_EQ(graphText(a.c), beforeA);
  EXPECT_EQ(graphText(other.c), beforeOther);
}

namespace {

// Every node of the circuit once, each after all of its producers.
void expectProducersFirst(const Circuit& c, const std::string& edit)
{
  const std::vector<std::shared_ptr<Node>> order = c.getNodesInEditingOrder();
  EXPECT_EQ(order.size(), static_cast<size_t>(c.getNumNodes())) << edit;
  std::map<const Node*, size_t> place;
  for (size_t i = 0; i < order.size(); ++i)
    EXPECT_TRUE(place.emplace(order[i].get(), i).second) << edit;
  for (const auto& n : order)
    for (const auto& in : n->getInputs()) {
      // Has to stop here for a producer outside the order, because operator[] below would insert
      // it at place 0 and the comparison could pass. ASSERT leaves this helper only; the calling
      // test goes on.
      ASSERT_EQ(place.count(in.get()), 1u) << edit;
      EXPECT_LT(place[in.get()], place[n.get()]) << edit << ": node " << n->getId();
    }
}

} // namespace

TEST(CircuitEditingTest, TheEditingOrderListsProducersFirstThroughEveryEdit)
{
  CircuitBuilder b;
  auto x = b.read(5);
  auto y = b.read(5);
  auto a = b.add<NegNode>({x}, 5);
  auto s = b.add<AddNode>({a, y}, 5);
  auto late = b.add<NegNode>({y}, 5);
  b.output(s);
  b.output(late);
  Circuit& c = b.flush();
  std::vector<uint64_t> first, sorted;
  for (const auto& n : c.getNodesInEditingOrder())
    first.push_back(n->getId());
  for (const auto& n : c.getNodesInTopologicalOrder())
    sorted.push_back(n->getId());
  EXPECT_EQ(first, sorted);

  // Filled by the third edit and removed by the fourth, so the table must run from top to bottom.
  std::shared_ptr<Node> spare;
  // The second edit makes s read late, which was recorded after it, so late has to move ahead of
  // s.
  const struct
  {
    const char* edit;
    std::function<void()> apply;
  } edits[] = {
      {"a node placed between a producer and its consumer",
       [&] {
         auto m = std::make_shared<NegNode>(static_cast<uint64_t>(c.allocateNodeId()));
         m->addInputId(x->getId());
         // An index far above the others would put the new node last if the order went by index
         // alone, although a, which now reads it, comes early.
         m->setExecutionIndex(1000);
         Node::replaceInputs(a, x, m);
         c.addNode(m);
       }},
      {"an operand moved to a node that came after its consumer",
       [&] { Node::replaceInputs(s, y, late); }},
      {"a node added without consumers", [&] { spare = b.add<NegNode>({s}, 5); }},
      {"that node removed", [&] { c.removeNode(spare); }},
  };
  for (const auto& e : edits) {
    e.apply();
    expectProducersFirst(c, e.edit);
  }
  EXPECT_EQ(c.getNodesInEditingOrder().size(), 8u);
}

namespace {

// The passes' walk of the kept order, open to the tests.
struct Walker : CircuitOptimizer
{
  Walker() : CircuitOptimizer(VERBOSITY_NONE) {}
  void optimize(Circuit&) override {}
  using CircuitOptimizer::forEachNodeInEditingOrder;
};

} // namespace

TEST(CircuitEditingTest, AWalkOfTheKeptOrderVisitsEachNodeLeftOnceThroughItsEdits)
{
  struct Graph
  {
    CircuitBuilder b;
    // The chain runs x, a, d, s, with y as the second operand of s and an output behind it: six
    // nodes in all.
    NodePtr x, y, a, d, s;
    Graph()
    {
      x = b.read(5);
      y = b.read(5);
      a = b.add<NegNode>({x}, 5);
      d = b.add<NegNode>({a}, 5);
      s = b.add<AddNode>({d, y}, 5);
      b.output(s);
      b.flush();
      // Sorted once, as the first pass does.
      b.c.getNodesInEditingOrder();
    }
  };
  // Each case edits when the walk reaches `at`; `visited` names the nodes by letter.
  const struct
  {
    const char* walk;
    bool backwards;
    bool negationsOnly;
    // A value of 0 matches no letter, so those cases walk without an edit.
    char at;
    std::function<void(Graph&)> edit;
    // A node removed before the walk reaches it is skipped, as d is in xyaso. A node added during
    // the walk is not visited: it would show as a second o in xyadso.
    std::string visited;
  } cases[] = {
      {"forwards", false, false, 0, nullptr, "xyadso"},
      {"backwards", true, false, 0, nullptr, "osdayx"},
      {"negations only", false, true, 0, nullptr, "ad"},
      {"a node ahead removed", false, false, 'a',
       [](Graph& g) { g.b.c.deleteUnaryNodeAndReconnectInputToOutputs(g.d); }, "xyaso"},
      {"the node reached removed", false, false, 'd',
       [](Graph& g) { g.b.c.deleteUnaryNodeAndReconnectInputToOutputs(g.d); }, "xyadso"},
      {"a node added", false, false, 'x', [](Graph& g) { g.b.add<NegNode>({g.x}, 5); }, "xyadso"},
      {"a failing edit", false, false, 'a', [](Graph&) { throw std::runtime_error("edit"); },
       "xya"},
  };
  for (const auto& t : cases) {
    Graph g;
    // Raw pointers as keys keep no node alive, which the expiry check at the end relies on. g.d
    // holds d until then, so its address cannot pass to a new node.
    const std::map<const Node*, char> letters = {{g.x.get(), 'x'}, {g.y.get(), 'y'},
                                                 {g.a.get(), 'a'}, {g.d.get(), 'd'},
                                                 {g.s.get(), 's'}};
    std::weak_ptr<Node> watchD = g.d;
    std::string visited;
    const auto visit = [&](const std::shared_ptr<Node>& n) {
      const auto it = letters.find(n.get());
      const char letter = it == letters.end() ? 'o' : it->second;
      visited += letter;
      if (letter == t.at)
        t.edit(g);
    };
    try {
      if (t.negationsOnly)
        Walker::forEachNodeInEditingOrder(g.b.c, t.backwards, visit, {NodeKind::NEG});
      else
        Walker::forEachNodeInEditingOrder(g.b.c, t.backwards, visit);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "edit") << t.walk;
    }
    EXPECT_EQ(visited, t.visited) << t.walk;
    expectProducersFirst(g.b.c, t.walk);
    // A removed node is let go once the walk is over.
    if (g.b.c.getNumNodes() == 5) {
      g.d.reset();
      EXPECT_TRUE(watchD.expired()) << t.walk;
    }
  }
}

TEST(CircuitEditingTest, TheOrderIsTheIdOrderOnlyWhereIndexesRiseWithTheIds)
{
  // Indexes that rise with the id and producers of smaller ids give the id order;
  // equal indexes give the first ready first, and a producer of a larger id comes first.
  const struct
  {
    const char* circuit;
    bool equalIndexes;
    bool laterProducer;
    std::vector<uint64_t> order;
  } cases[] = {
      {"rising indexes", false, false, {1, 2, 3, 4}},
      {"equal indexes", true, false, {1, 2, 4, 3}},
      {"a later producer", false, true, {1, 2, 4, 3}},
  };
  for (const auto& t : cases) {
    Circuit c;
    const auto add = [&](std::shared_ptr<Node> n, std::vector<uint64_t> inputs) {
      for (uint64_t in : inputs)
        n->addInputId(in);
      if (t.equalIndexes)
        n->setExecutionIndex(0);
      c.addNode(n);
    };
    add(std::make_shared<InputCtxtNode>(uint64_t(1)), {});
    add(std::make_shared<InputCtxtNode>(uint64_t(2)), {});
    // Each of these two nodes can follow as soon as its producer is placed. With equal indexes 1
    // is placed first and frees 4, then 2 frees 3, which gives 1, 2, 4, 3.
    add(std::make_shared<NegNode>(uint64_t(3)), {t.laterProducer ? uint64_t(4) : uint64_t(2)});
    add(std::make_shared<NegNode>(uint64_t(4)), {1});
    c.uniteNodeMaps();
    c.buildEdges();
    for (const auto& nodes : {c.getNodesInTopologicalOrder(), c.getNodesInEditingOrder()}) {
      std::vector<uint64_t> order;
      for (const auto& n : nodes)
        order.push_back(n->getId());
      EXPECT_EQ(order, t.order) << t.circuit;
    }
  }
}
