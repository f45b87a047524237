/*
 * Tests how a rule sorts fields into equal ones and groups of similar ones, and how it prints,
 * compares and stores them. Similar fields with the same shingles weight and size share a group,
 * so changing a field can create, join or empty a group. A refused change or load must leave the
 * rule as it was, since both parties have to hold equal rules.
 */
#include "er/RecordLinkageRule.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::er;
using testutil::errorOf;

namespace {

RecordLinkageConfig makeConfig()
{
  RecordLinkageConfig config;
  config.setRecordsFields({"zip", "first", "last", "dob"}, "first");
  config.setNumBandsAndSizeBands(2, 2);
  return config;
}

// The title is empty, so the text begins with the field lines and no title line comes first.
std::string printed(const RecordLinkageRule& rule, Verbosity v)
{
  std::ostringstream out;
  rule.debugPrint("", v, out);
  return out.str();
}

} // namespace

TEST(RecordLinkageRuleTest, FreshRuleHasNoTypes)
{
  const RecordLinkageRule rule(makeConfig());
  for (const std::string f : {"zip", "first", "last", "dob"}) {
    EXPECT_EQ(rule.getFieldRuleType(f), RL_RULE_NONE);
    // A field without a similar rule reports -1 for both weight and size.
    EXPECT_EQ(rule.getFieldShinglesWeight(f), -1);
    EXPECT_EQ(rule.getFieldShinglesSize(f), -1);
  }
  EXPECT_EQ(printed(rule, VERBOSITY_REGULAR),
            "Field with equality rule: \nField with similarity rule: \n\n");
  // Rules print from VERBOSITY_REGULAR upwards, so VERBOSITY_LOW gives nothing.
  EXPECT_EQ(printed(rule, VERBOSITY_LOW), "");
  const std::string unknown =
      "given field does not appear in the RecordLinkageConfig object given to the c'tor";
  EXPECT_EQ(errorOf<std::runtime_error>([&] { rule.getFieldRuleType("x"); }), unknown);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { rule.getFieldShinglesSize("x"); }), unknown);
  // The field zip is known to the config, so the refusal names its rule type and not an unknown
  // field.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { rule.findFieldConfigOfField("zip"); }),
            "Given field is not of rule type 'similar'");
}

TEST(RecordLinkageRuleTest, GroupsFormMoveAndVanish)
{
  RecordLinkageRule rule(makeConfig());
  rule.setField("zip", RL_RULE_EQUAL, 0, 0);
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  rule.setField("last", RL_RULE_SIMILAR, 2, 3);
  rule.setField("dob", RL_RULE_SIMILAR, 1, 4);
  // Two groups come out of three similar fields: first and last share weight 2 and size 3, dob
  // stands alone with 1 and 4, and zip belongs to no group.
  ASSERT_EQ(rule.getFieldsConfigs().size(), 2u);
  EXPECT_EQ(rule.getFieldsConfigs()[0].fields, (std::set<std::string>{"first", "last"}));
  EXPECT_EQ(rule.getFieldShinglesWeight("dob"), 1);
  EXPECT_EQ(rule.getFieldShinglesSize("dob"), 4);

  std::ostringstream out;
  RecordLinkageRule printedRule(makeConfig());
  printedRule.setField("zip", RL_RULE_EQUAL, 0, 0);
  printedRule.setField("first", RL_RULE_SIMILAR, 2, 3);
  printedRule.setField("last", RL_RULE_SIMILAR, 2, 3);
  printedRule.debugPrint("R", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "R:\nField with equality rule: zip\nField with similarity rule: "
                       "{shingles weight= 2, shingles size= 3, fields= first, last}, \n\n");

  // Setting the same again changes nothing; another size moves the field.
  const RecordLinkageRule before = rule;
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  EXPECT_EQ(rule, before);
  // Now first leaves group 0, which keeps last, and joins dob in group 1 because weight and size
  // agree.
  rule.setField("first", RL_RULE_SIMILAR, 1, 4);
  EXPECT_EQ(rule.getFieldsConfigs()[1].fields, (std::set<std::string>{"dob", "first"}));

  // Moving the only field of group 0 away erases it; group 1 becomes group 0.
  rule.setField("last", RL_RULE_NONE, 0, 0);
  ASSERT_EQ(rule.getFieldsConfigs().size(), 1u);
  // Size 4 identifies the former group 1. A position in getFieldsConfigs is therefore not a
  // lasting handle: it can shift whenever a group empties.
  EXPECT_EQ(rule.getFieldsConfigs()[0].shinglesSize, 4);

  rule.setField("zip", RL_RULE_NONE, 0, 0);
  EXPECT_TRUE(rule.getEqualFields().empty());
  EXPECT_EQ(rule.getFieldsConfigs().size(), 1u);
}

TEST(RecordLinkageRuleTest, RefusedSetFieldLeavesRuleUnchanged)
{
  RecordLinkageRule rule(makeConfig());
  rule.setField("zip", RL_RULE_EQUAL, 0, 0);
  const RecordLinkageRule before = rule;
  // Changing a type means leaving the old place first, so the weight has to be checked before zip
  // is taken out of the equal fields.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { rule.setField("zip", RL_RULE_SIMILAR, 10, 3); }),
            "weight must be between 1 and 9");
  EXPECT_EQ(rule.getFieldRuleType("zip"), RL_RULE_EQUAL);
  // A bad shingles size raises std::invalid_argument, while a bad weight or an unknown field
  // raises std::runtime_error.
  EXPECT_THROW(rule.setField("zip", RL_RULE_SIMILAR, 2, 0), std::invalid_argument);
  EXPECT_THROW(rule.setField("nope", RL_RULE_EQUAL, 0, 0), std::runtime_error);
  EXPECT_EQ(rule, before);
}

TEST(RecordLinkageRuleTest, EqualityIgnoresGroupOrder)
{
  RecordLinkageRule a(makeConfig()), b(makeConfig());
  a.setField("first", RL_RULE_SIMILAR, 2, 3);
  a.setField("last", RL_RULE_SIMILAR, 1, 3);
  b.setField("last", RL_RULE_SIMILAR, 1, 3);
  b.setField("first", RL_RULE_SIMILAR, 2, 3);
  EXPECT_EQ(a, b);
  // The groups of a are now a subset of those of b. Comparing both ways catches a check that looks
  // for one side's groups in the other and stops there.
  b.setField("dob", RL_RULE_SIMILAR, 3, 3);
  EXPECT_NE(a, b);
  EXPECT_NE(b, a);
  RecordLinkageConfig other = makeConfig();
  // Fields and groups are the same as in a, but 3 bands against 2 must make the rules unequal, so
  // the config counts in the comparison.
  other.setNumBandsAndSizeBands(3, 2);
  RecordLinkageRule c(other);
  c.setField("first", RL_RULE_SIMILAR, 2, 3);
  c.setField("last", RL_RULE_SIMILAR, 1, 3);
  EXPECT_NE(a, c);
}

TEST(RecordLinkageRuleTest, SaveLoadRoundTripAndRefusals)
{
  RecordLinkageRule rule(makeConfig());
  rule.setField("zip", RL_RULE_EQUAL, 0, 0);
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  rule.setField("last", RL_RULE_SIMILAR, 2, 3);
  std::stringstream ss;
  const auto written = rule.save(ss);

  // Shares no field with the saved rule, so the load must bring its own config along with the
  // groups.
  RecordLinkageConfig otherConfig;
  otherConfig.setRecordsFields({"a"}, "a");
  otherConfig.setNumBandsAndSizeBands(1, 1);
  RecordLinkageRule loaded(otherConfig);
  EXPECT_EQ(loaded.load(ss), written);
  EXPECT_EQ(loaded, rule);
  EXPECT_EQ(loaded.getFieldsConfigs()[0].fields, rule.getFieldsConfigs()[0].fields);

  // A weight of 0 in the stored group, and a cut stream: refused, rule unchanged.
  const std::string full = ss.str();
  std::string badWeight = full;
  // The one group ends the stream: three 4-byte integers, the weight first, then 10 bytes for
  // "first" and 9 for "last", 31 in all. A change to the stored layout needs a change here too.
  const size_t groupStart = full.size() - (4 + 4 + 4 + 10 + 9);
  // Clears the lowest byte of the weight on a little-endian machine, turning 2 into 0, which is
  // below the allowed 1 to 9.
  badWeight[groupStart] = 0;
  for (const std::string& bytes : {badWeight, full.substr(0, full.size() - 3)}) {
    RecordLinkageRule target(otherConfig);
    std::istringstream in(bytes);
    EXPECT_THROW(target.load(in), std::runtime_error);
    // The target must still equal a fresh rule with its own config, so nothing read before the
    // error may stick.
    EXPECT_EQ(target, RecordLinkageRule(otherConfig));
  }
}
