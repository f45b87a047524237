/*
 * Checks text boxes by their exact output: how lines are padded to a rectangle, framed and
 * printed, alone or side by side in a titled row. Even trailing spaces count in the expected
 * strings.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/TextBox.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using Strings = std::vector<std::string>;

TEST(TextBoxTest, PadsAndFrames)
{
  // The final newline starts no third line, and "c" is padded to the width of "ab".
  TextBox box(std::string("ab\nc\n"));
  EXPECT_EQ(box.getWidth(), 2);
  EXPECT_EQ(box.getHeight(), 2);
  EXPECT_EQ(box.getLines(), (Strings{"ab", "c "}));
  box.addBorder();
  EXPECT_EQ(box.getLines(), (Strings{"+--+", "|ab|", "|c |", "+--+"}));
  EXPECT_EQ(box.getWidth(), 4);
  EXPECT_EQ(box.getHeight(), 4);

  TextBox empty(Strings{});
  EXPECT_EQ(empty.getWidth(), 0);
  empty.addBorder();
  EXPECT_EQ(empty.getLines(), (Strings{"++", "++"}));

  std::ostringstream out;
  box.debugPrint("T", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "T\n+--+\n|ab|\n|c |\n+--+\n");
  std::ostringstream none;
  box.debugPrint("T", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(TextBoxTest, PrintRowPlacesBoxesSideBySide)
{
  TextBox tall(Strings{"a", "b", "c"});
  TextBox wide(Strings{"xyz"});
  std::ostringstream spaced;
  // Spacing goes between boxes, not after the last. The title "t1" is wider than its one-column
  // box and is not cut, so "T" starts one column right of "xyz".
  TextBox::printRow(spaced, {"t1", "T"}, {tall, wide}, 2);
  EXPECT_EQ(spaced.str(), "t1  T  \n"
                          "a  xyz\n"
                          "b  \n"
                          "c  \n");
  // A short box writes nothing on its missing rows, shifting its right neighbours.
  std::ostringstream tight;
  // Empty titles still give a row of 3 + 1 + 3 = 7 spaces.
  TextBox::printRow(tight, {"", "", ""}, {wide, tall, wide}, 0);
  EXPECT_EQ(tight.str(), "       \nxyzaxyz\nb\nc\n");

  std::ostringstream out;
  try {
    TextBox::printRow(out, {"one"}, {tall, wide}, 1);
    FAIL() << "no throw";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Assertion failed: titles.size() == boxes.size() boxes and titles do not match"),
              std::string::npos);
  }
}
