/*
 * Saves, loads, copies and prints circuits and compares the results byte by byte or as gate list
 * text. Several tests fill a circuit with recordNode, whose nodes depend on the id alone, make it
 * ready with flush, and then pass the saved bytes to load. Bad input is made by cutting saved
 * bytes or patching them at offsets counted from the header or from the end, so those tests depend
 * on the layout that the test of the empty circuit spells out. Gate lists serve as the measure of
 * equality between a circuit and its loaded, assigned or concurrently recorded counterpart.
 */
#include "circuit/CircuitTestUtils.h"
#include "base/TestHelpers.h"
#include "base/ScratchDir.h"
#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/NodeKinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <fstream>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using namespace norvanta::circuit;
using namespace norvanta::circuittest;
using norvanta::testutil::bytes;
using norvanta::testutil::errorOf;

namespace {

// Takes the steps of CircuitBuilder::flush in the same order for circuits made without the
// builder. Saving needs only uniteNodeMaps, as a test below shows by calling it alone; getInputs
// and getConsumers need the edges built last.
void flush(Circuit& c)
{
  c.uniteNodeMaps();
  c.populateNodesToGroups();
  c.populateGroupsToNodes();
  c.buildEdges();
}

std::string gateList(const Circuit& c, bool truncate = false)
{
  std::ostringstream out;
  c.writeGateList(out, truncate);
  return out.str();
}

std::shared_ptr<Circuit> load(const std::string& saved)
{
  std::istringstream in(saved);
  return std::dynamic_pointer_cast<Circuit>(Saveable::loadWithoutContext(in));
}

// The node of id k of the recording below: its kind and operands follow from k
// alone, so recordings made in any thread order give the same circuit.
void recordNode(Circuit& c, uint64_t k)
{
  std::shared_ptr<Node> n;
  switch (k % 8) {
  // Returns early because addInputNode both makes the node and adds it with its chain index. n
  // stays null here, so the shared steps at the end must not run.
  case 1:
    c.addInputNode(k, static_cast<int>(k % 5), Device(DEVICE_CPU, 0),
                   {{double(k), 0}, {0.5, -1}});
    return;
  case 2:
    n = std::make_shared<InputPtxtNode>(k, LeveledRawValues({{double(k), 0}}, 2));
    break;
  case 3: {
    auto r = std::make_shared<RotateNode>(k);
    r->param = -int(k % 17);
    n = r;
    break;
  }
  case 4:
    n = std::make_shared<MulPlainNode>(k);
    break;
  case 5:
    n = std::make_shared<ExtractMTileNode>(k, int(k % 3), int(k % 11));
    break;
  case 6: {
    auto s = std::make_shared<MultiplyScalarDoubleNode>(k);
    s->param = 1.0 / double(k);
    n = s;
    break;
  }
  case 7:
    // The id k - 2 goes in through the constructor, so the operand steps below have no branch for
    // this kind. For k = 15 it is 13, the ExtractMTile node of the block.
    n = std::make_shared<EncodeNode>(k, k - 2, 3);
    break;
  default:
    n = std::make_shared<AddNode>(k);
  }
  // Operands: nodes recorded before k of the same block of eight.
  const uint64_t base = k - (k % 8 == 0 ? 8 : k % 8) + 1;
  // base is the first id of the block: 11 gives 11 - 3 + 1 = 9, and 16 gives 16 - 8 + 1 = 9, since
  // a multiple of eight closes its block. Operands are stored as ids, so one that another thread
  // records later does no harm before the edges are built.
  if (k % 8 == 3 || k % 8 == 6)
    n->addInputId(base);
  if (k % 8 == 4) {
    n->addInputId(k - 1);
    n->addInputId(k - 2);
  }
  if (k % 8 == 0) {
    n->addInputId(k - 2);
    n->addInputId(k - 4);
  }
  n->setChainIndex(static_cast<int>(k % 5));
  c.addNode(n);
}

} // namespace

TEST(CircuitIoTest, TheEmptyCircuitHasItsExactSavedForm)
{
  Circuit c;
  std::ostringstream req;
  HeConfigRequirement().save(req);
  const std::string zero8(8, '\0');
  // The first eight zero bytes are the node count. The era list comes last: a count of 1, then the
  // name behind its length with the closing zero, 11 + 1 = 12, then an empty type of length 1 that
  // is just the closing zero. Integers are little-endian.
  const std::string expected = zero8 + zero8 + zero8 + zero8 + req.str() +
                               bytes({1, 0, 0, 0}) + zero8 + zero8 + bytes({1, 0, 0, 0, 0, 0, 0, 0}) +
                               bytes({12, 0, 0, 0}) + "prehistoric" + std::string(1, '\0') +
                               bytes({1, 0, 0, 0, 0});
  EXPECT_EQ(savedBody(c), expected);
  auto back = load(bytesOf(c));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->isCircuitReady());
  ASSERT_EQ(back->getEras().size(), 1u);
  EXPECT_EQ(back->getEras()[0]->name, "prehistoric");
  EXPECT_EQ(back->allocateNodeId(), 1);
  EXPECT_EQ(gateList(*back), "");

  // With an era count of 0 no era survives.
  std::string noEra = bytesOf(c);
  // Cuts the era count (8), the name length and name (4 + 12) and the type length with its zero (4
  // + 1), 29 bytes in all, then writes a count of 0 in their place.
  noEra = noEra.substr(0, noEra.size() - (8 + 4 + 12 + 4 + 1)) + zero8;
  EXPECT_TRUE(load(noEra)->getEras().empty());
}

TEST(CircuitIoTest, LoadingFollowsTheLargestIdAndRefusesNonNodes)
{
  Circuit c;
  for (uint64_t id : {3, 41, 7})
    c.addNode(std::make_shared<InputCtxtNode>(id));
  c.uniteNodeMaps();
  // Moves the counter far past the largest id. The loaded circuit goes on from 41 + 1 = 42, so the
  // counter's own value does not survive saving.
  for (int i = 0; i < 100; ++i)
    c.allocateNodeId();
  auto back = load(bytesOf(c));
  EXPECT_EQ(back->allocateNodeId(), 42);

  Circuit recording;
  recording.addNode(std::make_shared<InputCtxtNode>(uint64_t(1)));
  std::ostringstream out;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { recording.save(out); }),
            "Circuit::saveImpl - can't save a circuit before calling CircuitContext::flush().");
  EXPECT_EQ(out.str(), "");

  // A raw-values object where the first node should be.
  Circuit empty;
  std::string s = bytesOf(empty);
  const size_t bodyAt = headerSize("Circuit");
  // The count of 0 becomes 1 and the raw-values object is put right behind it; the old count is
  // skipped by taking the rest from bodyAt + 8.
  s = s.substr(0, bodyAt) + bytes({1, 0, 0, 0, 0, 0, 0, 0}) +
      bytesOf(LeveledRawValues({{1, 0}}, 1)) + s.substr(bodyAt + 8);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { load(s); }),
            "Expected input to contain an object of type Node. Instead found LeveledRawValues");

  // A circuit where a node belongs is refused before it is loaded, so nesting cannot
  // recurse: build one nested 2000 deep.
  std::string nested = bytesOf(empty);
  const std::string circuitHeader = nested.substr(0, bodyAt);
  for (int i = 0; i < 2000; ++i)
    nested = circuitHeader + bytes({1, 0, 0, 0, 0, 0, 0, 0}) + nested + s.substr(bodyAt + 8);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { load(nested); }),
            "Expected input to contain an object of type Node. Instead found Circuit");
}

TEST(CircuitIoTest, GroupMembersLoadAscendingAndOnce)
{
  Circuit c;
  c.startGroup("grp", false);
  c.addNode(std::make_shared<InputCtxtNode>(uint64_t(1)));
  c.addNode(std::make_shared<InputCtxtNode>(uint64_t(2)));
  c.endGroup("grp");
  flush(c);
  std::string s = bytesOf(c);
  // The group: name, count 2, ids 1 and 2; rewrite it as count 3 with 2, 1, 2.
  const std::string name = bytes({4, 0, 0, 0}) + "grp" + std::string(1, '\0');
  const size_t at = s.find(name);
  ASSERT_NE(at, std::string::npos);
  const size_t idsAt = at + name.size();
  const std::string id1 = bytes({1, 0, 0, 0, 0, 0, 0, 0}), id2 = bytes({2, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(s.substr(idsAt, 24), bytes({2, 0, 0, 0, 0, 0, 0, 0}) + id1 + id2);
  // The 24 bytes grow to 32, with id 2 both first and last. The set drops the repeat, and node 2
  // must still list the group once.
  s.replace(idsAt, 24, bytes({3, 0, 0, 0, 0, 0, 0, 0}) + id2 + id1 + id2);
  auto back = load(s);
  EXPECT_EQ(back->getGroups().at("grp"), (std::set<uint64_t>{1, 2}));
  EXPECT_EQ(back->getNodeById(2)->getGroups(), std::vector<std::string>{"grp"});
}

TEST(CircuitIoTest, ARefusedLoadLeavesTheCircuitAsItWas)
{
  Circuit src;
  for (uint64_t k = 1; k <= 16; ++k)
    recordNode(src, k);
  src.setLabelCtxt("out", 16);
  src.startGroup("g", false);
  flush(src);
  src.addEra(std::make_shared<EraInfo>("layer", "conv"));
  const std::string good = bytesOf(src);

  Circuit target;
  recordNode(target, 1);
  target.setLabelCtxt("x", 1);
  flush(target);
  const std::string before = gateList(target);
  const std::string beforeBytes = bytesOf(target);

  std::vector<std::string> bad;
  for (size_t len = 0; len < good.size(); ++len)
    bad.push_back(good.substr(0, len));
  bad.push_back(good.substr(0, good.size() - 1));
  // Forged node and era counts.
  std::string forged = good;
  // Setting byte 5 of the little-endian node count adds 2^40 to it, far more nodes than the data
  // holds.
  forged[headerSize("Circuit") + 5] = 1;
  bad.push_back(forged);
  std::string erasForged = good;
  erasForged[erasForged.size() - (4 + 6 + 4 + 5) * 2 - 8 + 6] = 0x7f;
  bad.push_back(erasForged);
  for (const std::string& input : bad) {
    std::istringstream in(input);
    EXPECT_ANY_THROW(target.load(in)) << input.size();
    // One target takes all the bad inputs in turn, and comparing its bytes after each shows that
    // nothing of a half-read form has reached it.
    ASSERT_EQ(bytesOf(target), beforeBytes) << input.size();
  }
  EXPECT_EQ(gateList(target), before);
  EXPECT_TRUE(target.isCircuitReady());
  std::istringstream in(good);
  target.load(in);
  EXPECT_EQ(gateList(target), gateList(src));
  EXPECT_EQ(target.getEras().size(), 2u);
}

TEST(CircuitIoTest, CopiesCloneNodesAndShareTheRepository)
{
  Circuit src;
  for (uint64_t k = 1; k <= 8; ++k)
    recordNode(src, k);
  // Never flushed: the copy still carries the shard nodes.
  Circuit early(src);
  EXPECT_TRUE(early.isCircuitReady());
  EXPECT_EQ(early.getNodeById(8)->getInputIds(), src.getNodeById(8)->getInputIds());
  EXPECT_NE(early.getNodeById(8), src.getNodeById(8));

  flush(src);
  Circuit copy(src);
  auto ptxt = std::static_pointer_cast<InputPtxtNode>(copy.getNodeById(2));
  ptxt->rawValues.setChainIndex(0);
  EXPECT_EQ(src.getRawValues(2).getChainIndex(), 2);
  // Operand 6 comes from k - 2 for k = 8. The copied edges must lead to the copy's own nodes,
  // otherwise an edit of the copy would reach into the source.
  EXPECT_EQ(copy.getNodeById(8)->getInputs()[0], copy.getNodeById(6));
  copy.getTensorRepository()->add(4, DoubleTensor(), TTShape());
  EXPECT_TRUE(src.getTensorRepository()->has(4));

  Circuit assigned;
  assigned = src;
  EXPECT_TRUE(assigned.isCircuitReady());
  EXPECT_EQ(gateList(assigned), gateList(src));
  assigned = assigned;
  EXPECT_TRUE(assigned.isCircuitReady());
  EXPECT_EQ(gateList(assigned), gateList(src));

  Circuit notReady;
  recordNode(notReady, 1);
  // Uniting without building the edges leaves the circuit not ready, and assignment carries that
  // state over. The copy constructor above gave a ready circuit from one that was never flushed.
  notReady.uniteNodeMaps();
  Circuit target;
  target = notReady;
  EXPECT_FALSE(target.isCircuitReady());
  EXPECT_EQ(target.getNumNodes(), 1);
}

TEST(CircuitIoTest, GateListTruncatesPlainInputsAfterThree)
{
  struct Case
  {
    int inputs;
    bool truncate;
    int paramLines;
    bool dots;
  };
  // The dots appear as soon as three inputs were printed, even when three is all there are; two
  // inputs stay below the limit and print none.
  for (const Case& t : std::vector<Case>{{2, true, 2, false}, {3, true, 3, true},
                                         {4, true, 3, true}, {4, false, 4, false}}) {
    Circuit c;
    for (int i = 0; i < t.inputs; ++i)
      c.addInputNode(5 + i, 3, Device(DEVICE_CPU, 0), {{1, 0}, {2, 0}});
    flush(c);
    const std::string text = gateList(c, t.truncate);
    int params = 0;
    for (size_t p = text.find("PARAM "); p != std::string::npos; p = text.find("PARAM ", p + 1))
      ++params;
    EXPECT_EQ(params, t.paramLines);
    EXPECT_EQ(text.find("...\n") != std::string::npos, t.dots);
    EXPECT_EQ(text.rfind("PARAM 5 CI=3 ((1,0), (2,0))\n", 0), 0u);
  }
}

TEST(CircuitIoTest, GateListOfASmallCircuitMatchesItsGoldenFile)
{
  FlagSetting flag("leveledRawValuesSimpleDupCompression", false);
  Circuit c;
  c.startGroup("block", false);
  for (uint64_t k = 1; k <= 8; ++k)
    recordNode(c, c.allocateNodeId());
  c.endGroup("block");
  // Eight ids are used, so this node gets 9, the id labelled "out" below. It is added after
  // endGroup and so stays outside the block.
  auto dev = std::make_shared<ToDeviceNode>(uint64_t(c.allocateNodeId()));
  dev->param = Device(DEVICE_CPU, 0);
  dev->addInputId(8);
  c.addNode(dev);
  c.setLabelCtxt("in", 1);
  c.setLabelCtxt("out", 9);
  TTShape shape({8, 1});
  shape.setOriginalSizes({4, 1});
  c.setTensorMetadata("t", shape);
  c.setUnlabeledInput(77, {{0.1, 0}}, 4);
  flush(c);
  std::ifstream golden(std::string(NORVANTA_SOURCE_DIR) + "/tests/circuit/data/small_gate_list.txt");
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(gateList(c), expected.str());
}

TEST(CircuitIoTest, StatisticsAndTimesPerEra)
{
  FlagSetting flag("leveledRawValuesSimpleDupCompression", true);
  Circuit c;
  std::vector<double> dup(32768, 1.5);
  c.addNode(std::make_shared<InputPtxtNode>(1, LeveledRawValues({{1, 1}}, 2)));
  c.addNode(std::make_shared<InputPtxtNode>(
      2, LeveledRawValues(std::vector<std::complex<double>>(dup.begin(), dup.end()), 2)));
  c.addNode(std::make_shared<InputPtxtNode>(3, LeveledRawValues({{1, 0}}, 2)));
  c.addNode(std::make_shared<ExtractMTileNode>(4, 1, 1));
  c.addEra(std::make_shared<EraInfo>("layer1", "dense"));
  for (uint64_t id : {5, 6, 7})
    c.addNode(std::make_shared<AddNode>(id));
  auto rot = std::make_shared<RotateNode>(uint64_t(8));
  c.addNode(rot);
  // The node was recorded while layer1 was the latest era and is moved by hand to index 2, which
  // exists only after the next addEra. Index 0 is the initial era and 1 is layer1.
  rot->setEra(2);
  c.addEra(std::make_shared<EraInfo>("layer2", "rot"));
  c.uniteNodeMaps();
  for (uint64_t id : {5, 6, 7}) {
    // Each node runs for 1000000 units, and three of them print as 0.003 secs, so the stamps count
    // nanoseconds.
    c.getNodeById(id)->getTimestamps().startedExecuting = 1000;
    c.getNodeById(id)->getTimestamps().finishedExecuting = 1000 + 1000000;
  }
  // Era -1 keeps these four out of the times per era; printStats still counts them, which gives 8
  // nodes.
  for (uint64_t id : {1, 2, 3, 4})
    c.getNodeById(id)->setEra(-1);
  std::ostringstream stats;
  c.printStats(stats);
  EXPECT_EQ(stats.str(), "Circuit stats: \n"
                         "Number of nodes         : 8\n"
                         "Input PTiles complex    : 1\n"
                         "Input PTiles real       : 1\n"
                         "Input PTiles real 8dup64: 1\n"
                         "Input MTiles            : 1\n");
  std::ostringstream times;
  c.outputTimeStatsPerEra(times);
  EXPECT_EQ(times.str(), "Era \"layer1\" of type: dense, 0.003 secs\n"
                         "\t3 \"ADD\" nodes,0.003 secs\n"
                         "Era \"layer2\" of type: rot, 0.000 secs\n"
                         "\t1 \"ROTATE\" nodes,0.000 secs\n");
  rot->setEra(7);
  EXPECT_THROW(c.outputTimeStatsPerEra(times), std::out_of_range);
}

TEST(CircuitIoTest, ConcurrentRecordingSavesLoadsAndCopiesToTheSameGateList)
{
  constexpr uint64_t N = 10000;
  Circuit reference;
  reference.startGroup("alpha", false);
  reference.startGroup("beta", false);
  for (uint64_t k = 1; k <= N; ++k)
    recordNode(reference, reference.allocateNodeId());
  flush(reference);

  Circuit c;
  c.startGroup("alpha", false);
  c.startGroup("beta", false);
#pragma omp parallel for num_threads(8) schedule(dynamic, 16)
  // Ids come from the shared counter, not from i, so which thread gets which id varies while the
  // set 1 to N does not. The flush runs only after the loop has ended on all threads.
  for (uint64_t i = 0; i < N; ++i)
    recordNode(c, c.allocateNodeId());
  flush(c);
  EXPECT_EQ(c.getGroups().at("alpha").size(), N);

  norvanta::testutil::ScratchDir dir;
  const std::string path = dir.path() + "/circuit.bin";
  c.saveToFile(path);
  auto loaded = std::dynamic_pointer_cast<Circuit>(Saveable::loadFromFileWithoutContext(path));
  ASSERT_NE(loaded, nullptr);
  Circuit copy(*loaded);
  const std::string expected = gateList(reference);
  EXPECT_EQ(gateList(c), expected);
  EXPECT_EQ(gateList(*loaded), expected);
  EXPECT_EQ(gateList(copy), expected);
  EXPECT_EQ(loaded->allocateNodeId(), int(N + 1));
}

TEST(CircuitIoTest, ACutOrPaddedSavedCircuitIsRefusedInSentences)
{
  Circuit src;
  for (uint64_t k = 1; k <= 8; ++k)
    recordNode(src, k);
  flush(src);
  const std::string good = bytesOf(src);
  const size_t json = good.find("{\"");
  ASSERT_NE(json, std::string::npos);
  // Every cut names what ended early in a sentence of ours, never the parser's or
  // the stream library's own text.
  for (size_t len = 0; len < good.size(); ++len) {
    const std::string err = errorOf<std::runtime_error>([&] { load(good.substr(0, len)); });
    for (const char* foreign : {"json.exception", "basic_ios", "_M_range_check", "<no throw>"})
      EXPECT_EQ(err.find(foreign), std::string::npos) << len << ": " << err;
  }
  EXPECT_EQ(errorOf<std::runtime_error>([&] { load(good.substr(0, json)); }),
            "The saved public functions end after 0 bytes, before their JSON text");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { load(good.substr(0, json + 3)); }),
            "The saved public functions end after 3 bytes, before the end of their JSON text: " +
                good.substr(json, 3));

  norvanta::testutil::ScratchDir dir;
  const std::string path = dir.path() + "/circuit.bin";
  src.saveToFile(path);
  { std::ofstream(path, std::ios::app | std::ios::binary) << "tail"; }
  // The file reader refuses trailing bytes, here the four of the appended word, and tells where
  // the object ended.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { Saveable::loadFromFileWithoutContext(path); }),
            "The file holds 4 bytes after the object loaded from its first " +
                std::to_string(good.size()) + " bytes (file " + path + ")");
}

TEST(CircuitIoTest, NodesSavedOutOfOrderOrTwiceAreLinkedByIdTheLaterOneKept)
{
  // Close ids and ids far apart are found in different ways when the edges are built.
  for (uint64_t far : {uint64_t(0), uint64_t(1) << 40}) {
    SCOPED_TRACE(far);
    // With far = 0 the ids are 2, 5, 6 and 9, close together; with 2^40 a and b lie far above 5
    // and 6.
    const uint64_t a = 2 + far, b = 9 + far;
    auto sum = std::make_shared<AddNode>(uint64_t(5));
    sum->addInputId(b);
    sum->addInputId(a);
    auto square = std::make_shared<SquareNode>(uint64_t(6));
    square->addInputId(a);
    // sum stands ahead of both its operands, and id a occurs twice, first as a ciphertext input
    // and last as plain values. The plain one must win.
    const std::vector<std::shared_ptr<Node>> nodes = {
        sum, std::make_shared<InputCtxtNode>(a), square, std::make_shared<InputCtxtNode>(b),
        std::make_shared<InputPtxtNode>(a, LeveledRawValues({{1, 0}}, 1))};
    std::string section = bytes({static_cast<unsigned char>(nodes.size()), 0, 0, 0, 0, 0, 0, 0});
    for (const auto& n : nodes)
      section += bytesOf(*n);
    Circuit empty;
    std::string s = bytesOf(empty);
    const size_t bodyAt = headerSize("Circuit");
    s = s.substr(0, bodyAt) + section + s.substr(bodyAt + 8);

    auto back = load(s);
    ASSERT_EQ(back->getNumNodes(), 4);
    std::vector<uint64_t> ids;
    for (const auto& n : back->getNodes())
      ids.push_back(n->getId());
    std::vector<uint64_t> expected = {5, 6, a, b};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    const auto kept = back->getNodeById(a);
    EXPECT_STREQ(kept->getGateListName(), "SET");
    const auto loadedSum = back->getNodeById(5);
    ASSERT_EQ(loadedSum->getInputs().size(), 2u);
    EXPECT_EQ(loadedSum->getInputs()[0], back->getNodeById(b));
    EXPECT_EQ(loadedSum->getInputs()[1], kept);
    std::vector<uint64_t> consumers;
    for (const auto& n : kept->getConsumers())
      consumers.push_back(n->getId());
    EXPECT_EQ(consumers, (std::vector<uint64_t>{5, 6}));
    // The cast keeps the low 32 bits: 9 + 1 = 10 for the close ids, and 2^40 + 10 also gives 10.
    EXPECT_EQ(back->allocateNodeId(), static_cast<int>(static_cast<int32_t>(b + 1)));
  }
}

TEST(CircuitIoTest, AFormLargerThanOneBlockIsWrittenWholeAndAFailingTargetIsLeftBad)
{
  // Plain values of 160 kB outweigh the gathering block of a small circuit.
  Circuit c;
  std::vector<std::complex<double>> values(10000);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = {double(i), -0.5 * double(i)};
  c.addInputNode(static_cast<uint64_t>(c.allocateNodeId()), 3, Device(DEVICE_CPU, 0), values);
  // Ids run from 2 to 31. The big input took id 1, so node 3, which reads the first id of its
  // block, still finds its operand.
  for (uint64_t k = 0; k < 30; ++k)
    recordNode(c, static_cast<uint64_t>(c.allocateNodeId()));
  flush(c);
  std::ostringstream out;
  const std::streamoff size = c.save(out);
  const std::string s = out.str();
  EXPECT_EQ(size, static_cast<std::streamoff>(s.size()));
  EXPECT_NE(s.find(bytesOf(c.getUnlabeledInputs().begin()->second)), std::string::npos);
  auto back = load(s);
  EXPECT_EQ(gateList(*back), gateList(c));
  EXPECT_EQ(bytesOf(*back), s);

  // A target that takes only part of the form is left bad, and the part after the
  // failure is refused as after a direct write.
  std::string room(s.size() / 2, '\0');
  std::ostream target(nullptr);
  // The put area is exactly the room given and overflow refuses more, so the first half of the
  // form is kept and the next byte fails.
  struct Half : std::streambuf
  {
    explicit Half(std::string& r) { setp(&r[0], &r[0] + r.size()); }
    int_type overflow(int_type) override { return traits_type::eof(); }
  } half(room);
  // A stream made with a null buffer starts bad. Setting a buffer clears that state, so the bad
  // state seen later comes from the failed write.
  target.rdbuf(&half);
  EXPECT_EQ(errorOf([&] { c.save(target); }),
            "HeConfigRequirement::save: the stream failed (short, corrupt or unwritable data)");
  EXPECT_TRUE(target.bad());
  EXPECT_EQ(room, s.substr(0, room.size()));
}
