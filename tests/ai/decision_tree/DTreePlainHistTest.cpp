/*
 * Checks how repeated (feature, threshold) tests are counted and given short codes. The cases fill
 * a histogram with add, run calcTop to hand out the codes, then read them back by lookup, by
 * listing or from printed text. The codes come from the calcTop call, so the counts have to be in
 * place before it.
 */
#include "norvanta/ai/decision_tree/DTreePlainHist.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace norvanta;

namespace {

DTreePlainHist sample()
{
  DTreePlainHist h;
  for (int i = 0; i < 3; ++i)
    h.add(2, 0.5);
  for (int i = 0; i < 2; ++i)
    h.add(1, 0.25);
  h.add(0, 0.75);
  return h;
}

std::string codeText(const DTreePlainHist& h)
{
  std::string s;
  for (const auto& [test, code] : h.getCodes())
    s += std::to_string(test.first) + ":" + code + " ";
  return s;
}

} // namespace

TEST(DTreePlainHistTest, CodesGoToRepeatedTestsMostFrequentFirst)
{
  struct Case
  {
    int n;
    std::string codes;
  };
  // Two of the sampled tests occur more than once, so a limit of 10 still yields two codes. The
  // listing runs in key order, which puts feature 1 with N1 ahead of feature 2 with N0. A limit of
  // zero or below yields none.
  for (const Case& c : std::vector<Case>{{10, "1:N1 2:N0 "}, {1, "2:N0 "}, {0, ""}, {-3, ""}}) {
    DTreePlainHist h = sample();
    h.calcTop(c.n);
    EXPECT_EQ(c.codes, codeText(h)) << c.n;
  }
  DTreePlainHist h = sample();
  h.calcTop(10);
  EXPECT_EQ("N0", h.getCode(2, 0.5));
  EXPECT_EQ("N1", h.getCode(1, 0.25));
  EXPECT_EQ("", h.getCode(0, 0.75));
  EXPECT_EQ("", h.getCode(5, 0.5));
  // The threshold has to match exactly: the next double above 0.5 counts as another test.
  EXPECT_EQ("", h.getCode(2, std::nextafter(0.5, 1.0)));
  EXPECT_EQ("", h.getCode(2, std::nan("")));
  // Calling again replaces every code.
  h.calcTop(1);
  EXPECT_EQ("", h.getCode(1, 0.25));
  DTreePlainHist empty;
  empty.calcTop(5);
  EXPECT_TRUE(empty.getCodes().empty());
}

TEST(DTreePlainHistTest, TiesGoByFeatureThenThreshold)
{
  DTreePlainHist h;
  // All three tests reach a count of 2, so frequency cannot order them and the key decides.
  for (int i = 0; i < 2; ++i) {
    h.add(3, 0.1);
    h.add(1, 0.9);
    h.add(1, 0.2);
  }
  h.calcTop(3);
  EXPECT_EQ("N0", h.getCode(1, 0.2));
  EXPECT_EQ("N1", h.getCode(1, 0.9));
  EXPECT_EQ("N2", h.getCode(3, 0.1));
  EXPECT_THROW(h.add(1, std::nan("")), std::invalid_argument);
  // The refused NaN left no entry behind.
  EXPECT_EQ(3u, h.getCounts().size());
}

TEST(DTreePlainHistTest, VerboseCalcTopReportsTheSavedComparisons)
{
  DTreePlainHist h = sample();
  EXPECT_FALSE(h.getVerbose());
  testing::internal::CaptureStdout();
  h.calcTop(10);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  h.setVerbose(true);
  testing::internal::CaptureStdout();
  h.calcTop(10);
  // A test used 3 times and one used 2 times need one comparison each: (3 - 1) + (2 - 1) = 3
  // saved.
  EXPECT_EQ("DTreePlainHist: 2 shared tests save 3 node comparisons\n",
            testing::internal::GetCapturedStdout());
}

TEST(DTreePlainHistTest, DebugPrintListsCountsAndCodes)
{
  DTreePlainHist h = sample();
  h.calcTop(1);
  std::ostringstream out, none;
  h.debugPrint("ens", VERBOSITY_REGULAR, out);
  EXPECT_EQ("Plain hist ens: \n"
            "Ind=0, threshold=0.75 count=1\n"
            "Ind=1, threshold=0.25 count=2\n"
            "Ind=2, threshold=0.5 count=3\n"
            "Codes:\n"
            "Ind=2, threshold=0.5 count=3 code=N0\n",
            out.str());
  h.debugPrint("ens", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());
}
