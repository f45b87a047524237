/*
 * Checks validateGivenInputShape(), which decides whether a given input has the shape a model
 * expects. Dimensions of size 1 at the end may be missing or extra, and the batch dimension may
 * have any size, as may one expected as 0. A mismatch throws std::runtime_error, while a batch
 * dimension that does not fit the expected shape throws std::invalid_argument.
 */
#include "norvanta/ai/ModelIoEncoderImpl.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace norvanta {
namespace {

struct ShapeCase
{
  std::vector<int> given;
  std::vector<int> expected;
  // Index of the dimension whose size may differ; without a value, {100, 3} no longer matches {8,
  // 3}.
  std::optional<int> batchDim;
  const char* what;
};

TEST(ModelIoEncoderImplTest, AcceptedShapes)
{
  const ShapeCase cases[] = {
      {{4, 3}, {4, 3}, std::nullopt, "equal"},
      {{4, 3, 1, 1}, {4, 3}, std::nullopt, "extra trailing ones"},
      {{4}, {4, 1, 1}, std::nullopt, "missing trailing ones"},
      {{100, 3}, {8, 3}, 0, "another batch size"},
      {{4, 7}, {4, 0}, std::nullopt, "an expected 0 takes any size"},
      {{4, 3}, {4, 3}, 5, "a batch dimension outside the given shape is ignored"},
  };
  for (const ShapeCase& c : cases)
    EXPECT_NO_THROW(ModelIoEncoderImpl::validateGivenInputShape(c.given, c.expected, c.batchDim)) << c.what;
}

TEST(ModelIoEncoderImplTest, RefusedShapes)
{
  // Each row is a near miss of an accepted one: the odd dimension is 2 or 3 where a 1 would pass.
  const ShapeCase mismatches[] = {
      {{100, 3}, {8, 3}, std::nullopt, "another batch size without batch dimension"},
      {{4, 2}, {4, 3}, 0, "another feature count"},
      {{4, 3, 2}, {4, 3}, std::nullopt, "an extra dimension that is not 1"},
      {{4}, {4, 3}, std::nullopt, "a missing dimension that is not 1"},
  };
  for (const ShapeCase& c : mismatches) {
    try {
      ModelIoEncoderImpl::validateGivenInputShape(c.given, c.expected, c.batchDim);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("Expecting shape ")) << c.what;
    }
  }
  // The batch, whether marked -1 or 0, reads "any"; the shape shown is the one given.
  try {
    ModelIoEncoderImpl::validateGivenInputShape({16, 5}, {-1, 4}, 0);
    FAIL() << "another feature count was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("Expecting shape [any,4] but found [16,5]: ")) << e.what();
    EXPECT_NE(std::string::npos, std::string(e.what()).find("any marks a dimension of any size")) << e.what();
  }
  try {
    // Index 2 exists in the given shape but not in the expected one. Index 5 in the accepted table
    // lies outside both and is ignored.
    ModelIoEncoderImpl::validateGivenInputShape({4, 3, 2}, {4, 3}, 2);
    FAIL() << "a batch dimension past the expected shape was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("Batch dimension 2 is not a valid dimension in the expected shape "))
        << e.what();
  }
}

} // namespace
} // namespace norvanta
