/*
 * Walks two mock managers through one iteration whose rule has an equal and a similar part. The
 * mock steps follow the same state sequence as the real protocol except for the key steps, which
 * they skip. A pair must pass the equal part before it can be linked by the similar part of the
 * same rule.
 */
#include "er/RecordLinkageMockManager.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::er;

TEST(RecordLinkageMockManagerTest, StepsAndForeignRules)
{
  RecordLinkageConfig config;
  config.setRecordsFields({"first", "last", "zip"}, "first");
  config.setNumBandsAndSizeBands(4, 2);
  RecordLinkageMockManager x(config), y(config);
  // The first records agree on zip 123. The second ones share the first name Ann, but their zips
  // 456 and 999 differ, so they must drop out after the equal part.
  std::istringstream inX("Bob,Smith,123\nAnn,Lee,456\n"), inY("Robert,Smith,123\nAnn,Leigh,999\n");
  x.initRecordsFromStream(inX);
  y.initRecordsFromStream(inY);
  RecordLinkageRule rule(config);
  rule.setField("zip", RL_RULE_EQUAL, 0, 0);
  rule.setField("first", RL_RULE_SIMILAR, 1, 3);
  rule.setField("last", RL_RULE_SIMILAR, 1, 3);

  try {
    x.mockEncryptFieldsForEqualRule();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RecordLinkageMockManager::mockEncryptFieldsForEqualRule - function "
                           "called when not expected by the protocol. Expecting setCurrentRule");
  }
  x.setCurrentRule(rule);
  y.setCurrentRule(rule);
  RecordLinkageMockPackage px = x.mockEncryptFieldsForEqualRule();
  RecordLinkageMockPackage py = y.mockEncryptFieldsForEqualRule();
  // The state has gone past applySecretKeyToRecords, and the name reported is that of the real
  // step, without the mock prefix.
  EXPECT_EQ(x.getNextExpectedFunctionName(), "matchRecordsByEqualRule");
  // The mock steps do not check the packages' rules.
  RecordLinkageRule otherRule(config);
  otherRule.setField("last", RL_RULE_EQUAL, 0, 0);
  // Holds y's hashes under a rule other than the current one; a real manager would refuse such a
  // package.
  RecordLinkageMockPackage foreign{py.hashToRecords, otherRule};
  x.mockMatchRecordsByEqualRule(px, foreign);
  y.mockMatchRecordsByEqualRule(py, px);
  px = x.mockEncryptFieldsForSimilarRule();
  EXPECT_EQ(x.getNextExpectedFunctionName(), "matchRecordsBySimilarRule");
  py = y.mockEncryptFieldsForSimilarRule();
  // Only the record that matched on the zip code takes part in the similar part.
  std::set<int> senders;
  for (const auto& entry : px.hashToRecords)
    senders.insert(entry.second.begin(), entry.second.end());
  EXPECT_EQ(senders.size(), 1u);
  x.mockMatchRecordsBySimilarRule(px, py);
  y.mockMatchRecordsBySimilarRule(py, px);
  EXPECT_EQ(x.getNumMatchedRecords(false), std::make_pair(1, 0));
  EXPECT_EQ(y.getNumMatchedRecords(false), std::make_pair(1, 0));
  EXPECT_EQ(x.getNextExpectedFunctionName(), "setCurrentRule");
}
