/*
 * Checks the ciphertext that records operations as circuit nodes instead of computing them. It
 * keeps the id of the node that last produced it; each operation draws a new id, records a node
 * with the old ids as inputs and moves the chain index, while the stored values stay those of the
 * input. Operands have to match in context, device and chain index before an id is drawn, so a
 * refusal changes nothing. The tests compare printed nodes and ids, and the last one records from
 * several threads into one context.
 */
#include "circuit/recording/CircuitRecordingTestUtils.h"
#include "base/TestHelpers.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/circuit/recording/CircuitPlaintext.h"
#include "norvanta/hebase/mockup/MockupContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::recordingtest;
using norvanta::testutil::errorOf;

namespace {

// A recording context whose traits are those given (the constructor's six plus
// any of the chain-index matching traits).
std::shared_ptr<CircuitContext> makeContextWithTraits(bool reduce, bool increasePTile,
                                                      bool explicitChainIndices = true)
{
  // Starts from the context's own traits, so only the three set here can differ, and applies them
  // before init.
  auto he = std::make_shared<CircuitContext>();
  HeTraits traits = he->getTraits();
  traits.setAutomaticallyMatchChainIndicesReduce(reduce);
  traits.setAutomaticallyMatchChainIndicesIncreasePTile(increasePTile);
  traits.setSupportsExplicitChainIndices(explicitChainIndices);
  he->imitateTraits(traits);
  he->init(HeConfigRequirement::insecure(4, 8, 40, 10));
  return he;
}

std::string str(uint64_t v) { return std::to_string(v); }

// Bytes of the saved-object header of a class: magic, version, name, context id.
size_t headerSize(const std::string& className) { return 4 + 4 + 4 + className.size() + 1 + 4; }

} // namespace

TEST(CircuitCiphertextTest, EveryOperationRecordsItsNode)
{
  using Op = std::function<void(AbstractCiphertext&, const AbstractCiphertext&,
                                const AbstractPlaintext&)>;
  // One row per operation: the gate name it records, its effect on the chain index, the rest of
  // the printed node and the call itself.
  struct Case
  {
    const char* gate;
    // Levels lost from the starting chain index 6. MUL ends at 5, while MUL_RAW leaves the rescale
    // out and stays at 6.
    int chainIndexDrop;
    // What the node prints after its first input: the second operand ("b" or "p")
    // or the parameter.
    std::string tail;
    // Receives all three operands, and each row uses just those it needs, so one signature covers
    // unary, ciphertext and plaintext operations.
    Op op;
  };
  using C = AbstractCiphertext;
  using P = AbstractPlaintext;
  // The argument type picks the scalar gate: an int or a long records MUL_SCALAR_INT and keeps the
  // level, while 0.5 records MUL_SCALAR_DOUBLE and costs one. SET_CI asks for the index the tile
  // already has and still records a node.
  const Case cases[] = {
      {"ADD", 0, "b", [](C& a, const C& b, const P&) { a.add(b); }},
      {"ADD_RAW", 0, "b", [](C& a, const C& b, const P&) { a.addRaw(b); }},
      {"SUB", 0, "b", [](C& a, const C& b, const P&) { a.sub(b); }},
      {"SUB_RAW", 0, "b", [](C& a, const C& b, const P&) { a.subRaw(b); }},
      {"MUL", 1, "b", [](C& a, const C& b, const P&) { a.multiply(b); }},
      {"MUL_RAW", 0, "b", [](C& a, const C& b, const P&) { a.multiplyRaw(b); }},
      {"PADD", 0, "p", [](C& a, const C&, const P& p) { a.addPlain(p); }},
      {"PADD_RAW", 0, "p", [](C& a, const C&, const P& p) { a.addPlainRaw(p); }},
      {"PSUB", 0, "p", [](C& a, const C&, const P& p) { a.subPlain(p); }},
      {"PSUB_RAW", 0, "p", [](C& a, const C&, const P& p) { a.subPlainRaw(p); }},
      {"PMUL", 1, "p", [](C& a, const C&, const P& p) { a.multiplyPlain(p); }},
      {"PMUL_RAW", 0, "p", [](C& a, const C&, const P& p) { a.multiplyPlainRaw(p); }},
      {"SQ", 1, "", [](C& a, const C&, const P&) { a.square(); }},
      {"SQ_RAW", 0, "", [](C& a, const C&, const P&) { a.squareRaw(); }},
      {"RELIN", 0, "", [](C& a, const C&, const P&) { a.relinearize(); }},
      {"RESC", 1, "", [](C& a, const C&, const P&) { a.rescale(); }},
      {"RESC_RAW", 1, "", [](C& a, const C&, const P&) { a.rescaleRaw(); }},
      {"NEG", 0, "", [](C& a, const C&, const P&) { a.negate(); }},
      {"CONJ", 0, "", [](C& a, const C&, const P&) { a.conjugate(); }},
      {"CONJ_RAW", 0, "", [](C& a, const C&, const P&) { a.conjugateRaw(); }},
      {"MUL_IMAGINARY_UNIT", 0, "", [](C& a, const C&, const P&) { a.multiplyImaginaryUnit(); }},
      {"NULLIFY_IMAGINARY_PART", 1, "",
       [](C& a, const C&, const P&) { a.nullifyImaginaryPart(); }},
      {"ROTATE", 0, " -3", [](C& a, const C&, const P&) { a.rotate(-3); }},
      {"ADD_SCALAR_INT", 0, " 7", [](C& a, const C&, const P&) { a.addScalar(7); }},
      {"ADD_SCALAR_DOUBLE", 0, " 2.5", [](C& a, const C&, const P&) { a.addScalar(2.5); }},
      {"MUL_SCALAR_INT", 0, " -4", [](C& a, const C&, const P&) { a.multiplyScalar(-4L); }},
      {"MUL_SCALAR_INT", 0, " 3", [](C& a, const C&, const P&) { a.multiplyScalar(3); }},
      {"MUL_SCALAR_DOUBLE", 1, " 0.5", [](C& a, const C&, const P&) { a.multiplyScalar(0.5); }},
      {"SET_CI", 0, " 6", [](C& a, const C&, const P&) { a.setChainIndex(6); }},
      {"TO_DEVICE", 0, " CPU0", [](C& a, const C&, const P&) { a.toDevice(DEVICE_CPU, 0); }},
  };
  for (const Case& c : cases) {
    // A new context per row keeps the ids and the circuit of one operation out of the next.
    auto he = makeContext(4, 8);
    Encoder enc(*he);
    CTile a(*he), b(*he);
    PTile p(*he);
    enc.encodeEncrypt(a, std::vector<double>{1, 2}, 6);
    enc.encodeEncrypt(b, std::vector<double>{3}, 6);
    enc.encode(p, std::vector<double>{4}, 6);
    const uint64_t aId = idOf(a), bId = idOf(b);
    const uint64_t pId = dynamic_cast<const CircuitPlaintext&>(p.getPlaintext()).getId();

    c.op(a.getCiphertext(), b.getCiphertext(), p.getPlaintext());
    const uint64_t r = idOf(a);
    // Peeking draws the following id, so r being one less means that the operation's id was the
    // last one drawn.
    EXPECT_EQ(r, peekNextId(*he) - 1) << c.gate;
    const int ci = 6 - c.chainIndexDrop;
    EXPECT_EQ(a.getChainIndex(), ci) << c.gate;
    // Replaces the placeholders "b" and "p" by the operand's id. Other tails are printed as they
    // are, with their own leading blank: rotating gives "ROTATE (r) [CI=6] a -3", with ids for r
    // and a.
    std::string tail = c.tail == "b" ? " " + str(bId) : c.tail == "p" ? " " + str(pId) : c.tail;
    EXPECT_EQ(node(*he, r), std::string(c.gate) + " (" + str(r) + ") [CI=" + std::to_string(ci) +
                                "] " + str(aId) + tail);
    // The operands stay as they were; the values stay those of the input.
    EXPECT_EQ(idOf(b), bId) << c.gate;
    // Holds even after a negation or a multiplication, because recording does no arithmetic. The
    // two values given are padded with zeros to the four slots.
    EXPECT_EQ(enc.decryptDecodeDouble(a), (std::vector<double>{1, 2, 0, 0})) << c.gate;
    // Encoding a plaintext records nothing by itself; its node enters the circuit only when an
    // operation uses it as an operand.
    EXPECT_EQ(c.tail == "p", recorded(*he, pId)) << c.gate;
  }
}

TEST(CircuitCiphertextTest, IdsAreReadBeforeTheNewOneIsDrawn)
{
  auto he = makeContext(4, 8);
  CTile x(*he);
  Encoder(*he).encodeEncrypt(x, std::vector<double>{2}, 5);
  uint64_t id = idOf(x);
  // Both operands are the object being changed. If it took its new id before the inputs were read,
  // the node would name itself as its own producer.
  x.getCiphertext().multiply(x.getCiphertext());
  EXPECT_EQ(node(*he, idOf(x)),
            "MUL (" + str(idOf(x)) + ") [CI=4] " + str(id) + " " + str(id));

  // A clone stands for the same node until it records an operation.
  CTile y = x;
  EXPECT_EQ(idOf(y), idOf(x));
  y.negate();
  EXPECT_NE(idOf(y), idOf(x));
  // The negation of y has the id it shared with x as its only input, and x itself is unaffected.
  EXPECT_EQ(he->getCircuit().getNodeById(idOf(y))->getInputIds(), std::vector<uint64_t>{idOf(x)});

  // Chain indexes go below 0 while recording.
  for (int i = 0; i < 6; ++i)
    x.getCiphertext().rescaleRaw();
  // The multiplication took x from 5 to 4, and six rescales then give 4 - 6 = -2.
  EXPECT_EQ(x.getChainIndex(), -2);
  EXPECT_TRUE(CTile(*he).isEmpty());
  // Setting a scale has no effect while recording; it still reads 1.0.
  x.setScale(4.0);
  EXPECT_EQ(x.getScale(), 1.0);
}

TEST(CircuitCiphertextTest, ChainIndexMatching)
{
  // Adds a tile at chain index 5 to one at 3, in both orders, with and without the trait that
  // allows lowering the higher one.
  struct Case
  {
    const char* name;
    bool reduce;
    bool aFirst; // a (at 5) is the operand that records the ADD
    int recordedCi; // -100: refused
    // Chain indexes of a and b expected after the call, whether it was recorded or refused.
    int aAfter, bAfter;
  };
  // With the trait the node is recorded at 3. A recording operand at 5 drops to 3 itself, but a as
  // the const operand keeps its 5. Without the trait neither order is accepted.
  const Case cases[] = {
      {"reduce, higher records", true, true, 3, 3, 3},
      {"reduce, lower records", true, false, 3, 5, 3},
      {"no reduce, higher records", false, true, -100, 5, 3},
      {"no reduce, lower records", false, false, -100, 5, 3},
  };
  for (const Case& c : cases) {
    auto he = makeContextWithTraits(c.reduce, false);
    Encoder enc(*he);
    CTile a(*he), b(*he);
    enc.encodeEncrypt(a, std::vector<double>{1}, 5);
    enc.encodeEncrypt(b, std::vector<double>{1}, 3);
    const uint64_t aId = idOf(a), bId = idOf(b);
    // The first operand records the node and may change, while the second is only read.
    AbstractCiphertext& first = (c.aFirst ? a : b).getCiphertext();
    const AbstractCiphertext& second = (c.aFirst ? b : a).getCiphertext();
    if (c.recordedCi == -100) {
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { first.add(second); }),
                std::string("TrackingCiphertext: mismatching chain indexes. This ciphertext: ") +
                    (c.aFirst ? "5, other ciphertext: 3" : "3, other ciphertext: 5"))
          << c.name;
      EXPECT_EQ(idOf(a), aId) << c.name;
      EXPECT_EQ(idOf(b), bId) << c.name;
      // Tile b was the last to draw an id before the refused call, so the next one must be
      // directly after it.
      EXPECT_EQ(peekNextId(*he), bId + 1) << c.name;
    } else {
      first.add(second);
      const uint64_t r = idOf(c.aFirst ? a : b);
      EXPECT_EQ(he->getCircuit().getNodeById(r)->getChainIndex(), c.recordedCi) << c.name;
    }
    EXPECT_EQ(a.getChainIndex(), c.aAfter) << c.name;
    EXPECT_EQ(b.getChainIndex(), c.bAfter) << c.name;
  }

  // A plaintext below the ciphertext is re-encoded at its chain index when the
  // traits allow it; the re-encoded plaintext is the node's operand.
  auto he = makeContextWithTraits(false, true);
  Encoder enc(*he);
  CTile a(*he);
  PTile p(*he);
  enc.encodeEncrypt(a, std::vector<double>{1}, 5);
  // Encoded three levels below the ciphertext, and only the trait for raising plaintexts is on.
  enc.encode(p, std::vector<double>{2, 3}, 2);
  const uint64_t pId = dynamic_cast<const CircuitPlaintext&>(p.getPlaintext()).getId();
  a.getCiphertext().addPlain(p.getPlaintext());
  uint64_t operandId = he->getCircuit().getNodeById(idOf(a))->getInputIds()[1];
  EXPECT_NE(operandId, pId);
  // The original plaintext never enters the circuit; the raised one appears as a SET node at chain
  // index 5 with an id of its own.
  EXPECT_FALSE(recorded(*he, pId));
  EXPECT_EQ(node(*he, operandId), "SET (" + str(operandId) + ") [CI=5]");
  EXPECT_EQ(a.getChainIndex(), 5);
}

TEST(CircuitCiphertextTest, SetChainIndexAndToDevice)
{
  auto he = makeContext(4, 8);
  Encoder enc(*he);
  CTile a(*he);
  enc.encodeEncrypt(a, std::vector<double>{1}, 4);
  uint64_t before = idOf(a);
  // The chain index can only be lowered, so going from 4 to 5 is refused, and it must not use up
  // an id.
  EXPECT_THROW(a.setChainIndex(5), std::invalid_argument);
  EXPECT_EQ(idOf(a), before);
  EXPECT_EQ(peekNextId(*he), before + 1);
  a.setChainIndex(2);
  EXPECT_EQ(node(*he, idOf(a)), "SET_CI (" + str(idOf(a)) + ") [CI=2] " + str(before) + " 2");

  // Without explicit chain indices the chain index stays and the node says so.
  auto plain = makeContextWithTraits(false, false, false);
  CTile b(*plain);
  Encoder(*plain).encodeEncrypt(b, std::vector<double>{1}, -1);
  // The request for 2 is still recorded, but both the node and the ciphertext stay at the -1 they
  // were encoded with.
  b.getCiphertext().setChainIndex(2);
  EXPECT_EQ(plain->getCircuit().getNodeById(idOf(b))->getChainIndex(), -1);
  EXPECT_EQ(dynamic_cast<const CircuitCiphertext&>(b.getCiphertext()).getRecordedChainIndex(), -1);

  a.toDevice(DEVICE_GPU, 1);
  EXPECT_EQ(he->getCircuit().getNodeById(idOf(a))->getDevice(), Device(DEVICE_GPU, 1));
  // Compares only the last five characters, where the node prints its target device.
  EXPECT_EQ(node(*he, idOf(a)).substr(node(*he, idOf(a)).size() - 5), " GPU1");

  // Operands on different devices are refused before anything changes.
  CTile c(*he);
  // Encoded at 2, the current chain index of a, so the device is the only difference left to
  // refuse.
  enc.encodeEncrypt(c, std::vector<double>{1}, 2);
  uint64_t aId = idOf(a);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { a.getCiphertext().add(c.getCiphertext()); }),
            "Operands are not in the same device (CPU / GPU). This ciphertext is on GPU1 while "
            "the other ciphertext is on CPU0");
  EXPECT_EQ(idOf(a), aId);
}

TEST(CircuitCiphertextTest, OperandsOfAnotherContextAreRefusedBeforeAnythingChanges)
{
  // Lowering is allowed here on purpose: with a at 5 and the foreign operand at 3, matching the
  // levels before checking the context would show up as a changed chain index.
  auto he = makeContextWithTraits(true, false);
  auto other = makeContextWithTraits(true, false);
  MockupContext mockup;
  mockup.init(HeConfigRequirement::insecure(4, 8, 40, 10));
  CTile a(*he), foreign(*other), mock(mockup);
  PTile foreignPlain(*other), mockPlain(mockup);
  Encoder(*he).encodeEncrypt(a, std::vector<double>{1}, 5);
  Encoder(*other).encodeEncrypt(foreign, std::vector<double>{1}, 3);
  Encoder(*other).encode(foreignPlain, std::vector<double>{1}, 3);
  Encoder(mockup).encodeEncrypt(mock, std::vector<double>{1}, 3);
  Encoder(mockup).encode(mockPlain, std::vector<double>{1}, 3);
  const uint64_t aId = idOf(a);
  const uint64_t next = peekNextId(*he) + 1;

  AbstractCiphertext& x = a.getCiphertext();
  // A ciphertext or plaintext of another recording context gives invalid_argument; one of the
  // mockup context fails the cast to the recording type and gives bad_cast.
  EXPECT_THROW(x.add(foreign.getCiphertext()), std::invalid_argument);
  EXPECT_THROW(x.multiply(mock.getCiphertext()), std::bad_cast);
  EXPECT_THROW(x.addPlain(foreignPlain.getPlaintext()), std::invalid_argument);
  EXPECT_THROW(x.multiplyPlain(mockPlain.getPlaintext()), std::bad_cast);
  // The higher chain index was not lowered to the refused operand's.
  EXPECT_EQ(a.getChainIndex(), 5);
  EXPECT_EQ(idOf(a), aId);
  EXPECT_EQ(peekNextId(*he), next);
}

TEST(CircuitCiphertextTest, SaveAndLoad)
{
  auto he = makeContext(4, 8);
  Encoder enc(*he);
  CTile a(*he);
  enc.encodeEncrypt(a, std::vector<std::complex<double>>{{1, 2}, {3, 0}}, 6);
  a.negate();
  std::stringstream saved;
  a.save(saved);
  const std::string bytes = saved.str();

  // The backend's load records one READ node; a CTile would move the loaded tile
  // to the default device afterwards, which records a TO_DEVICE node over it.
  CTile b(*he);
  // Skips the tile's own header, 12 + 5 + 1 + 4 = 22 bytes for the name "CTile", so that the
  // backend's load starts at its own data.
  saved.seekg(long(headerSize("CTile")));
  b.getCiphertext().load(saved);
  EXPECT_EQ(b.getChainIndex(), 6);
  EXPECT_EQ(enc.decryptDecodeComplex(b), enc.decryptDecodeComplex(a));
  EXPECT_NE(idOf(b), idOf(a));
  EXPECT_EQ(node(*he, idOf(b)), "READ (" + str(idOf(b)) + ") [CI=6]");
  // A loaded ciphertext has no producer in the circuit, so it counts as an input, here one without
  // a label.
  EXPECT_EQ(he->getCircuit().getUnlabeledInputs().count(idOf(b)), 1u);

  // A short stream or an oversized count changes nothing and records nothing.
  const uint64_t bId = idOf(b);
  const uint64_t next = peekNextId(*he) + 1;
  std::string oversized = bytes;
  // The slot values end the stream, 4 * 16 = 64 bytes, and their count takes the 4 bytes before
  // them, so it starts 68 bytes from the end.
  const size_t countAt = bytes.size() - 4 * 16 - 4; // four slots of two doubles
  // The explicit length is needed because the last byte is zero, where a plain C string would end.
  oversized.replace(countAt, 4, std::string("\xa1\x86\x01\x00", 4)); // 100001
  // The first input ends within its last double, the second promises far more slots than it holds.
  for (const std::string& bad : {bytes.substr(0, bytes.size() - 3), oversized}) {
    std::istringstream in(bad);
    in.seekg(long(headerSize("CTile")));
    EXPECT_THROW(b.getCiphertext().load(in), std::runtime_error);
    EXPECT_EQ(idOf(b), bId);
    EXPECT_EQ(b.getChainIndex(), 6);
  }
  // Neither failed load drew an id, so the counter is where it stood before the loop.
  EXPECT_EQ(peekNextId(*he), next);
}

TEST(CircuitCiphertextTest, RecordingFromSeveralThreadsKeepsEveryNode)
{
  auto he = makeContext(4, 100);
  Encoder enc(*he);
  // Each of the 4 threads has two encrypted inputs and 200 operations, so the circuit must hold 4
  // * 202 = 808 nodes.
  constexpr int threads = 4, ops = 200;
  std::vector<CTile> x(threads, CTile(*he)), y(threads, CTile(*he));
  for (int t = 0; t < threads; ++t) {
    enc.encodeEncrypt(x[t], std::vector<double>{1}, 100);
    enc.encodeEncrypt(y[t], std::vector<double>{2}, 100);
  }
#pragma omp parallel for num_threads(threads)
  // Each thread works on its own pair x[t] and y[t], so the context and its id counter are what
  // they share. Every operation on x[t] takes the previous one as input, which forms one long
  // chain per thread.
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < ops; ++i) {
      if (i % 2 == 0)
        x[t].multiplyRaw(y[t]);
      else
        x[t].rotate(1);
    }
  // The nodes are counted and looked up only after this flush, once the parallel loop has ended.
  he->flush();
  // Every node found its producers, and no two operations drew the same id.
  EXPECT_EQ(he->getCircuit().getNumNodes(), threads * (2 + ops));
  // The last step, i = 199, is odd and therefore a rotation, so each chain has to end in a ROTATE
  // node.
  for (int t = 0; t < threads; ++t)
    EXPECT_EQ(he->getCircuit().getNodeById(idOf(x[t]))->getGateListName(), std::string("ROTATE"));
}
