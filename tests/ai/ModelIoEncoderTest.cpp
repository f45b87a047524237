#include "norvanta/ai/ModelIoEncoder.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace norvanta {
namespace {

TEST(ModelIoEncoderTest, ValidateNumInputsNamesBothCounts)
{
  EXPECT_NO_THROW(ModelIoEncoder::validateNumInputs(2, 2));
  try {
    ModelIoEncoder::validateNumInputs(3, 2);
    FAIL() << "three inputs for two were accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("The model requires 2 input(s), 3 input(s) given", e.what());
  }
}

} // namespace
} // namespace norvanta
