/*
 * Tests how inputs are cut into batches along a dimension, how the batches are joined again, and
 * which batch size applies. Plain inputs come from grid(), whose elements encode their own row and
 * column, so a row that lands in the wrong batch shows up as a wrong value. Cutting and joining
 * are checked as inverses of each other. The last test reads batch sizes from encrypted tensors,
 * which it builds under a mockup context. Refusals are told apart by exception type, and two of
 * them by their message as well.
 */
#include "norvanta/ai/BatchUtils.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace norvanta {
namespace {

// rows x cols with element (i, j) = base + 10 i + j.
std::shared_ptr<const DoubleTensor> grid(int rows, int cols, double base = 0)
{
  // Values are unique within a grid of up to 10 columns. A base of 1000 keeps a second input apart
  // from a first one of ten rows, whose values stay below 100.
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{rows, cols});
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      t->at(i, j) = base + 10 * i + j;
  return t;
}

TEST(BatchUtilsTest, DivisionBatchSizeFollowsTheFirstRuleThatApplies)
{
  // One call's arguments with the results expected from both functions; the system size is 64
  // throughout. An empty `division` means that the input is not divided, while random generation
  // always needs a number.
  struct Case
  {
    bool hasBatchDim;
    bool fitMode;
    std::optional<int> fitBatchSize;
    std::optional<int> fixed;
    std::optional<int> division;
    int random;
    const char* what;
  };
  // Each argument that should win or be ignored differs from 64, so the result shows which rule
  // was used. The first row has no batch dimension and still expects 8, because the fixed size is
  // looked at before the dimension.
  const Case cases[] = {
      {false, false, std::nullopt, 8, 8, 8, "a model-specified size wins in predict mode"},
      {true, true, 16, 8, 8, 8, "a model-specified size wins in fit mode"},
      {true, true, 16, std::nullopt, 16, 16, "fit mode takes the fit batch size"},
      {true, true, std::nullopt, std::nullopt, std::nullopt, 64, "fit mode without fit batch size"},
      {true, false, std::nullopt, std::nullopt, 64, 64, "predict mode takes the system size"},
      {false, false, std::nullopt, std::nullopt, std::nullopt, 64, "no batch dimension: no division"},
      {true, false, 16, std::nullopt, 64, 64, "predict mode ignores the fit batch size"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.division,
              BatchUtils::computeBatchSizeForInputDivision(c.hasBatchDim, c.fitMode, c.fitBatchSize, 64, c.fixed))
        << c.what;
    EXPECT_EQ(c.random, BatchUtils::computeBatchSizeForRandomGeneration(c.fitMode, c.fitBatchSize, 64, c.fixed))
        << c.what;
  }
  // Fit mode without a batch dimension is refused when no fixed size is given, even though a fit
  // batch size of 16 is there.
  EXPECT_THROW(BatchUtils::computeBatchSizeForInputDivision(false, true, 16, 64, std::nullopt), assert_error);
}

TEST(BatchUtilsTest, ExtractBatchesCutsEveryInputAlikeAndJoinRestoresThem)
{
  const BatchUtils::Inputs inputs = {grid(10, 3), grid(10, 1, 1000)};
  const std::vector<BatchUtils::Inputs> batches = BatchUtils::extractBatches(inputs, 0, 4);
  ASSERT_EQ(3u, batches.size());
  // Ten rows cut by 4 leave a short last batch of 2 rows; it is neither padded nor dropped.
  const int rows[] = {4, 4, 2};
  for (size_t b = 0; b < 3; ++b) {
    ASSERT_EQ(2u, batches[b].size());
    EXPECT_EQ((std::vector<int>{rows[b], 3}), batches[b][0]->getShape()) << "batch " << b;
    EXPECT_EQ((std::vector<int>{rows[b], 1}), batches[b][1]->getShape()) << "batch " << b;
  }
  // Batch 2 starts at input row 8, so its (0, 2) is input (8, 2) = 82. In the second input, its
  // (1, 0) is input (9, 0) = 1000 + 90.
  EXPECT_EQ(80 + 2, batches[2][0]->at(0, 2));
  EXPECT_EQ(1090, batches[2][1]->at(1, 0));

  const BatchUtils::Inputs joined = BatchUtils::joinBatches(batches, 0);
  ASSERT_EQ(2u, joined.size());
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(inputs[i]->getShape(), joined[i]->getShape());
    for (int r = 0; r < 10; ++r)
      for (int c = 0; c < inputs[i]->getDimSize(1); ++c)
        EXPECT_EQ(inputs[i]->at(r, c), joined[i]->at(r, c));
  }
}

TEST(BatchUtilsTest, ABatchLargerThanTheInputGivesOneCopy)
{
  const auto input = grid(10, 3);
  const auto batches = BatchUtils::extractBatches({input}, 0, 16);
  ASSERT_EQ(1u, batches.size());
  EXPECT_EQ(input->getShape(), batches[0][0]->getShape());
  // Even when nothing has to be cut, the batch is a tensor of its own and does not share the
  // input's.
  EXPECT_NE(input.get(), batches[0][0].get());
}

TEST(BatchUtilsTest, RefusedInputs)
{
  try {
    BatchUtils::extractBatches({grid(10, 3), grid(12, 3)}, 0, 4);
    FAIL() << "inputs of 10 and 12 samples were cut";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Received input #0 with 10 elements and input #1 with "
                                                            "12 elements"))
        << e.what();
  }
  // A batch size of zero is a bad argument, whereas empty lists trip an assertion; the two
  // exception types differ.
  EXPECT_THROW(BatchUtils::extractBatches({grid(10, 3)}, 0, 0), std::invalid_argument);
  EXPECT_THROW(BatchUtils::extractBatches({}, 0, 4), assert_error);
  EXPECT_THROW(BatchUtils::joinBatches({}, 0), assert_error);
  // The first batch holds one input and the second none, so they cannot be paired up. Batches that
  // agree on having no inputs, as below, join to an empty list.
  EXPECT_THROW(BatchUtils::joinBatches({{grid(2, 2)}, {}}, 0), assert_error);
  EXPECT_TRUE(BatchUtils::joinBatches({{}, {}}, 0).empty());
}

TEST(BatchUtilsTest, EncryptedBatchSizesMustAgree)
{
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 4, 40, 10));
  TTEncoder enc(*he);
  // 5 and 7 are no multiples of the 4 in the shape, and both round up to 8. The checks below
  // therefore need the exact row count: a rounded one would neither give 5 nor tell 5 from 7.
  auto encrypt = [&](int rows) {
    auto c = std::make_shared<CTileTensor>(*he);
    enc.encodeEncrypt(*c, TTShape({4, 2}), *grid(rows, 2));
    return std::shared_ptr<const CTileTensor>(c);
  };
  // With no items there is no size to report, and -1 stands for that instead of an exception.
  EXPECT_EQ(-1, BatchUtils::getBatchSizeAndVerifyAllSame({}, 0));
  EXPECT_EQ(5, BatchUtils::getBatchSizeAndVerifyAllSame({encrypt(5), encrypt(5)}, 0));
  try {
    // The odd item comes last, after a matching pair, so a check of the first two alone would miss
    // it.
    BatchUtils::getBatchSizeAndVerifyAllSame({encrypt(5), encrypt(5), encrypt(7)}, 0);
    FAIL() << "batch sizes 5, 5 and 7 were accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Received multiple input items with different number of elements along the batch dimension "
              "(item 0 has 5 elements while item 2 has 7",
              std::string(e.what()));
  }
}

} // namespace
} // namespace norvanta
