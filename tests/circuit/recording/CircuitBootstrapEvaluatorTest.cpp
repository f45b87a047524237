/*
 * Checks what bootstrapping records in a circuit instead of computing. A bootstrap turns one tile
 * into a single node, while bootstrapReal makes one node from two tiles plus a selector for each
 * output. The context's own evaluator leaves the configuration out of its nodes; a separately
 * built one whose configuration differs stores it in each. Refused calls must leave the tile, its
 * chain index and the id counter untouched.
 */
#include "circuit/recording/CircuitRecordingTestUtils.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"
#include "norvanta/circuit/recording/CircuitBootstrapEvaluator.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::recordingtest;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

// Gives null when the node is of another kind, so callers pass ids of bootstrap nodes or test the
// result.
std::shared_ptr<circuit::BaseBootstrapNode> bootstrapNode(const CircuitContext& he, uint64_t id)
{
  return std::dynamic_pointer_cast<circuit::BaseBootstrapNode>(he.getCircuit().getNodeById(id));
}

std::string str(uint64_t v) { return std::to_string(v); }

// A target of -1 leaves the choice to the context: the evaluator built from it below reports 12.
BootstrapConfig withTarget(int target)
{
  BootstrapConfig config;
  config.targetChainIndex = target;
  return config;
}

// Both the recording evaluator and the general one must refuse with this text.
const char* const WRONG_TARGET = "The given BootstrapConfig specifies a target chain index of 11, "
                                 "while the target chain index of the given CircuitContext is 12";

} // namespace

TEST(CircuitBootstrapEvaluatorTest, TheContextsEvaluatorRecordsNoConfiguration)
{
  auto he = makeContext(8, 14, 12);
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1}, 2);
  const uint64_t p = idOf(c);
  // peekNextId uses up the id it returns, so the next recorded node gets the one after it. The
  // same + 1 appears wherever an id is predicted.
  const uint64_t k = peekNextId(*he) + 1;
  c.bootstrap();
  EXPECT_EQ(idOf(c), k);
  EXPECT_EQ(c.getChainIndex(), 12);
  EXPECT_EQ(node(*he, k), "BOOTSTRAP (" + str(k) + ") [CI=12] " + str(p));
  EXPECT_FALSE(bootstrapNode(*he, k)->bootstrapConfig.has_value());
  // Not even a per-call configuration is recorded by it.
  c.bootstrap(withTarget(-1));
  EXPECT_FALSE(bootstrapNode(*he, idOf(c))->bootstrapConfig.has_value());

  CTile d(*he);
  enc.encodeEncrypt(d, std::vector<double>{2}, 1);
  const uint64_t q = idOf(d), first = idOf(c);
  // One bootstrapReal call uses three ids in a row: n for the shared node, n + 1 for the selector
  // that c becomes and n + 2 for that of d.
  const uint64_t n = peekNextId(*he) + 1;
  he->getBootstrapEvaluator().bootstrapReal(c, d);
  EXPECT_EQ(node(*he, n), "BOOTSTRAPREAL (" + str(n) + ") [CI=12] " + str(first) + " " + str(q));
  EXPECT_FALSE(bootstrapNode(*he, n)->bootstrapConfig.has_value());
  EXPECT_EQ(idOf(c), n + 1);
  EXPECT_EQ(idOf(d), n + 2);
  // Both selectors take node n as their input and differ only in the output index, 0 for c and 1
  // for d.
  for (int i : {0, 1}) {
    EXPECT_EQ(node(*he, n + 1 + i), "SELECTOR (" + str(n + 1 + i) + ") [CI=12] " + str(n));
    auto selector = std::dynamic_pointer_cast<circuit::SelectorNode>(
        he->getCircuit().getNodeById(n + 1 + i));
    EXPECT_EQ(selector->outputIndex, i);
  }
  EXPECT_EQ(d.getChainIndex(), 12);
}

TEST(CircuitBootstrapEvaluatorTest, AnotherConfigurationIsRecordedInEveryNode)
{
  auto he = makeContext(8, 14, 12);
  // The target -1 is resolved to the context's 12, yet this evaluator still counts as differing
  // from the context, and that is why its nodes carry the configuration.
  CircuitBootstrapEvaluator evaluator(*he, withTarget(-1));
  EXPECT_EQ(evaluator.getConfig().targetChainIndex, 12);
  EXPECT_TRUE(evaluator.getConfigDiffersFromContext());

  Encoder enc(*he);
  CTile c(*he), d(*he);
  enc.encodeEncrypt(c, std::vector<double>{1}, 3);
  enc.encodeEncrypt(d, std::vector<double>{1}, 3);
  evaluator.bootstrap(c, std::nullopt);
  ASSERT_TRUE(bootstrapNode(*he, idOf(c))->bootstrapConfig.has_value());
  EXPECT_EQ(bootstrapNode(*he, idOf(c))->bootstrapConfig->targetChainIndex, 12);
  evaluator.bootstrapReal(c, d);
  // After bootstrapReal, c stands for a selector, so the node holding the configuration is one
  // step back, at the selector's input.
  const uint64_t real = he->getCircuit().getNodeById(idOf(c))->getInputIds()[0];
  ASSERT_TRUE(bootstrapNode(*he, real)->bootstrapConfig.has_value());
  EXPECT_EQ(bootstrapNode(*he, real)->bootstrapConfig->targetChainIndex, 12);
}

TEST(CircuitBootstrapEvaluatorTest, RefusalsRecordNothing)
{
  auto he = makeContext(8, 14, 12);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { CircuitBootstrapEvaluator(*he, withTarget(11)); }),
            WRONG_TARGET);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { BootstrapEvaluator(*he, withTarget(11)); }),
            WRONG_TARGET);
  // A context made without a bootstrap target cannot carry an evaluator. Which assertion fires is
  // left open here.
  EXPECT_NE(assertionOf([&] { CircuitBootstrapEvaluator(*makeContext(8, 14), withTarget(-1)); }),
            "<no assertion>");

  auto other = makeContext(8, 14, 12);
  MockupContext mockup;
  mockup.init(HeConfigRequirement::insecure(8, 14, 40, 10));
  Encoder enc(*he);
  // Covers a usable tile, one without a ciphertext, one of another recording context and one of a
  // context that does not record.
  CTile c(*he), empty(*he), foreign(*other), mock(mockup);
  enc.encodeEncrypt(c, std::vector<double>{1}, 3);
  Encoder(*other).encodeEncrypt(foreign, std::vector<double>{1}, 3);
  Encoder(mockup).encodeEncrypt(mock, std::vector<double>{1}, 3);
  const uint64_t cId = idOf(c);
  const uint64_t next = peekNextId(*he) + 1;
  const BootstrapEvaluator& bs = he->getBootstrapEvaluator();

  EXPECT_EQ(errorOf<std::invalid_argument>([&] { bs.bootstrap(c, withTarget(11)); }), WRONG_TARGET);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { bs.bootstrap(empty); }),
            "CircuitBootstrapEvaluator::bootstrap - ciphertext is empty.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { bs.bootstrapReal(c, empty); }),
            "CircuitBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  // A tile of another recording context has the expected type but the wrong owner, which gives
  // invalid_argument. A mockup tile already fails the cast to the recording type.
  EXPECT_THROW(bs.bootstrap(foreign), std::invalid_argument);
  EXPECT_THROW(bs.bootstrapReal(c, foreign), std::invalid_argument);
  EXPECT_THROW(bs.bootstrap(mock), std::bad_cast);
  EXPECT_THROW(bs.bootstrapReal(c, mock), std::bad_cast);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { bs.bootstrapMockup(c); }),
            "bootstrapMockup not implemented");
  // The tile keeps its id and chain index, and the counter has not moved, so none of the refused
  // calls drew an id, not even those where c was a valid first operand.
  EXPECT_EQ(idOf(c), cId);
  EXPECT_EQ(c.getChainIndex(), 3);
  EXPECT_EQ(peekNextId(*he), next);
}
