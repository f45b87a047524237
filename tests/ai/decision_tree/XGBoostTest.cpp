/*
 * Checks that an XGBoost ensemble evaluated on encrypted samples gives the margins of the plain
 * ensemble it was encoded from. The usual path reads a JSON model into an XGBoostPlain, encodes it
 * into an XGBoost in a context created from the same profile, and then takes a ModelIoEncoder from
 * the encoded model. That encoder encrypts the samples and decrypts what predict returns, which is
 * compared with the plain prediction or with known numbers. Other tests send the encoded model
 * through a stream or a file storage, expect refusals with exact messages, or count live tiles on
 * a dry-run context.
 */
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/decision_tree/DTree.h"
#include "norvanta/ai/decision_tree/DTreeCache.h"
#include "norvanta/ai/decision_tree/DTreeComparisonSharpness.h"
#include "norvanta/ai/decision_tree/XGBoost.h"
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/ai/decision_tree/DTreeNode.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/base/FileStorage.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/counting/LiveTileMemory.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/OmpThreadCountGuard.h"
#include "norvanta/base/ParallelIteration.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include "ai/decision_tree/TreeFixtures.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

using namespace norvanta;
using testutil::readTreeFixture;
using testutil::replaced;
using testutil::streamOf;
using testutil::TempDirs;

namespace {

// The tile shape takes its row count from this, so a table of SLOTS rows fills one tile and a
// table of SLOTS + 1 rows needs a second.
constexpr int SLOTS = 8;

HeProfile ensembleProfile()
{
  // The tests create their context from this profile's requirement under the same "Mockup_Mockup"
  // name and pass the profile to encode, so the context and the model agree on the slot count and
  // the tile shape.
  return HeProfile::createForTest(HeConfigRequirement::insecure(SLOTS, 30, 40, 10), TTShape({SLOTS, 1}), "DEFAULT",
                                  0, false, false, NONE, "Mockup_Mockup");
}

PlainModelHyperParams ensembleHyperParams(int cachedNodes, bool verbose = false)
{
  PlainModelHyperParams hp;
  hp.setVerbose(verbose);
  // Both repetition counts are set here, so these ensembles do not run on the defaults, which the
  // deep-tree test notes are 3 and 1.
  hp.setGRep(4);
  hp.setFRep(2);
  hp.setNumberOfCachedNodes(cachedNodes);
  return hp;
}

std::shared_ptr<XGBoostPlain> plainEnsemble(int cachedNodes, bool verbose = false)
{
  auto plain = std::make_shared<XGBoostPlain>();
  plain->init(ensembleHyperParams(cachedNodes, verbose), streamOf(readTreeFixture("xgboost.json")),
              {"m.json"});
  return plain;
}

// 13 columns; the used ones (3, 7, 12) stay at least 0.3 from the thresholds 0.5, 1.0, 2.0.
std::shared_ptr<DoubleTensor> samples(int rows)
{
  // Only three columns steer a tree. The others hold 100 + c, far above every threshold, so
  // reading column 11 (111) in place of column 12 (1.0 or 2.5) changes the outcome.
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{rows, 13});
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < 13; ++c)
      x->at(r, c) = 100 + c;
    // The periods 2, 4 and 3 mix the branches. Rows 0 to 7 already give seven of the eight
    // combinations of low and high values; the last one, 0.1 with 0.2 and 2.5, would first appear
    // at row 9.
    x->at(r, 3) = r % 2 ? 0.1 : 0.8;
    x->at(r, 7) = r % 4 < 2 ? 0.2 : 1.5;
    x->at(r, 12) = r % 3 ? 1.0 : 2.5;
  }
  return x;
}

// The base fields of a model, which only loads and the family reach.
struct BaseFields : XGBoost
{
  using XGBoost::XGBoost;
  size_t numInputs() const { return inputsPlainTensorMetadata.size(); }
  // Gives only the address, which is enough to tell whether a failed load kept the same cache
  // object or put another in its place.
  const void* cache() const { return ctxtCache.get(); }
};

} // namespace

// The same ensemble is predicted with comparisons shared through the cache and with none shared.
// Both must give the plain sums, because sharing may change the cost but not the result.
TEST(XGBoostTest, MatchesThePlainSumsWithAndWithoutSharedComparisons)
{
  // The limit of 10 is above the three comparisons that the fixture's trees share, so the cache
  // holds 3 and not 10. A limit of 0 leaves the cache empty.
  for (int cachedNodes : {10, 0}) {
    SCOPED_TRACE(cachedNodes);
    const HeProfile profile = ensembleProfile();
    auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
    const auto plain = plainEnsemble(cachedNodes);
    auto model = std::dynamic_pointer_cast<XGBoost>(plain->getEmptyHeModel(*he));
    model->encode(*plain, profile);
    EXPECT_EQ(2, model->getNumClasses());
    EXPECT_EQ(13, model->getNumFeatures());
    EXPECT_EQ(cachedNodes ? 3u : 0u, model->getCache()->size());
    const ModelIoEncoder encoder = model->createModelIoEncoder();
    // One row more than a tile holds, so the ninth sample checks that results are put together
    // correctly across tiles.
    const auto x = samples(SLOTS + 1);
    EncryptedData in(*he);
    encoder.encodeEncrypt(in, {x});
    EncryptedData out(*he);
    model->predict(out, in);
    const auto y = encoder.decryptDecodeOutput(out);
    const auto ref = plain->predict({x}).at(0);
    ASSERT_EQ((std::vector<int>{SLOTS + 1, 2}), y->getShape());
    for (int r = 0; r < SLOTS + 1; ++r)
      for (int c = 0; c < 2; ++c)
        EXPECT_NEAR(ref->at(r, c), y->at(r, c), 5e-2) << r << "," << c;
    // This count is only printed beside the cache size. The number of nodes that do the computing
    // is not asserted.
    int cached = 0;
    for (const auto& cls : model->getTrees())
      for (const auto& tree : cls)
        for (const auto& node : tree->getAllNodes())
          cached += node->isCalculated() ? 1 : 0;
    std::cout << "numberOfCachedNodes " << cachedNodes << ": " << model->getCache()->size()
              << " shared tests, computed by " << cached << " nodes" << std::endl;
  }
}

// Checks the input side apart from the trees: which columns the model reads, under which names
// they reach it, and that the encoder insists on the model's full width.
TEST(XGBoostTest, ReadsUsedFeaturesByColumnAndRefusesShortInputs)
{
  const HeProfile profile = ensembleProfile();
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  const auto plain = plainEnsemble(10);
  XGBoost model(*he, nullptr);
  model.encode(*plain, profile);
  EXPECT_EQ((std::set<int>{3, 7, 12}), model.getUsedFeatures());
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(*he);
  encoder.encodeEncrypt(in, {samples(2)});
  std::vector<XGBoost::Vars> batches;
  // Each entry maps a name made of x and the column number to that column's ciphertext. Two
  // samples fit in one tile, so one entry is expected.
  model.parseInput(batches, *in.getBatch(0).getItem(0));
  ASSERT_EQ(1u, batches.size());
  const std::vector<double> x12 = Encoder(*he).decryptDecodeDouble(batches[0].at("x12"));
  // Column 12's values, binned into the range of its thresholds.
  EXPECT_NEAR(plain->getFeaturesManager()->mapFeatureValue(2.5, 12), x12[0], 1e-9);
  // Slot r holds sample r: row 0 has 2.5 in column 12 because 0 % 3 is 0, and row 1 has 1.0.
  EXPECT_NEAR(plain->getFeaturesManager()->mapFeatureValue(1.0, 12), x12[1], 1e-9);
  // Without this, a mapping that sent both values to one number would pass the two checks above.
  EXPECT_NE(x12[0], x12[1]);
  // The whole table is what the client sends: fewer columns are refused.
  EncryptedData shortIn(*he);
  // The table has 12 columns where the model has 13 features. The message must name both numbers
  // so that a caller can see the mismatch.
  try {
    encoder.encodeEncrypt(shortIn, {std::make_shared<DoubleTensor>(std::vector<int>{2, 12})});
    FAIL();
  } catch (const std::exception& ex) {
    EXPECT_NE(std::string::npos, std::string(ex.what()).find("13")) << ex.what();
    EXPECT_NE(std::string::npos, std::string(ex.what()).find("12")) << ex.what();
  }
}

// A parsed document gives the model that its stream gives: initialised, with the
// features manager and comparisons that encryption needs.
TEST(XGBoostTest, AnEnsembleReadFromAParsedDocumentEncryptsAsOneReadFromItsStream)
{
  const HeProfile profile = ensembleProfile();
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  JsonWrapper json;
  json.load(readTreeFixture("xgboost.json"));
  XGBoostPlain plain;
  plain.initFromJsonWrapper(ensembleHyperParams(10), json);
  XGBoost model(*he, nullptr);
  model.encode(plain, profile);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  const auto x = samples(SLOTS);
  EncryptedData in(*he);
  encoder.encodeEncrypt(in, {x});
  EncryptedData out(*he);
  model.predict(out, in);
  const auto y = encoder.decryptDecodeOutput(out);
  // The reference comes from a second ensemble read through the stream path, so the check compares
  // the two ways of reading and not one ensemble with itself.
  const auto ref = plainEnsemble(10)->predict({x}).at(0);
  ASSERT_EQ(ref->getShape(), y->getShape());
  for (int r = 0; r < SLOTS; ++r)
    for (int c = 0; c < 2; ++c)
      EXPECT_NEAR(ref->at(r, c), y->at(r, c), 5e-2) << r << "," << c;

  // Only the trainable flag differs from the parameters that were accepted above with the same
  // document, so the refusal can come from nothing else.
  PlainModelHyperParams trainable = ensembleHyperParams(10);
  trainable.setTrainable(true);
  XGBoostPlain refused;
  EXPECT_EQ("XGBoostPlain::initFromJsonWrapper: the hyper-parameters are trainable (fit mode), "
            "which reads no model file",
            testutil::errorOf<std::invalid_argument>(
                [&] { refused.initFromJsonWrapper(trainable, json); }));
  // The refused call must leave the object as it was before.
  EXPECT_FALSE(refused.isInitialized());
}

// A class that no tree belongs to still needs its column in the output, and that column must hold
// zeros.
TEST(XGBoostTest, AClassWithoutTreesGetsZeros)
{
  // tree_info gives the class of each tree, here 0 and 2. The class count follows the largest
  // index, so it is 3 although class 1 has no tree.
  const std::string text = R"({"learner": {"gradient_booster": {"model": {"tree_info": [0, 2], "trees": [
      {"left_children": [1, -1, -1], "right_children": [2, -1, -1], "split_indices": [0, 0, 0],
       "split_conditions": [0.5, -1, 1], "tree_param": {"num_feature": "1"}},
      {"left_children": [1, -1, -1], "right_children": [2, -1, -1], "split_indices": [0, 0, 0],
       "split_conditions": [0.5, -2, 2], "tree_param": {"num_feature": "1"}}]}}}})";
  auto plain = std::make_shared<XGBoostPlain>();
  PlainModelHyperParams hp;
  hp.setGRep(4);
  hp.setFRep(2);
  plain->init(hp, streamOf(text), {"m.json"});
  const HeProfile profile = ensembleProfile();
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  XGBoost model(*he, nullptr);
  model.encode(*plain, profile);
  EXPECT_EQ(3, model.getNumClasses());
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 1});
  x->at(0, 0) = 0.1;
  x->at(1, 0) = 0.9;
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(*he);
  encoder.encodeEncrypt(in, {x});
  EncryptedData out(*he);
  model.predict(out, in);
  const auto y = encoder.decryptDecodeOutput(out);
  // The row with 0.1 lies below both thresholds of 0.5 and takes the left leaves, -1 for class 0
  // and -2 for class 2. The row with 0.9 takes the right leaves, 1 and 2.
  const double expected[2][3] = {{-1, 0, -2}, {1, 0, 2}};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(expected[r][c], y->at(r, c), 2e-2);
}

namespace {

// The decrypted predictions of `model` on x, encrypted and decrypted by `encoder`.
std::shared_ptr<const DoubleTensor> predictThrough(const HeContext& he, const ModelIoEncoder& encoder,
                                             const HeModel& model, const std::shared_ptr<DoubleTensor>& x)
{
  // The encoder is a parameter and is not taken from the model, because a model loaded from a
  // stream or a storage is run with the encoder of the model that was encoded from plain files.
  EncryptedData in(he);
  encoder.encodeEncrypt(in, {x});
  EncryptedData out(he);
  model.predict(out, in);
  return encoder.decryptDecodeOutput(out);
}

// Compares two encrypted evaluations of the same ensemble, which go through the same
// approximations, so the tolerance is far tighter than against the plain margins. A failed shape
// assertion returns from this helper only, and the calling test goes on.
void expectSamePredictions(const DoubleTensor& a, const DoubleTensor& b)
{
  ASSERT_EQ(a.getShape(), b.getShape());
  for (int r = 0; r < a.getShape()[0]; ++r)
    for (int c = 0; c < a.getShape()[1]; ++c)
      EXPECT_NEAR(a.at(r, c), b.at(r, c), 1e-9) << r << "," << c;
}

} // namespace

// A saved ensemble must predict as before, and a load that fails must leave its target fit for
// another load.
TEST(XGBoostTest, StreamSaveAndLoadOfTheEnsemble)
{
  const HeProfile profile = ensembleProfile();
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  const auto plain = plainEnsemble(10);
  auto model = std::dynamic_pointer_cast<XGBoost>(plain->getEmptyHeModel(*he));
  model->encode(*plain, profile);
  const ModelIoEncoder encoder = model->createModelIoEncoder();
  const auto x = samples(SLOTS + 1);

  std::stringstream saved;
  model->save(saved);
  const auto loaded = Saveable::loadAndVerifyClass<XGBoost>(*he, saved, "XGBoost");
  EXPECT_EQ(2, loaded->getNumClasses());
  EXPECT_EQ(13, loaded->getNumFeatures());
  EXPECT_EQ(model->getUsedFeatures(), loaded->getUsedFeatures());
  EXPECT_EQ(model->getCache()->size(), loaded->getCache()->size());
  // The trees must point at the ensemble's own cache after loading. A tree with a cache of its own
  // would not find the comparisons that the ensemble shares.
  for (const auto& cls : loaded->getTrees())
    for (const auto& tree : cls)
      EXPECT_EQ(loaded->getCache(), tree->getCache());
  expectSamePredictions(*predictThrough(*he, encoder, *model, x), *predictThrough(*he, encoder, *loaded, x));
  try {
    // The encoder relies on what was read from plain files, which the saved form does not carry.
    // That is why the prediction above reuses the encoder made before saving.
    loaded->createIoEncoderImpl();
    FAIL() << "a loaded ensemble created an encoder";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string("creating ModelIoEncoder failed: This XGBoost model was loaded from a buffer. Creating a "
                          "ModelIoEncoder is only supported for an XGBoost model initialized from plain files."),
              e.what());
  }

  // A form cut short anywhere is refused and leaves the model uninitialised, its base
  // fields too when only the trees' part is cut.
  const std::string bytes = saved.str();
  // The first cut falls well inside the form. The second drops only the final byte, so nearly
  // everything has been read by the time the load fails.
  for (size_t cut : {bytes.size() / 3, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    std::stringstream shortForm(bytes.substr(0, cut));
    BaseFields fresh(*he, nullptr);
    // Taken before the failing load, so that the check below compares against the cache the model
    // was constructed with.
    const auto cache = fresh.cache();
    EXPECT_ANY_THROW(fresh.load(shortForm));
    EXPECT_FALSE(fresh.isInitialized());
    EXPECT_TRUE(fresh.getTrees().empty());
    EXPECT_EQ(0u, fresh.numInputs());
    EXPECT_EQ(cache, fresh.cache());
    // The same object is loaded again from the full bytes, which shows that the failed attempt
    // left nothing behind that gets in the way.
    std::stringstream whole(bytes);
    fresh.load(whole);
    EXPECT_EQ(1u, fresh.numInputs());
  }
}

// With an output storage attached, encode writes each tree to a buffer of its own and does not
// keep it. With an input storage attached, predict reads the trees when it needs them.
TEST(XGBoostTest, TreesLiveInNamedBuffersOfAFileStorage)
{
  const HeProfile profile = ensembleProfile();
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  const auto plain = plainEnsemble(10);
  auto inMemory = std::dynamic_pointer_cast<XGBoost>(plain->getEmptyHeModel(*he));
  inMemory->encode(*plain, profile);
  const ModelIoEncoder encoder = inMemory->createModelIoEncoder();

  TempDirs dirs;
  const std::string path = dirs.outside("ensemble");
  // The verbose flag has to travel with the stored model: the reading model below is given no
  // hyper-parameters, yet its progress report is expected.
  const auto verbosePlain = plainEnsemble(10, true);
  {
    XGBoost stored(*he, nullptr);
    stored.attachOutputStorage(std::make_shared<FileStorage>(path, true));
    stored.encode(*verbosePlain, profile);
    // The five trees have gone to the storage, so the model holds none of them in memory, only
    // their buffer names.
    EXPECT_TRUE(stored.getTrees().empty());
    EXPECT_EQ(5u, stored.getTreeBufferNames().size());
    stored.flushToStorage();
  }
  // A tree's buffer name gives its class and then its index within that class, so tree-1-0 is the
  // first tree of class 1.
  for (const char* name : {"header", "metadata", "tree-0-0", "tree-0-1", "tree-1-0"})
    EXPECT_TRUE(std::ifstream(path + "/" + name).good()) << name;

  XGBoost reading(*he, nullptr);
  reading.attachInputStorage(std::make_shared<FileStorage>(path, false));
  EXPECT_TRUE(reading.getTrees().empty());
  // The class count is known as soon as the storage is attached, while no tree has been loaded
  // yet.
  EXPECT_EQ(2, reading.getNumClasses());
  const auto x = samples(SLOTS + 1);
  // Capturing covers only the prediction from storage. The in-memory prediction runs after the
  // capture has ended, so its output cannot mix into the report.
  testing::internal::CaptureStdout();
  const auto fromStorage = predictThrough(*he, encoder, reading, x);
  const std::string report = testing::internal::GetCapturedStdout();
  expectSamePredictions(*predictThrough(*he, encoder, *inMemory, x), *fromStorage);
  EXPECT_NE(std::string::npos, report.find("Finished tree evaluation 5 / 5 for batch 1 / 1\nCache: size=3\n"))
      << report;

  // A buffer naming a class the ensemble lacks, or holding another object, is refused.
  const auto bufferOf = [&](const std::string& name) {
    std::ifstream f(path + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string tree = bufferOf("tree-0-0");
  std::string wrongClass = tree;
  // A tree's buffer starts with its class as a 32-bit integer, low byte first. Changing the first
  // byte from 0 to 7 therefore makes it class 7 and leaves the tree after it intact.
  wrongClass[0] = 7;
  std::ostringstream tile;
  // The valid class 0 in front lets the reader get past the class check, so that the refusal comes
  // from the type of the object that follows.
  BinIoUtils::writeInt32(tile, 0);
  CTile(*he).save(tile);
  const std::vector<std::pair<std::string, std::string>> forged = {
      {wrongClass, "XGBoost: the buffer tree-0-0 holds class 7, while the ensemble has 2 classes"},
      {tile.str(), "Expected input to contain an object of type DTree. Instead found CTile"}};
  for (const auto& [bytes, message] : forged) {
    SCOPED_TRACE(message);
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the storage below opens the directory.
    std::ofstream(path + "/tree-0-0", std::ios::binary | std::ios::trunc) << bytes;
    XGBoost model(*he, nullptr);
    model.attachInputStorage(std::make_shared<FileStorage>(path, false));
    EncryptedData in(*he);
    encoder.encodeEncrypt(in, {x});
    EncryptedData out(*he);
    try {
      // The refusal belongs here: attaching the storage stands outside the try block and must
      // succeed, because it does not yet read the trees.
      model.predict(out, in);
      FAIL() << "a forged buffer was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(message, e.what());
    }
  }
}

namespace {

// One stump on feature 0 at the given threshold with leaves -1 and 1, then a tree that
// is a single leaf of 0.25; two features.
std::string stumpAndLeaf(const std::string& threshold)
{
  // The threshold is pasted in as text, so values such as 1e308 reach the model reader unchanged.
  // With the base score of 3 the margin is 3 - 1 + 0.25 = 2.25 on the left branch and 4.25 on the
  // right.
  return R"({"learner": {"objective": {"name": "reg:squarederror"}, "learner_model_param": {"base_score": "3"},
      "gradient_booster": {"model": {"tree_info": [0, 0], "trees": [
      {"left_children": [1, -1, -1], "right_children": [2, -1, -1], "split_indices": [0, 0, 0],
       "split_conditions": [)" + threshold + R"(, -1, 1], "tree_param": {"num_feature": "2"}},
      {"left_children": [-1], "right_children": [-1], "split_indices": [0],
       "split_conditions": [0.25], "tree_param": {"num_feature": "2"}}]}}}})";
}

std::shared_ptr<XGBoostPlain> ensembleOf(const std::string& text, bool ranges)
{
  auto plain = std::make_shared<XGBoostPlain>();
  PlainModelHyperParams hp;
  hp.setGRep(4);
  hp.setFRep(2);
  // Without ranges the ensemble derives them from its thresholds, and init throws if a threshold
  // is not finite.
  if (ranges)
    hp.setFeatureRanges({{0, 1}, {0, 1}});
  plain->init(hp, streamOf(text), {"m.json"});
  return plain;
}

} // namespace

TEST(XGBoostTest, ExtremeThresholdsSingleLeavesAndTheBaseScoreMatchThePlainMargins)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{3, 2});
  // Feature 0 takes the values 0.1, 0.45 and 0.8, so two rows fall below the threshold of 0.5 and
  // one above it. No tree splits on feature 1.
  for (int r = 0; r < 3; ++r)
    x->at(r, 0) = 0.1 + 0.35 * r;
  const HeProfile profile = ensembleProfile();
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  struct Case
  {
    std::string text;
    bool ranges;
  };
  // A threshold beyond the feature range sends every sample one way; only leaves read no
  // feature at all.
  const std::string onlyLeaf = replaced(replaced(stumpAndLeaf("0.5"), "[1, -1, -1]", "[-1]"),
                                        R"("right_children": [2, -1, -1], "split_indices": [0, 0, 0],
       "split_conditions": [0.5, -1, 1])",
                                        R"("right_children": [-1], "split_indices": [0], "split_conditions": [-1])");
  // With the threshold 1e308 every row goes left and gets 2.25; with -1e308 every row goes right
  // and gets 4.25. The ensemble of leaves alone gives 2.25. The huge thresholds come with ranges
  // because without them init refuses the model, as checked at the end.
  for (const Case& c : {Case{stumpAndLeaf("0.5"), false}, Case{stumpAndLeaf("0.5"), true},
                        Case{stumpAndLeaf("1e308"), true}, Case{stumpAndLeaf("-1e308"), true},
                        Case{onlyLeaf, false}}) {
    SCOPED_TRACE(c.text.substr(190, 60) + (c.ranges ? " with ranges" : ""));
    const auto plain = ensembleOf(c.text, c.ranges);
    XGBoost model(*he, nullptr);
    model.encode(*plain, profile);
    const auto y = predictThrough(*he, model.createModelIoEncoder(), model, x);
    const auto ref = plain->predict({x}).at(0);
    ASSERT_EQ((std::vector<int>{3, 1}), y->getShape());
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(ref->at(r, 0), y->at(r, 0), 2e-2) << r;
      // Plain and encrypted results could agree while both leave the base score out. They would
      // then be -0.75 or 1.25, at least 2 away from 3.25, and fail this limit.
      EXPECT_LT(std::abs(ref->at(r, 0) - 3.25), 1.01) << r; // the base score is in
    }
  }
  // Without ranges they are taken from the thresholds, however far apart those lie, and
  // samples far beyond them compare as beyond every threshold.
  const std::string twoStumps = replaced(stumpAndLeaf("0.5"), R"({"left_children": [-1], "right_children": [-1], "split_indices": [0],
       "split_conditions": [0.25])", R"({"left_children": [1, -1, -1], "right_children": [2, -1, -1], "split_indices": [0, 0, 0],
       "split_conditions": [30.5, -1, 1])");
  auto far = std::make_shared<DoubleTensor>(std::vector<int>{4, 2});
  // For the stumps at 0.5 and 30.5 these give 1, 3, 3 and 5 with the base score. The value 0.5
  // equals a threshold and goes right, since only smaller values go left. With the single stump at
  // 2e6 the first three give 2.25 and the last, again equal, gives 4.25.
  const double values[] = {-1e9, 0.5, 30.0, 2e6};
  for (int r = 0; r < 4; ++r)
    far->at(r, 0) = values[r];
  for (const std::string& text : {twoStumps, stumpAndLeaf("2e6")}) {
    const auto plain = ensembleOf(text, false);
    // An infinite bound would let every comparison below pass, so it is ruled out first.
    ASSERT_TRUE(std::isfinite(plain->getMarginErrorBound()));
    XGBoost model(*he, nullptr);
    model.encode(*plain, profile);
    const auto y = predictThrough(*he, model.createModelIoEncoder(), model, far);
    const auto ref = plain->predict({far}).at(0);
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(ref->at(r, 0), y->at(r, 0), plain->getMarginErrorBound()) << r;
  }
  // A threshold of infinity gives no range to take.
  const std::string message =
      testutil::errorOf<std::invalid_argument>([&] { ensembleOf(stumpAndLeaf("1e308"), false); });
  // 1e308 is a finite double but lies above the largest float, about 3.4e38, and the message
  // reports it as inf. It must also name the settings that get round the missing range.
  EXPECT_NE(std::string::npos, message.find("a threshold of feature 0 is inf")) << message;
  EXPECT_NE(std::string::npos, message.find("set featureRanges or storeThresholds"))
      << message;
}

namespace {

// A tree that is a chain of depth inner nodes: node 2k sends values below threshold(k)
// to its leaf 2k + 1, of value k + 1, and the others on to node 2k + 2; the last leaf
// holds depth + 1.
std::string chainTree(int depth, const std::function<double(int)>& threshold)
{
  std::string left, right, features, conditions;
  // For depth 2 the left children are 1, -1, 3, -1, -1, the right children 2, -1, 4, -1, -1, and
  // the conditions t0, 1, t1, 2, 3. A chain has 2 * depth + 1 nodes, and the closing entries of
  // the arrays describe the last leaf.
  for (int k = 0; k < depth; ++k) {
    left += std::to_string(2 * k + 1) + ",-1,";
    right += std::to_string(2 * k + 2) + ",-1,";
    features += "0,0,";
    // A leaf keeps its value in the same array as the thresholds, at its own node index.
    // std::to_string writes six decimals, so thresholds are rounded to that.
    conditions += std::to_string(threshold(k)) + "," + std::to_string(k + 1) + ",";
  }
  return R"({"left_children": [)" + left + R"(-1], "right_children": [)" + right +
         R"(-1], "split_indices": [)" + features + R"(0], "split_conditions": [)" + conditions +
         std::to_string(depth + 1) + R"(], "tree_param": {"num_feature": "1"}})";
}

} // namespace

// A leaf deep in a tree adds up the errors of every comparison above it, and the tree's
// other leaves add theirs: the ensemble chooses its comparisons for its deepest tree and
// states a bound that holds at every depth.
TEST(XGBoostTest, DeepTreesMeetThePlainMarginsWithinTheStatedBound)
{
  const auto chain = [](int depth) {
    return R"({"learner": {"gradient_booster": {"model": {"tree_info": [0], "trees": [)" +
           chainTree(depth, [depth](int k) { return (k + 1.0) / (depth + 1); }) + "]}}}}";
  };
  const HeProfile profile = ensembleProfile();
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{SLOTS, 1});
  // The last sample has to reach the deepest leaf. At depth 170 the last threshold is 170 / 171,
  // about 0.994, which 0.999 passes but 7.5 / 8 = 0.9375 would not.
  for (int r = 0; r < SLOTS; ++r)
    x->at(r, 0) = r + 1 < SLOTS ? (r + 0.5) / SLOTS : 0.999;
  // 170 is the greatest depth that encode accepts, so the bound is checked at its worst case as
  // well as on a shallow chain.
  for (int depth : {10, 170}) {
    SCOPED_TRACE(depth);
    auto plain = std::make_shared<XGBoostPlain>();
    PlainModelHyperParams hp;
    hp.setFeatureRanges({{0, 1}});
    plain->init(hp, streamOf(chain(depth)), {"m.json"});
    // The defaults (3 and 1) fall short of the half bin at any depth.
    EXPECT_EQ(4, plain->getComparisonSharpness().gRep);
    EXPECT_EQ(2, plain->getComparisonSharpness().fRep);
    EXPECT_LE(plain->getComparisonSharpness().comparisonError, XGBoostPlain::requiredComparisonError(depth));
    // The comparisons' share is within 1e-3 a level; the encryption's noise, which a
    // deep chain amplifies as it does their error, about as much again.
    EXPECT_LE(plain->getMarginErrorBound(), 2e-3 * (depth + 1));
    XGBoost model(*he, nullptr);
    model.encode(*plain, profile);
    const auto y = predictThrough(*he, model.createModelIoEncoder(), model, x);
    // Neighbouring leaves differ by 1, while the bound is at most 0.022 at depth 10 and 0.342 at
    // depth 170. A sample that ends in the wrong leaf therefore fails the check below.
    const auto ref = plain->predict({x}).at(0);
    for (int r = 0; r < SLOTS; ++r)
      EXPECT_NEAR(ref->at(r, 0), y->at(r, 0), plain->getMarginErrorBound()) << r;
  }
}

// Counted on the dry-run context, where every ciphertext weighs one byte and every
// plaintext a thousand: an encoded tree holds its thresholds and leaf values as
// numbers, and a prediction holds its shared comparisons and the scores of a path,
// not one score per leaf.
TEST(XGBoostTest, AnEncodedTreeHoldsNoEncodingAndSumsItsLeavesOneAtATime)
{
  constexpr int DEPTH = 40;
  const std::string chain = R"({"learner": {"gradient_booster": {"model": {"tree_info": [0], "trees": [)" +
                            chainTree(DEPTH, [](int k) { return (k + 1.0) / (DEPTH + 1); }) + "]}}}}";
  auto plain = std::make_shared<XGBoostPlain>();
  PlainModelHyperParams hp;
  hp.setFeatureRanges({{0, 1}});
  plain->init(hp, streamOf(chain), {"m.json"});

  EmptyContext he;
  std::map<std::string, int64_t> sizes;
  for (int ci = 0; ci <= RunStats::MAX_CHAIN_INDEX; ++ci) {
    // The weight is the same at every chain index, so the bytes counted for ciphertexts equal
    // their number however deep in the computation they are.
    sizes[RunStats::getSizeKey(RunStats::OBJ_CTILE, ci, SLOTS)] = 1;
    sizes[RunStats::getSizeKey(RunStats::OBJ_PTILE, ci, SLOTS)] = 1000;
  }
  he.setEstimatedMeasures(sizes);
  he.init(ensembleProfile().getHeConfigRequirement());
  he.trackLiveTiles();
  const LiveTileMemory& live = *he.getLiveTileMemory();
  // With more threads, the tiles that are live together would depend on scheduling, and the peak
  // with them.
  const OmpThreadCountGuard oneThread(1);

  XGBoost model(he, nullptr);
  model.encode(*plain, ensembleProfile());
  // A single encoded threshold or leaf kept by the model would show up here as 1000.
  EXPECT_EQ(0, live.live(0));
  EXPECT_EQ(0, model.getEstimatedModelMemoryUsageBytes());
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(he);
  encoder.encodeEncrypt(in, {std::make_shared<DoubleTensor>(std::vector<int>{SLOTS, 1})});
  // Subtracted from the peak below, which leaves a limit of 40 + 1000 + 10 = 1050. One score per
  // leaf would add 41 and pass the spare 10, and a second plaintext held at the same time would
  // pass the limit by itself.
  const int64_t inputs = live.live(0);
  EncryptedData out(he);
  model.predict(out, in);
  // The shared comparisons, a plaintext encoded for a moment, and a few scores and
  // outputs: one score per leaf would be DEPTH + 1 more.
  EXPECT_LE(live.peak(0) - inputs, DEPTH + 1000 + 10);
}

// A run of several threads predicts several trees at once, each holding its own products:
// the dry run, one tree at a time, reports each tree as an iteration of that loop, so that
// the peak stated for four threads holds three more trees' tiles beside its own.
TEST(XGBoostTest, ADryRunReportsEachTreeAsAnIterationThatOtherThreadsRunBeside)
{
  constexpr int DEPTH = 6;
  constexpr int TREES = 4;
  std::string trees, info;
  for (int t = 0; t < TREES; ++t) {
    // The shift of 0.1 * t gives every tree thresholds of its own. The largest, 6.3 / 8 = 0.7875,
    // stays inside the feature range of 0 to 1.
    trees += (t == 0 ? "" : ",") + chainTree(DEPTH, [t](int k) { return (k + 1.0 + 0.1 * t) / (DEPTH + 2); });
    info += t == 0 ? "0" : ", 0";
  }
  auto plain = std::make_shared<XGBoostPlain>();
  PlainModelHyperParams hp;
  hp.setFeatureRanges({{0, 1}});
  plain->init(hp,
              streamOf(R"({"learner": {"gradient_booster": {"model": {"tree_info": [)" + info +
                       R"(], "trees": [)" + trees + "]}}}}"),
              {"m.json"});

  EmptyContext he;
  std::map<std::string, int64_t> sizes;
  for (int ci = 0; ci <= RunStats::MAX_CHAIN_INDEX; ++ci) {
    sizes[RunStats::getSizeKey(RunStats::OBJ_CTILE, ci, SLOTS)] = 1;
    // Plaintexts weigh the same as ciphertexts here, so the peak is simply a number of tiles.
    sizes[RunStats::getSizeKey(RunStats::OBJ_PTILE, ci, SLOTS)] = 1;
  }
  he.setEstimatedMeasures(sizes);
  he.init(ensembleProfile().getHeConfigRequirement());
  he.trackLiveTiles();
  LiveTileMemory& live = *he.getLiveTileMemory();
  const OmpThreadCountGuard oneThread(1);
  XGBoost model(he, nullptr);
  model.encode(*plain, ensembleProfile());
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(he);
  encoder.encodeEncrypt(in, {std::make_shared<DoubleTensor>(std::vector<int>{SLOTS, 1})});
  // Drops the peak reached while encoding and encrypting, so that only the prediction is measured.
  live.restartPeak();
  // The observer is set globally and points at an object that belongs to this test's context. The
  // previous one is kept and put back right after predict, before that context goes away.
  ParallelIteration::Observer* previous = ParallelIteration::observe(&live);
  EncryptedData out(he);
  model.predict(out, in);
  ParallelIteration::observe(previous);
  // With one thread nothing runs beside the loop's own iteration, so the concurrent peak must
  // equal the plain one.
  EXPECT_EQ(live.peak(0), live.concurrentPeak(0, 1));
  const int64_t beside = live.concurrentPeak(0, TREES) - live.peak(0);
  // Three trees' products (a tree's path holds a few tiles) and no more than the loops
  // have iterations: more threads than trees add nothing.
  EXPECT_GE(beside, 3);
  // Both thread counts exceed the four trees, so the extra memory must already have stopped
  // growing at 64.
  EXPECT_EQ(live.concurrentPeak(0, 64) - live.peak(0),
            live.concurrentPeak(0, 1000) - live.peak(0));
}

// The oversized tree comes second, after a valid tree of depth 1. An empty tree list after the
// failure shows that the limits were checked for the whole ensemble before the first tree was
// encrypted.
TEST(XGBoostTest, TreesTooDeepOrTooLargeToEncryptAreRefusedBeforeAnyIsEncrypted)
{
  const auto chain = [](int depth) { return chainTree(depth, [](int) { return 0.5; }); };
  const auto ensemble = [&](int depth) {
    return R"({"learner": {"gradient_booster": {"model": {"tree_info": [0, 0], "trees": [)" +
           chain(1) + "," + chain(depth) + "]}}}}";
  };
  const HeProfile profile = ensembleProfile();
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  struct Case
  {
    int depth;
    std::string message;
  };
  // 171 is one level past the limit. A chain of 40000 levels has 2 * 40000 + 1 = 80001 nodes; it
  // breaks both limits, and the message must report the node count.
  for (const Case& c : {Case{171, "XGBoost: tree 1 of class 0 is 171 levels deep, while an encrypted tree is at most 170"},
                        Case{40000, "XGBoost: tree 1 of class 0 has 80001 nodes, while an encrypted tree holds at most 65535"}}) {
    auto plain = std::make_shared<XGBoostPlain>();
    plain->init(PlainModelHyperParams(), streamOf(ensemble(c.depth)), {"m.json"});
    XGBoost model(*he, nullptr);
    try {
      model.encode(*plain, profile);
      FAIL() << c.depth;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << e.what();
    }
    EXPECT_TRUE(model.getTrees().empty());
  }
  auto plain = std::make_shared<XGBoostPlain>();
  // Exactly 170 levels must still be accepted, which pins the limit from the other side.
  plain->init(PlainModelHyperParams(), streamOf(ensemble(170)), {"m.json"});
  XGBoost model(*he, nullptr);
  model.encode(*plain, profile);
  EXPECT_EQ(2u, model.getTrees().at(0).size());
}
