/*
 * Pins how the optimizer ranks candidate profiles and how the searcher words its reasons for
 * finding none. No search is run here: the ranking tests hand the optimizer profiles with made-up
 * measures, and the reason tests store reasons in a ProfileSearcher themselves. Each searcher is
 * built on an optimizer, collects entries in the order they are stored, and merges them only by
 * their wording, so the order of the store calls is part of what is tested. The text is read back
 * after the last store.
 */
#include "ai/OptimizerTestUtils.h"

#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/ai/compile/ProfileSearcher.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Sets just the measures that the ranking tests vary. The two memories add up against the batch
// limit, while the input one also counts alone against the input limit.
HeProfile withMemory(int64_t input, int64_t output, int64_t predict = 10)
{
  HeProfile p;
  p.measures.inputMemory = input;
  p.measures.outputMemory = output;
  p.measures.predictCpuTime = predict;
  return p;
}

} // namespace

TEST(HeProfileOptimizerRankingTest, SummedMemoriesCountAgainstTheirOwnLimit)
{
  auto plain = modesLinearPlain();
  HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
  req.setMaxBatchMemory(1000);
  req.setMaxInputMemory(600);
  const HeProfileOptimizer opt(*plain, req);
  // 600 + 500 = 1100 against 1000 gives 1.1, while the input alone gives 600 / 600 = 1. The larger
  // ratio is the one reported.
  EXPECT_GE(opt.getMaxMeasuredToRequiredRatio(withMemory(600, 500)), 1.1);
  EXPECT_FALSE(opt.doesProfileSatisfiesLimitations(withMemory(600, 500)));
  // Exactly at a limit still satisfies.
  EXPECT_TRUE(opt.doesProfileSatisfiesLimitations(withMemory(600, 400)));
}

TEST(HeProfileOptimizerRankingTest, ACandidateReplacesOnlyWhatItStrictlyBeats)
{
  auto plain = modesLinearPlain();
  HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
  req.setMaxBatchMemory(1000);
  const HeProfileOptimizer opt(*plain, req);
  const std::optional<HeProfile> none;
  const HeProfile within = withMemory(100, 100, 50);
  const HeProfile faster = withMemory(100, 100, 40);
  // 1200 against the limit of 1000, yet with the shortest predict time of all: meeting the limits
  // outranks speed.
  const HeProfile over = withMemory(700, 500, 1);
  // 1400 against 1000 with the same predict time as the profile above, so only the distance from
  // the limit can separate the two.
  const HeProfile furtherOver = withMemory(900, 500, 1);
  EXPECT_FALSE(opt.isBetter(none, none));
  EXPECT_FALSE(opt.isBetter(none, within));
  EXPECT_TRUE(opt.isBetter(within, none));
  EXPECT_TRUE(opt.isBetter(faster, within));
  // A tie is no improvement, so the profile already held stays.
  EXPECT_FALSE(opt.isBetter(within, within));
  EXPECT_FALSE(opt.isBetter(over, within));
  EXPECT_TRUE(opt.isBetter(within, over));
  EXPECT_TRUE(opt.isBetter(over, furtherOver));
  EXPECT_FALSE(opt.isBetter(furtherOver, over));
}

TEST(HeProfileOptimizerRankingTest, AReasonKeepsItsSmallestDepthElseItsFirstEntry)
{
  auto plain = modesLinearPlain();
  const HeProfileOptimizer opt(*plain, optimizerRequirements(std::make_shared<FormulaOption>()));
  ProfileSearcher search(opt);
  EXPECT_EQ(search.reasonsText(),
            "Printing representative reasons for not finding a feasible HE profile:\n");
  // The reasons go in as b, c, a and are expected back in alphabetical order. For b the later
  // entry has the smaller depth and replaces the first, layout included.
  search.storeReason("b falls", TTShape({2, 4}), std::nullopt, 30);
  search.storeReason("b falls", TTShape({4, 2}), std::nullopt, 20);
  search.storeReason("c falls", std::nullopt, std::nullopt, 20);
  search.storeReason("c falls", std::nullopt, std::nullopt, 30);
  // The first entry has no depth, so the later one with depth 20 does not displace it, and no
  // depth line follows this reason in the text.
  search.storeReason("a falls");
  search.storeReason("a falls", std::nullopt, std::nullopt, 20);
  const std::string out = search.reasonsText();
  EXPECT_NE(out.find("**********\na falls\n\n**********\nb falls\nTile layout:\n"),
            std::string::npos)
      << out;
  // Each tile size s prints as -1/s, so this is the layout {4, 2} stored with depth 20, and the
  // next check rules out {2, 4}.
  EXPECT_NE(out.find("[-1/4, -1/2]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[-1/2, -1/4]"), std::string::npos) << out;
  EXPECT_NE(out.find("Multiplication depth required: 20\n\n**********\nc falls\n"
                     "Multiplication depth required: 20\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("30"), std::string::npos) << out;
}

TEST(HeProfileOptimizerRankingTest, AReasonThatNamesNoSlotCountIsSaidOnceForAllOfThem)
{
  auto plain = modesLinearPlain();
  const HeProfileOptimizer opt(*plain, optimizerRequirements(std::make_shared<FormulaOption>()));
  ProfileSearcher search(opt);
  // Stored out of order at equal depth: the slot counts are listed in ascending order, but the
  // note is that of 4096, which came first.
  for (int slots : {4096, 1024, 16384})
    search.storeReason("too deep", TTShape({slots, 1}), std::nullopt, 19,
                       "note " + std::to_string(slots), slots);
  const std::string out = search.reasonsText();
  // Both searches land on the same position only if the reason is not repeated.
  EXPECT_EQ(out.find("too deep"), out.rfind("too deep")) << out;
  // The first entry of the smallest depth speaks for the others.
  EXPECT_NE(out.find("Multiplication depth required: 19\nnote 4096\nRefused at 1024, 4096 and "
                     "16384 slots\n"),
            std::string::npos)
      << out;
}

// Lattigo's parameter sets are 128-bit secure: a requirement of 256 bits is refused once
// for that cause over every slot count and both kinds, never with a negative depth, and
// the refusal names the level that lattigo offers and the backends that offer 256 bits.
TEST(HeProfileOptimizerRankingTest, ASecurityLevelNoContextOffersIsRefusedOnceNamingTheWayOut)
{
  auto plain = modesLinearPlain();
  HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
  req.setSecurityLevel(256);
  const HeProfileOptimizer opt(*plain, req);
  ProfileSearcher search(opt);
  // Five slot counts times two kinds make ten requirements, which have to merge into one reason.
  for (int slots = 2048; slots <= 32768; slots *= 2)
    for (bool bootstrappable : {false, true}) {
      HeConfigRequirement r(slots, 0, 36, 10, 256);
      r.bootstrappable = r.automaticBootstrapping = bootstrappable;
      search.storeInfeasibleRequirement(r);
    }
  const std::string reasons = search.reasonsText();
  // A tile layout would print "-1/" as well, so this check relies on the requirements being stored
  // without one.
  EXPECT_EQ(reasons.find("-1"), std::string::npos) << reasons;
  EXPECT_NE(reasons.find("\n**********\nAn HE config requirement (security level 256, fractional "
                         "precision 36 and integer precision 10) is not feasible for Lattigo_CKKS "
                         "at 2048 to 32768 slots at any multiplication depth, nor with "
                         "bootstrapping at "),
            std::string::npos)
      << reasons;
  EXPECT_NE(reasons.find(": it offers security level 128 at most there\nAt 32768 slots: lattigo's "
                         "parameter sets are 128-bit secure: none offers security level 256\n"),
            std::string::npos)
      << reasons;
  const std::string head = search.summarizeRefusal();
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test.
  EXPECT_EQ(head.rfind("security level 256 is more than it offers for 36 fractional and 10 "
                       "integer bits at any slot count from 2048 to 32768: 128 at most "
                       "(lattigo's parameter sets are 128-bit secure",
                       0),
            0u)
      << head;
  EXPECT_NE(head.find("What would meet it: security level 128 (set_security_level)"),
            std::string::npos)
      << head;
}
