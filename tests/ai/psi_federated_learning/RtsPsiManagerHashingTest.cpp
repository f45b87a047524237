/*
 * Pins down the plain side of a client: the hash that gives a UID its two candidate slots, the
 * permutations and pads derived from the shared secret, the constructor's checks and the placement
 * of UIDs in the table. Clients never exchange slots or pads, so two of them must derive equal
 * values on their own, and the tests compare clients with each other and with fixed numbers.
 * Expected tables are rebuilt in plain from the mapping, the bits and the pad, then compared with
 * the decrypted one.
 */
#include "norvanta/ai/psi_federated_learning/RtsPsiManager.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "ai/psi_federated_learning/PsiTestUtils.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

using namespace norvanta;
using testutil::errorOf;
using testutil::PSI_SECRET;
using testutil::psiData;

namespace {

class RtsPsiManagerHashingTest : public ::testing::Test
{
protected:
  std::unique_ptr<MockupContext> he = testutil::mockup(16, 8);

  // One context serves both roles here, and the data gets as many samples as there are UIDs, so
  // the count check passes.
  std::unique_ptr<RtsPsiManager> client(uint8_t id, const std::vector<uint64_t>& uids,
                                        uint8_t uidBits = 16,
                                        const std::vector<uint64_t>& secret = PSI_SECRET) const
  {
    return std::make_unique<RtsPsiManager>(*he, *he, id, uids,
                                           psiData(static_cast<int>(uids.size())), secret, uidBits);
  }

  // A UID whose two candidate slots differ in a table of m slots (the permutation is a
  // bijection, so the slots before it tell).
  static uint64_t uidWithTwoSlots(uint64_t m)
  {
    // The search has no upper bound, so m must be at least 2: with one slot both candidates are 0
    // and the loop would not end.
    for (uint64_t u = 1;; ++u)
      if (RtsPsiManager::hash(u, 0, m) != RtsPsiManager::hash(u, 1, m))
        return u;
  }

  std::vector<uint64_t> candidates(const RtsPsiManager& c, uint64_t uid, uint64_t m,
                                   uint8_t id) const
  {
    // The permutation belongs to the table's owner, so id must be that of the client whose table
    // is searched, and m its number of slots.
    std::vector<uint64_t> perm;
    c.generateRandomPerm(perm, m, id);
    return {perm[RtsPsiManager::hash(uid, 0, m)], perm[RtsPsiManager::hash(uid, 1, m)]};
  }
};

} // namespace

TEST_F(RtsPsiManagerHashingTest, HashGivesTheSlotsThatEveryClientComputes)
{
  // uid, then the slots for (m, j) = (74, 0), (74, 1), (3000002, 0), (3000002, 1), from an
  // independent model of the seed sequence, the generator and the division method.
  const std::vector<std::vector<uint64_t>> golden = {
      {1, 59, 8, 2432461, 345792},
      {2, 9, 30, 392737, 1250504},
      {3, 71, 61, 2893132, 2505223},
      {1234567, 23, 44, 960186, 1793274},
      {(1ULL << 40) + 5, 26, 24, 1094239, 1002439},
      {~0ULL, 67, 57, 2753448, 2346798},
  };
  // A change of these values breaks the protocol between clients of different builds: one would
  // look for a UID in slots where the other never puts it.
  for (const auto& row : golden) {
    EXPECT_EQ(RtsPsiManager::hash(row[0], 0, 74), row[1]) << row[0];
    EXPECT_EQ(RtsPsiManager::hash(row[0], 1, 74), row[2]) << row[0];
    EXPECT_EQ(RtsPsiManager::hash(row[0], 0, 3000002), row[3]) << row[0];
    EXPECT_EQ(RtsPsiManager::hash(row[0], 1, 3000002), row[4]) << row[0];
  }
  EXPECT_EQ(RtsPsiManager::hash(7, 0, 1), 0u);
  // Both ends are refused: a table without slots, and a size of 2147483649, which no int dimension
  // can hold.
  for (uint64_t size : {uint64_t{0}, uint64_t{INT_MAX} + 2})
    EXPECT_THROW(RtsPsiManager::hash(7, 0, size), std::invalid_argument) << size;
}

TEST_F(RtsPsiManagerHashingTest, ClientsOfOneSecretAgreeOnPermutationsAndPads)
{
  // The two clients differ in id and in UIDs and share only the secret, so whatever they agree on
  // can depend on nothing but the secret and the arguments.
  const auto a = client(1, {5, 6});
  const auto b = client(2, {7});
  std::vector<uint64_t> perm;
  a->generateRandomPerm(perm, 1, 9);
  EXPECT_EQ(perm, (std::vector<uint64_t>{0}));
  // For two slots the swap comes out for each id. A uniform shuffle would keep the order {0, 1}
  // about half the time and most likely fail here.
  for (uint8_t id : {1, 2, 3, 200}) {
    a->generateRandomPerm(perm, 2, id);
    EXPECT_EQ(perm, (std::vector<uint64_t>{1, 0}));
  }

  std::vector<uint64_t> pa, pb, other;
  a->generateRandomPerm(pa, 1000, 3);
  b->generateRandomPerm(pb, 1000, 3);
  a->generateRandomPerm(other, 1000, 4);
  EXPECT_EQ(pa, pb);
  EXPECT_NE(pa, other);
  // Sorting must give back 0 to 999: a repeated value would send two different slots to the same
  // place.
  std::vector<uint64_t> sorted = pa;
  std::sort(sorted.begin(), sorted.end());
  for (uint64_t k = 0; k < sorted.size(); ++k)
    ASSERT_EQ(sorted[k], k);

  auto pad = [](const RtsPsiManager& c, std::vector<int> label) {
    DoubleTensor p({40, 3});
    if (label.size() == 2)
      c.generateOtp(p, label[0], label[1]);
    else
      c.generateOtp(p, label[0], label[1], label[2]);
    for (int i = 0; i < p.size(); ++i)
      EXPECT_TRUE(p.at(i) == 0.0 || p.at(i) == 1.0);
    return p.getFlattened();
  };
  EXPECT_EQ(pad(*a, {5, 1}), pad(*b, {5, 1}));
  EXPECT_EQ(pad(*a, {5, 2, 1}), pad(*b, {5, 2, 1}));
  // Each pad has 40 * 3 = 120 bits, so two unrelated pads are practically never equal and a match
  // means that two labels share a pad.
  const std::vector<std::vector<double>> distinct = {pad(*a, {5, 1}), pad(*a, {5, 2, 1}),
                                                     pad(*a, {5, 2, 2}), pad(*a, {6, 1})};
  for (size_t i = 0; i < distinct.size(); ++i)
    for (size_t j = i + 1; j < distinct.size(); ++j)
      EXPECT_NE(distinct[i], distinct[j]) << i << " " << j;
  // Changing the second word of the secret by one must already give another pad.
  const auto stranger = client(1, {5}, 16, {PSI_SECRET[0], PSI_SECRET[1] + 1});
  EXPECT_NE(pad(*stranger, {5, 1}), pad(*a, {5, 1}));
}

TEST_F(RtsPsiManagerHashingTest, ConstructionChecksInOrder)
{
  struct Case
  {
    std::vector<uint64_t> uids;
    int samples;
    int uidBits;
    std::vector<uint64_t> secret;
    std::string message;
  };
  const std::vector<uint64_t> three = {1, 2, 3};
  // The first rows break several rules at once, so the message tells which check comes first: 2
  // UIDs for 3 samples win over 65 bits and a secret of three words. Later rows mend one fault at
  // a time.
  const std::vector<Case> cases = {
      {{1, 2}, 3, 65, three, "Number of UIDs doesn't match number of samples."},
      {{1, 2}, 2, 65, three, "Invalid uidBits"},
      {{1, 2}, 2, 0, three, "Invalid uidBits"},
      {{1, 2}, 2, 64, three, "clientsSecret should be comprised of two 64 bit integers"},
      {{1, 2}, 2, 64, {1}, "clientsSecret should be comprised of two 64 bit integers"},
      {{1, 0}, 2, 64, PSI_SECRET,
       "RtsPsiManager: UID 0 (sample 1) cannot be told from an empty slot"},
  };
  for (const Case& c : cases) {
    const DoubleTensor data = psiData(c.samples);
    EXPECT_EQ(errorOf([&] {
                RtsPsiManager(*he, *he, 1, c.uids, data, c.secret, static_cast<uint8_t>(c.uidBits));
              }),
              c.message);
  }
  EXPECT_THROW(RtsPsiManager(*he, *he, 1, {1, 2}, psiData(3), three, 65), std::runtime_error);
  EXPECT_THROW(RtsPsiManager(*he, *he, 1, {1, 0}, psiData(2), PSI_SECRET, 8),
               std::invalid_argument);
  // No UIDs against one sample is a mismatch of counts, reported before the empty list. Reaching
  // the check for an empty list takes a tensor of zero samples, hence the resize below.
  EXPECT_THROW(RtsPsiManager(*he, *he, 1, {}, DoubleTensor({1}), PSI_SECRET, 8),
               std::runtime_error);
  DoubleTensor empty({1});
  empty.resizeDim(0, 0);
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { RtsPsiManager(*he, *he, 1, {}, empty, PSI_SECRET, 8); }),
            "RtsPsiManager: the list of UIDs is empty");
  // Here the counts agree at 2, but the data has no feature dimension.
  EXPECT_THROW(RtsPsiManager(*he, *he, 1, {1, 2}, DoubleTensor({2}), PSI_SECRET, 8),
               std::invalid_argument);
}

TEST_F(RtsPsiManagerHashingTest, UidsTakeFreeCandidateSlotsOfATableOfTwiceTheirNumber)
{
  // The largest UID is 40 * 977 = 39080, which fits the 16 bits of the default width.
  std::vector<uint64_t> uids;
  for (uint64_t u = 1; u <= 40; ++u)
    uids.push_back(u * 977);
  const auto c = client(3, uids);
  const uint64_t m = 2 * uids.size();
  std::set<uint64_t> used;
  const auto& mapping = c->getUidsMapping();
  ASSERT_EQ(mapping.size(), uids.size());
  // A mapping entry of 0 is either the real slot 0 or the mark of a UID without a slot; only this
  // list tells them apart.
  std::set<uint64_t> uninserted(c->getUninsertedUids().begin(), c->getUninsertedUids().end());
  for (size_t i = 0; i < uids.size(); ++i) {
    if (uninserted.count(uids[i])) {
      EXPECT_EQ(mapping[i], 0u);
      continue;
    }
    const auto slots = candidates(*c, uids[i], m, 3);
    EXPECT_TRUE(mapping[i] == slots[0] || mapping[i] == slots[1]) << uids[i];
    EXPECT_TRUE(used.insert(mapping[i]).second) << "slot " << mapping[i] << " shared";
  }

  // The encrypted table: slot mapping[i] holds UID i's bits, every other row is empty,
  // all XOR the pad (3, 1).
  CTileTensor table(*he);
  c->insertToHash(table);
  EXPECT_EQ(table.getShape().getOriginalSizes(), (std::vector<int>{static_cast<int>(m), 16}));
  EXPECT_TRUE(table.getShape().getDim(0).isInterleaved());
  EXPECT_EQ(table.getShape().getDim(0).getTileSize(), 16);
  EXPECT_EQ(table.getShape().getDim(1).getTileSize(), 1);
  DoubleTensor expected({static_cast<int>(m), 16});
  // Uninserted UIDs must be skipped, or their entry of 0 would write their bits into the row of
  // slot 0.
  for (size_t i = 0; i < uids.size(); ++i)
    if (!uninserted.count(uids[i]))
      c->uidToBin(expected, mapping[i], uids[i]);
  DoubleTensor pad({static_cast<int>(m), 16});
  c->generateOtp(pad, 3, 1);
  for (int k = 0; k < pad.size(); ++k)
    expected.at(k) = expected.at(k) == pad.at(k) ? 0 : 1;
  EXPECT_LT(testutil::maxDiff(TTEncoder(*he).decryptDecodeDouble(table), expected), 1e-6);
}

TEST_F(RtsPsiManagerHashingTest, CopiesOfAUidTakeBothCandidatesThenGoUninserted)
{
  const uint64_t u = uidWithTwoSlots(6);
  const auto c = client(2, {u, u, u});
  const auto slots = candidates(*c, u, 6, 2);
  ASSERT_NE(slots[0], slots[1]);
  // The first copy takes candidate 0, the second finds it taken and moves to candidate 1, and the
  // third has nowhere left to go.
  EXPECT_EQ(c->getUidsMapping(), (std::vector<uint64_t>{slots[0], slots[1], 0}));
  EXPECT_EQ(c->getUninsertedUids(), (std::vector<uint64_t>{u}));
}

TEST_F(RtsPsiManagerHashingTest, UidsMustFitTheirWidth)
{
  CTileTensor table(*he);
  // At 64 bits the width check must not shift, as 1ULL << 64 is undefined; 256 below is the
  // smallest value that 8 bits cannot hold.
  client(1, {~0ULL, 1}, 64)->insertToHash(table);
  EXPECT_EQ(testutil::assertionOf([&] { client(1, {256}, 8)->insertToHash(table); }),
            "uidBits == 64 || uid < (1ULL << uidBits)");
  DoubleTensor narrow({4, 7});
  EXPECT_EQ(testutil::assertionOf([&] { client(1, {3}, 8)->uidToBin(narrow, 0, 3); }),
            "dest.getDimSize(1) == uidBits");
  DoubleTensor rows({4, 8});
  EXPECT_EQ(testutil::assertionOf([&] { client(1, {3}, 8)->uidToBin(rows, 4, 3); }),
            "idx < dest.getDimSize(0)");
  // Bits are written from the lowest up: 0x85 = 1 + 4 + 128 sets columns 0, 2 and 7.
  client(1, {3}, 8)->uidToBin(rows, 3, 0x85);
  EXPECT_EQ(rows.getSlice(0, 3).getFlattened(), (std::vector<double>{1, 0, 1, 0, 0, 0, 0, 1}));
}
