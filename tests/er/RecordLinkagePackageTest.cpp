/*
 * Tests the package that travels between the parties, and the hash and point types used with it.
 * The saved form is an entry count, then for each entry a 130-byte point, a record count and the
 * record indices, and last the rule. Loading replaces both the points and the rule, or throws and
 * leaves the target as it was.
 */
#include "er/RecordLinkagePackage.h"
#include "er/Hash256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

using namespace norvanta;
using namespace norvanta::er;

namespace {

// Different group sizes give rules that compare unequal, which lets the tests see whether a load
// has replaced the rule.
RecordLinkageRule makeRule(int groupSize)
{
  RecordLinkageConfig config;
  config.setRecordsFields({"zip", "first"}, "first");
  config.setNumBandsAndSizeBands(2, 2);
  RecordLinkageRule rule(config);
  rule.setField("zip", RL_RULE_EQUAL, 0, 0);
  rule.setField("first", RL_RULE_SIMILAR, 2, groupSize);
  return rule;
}

// Fills all 130 bytes with one character. The result is merely a key that is easy to order and
// recognise, not a real curve point.
SerializedPoint pointOf(char c)
{
  SerializedPoint p;
  std::fill(std::begin(p.data), std::end(p.data), c);
  return p;
}

} // namespace

TEST(RecordLinkagePackageTest, HashAndPointOrder)
{
  Hash256 a, b;
  // Expected to rank above a fresh hash, so the byte has to compare as unsigned 255 and not as a
  // signed -1.
  b.data[0] = 0xff;
  EXPECT_LT(a, b);
  EXPECT_GT(b, a);
  EXPECT_LE(a, a);
  EXPECT_GE(b, a);
  EXPECT_NE(a, b);
  EXPECT_LT(pointOf('0'), pointOf('A'));
  EXPECT_EQ(pointOf('0'), pointOf('0'));

  std::ostringstream none, shown;
  SerializedPoint p = pointOf('0');
  p.data[1] = 'A';
  p.debugPrint("P", VERBOSITY_NONE, none);
  EXPECT_TRUE(none.str().empty());
  p.debugPrint("P", VERBOSITY_LOW, shown);
  // Each byte prints as two hexadecimal digits: '0' is 30 and 'A' is 41, followed by the other 128
  // bytes as 30, which makes 130 in all.
  std::string expected = "P: 3041";
  for (int i = 0; i < 128; ++i)
    expected += "30";
  EXPECT_EQ(shown.str(), expected + "\n");
}

TEST(RecordLinkagePackageTest, SaveLoadSaveIsByteIdentical)
{
  RecordLinkagePackage pkg(makeRule(3));
  pkg.getPointToRecords()[pointOf('B')] = {4, 1};
  pkg.getPointToRecords()[pointOf('A')] = {0};
  // A point without records is a valid entry and has to survive the round trip.
  pkg.getPointToRecords()[pointOf('C')] = {};
  std::stringstream first;
  const auto written = pkg.save(first);

  // Starts with another rule, so the equality below holds only if load takes the rule from the
  // stream.
  RecordLinkagePackage loaded(makeRule(5));
  EXPECT_EQ(loaded.load(first), written);
  EXPECT_EQ(loaded, pkg);
  std::stringstream second;
  loaded.save(second);
  // Reading does not shorten what str() returns, so first still yields all the bytes that were
  // written.
  EXPECT_EQ(first.str(), second.str());

  RecordLinkagePackage empty(makeRule(3));
  std::stringstream emptyStream;
  empty.save(emptyStream);
  EXPECT_EQ(emptyStream.str().substr(0, 4), std::string(4, '\0'));
  std::ostringstream out;
  empty.debugPrint("", VERBOSITY_LOW, out);
  EXPECT_NE(out.str().find("Point-to-Records map [size= 0]:"), std::string::npos);

  RecordLinkagePackage otherRule(makeRule(5));
  otherRule.getPointToRecords() = pkg.getPointToRecords();
  EXPECT_NE(otherRule, pkg);
}

TEST(RecordLinkagePackageTest, RepeatedPointKeepsSecondSet)
{
  std::stringstream ss;
  auto writeInt = [&](int32_t v) { ss.write(reinterpret_cast<const char*>(&v), 4); };
  writeInt(2);
  pointOf('A').save(ss);
  writeInt(1);
  writeInt(7);
  pointOf('A').save(ss);
  // The second entry for the same point replaces the first: 7 is gone, not merged in, and the
  // repeated 3 collapses in the set.
  writeInt(2);
  writeInt(3);
  writeInt(3);
  makeRule(3).save(ss);
  RecordLinkagePackage pkg(makeRule(3));
  pkg.load(ss);
  ASSERT_EQ(pkg.getPointToRecords().size(), 1u);
  EXPECT_EQ(pkg.getPointToRecords().begin()->second, std::set<int>{3});
}

TEST(RecordLinkagePackageTest, CorruptStreamsAreRefusedAndLeavePackageUnchanged)
{
  RecordLinkagePackage pkg(makeRule(3));
  pkg.getPointToRecords()[pointOf('A')] = {0, 2};
  std::stringstream ss;
  pkg.save(ss);
  const std::string full = ss.str();

  // Returns a copy of the valid bytes with the four bytes at the given offset overwritten. The
  // entry count is at 0, the record count at 4 + 130 = 134 and the first record index at 138.
  auto withInt = [&](size_t at, int32_t v) {
    std::string s = full;
    std::memcpy(&s[at], &v, 4);
    return s;
  };
  const std::vector<std::string> cases = {
      full.substr(0, 2),           // short entry count
      full.substr(0, 100),         // short point
      full.substr(0, 4 + 130 + 6), // short record list
      full.substr(0, full.size() - 1),
      withInt(0, -1),                // negative entry count
      withInt(0, 0x7fffffff),        // entry count beyond the bound
      withInt(4 + 130, 0x7fffffff),  // record count beyond the bound
      withInt(4 + 130 + 4, -5),      // negative record index
  };
  for (const std::string& bytes : cases) {
    RecordLinkagePackage target(makeRule(5));
    // An entry and a rule that differ from the stream's, so even a partly applied load would show
    // up in the comparison.
    target.getPointToRecords()[pointOf('Z')] = {9};
    const RecordLinkagePackage before = target;
    std::istringstream in(bytes);
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(target, before);
  }
}

// Packages come from the other party: any corruption of the bytes either loads or
// throws std::runtime_error, never crashes or hangs.
TEST(RecordLinkagePackageTest, MutatedStreamsNeverCrash)
{
  RecordLinkagePackage pkg(makeRule(3));
  pkg.getPointToRecords()[pointOf('A')] = {0, 2};
  pkg.getPointToRecords()[pointOf('B')] = {1};
  std::stringstream ss;
  pkg.save(ss);
  const std::string full = ss.str();
  // The fixed seed makes the 2000 trials repeatable, so a failing one comes up again.
  std::mt19937 gen(5);
  for (int trial = 0; trial < 2000; ++trial) {
    std::string bytes = full;
    const int flips = 1 + static_cast<int>(gen() % 4);
    for (int f = 0; f < flips; ++f)
      bytes[gen() % bytes.size()] = static_cast<char>(gen());
    // Every third trial also cuts the stream, to a length from 0 to one byte less than the full
    // size.
    if (trial % 3 == 0)
      bytes.resize(gen() % bytes.size());
    RecordLinkagePackage target(makeRule(3));
    std::istringstream in(bytes);
    try {
      target.load(in);
    } catch (const std::runtime_error&) {
      EXPECT_EQ(target, RecordLinkagePackage(makeRule(3)));
    }
  }
}
