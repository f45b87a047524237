/*
 * Checks the encrypted decision tree against the plain one on a mock-up backend. A plain tree is
 * encoded into a DTree under a profile, samples are encrypted either through the model's encoder
 * or straight into named variables, and the decrypted prediction is compared with the plain
 * shares. The tolerances of 1e-2 leave room for comparisons that are approximated under
 * encryption. Further cases cover refused layouts and inputs, comparisons shared through a cache,
 * and saving and loading.
 */
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/decision_tree/DTree.h"
#include "norvanta/ai/decision_tree/DTreeCache.h"
#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"
#include "norvanta/ai/decision_tree/DTreeNode.h"
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/DTreePlainHist.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include "ai/decision_tree/TreeFixtures.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using testutil::readTreeFixture;
using testutil::streamOf;

namespace {

constexpr int SLOTS = 8;

HeProfile profileOf(const std::vector<int>& tiles)
{
  return HeProfile::createForTest(HeConfigRequirement::insecure(SLOTS, 30, 40, 10), TTShape(tiles), "DEFAULT", 0,
                                  false, false, NONE, "Mockup_Mockup");
}

// Bundles a context, a plain tree and its encrypted counterpart. Members are initialised in
// declaration order, so the profile has to stay declared ahead of the context, whose creation
// reads it.
struct Encoded
{
  explicit Encoded(bool storeThresholds)
      : he(HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement())), plain(testutil::dtreePlain(storeThresholds))
  {
    // The empty model comes back under a more general type; the cast gives access to the tree's
    // own methods.
    model = std::dynamic_pointer_cast<DTree>(plain->getEmptyHeModel(*he));
    model->encode(*plain, profile);
  }
  HeProfile profile = profileOf({SLOTS, 1});
  std::shared_ptr<HeContext> he;
  std::shared_ptr<DTreePlain> plain;
  std::shared_ptr<DTree> model;
};

} // namespace

TEST(DTreeTest, PredictsThroughTheEncoderLikeThePlainTree)
{
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    Encoded e(stored);
    const ModelIoEncoder encoder = e.model->createModelIoEncoder();
    // Nine samples on eight slots fill one batch and spill a single sample into a second, so both
    // a full and a partly filled batch are exercised. The decoded result must have nine rows
    // again, without the padding.
    const auto x = testutil::dtreeSamples(SLOTS + 1);
    EncryptedData in(*e.he);
    encoder.encodeEncrypt(in, {x});
    ASSERT_EQ(2u, in.getNumBatches());
    EncryptedData out(*e.he);
    e.model->predict(out, in);
    const auto y = encoder.decryptDecodeOutput(out);
    const auto ref = e.plain->predict({x}).at(0);
    ASSERT_EQ(SLOTS + 1, y->getShape().at(0));
    for (int r = 0; r < SLOTS + 1; ++r)
      EXPECT_NEAR(ref->at(r, 0), y->at(r, 0), 1e-2) << r;
  }
}

TEST(DTreeTest, RefusesOtherLayoutsAndMissingVariables)
{
  auto he = HeContext::create("Mockup_Mockup", profileOf({SLOTS, 2}).getHeConfigRequirement());
  const auto plain = testutil::dtreePlain(false);
  auto model = plain->getEmptyHeModel(*he);
  try {
    // A [4, 2] tile also covers eight slots, so it is the shape that is refused and not the size.
    // The model must stay uninitialised afterwards.
    model->encode(*plain, profileOf({SLOTS / 2, 2}));
    // FAIL() returns from the test instead of throwing, so the handler below cannot mistake it for
    // the expected exception.
    FAIL();
  } catch (const std::invalid_argument& ex) {
    EXPECT_NE(std::string::npos, std::string(ex.what()).find("a tile layout of [8, 1] is expected"));
  }
  EXPECT_FALSE(model->isInitialized());

  Encoded e(false);
  DTree::Vars vars;
  e.model->encodeEncryptInput(vars, *testutil::dtreeSamples(3));
  // The variables are keyed by "x" and the feature index. The tree compares feature 3, so without
  // this entry it cannot finish, and the output must remain empty rather than hold a partial
  // result.
  vars.erase("x3");
  CTile out(*e.he);
  try {
    e.model->predict(out, vars, e.model->getEvaluator());
    FAIL();
  } catch (const std::runtime_error& ex) {
    EXPECT_STREQ("DTree: Classification failed because value of the variable: x3 is not found in the given input.",
                 ex.what());
  }
  EXPECT_TRUE(out.isEmpty());
}

TEST(DTreeTest, SharedNodesComputeOnceThroughTheCache)
{
  // Two inner nodes on feature 1 at 0.5 share one code.
  const std::string text = R"({"n_features_": 2, "tree_": {"node_count": 5, "max_depth": 2,
      "nodes": [[1, 2, 1, 0.5], [-1, -1, -2, -2], [3, 4, 1, 0.5], [-1, -1, -2, -2], [-1, -1, -2, -2]],
      "values": [[[1, 1]], [[1, 0]], [[1, 1]], [[0, 1]], [[1, 3]]]}})";
  auto plain = std::make_shared<DTreePlain>();
  PlainModelHyperParams hp;
  // The same repetition values, 4 and 2, are passed to the evaluator created below.
  hp.setGRep(4);
  hp.setFRep(2);
  plain->init(hp, streamOf(text), {"t.json"});
  auto hist = std::make_shared<DTreePlainHist>();
  plain->addPlainHistogram(hist);
  // The codes must exist before the tree is encoded, since they are what lets two nodes share a
  // cached comparison. Both inner nodes test feature 1 at 0.5, giving a count of 2 and one code.
  hist->calcTop(1);
  const HeProfile profile = profileOf({SLOTS, 1});
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  auto ev = std::make_shared<DTreeDefaultEvaluator>(*he, 10.0, 4, 2);
  auto cache = std::make_shared<DTreeCache>(*he, ev);
  DTree tree(*he);
  // The cache is attached before encode, which registers the shared comparison in it; hence the
  // size of 1 right after.
  tree.setCache(cache);
  tree.encode(*plain, profile);
  EXPECT_EQ(1u, cache->size());
  DTree::Vars vars;
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 2});
  x->at(0, 1) = 0.1;
  x->at(1, 1) = 0.9;
  tree.encodeEncryptInput(vars, *x);
  CTile out(*he);
  tree.predict(out, vars, ev);
  testing::internal::CaptureStdout();
  tree.printPredictStats();
  // Both inner nodes are served by the cache, but the comparison behind them is evaluated once.
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Leaves: 3, nodes=2 cached=2 calculated=1"));
  const std::vector<double> y = Encoder(*he).decryptDecodeDouble(out);
  // The sample 0.1 goes left at the root to the leaf with counts [1, 0], a share of 0. The sample
  // 0.9 goes right twice to the leaf [1, 3], a share of 3 / 4 = 0.75.
  EXPECT_NEAR(0.0, y[0], 1e-2);
  EXPECT_NEAR(0.75, y[1], 1e-2);
}

TEST(DTreeTest, JsonFileTreeUsesLeafShares)
{
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(SLOTS, 30, 40, 10));
  DTree tree(*he);
  tree.initFromJsonFile(testutil::treeFixturePath("dtree.json"));
  // Reading the file alone does not mark the tree as initialised, yet it can already encrypt
  // inputs and predict when the caller supplies an evaluator.
  EXPECT_FALSE(tree.isInitialized());
  DTree::Vars vars;
  tree.encodeEncryptInput(vars, *testutil::dtreeSamples(4));
  CTile out(*he);
  tree.predict(out, vars, std::make_shared<DTreeDefaultEvaluator>(*he, 10.0, 4, 2));
  const std::vector<double> y = Encoder(*he).decryptDecodeDouble(out);
  const auto ref = testutil::dtreePlain(false)->predict({testutil::dtreeSamples(4)}).at(0);
  for (int r = 0; r < 4; ++r)
    EXPECT_NEAR(ref->at(r, 0), y[static_cast<size_t>(r)], 1e-2);
  EXPECT_THROW(tree.initFromJsonFile("/nonexistent/tree.json"), std::runtime_error);
}

TEST(DTreeTest, AReloadedTreePredictsTheSameAndRefusesTheEncoder)
{
  Encoded e(true);
  const ModelIoEncoder encoder = e.model->createModelIoEncoder();
  std::stringstream saved;
  e.model->save(saved);
  const auto loaded = Saveable::loadAndVerifyClass<DTree>(*e.he, saved, "DTree");
  EXPECT_EQ(e.model->getNumNodes(), loaded->getNumNodes());
  EXPECT_EQ(e.model->getNumLeaves(), loaded->getNumLeaves());
  EXPECT_EQ(e.model->getUsedFeatures(), loaded->getUsedFeatures());
  EXPECT_EQ(e.model->getAllNodes().size(), loaded->getAllNodes().size());
  // Prediction from EncryptedData takes no evaluator argument, so the loaded tree has to bring its
  // own.
  ASSERT_NE(nullptr, loaded->getEvaluator());

  const auto x = testutil::dtreeSamples(SLOTS + 1);
  std::shared_ptr<const DoubleTensor> y[2];
  // Pass 0 runs the original and pass 1 the loaded tree. Both use the original's encoder, because
  // a loaded tree cannot create one. The two run the same computation, so the tolerance is far
  // tighter than against the plain tree.
  for (int i = 0; i < 2; ++i) {
    EncryptedData in(*e.he);
    encoder.encodeEncrypt(in, {x});
    EncryptedData out(*e.he);
    (i ? *loaded : *e.model).predict(out, in);
    y[i] = encoder.decryptDecodeOutput(out);
  }
  for (int r = 0; r < SLOTS + 1; ++r)
    EXPECT_NEAR(y[0]->at(r, 0), y[1]->at(r, 0), 1e-9) << r;
  try {
    loaded->createIoEncoderImpl();
    FAIL() << "a loaded tree created an encoder";
  } catch (const std::runtime_error& err) {
    EXPECT_EQ(std::string("creating ModelIoEncoder failed: This DTree model was loaded from a buffer. Creating a "
                          "ModelIoEncoder is only supported for a DTree model initialized from plain files."),
              err.what());
  }

  // A form cut inside the tree's own part is refused and leaves the model uninitialised.
  const std::string bytes = saved.str();
  std::stringstream shortForm(bytes.substr(0, bytes.size() - 3));
  DTree fresh(*e.he);
  EXPECT_ANY_THROW(fresh.load(shortForm));
  EXPECT_FALSE(fresh.isInitialized());
  // A failed load must not leave a partly built tree attached.
  EXPECT_EQ(nullptr, fresh.getRoot());
}
