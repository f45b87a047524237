/*
 * Checks how scheduler hints act on two kinds of context. On a recording context, a start and end
 * pair gathers the nodes recorded in between into a named group, and an era start appends to the
 * circuit's eras; the test flushes before it reads either back. On a mockup context the same calls
 * have no effect, even when unbalanced.
 */
#include "circuit/CircuitTestUtils.h"
#include "norvanta/circuit/EraInfo.h"
#include "norvanta/circuit/SchedulerHints.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::circuit;
using norvanta::testutil::errorOf;

TEST(SchedulerHintsTest, BlockTypesArePrefixes)
{
  const std::string emb = SchedulerHints::EMBARRASSINGLY_PARALLEL;
  EXPECT_EQ(emb, "embarrassingly parallel");
  EXPECT_TRUE(SchedulerHints::isBlock(emb + " #3", emb));
  EXPECT_TRUE(SchedulerHints::isBlock(emb, emb));
  EXPECT_FALSE(SchedulerHints::isBlock("embarrassingly", emb));
  EXPECT_FALSE(SchedulerHints::isBlock("layer " + emb, emb));
  EXPECT_TRUE(SchedulerHints::isBlock("anything", ""));
  EXPECT_TRUE(SchedulerHints::isBlock("", ""));
}

TEST(SchedulerHintsTest, ARecordingContextKeepsBlocksAsGroupsAndErasInOrder)
{
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(16, 4, 40, 10));
  Encoder enc(he);
  CTile x(he);
  enc.encodeEncrypt(x, std::vector<double>{1.0, 2.0});
  const std::string emb = SchedulerHints::EMBARRASSINGLY_PARALLEL;
  // Squaring a fresh copy of x gives each block a node of its own. Both blocks use the same type,
  // yet they must end up as two groups whose names share the prefix and whose members differ.
  for (int block = 0; block < 2; ++block) {
    SchedulerHints::startBlock(he, emb, true);
    CTile y(x);
    y.square();
    SchedulerHints::endBlock(he, emb);
  }
  SchedulerHints::startEra(he, EraInfo("inference", "predict"));
  // Both blocks are closed by now, so a further end finds no open group and must throw.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { SchedulerHints::endBlock(he, emb); }),
            "Ending group " + emb + " but it is not open");
  he.flush();

  const auto& groups = he.getCircuit().getGroups();
  ASSERT_EQ(groups.size(), 2u);
  for (const auto& [name, members] : groups) {
    EXPECT_TRUE(SchedulerHints::isBlock(name, emb)) << name;
    EXPECT_FALSE(members.empty());
  }
  EXPECT_NE(groups.begin()->second, std::next(groups.begin())->second);
  // Only one era was started above, so it sits at index 1, behind an entry at index 0.
  ASSERT_EQ(he.getCircuit().getEras().size(), 2u);
  EXPECT_EQ(he.getCircuit().getEras()[1]->name, "inference");
  EXPECT_EQ(he.getCircuit().getEras()[1]->type, "predict");
}

TEST(SchedulerHintsTest, OtherContextsIgnoreEveryHint)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(16, 4, 40, 10));
  const std::string emb = SchedulerHints::EMBARRASSINGLY_PARALLEL;
  EXPECT_NO_THROW(SchedulerHints::endBlock(he, emb));
  EXPECT_NO_THROW(SchedulerHints::startBlock(he, emb, false));
  EXPECT_NO_THROW(SchedulerHints::startBlock(he, emb, false));
  EXPECT_NO_THROW(SchedulerHints::startEra(he, EraInfo("a", "b")));
}
