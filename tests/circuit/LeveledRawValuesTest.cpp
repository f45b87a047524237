/*
 * Checks the storage forms of raw slot values: complex as constructed, plain doubles after
 * compress() when the imaginary parts are zero, and a packed 512-value form for one repetition
 * pattern. Most tests build an object, call compress() where the form matters, then look at its
 * type, arrays and slot values. Compression is a separate step, so an object that skips it keeps
 * its complex array. Other tests cover equality, signatures, printed text, and saving and loading,
 * including the state after a refused load.
 */
#include "circuit/CircuitTestUtils.h"
#include "norvanta/circuit/LeveledRawValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace norvanta;
using namespace norvanta::circuit;
using namespace norvanta::circuittest;
using norvanta::testutil::assertionOf;

namespace {

// Widens each double to a complex number with a zero imaginary part, the input that compress() can
// reduce to doubles.
std::vector<std::complex<double>> realValues(const std::vector<double>& v)
{
  return std::vector<std::complex<double>>(v.begin(), v.end());
}

// 64 blocks, each its own 8 values repeated 64 times.
std::vector<double> dupValues()
{
  std::vector<double> v;
  // Block b holds b * 8 + 0.5 up to b * 8 + 7.5, so the 512 distinct values run from 0.5 to 511.5
  // and the vector has 64 * 64 * 8 = 32768 entries.
  for (int b = 0; b < 64; ++b)
    for (int r = 0; r < 64; ++r)
      for (int j = 0; j < 8; ++j)
        v.push_back(b * 8 + j + 0.5);
  return v;
}

LeveledRawValues saveLoad(const LeveledRawValues& v)
{
  std::stringstream s;
  v.save(s);
  auto loaded = std::dynamic_pointer_cast<LeveledRawValues>(Saveable::loadWithoutContext(s));
  EXPECT_NE(loaded, nullptr);
  return *loaded;
}

} // namespace

TEST(LeveledRawValuesTest, CompressTurnsZeroImaginaryPartsIntoRealValuesOnly)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    std::vector<std::complex<double>> vals;
    RawValuesType expected;
  };
  // -0.0 compares equal to zero and still counts as real, and an empty list has no imaginary part
  // to object to. There is no tolerance: 1e-300 is enough to stay complex, and so is NaN, which
  // compares unequal to zero.
  const std::vector<Case> cases{
      {{{1, 0.0}, {2, -0.0}, {-3, 0}}, RAW_VALUES_REAL},
      {{}, RAW_VALUES_REAL},
      {{{1, 0}, {2, 1e-300}}, RAW_VALUES_COMPLEX},
      {{{1, 0}, {2, nan}}, RAW_VALUES_COMPLEX},
  };
  FlagSetting flag("leveledRawValuesSimpleDupCompression", false);
  for (const Case& c : cases) {
    LeveledRawValues v(c.vals, 4);
    v.compress();
    EXPECT_EQ(v.getType(), c.expected);
    // Exactly one of the two arrays is filled after compress(), so readers must pick the array by
    // type.
    if (c.expected == RAW_VALUES_REAL) {
      EXPECT_TRUE(v.getComplexVals().empty());
      ASSERT_EQ(v.getDoubleVals().size(), c.vals.size());
      for (size_t i = 0; i < c.vals.size(); ++i)
        EXPECT_EQ(v.getDoubleVals()[i], c.vals[i].real());
    } else {
      EXPECT_EQ(v.getComplexVals().size(), c.vals.size());
      EXPECT_TRUE(v.getDoubleVals().empty());
    }
  }
}

TEST(LeveledRawValuesTest, PacksOnlyExactly32768RepeatedValuesAndOnlyWithTheFlag)
{
  std::vector<double> broken = dupValues();
  // The last entry goes from 511.5 to 512.5, so a single value in the final repetition breaks the
  // pattern.
  broken.back() += 1;
  std::vector<double> shorter = dupValues();
  shorter.pop_back();
  std::vector<double> longer = dupValues();
  longer.push_back(0.5);
  struct Case
  {
    std::vector<double> vals;
    bool flag;
    RawValuesType expected;
  };
  const std::vector<Case> cases{
      {dupValues(), true, RAW_VALUES_REAL_8DUP64}, {dupValues(), false, RAW_VALUES_REAL},
      {shorter, true, RAW_VALUES_REAL},            {longer, true, RAW_VALUES_REAL},
      {broken, true, RAW_VALUES_REAL},
  };
  for (const Case& c : cases) {
    FlagSetting flag("leveledRawValuesSimpleDupCompression", c.flag);
    LeveledRawValues v(realValues(c.vals), 2);
    v.compress();
    EXPECT_EQ(v.getType(), c.expected) << c.vals.size() << " values, flag " << c.flag;
    if (c.expected == RAW_VALUES_REAL_8DUP64) {
      // 64 blocks times 8 values; the 64-fold repetition is dropped and unpack8dup64() restores
      // it.
      EXPECT_EQ(v.getDoubleVals().size(), 512u);
      EXPECT_EQ(v.unpack8dup64(), c.vals);
      EXPECT_EQ(v.getSlotValues(), realValues(c.vals));
      std::ostringstream text;
      v.print(text);
      // 32768 values, separated by 32767 ", ".
      const std::string s = text.str();
      size_t seps = 0;
      for (size_t p = s.find(", "); p != std::string::npos; p = s.find(", ", p + 1))
        ++seps;
      EXPECT_EQ(seps, 32767u);
      EXPECT_EQ(saveLoad(v).getType(), RAW_VALUES_REAL_8DUP64);
      // 512 doubles plus 12 more bytes make 4108, against 262144 bytes for 32768 unpacked doubles.
      EXPECT_EQ(savedBody(v).size(), 4 + 4 + 512 * 8 + 4u);
    } else {
      EXPECT_EQ(v.getDoubleVals(), c.vals);
      EXPECT_EQ(v.getSlotValues(), realValues(c.vals));
    }
  }
}

TEST(LeveledRawValuesTest, UnpackOfAnObjectWithout512ValuesFailsTheAssertion)
{
  // One value short of 64 * 8. compress() has to run first, because the assertion counts the
  // double array, which is empty while the values are still complex.
  LeveledRawValues v(realValues(std::vector<double>(511, 1.0)), 0);
  v.compress();
  EXPECT_EQ(assertionOf([&] { v.unpack8dup64(); }),
            "doubleVals.size() == NUM_SEQUENCES * SEQ_SIZE");
  EXPECT_EQ(v.getDoubleVals().size(), 511u);
}

TEST(LeveledRawValuesTest, SignedZerosAreEqualButHashDifferently)
{
  // Equality compares numbers, so 0.0 matches -0.0, while the signature tells them apart.
  // Differing signatures therefore do not prove that two objects are unequal. c differs from a in
  // the chain index alone.
  LeveledRawValues a({{0.0, 0}}, 3), b({{-0.0, 0}}, 3), c({{0.0, 0}}, 4);
  EXPECT_TRUE(a.equals(b));
  EXPECT_NE(a.getSignature(), b.getSignature());
  EXPECT_FALSE(a.equals(c));
  size_t h = 0;
  LeveledRawValues::updateHash(h, 0.0);
  EXPECT_EQ(h, 0u);
  // The signature is reproducible and follows the values.
  EXPECT_EQ(a.getSignature(), LeveledRawValues({{0.0, 0}}, 3).getSignature());
}

TEST(LeveledRawValuesTest, TheLeftTypeSelectsTheComparedValues)
{
  FlagSetting flag("leveledRawValuesSimpleDupCompression", false);
  // Both hold the value 1, but one in the complex array and the other in the double array, so each
  // comparison meets an empty array on the right. With no values at all both arrays are empty, and
  // the differing types do not matter.
  LeveledRawValues complexV({{1, 0}}, 1), realV({{1, 0}}, 1);
  realV.compress();
  EXPECT_FALSE(complexV.equals(realV));
  EXPECT_FALSE(realV.equals(complexV));
  LeveledRawValues emptyComplex({}, 1), emptyReal({}, 1);
  emptyReal.compress();
  EXPECT_TRUE(emptyComplex.equals(emptyReal));
}

TEST(LeveledRawValuesTest, PrintWritesTheValuesAndKeepsPrecision19)
{
  LeveledRawValues v({{1, 0}, {2, 0}}, 3);
  std::ostringstream out;
  // Hex is set beforehand to show which stream settings outlive print(): the base stays, giving ff
  // for 255, while the precision is left at 19 digits for later output.
  out << std::hex;
  v.print(out);
  EXPECT_EQ(out.str(), " CI=3 ((1,0), (2,0))");
  out.str("");
  out << 1.0 / 3 << " " << 255;
  EXPECT_EQ(out.str(), "0.3333333333333333148 ff");
}

TEST(LeveledRawValuesTest, DebugPrintWritesNothingAtNone)
{
  LeveledRawValues v({{1, 0}}, 3);
  std::ostringstream out;
  v.debugPrint("title", VERBOSITY_NONE, out);
  EXPECT_EQ(out.str(), "");
  // The summary line goes to the given stream but the arrays go to standard output, hence the
  // capture.
  testing::internal::CaptureStdout();
  v.debugPrint("title", VERBOSITY_LOW, out);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.str(), "title LeveledRawValues: ci=3 type=0 numVals=1 complex, 0 doubles.\n");
  EXPECT_NE(printed.find("complexArray="), std::string::npos);
  EXPECT_NE(printed.find("doubleArray="), std::string::npos);
}

TEST(LeveledRawValuesTest, SavedFormRoundTripsAndRefusesTooManyValues)
{
  LeveledRawValues v({{1, 2}, {-0.0, 3}}, 7);
  const LeveledRawValues back = saveLoad(v);
  EXPECT_TRUE(back.equals(v));
  EXPECT_EQ(back.getChainIndex(), 7);
  EXPECT_EQ(savedBody(v).size(), 4 + 4 + 2 * 16 + 4u);

  // Saving accepts 100001 values; it is load() that refuses the count.
  LeveledRawValues big(std::vector<std::complex<double>>(100001), 0);
  std::stringstream s;
  big.save(s);
  LeveledRawValues target({{5, 5}}, 9);
  EXPECT_THROW(target.load(s), std::runtime_error);
  // A refused load leaves the object as it was.
  EXPECT_TRUE(target.equals(LeveledRawValues({{5, 5}}, 9)));
}
