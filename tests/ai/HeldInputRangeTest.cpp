// The range of inputs that a profile's integer bits hold: the samples it names outside,
// and its saved and JSON forms, which refuse what is no range and change nothing then.

#include "norvanta/ai/HeldInputRange.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace norvanta;

namespace {

HeldInputRange twoFeatures()
{
  HeldInputRange r;
  r.low = {{-1.0, 0.0}};
  r.high = {{1.0, 10.0}};
  r.integerBits = 15;
  r.source = "the range recorded";
  return r;
}

std::shared_ptr<const DoubleTensor> matrix(const std::vector<std::vector<double>>& rows)
{
  auto t = std::make_shared<DoubleTensor>(
      std::vector<int>{static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size())});
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c)
      t->at(static_cast<int>(r), static_cast<int>(c)) = rows[r][c];
  return t;
}

} // namespace

TEST(HeldInputRangeTest, NamesTheSamplesOutsideAndTheFirstElementOfEach)
{
  const HeldInputRange r = twoFeatures();
  // Rows 1 and 3 leave the range (row 3 by a NaN), rows 0 and 2 sit on its ends.
  const auto x = matrix({{-1.0, 0.0}, {0.5, 10.5}, {1.0, 10.0}, {NAN, 5.0}});
  const std::string said = r.describeRowsOutside({x}, {0});
  EXPECT_NE(std::string::npos, said.find("2 of the 4 samples to encrypt")) << said;
  EXPECT_NE(std::string::npos, said.find("samples 1 and 3 of the batch of 4")) << said;
  EXPECT_NE(std::string::npos,
            said.find("sample 1 holds 10.5 at element 1, whose range is [0, 10]"))
      << said;
  EXPECT_NE(std::string::npos, said.find("15 integer bits")) << said;
  EXPECT_NE(std::string::npos, said.find("(the range recorded)")) << said;

  // The same samples with the batch along the second dimension.
  auto transposed = std::make_shared<DoubleTensor>(*x);
  transposed->transpose(0, 1);
  EXPECT_EQ(said, r.describeRowsOutside({transposed}, {1}));

  EXPECT_EQ("", r.describeRowsOutside({matrix({{0.0, 1.0}, {1.0, 0.0}})}, {0}));
  // Inputs that are not the range's: another count, or more elements.
  EXPECT_EQ("", r.describeRowsOutside({x, x}, {0, 0}));
  EXPECT_EQ("", r.describeRowsOutside({matrix({{9.0, 9.0, 9.0}})}, {0}));
  EXPECT_EQ("", HeldInputRange().describeRowsOutside({x}, {0}));
}

TEST(HeldInputRangeTest, SavedAndJsonFormsRoundTrip)
{
  const HeldInputRange r = twoFeatures();
  std::stringstream bytes;
  r.save(bytes);
  HeldInputRange back;
  back.load(bytes);
  EXPECT_TRUE(back == r);

  JsonWrapper jw;
  jw.init();
  r.toJson(jw, "held.");
  HeldInputRange fromText;
  fromText.fromJson(jw, "held.");
  EXPECT_TRUE(fromText == r);
  // No key: the empty range.
  fromText.fromJson(jw, "other.");
  EXPECT_TRUE(fromText.empty());
}

TEST(HeldInputRangeTest, ALoadRefusesWhatIsNoRangeAndKeepsTheTarget)
{
  struct Case
  {
    const char* what;
    void (*spoil)(HeldInputRange&);
  };
  const Case cases[] = {
      {"no range", [](HeldInputRange& r) { r.low[0][1] = 11; }},
      {"no range", [](HeldInputRange& r) { r.high[0][0] = NAN; }},
      {"low and", [](HeldInputRange& r) { r.high[0].push_back(3); }},
      {"integer bits", [](HeldInputRange& r) { r.integerBits = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldInputRange spoiled = twoFeatures();
    c.spoil(spoiled);
    std::stringstream bytes;
    spoiled.save(bytes);
    HeldInputRange target = twoFeatures();
    target.source = "kept";
    try {
      target.load(bytes);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.what)) << e.what();
    }
    EXPECT_EQ("kept", target.source);

    JsonWrapper jw;
    jw.init();
    spoiled.toJson(jw, "held.");
    EXPECT_THROW(target.fromJson(jw, "held."), std::runtime_error);
    EXPECT_EQ("kept", target.source);
  }
  // A short form.
  std::stringstream bytes;
  twoFeatures().save(bytes);
  std::stringstream cut(bytes.str().substr(0, bytes.str().size() - 3));
  HeldInputRange target;
  EXPECT_THROW(target.load(cut), std::runtime_error);
  EXPECT_TRUE(target.empty());
}
