/*
 * Pins the exact text that the printing helpers produce for numbers, arrays, titles, devices and
 * escaped strings. How much is shown, and in which format, comes from one process-wide set of
 * options that several tests change before they print. The fixture keeps a copy and puts it back,
 * so the tests do not depend on their order. Abbreviated arrays rest on the defaults of four
 * leading elements and one last element.
 */
#include "norvanta/base/PrintOptions.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/Printable.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using namespace norvanta;

namespace {

// Restores the process-wide options after each test that changes them.
class PrintUtilsTest : public ::testing::Test
{
protected:
  // This also runs after a failed assertion, so one failing test does not pass its options on to
  // the next.
  void TearDown() override { getPrintOptions() = saved; }
  PrintOptions saved = getPrintOptions();
};

template <typename T>
std::string arrayText(const std::vector<T>& v, bool indexed = false)
{
  std::ostringstream ss;
  PrintUtils::printArray(ss, v, indexed);
  return ss.str();
}

// Counts from 1, so that values and indices differ in the indexed form.
std::vector<int> iota(int n)
{
  std::vector<int> v;
  for (int i = 1; i <= n; ++i)
    v.push_back(i);
  return v;
}

class Named : public Printable
{
public:
  // Echoes its arguments, which shows the title and level that the text forms pass when the caller
  // gives none.
  void debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const override
  {
    out << "title=" << title << " v=" << verbosity;
  }
};

} // namespace

TEST_F(PrintUtilsTest, DefaultsAreAsDocumented)
{
  const PrintOptions& o = getPrintOptions();
  EXPECT_EQ(o.numPrintedElements, 4);
  EXPECT_EQ(o.numPrintedLastElements, 1);
  EXPECT_TRUE(o.printComplexNumbers);
  EXPECT_TRUE(o.useScientificNotation);
  EXPECT_EQ(o.precision, 3);
  EXPECT_EQ(o.tableCellWidth, 5);
  EXPECT_EQ(o.factor, 1.0);
  EXPECT_FALSE(o.printEncryptedContent || o.ttDemoTiles || o.printIndices);
}

TEST_F(PrintUtilsTest, PrintArrayAbbreviates)
{
  // Dots appear only where elements are left out. Of ten, 5 to 9 are missing; with five, the four
  // leading and one last cover the array, so just a space parts them.
  EXPECT_EQ(arrayText(iota(10)), "[1,2,3,4 ...  10]");
  EXPECT_EQ(arrayText(iota(5)), "[1,2,3,4 5]");
  EXPECT_EQ(arrayText(iota(6)), "[1,2,3,4 ...  6]");
  EXPECT_EQ(arrayText(std::vector<int>{}), "[]");
  EXPECT_EQ(arrayText(std::vector<int>{7, 8, 9}, true), " [0]=7  [1]=8  [2]=9");
  EXPECT_EQ(arrayText(iota(6), true), " [0]=1  [1]=2  [2]=3  [3]=4 ...   [5]=6");
  EXPECT_EQ(arrayText(std::vector<std::string>{"a", "b"}), "[a,b]");
  EXPECT_EQ(arrayText(std::vector<std::complex<double>>{{1, 2}}), "[(1,2)]");

  getPrintOptions().numPrintedElements = 0;
  // With no leading elements the dots come first, and the last element is still printed.
  EXPECT_EQ(arrayText(std::vector<std::string>{"a", "b", "c"}), "[ ...  c]");
  getPrintOptions().numPrintedElements = 2;
  getPrintOptions().numPrintedLastElements = 10;
  // Ten last elements are allowed, but only one remains after the first two, and none is printed
  // twice.
  EXPECT_EQ(arrayText(iota(3)), "[1,2 3]");
}

TEST_F(PrintUtilsTest, ComplexArrayAndIndices)
{
  std::vector<std::complex<double>> v;
  for (int i = 0; i < 10; ++i)
    v.push_back({double(i), 0});
  std::ostringstream ss;
  getPrintOptions().printComplexNumbers = false;
  PrintUtils::printComplexArray(ss, v);
  // With complex output off, just the real parts are printed. This form uses spaces and no
  // brackets.
  EXPECT_EQ(ss.str(), "0 1 2 3 ...  9");
  ss.str("");
  v.resize(5);
  getPrintOptions().printIndices = true;
  PrintUtils::printComplexArray(ss, v);
  // Five elements fit the limits exactly, so there are no dots before the last one.
  EXPECT_EQ(ss.str(), "0:0 1:1 2:2 3:3 4:4");
  ss.str("");
  getPrintOptions().printIndices = false;
  PrintUtils::printFactoredComplexArray(ss, {{1, 0}, {2, 0}}, 2.5);
  // Each element is multiplied by the factor, 1 * 2.5 and 2 * 2.5. Complex output is still off, so
  // no imaginary parts show.
  EXPECT_EQ(ss.str(), "Factored (by 2.5): 2.5 5");
}

TEST_F(PrintUtilsTest, DoublesAndComplexFollowOptionsNotStreamFlags)
{
  auto dbl = [](double x) {
    std::ostringstream ss;
    // These stream settings alone would give 3.1415900000; the print options must win over them.
    ss.setf(std::ios::fixed);
    ss.precision(10);
    PrintUtils::printDouble(ss, x);
    return ss.str();
  };
  // With scientific notation on, the precision of 3 counts significant digits, and large values
  // get an exponent. With it off, it counts digits after the point, hence 3.142 below.
  EXPECT_EQ(dbl(3.14159), "3.14");
  EXPECT_EQ(dbl(1234567.0), "1.23e+06");
  EXPECT_EQ(dbl(0.5), "0.5");
  getPrintOptions().useScientificNotation = false;
  EXPECT_EQ(dbl(3.14159), "3.142");

  getPrintOptions().useScientificNotation = true;
  std::ostringstream ss;
  PrintUtils::printComplex(ss, {1.5, -2});
  ss << "|";
  getPrintOptions().printComplexNumbers = false;
  PrintUtils::printComplex(ss, {1, 2});
  EXPECT_EQ(ss.str(), "(1.5,-2)|1");
}

TEST_F(PrintUtilsTest, TitlesSeparatorsAndSmallHelpers)
{
  auto title = [](const std::string& name, const std::string& t) {
    std::ostringstream ss;
    PrintUtils::printTitle(ss, name, t);
    return ss.str();
  };
  // The colon belongs to the title, so a name alone gets none, and the space needs both parts.
  EXPECT_EQ(title("SaveableBasic", "t"), "SaveableBasic t:");
  EXPECT_EQ(title("SaveableBasic", ""), "SaveableBasic");
  EXPECT_EQ(title("", "t"), "t:");
  EXPECT_EQ(title("", ""), "");

  std::ostringstream ss;
  PrintUtils::printLargeTitle(ss, "A", "b");
  const std::string sep(53, '=');
  EXPECT_EQ(ss.str(), sep + "\nA b:\n" + sep + "\n");

  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_EXTRA_DETAILED), VERBOSITY_DETAILED);
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_REGULAR), VERBOSITY_LOW);
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_LOW), VERBOSITY_NONE);
  // Lowering stops at this level, so nested objects that each lower it once cannot run past the
  // end.
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_NONE), VERBOSITY_NONE);
  EXPECT_EQ(PrintUtils::boolToString(false), "false");
}

TEST_F(PrintUtilsTest, ArrayProfile)
{
  std::ostringstream ss;
  PrintUtils::printDoubleArrayProfile(ss, "x", {1, -2});
  // The mean is (1 - 2) / 2 and the mean of squares (1 + 4) / 2. Magnitudes ignore the sign, so -2
  // is the largest.
  EXPECT_EQ(ss.str(), "x: N=2, mean=-0.5, meanSquares=2.5, maxMag=2, minMag=1\n");
  ss.str("");
  PrintUtils::printDoubleArrayProfile(ss, "e", {});
  const std::string e = ss.str();
  // The means of an empty array are NaN, which may print with a minus sign, so the text is checked
  // in pieces around it.
  EXPECT_EQ(e.rfind("e: N=0, mean=", 0), 0u) << e;
  EXPECT_NE(e.find("nan, meanSquares="), std::string::npos) << e;
  EXPECT_NE(e.find("nan, maxMag=0, minMag=0\n"), std::string::npos) << e;
}

TEST_F(PrintUtilsTest, ContainersPrintWhole)
{
  std::ostringstream ss;
  PrintUtils::printContainerAll(ss, std::vector<int>{});
  // The indexed form prints nothing for an empty container, so the single [] comes from the call
  // before.
  PrintUtils::printContainerAll(ss, std::vector<int>{}, true);
  EXPECT_EQ(ss.str(), "[]");
  // The last argument chooses between the whole container and the abbreviation set by the options.
  EXPECT_EQ(PrintUtils::toString(iota(6), false, true), "[1,2,3,4,5,6]");
  EXPECT_EQ(PrintUtils::toString(iota(6), false, false), "[1,2,3,4 ...  6]");
  EXPECT_EQ(PrintUtils::toString(std::vector<double>{1, 2}, true, true), " [0]=1  [1]=2");
  EXPECT_EQ(PrintUtils::containerToString(std::set<std::string>{"b", "a"}), "[a,b]");
  ss.str("");
  PrintUtils::printContainerAll(ss, std::vector<std::string>{"x", "y"}, false, "; ");
  EXPECT_EQ(ss.str(), "[x; y]");
  ss.str("");
  PrintUtils::printArrayWithTitle(ss, "T", std::vector<int>{1});
  EXPECT_EQ(ss.str(), "T:\n[1]");
}

TEST_F(PrintUtilsTest, PrintableTextForms)
{
  Named n;
  std::ostringstream ss;
  ss << n << " " << std::vector<int>{1, 2} << std::vector<int>{};
  // Streaming an object passes an empty title and level 2. Vectors streamed directly put a space
  // after the comma, unlike printArray().
  EXPECT_EQ(ss.str(), "title= v=2 [1, 2][]");
  EXPECT_EQ(n.toString(VERBOSITY_DETAILED), "title= v=3");
}

TEST_F(PrintUtilsTest, DeviceText)
{
  EXPECT_EQ(PrintUtils::deviceToString({DEVICE_CPU, 0}), "CPU0");
  EXPECT_EQ(PrintUtils::deviceToString({DEVICE_GPU, 3}), "GPU3");
  // The cast lets an arbitrary type value through, and it too prints as GPU with its own number.
  EXPECT_EQ(PrintUtils::deviceToString({static_cast<DeviceType>(7), 2}), "GPU2");
}

TEST_F(PrintUtilsTest, EscapeNonPrintableKeepsPrintableAsciiOnly)
{
  EXPECT_EQ(PrintUtils::escapeNonPrintable("CTile"), "CTile");
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // The backslash is doubled so that a real one cannot be mistaken for the start of an escape.
  EXPECT_EQ(PrintUtils::escapeNonPrintable(std::string("a\0b\n\x7f\xff\\", 7)),
            "a\\x00b\\x0A\\x7F\\xFF\\\\");
}
