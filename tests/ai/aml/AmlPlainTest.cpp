/*
 * Pins down the plain risk propagation with numbers worked by hand, the reading of transfers from
 * CSV, and the exact messages of refused input. Hyperparameters and an in-memory CSV go into init,
 * fit then leaves its result in the public risks tensor, and the tests read it there. The last
 * test checks where the family stands in model discovery.
 */
#include "norvanta/ai/aml/AmlPlain.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace norvanta;

namespace {

// The typed setters check their values, so this helper can throw by itself, before a model exists.
PlainModelHyperParams amlParams(int accounts, double delta = 0.5, int iterations = 1)
{
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumAccounts(accounts);
  hp.setAmlDelta(delta);
  hp.setAmlIterations(iterations);
  return hp;
}

// The text comes from the stream and no file is opened; the name matters for its extension, which
// init checks.
std::shared_ptr<AmlPlain> amlWith(const std::string& csv, const PlainModelHyperParams& hp,
                                  const std::string& name = "t.csv")
{
  auto m = std::make_shared<AmlPlain>();
  m->init(hp, {std::make_shared<std::istringstream>(csv)}, {name});
  return m;
}

// Turns batch[sample][account] into a tensor of shape [1, accounts, samples]. The batch must not
// be empty, and its first row sets the account count for the others.
std::shared_ptr<DoubleTensor> risks(const std::vector<std::vector<double>>& batch)
{
  const int n = static_cast<int>(batch[0].size());
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{1, n, static_cast<int>(batch.size())});
  for (size_t b = 0; b < batch.size(); ++b)
    for (int j = 0; j < n; ++j)
      t->at(0, j, static_cast<int>(b)) = batch[b][j];
  return t;
}

// Gives the refusal's message, or an empty string if init succeeds. Other exception types pass
// through and fail the calling test.
std::string initError(const std::string& csv, const PlainModelHyperParams& hp, const std::string& name = "t.csv")
{
  try {
    amlWith(csv, hp, name);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(AmlPlainTest, PropagatesRisksAlongTransfers)
{
  // Account 2 receives 40 in all, 30 of it from account 0, a share of 0.75. With delta 0.5,
  // account 0 decays from 1 to 0.5 and account 2 gets 0.5 * 0.75 * 1 = 0.375.
  const std::string csv = "0,2,30\n1,2,10\n";
  auto one = amlWith(csv, amlParams(3));
  one->fit({risks({{1, 0, 0}})});
  // Each iteration swaps the first two dimensions, so an odd number of them ends in [3, 1, 1] and
  // an even number in [1, 3, 1].
  ASSERT_EQ((std::vector<int>{3, 1, 1}), one->risks.getShape());
  EXPECT_DOUBLE_EQ(0.5, one->risks.at(0));
  EXPECT_DOUBLE_EQ(0, one->risks.at(1));
  EXPECT_DOUBLE_EQ(0.375, one->risks.at(2));

  auto two = amlWith(csv, amlParams(3, 0.5, 2));
  two->fit({risks({{1, 0, 0}})});
  ASSERT_EQ((std::vector<int>{1, 3, 1}), two->risks.getShape());
  EXPECT_DOUBLE_EQ(0.25, two->risks.at(0));
  // The second iteration starts from account 0's decayed risk of 0.5, not from the initial 1:
  // 0.1875 kept plus 0.1875 received.
  EXPECT_DOUBLE_EQ(0.375 * 0.5 + 0.5 * 0.75 * 0.5, two->risks.at(2));

  // No iterations: the batch summed, unchanged; no transfers: only the decay.
  // The typed setter refuses a negative count; the model takes one stored another way as 0.
  EXPECT_THROW(amlParams(3, 0.5, -2), std::invalid_argument);
  for (int iterations : {0, -2}) {
    PlainModelHyperParams hp = amlParams(3, 0.5);
    hp.setInt("amlIterations", iterations);
    auto none = amlWith(csv, hp);
    none->fit({risks({{1, 0, 0}, {0.5, 2, 0}, {0, 0, 1}})});
    ASSERT_EQ((std::vector<int>{1, 3, 1}), none->risks.getShape());
    EXPECT_EQ((std::vector<double>{1.5, 2, 1}), none->risks.getFlattened());
  }
  auto isolated = std::make_shared<AmlPlain>();
  isolated->init(amlParams(2, 0.25, 2), {}, {});
  isolated->fit({risks({{1, 2}})});
  // A delta other than 0.5 shows which factor is the decay: the risk keeps 1 - delta, so two
  // iterations leave 0.75 * 0.75 = 0.5625 of it.
  EXPECT_EQ((std::vector<double>{0.5625, 1.125}), isolated->risks.getFlattened());
  EXPECT_THROW(isolated->predict({risks({{1, 2}})}), std::runtime_error);
}

TEST(AmlPlainTest, ReadsTransfersAndRefusesBadFilesAndParameters)
{
  auto m = amlWith("2.9, 1.2, 10.7\n2,1,4\n0,1,3\n", amlParams(5));
  // Account ids are cut to whole numbers, 2.9 to 2 and 1.2 to 1. The second row therefore names
  // the same pair as the first and replaces its amount; adding them would give 14.
  EXPECT_EQ((AmlPlain::Transactions{{0, {{1, 3}}}, {2, {{1, 4}}}}), m->transactions);
  std::ostringstream printed;
  m->debugPrint("", VERBOSITY_REGULAR, printed);
  EXPECT_NE(std::string::npos, printed.str().find("2\t\t1\t\t4\n")) << printed.str();

  const std::string invalidData = "AmlPlain::readTransactions - invalid transaction data. ";
  const std::string invalidCsv = "AmlPlain::readTransactions - invalid transaction CSV file. Expecting file with 3 "
                                 "columns (source account ID, destination account ID, amount).";
  struct Case
  {
    std::string csv, name, expected;
  };
  // With 5 accounts the ids run from 0 to 4, so 5 is already out of range. The amount 1e10 and the
  // id -3e9 do not fit a 32-bit integer, and the messages show them as read. The extension is
  // compared case-sensitively, so .CSV is refused too.
  const std::vector<Case> cases = {
      {"0,1\n", "t.csv", invalidCsv},
      {"0,1,2,3\n", "t.csv", invalidCsv},
      {"0,1,2\n", "t.CSV", "AmlPlain::doInit - a non CSV file was given. This is not supported. Given file type: .CSV"},
      {"0,1,2\n", "t.txt", "AmlPlain::doInit - a non CSV file was given. This is not supported. Given file type: .txt"},
      {"3,5,100\n", "t.csv", invalidData + "Source account ID: 3. Destination account ID: 5. Amount: 100"},
      {"1,2,-1\n", "t.csv", invalidData + "Source account ID: 1. Destination account ID: 2. Amount: -1"},
      {"1,2,1e10\n", "t.csv", invalidData + "Source account ID: 1. Destination account ID: 2. Amount: 1e+10"},
      {"-3e9,2,1\n", "t.csv", invalidData + "Source account ID: -3e+09. Destination account ID: 2. Amount: 1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, initError(c.csv, amlParams(5), c.name)) << c.csv;
  // A cell is one number as a whole, not the number its text begins with.
  try {
    // initError cannot serve here, since a malformed cell raises std::runtime_error rather than
    // std::invalid_argument.
    amlWith("0,1,1.5abc\n", amlParams(5));
    ADD_FAILURE() << "1.5abc was read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("parseCsvLine(vector<double>, istream, delimiter) failed: Can't parse \"1.5abc\" to a "
                 "double.: it is not wholly a decimal number",
                 e.what());
  }

  // The typed setter refuses a delta outside [0, 1]; the model refuses one stored another way.
  PlainModelHyperParams wide = amlParams(5);
  wide.setDouble("amlDelta", 1.5);
  EXPECT_EQ("AmlPlain::doInit - Invalid delta. Supported range is [0,1]. Given delta: 1.500000",
            initError("", wide));
  EXPECT_THROW(amlParams(5, 1.5), std::invalid_argument);
  // NaN does not even reach the model: the parameter refuses it.
  EXPECT_THROW(amlParams(5, NAN), std::invalid_argument);
  // The setter takes 0 accounts without complaint, so this refusal comes from the model.
  EXPECT_EQ("AmlPlain::doInit - Invalid numAccounts. Given numAccounts: 0", initError("", amlParams(0)));
  // Each stream is valid by itself; it is their number that is refused.
  auto twoFiles = std::make_shared<AmlPlain>();
  EXPECT_THROW(twoFiles->init(amlParams(5),
                              {std::make_shared<std::istringstream>("0,1,2\n"),
                               std::make_shared<std::istringstream>("0,1,2\n")},
                              {"a.csv", "b.csv"}),
               std::invalid_argument);
  // Both ends of the range are allowed.
  for (double delta : {0.0, 1.0})
    EXPECT_EQ("", initError("0,1,2\n", amlParams(5, delta)));
  AmlPlain noFile;
  noFile.init(amlParams(5), {}, {});
  EXPECT_TRUE(noFile.transactions.empty());
  // The sample count is left open as -1 in the last dimension, matching the layout that risks
  // builds.
  EXPECT_EQ((std::vector<int>{1, 5, -1}), noFile.getInputsPlainTensorMetadata()[0].getShape());
}

TEST(AmlPlainTest, IsTheLastFamilyDiscoveryTries)
{
  EXPECT_EQ("AmlPlain", PlainModel::getAllModelTypes().back()->getClassName());
  const auto found = PlainModel::create(amlParams(4), {std::make_shared<std::istringstream>("0,1,5\n")}, {"t.csv"});
  // The cast to a reference throws std::bad_cast if another family took the files, so the test
  // would not pass by accident.
  EXPECT_EQ((AmlPlain::Transactions{{0, {{1, 5}}}}), dynamic_cast<const AmlPlain&>(*found).transactions);
}
