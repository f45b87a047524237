/*
 * Checks the encoder that cuts an input table down to the columns the trees split on and maps
 * their values into the features' ranges. Each test builds a fixture in which a plain ensemble is
 * encoded into a model, and the model hands out the encoder. The plain ensemble's features manager
 * serves as the reference for the mapping. Saved encoders are then loaded back, whole, cut short
 * or with single bytes patched, to see that a refused load changes nothing.
 */
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/ai/decision_tree/XGBoost.h"
#include "norvanta/ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"

#include "ai/decision_tree/TreeFixtures.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>

using namespace norvanta;
using testutil::streamOf;

namespace {

constexpr int SLOTS = 8;

// Two stumps on features 4 and 1 of 6, with feature ranges so that mapping shows.
struct Fixture
{
  // The order of the members matters: he is created from the requirements of profile, and model
  // and encoder are built on he, so it has to outlive them.
  HeProfile profile = HeProfile::createForTest(HeConfigRequirement::insecure(SLOTS, 30, 40, 10),
                                               TTShape({SLOTS, 1}), "DEFAULT", 0, false, false, NONE,
                                               "Mockup_Mockup");
  std::shared_ptr<HeContext> he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  std::shared_ptr<XGBoostPlain> plain = std::make_shared<XGBoostPlain>();
  std::shared_ptr<XGBoost> model;
  std::shared_ptr<XGBoostIoEncoderImpl> encoder;

  Fixture()
  {
    std::string trees;
    // Feature 4 comes first so that the order of the trees differs from the ascending order in
    // which the encoder keeps its columns.
    for (int f : {4, 1})
      trees += std::string(trees.empty() ? "" : ",") + R"({"left_children": [1, -1, -1], "right_children": [2, -1, -1],
          "split_indices": [)" + std::to_string(f) + R"(, 0, 0], "split_conditions": [5.0, -1, 1],
          "tree_param": {"num_feature": "6"}})";
    PlainModelHyperParams hp;
    hp.setFeatureRanges(std::vector<std::pair<double, double>>(6, {0.0, 10.0}));
    plain->init(hp, streamOf(R"({"learner": {"gradient_booster": {"model": {"tree_info": [0, 0], "trees": [)" +
                             trees + "]}}}}"),
                {"m.json"});
    model = std::make_shared<XGBoost>(*he, nullptr);
    model->encode(*plain, profile);
    encoder = std::dynamic_pointer_cast<XGBoostIoEncoderImpl>(model->createIoEncoderImpl());
  }
};

std::shared_ptr<const DoubleTensor> table()
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 6});
  // The twelve values differ from each other and end at 1.3 * 5 + 1 = 7.5, inside the range 0 to
  // 10, so a column taken by mistake shows.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 6; ++c)
      x->at(r, c) = 1.3 * c + r;
  return x;
}

void expectMapped(const XGBoostIoEncoderImpl& encoder, const DTreeFeaturesManager& manager)
{
  const auto x = table();
  const auto y = encoder.preprocess({x}, false).at(0);
  ASSERT_EQ((std::vector<int>{2, 2}), y->getShape());
  for (int r = 0; r < 2; ++r) {
    // Output column 0 holds feature 1 and column 1 feature 4, but the manager is asked by the
    // original index. The inequality below rules out a mapping that does nothing.
    EXPECT_DOUBLE_EQ(manager.mapFeatureValue(x->at(r, 1), 1), y->at(r, 0));
    EXPECT_DOUBLE_EQ(manager.mapFeatureValue(x->at(r, 4), 4), y->at(r, 1));
    EXPECT_NE(x->at(r, 4), y->at(r, 1));
  }
}

} // namespace

TEST(XGBoostIoEncoderImplTest, KeepsUsedColumnsMappedOrAsTheyAre)
{
  Fixture f;
  EXPECT_EQ((std::set<int>{1, 4}), f.encoder->getUsedFeatures());
  expectMapped(*f.encoder, *f.plain->getFeaturesManager());
  const auto x = table();
  // With true the values are kept unmapped; the columns are still selected.
  const auto kept = f.encoder->preprocess({x}, true).at(0);
  EXPECT_DOUBLE_EQ(x->at(1, 1), kept->at(1, 0));
  EXPECT_DOUBLE_EQ(x->at(1, 4), kept->at(1, 1));
  // Four columns end at feature 3, so the used feature 4 fails the check.
  auto narrow = std::make_shared<const DoubleTensor>(std::vector<int>{2, 4});
  EXPECT_EQ("feature < origInput->getDimSize(1)", testutil::assertionOf([&] { f.encoder->preprocess({narrow}, true); }));
}

TEST(XGBoostIoEncoderImplTest, ALoadedEncoderMapsAsBefore)
{
  Fixture f;
  std::stringstream s;
  f.encoder->save(s);
  auto loaded = Saveable::loadAndVerifyClass<XGBoostIoEncoderImpl>(*f.he, s, "XGBoostIoEncoderImpl");
  EXPECT_EQ(f.encoder->getUsedFeatures(), loaded->getUsedFeatures());
  expectMapped(*loaded, *f.plain->getFeaturesManager());

  // A cut stream is refused and leaves the encoder as it was.
  std::stringstream full;
  f.encoder->save(full);
  const std::string text = full.str();
  // Only the last 4 bytes are missing, so much has been read by the time load fails.
  std::stringstream cut(text.substr(0, text.size() - 4));
  EXPECT_THROW(loaded->load(cut), std::runtime_error);
  expectMapped(*loaded, *f.plain->getFeaturesManager());

  // Without a manager an empty one is saved, in the same form.
  XGBoostIoEncoderImpl bare(*f.he);
  std::stringstream b;
  bare.save(b);
  XGBoostIoEncoderImpl back(*f.he);
  back.load(b);
  ASSERT_TRUE(back.getFeaturesManager());
  EXPECT_FALSE(back.getFeaturesManager()->getStoreThresholds());
}

TEST(XGBoostIoEncoderImplTest, AUsedFeatureOutsideTheModelsFeaturesIsRefusedAndChangesNothing)
{
  Fixture f;
  std::stringstream s;
  f.encoder->save(s);
  const std::string saved = s.str();
  // The used features {1, 4} as saved: their count, then each index.
  std::string used(8, '\0');
  // The count takes 8 bytes, low byte first, and each index 4, so the second index, 4, starts at
  // offset 12. The explicit length keeps the zero bytes of the literal.
  used[0] = 2;
  used += std::string("\x01\0\0\0\x04\0\0\0", 8);
  const size_t at = saved.find(used);
  ASSERT_NE(std::string::npos, at);
  // A second match would leave it unclear which bytes the patches below hit.
  ASSERT_EQ(std::string::npos, saved.find(used, at + 1));

  auto loaded = Saveable::loadAndVerifyClass<XGBoostIoEncoderImpl>(*f.he, s, "XGBoostIoEncoderImpl");
  // The model has features 0 to 5, so 6 is the first index too high and -1 the first too low.
  for (int32_t bad : {-1, INT32_MIN, 6, 1000}) {
    SCOPED_TRACE(bad);
    std::string mutated = saved;
    std::memcpy(&mutated[at + 12], &bad, 4);
    std::stringstream in(mutated);
    EXPECT_THROW(loaded->load(in), std::runtime_error);
    EXPECT_EQ(f.encoder->getUsedFeatures(), loaded->getUsedFeatures());
    expectMapped(*loaded, *f.plain->getFeaturesManager());
    // The first load has used up its stream, so the general load gets a fresh one.
    std::stringstream again(mutated);
    EXPECT_THROW(Saveable::load(*f.he, again), std::runtime_error);
  }
  // The last feature of the model is still one of its features.
  std::string last = saved;
  const int32_t five = 5;
  std::memcpy(&last[at + 12], &five, 4);
  std::stringstream in(last);
  loaded->load(in);
  EXPECT_EQ((std::set<int>{1, 5}), loaded->getUsedFeatures());
}
