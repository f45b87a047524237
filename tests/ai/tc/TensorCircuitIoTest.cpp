/*
 * Checks that circuits and nodes survive a trip through a byte stream and that damaged bytes are
 * turned away. The tests take their bytes from the saved helpers, load them into a fresh object
 * and save again, so equal bytes stand in for a field-by-field comparison. The damage tests
 * overwrite single integers at computed offsets, which ties them to the order and width of the
 * saved items. Their small circuit keeps its node vector out of topological order, so index and
 * order cannot be mixed up unnoticed.
 */
#include "ai/tc/TcTestNodes.h"
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/ScaleNode.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The returned count is compared with the bytes written, so each test that calls this helper also
// checks what save reports. connectionsOffset relies on the same kind of count when it adds up
// sizes.
std::string saved(const TensorCircuit& tc)
{
  std::ostringstream out;
  const std::streamoff n = tc.save(out);
  EXPECT_EQ(n, static_cast<std::streamoff>(out.str().size()));
  return out.str();
}

std::string saved(const TcNode& node)
{
  std::ostringstream out;
  const std::streamoff n = node.save(out);
  EXPECT_EQ(n, static_cast<std::streamoff>(out.str().size()));
  return out.str();
}

// Input -> scale -> output, built from kinds of the factory, with the node vector out of
// the topological order (the output node sits before the scale node).
std::unique_ptr<TensorCircuit> savable()
{
  auto tc = std::make_unique<TensorCircuit>();
  auto in = tc->addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape({-1, 3, 4}, 0)});
  tc->addNode(OUTPUT_NODE, {in});
  // The new node goes between nodes 0 and 1 but gets the next free index, 2. The order is
  // therefore 0, 2, 1 while the vector stays 0, 1, 2.
  tc->addPreprocessingNode(tc->getNode(1), 0, SCALE_NODE)->setName("s");
  // Inserted in descending order on purpose: with "a" first, a save that kept insertion order
  // would look the same as one that sorts.
  tc->getNode(1).addTag("b");
  tc->getNode(1).addTag("a");
  tc->setFlags({TensorCircuit::FLAG_INIT_ARCH});
  tc->getConfig().mode = "regular_3D";
  return tc;
}

// The byte offset of the connection items: configuration, count, then each node.
size_t connectionsOffset(const TensorCircuit& tc)
{
  // The sum must mirror the layout exactly: the configuration, 8 bytes for the node count, then 4
  // bytes of kind plus the body for each node. A change in the format has to be repeated here, or
  // the patches below land on other items.
  size_t at = 0;
  std::ostringstream c;
  at += tc.getConfig().save(c) + 8;
  for (int i = 0; i < tc.getNumNodes(); ++i)
    at += 4 + saved(tc.getNode(i)).size();
  return at;
}

// Works on its own copy and swaps 4 bytes for 4, so the length and all later offsets stay valid
// and one call damages one item.
std::string withInt32At(std::string s, size_t at, int32_t value)
{
  std::ostringstream v;
  BinIoUtils::writeInt32(v, value);
  return s.replace(at, 4, v.str());
}

} // namespace

TEST(TensorCircuitIoTest, ANodeWithoutWeightsRoundTrips)
{
  auto tc = savable();
  const TcNode& node = tc->getNode(2);
  const std::string bytes = saved(node);
  // The kind is not part of a node's own bytes; the circuit writes it in front of them. A caller
  // loading a lone node must therefore construct the right type first.
  auto loaded = TcNode::constructByType(SCALE_NODE);
  std::istringstream in(bytes);
  EXPECT_EQ(loaded->load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(saved(*loaded), bytes);
  EXPECT_EQ(loaded->getName(), "s");
  // Tags are written in ascending order whatever the order of insertion.
  EXPECT_EQ(saved(tc->getNode(1)), saved(*tc->getNode(1).cloneWithoutWeights()));
}

TEST(TensorCircuitIoTest, CountsAboveTheirLimitsAreRefused)
{
  auto node = TcNode::constructByType(OUTPUT_NODE);
  // Each count is one above its limit, so a check that is off by one would let it through.
  for (auto [count, limit] : std::vector<std::pair<int, int>>{{101, 100}, {11, 10}}) {
    // The input-shape count follows the empty name (5 bytes) and the plain-circuit
    // index; the weight count is the second last item.
    std::string bytes = saved(*node);
    std::ostringstream c;
    BinIoUtils::writeSizeT(c, count);
    // The shape count is 8 bytes at offset 9, after 5 bytes of name and 4 of index. The weight
    // count is found from the end instead: it starts 16 bytes before it, with one more 8-byte item
    // behind it.
    if (limit == 100)
      bytes.replace(9, 8, c.str());
    else
      bytes.replace(bytes.size() - 16, 8, c.str());
    std::istringstream in(bytes);
    // The full message matters. The stream holds far too little data for so many items, so a plain
    // read failure could also throw, and only the text shows that the limit was what stopped the
    // load.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { node->load(in); }),
              "A saved count or size (" + std::to_string(count) +
                  ") is larger than the largest allowed there (" + std::to_string(limit) +
                  "): the data is damaged");
  }
}

TEST(TensorCircuitIoTest, WeightsSaveWithTheirPresenceAndLoadOnTheCircuitContext)
{
  auto he = mockup(16);
  TTEncoder enc(*he);
  auto tc = savable();
  tc->setHeContext(*he);
  // Weights encoded for index 1 only.
  auto weight = std::make_shared<PTileTensor>(*he);
  enc.encode(*weight, shapeOf({TTDim(4, 4), TTDim(4, 4)}), counting({4, 4}));
  // Opens the weights member to the test, so that a null entry can sit beside an encoded one.
  struct Access : FakeNode
  {
    using FakeNode::FakeNode;
    void setWeights(std::vector<std::shared_ptr<TileTensor>> w) { weights = std::move(w); }
  };
  auto withWeights = std::make_shared<Access>(POLY_NODE, "Polynomial", 1,
                                              std::vector<std::string>{"w", "b"});
  withWeights->setWeights({nullptr, weight});
  append(*tc, withWeights, {2});
  const std::string bytes = saved(*withWeights);
  auto loaded = withWeights->cloneWithoutWeights();
  // The clone joins the circuit before it loads, because encoded weights need an HE context and
  // the node reaches one through its circuit.
  tc->addNode(loaded, {});
  std::istringstream in(bytes);
  loaded->load(in);
  ASSERT_EQ(loaded->getWeights().size(), 2u);
  // The missing weight keeps its place as a null entry. If it were skipped, the weight of index 1
  // would come back at index 0, under the wrong name.
  EXPECT_EQ(loaded->getWeights()[0], nullptr);
  ASSERT_NE(loaded->getWeights()[1], nullptr);
  // counting starts at 1, so element 5 holds 6.
  EXPECT_EQ(enc.decodeDouble(static_cast<const PTileTensor&>(*loaded->getWeights()[1])).at(5),
            6.0);
  EXPECT_EQ(saved(*loaded), bytes);

  // The printed weights count the all-zero tiles of encoded weights under the flag.
  auto zero = std::make_shared<PTileTensor>(*he);
  // A 4 by 4 tensor in 4 by 4 tiles fills a single tile, and a new DoubleTensor holds zeros here,
  // which gives the 1/1 expected below.
  enc.encode(*zero, shapeOf({TTDim(4, 4), TTDim(4, 4)}), DoubleTensor({4, 4}));
  withWeights->setWeights({zero, weight});
  FlagSetting prune("pruneZeroPTiles", true);
  std::ostringstream print;
  withWeights->debugPrint("", VERBOSITY_REGULAR, print);
  const std::string text = print.str();
  EXPECT_TRUE(startsWith(text, "[3] Polynomial outScale=1\n\tInputs: [2]\n\tWeights:\n\t\t"))
      << text;
  EXPECT_NE(text.find(" (Encoded) (1/1 tiles pruned)\n\t\t"), std::string::npos) << text;
  // The second weight has no zero tile, so its line must end right after the 11 characters of "
  // (Encoded)\n" with no pruning note.
  EXPECT_TRUE(text.size() > 11 && text.substr(text.size() - 11) == " (Encoded)\n") << text;
}

TEST(TensorCircuitIoTest, ACircuitSavesLoadsAndSavesByteIdentically)
{
  auto tc = savable();
  // Guards the fixture: if order and index agreed, a load that rebuilt the order from the vector
  // would pass the checks below.
  EXPECT_NE(tc->getTopologicalOrder(), (std::vector<int>{0, 1, 2}));
  const std::string bytes = saved(*tc);
  TensorCircuit loaded;
  std::istringstream in(bytes);
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(saved(loaded), bytes);
  EXPECT_EQ(loaded.getTopologicalOrder(), tc->getTopologicalOrder());
  EXPECT_EQ(loaded.getFlagsAsString(), "[init_arch]");
  EXPECT_EQ(loaded.getConfig().mode, "regular_3D");
  for (int i = 0; i < tc->getNumNodes(); ++i) {
    EXPECT_EQ(ids(loaded.getNode(i).getInputNodes()), ids(tc->getNode(i).getInputNodes()));
    // The nodes must point at the circuit that loaded them, not at the one that was saved.
    EXPECT_EQ(&loaded.getNode(i).getTensorCircuit(), &loaded);
  }
  loaded.assertIntegrity();
  expectEdgesAgree(loaded);

  // With no nodes there are no connections to restore, yet flags, even ones the class does not
  // define, must still come through.
  TensorCircuit empty;
  empty.setFlags({"x"});
  TensorCircuit emptyLoaded;
  std::istringstream e(saved(empty));
  emptyLoaded.load(e);
  EXPECT_EQ(emptyLoaded.getNumNodes(), 0);
  EXPECT_EQ(emptyLoaded.getFlagsAsString(), "[x]");
}

TEST(TensorCircuitIoTest, BrokenConnectionsAreRefusedAndTheTargetIsUnchanged)
{
  auto tc = savable();
  const std::string bytes = saved(*tc);
  const size_t at = connectionsOffset(*tc);
  // Items: first, last; node 0: count 0; node 1: count 1, producer, predecessor;
  // node 2: count 1, producer, predecessor.
  const size_t node1Producer = at + 8 + 8 + 8;
  // Counts take 8 bytes and ids 4. From the start of the items, node 1's producer is at 24, its
  // predecessor at 28, and node 2's producer at 40, after node 2's own count.
  const size_t node1Prev = node1Producer + 4;
  const size_t node2Producer = node1Prev + 4 + 8;
  // The kind sits in the 4 bytes before the body of the last node, which ends where the
  // connections begin.
  const size_t lastKind = at - saved(tc->getNode(2)).size() - 4;
  struct Case
  {
    std::string what;
    std::string bytes;
  };
  // Valid ids are 0 to 2, so 3 is the first one out of range. Node 1 normally follows node 2;
  // naming itself as predecessor closes a loop. Making node 1 the producer of node 2 contradicts
  // the order 0, 2, 1, although both ids are valid.
  const std::vector<Case> cases = {
      {"an out-of-range producer", withInt32At(bytes, node1Producer, 3)},
      {"a negative last node", withInt32At(bytes, at + 4, -1)},
      {"a looping predecessor", withInt32At(bytes, node1Prev, 1)},
      {"a consumer before its producer", withInt32At(bytes, node2Producer, 1)},
      {"an unknown kind", withInt32At(bytes, lastKind, 27)},
      {"a truncated stream", bytes.substr(0, bytes.size() - 3)},
  };
  // The target starts with a node and a flag of its own, so a load that cleared or filled it
  // before finding the damage would show.
  TensorCircuit target;
  target.addNode(INPUT_NODE, {});
  target.setFlags({"kept"});
  const CircuitState before(target);
  for (const Case& c : cases) {
    std::istringstream in(c.bytes);
    EXPECT_THROW(target.load(in), std::runtime_error) << c.what;
    EXPECT_TRUE(CircuitState(target) == before) << c.what;
    EXPECT_EQ(target.getFlagsAsString(), "[kept]") << c.what;
  }
  // The same target, after all those refusals, must still accept good bytes and replace its single
  // node by the three saved ones.
  std::istringstream good(bytes);
  target.load(good);
  EXPECT_EQ(target.getNumNodes(), 3);
}
