/*
 * Checks how an ensemble written by xgboost is read, refused and evaluated in plain, and how its
 * feature grid adapts to recorded samples. Most tests start from small JSON texts made by stumps,
 * vectorStump or boosted, change one spot with replaced, and look at either the predictions or the
 * refusal message. A model can be read from a stream or from a parsed JsonWrapper, and several
 * tests hold both ways to the same result. The last tests record samples first and then run the
 * steps of compile, collecting the warnings.
 */
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/DTreePlainHist.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/Warnings.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include "ai/decision_tree/TreeFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;
using testutil::readTreeFixture;
using testutil::replaced;
using testutil::streamOf;

namespace {

// The name counts for its extension: init takes "m.json" and refuses "m.JSON", though the text is
// the same.
std::shared_ptr<XGBoostPlain> fromText(const std::string& text, const std::string& name = "m.json")
{
  auto model = std::make_shared<XGBoostPlain>();
  model->init(PlainModelHyperParams(), streamOf(text), {name});
  return model;
}

// Turns the outcome into text, the exception's message or "accepted", so that a broken file read
// without complaint fails the caller's search and is printed as such.
std::string refusal(const std::string& text, const std::string& name = "m.json")
{
  try {
    fromText(text, name);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "accepted";
}

// One tree per entry: a stump on feature 0 at 0.5 with leaves -v and v.
std::string stumps(const std::vector<int>& classes)
{
  // Node 0 is the root and nodes 1 and 2 are leaves, marked by children of -1, whose values stand
  // in "split_conditions". The third entry, for example, gives leaves -3 and 3. Classes are joined
  // without a space, "[0,1]", but node arrays with one, "[0, 0, 0]"; the tests search for exactly
  // these texts, and replaced throws where one is not found.
  std::string trees, info;
  for (size_t k = 0; k < classes.size(); ++k) {
    const std::string v = std::to_string(k + 1);
    trees += std::string(k ? "," : "") + R"({"left_children": [1, -1, -1], "right_children": [2, -1, -1],
        "split_indices": [0, 0, 0], "split_conditions": [0.5, -)" + v + ", " + v +
             R"(], "tree_param": {"num_feature": "2"}})";
    info += std::string(k ? "," : "") + std::to_string(classes[k]);
  }
  return R"({"learner": {"gradient_booster": {"model": {"trees": [)" + trees + R"(], "tree_info": [)" +
         info + "]}}}}";
}

std::shared_ptr<DoubleTensor> twoSamples()
{
  // Row 0 goes left in the stumps at 0.5 and row 1 goes right, so one prediction shows both
  // leaves. No stump splits on feature 1.
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 2});
  x->at(0, 0) = 0.2;
  x->at(1, 0) = 0.5; // equal to the threshold: right
  return x;
}

} // namespace

TEST(XGBoostPlainTest, DiscoveryFindsTheEnsembleFile)
{
  const std::string text = readTreeFixture("xgboost.json");
  // No class is named here: create has to pick XGBoostPlain from the content of the file.
  const auto model = PlainModel::create(PlainModelHyperParams(), streamOf(text), {"m.json"});
  EXPECT_EQ("XGBoostPlain", model->getClassName());
  const auto& plain = dynamic_cast<const XGBoostPlain&>(*model);
  // The outer index of getTrees is the class, so this counts two classes, not two trees.
  EXPECT_EQ(2u, plain.getTrees().size());
  EXPECT_EQ((std::set<int>{3, 7, 12}), plain.getUsedFeatures());
  EXPECT_EQ(9, plain.getNumInternalNodes());
  EXPECT_EQ(13, plain.getNumFeatures());
}

TEST(XGBoostPlainTest, SumsPerClassOfABareEnsemble)
{
  // The six trees have leaves of size 1 to 6 and go round the classes. Class 0 sums trees 1 and 4
  // to -5 on the left, class 2 trees 3 and 6 to -9, and class 1 trees 2 and 5 to 7 on the right.
  const auto three = fromText(stumps({0, 1, 2, 0, 1, 2}));
  const auto out = three->predict({twoSamples()}).at(0);
  ASSERT_EQ((std::vector<int>{2, 3}), out->getShape());
  EXPECT_DOUBLE_EQ(-5, out->at(0, 0));
  EXPECT_DOUBLE_EQ(-9, out->at(0, 2));
  EXPECT_DOUBLE_EQ(7, out->at(1, 1));
  // The highest class sets the number of outputs where the file gives no "num_class", so class 1
  // keeps a column of zeros between 0 and 2.
  const auto gap = fromText(stumps({0, 2}))->predict({twoSamples()}).at(0);
  EXPECT_DOUBLE_EQ(0, gap->at(0, 1));
  EXPECT_DOUBLE_EQ(0, gap->at(1, 1));
  EXPECT_DOUBLE_EQ(2, gap->at(1, 2));
}

TEST(XGBoostPlainTest, SharedThresholdsGetCodes)
{
  PlainModelHyperParams hp;
  hp.setNumberOfCachedNodes(10);
  XGBoostPlain model;
  model.init(hp, streamOf(readTreeFixture("xgboost.json")), {"m.json"});
  // There is room for 10 codes, but the file has only 3 thresholds that get one.
  EXPECT_EQ(3u, model.getHist()->getCodes().size());
  EXPECT_EQ("N0", model.getTrees()[0][0]->getNodeCode(0)); // (3, 0.5), four nodes
}

TEST(XGBoostPlainTest, FitModeDescribesTrainingInputs)
{
  // The first input has a column for each of the 5 features set, the second a single column. The
  // -1 leaves the number of rows open.
  const auto shapes = testutil::fitModeEnsemble()->getInputsPlainTensorMetadata();
  EXPECT_EQ((std::vector<int>{-1, 5, 1}), shapes.at(0).getShape());
  EXPECT_EQ((std::vector<int>{-1, 1, 1}), shapes.at(1).getShape());
  // The encrypted model it then hands out is tested with the training, a layer above.
}

TEST(XGBoostPlainTest, BrokenFilesAreRefusedBeforeAnyTreeIsAdded)
{
  // Since replaced changes only the first match, most cases break tree 0. The case of
  // "num_feature" includes the closing bracket of the list in its pattern, which moves the match
  // to tree 1. A child index of 0 is refused because no node may lead back to the root.
  const std::string good = stumps({0, 1});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {replaced(good, "\"tree_info\": [0,1]", "\"tree_info\": [0]"), "\"tree_info\" has 1 entries for 2 trees"},
      {replaced(good, "\"tree_info\": [0,1]", "\"tree_info\": [0,-1]"), "tree 1: class -1 is outside [0, 10000)"},
      {replaced(good, "[1, -1, -1]", "[0, -1, -1]"), "tree 0, node 0: child 0 is outside (0, 3)"},
      {replaced(good, "\"split_indices\": [0, 0, 0]", "\"split_indices\": [9, 0, 0]"), "tree 0, node 0: feature 9 is outside [0, 2)"},
      {replaced(good, "[1, -1, -1]", "[1, -1]"), "tree 0: node arrays of different lengths"},
      {replaced(good, "\"num_feature\": \"2\"}}]", "\"num_feature\": \"3\"}}]"), "tree 1: \"num_feature\" 3 differs"},
      {R"({"learner": {"gradient_booster": {"model": {"trees": [], "tree_info": []}}}})", "holds no tree"},
      {replaced(good, "\"split_indices\": [0, 0, 0]", "\"default_left\": [2, 0, 0], \"split_indices\": [0, 0, 0]"),
       "tree 0, node 0: \"default_left\" is 2, not 0 or 1"},
      {replaced(good, "\"split_indices\": [0, 0, 0]", "\"default_left\": [0, 0], \"split_indices\": [0, 0, 0]"),
       "tree 0: \"default_left\" has 2 entries for 3 nodes"},
  };
  // The expected text is only a part of the message, so the message may say more; on failure it is
  // printed whole.
  for (const auto& c : cases)
    EXPECT_NE(std::string::npos, refusal(c.first).find(c.second)) << refusal(c.first);
  EXPECT_NE(std::string::npos, refusal(good, "m.JSON").find("expecting JSON file/stream, .JSON given"));
  PlainModelHyperParams hp;
  // The typed setter refuses 0; the model refuses it too where it comes another way.
  hp.setInt("featuresBinSize", 0);
  XGBoostPlain model;
  try {
    model.init(hp, streamOf(good), {"m.json"});
    FAIL();
  } catch (const std::invalid_argument& e) {
    // Here the whole message is compared, not just a part of it.
    EXPECT_STREQ("XGBoost requires featuresBinSize to be a positive number, while it is set to 0", e.what());
  }
}

TEST(XGBoostPlainTest, BaseScoreIsAddedInTheMarginSpaceOfTheObjective)
{
  // Class 0 has two trees and the others one each, so a base score added once a tree instead of
  // once a class would show in column 0.
  const std::string bare = stumps({0, 1, 2, 0});
  // The sums without any base score; each accepted case must differ from them by its shift alone.
  const auto ref = fromText(bare)->predict({twoSamples()}).at(0);
  // A logistic base score is a probability and enters the sum as its logit: 0.9 becomes ln 9,
  // about 2.197, and 0.5 becomes 0. This is also why 3.0 is refused for that objective, while
  // squared error adds it as it is.
  const double logit09 = std::log(0.9 / 0.1);
  struct Case
  {
    // Members put at the start of the "learner" object, ahead of the trees.
    std::string learner;
    std::vector<double> shift; // one for all classes, or one per class
    std::string refusal;
  };
  // A list of base scores must reach every class that has a tree: two entries do not serve tree 2,
  // which is of class 2. For "multi:softprob" the entries are added unchanged, without a logit.
  const std::vector<Case> cases = {
      {R"("objective": {"name": "reg:squarederror"}, "learner_model_param": {"base_score": "5E-1"})", {0.5}, ""},
      {R"("objective": {"name": "reg:squarederror"}, "learner_model_param": {"base_score": "0.9"})", {0.9}, ""},
      {R"("objective": {"name": "reg:squarederror"}, "learner_model_param": {"base_score": "3.0"})", {3.0}, ""},
      {R"("objective": {"name": "multi:softprob"}, "learner_model_param": {"base_score": "5E-1"})", {0.5}, ""},
      {R"("objective": {"name": "binary:logistic"}, "learner_model_param": {"base_score": "5E-1"})", {0}, ""},
      {R"("objective": {"name": "binary:logistic"}, "learner_model_param": {"base_score": "0.9"})", {logit09}, ""},
      {R"("objective": {"name": "binary:logistic"})", {0}, ""}, // xgboost's default 0.5
      {R"("objective": {"name": "multi:softprob"}, "learner_model_param": {"base_score": "[1E-1,2E-1,3]"})",
       {0.1, 0.2, 3}, ""},
      {R"("objective": {"name": "multi:softprob"}, "learner_model_param": {"base_score": "[1E-1,2E-1]"})", {},
       "tree 2 is of class 2, but the base score has 2 entries"},
      {R"("objective": {"name": "multi:softprob"}, "learner_model_param": {"base_score": "[1E-1,]"})", {},
       "is not a finite number or a list of them"},
      {R"("objective": {"name": "binary:logistic"}, "learner_model_param": {"base_score": "3.0"})", {},
       "base score 3.000000 of the objective \"binary:logistic\" is outside (0, 1)"},
      {R"("objective": {"name": "reg:gamma"}, "learner_model_param": {"base_score": "1"})", {},
       "the objective \"reg:gamma\" is not supported"},
      {R"("objective": {"name": "reg:squarederror"}, "learner_model_param": {"base_score": "inf"})", {},
       "the base score \"inf\" is not a finite number or a list of them"},
      {R"("objective": {}, "learner_model_param": {"base_score": "1"})", {}, "objective has no name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.learner);
    const std::string text = replaced(bare, R"({"learner": {)", R"({"learner": {)" + c.learner + ", ");
    // A case that expects a message ends here, since there is no model to predict with.
    if (!c.refusal.empty()) {
      EXPECT_NE(std::string::npos, refusal(text).find(c.refusal)) << refusal(text);
      continue;
    }
    const auto out = fromText(text)->predict({twoSamples()}).at(0);
    // A single shift counts for all three classes, otherwise class k takes entry k.
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(ref->at(r, k) + c.shift[c.shift.size() == 1 ? 0 : static_cast<size_t>(k)],
                    out->at(r, k), 1e-12)
            << r << "," << k;
  }
}

// "num_class", "tree_info" and "base_score" as xgboost reads them: it has num_class
// outputs and refuses a tree of another class (7 in a binary model), reads classes as
// JSON integers only, and reads neither "0x10" nor "0.5abc" as a base score. What it
// would read otherwise, or not at all, is refused.
TEST(XGBoostPlainTest, TheLearnersFieldsAreReadAsXgboostReadsThem)
{
  // Puts the parameters into a "learner_model_param" object ahead of the booster.
  const auto withParams = [](const std::vector<int>& classes, const std::string& params) {
    return replaced(stumps(classes), R"({"learner": {)",
                    R"({"learner": {"learner_model_param": {)" + params + "}, ");
  };
  // The same question as refusal asks, but put to the other way in: the text is parsed into a
  // JsonWrapper first. A refusal has to carry the same message on both ways.
  const auto documentRefusal = [](const std::string& text) -> std::string {
    try {
      JsonWrapper json;
      json.load(text);
      XGBoostPlain().initFromJsonWrapper(PlainModelHyperParams(), json);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "accepted";
  };
  // With "num_class" 3 there are three outputs although no tree is of class 2.
  EXPECT_EQ(3u, fromText(withParams({0, 1}, R"("num_class": "3")"))->getTrees().size());
  // A "num_class" of 0 stands for a single output, so class 0 is the only one allowed and class 7
  // below is refused.
  EXPECT_EQ(1u, fromText(withParams({0, 0}, R"("num_class": "0")"))->getTrees().size());
  const std::string numClass = "not a whole decimal number of classes in [0, 10000)";
  const std::string notANumber = "is not a finite number or a list of them";
  // The classes run from 0 to one below "num_class", so class 3 of 3 is the first refused. Base
  // scores are held to a strict form: a leading plus or blank, trailing letters, or a blank inside
  // a list is enough for a refusal.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {withParams({0, 7}, R"("num_class": "0")"),
       "tree 1: class 7 is outside [0, 1), the classes of \"num_class\" 0"},
      {withParams({0, 1}, R"("num_class": "1")"), "tree 1: class 1 is outside [0, 1)"},
      {withParams({0, 3}, R"("num_class": "3")"), "tree 1: class 3 is outside [0, 3)"},
      {withParams({0, 1}, R"("num_class": "0x3")"), numClass},
      {withParams({0, 1}, R"("num_class": "-1")"), numClass},
      {withParams({0, 1}, R"("num_class": "")"), numClass},
      {withParams({0, 1}, R"("num_class": "99999")"), numClass},
      {replaced(stumps({0, 1}), "[0,1]", "[0,1.0]"),
       "tree 1: its class, entry 1 of \"tree_info\", is not written as a JSON integer"},
      {withParams({0}, R"("base_score": "0x10")"), notANumber},
      {withParams({0}, R"("base_score": "5E-1abc")"), notANumber},
      {withParams({0}, R"("base_score": "+5E-1")"), notANumber},
      {withParams({0}, R"("base_score": " 5E-1")"), notANumber},
      {withParams({0}, R"("base_score": "[5E-1, 2E-1]")"), notANumber},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    EXPECT_NE(std::string::npos, refusal(text).find(message)) << refusal(text);
    EXPECT_NE(std::string::npos, documentRefusal(text).find(message)) << documentRefusal(text);
  }
  // A class or a threshold as a string: xgboost reads neither, and "0x1" is no number.
  EXPECT_NE(std::string::npos,
            refusal(replaced(stumps({0, 1}), "[0,1]", R"([0,"0x1"])"))
                .find("entry 1 of \"tree_info\" is not a number"));
  // Even a plain decimal string is refused as a class. A threshold is treated otherwise: "0.5" in
  // quotes is accepted in the next test, and only the hexadecimal form below is not.
  EXPECT_NE(std::string::npos,
            refusal(replaced(stumps({0, 1}), "[0,1]", R"([0,"1"])"))
                .find("entry 1 of \"tree_info\" is not a number"));
  EXPECT_NE(std::string::npos, refusal(replaced(stumps({0}), "[0.5, -1, 1]", R"(["0x1p-1", -1, 1])"))
                                   .find("entry 0 of \"split_conditions\" is not a number"));
}

// Accepted texts are read both ways and compared tree by tree and node by node; refused ones must
// give the same message both ways. A change to one reader that the other lacks shows up here.
TEST(XGBoostPlainTest, TheStreamAndTheParsedDocumentAreReadAlike)
{
  const auto fromDocument = [](const std::string& text) {
    JsonWrapper json;
    json.load(text);
    auto model = std::make_shared<XGBoostPlain>();
    model->initFromJsonWrapper(PlainModelHyperParams(), json);
    return model;
  };
  const auto documentRefusal = [&](const std::string& text) -> std::string {
    try {
      fromDocument(text);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "accepted";
  };
  // Two trees in two classes, the unchanged text that the cases below are made from.
  const std::string good = stumps({0, 1});
  // Numbers may be strings; of repeated keys the first counts; other keys are skipped.
  const std::vector<std::string> accepted = {
      good,
      readTreeFixture("xgboost_multi_softprob.json"),
      readTreeFixture("defaults/early_stopping.json"),
      replaced(good, "[0.5, -1, 1]", R"(["0.5", "-1", 1])"),
      replaced(good, R"("left_children": [1, -1, -1],)",
               R"("left_children": [1, -1, -1], "left_children": [5], "extra": [[1], {"a": null}],)"),
      replaced(good, R"("tree_info": [0,1])", R"("tree_info": [0,1], "tree_info": [3])"),
      replaced(good, "\"split_indices\": [0, 0, 0]", "\"default_left\": [1, 0, 0], \"split_indices\": [0, 0, 0]"),
  };
  // The checks after this loop pick entries of the list by position (2, 3 and the last), so a new
  // entry has to keep those places.
  for (const std::string& text : accepted) {
    const auto a = fromText(text);
    const auto b = fromDocument(text);
    // The sizes are asserted, not just expected, because the loops below index b by the sizes of
    // a.
    ASSERT_EQ(a->getTrees().size(), b->getTrees().size());
    for (size_t c = 0; c < a->getTrees().size(); ++c) {
      ASSERT_EQ(a->getTrees()[c].size(), b->getTrees()[c].size());
      for (size_t i = 0; i < a->getTrees()[c].size(); ++i) {
        const DTreePlain& x = *a->getTrees()[c][i];
        const DTreePlain& y = *b->getTrees()[c][i];
        EXPECT_EQ(x.getLeftChildren(), y.getLeftChildren());
        EXPECT_EQ(x.getRightChildren(), y.getRightChildren());
        EXPECT_EQ(x.getSplitIndices(), y.getSplitIndices());
        EXPECT_EQ(x.getSplitConditions(), y.getSplitConditions());
        EXPECT_EQ(x.getNumFeatures(), y.getNumFeatures());
        // The direction of missing values is asked node by node, leaves included.
        for (int k = 0; k < x.getNumNodes(); ++k)
          EXPECT_EQ(x.sendsMissingLeft(k), y.sendsMissingLeft(k)) << k;
      }
    }
  }
  // Early stopping: the rounds up to "best_iteration" 30, of 34.
  EXPECT_EQ(31u, fromDocument(accepted[2])->getTrees().at(0).size());
  // The quoted "0.5" and "-1" arrive as numbers beside the unquoted 1.
  EXPECT_EQ((std::vector<double>{0.5, -1, 1}),
            fromText(accepted[3])->getTrees()[0][0]->getSplitConditions());
  EXPECT_TRUE(fromText(accepted.back())->getTrees()[0][0]->sendsMissingLeft(0));
  // Where the file has no "default_left", a missing value goes right.
  EXPECT_FALSE(fromText(good)->getTrees()[0][0]->sendsMissingLeft(0));
  // Strings are taken only if they hold a finite number, so "nan" is refused at entry 1. Node
  // indices must be whole and fit 32 bits: 1e10 is whole but above 2147483647.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {replaced(good, "[0.5, -1, 1]", R"([0.5, "x", 1])"), "tree 0: entry 1 of \"split_conditions\" is not a number"},
      {replaced(good, "[0.5, -1, 1]", R"([0.5, [1], 1])"), "tree 0: entry 1 of \"split_conditions\" is not a number"},
      {replaced(good, "[0.5, -1, 1]", R"([0.5, null, 1])"), "tree 0: entry 1 of \"split_conditions\" is not a number"},
      {replaced(good, "[0.5, -1, 1]", R"([0.5, "nan", "1e999"])"), "tree 0: entry 1 of \"split_conditions\" is not a number"},
      {replaced(good, "[1, -1, -1]", "[1.5, -1, -1]"),
       "tree 0: an entry of \"left_children\" is 1.5, not an integer of 32 bits"},
      {replaced(good, "[1, -1, -1]", "[1e10, -1, -1]"), "is 10000000000, not an integer of 32 bits"},
      {replaced(good, R"("tree_info": [0,1])", R"("tree_info": [0,0.5])"), "tree 1: the class is 0.5, not an integer"},
      {replaced(good, R"("left_children": [1, -1, -1],)", ""), "tree 0: the array \"left_children\" is missing"},
      {replaced(good, R"({"num_feature": "2"})", R"({"num_feature": "two"})"), "\"num_feature\" is missing or not a number"},
      {replaced(good, R"("trees": [)", R"("forest": [)"),
       "XGBoostPlain: the file has no list of the trees at learner.gradient_booster.model.trees"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_NE(std::string::npos, refusal(text).find(message)) << refusal(text);
    EXPECT_NE(std::string::npos, documentRefusal(text).find(message)) << documentRefusal(text);
  }
  // The first 40 characters end inside the key "model". Only the stream is tried, since a document
  // has to be parsed before it can be handed over at all.
  EXPECT_NE(std::string::npos, refusal(good.substr(0, 40)).find("XGBoostPlain: the model file is not JSON at byte"))
      << refusal(good.substr(0, 40));
}

namespace {

// A stump on feature 0 at 0.5 whose leaves hold two values each: per node (xgboost 2.x)
// or per leaf, the leaf's right child being its index (3.x). Leaf values: left (-1, -2),
// right (1, 2).
std::string vectorStump(bool perLeaf, const std::string& params, const std::string& extra = "")
{
  // With two values a node, node k's values start at entry 2k of "base_weights": node 1 has
  // entries 2 and 3, (-1, -2). In the form per leaf, the right child of a leaf picks its pair in
  // "leaf_weights": node 2 holds 1 and so gets entries 2 and 3, (1, 2). The left child is -1 in
  // both forms, and that is what marks a leaf in either.
  const std::string weights = perLeaf ? R"("right_children": [2, 0, 1], "leaf_weights": [-1, -2, 1, 2],
        "base_weights": [0, 0, -1, -2, 1, 2], "split_conditions": [0.5, 1e-45, 1e-45])"
                                      : R"("right_children": [2, -1, -1], "base_weights": [0, 0, -1, -2, 1, 2],
        "split_conditions": [0.5, NaN, NaN])";
  return R"({"learner": {"learner_model_param": {)" + params +
         R"(}, "gradient_booster": {"model": {"trees": [{"left_children": [1, -1, -1], )" + weights +
         R"(, "split_indices": [0, 0, 0], )" + extra +
         R"("tree_param": {"num_feature": "2", "size_leaf_vector": "2"}}], "tree_info": [0]}}}})";
}

} // namespace

// A tree of vector leaves is a tree a class (or target) with the same splits; targets
// are outputs as classes are; a class without trees predicts its base margin.
TEST(XGBoostPlainTest, VectorLeavesTargetsAndClassesWithoutTreesPredictAsXgboost)
{
  // The width of the expected rows also states the number of outputs. Row 0 takes the left leaves
  // and row 1 the right ones: two targets with leaves of size 1 and 2 and base scores 10 and 20
  // give (9, 18) and (11, 22).
  const auto expectRows = [](const XGBoostPlain& model, const std::vector<std::vector<double>>& rows) {
    const auto out = model.predict({twoSamples()}).at(0);
    ASSERT_EQ((std::vector<int>{2, static_cast<int>(rows[0].size())}), out->getShape());
    for (int r = 0; r < 2; ++r)
      for (size_t c = 0; c < rows[0].size(); ++c)
        EXPECT_DOUBLE_EQ(rows[static_cast<size_t>(r)][c], out->at(r, static_cast<int>(c))) << r << "," << c;
  };
  // Both ways of storing the leaves are crossed with classes and with targets; all four must
  // predict the same rows.
  for (bool perLeaf : {false, true})
    for (const std::string params : {R"("num_class": "2")", R"("num_class": "0", "num_target": "2")"}) {
      SCOPED_TRACE(params + (perLeaf ? ", per leaf" : ", per node"));
      const auto model = fromText(vectorStump(perLeaf, params));
      // The file holds one tree, but its leaves have two values, so it counts as one tree for each
      // of two outputs.
      EXPECT_EQ(2u, model->getTrees().size());
      expectRows(*model, {{-1, -2}, {1, 2}});
    }
  // Two targets of one tree each, and the base score of each added to its own.
  expectRows(*fromText(replaced(stumps({0, 1}), R"({"learner": {)",
                                R"({"learner": {"objective": {"name": "reg:squarederror"},
                                   "learner_model_param": {"num_target": "2", "base_score": "[1E1,2E1]"}, )")),
             {{9, 18}, {11, 22}});
  // Classes 0 and 2 of three without trees: their base scores, in the first column too.
  const auto gaps = fromText(replaced(stumps({1}), R"({"learner": {)",
                                      R"({"learner": {"objective": {"name": "multi:softprob"},
                                         "learner_model_param": {"num_class": "3", "base_score": "[1E-1,2E-1,3E-1]"}, )"));
  // Only class 1 has a tree, with leaves -1 and 1, so only its column moves: 0.2 - 1 = -0.8 and
  // 0.2 + 1 = 1.2.
  expectRows(*gaps, {{0.1, -0.8, 0.3}, {0.1, 1.2, 0.3}});
  // The number of features is known even though class 0, the first, has no tree to take it from.
  EXPECT_EQ(2, gaps->getNumFeatures());
  EXPECT_EQ(1, gaps->getNumInternalNodes());
}

TEST(XGBoostPlainTest, CategoricalSplitsAndUnreadableLeafVectorsAreRefusedByName)
{
  // Both a "split_type" of 1 and a filled "categories_nodes" lead to this message. It has to win
  // over the check of the thresholds, or the case with a NaN threshold would be reported as a bad
  // number.
  const std::string categorical = "categorical splits (\"split_type\" 1, from enable_categorical) are not supported";
  // The counts follow from the shape of the stump: 3 nodes of 2 values need 6 "base_weights", so 5
  // are refused. Four "leaf_weights" make 2 leaves, so leaf index 2 is one too high, and six
  // values would be a leaf more than the tree has. NaN is accepted as the threshold of a vector
  // leaf, which is not used, but not at the root.
  const std::vector<std::pair<std::string, std::string>> refused = {
      // As 3.x writes it, and as 1.x and 2.x do, with a bare NaN as the threshold.
      {replaced(stumps({0}), "\"split_indices\"", "\"split_type\": [1, 0, 0], \"split_indices\""),
       "tree 0, node 0: " + categorical},
      {replaced(replaced(stumps({0}), "[0.5, -1, 1]", "[NaN, -1, 1]"), "\"split_indices\"",
                "\"split_type\": [1, 0, 0], \"split_indices\""),
       "tree 0, node 0: " + categorical},
      {replaced(stumps({0}), "\"split_indices\"", "\"categories_nodes\": [0], \"split_indices\""),
       "tree 0, node 0: " + categorical},
      {vectorStump(false, R"("num_class": "3")"),
       "tree 0: its leaves hold 2 values (\"size_leaf_vector\"), for 3 outputs, the classes of \"num_class\" 3"},
      {replaced(vectorStump(false, R"("num_class": "2")"), "[0, 0, -1, -2, 1, 2]", "[0, 0, -1, -2, 1]"),
       "tree 0: \"base_weights\" has 5 entries for 3 nodes of 2 values"},
      {replaced(vectorStump(true, R"("num_class": "2")"), "[2, 0, 1]", "[2, 0, 2]"),
       "tree 0, node 2: leaf 2 is outside the 2 leaves of \"leaf_weights\""},
      {replaced(vectorStump(true, R"("num_class": "2")"), "[-1, -2, 1, 2]", "[-1, -2, 1, 2, 3, 4]"),
       "tree 0: \"leaf_weights\" has 6 entries for 2 leaves of 2 values"},
      {replaced(vectorStump(false, R"("num_class": "2")"), "\"size_leaf_vector\": \"2\"", "\"size_leaf_vector\": \"2.5\""),
       "\"size_leaf_vector\" is \"2.5\", not a whole number of values a leaf"},
      {replaced(vectorStump(false, R"("num_class": "2")"), "[0.5, NaN, NaN]", "[NaN, NaN, NaN]"),
       "tree 0: entry 0 of \"split_conditions\" is not a number"},
      {vectorStump(false, R"("num_class": "3", "num_target": "2")"),
       "\"num_class\" 3 and \"num_target\" 2 together"},
      {replaced(stumps({0, 2}), R"({"learner": {)", R"({"learner": {"learner_model_param": {"num_target": "2"}, )"),
       "tree 1: class 2 is outside [0, 2), the targets of \"num_target\" 2"},
      // A NaN where a leaf's value is: no number.
      {replaced(stumps({0}), "[0.5, -1, 1]", "[0.5, NaN, 1]"), "tree 0: entry 1 of \"split_conditions\" is not a number"},
  };
  for (const auto& [text, message] : refused)
    EXPECT_NE(std::string::npos, refusal(text).find(message)) << text << "\n" << refusal(text);
  // The word NaN is read as such outside strings only, and keeps the byte positions of
  // what follows it.
  const std::string named = replaced(stumps({0}), R"({"learner": {)",
                                     R"({"learner": {"feature_names": ["NaN", "a\"NaN", "NaN\\"], )");
  EXPECT_EQ(1u, fromText(named)->getTrees().size());
  // The wrong closing brace comes after the NaN, so the position reported for it depends on how
  // the NaN was treated.
  const std::string broken = replaced(replaced(stumps({0}), "[0.5, -1, 1]", "[0.5, NaN, 1]"), "\"tree_info\": [0]",
                                      "\"tree_info\": [0}");
  // The quoted "N" is three characters long, like NaN. The two messages carry a byte position and
  // can be equal only if reading NaN shifts nothing behind it.
  EXPECT_EQ(refusal(replaced(broken, "NaN", "\"N\"")), refusal(broken));
  EXPECT_NE(std::string::npos, refusal(broken).find("not JSON at byte"));
}

namespace {

// Two stumps of class 0 (leaves -1, 1 and -2, 2), as the booster named writes them:
// "gbtree" with the weights in its model (xgboost 3.x, trained with dropout), "dart"
// with its model under "gbtree" (before 3.0).
std::string boosted(const std::string& booster, const std::string& weights)
{
  // The head removed here opens two braces that the rest still closes, which is why the next line
  // drops the last two characters.
  const std::string model = replaced(stumps({0, 0}), R"({"learner": {"gradient_booster": )", "");
  const std::string inner = model.substr(0, model.size() - 2); // {"model": {...}}
  const std::string top = R"({"learner": {"gradient_booster": )";
  // For "dart" the weights stand beside "gbtree" in the booster object, not inside the model.
  if (booster == "dart")
    return top + R"({"gbtree": )" + inner + R"(, "name": "dart", "weight_drop": )" + weights +
           "}}}";
  // Here the weights go inside the model, next to "tree_info".
  const std::string weighted = replaced(inner, R"("tree_info": [0,0])",
                                        R"("tree_info": [0,0], "weight_drop": )" + weights);
  // The last brace of inner closes the booster object; it is taken off so that the name can be
  // added, and written again after it.
  return top + weighted.substr(0, weighted.size() - 1) + R"(, "name": ")" + booster + "\"}}}";
}

} // namespace

// A dart booster's trees, and a gbtree's trained with dropout, are each scaled by their
// "weight_drop" entry, as xgboost predicts them; a booster of no trees is refused by name.
TEST(XGBoostPlainTest, TreeWeightsScaleTheLeavesAndOtherBoostersAreRefusedByName)
{
  // Reads by way of a parsed document, to be held against fromText, which reads a stream.
  const auto fromDocument = [](const std::string& text) {
    JsonWrapper json;
    json.load(text);
    auto model = std::make_shared<XGBoostPlain>();
    model->initFromJsonWrapper(PlainModelHyperParams(), json);
    return model;
  };
  const auto documentRefusal = [&](const std::string& text) -> std::string {
    try {
      fromDocument(text);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "accepted";
  };
  for (const std::string booster : {"dart", "gbtree"}) {
    SCOPED_TRACE(booster);
    // The weights make each tree count the same: 0.5 * 1 and 0.25 * 2 are both 0.5, so the sums
    // are -1 and 1. Weights given to the wrong tree would make it 0.25 + 1 = 1.25, and weights
    // left out would make it 3.
    const std::string text = boosted(booster, "[0.5, 0.25]");
    for (const auto& model : {fromText(text), fromDocument(text)}) {
      const auto out = model->predict({twoSamples()}).at(0);
      EXPECT_DOUBLE_EQ(-0.5 - 0.5, out->at(0, 0));
      EXPECT_DOUBLE_EQ(0.5 + 0.5, out->at(1, 0));
    }
  }
  // Without weights a gbtree's trees count whole.
  const std::string unweighted =
      replaced(boosted("gbtree", "[0.5, 0.25]"), R"(, "weight_drop": [0.5, 0.25])", "");
  // The full leaves of the right side, 1 + 2.
  EXPECT_DOUBLE_EQ(3, fromText(unweighted)->predict({twoSamples()}).at(0)->at(1, 0));
  // This booster has weights but no list of trees. The message must name the booster and say what
  // to do, not merely report the list as missing.
  const std::string gblinear = R"({"learner": {"gradient_booster": {"model": {
      "boosted_rounds": 3, "weights": [0.5, -0.25, 1.0]}, "name": "gblinear"}}})";
  const std::string dart = boosted("dart", "[0.5, 0.25]");
  // The name of the booster and the place of its model must agree, so changing only the name is
  // refused in either direction, and so are two models or weights at a place that the booster does
  // not use. In the last case the product 1e10 * 1e300 exceeds the largest double, about 1.8e308,
  // and the message names the leaf.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {gblinear,
       "the model is a linear booster (gblinear): its margin is a weighted sum of the features, "
       "and it has no trees to read; train the trees with booster=\"gbtree\", or give the "
       "weights and the bias to a logistic regression (LogisticRegressionPlain reads them as "
       "\"coef_\" and \"intercept_\")"},
      {replaced(gblinear, "gblinear", "gbforest"),
       "the booster \"gbforest\" is not read; the boosters read are gbtree and dart"},
      {replaced(dart, R"(, "weight_drop": [0.5, 0.25])", ""),
       "the dart booster has no weight of its trees, learner.gradient_booster.weight_drop"},
      {boosted("dart", "[0.5]"), "learner.gradient_booster.weight_drop has 1 entries for 2 trees"},
      {boosted("gbtree", "[0.5, 0.25, 1]"),
       "learner.gradient_booster.model.weight_drop has 3 entries for 2 trees"},
      {boosted("dart", "[0.5, \"x\"]"),
       "entry 1 of learner.gradient_booster.weight_drop is not a number"},
      {replaced(dart, "\"dart\"", "\"gbtree\""),
       "the gbtree booster keeps its model under learner.gradient_booster.model, but the file has "
       "it under learner.gradient_booster.gbtree.model"},
      {replaced(boosted("gbtree", "[0.5, 0.25]"), "\"gbtree\"", "\"dart\""),
       "the dart booster keeps its model under learner.gradient_booster.gbtree.model, but the "
       "file has it under learner.gradient_booster.model"},
      {replaced(dart, R"("name": "dart")", R"("name": "dart", "model": {"trees": []})"),
       "the file holds two models"},
      {replaced(dart, R"("tree_info": [0,0])", R"("tree_info": [0,0], "weight_drop": [1, 1])"),
       "the file has weights of its trees at learner.gradient_booster.gbtree.model.weight_drop, "
       "where the dart booster keeps none (its own are learner.gradient_booster.weight_drop)"},
      {replaced(boosted("gbtree", "[1, 1e300]"), "[0.5, -2, 2]", "[0.5, -1e10, 1e10]"),
       "tree 1, node 1: the leaf value -10000000000.000000 times the tree's weight"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_NE(std::string::npos, refusal(text).find(message)) << text << "\n" << refusal(text);
    EXPECT_NE(std::string::npos, documentRefusal(text).find(message))
        << text << "\n"
        << documentRefusal(text);
  }
}

namespace {

// Stumps at 0.5 and 0.9 on feature 0: with the default ranges (0.5 to 0.9, 125 bins of
// 0.0032), the value 0.4995 lies in the lower threshold's bin and is binned to the right
// of it; 500 bins of 0.0008 (featuresScaleTarget 2000) are the coarsest that separate it.
std::shared_ptr<XGBoostPlain> twoStumps(const PlainModelHyperParams& hp)
{
  // The pattern includes the leaves -2 and 2, which only the second stump has, so the first keeps
  // its threshold of 0.5.
  const std::string text = replaced(stumps({0, 0}), "[0.5, -2, 2]", "[0.9, -2, 2]");
  auto model = std::make_shared<XGBoostPlain>();
  model->init(hp, streamOf(text), {"m.json"});
  return model;
}

// What one run of the compile steps left behind: the grid, the effort and the messages.
struct CompileOutcome
{
  // The model's featuresScaleTarget after the run, whether it was changed or not.
  double scaleTarget;
  // How often the adaptation asked for a profile; 0 means that it saw no reason to try another
  // grid.
  int searches;
  std::vector<Warning> warnings;
};

// The steps compile takes with a model that recorded x: the adaptation, whose search
// finds a profile or not, then the warnings of a found profile.
CompileOutcome compileWith(XGBoostPlain& model, bool searchFinds)
{
  CompileOutcome res{0, 0, {}};
  // The warnings are collected in res instead of going to the handler in place before, which is
  // kept to be put back.
  const WarningHandler previous = setWarningHandler([&](const Warning& w) { res.warnings.push_back(w); });
  // The search is replaced by a fixed answer, so the tests decide whether a profile exists for the
  // finer grid and need no real one.
  model.adaptToRecordedValues([&] {
    ++res.searches;
    return searchFinds;
  });
  // This comes after the adaptation, so that the warnings speak of the grid finally chosen.
  model.warnOfRecordedValuesAtCompile();
  // The collecting handler writes into the local res, so the former one must be back in place
  // before the function returns.
  setWarningHandler(previous);
  res.scaleTarget = model.getHyperParams().featuresScaleTarget();
  return res;
}

std::shared_ptr<DoubleTensor> nearTheLowerThreshold()
{
  // Of the three rows only the first is near a threshold. Its true margin is -1 - 2 = -3; binned
  // to the right of 0.5 it becomes 1 - 2 = -1, which is the "up to 2" of the warning. The value
  // 0.7 lies between the thresholds and 0.95 above both.
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{3, 2});
  x->at(0, 0) = 0.4995; // moved on the default grid
  x->at(1, 0) = 0.7;
  x->at(2, 0) = 0.95;
  return x;
}

} // namespace

TEST(XGBoostPlainTest, CompileTakesTheCoarsestGridThatMovesNoRecordedSampleWhereASearchFindsIt)
{
  // A grid set by the user is not replaced, even where it moves a sample: compile then only warns,
  // and no search is made.
  PlainModelHyperParams userGrid;
  userGrid.setFeaturesScaleTarget(600);
  const struct
  {
    const char* name;
    PlainModelHyperParams hp;
    // The answer the search gives if it is asked at all.
    bool searchFinds;
    int searches;
    double scaleTarget;
    WarningKind kind;
    // A part of the warning that tells this outcome from the others.
    std::string said;
  } cases[] = {
      {"found", {}, true, 1, 2000, WarningKind::PERFORMANCE,
       "XGBoostPlain: binning into the default grid (125 bins a feature) would move the margins of "
       "1 of the 3 samples recorded from xgboost's, by up to 2; compile chose featuresScaleTarget 2000 "
       "(500 bins a feature), on which binning moves none of them"},
      {"no profile", {}, false, 1, 500, WarningKind::PRECISION,
       "more time a comparison), but compile found no profile for its depth within the run "
       "requirements and the memory available, and keeps the default grid"},
      {"the user's grid", userGrid, true, 0, 600, WarningKind::PRECISION,
       "; compile keeps the mapping that was set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new model, because the adaptation changes the grid kept in the model's
    // hyperparameters.
    const auto model = twoStumps(c.hp);
    const auto x = nearTheLowerThreshold();
    // The samples must be recorded before the compile steps, which judge the grid by them.
    model->recordValueRanges({x});
    const CompileOutcome got = compileWith(*model, c.searchFinds);
    EXPECT_EQ(got.searches, c.searches);
    EXPECT_EQ(got.scaleTarget, c.scaleTarget);
    ASSERT_EQ(got.warnings.size(), 1u);
    EXPECT_EQ(got.warnings[0].kind, c.kind);
    EXPECT_NE(got.warnings[0].message.find(c.said), std::string::npos) << got.warnings[0].message;
    // The plain model bins as the encrypted one will.
    EXPECT_EQ(model->binningReport(*x).samplesMoved, c.scaleTarget == 2000 ? 0 : 1);
    // Where samples stay moved, the warning also names one: row 0, the value 0.4995.
    if (c.kind == WarningKind::PRECISION)
      EXPECT_NE(got.warnings[0].message.find("sample 0 of the batch of 3"), std::string::npos);
  }
}

// A sample a ten-millionth below a threshold stays moved on every grid compile tries: the
// warning offers, beside stored thresholds, the coarsest grid that moves fewer samples.
TEST(XGBoostPlainTest, WhereNoGridMovesNoneTheWarningOffersTheGridThatMovesFewest)
{
  const auto model = twoStumps({});
  auto x = nearTheLowerThreshold();
  // Replaces the harmless 0.7, so two rows now lie just below 0.5 and both are moved on the
  // default grid.
  x->at(1, 0) = 0.5 - 1e-7;
  model->recordValueRanges({x});
  ASSERT_EQ(model->binningReport(*x).samplesMoved, 2);
  const CompileOutcome got = compileWith(*model, true);
  // The search would have found a profile, but no grid tried moves none of the samples, so the
  // default of 500 stays.
  EXPECT_EQ(got.scaleTarget, 500);
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_EQ(got.warnings[0].kind, WarningKind::PRECISION);
  const std::string& said = got.warnings[0].message;
  // The finer grid still separates 0.4995 but not the value a ten-millionth below, hence 1 moved
  // instead of 2.
  EXPECT_NE(said.find("moves none of these samples: store the thresholds, or take "
                      "featuresScaleTarget 2000 (500 bins a "
                      "feature), which moves 1 of them instead of 2, by up to "),
            std::string::npos)
      << said;
  // The message must compare with the real count on the present grid, which is 2.
  EXPECT_EQ(said.find("instead of 0"), std::string::npos) << said;
}

// An exception from the search must undo whatever was changed to try a grid, and leave the state
// from before the call, which here is a grid chosen by an earlier compile and not the default.
TEST(XGBoostPlainTest, ASearchThatThrowsLeavesTheGridAsItWas)
{
  const auto model = twoStumps({});
  const auto x = nearTheLowerThreshold();
  model->recordValueRanges({x});
  // A first compile chose the finer grid; a second whose search throws keeps it.
  compileWith(*model, true);
  ASSERT_EQ(model->getHyperParams().featuresScaleTarget(), 2000);
  // The sharpness of the comparisons is noted as well, since it must come through the failed
  // search unchanged, together with the grid.
  const int gRep = model->getComparisonSharpness().gRep;
  // The return type is written out because the body only throws; without it the lambda would
  // return void and could not serve as a search with a yes or no answer.
  EXPECT_THROW(model->adaptToRecordedValues([]() -> bool { throw std::runtime_error("refused"); }),
               std::runtime_error);
  EXPECT_EQ(model->getHyperParams().featuresScaleTarget(), 2000);
  EXPECT_EQ(model->getComparisonSharpness().gRep, gRep);
  // With the grid still at 2000, the sample 0.4995 stays on its own side.
  EXPECT_EQ(model->binningReport(*x).samplesMoved, 0);
  // Samples that the default grid moves none of take it back.
  model->clearValueRanges();
  auto far = std::make_shared<DoubleTensor>(std::vector<int>{1, 2});
  // Well between the thresholds 0.5 and 0.9, so even the coarse default grid does not move it.
  far->at(0, 0) = 0.7;
  model->recordValueRanges({far});
  const CompileOutcome got = compileWith(*model, true);
  EXPECT_EQ(got.scaleTarget, 500);
  // The default grid is good enough for this sample, so it is taken back without asking for a
  // profile and there is nothing to warn of.
  EXPECT_EQ(got.searches, 0);
  EXPECT_TRUE(got.warnings.empty());
}
