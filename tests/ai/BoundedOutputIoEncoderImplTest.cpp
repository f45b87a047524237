/*
 * Saves an encoder with an output bound, loads it back through the general Saveable entry point,
 * then feeds damaged copies of the same bytes to an encoder that already has a bound. A failed
 * load must throw and leave that earlier bound in place.
 */
#include "norvanta/ai/BoundedOutputIoEncoderImpl.h"
#include "base/TestHelpers.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace norvanta {
namespace {

using testutil::bytesOf;

// The saved form with the 8 bytes of `from` replaced by those of `to`.
std::string replaced(std::string form, double from, double to)
{
  std::string a(sizeof from, '\0'), b(sizeof to, '\0');
  std::memcpy(&a[0], &from, sizeof from);
  std::memcpy(&b[0], &to, sizeof to);
  // Replaces the first match only. A missing value fails the expectation without stopping, and the
  // replace then throws std::out_of_range.
  const size_t at = form.find(a);
  EXPECT_NE(at, std::string::npos);
  return form.replace(at, a.size(), b);
}

TEST(BoundedOutputIoEncoderImplTest, TheBoundSurvivesItsSavedFormAndADamagedOneIsRefused)
{
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 3, 30, 10));
  BoundedOutputIoEncoderImpl saved(*he);
  // Both limits are exact in binary, so they can be compared with == and found by their bytes.
  saved.outputBound = ModelIoEncoderImpl::OutputBound{-0.125, 1.125, "the activation", "scale"};
  const std::string form = bytesOf(saved);

  std::istringstream in(form);
  const auto loaded = std::dynamic_pointer_cast<ModelIoEncoderImpl>(Saveable::load(*he, in));
  ASSERT_TRUE(loaded && loaded->outputBound);
  EXPECT_EQ(loaded->outputBound->low, -0.125);
  EXPECT_EQ(loaded->outputBound->high, 1.125);
  EXPECT_EQ(loaded->outputBound->what, "the activation");
  EXPECT_EQ(loaded->outputBound->fix, "scale");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The damages are a NaN low limit, a high limit of -1 below the low of -0.125, and a form
  // missing its last 3 bytes.
  for (const std::string& bad : {replaced(form, -0.125, nan), replaced(form, 1.125, -1.0),
                                 form.substr(0, form.size() - 3)}) {
    BoundedOutputIoEncoderImpl target(*he);
    target.outputBound = ModelIoEncoderImpl::OutputBound{0, 1, "kept", "kept"};
    std::istringstream damaged(bad);
    EXPECT_THROW(target.load(damaged), std::runtime_error);
    ASSERT_TRUE(target.outputBound);
    EXPECT_EQ(target.outputBound->what, "kept");
  }
}

} // namespace
} // namespace norvanta
