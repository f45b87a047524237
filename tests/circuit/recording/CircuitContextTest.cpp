/*
 * Exercises the recording context from construction to a finished circuit. An unconfigured context
 * answers only general questions; init or imitate then fixes slots, chain indices and
 * bootstrapping, after which tiles and nodes can be recorded, labelled and flushed. Refusals
 * matter as much as successes here: after most failed calls the tests look again at the state to
 * show that it did not move. Each test builds its own contexts, so ids and circuits are not shared
 * between tests.
 */
#include "circuit/recording/CircuitRecordingTestUtils.h"
#include "base/TestHelpers.h"
#include "norvanta/hebase/HeContextNotInitialized.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/circuit/recording/CircuitEncoder.h"
#include "norvanta/circuit/recording/CircuitPlaintext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::recordingtest;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

// Keys passed to getBool; these traits must already be true after construction, before init or
// imitate.
const char* const CONSTRUCTOR_TRAITS[] = {
    "isCircuit",
    "supportsComplexNumbers",
    "supportsExplicitChainIndices",
    "supportsCKKSBootstrapping",
    "supportsBootstrapRealOptimization",
    "supportsModulusChainReporting",
};

// Returns what printSignature writes, so that a test can search the text for single entries such
// as the slot count.
std::string signatureOf(const HeContext& he)
{
  std::ostringstream out;
  he.printSignature(out);
  return out.str();
}

} // namespace

TEST(CircuitContextTest, AConstructedContextAnswersWithoutInit)
{
  CircuitContext he;
  EXPECT_EQ(he.getLibraryName(), "Circuit");
  EXPECT_EQ(he.getSchemeName(), "Circuit");
  EXPECT_EQ(he.getContextFileHeaderCode(), CIRCUIT_LIBRARY_NAME + "_" + CIRCUIT_SCHEME_NAME);
  for (const char* name : CONSTRUCTOR_TRAITS)
    EXPECT_TRUE(he.getTraits().getBool(name)) << name;
  EXPECT_FALSE(he.getTraits().isMockup());
  EXPECT_FALSE(he.getTraits().automaticallyMatchChainIndicesReduce());
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_EQ(he.getSecurityLevel(), 0);
  EXPECT_FALSE(he.isInitialized());
  // The slot count is left out until init has set it; the next test finds "Slots = 8192" by the
  // same search.
  EXPECT_EQ(signatureOf(he).find("Slots = "), std::string::npos);
  // Nothing is written or read for a secret key.
  std::stringstream key;
  he.saveSecretKey(key);
  he.loadSecretKey(key);
  EXPECT_EQ(key.str(), "");
}

TEST(CircuitContextTest, InitAcceptsOnlyInsecureRequirements)
{
  CircuitContext he;
  // A default requirement is refused and leaves the context uninitialised, which is why the same
  // object can be initialised a few lines further on.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.init(HeConfigRequirement()); }),
            "Given configuration requirement is not feasible");
  EXPECT_FALSE(he.isInitialized());

  HeConfigRequirement req = HeConfigRequirement::insecure(8192, 10, 40, 10);
  he.init(req);
  EXPECT_EQ(he.slotCount(), 8192);
  EXPECT_EQ(he.getTopChainIndex(), 10);
  // The degree in the signature is twice the slot count: 2 * 8192 = 16384.
  EXPECT_EQ(he.getSignature(), "Circuit_DEG16384");
  EXPECT_NE(signatureOf(he).find("Slots = 8192\n"), std::string::npos);
  EXPECT_EQ(he.getCircuit().getHeConfigRequirement(), req);
  // The requirement is not bootstrappable, so both bootstrapping queries stop at an assertion
  // instead of returning an index.
  EXPECT_EQ(assertionOf([&] { he.getChainIndexAfterBootstrapping(); }), "getBootstrappable()");
  EXPECT_EQ(assertionOf([&] { he.getMinChainIndexForBootstrapping(); }), "getBootstrappable()");
  // An initialised context can't be initialised again, even with an equal requirement. Only the
  // fact that it throws is checked, not the message.
  EXPECT_NE(errorOf<std::runtime_error>([&] { he.init(req); }), "<no throw>");

  // A clone starts over: uninitialised, with nothing recorded.
  CTile recordedTile(he);
  // Encrypting draws ids from the counter of he. The clone must still hand out 1 as its first id,
  // which shows that it doesn't continue that counter.
  Encoder(he).encodeEncrypt(recordedTile, std::vector<double>{1});
  auto copy = std::dynamic_pointer_cast<CircuitContext>(he.clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(copy->isInitialized());
  EXPECT_EQ(copy->allocateNodeId(), 1u);
}

TEST(CircuitContextTest, BootstrappableRequirementsNeedATarget)
{
  // One refused bootstrapping setup; target and minChainIndex are read only when withConfig is
  // true.
  struct Case
  {
    const char* name;
    bool withConfig;
    int target;
    int minChainIndex;
  };
  // The second case gives a minimum chain index of 3 but leaves the target at -1, so a
  // configuration that names only the minimum is not enough.
  const Case refused[] = {{"no configuration", false, 0, -1}, {"target -1", true, -1, 3}};
  for (const Case& c : refused) {
    CircuitContext he;
    HeConfigRequirement req = HeConfigRequirement::insecure(16, 14, 40, 10);
    req.bootstrappable = true;
    if (c.withConfig) {
      req.bootstrapConfig = BootstrapConfig();
      req.bootstrapConfig->targetChainIndex = c.target;
      req.bootstrapConfig->minChainIndexForBootstrapping = c.minChainIndex;
    }
    EXPECT_EQ(errorOf<std::runtime_error>([&] { he.init(req); }),
              "targetChainIndex must be specified")
        << c.name;
    // Refused before anything changed: the context can still be initialised.
    EXPECT_FALSE(he.isInitialized()) << c.name;
    // The circuit still has a default requirement, so the refused one was not stored in it before
    // the check failed.
    EXPECT_EQ(he.getCircuit().getHeConfigRequirement(), HeConfigRequirement()) << c.name;
    // Must not throw: this is the proof that the refused init left the context usable.
    he.init(HeConfigRequirement::insecure(16, 14, 40, 10));
  }

  // Depth 14 with target 12. The minimum chain index is not given, so the context reports 0 for it
  // while the circuit's own copy of the requirement still says -1.
  auto he = makeContext(16, 14, 12);
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 12);
  EXPECT_EQ(he->getMinChainIndexForBootstrapping(), 0);
  // The circuit keeps the requirement as given, not as the context completed it.
  EXPECT_EQ(he->getCircuit().getHeConfigRequirement().bootstrapConfig->minChainIndexForBootstrapping,
            -1);

  // A saved context loads into a fresh one with its bootstrap evaluator, without
  // its circuit.
  std::stringstream saved;
  he->save(saved);
  CircuitContext loaded;
  loaded.load(saved);
  EXPECT_EQ(loaded.getChainIndexAfterBootstrapping(), 12);
  EXPECT_NO_THROW(loaded.getBootstrapEvaluator());
  EXPECT_EQ(loaded.allocateNodeId(), 1u);
}

TEST(CircuitContextTest, ImitateTakesOverTraitsRequirementAndDevice)
{
  EmptyContext real;
  // Built with the plain constructor, not with insecure(). Imitation is expected to set the
  // security level to 0 and to keep the other parts of the requirement, so the expected value
  // below is the real one with that single field changed.
  HeConfigRequirement realReq(32, 9, 40, 10);
  realReq.bootstrappable = true;
  realReq.bootstrapConfig = BootstrapConfig();
  realReq.bootstrapConfig->targetChainIndex = 7;
  real.init(realReq);
  // A device other than the CPU makes it visible that imitate copies the device.
  real.setDefaultDevice(DEVICE_GPU, 1);

  CircuitContext he;
  he.imitate(real);
  EXPECT_EQ(he.getSecurityLevel(), 0);
  EXPECT_EQ(he.slotCount(), 32);
  EXPECT_EQ(he.getTopChainIndex(), 9);
  EXPECT_EQ(he.getChainIndexAfterBootstrapping(), 7);
  EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_GPU, 1));
  EXPECT_FALSE(he.getHybridDeviceUtilization());
  HeConfigRequirement expected = real.getHeConfigRequirement();
  expected.securityLevel = 0;
  EXPECT_EQ(he.getCircuit().getHeConfigRequirement(), expected);

  // The expected traits are those of the imitated context with five overrides: it is a circuit, is
  // neither a mockup nor a debug-empty context, and reports neither scales nor sizes.
  HeTraits traits = real.getTraits();
  traits.setIsCircuit(true);
  traits.setIsMockup(false);
  traits.setIsDebugEmpty(false);
  traits.setSupportsScaleReporting(false);
  traits.setSupportsGetSize(false);
  EXPECT_TRUE(he.getTraits() == traits);

  // A second imitation is refused and leaves the context as it was.
  MockupContext other;
  // Has 16 slots and depth 3, unlike the 32 slots and depth 9 already taken over, so a partial
  // overwrite would show in the slot count.
  other.init(HeConfigRequirement::insecure(16, 3, 40, 10));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.imitate(other); }),
            "HE context has already been initialized");
  EXPECT_TRUE(he.getTraits() == traits);
  EXPECT_EQ(he.slotCount(), 32);

  // So is the imitation of a context that was never initialised.
  CircuitContext fresh;
  // Taken before the call, to compare the whole set of traits after the refusal.
  HeTraits before = fresh.getTraits();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fresh.imitate(EmptyContext()); }),
            HE_CONTEXT_NOT_INITIALIZED);
  EXPECT_TRUE(fresh.getTraits() == before);
  EXPECT_FALSE(fresh.isInitialized());
}

TEST(CircuitContextTest, ModulusChainAndScales)
{
  auto he = makeContext(16, 4);
  EXPECT_TRUE(he->getModulusChain()->empty());
  he->setModulusChain(std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{3, 5}));
  // The getter gives out a copy: pushing 7 onto it must not reach the chain held by the context,
  // which stays {3, 5}.
  auto chain = he->getModulusChain();
  chain->push_back(7);
  EXPECT_EQ(*he->getModulusChain(), (std::vector<uint64_t>{3, 5}));
  // A null chain is refused and the earlier one is kept.
  EXPECT_THROW(he->setModulusChain(nullptr), std::invalid_argument);
  EXPECT_EQ(*he->getModulusChain(), (std::vector<uint64_t>{3, 5}));

  he->setDefaultScale(1024);
  // The accurate scale is the default scale for any of these indices, including -1 and 99, which
  // lie outside the range 0 to 4 of this context.
  for (int c : {-1, 0, 4, 99})
    EXPECT_EQ(he->getAccurateScale(c), 1024) << c;
}

TEST(CircuitContextTest, LabellingTiles)
{
  auto he = makeContext(8, 4);
  // Configured exactly like he, so the refusal below rests on which context a tile belongs to and
  // not on its parameters.
  auto other = makeContext(8, 4);
  MockupContext mockup;
  mockup.init(HeConfigRequirement::insecure(8, 4, 40, 10));

  CTile input(*he), computed(*he), foreign(*other), mock(mockup);
  Encoder(*he).encodeEncrypt(input, std::vector<double>{1, 2});
  Encoder(*other).encodeEncrypt(foreign, std::vector<double>{1});
  Encoder(mockup).encodeEncrypt(mock, std::vector<double>{1});
  // Starts as a copy of the input; negate then makes it the result of an operation, which is
  // labelled differently from an input.
  computed = input;
  computed.negate();

  he->labelCtxt(input, "in");
  he->labelCtxt(computed, "out");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he->labelCtxt(foreign, "x"); }),
            "Can't label a CTile of a different context");
  // A tile from another kind of context fails with a bad cast, not with the runtime error given
  // for a foreign recording context.
  EXPECT_THROW(he->labelCtxt(mock, "y"), std::bad_cast);

  // Marks the circuit as ready. The labels are given before this, and flushing a second time trips
  // an assertion but leaves the circuit ready.
  he->flush();
  const circuit::Circuit& c = he->getCircuit();
  EXPECT_TRUE(c.isCircuitReady());
  // Two labels, not four: the refused calls for "x" and "y" left no entry behind.
  EXPECT_EQ(c.getLabelToId().size(), 2u);
  EXPECT_EQ(c.getNodeIdByLabel("in"), idOf(input));
  // A computed ciphertext is named through an OUTPUT node over it.
  EXPECT_EQ(c.getNodeById(c.getNodeIdByLabel("out"))->getInputIds(),
            std::vector<uint64_t>{idOf(computed)});
  // Labelling the input takes it out of the unlabelled ones, where encryption had put it.
  EXPECT_TRUE(c.getUnlabeledInputs().empty());

  EXPECT_EQ(assertionOf([&] { he->flush(); }), "!circuit.isCircuitReady()");
  EXPECT_TRUE(c.isCircuitReady());
}

TEST(CircuitContextTest, LoggingOperators)
{
  auto he = makeContext(4, 4);
  // A node with a plaintext operand needs its plaintext: refused here.
  auto pmul = std::make_shared<circuit::MulPlainNode>(uint64_t(100));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he->logOperator(pmul); }),
            "logOperator: Adding a plaintext node.");
  EXPECT_FALSE(recorded(*he, 100));
  // An extraction node has no plaintext operand, so it may be logged directly.
  he->logOperator(std::make_shared<circuit::ExtractMTileNode>(uint64_t(101), 2, 0));
  EXPECT_TRUE(recorded(*he, 101));

  auto bsReal = std::make_shared<circuit::BootstrapRealNode>(uint64_t(10));
  bsReal->setChainIndex(6);
  bsReal->setDevice(Device(DEVICE_GPU, 2));
  // Records the operator as node 10 and one selector for each output id. The selector at position
  // i in the list gets outputIndex i, has node 10 as its only input and takes over the operator's
  // chain index and device.
  he->logMultiOutputsOperator(bsReal, {11, 12});
  EXPECT_EQ(node(*he, 10), "BOOTSTRAPREAL (10) [CI=6]");
  for (int i : {0, 1}) {
    auto selector = std::dynamic_pointer_cast<circuit::SelectorNode>(
        he->getCircuit().getNodeById(11 + i));
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->outputIndex, i);
    EXPECT_EQ(selector->getInputIds(), std::vector<uint64_t>{10});
    EXPECT_EQ(selector->getChainIndex(), 6);
    EXPECT_EQ(selector->getDevice(), Device(DEVICE_GPU, 2));
  }

  // An ordinary plaintext is recorded once as a SET node under its id; an m-tile
  // one has its ENCODE node already.
  CircuitEncoder enc(*he);
  CircuitPlaintext plain(*he), mtile(*he);
  enc.encode(plain, std::vector<double>{1, 2}, 3);
  // An empty tensor and shape are enough, because only the recorded nodes are looked at and no
  // tile values are extracted.
  enc.encodeWithMTile(mtile, 1, DoubleTensor(), TTShape(), 0, 3);
  // Both operators use the same plaintext, so the second finds its SET node already there.
  for (uint64_t opId : {200, 201}) {
    auto op = std::make_shared<circuit::AddPlainNode>(opId);
    he->logPlaintextOperator(op, plain);
  }
  EXPECT_EQ(node(*he, plain.getId()), "SET (" + std::to_string(plain.getId()) + ") [CI=3]");
  auto set = std::dynamic_pointer_cast<circuit::InputPtxtNode>(
      he->getCircuit().getNodeById(plain.getId()));
  // Two values were encoded into four slots; the node holds the padded vector.
  EXPECT_EQ(set->rawValues.getSlotValues(),
            (std::vector<std::complex<double>>{1, 2, 0, 0}));
  he->logPlaintextOperator(std::make_shared<circuit::AddPlainNode>(uint64_t(202)), mtile);
  EXPECT_EQ(node(*he, mtile.getId()).substr(0, 6), "ENCODE");
}
