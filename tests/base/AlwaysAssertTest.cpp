/*
 * Pins the exact text of a failed assertion, "file:line: function: Assertion failed: expression"
 * plus an optional message, first through always_assert_fail() and then through the macro.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

using namespace norvanta;

TEST(AlwaysAssertTest, PlainFormHasExactLayout)
{
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([] { always_assert_fail("allowsStorage()", "a.cpp", 102, "saveMetadata"); }),
            "a.cpp:102: saveMetadata: Assertion failed: allowsStorage()");
}

TEST(AlwaysAssertTest, MessageFormSeparatesByOneBlankEvenWhenEmpty)
{
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([] { always_assert_fail("x", "f", 1, "g", "boxes and titles do not match"); }),
            "f:1: g: Assertion failed: x boxes and titles do not match");
  // An empty message still leaves the separating blank, unlike the form without a message.
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([] { always_assert_fail("x", "f", 1, "g", ""); }),
            "f:1: g: Assertion failed: x ");
}

TEST(AlwaysAssertTest, NullFileGivesEmptyMessage)
{
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([] { always_assert_fail("x", nullptr, 1, "g"); }), "");
}

TEST(AlwaysAssertTest, MacroIsActiveAndCarriesExpressionAndFunction)
{
  int one = 1;
  try {
    always_assert(one == 2);
    FAIL() << "assertion did not throw";
  } catch (const assert_error& e) {
    std::string what = e.what();
    // GoogleTest puts the test code in a method named TestBody, which is the function name the
    // macro reports. File and line vary, so only the tail is compared.
    EXPECT_NE(what.find(": TestBody: Assertion failed: one == 2"), std::string::npos) << what;
    EXPECT_EQ(what.substr(what.size() - 8), "one == 2");
  }
  EXPECT_NO_THROW(always_assert(one == 1));
}
