/*
 * Checks nodes on their own, outside a run: what they save, print, copy and default to, and how
 * edges between them are kept consistent. A table of all node kinds drives one test that saves
 * each kind, loads it back by its class name, clones it and compares the bytes. The edge tests
 * wire nodes by hand, first operand ids, then input nodes and consumers, since ids can be added
 * only before the edges. Together they show which state travels with a node (ids, parameters,
 * groups, times) and which does not (edges and output tiles).
 */
#include "circuit/CircuitTestUtils.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/hebase/BootstrapConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using namespace norvanta::circuit;
using namespace norvanta::circuittest;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

// Rebuilds a node from its full saved form, with the concrete class chosen from the registered
// names. The result is null if the bytes hold something other than a node.
std::shared_ptr<Node> loadNode(const std::string& bytes)
{
  std::istringstream in(bytes);
  return std::dynamic_pointer_cast<Node>(Saveable::loadWithoutContext(in));
}

std::string gateLine(const Node& n)
{
  std::ostringstream out;
  n.writeGateListString(out);
  return out.str();
}

std::string params(const Node& n)
{
  std::ostringstream out;
  n.printGateListParameters(out);
  return out.str();
}

// Makes a node with id 1 and the given parameter. The parameter type is taken from T and not
// deduced from the argument, which lets callers pass a braced pair such as {1, -2} for a complex
// value.
template <typename T>
std::shared_ptr<T> withParam(decltype(T::param) p)
{
  auto n = std::make_shared<T>(uint64_t(1));
  n->param = p;
  return n;
}

// One row per node kind. paramBytes is what the kind saves beyond the part common to all nodes,
// and make returns a fresh node on each call.
struct KindCase
{
  std::string className;
  std::string gate;
  NodeInputType inputType;
  bool commutative;
  size_t paramBytes;
  std::function<std::shared_ptr<Node>()> make;
};

// The rows must follow the order of getNodeKindClassNames(), because the test compares the two
// lists position by position.
std::vector<KindCase> kindCases()
{
  const LeveledRawValues raw({{1.5, 0}, {2, 0}}, 6);
  // raw itself is uncompressed and saves two complex values of 16 bytes, while the node compresses
  // its copy to two doubles of 8 bytes, so the expected size is 16 bytes smaller.
  const size_t rawBytes = bytesOf(raw).size() - 2 * 16 + 2 * 8; // stored compressed
  // The pointer argument only carries the type T and is never dereferenced, so K can pass a null
  // one. The returned function creates a plain node with id 1.
  auto basic = [](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    return [] { return std::static_pointer_cast<Node>(std::make_shared<T>(uint64_t(1))); };
  };
#define K(T) basic(static_cast<T*>(nullptr))
  return {
      {"InputCtxtNode", "READ", INPUT, false, 0, K(InputCtxtNode)},
      {"InputPtxtNode", "SET", INPUT, false, rawBytes,
       [raw] { return std::make_shared<InputPtxtNode>(1, raw); }},
      {"ExtractMTileNode", "EXTRACT_MTILE", INPUT, false, 8,
       [] { return std::make_shared<ExtractMTileNode>(1, 2, 7); }},
      {"EncodeNode", "ENCODE", UNARY, false, 4,
       [] { return std::make_shared<EncodeNode>(1, 9, 4); }},
      {"BarrierNode", "BARRIER", BARRIER, false, 0, K(BarrierNode)},
      {"SubNode", "SUB", BINARY_CTXT, false, 0, K(SubNode)},
      {"SubRawNode", "SUB_RAW", BINARY_CTXT, false, 0, K(SubRawNode)},
      {"AddNode", "ADD", BINARY_CTXT, true, 0, K(AddNode)},
      {"AddRawNode", "ADD_RAW", BINARY_CTXT, true, 0, K(AddRawNode)},
      {"MulNode", "MUL", BINARY_CTXT, true, 0, K(MulNode)},
      {"MulRawNode", "MUL_RAW", BINARY_CTXT, true, 0, K(MulRawNode)},
      {"SubPlainNode", "PSUB", BINARY_PTXT, false, 0, K(SubPlainNode)},
      {"SubPlainRawNode", "PSUB_RAW", BINARY_PTXT, false, 0, K(SubPlainRawNode)},
      {"AddPlainNode", "PADD", BINARY_PTXT, false, 0, K(AddPlainNode)},
      {"AddPlainRawNode", "PADD_RAW", BINARY_PTXT, false, 0, K(AddPlainRawNode)},
      {"MulPlainNode", "PMUL", BINARY_PTXT, false, 0, K(MulPlainNode)},
      {"MulPlainRawNode", "PMUL_RAW", BINARY_PTXT, false, 0, K(MulPlainRawNode)},
      {"OutputNode", "OUTPUT", UNARY, false, 0, K(OutputNode)},
      {"SquareNode", "SQ", UNARY, false, 0, K(SquareNode)},
      {"SquareRawNode", "SQ_RAW", UNARY, false, 0, K(SquareRawNode)},
      {"RelinNode", "RELIN", UNARY, false, 0, K(RelinNode)},
      {"RescNode", "RESC", UNARY, false, 0, K(RescNode)},
      {"RescRawNode", "RESC_RAW", UNARY, false, 0, K(RescRawNode)},
      {"NegNode", "NEG", UNARY, false, 0, K(NegNode)},
      {"ConjNode", "CONJ", UNARY, false, 0, K(ConjNode)},
      {"ConjRawNode", "CONJ_RAW", UNARY, false, 0, K(ConjRawNode)},
      {"BootstrapNode", "BOOTSTRAP", UNARY, false, 0, K(BootstrapNode)},
      {"ToDeviceNode", "TO_DEVICE", UNARY, false, 8,
       [] { return withParam<ToDeviceNode>(Device(DEVICE_GPU, 3)); }},
      {"ToWorkerNode", "TO_WORKER", UNARY, false, 8,
       [] { return withParam<ToWorkerNode>(Device(DEVICE_CPU, 2)); }},
      {"FromWorkerNode", "FROM_WORKER", INPUT, false, 8,
       [] {
         auto n = std::make_shared<FromWorkerNode>(uint64_t(1));
         // An id above 32 bits, so that a sender id cut to 4 bytes would show up in the round
         // trip.
         n->senderNodeId = (uint64_t(1) << 40) + 3;
         return n;
       }},
      {"SetCINode", "SET_CI", UNARY, false, 4, [] { return withParam<SetCINode>(5); }},
      {"BootstrapRealNode", "BOOTSTRAPREAL", BOOTSTRAP_REAL, false, 0, K(BootstrapRealNode)},
      {"RotateNode", "ROTATE", UNARY, false, 4, [] { return withParam<RotateNode>(-4); }},
      {"AddScalarIntNode", "ADD_SCALAR_INT", UNARY, false, 4,
       [] { return withParam<AddScalarIntNode>(-7); }},
      {"AddScalarDoubleNode", "ADD_SCALAR_DOUBLE", UNARY, false, 8,
       [] { return withParam<AddScalarDoubleNode>(0.25); }},
      {"AddScalarComplexNode", "ADD_SCALAR_COMPLEX", UNARY, false, 16,
       [] { return withParam<AddScalarComplexNode>({1, -2}); }},
      {"MultiplyScalarIntNode", "MUL_SCALAR_INT", UNARY, false, 4,
       [] { return withParam<MultiplyScalarIntNode>(-3); }},
      {"MultiplyScalarDoubleNode", "MUL_SCALAR_DOUBLE", UNARY, false, 8,
       [] { return withParam<MultiplyScalarDoubleNode>(-1.5); }},
      {"MultiplyScalarComplexNode", "MUL_SCALAR_COMPLEX", UNARY, false, 16,
       [] { return withParam<MultiplyScalarComplexNode>({0.5, 4}); }},
      {"MultiplyImaginaryUnitNode", "MUL_IMAGINARY_UNIT", UNARY, false, 0,
       K(MultiplyImaginaryUnitNode)},
      {"NullifyImaginaryPartNode", "NULLIFY_IMAGINARY_PART", UNARY, false, 0,
       K(NullifyImaginaryPartNode)},
      {"SelectorNode", "SELECTOR", UNARY, false, 4,
       [] {
         auto n = std::make_shared<SelectorNode>(uint64_t(1));
         n->outputIndex = 1;
         return n;
       }},
  };
#undef K
}

} // namespace

TEST(NodeTest, EveryKindSavesItsBaseAndParameterAndLoadsBackThroughTheRegistry)
{
  // With the flag off, the raw values inside the plaintext input cannot take the packed form, and
  // the expected byte count holds.
  FlagSetting flag("leveledRawValuesSimpleDupCompression", false);
  const std::vector<KindCase> cases = kindCases();
  ASSERT_EQ(cases.size(), 42u);
  ASSERT_EQ(getNodeKindClassNames().size(), 42u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const KindCase& c = cases[i];
    SCOPED_TRACE(c.className);
    EXPECT_EQ(getNodeKindClassNames()[i], c.className);
    EXPECT_EQ(Saveable::getRegisteredSaveableNoContextMap().count(c.className), 1u);
    std::shared_ptr<Node> n = c.make();
    // Three operands in total; EncodeNode already has one.
    while (n->getInputIds().size() < 3)
      n->addInputId(10 + n->getInputIds().size());
    n->setChainIndex(-1);
    n->setEra(-1);
    EXPECT_EQ(n->getClassNameImpl(), c.className);
    EXPECT_EQ(std::string(n->getGateListName()), c.gate);
    EXPECT_EQ(n->getNodeInputType(), c.inputType);
    EXPECT_EQ(n->isCommutative(), c.commutative);

    // The pass without a worker has to come first, because the worker is set on the same node and
    // not cleared again. An assigned worker adds 8 bytes, from 85 to 93.
    for (bool worker : {false, true}) {
      if (worker)
        n->setAssignedWorker(Device(DEVICE_GPU, 1));
      const std::string body = savedBody(*n);
      EXPECT_EQ(body.size(), (worker ? 93u : 85u) + c.paramBytes);
      std::shared_ptr<Node> back = loadNode(bytesOf(*n));
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->getClassNameImpl(), c.className);
      // Saving the loaded node again must give identical bytes, which covers all saved fields at
      // once, including the parameter that has no common getter.
      EXPECT_EQ(bytesOf(*back), bytesOf(*n));
      EXPECT_EQ(gateLine(*back), gateLine(*n));
      EXPECT_EQ(back->getChainIndex(), -1);
      EXPECT_EQ(back->getEra(), -1);
      EXPECT_EQ(back->getAssignedWorker().has_value(), worker);
    }
    // The clone is taken with the worker still assigned, so the comparison includes it.
    std::shared_ptr<Node> copy = n->clone();
    EXPECT_EQ(copy->getClassNameImpl(), c.className);
    EXPECT_EQ(bytesOf(*copy), bytesOf(*n));
  }
}

TEST(NodeTest, GateListPartsOfParameterKinds)
{
  auto complexAdd = withParam<AddScalarComplexNode>({1, 2});
  complexAdd->addInputId(3);
  // Just the operand is printed for this kind; the complex parameter does not appear in the gate
  // list. The device and rotation kinds below do append theirs after the operands.
  EXPECT_EQ(params(*complexAdd), " 3");
  EXPECT_EQ(params(ExtractMTileNode(5, 2, 7)), " Tensor ID: 2, Tile flat index: 7");
  auto toDevice = withParam<ToDeviceNode>(Device(DEVICE_CPU, 0));
  toDevice->addInputId(9);
  EXPECT_EQ(params(*toDevice), " 9 CPU0");
  auto toWorker = withParam<ToWorkerNode>(Device(DEVICE_GPU, 1));
  toWorker->addInputId(5);
  EXPECT_EQ(params(*toWorker), " 5 GPU1");
  auto rotate = withParam<RotateNode>(-4);
  rotate->addInputId(17);
  EXPECT_EQ(params(*rotate), " 17 -4");

  AddNode add(12);
  add.setChainIndex(3);
  add.addInputId(10);
  add.addInputId(11);
  // The format is gate name, id, chain index, then operands. A node whose chain index was not set
  // shows -1.
  EXPECT_EQ(gateLine(add), "ADD (12) [CI=3] 10 11");
  InputCtxtNode read(4);
  EXPECT_EQ(gateLine(read), "READ (4) [CI=-1]");
}

TEST(NodeTest, IntegerMultiplierKeepsItsSignAndRefusesValuesBeyond32Bits)
{
  auto n = withParam<MultiplyScalarIntNode>(-3);
  const std::string body = savedBody(*n);
  // The parameter is the last thing saved: -3 as a 32-bit two's complement number is 0xfffffffd,
  // written with the lowest byte first.
  EXPECT_EQ(body.substr(body.size() - 4), norvanta::testutil::bytes({0xfd, 0xff, 0xff, 0xff}));
  EXPECT_EQ(std::static_pointer_cast<MultiplyScalarIntNode>(loadNode(bytesOf(*n)))->param, -3);
  // The first value past each end of the signed 32-bit range. The node accepts them as a
  // parameter, and the refusal comes when it is saved.
  for (long big : {2147483648L, -2147483649L}) {
    n->param = big;
    std::ostringstream out;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { n->save(out); }),
              "MultiplyScalarIntNode::saveImpl - the multiplier " + std::to_string(big) +
                  " does not fit the saved 32-bit form.");
  }
}

TEST(NodeTest, BootstrapConfigurationSurvivesCloneButNotSaving)
{
  auto n = std::make_shared<BootstrapNode>(uint64_t(3));
  n->bootstrapConfig = BootstrapConfig();
  auto copy = std::static_pointer_cast<BootstrapNode>(n->clone());
  EXPECT_TRUE(copy->bootstrapConfig.has_value());
  auto loaded = std::static_pointer_cast<BootstrapNode>(loadNode(bytesOf(*n)));
  // The configuration is not part of the saved form, so whoever loads a bootstrap node must set it
  // again if one is needed.
  EXPECT_FALSE(loaded->bootstrapConfig.has_value());
}

TEST(NodeTest, ConstructionSetsTheDocumentedDefaults)
{
  AddNode n(7);
  // The execution index starts out as the node's id.
  EXPECT_EQ(n.getExecutionIndex(), 7);
  EXPECT_EQ(n.getDevice(), Device(static_cast<DeviceType>(2), 0));
  EXPECT_EQ(n.getEra(), -1);
  EXPECT_EQ(n.getChainIndex(), -1);
  EXPECT_EQ(n.getState(), NODE_WAITING);
  EXPECT_FALSE(n.getAssignedWorker().has_value());
  EXPECT_EQ(n.getExpectedExecutionWindow(), std::make_pair(int64_t(-1), int64_t(-1)));
  EXPECT_NO_THROW(n.validateNoEdgesInformation());
  EXPECT_NO_THROW(n.validateNoRuntimeInformation());
  // The execution index keeps the low 32 bits of the id: 2^32 + 5 becomes 5.
  EXPECT_EQ(AddNode((uint64_t(1) << 32) + 5).getExecutionIndex(), 5);
}

TEST(NodeTest, SavedNegativeIndexesComeBackNegative)
{
  // As a signed 32-bit index this id reads as -1, while the id itself stays 4294967295. Both must
  // survive loading without one being derived wrongly from the other.
  auto n = std::make_shared<NegNode>(uint64_t(0xffffffff));
  n->setEra(-1);
  EXPECT_EQ(n->getExecutionIndex(), -1);
  auto back = loadNode(bytesOf(*n));
  EXPECT_EQ(back->getExecutionIndex(), -1);
  EXPECT_EQ(back->getEra(), -1);
  EXPECT_EQ(back->getId(), 0xffffffffu);
}

TEST(NodeTest, EdgeChecksAndRewiring)
{
  auto a = std::make_shared<InputCtxtNode>(uint64_t(1));
  auto b = std::make_shared<InputCtxtNode>(uint64_t(2));
  auto c = std::make_shared<AddNode>(uint64_t(3));
  // The same producer is used for both operands, so the later checks can tell edges counted per
  // operand from edges counted per node.
  c->addInputId(1);
  c->addInputId(1);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c->validateEdgesInformation(); }),
            "This node has no edges information. Edges information is expected at this step.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { Node::replaceInputs(c, a, b); }),
            "This node has no edges information. Edges information is expected at this step.");
  // One input node against two operand ids is a partial wiring, reported differently from having
  // no edges at all.
  c->addInputNode(a);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c->validateEdgesInformation(); }),
            "Inconsistent edge information");
  c->addInputNode(a);
  // The producer lists its consumer once per operand, so two entries are needed to match.
  a->addConsumer(c);
  a->addConsumer(c);
  EXPECT_NO_THROW(c->validateEdgesInformation());
  // Operands can be added only while the node has no edges.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { a->addInputId(9); }),
            "Node::validateNoEdgesInformation failed");
  EXPECT_TRUE(a->getInputIds().empty());
  EXPECT_NO_THROW(a->validateEdgesInformation());

  // Replaces the first matching operand only, turning {1, 1} into {2, 1}, and moves one consumer
  // entry from a to b. Replacing both operands takes two calls.
  Node::replaceInputs(c, a, b);
  EXPECT_EQ(c->getInputIds(), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(c->getInputs()[0], b);
  EXPECT_EQ(c->getInputs()[1], a);
  EXPECT_EQ(a->getConsumers().size(), 1u);
  EXPECT_EQ(b->getConsumers().size(), 1u);

  auto stranger = std::make_shared<InputCtxtNode>(uint64_t(8));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { Node::replaceInputs(c, stranger, b); }),
            "Node::replaceInputs - given oldInputId is not an input of this node.");
  EXPECT_EQ(c->getInputIds(), (std::vector<uint64_t>{2, 1}));
  // Removing an id that is not listed does nothing.
  a->removeConsumer(42);
  EXPECT_EQ(a->getConsumers().size(), 1u);

  // An operand reference that does not match its id is an internal error.
  auto d = std::make_shared<AddNode>(uint64_t(4));
  // The operand id says 1 but the wired node is b with id 2. The check fires before anything is
  // changed, so the id list stays {1}.
  d->addInputId(1);
  d->addInputNode(b);
  EXPECT_EQ(assertionOf([&] { Node::replaceInputs(d, a, b); }),
            "consumer->inputNodes[i] == oldInput");
  EXPECT_EQ(d->getInputIds(), (std::vector<uint64_t>{1}));
}

TEST(NodeTest, AWiredGraphHeldByNoCircuitIsFreed)
{
  // Producers are held by their consumers' inputs; a consumer entry must not hold its
  // consumer back, or every wired pair would keep the other alive.
  std::weak_ptr<Node> watchA, watchC;
  {
    auto a = std::make_shared<InputCtxtNode>(uint64_t(1));
    auto c = std::make_shared<AddNode>(uint64_t(3));
    c->addInputId(1);
    c->addInputId(1);
    c->addInputNode(a);
    c->addInputNode(a);
    a->addConsumer(c);
    a->addConsumer(c);
    watchA = a;
    watchC = c;
    // The list is returned as shared pointers, but this temporary is gone at the end of the
    // statement and does not prolong the nodes' lives.
    ASSERT_EQ(a->getConsumers(), (std::vector<std::shared_ptr<Node>>{c, c}));
  }
  // Leaving the block drops the two local owners. The consumer goes and releases its inputs, which
  // in turn frees the producer; with owning consumer entries neither would expire.
  EXPECT_TRUE(watchC.expired());
  EXPECT_TRUE(watchA.expired());

  // A consumer that is gone is no longer listed, and cannot be removed by its id.
  auto a = std::make_shared<InputCtxtNode>(uint64_t(1));
  auto kept = std::make_shared<NegNode>(uint64_t(5));
  {
    // gone is destroyed at the end of this block while a still has an entry for it.
    auto gone = std::make_shared<NegNode>(uint64_t(4));
    a->addConsumer(gone);
    a->addConsumer(kept);
  }
  EXPECT_EQ(a->getConsumers(), (std::vector<std::shared_ptr<Node>>{kept}));
  a->removeConsumer(4);
  a->removeConsumer(5);
  EXPECT_TRUE(a->getConsumers().empty());
}

TEST(NodeTest, CopiesAndMovesCarryNoEdgesOrRunState)
{
  auto a = std::make_shared<InputCtxtNode>(uint64_t(1));
  auto c = std::make_shared<RotateNode>(uint64_t(3));
  c->param = 2;
  c->addInputId(1);
  // Gives the node one of each sort of state: parameter, operand, group, time, both edge
  // directions and an output tile, so the copy shows which are carried over.
  c->getGroupsRef() = {"g"};
  c->getTimestamps().retired = 99;
  c->addInputNode(a);
  c->addConsumer(a);
  c->getOutputTiles().push_back(nullptr);

  RotateNode copy(*c);
  EXPECT_EQ(copy.getId(), 3u);
  EXPECT_EQ(copy.getInputIds(), c->getInputIds());
  EXPECT_EQ(copy.getGroups(), c->getGroups());
  // Times are copied along although output tiles are not, so a copy can show times from a run it
  // holds no results of.
  EXPECT_EQ(copy.getTimestamps().retired, 99);
  EXPECT_EQ(copy.param, 2);
  EXPECT_TRUE(copy.getInputs().empty());
  EXPECT_TRUE(copy.getConsumers().empty());
  EXPECT_TRUE(copy.getOutputTiles().empty());
  // Copying leaves the source's edges untouched, whereas the move below empties them.
  EXPECT_EQ(c->getInputs().size(), 1u);

  c->getOutputTiles().clear();
  RotateNode moved(std::move(*c));
  EXPECT_EQ(moved.getInputIds(), (std::vector<uint64_t>{1}));
  // The source of a move gives up its operands and groups as well as its edges, so it must not be
  // used as a node of the graph afterwards.
  EXPECT_TRUE(c->getInputIds().empty());
  EXPECT_TRUE(c->getGroups().empty());
  EXPECT_TRUE(c->getInputs().empty());
  EXPECT_TRUE(c->getConsumers().empty());
}

TEST(NodeTest, CopyMetadataAndTheOutputAccessors)
{
  auto src = std::make_shared<AddNode>(uint64_t(5));
  src->setChainIndex(4);
  src->setDevice(Device(DEVICE_GPU, 1));
  src->getGroupsRef() = {"x"};
  auto dst = std::make_shared<SubNode>(uint64_t(9));
  dst->copyMetadata(src);
  // The execution index comes from the source's id-based default, 5, while the target keeps its
  // own id, 9.
  EXPECT_EQ(dst->getExecutionIndex(), 5);
  EXPECT_EQ(dst->getChainIndex(), 4);
  EXPECT_EQ(dst->getDevice(), Device(DEVICE_GPU, 1));
  EXPECT_EQ(dst->getGroups(), std::vector<std::string>{"x"});
  EXPECT_EQ(dst->getId(), 9u);

  // No output has been stored yet, and getOutput() insists on exactly one.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { dst->getOutput(); }),
            "Node::getOutput - node has more than a single output.");
  // A null tile still counts as an output: getOutput() now returns it, and getOutputs(), meant for
  // several outputs, refuses the single one.
  dst->getOutputTiles().push_back(nullptr);
  EXPECT_EQ(dst->getOutput(), nullptr);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { dst->getOutputs(); }),
            "Node::getOutputs - node has 1 output.");
  dst->getTimestamps().startedExecuting = 1000;
  dst->getTimestamps().finishedExecuting = 2999;
  EXPECT_EQ(dst->getExecutionTime(), 1);
  // A node with run-time information refuses to load.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              std::istringstream in(bytesOf(SubNode(uint64_t(6))));
              dst->load(in);
            }),
            "Node::validateNoRuntimeInformation failed");
  // The refusal comes before any field is read into the node, so the chain index copied from src
  // is still there.
  EXPECT_EQ(dst->getChainIndex(), 4);
}
