/*
 * Tests the encrypted protocol between clients and aggregator on mockup contexts, from the
 * source's table to the compacted samples. A source inserts its UIDs, another client turns the
 * table into a masked vector with one entry per slot, the aggregator reorders it to the source's
 * samples in the federated-learning context, and the source multiplies the vectors and moves the
 * shared samples to the front. The results are compared with plain computations. Further tests
 * cover refused input, outputs that must survive a refusal, the depth and work of compaction, the
 * calls made on a bitwise backend and what is printed.
 */
#include "norvanta/ai/psi_federated_learning/AggregatorPsiManager.h"
#include "norvanta/ai/psi_federated_learning/PsiLayouts.h"
#include "norvanta/ai/psi_federated_learning/RtsPsiManager.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "ai/psi_federated_learning/PsiTestUtils.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"
#include "math/evaluator/FakeBitwiseContext.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using namespace norvanta;
using testutil::errorOf;
using testutil::PSI_SECRET;
using testutil::psiData;
using testutil::throughBytes;

namespace {

class RtsPsiManagerProtocolTest : public ::testing::Test
{
protected:
  // The PSI context needs no bootstrapping; the federated-learning one bootstraps
  // automatically, as compaction needs beyond a few samples.
  std::unique_ptr<MockupContext> psiHe = testutil::mockup(16, 10);
  std::unique_ptr<MockupContext> flHe = testutil::mockup(16, 6, true, 1, true);
  // Has to stay below the two contexts: members are initialised in order of declaration, and this
  // one is built from both.
  AggregatorPsiManager aggregator{*psiHe, *flHe};

  // UIDs are 8 bits wide here, so tests that build tables need values of 1 to 255. The psi
  // argument replaces only the PSI context; the federated-learning one stays flHe.
  std::unique_ptr<RtsPsiManager> client(uint8_t id, const std::vector<uint64_t>& uids,
                                        const HeContext* psi = nullptr) const
  {
    return std::make_unique<RtsPsiManager>(psi ? *psi : *psiHe, *flHe, id, uids,
                                           psiData(static_cast<int>(uids.size())), PSI_SECRET, 8);
  }

  std::vector<std::unique_ptr<RtsPsiManager>>
  clients(const std::vector<std::vector<uint64_t>>& uidSets) const
  {
    std::vector<std::unique_ptr<RtsPsiManager>> res;
    // The id is the position plus one, so the client at index 0 has id 1. Calls that name a source
    // by its id, and permutations and pads drawn for it, depend on this.
    for (size_t k = 0; k < uidSets.size(); ++k)
      res.push_back(client(static_cast<uint8_t>(k + 1), uidSets[k]));
    return res;
  }

  std::vector<double> decrypt(const CTileTensor& c) const
  {
    // The encoder comes from the tensor's own context, so this serves PSI and federated-learning
    // tensors alike.
    return TTEncoder(c.getHeContext()).decryptDecodeDouble(c).getFlattened();
  }

  static void expectNear(const std::vector<double>& got, const std::vector<double>& expected,
                         const std::string& what)
  {
    // A failed ASSERT leaves only this helper, not the calling test; here it keeps the loop from
    // reading past the end of expected.
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], expected[i], 1e-6) << what << " at " << i;
  }

  // An indicator vector of the source's samples, as the aggregator would deliver it.
  CTileTensor indicator(const std::vector<double>& x) const
  {
    const int n = static_cast<int>(x.size());
    DoubleTensor d({n, 1});
    for (int i = 0; i < n; ++i)
      d.at(i, 0) = x[static_cast<size_t>(i)];
    CTileTensor c(*flHe);
    // The shape must be that of the layouts used by the protocol, in the federated-learning
    // context: compaction refuses a vector of another context or another number of samples.
    TTEncoder(*flHe).encodeEncrypt(c, PsiLayouts::sampleVectorShape(flHe->slotCount(), n), d);
    return c;
  }

  // The rows of data selected by x, in order, then zero rows.
  static std::vector<double> compacted(const DoubleTensor& data, const std::vector<double>& x)
  {
    const int n = data.getDimSize(0);
    DoubleTensor res({n, data.getDimSize(1)});
    // With x = {1, 0, 0, 1, 1}, rows 0, 3 and 4 of data go to rows 0, 1 and 2, and the last two
    // rows stay zero.
    int row = 0;
    for (int i = 0; i < n; ++i)
      if (x[static_cast<size_t>(i)] == 1) {
        for (int f = 0; f < data.getDimSize(1); ++f)
          res.at(row, f) = data.at(i, f);
        ++row;
      }
    return res.getFlattened();
  }
};

} // namespace

TEST_F(RtsPsiManagerProtocolTest, ThreeClientsFindTheirSharedSamplesAndMoveThemToTheFront)
{
  // UIDs 2 and 3 are in all three sets. They are samples 1 and 2 of the source, which gives the
  // indicator {0, 1, 1}.
  const auto all = clients({{1, 2, 3}, {2, 3, 4}, {3, 2, 9}});
  ASSERT_TRUE(all[0]->getUninsertedUids().empty());
  const CTileTensor final = testutil::psiFinalIndicator(all, 0, aggregator, *psiHe, *flHe);
  expectNear(decrypt(final), {0, 1, 1}, "final indicator");
  // A wrong shape throws, so the bare call is the check.
  all[0]->validateIndicatorVectorShape(final.getShape(), true);

  // Counting has to be on before the compaction, since the test also wants to see that it
  // bootstrapped on the way.
  flHe->startOperationCountTrack();
  CTileTensor res(*flHe);
  all[0]->compaction(res, throughBytes(final));
  EXPECT_GT(flHe->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 0);
  EXPECT_EQ(res.getShape().getOriginalSizes(), (std::vector<int>{3, 3}));
  // The first dimension runs fastest, so the list goes feature by feature: 11, 21, 0 is feature 0
  // of samples 1 and 2 and of the emptied last row.
  expectNear(decrypt(res), {11, 21, 0, 12, 22, 0, 13, 23, 0}, "compacted");
}

TEST_F(RtsPsiManagerProtocolTest, TwoClientsOnlyUnmaskTheOneVector)
{
  // In the second client's table of six slots, UID 6 finds both candidates taken by 8
  // and 1: its sample ends at 0 although the first client holds it.
  const auto two = clients({{5, 6, 7, 8}, {8, 1, 6}});
  // The expected values below rest on this collision. If the hash or the permutation changes, this
  // line fails first and tells why.
  ASSERT_EQ(two[1]->getUninsertedUids(), (std::vector<uint64_t>{6}));
  // UID 6 is found here, although client 2 could not place it in a table of its own: a client that
  // only compares needs no slot for its UIDs.
  expectNear(decrypt(testutil::psiFinalIndicator(two, 0, aggregator, *psiHe, *flHe)),
             {0, 1, 0, 1}, "source 1");
  expectNear(decrypt(testutil::psiFinalIndicator(two, 1, aggregator, *psiHe, *flHe)), {1, 0, 0},
             "source 2");
}

TEST_F(RtsPsiManagerProtocolTest, ATableOfAnotherSourceGivesUnusableBitsNotAnError)
{
  const auto all = clients({{1, 2, 3}, {2, 3}, {3}});
  CTileTensor table(*psiHe), masked(*psiHe);
  all[0]->insertToHash(table);
  // The table was made under id 1 and is passed off as that of id 3, so the pad removed is not the
  // one applied. The result still has six rows, the size of the table received.
  all[1]->generateIndicatorVector(3, masked, table);
  EXPECT_EQ(masked.getShape().getOriginalSizes(), (std::vector<int>{6, 1}));
}

TEST_F(RtsPsiManagerProtocolTest, OverlappingCandidatesMakeSeveralSubTablesWithTheSameResult)
{
  // Many UIDs in a small table of the source: their candidate slots overlap, so the
  // other client lays them out in more than one sub-table; each alone gives the same
  // bits.
  std::vector<uint64_t> sourceUids;
  // Twelve UIDs make a table of 24 slots, and the eight held UIDs ask for up to 16 of them. 100
  // and 101 are not in the source and must leave no trace.
  for (uint64_t u = 1; u <= 12; ++u)
    sourceUids.push_back(u * 7);
  std::vector<uint64_t> held = {7, 14, 28, 35, 63, 84, 100, 101};
  const auto all = clients({sourceUids, held});
  const auto& source = *all[0];

  // The permutation is the one of id 1, the source, because the other client looks its UIDs up in
  // the source's table.
  std::vector<uint64_t> perm;
  source.generateRandomPerm(perm, 24, 1);
  std::set<uint64_t> used;
  bool overlap = false;
  for (uint64_t u : held)
    for (uint64_t j : {0, 1})
      overlap |= !used.insert(perm[RtsPsiManager::hash(u, j, 24)]).second;
  // Without an overlap one sub-table would do, and the test would pass without touching the case
  // it is for.
  ASSERT_TRUE(overlap);

  std::vector<double> expected;
  const std::set<uint64_t> heldSet(held.begin(), held.end());
  for (size_t i = 0; i < sourceUids.size(); ++i) {
    const bool placed = std::find(source.getUninsertedUids().begin(),
                                  source.getUninsertedUids().end(),
                                  sourceUids[i]) == source.getUninsertedUids().end();
    expected.push_back(placed && heldSet.count(sourceUids[i]) ? 1 : 0);
  }
  expectNear(decrypt(testutil::psiFinalIndicator(all, 0, aggregator, *psiHe, *flHe)), expected,
             "together");

  // Each held UID alone, ORed in plain.
  std::vector<double> alone(sourceUids.size(), 0);
  // A client with a single UID has no other UID to collide with, so these runs give the result
  // free of conflicts; the maximum of the bits acts as their OR.
  for (uint64_t u : held) {
    const auto pair = clients({sourceUids, {u}});
    const auto got = decrypt(testutil::psiFinalIndicator(pair, 0, aggregator, *psiHe, *flHe));
    for (size_t i = 0; i < got.size(); ++i)
      alone[i] = std::max(alone[i], got[i]);
  }
  expectNear(alone, expected, "one at a time");
}

TEST_F(RtsPsiManagerProtocolTest, AUidWithoutASlotEndsAtZeroAndTheSlotZeroSampleKeepsItsBits)
{
  // Sample order (b, a, a, a): b lands in slot 0, the copies of a take their two
  // candidates, and the third copy finds no slot (its mapping entry reads slot 0).
  const auto probe = client(1, {1});
  // Four samples make a table of 8 slots, and the source will have id 1; the probe shares the
  // secret, so it draws the same permutation before the real clients exist.
  std::vector<uint64_t> perm;
  probe->generateRandomPerm(perm, 8, 1);
  auto slot = [&](uint64_t u, uint64_t j) { return perm[RtsPsiManager::hash(u, j, 8)]; };
  uint64_t a = 0, b = 0;
  // b comes first in the sample order, so its first candidate is still free and it is sure to get
  // slot 0. The limit of 2000 turns a failed search into a failed assertion rather than an endless
  // loop.
  for (uint64_t u = 1; u < 2000 && !b; ++u)
    if (slot(u, 0) == 0)
      b = u;
  // a needs two different candidates, neither of them slot 0, so that two copies fit beside b and
  // the third finds both taken.
  for (uint64_t u = 1; u < 2000 && !a; ++u)
    if (u != b && slot(u, 0) != slot(u, 1) && slot(u, 0) != 0 && slot(u, 1) != 0)
      a = u;
  ASSERT_TRUE(a && b);
  const auto all = clients({{b, a, a, a}, {a, b}});
  ASSERT_EQ(all[0]->getUninsertedUids(), (std::vector<uint64_t>{a}));
  // Entries 0 and 3 of the mapping both read 0, but only b really lies there. Both clients hold b,
  // so the bit of slot 0 is 1 and would reach the third copy of a as well; the final indicator
  // must still have 0 for it.
  ASSERT_EQ(all[0]->getUidsMapping()[0], 0u);
  const CTileTensor final = testutil::psiFinalIndicator(all, 0, aggregator, *psiHe, *flHe);
  expectNear(decrypt(final), {1, 1, 1, 0}, "final indicator");
  CTileTensor res(*flHe);
  all[0]->compaction(res, final);
  expectNear(decrypt(res), compacted(psiData(4), {1, 1, 1, 0}), "compacted");
}

TEST_F(RtsPsiManagerProtocolTest, CompactionOfAllZerosAndAllOnes)
{
  const auto c = client(1, {1, 2, 3, 4, 5});
  const DoubleTensor data = psiData(5);
  // All zeros must leave only zero rows, all ones must leave the data in place, and the mixed
  // vector must close a gap of two rows.
  for (const std::vector<double>& x :
       {std::vector<double>{0, 0, 0, 0, 0}, std::vector<double>{1, 1, 1, 1, 1},
        std::vector<double>{1, 0, 0, 1, 1}}) {
    CTileTensor res(*flHe);
    c->compaction(res, indicator(x));
    expectNear(decrypt(res), compacted(data, x), "compacted");
  }
}

TEST_F(RtsPsiManagerProtocolTest, CompactionRefusesWhatIsNotAnIndicatorOfItsSamples)
{
  // A single sample is refused by the partial sums, which need at least two entries.
  const auto one = client(1, {4});
  CTileTensor res(*flHe);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { one->compaction(res, indicator({1})); }),
            "partialSumsIndicators: src must contain at least 2 entries");
  const auto three = client(1, {4, 5, 6});
  EXPECT_THROW(three->compaction(res, indicator({1, 0})), std::invalid_argument);
  // This vector has the right shape for three samples and differs only in its context.
  CTileTensor foreign(*psiHe);
  TTEncoder(*psiHe).encodeEncrypt(foreign, PsiLayouts::sampleVectorShape(16, 3),
                                  DoubleTensor({3, 1}));
  EXPECT_THROW(three->compaction(res, foreign), std::invalid_argument);
  // No refused call may have begun to fill the output.
  EXPECT_FALSE(res.isPackedTensor());
}

// The compaction's depth: layer i of the partial sums is i - 1 products deep, and each
// sample adds three more levels (selection, mask, data).
TEST_F(RtsPsiManagerProtocolTest, CompactionLevelsGrowLinearlyAndItsWorkQuadratically)
{
  // The context has 24 levels, enough for the deepest run without bootstrapping: n = 16 uses 17 of
  // them. A bootstrap would raise the chain index and spoil the difference measured below.
  auto deep = testutil::mockup(16, 24);
  std::vector<int> multiplications;
  for (int n : {4, 8, 16}) {
    std::vector<uint64_t> uids;
    for (int i = 1; i <= n; ++i)
      uids.push_back(static_cast<uint64_t>(i));
    RtsPsiManager c(*psiHe, *deep, 1, uids, psiData(n), PSI_SECRET, 8);
    std::vector<double> x(static_cast<size_t>(n), 1);
    DoubleTensor d({n, 1});
    d.setVal(1.0);
    CTileTensor ind(*deep);
    TTEncoder(*deep).encodeEncrypt(ind, PsiLayouts::sampleVectorShape(16, n), d);
    // Tracking starts after the encryption, right before the call whose products are to be
    // counted.
    deep->startOperationCountTrack();
    CTileTensor res(*deep);
    c.compaction(res, ind);
    // This comes to 5, 9 and 17 levels for 4, 8 and 16 samples.
    EXPECT_EQ(deep->getTopChainIndex() - res.getChainIndex(), n + 1) << n;
    multiplications.push_back(deep->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW));
    expectNear(decrypt(res), compacted(psiData(n), x), "n " + std::to_string(n));
  }
  // Doubling n roughly quadruples the products.
  EXPECT_GT(multiplications[1], 3 * multiplications[0]);
  // The bound is 3 and not 4 because linear terms weigh on small n: work of n * n + n, for
  // example, gives 20, 72 and 272, which is 3.6 and then 3.8 times as much.
  EXPECT_GT(multiplications[2], 3 * multiplications[1]);
}

TEST_F(RtsPsiManagerProtocolTest, ValidatesTheShapeOfItsIndicatorVectors)
{
  const auto all = clients({{1, 2, 3}, {2, 3}});
  CTileTensor table(*psiHe), generated(*psiHe), rearranged(*flHe);
  all[0]->insertToHash(table);
  all[1]->generateIndicatorVector(1, generated, table);
  aggregator.rearrangeIndicatorVector(rearranged, generated, all[0]->getUidsMapping());
  // The flag tells the two stages apart: true stands for the rearranged vector with one entry for
  // each of the 3 samples, false for the one a client generates, with one entry for each of the 6
  // table slots.
  all[0]->validateIndicatorVectorShape(rearranged.getShape(), true);
  all[0]->validateIndicatorVectorShape(generated.getShape(), false);
  const std::string invalid = "RtsPsiManager::validateIndicatorVectorShape - shape is not valid";
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { all[0]->validateIndicatorVectorShape(generated.getShape(), true); }),
            invalid);
  // The table has the six rows of a generated vector, but eight bit columns instead of one.
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { all[0]->validateIndicatorVectorShape(table.getShape(), false); }),
            invalid);
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { all[0]->validateIndicatorVectorShape(TTShape({16, 1, 1}), false); }),
            invalid);
  // Three entries would match the samples, but with false the vector must run over the six slots.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              all[0]->validateIndicatorVectorShape(
                  testutil::shapeOf({TTDim(3, 16), TTDim(1, 1)}), false);
            }),
            invalid);
}

TEST_F(RtsPsiManagerProtocolTest, MultiplyingRefusesBadListsAndLeavesTheOutputAsItWas)
{
  const auto all = clients({{1, 2, 3}, {2, 3}, {3}});
  const CTileTensor v = indicator({1, 0, 1});
  // No indicator holds a 7, so a result written in part before a refusal would show.
  CTileTensor res = indicator({7, 7, 7});
  // In order: empty lists, one id for two vectors, an id given twice, the source's own id beside
  // another, and the source's own id alone.
  const std::vector<std::pair<std::vector<uint8_t>, std::vector<CTileTensor>>> bad = {
      {{}, {}}, {{2}, {v, v}}, {{2, 2}, {v, v}}, {{2, 1}, {v, v}}, {{1}, {v}}};
  for (const auto& [ids, vectors] : bad)
    EXPECT_THROW(all[0]->multiplyIndicatorVectors(res, ids, vectors), std::invalid_argument)
        << ids.size() << " ids, " << vectors.size() << " vectors";
  CTileTensor psiVector(*psiHe);
  TTEncoder(*psiHe).encodeEncrypt(psiVector, PsiLayouts::sampleVectorShape(16, 3),
                                  DoubleTensor({3, 1}));
  // One good vector comes first, so the wrong context of the second must be noticed before
  // anything is written to res.
  EXPECT_THROW(all[0]->multiplyIndicatorVectors(res, {2, 3}, {v, psiVector}),
               std::invalid_argument);
  EXPECT_THROW(all[0]->multiplyIndicatorVectors(res, {2}, {indicator({1, 0})}), std::exception);
  expectNear(decrypt(res), {7, 7, 7}, "output");
}

TEST_F(RtsPsiManagerProtocolTest, RefusedCallsLeaveTheirOutputsAsTheyWere)
{
  const auto all = clients({{1, 2, 3}, {2, 3}});
  CTileTensor table(*psiHe);
  all[0]->insertToHash(table);
  // A valid result is kept as the output of the refused calls below; its decrypted values must be
  // the same afterwards.
  CTileTensor before(*psiHe);
  all[1]->generateIndicatorVector(1, before, table);
  const std::vector<double> kept = decrypt(before);

  // A table of another context, or another UID width, or an output of another context.
  CTileTensor foreign(*flHe);
  // Six slots of 8 bits are the right shape for this client, so only the context can be the reason
  // for the refusal.
  TTEncoder(*flHe).encodeEncrypt(foreign, PsiLayouts::tableShape(16, 6, 8), DoubleTensor({6, 8}));
  EXPECT_THROW(all[1]->generateIndicatorVector(1, before, foreign), std::invalid_argument);
  // Here the context is right and the table has 4 bit columns where the client's UIDs have 8.
  CTileTensor narrow(*psiHe);
  TTEncoder(*psiHe).encodeEncrypt(narrow, PsiLayouts::tableShape(16, 6, 4), DoubleTensor({6, 4}));
  EXPECT_THROW(all[1]->generateIndicatorVector(1, before, narrow), assert_error);
  // An output in the federated-learning context is refused by both calls and must stay empty.
  CTileTensor flOut(*flHe);
  EXPECT_THROW(all[1]->generateIndicatorVector(1, flOut, table), std::invalid_argument);
  EXPECT_THROW(all[0]->insertToHash(flOut), std::invalid_argument);
  EXPECT_FALSE(flOut.isPackedTensor());
  expectNear(decrypt(before), kept, "indicator vector");

  CTileTensor copy = table;
  EXPECT_THROW(all[0]->xorWithOtp(foreign, 1, 1), std::invalid_argument);
  expectNear(decrypt(table), decrypt(copy), "table");
}

TEST_F(RtsPsiManagerProtocolTest, BitwiseContextsXorAndCompareThroughTheBitwiseEvaluator)
{
  // The recording backend answers each two-operand call with a + b: this shows which
  // calls the bitwise path makes, not bits.
  auto fake = makeFakeBitwiseContext(16, true);
  const auto source = client(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, fake.get());
  const auto other = client(2, {3, 1}, fake.get());
  CTileTensor table(*fake);
  source->insertToHash(table);
  const int tableTiles = table.getNumUsedTiles();
  // Ten UIDs give 20 slots, which need two tiles of 16, for each of the 8 bit columns.
  ASSERT_EQ(tableTiles, 2 * 8);

  CTileTensor xored = table;
  source->xorWithOtp(xored, 1, 1);
  // One XOR for each tile, although insertToHash ran on the same backend before: the table's own
  // pad is not applied through the evaluator's XOR.
  EXPECT_EQ(fake->backend->calls["bitwiseXor"], tableTiles);
  DoubleTensor pad({20, 8});
  source->generateOtp(pad, 1, 1);
  std::vector<double> sum = decrypt(table);
  for (size_t i = 0; i < sum.size(); ++i)
    sum[i] += pad.at(static_cast<int>(i));
  expectNear(decrypt(xored), sum, "xor as a + b");

  // The counts from above must go, so that the numbers below belong to generateIndicatorVector
  // alone.
  fake->backend->calls.clear();
  CTileTensor vector(*fake);
  other->generateIndicatorVector(1, vector, table);
  const int vectorTiles = vector.getNumUsedTiles();
  ASSERT_EQ(vectorTiles, 2);
  // UIDs 1 and 3 fit one sub-table unless their candidates overlap.
  std::vector<uint64_t> perm;
  other->generateRandomPerm(perm, 20, 1);
  std::set<uint64_t> slots;
  for (uint64_t u : {1, 3})
    for (uint64_t j : {0, 1})
      slots.insert(perm[RtsPsiManager::hash(u, j, 20)]);
  // Four distinct slots mean that the two UIDs share no candidate and fit one sub-table.
  const int subTables = slots.size() == 4 ? 1 : 2;
  // The XORs are 16 to take the pad off the table and 2 to put one on the vector, whatever the
  // number of sub-tables. Comparing and combining is repeated for each sub-table: 16 XNOR and 2 OR
  // calls for one, 32 and 4 for two.
  EXPECT_EQ(fake->backend->calls["bitwiseXor"], tableTiles + vectorTiles);
  EXPECT_EQ(fake->backend->calls["bitwiseXnor"], subTables * tableTiles);
  EXPECT_EQ(fake->backend->calls["bitwiseOr"], subTables * vectorTiles);
}

TEST_F(RtsPsiManagerProtocolTest, PrintsNoPadBits)
{
  const auto c = client(1, {1, 2, 3});
  c->setVerbosity(VERBOSITY_DETAILED);
  EXPECT_EQ(c->getVerbosity(), VERBOSITY_DETAILED);
  std::ostringstream captured;
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  CTileTensor table(*psiHe);
  c->insertToHash(table);
  CTileTensor copy = table;
  c->xorWithOtp(copy, 1, 1);
  // The old buffer goes back before the checks, so that their messages reach the real output and
  // std::cout no longer points to captured when that is destroyed.
  std::cout.rdbuf(old);
  const std::string text = captured.str();
  EXPECT_NE(text.find("Running RtsPsiManager::insertToHash..."), std::string::npos);
  EXPECT_NE(text.find("UIDs after binning"), std::string::npos);
  // The XORed table is held to its shape as well, because its bits XOR the plain bits give the
  // pad.
  for (const std::string title :
       {"Generated OTP", "UIDs after XORing with OTP", "xorWithOtp - Generated OTP"}) {
    // The line break in front makes the title match only at the start of a line; otherwise
    // "Generated OTP" would also be found inside "xorWithOtp - Generated OTP".
    const size_t at = text.find("\n" + title + ":");
    ASSERT_NE(at, std::string::npos) << title;
    // The whole line must match, so values printed after the shape would fail here.
    EXPECT_EQ(text.substr(at + 1, text.find('\n', at + 1) - at - 1), title + ": shape [6,8]");
  }
}
