/*
 * Checks that AggregatorPsiManager picks entries of an indicator vector encrypted under one
 * context and returns them, in the order of a mapping, under another. The fixture supplies two
 * simulator contexts of different size and a vector of six distinct values; the tests decrypt the
 * result or expect a refusal.
 */
#include "norvanta/ai/psi_federated_learning/AggregatorPsiManager.h"
#include "norvanta/ai/psi_federated_learning/PsiLayouts.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;

namespace {

class AggregatorPsiManagerTest : public ::testing::Test
{
protected:
  std::unique_ptr<MockupContext> psiHe = testutil::mockup(8, 4);
  std::unique_ptr<MockupContext> flHe = testutil::mockup(16, 4);
  // Declared after the contexts it is built from: members are made in this order and destroyed in
  // reverse.
  AggregatorPsiManager aggregator{*psiHe, *flHe};

  // (a, ..., f) = (0.5, 1.5, ..., 5.5) as a generated indicator vector of six slots.
  CTileTensor vector() const
  {
    DoubleTensor v({6, 1});
    for (int i = 0; i < 6; ++i)
      v.at(i, 0) = i + 0.5;
    CTileTensor c(*psiHe);
    TTEncoder(*psiHe).encodeEncrypt(c, PsiLayouts::tableShape(8, 6, 1), v);
    return c;
  }
};

} // namespace

TEST_F(AggregatorPsiManagerTest, ReordersIntoTheSourcesSampleOrderUnderTheOtherContext)
{
  aggregator.setVerbosity(VERBOSITY_DETAILED);
  EXPECT_EQ(aggregator.getVerbosity(), VERBOSITY_DETAILED);
  std::ostringstream captured;
  // Catches whatever the call prints at this verbosity; the old buffer is put back before captured
  // goes out of scope.
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  CTileTensor res(*flHe);
  // Result entry k is source entry mapping[k]: 4, 0, 2 pick 4.5, 0.5 and 2.5.
  aggregator.rearrangeIndicatorVector(res, vector(), {4, 0, 2});
  std::cout.rdbuf(old);
  EXPECT_EQ(captured.str(), "");
  EXPECT_EQ(&res.getHeContext(), flHe.get());
  EXPECT_EQ(res.getShape(), PsiLayouts::sampleVectorShape(16, 3));
  EXPECT_EQ(res.getShape().getOriginalSizes(), (std::vector<int>{3, 1}));
  const std::vector<double> got = TTEncoder(*flHe).decryptDecodeDouble(res).getFlattened();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NEAR(got[0], 4.5, 1e-9);
  EXPECT_NEAR(got[1], 0.5, 1e-9);
  EXPECT_NEAR(got[2], 2.5, 1e-9);
}

TEST_F(AggregatorPsiManagerTest, RefusesMappingsAndContextsThatDoNotFit)
{
  CTileTensor res(*flHe);
  // A valid call first, with 5 as the last index allowed, gives res contents that the refused
  // calls must leave alone.
  aggregator.rearrangeIndicatorVector(res, vector(), {1, 5});
  const CTileTensor kept = res;
  EXPECT_EQ(testutil::errorOf<std::out_of_range>(
                [&] { aggregator.rearrangeIndicatorVector(res, vector(), {4, 6, 2}); }),
            "AggregatorPsiManager::rearrangeIndicatorVector - mapping entry 1 is 6, outside the "
            "vector of 6 entries");
  EXPECT_THROW(aggregator.rearrangeIndicatorVector(res, vector(), {}), std::invalid_argument);
  CTileTensor psiOut(*psiHe);
  // The output belongs to the source's context here, while the result has to be under the other
  // one.
  EXPECT_THROW(aggregator.rearrangeIndicatorVector(psiOut, vector(), {0}), std::invalid_argument);
  // With the contexts exchanged psiOut fits as output, so the mismatch is now the input vector's
  // context.
  AggregatorPsiManager swapped(*flHe, *psiHe);
  EXPECT_THROW(swapped.rearrangeIndicatorVector(psiOut, vector(), {0}), std::invalid_argument);
  EXPECT_FALSE(psiOut.isPackedTensor());
  EXPECT_EQ(TTEncoder(*flHe).decryptDecodeDouble(res).getFlattened(),
            TTEncoder(*flHe).decryptDecodeDouble(kept).getFlattened());
}
