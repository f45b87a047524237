/*
 * Runs the set intersection end to end on real CKKS ciphertexts, in builds that define
 * NORVANTA_HAVE_LATTIGO. Client 0 is the source: psiFinalIndicator takes its table through the
 * other clients and the aggregator, and the decrypted result is compared sample by sample with an
 * intersection of plain sets. The generator's seed is fixed, so runs with one standard library
 * draw the same UIDs.
 */
#ifdef NORVANTA_HAVE_LATTIGO

// One run of the set intersection under real encryption: three clients of 100 UIDs.

#include "norvanta/ai/psi_federated_learning/AggregatorPsiManager.h"
#include "hebase/Requirements.h"
#include "norvanta/ai/psi_federated_learning/RtsPsiManager.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "ai/psi_federated_learning/PsiTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

using namespace norvanta;

namespace {

std::shared_ptr<HeContext> lattigo(int slots, int depth)
{
  // Nothing of the protocol rotates.
  return HeContext::create("Lattigo_CKKS",
                           testutil::requirement(slots, depth, 30, 20, 128, NO_ROTATIONS));
}

} // namespace

TEST(PsiLattigoTest, ThreeClientsOfAHundredUidsFindThePlainIntersection)
{
  // Depth: the table's pad, the comparison, the product over 8 bit columns, the
  // unknown slots and the vector's pad; then the pads and one product.
  const auto psiHe = lattigo(8192, 8);
  const auto flHe = lattigo(4096, 3);
  std::mt19937 gen(17);
  std::vector<std::set<uint64_t>> sets(3);
  std::vector<std::vector<uint64_t>> uids(3);
  for (int k = 0; k < 3; ++k) {
    // UIDs stay within 1 to 160, since 0 is refused as a UID and 8 bits end at 255.
    std::vector<uint64_t> pool;
    for (uint64_t u = 1; u <= 160; ++u)
      pool.push_back(u);
    std::shuffle(pool.begin(), pool.end(), gen);
    uids[k].assign(pool.begin(), pool.begin() + 100);
    sets[k].insert(uids[k].begin(), uids[k].end());
  }
  std::vector<std::unique_ptr<RtsPsiManager>> clients;
  for (int k = 0; k < 3; ++k)
    clients.push_back(std::make_unique<RtsPsiManager>(
        *psiHe, *flHe, static_cast<uint8_t>(k + 10), uids[k], testutil::psiData(100),
        testutil::PSI_SECRET, 8));
  AggregatorPsiManager aggregator(*psiHe, *flHe);

  const CTileTensor final = testutil::psiFinalIndicator(clients, 0, aggregator, *psiHe, *flHe);
  const std::vector<double> got = TTEncoder(*flHe).decryptDecodeDouble(final).getFlattened();
  const auto& uninserted = clients[0]->getUninsertedUids();
  ASSERT_EQ(got.size(), 100u);
  int shared = 0;
  for (size_t i = 0; i < 100; ++i) {
    const uint64_t u = uids[0][i];
    // Only the source's own placement can lose a shared UID, so the uninserted lists of the other
    // two clients play no part here.
    const bool expected = sets[1].count(u) && sets[2].count(u) &&
                          std::find(uninserted.begin(), uninserted.end(), u) == uninserted.end();
    shared += expected;
    EXPECT_NEAR(got[i], expected ? 1 : 0, 1e-2) << "sample " << i << " UID " << u;
  }
  // About 160 * (100/160)^3 = 39 UIDs are expected in all three sets; the bound keeps the test
  // from passing on a nearly empty intersection.
  EXPECT_GT(shared, 20);
}

#endif
