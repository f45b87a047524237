/*
 * Follows a node's weights from plain tensors to packed tiles and through training steps.
 * encryptWeights turns the plain or preprocessed values into tile tensors laid out by the weight
 * metadata, so values and metadata must be in place first. The fixture holds one such node, and
 * the tests vary its context, the encryptedParameters setting and the profile's lazy mode. That
 * mode decides whether weights are kept packed, encoded lazily or put to sleep in files, and how
 * their memory is estimated.
 */
#include "ai/tc/TcTestNet.h"
#include "ai/tc/TcTestNodes.h"
#include "base/ScratchDir.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/Directories.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Node 7 of a chain, with a weight "w" of [2, 3] and a weight "b" of [3].
struct WeightFixture
{
  // Declared first and so destroyed last: the circuit refers to this context and must be gone
  // before it.
  std::unique_ptr<HeContext> he;
  StubNet net;
  // chain(7) takes indexes 0 to 6, which makes the appended node number 7, the layer id in the
  // file names below.
  std::unique_ptr<TensorCircuit> tc = chain(7);
  std::shared_ptr<TcNode> node = append(
      *tc,
      std::make_shared<FakeNode>(FULLY_CONNECTED_NODE, "Fully_Connected", 1,
                                 std::vector<std::string>{"w", "b"}),
      {6});

  explicit WeightFixture(std::unique_ptr<HeContext> context) : he(std::move(context))
  {
    net.own(*tc);
    tc->setHeContext(*he);
    node->setPlainWeightShape(0, {2, 3});
    node->setPlainWeightShape(1, {3});
    node->setPlainWeight(0, counting({2, 3}));
    node->setPlainWeight(1, counting({3}, 10));
    HeTensorMetadata w, b;
    w.tensorDimensionMapping = TensorDimensionMapping::createTrivial(2);
    w.ttShape = shapeOf({TTDim(2, 2), TTDim(3, 8)});
    w.chainIndex = 4;
    w.scaleFactor = 2.0;
    // The plain weight has one dimension but its mapping has two, so a trailing dimension of 1 is
    // added; decrypting gives [3, 1], not [3].
    b.tensorDimensionMapping = TensorDimensionMapping::createTrivial(2);
    b.ttShape = shapeOf({TTDim(3, 4), TTDim(1, 4)});
    b.chainIndex = 5;
    b.scaleFactor = 1.0;
    node->setWeightMetadata({w, b});
  }
};

std::unique_ptr<HeContext> clearValues() { return mockup(16, 6); }

} // namespace

TEST(TcNodeWeightsTest, EncryptedWeightsDecryptBackToThePlainOnesAndPreprocessedOnesWin)
{
  WeightFixture f(clearValues());
  DoubleTensor pre = counting({2, 3}, 100);
  // The list has one entry for two weights: weight 0 uses it, and weight 1 falls back to its plain
  // value.
  f.node->setPreprocessedPlainWeights({pre});
  f.node->encryptWeights();
  ASSERT_EQ(f.node->getWeights().size(), 2u);
  EXPECT_TRUE(f.node->getWeights()[0]->isEncrypted());
  EXPECT_EQ(f.node->getWeights()[0]->getChainIndex(), 4);
  EXPECT_EQ(f.node->getWeights()[1]->getChainIndex(), 5);
  auto clone = f.node->cloneWithoutWeights();
  // decryptDecode writes values and shapes into the clone and takes the scale factor 2.0 of w out
  // again.
  f.node->decryptDecode(*clone);
  EXPECT_LT(maxDiff(clone->getPlainWeights()[0], pre), 1e-6);
  const DoubleTensor& b = clone->getPlainWeights()[1];
  EXPECT_EQ(b.getShape(), (std::vector<int>{3, 1}));
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(b.at(k), 11 + k, 1e-6);
  EXPECT_EQ(clone->getPlainWeightShapes()[1], (std::vector<int>{3, 1}));
  // The plain weights themselves never change.
  EXPECT_EQ(f.node->getPlainWeights()[0].at(5), 6);

  // Without encrypted parameters the weights are only encoded.
  f.tc->getConfig().encryptedParameters = false;
  f.node->encryptWeights();
  EXPECT_FALSE(f.node->getWeights()[0]->isEncrypted());
}

TEST(TcNodeWeightsTest, OnADebugEmptyContextWeightsArePackedUnscaled)
{
  auto he = std::make_unique<MockupContext>();
  he->init(HeConfigRequirement::insecure(16, 6, 40, 10));
  HeTraits traits = he->getTraits();
  traits.setIsDebugEmpty(true);
  he->imitateTraits(traits);
  ASSERT_TRUE(he->getTraits().isDebugEmpty());
  WeightFixture f(std::move(he));
  // Encoded lazily, the weight keeps the very values it was given.
  f.tc->getConfig().encryptedParameters = false;
  f.net.profile.lazyMode = LAZY_ENCODING;
  f.node->encryptWeights();
  TTEncoder enc(*f.he);
  const DoubleTensor w =
      enc.decodeDouble(static_cast<const PTileTensor&>(*f.node->getWeights()[0]));
  // The scale factor of w is 2.0, so 12 here would mean that it had been applied.
  EXPECT_NEAR(w.at(5), 6, 1e-6);
}

TEST(TcNodeWeightsTest, ARefusedPackingLeavesTheWeightsAsTheyWere)
{
  WeightFixture f(clearValues());
  f.node->encryptWeights();
  auto before = f.node->getWeights();
  // Three dimensions exceed the two of b's mapping. Weight 0 could still be packed, so the
  // unchanged list shows that results are stored only after the whole set has succeeded.
  f.node->setPlainWeight(1, counting({3, 1, 1}));
  EXPECT_EQ(assertionOf([&] { f.node->encryptWeights(); }),
            "vals.order() <= md.tensorDimensionMapping.getOrigOrder()");
  EXPECT_EQ(f.node->getWeights(), before);
  f.node->setWeightMetadata({});
  EXPECT_EQ(assertionOf([&] { f.node->encryptWeights(); }),
            "plainWeights.size() == weightMetadata.size()");
}

TEST(TcNodeWeightsTest, LazyLoadingWritesOneOwnerOnlyFilePerWeight)
{
  ScratchDir dir(false);
  WeightFixture f(clearValues());
  EXPECT_EQ(f.node->getWeightLazyLoadFile(1), "");
  f.net.profile.lazyMode = LAZY_ENCODING;
  // A weight has a file name in LAZY_LOADING mode alone; in the other modes the answer is empty.
  EXPECT_EQ(f.node->getWeightLazyLoadFile(1), "");
  f.net.profile.lazyMode = LAZY_LOADING;
  f.net.profile.setLazyLoadDir(dir.path());
  const std::string file = dir.path() + "/layer_id_7_weight_id_1";
  EXPECT_EQ(f.node->getWeightLazyLoadFile(1), file);
  f.node->encryptWeights();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(f.node->getWeights()[1]->isSleeping());
  // A weight on file sleeps until it is woken, so wakeupWeights comes before the decryption below.
  f.node->wakeupWeights(*f.node->getWeights()[1]);
  EXPECT_FALSE(f.node->getWeights()[1]->isSleeping());
  TTEncoder enc(*f.he);
  EXPECT_NEAR(
      enc.decryptDecodeDouble(static_cast<const CTileTensor&>(*f.node->getWeights()[1])).at(2), 13,
      1e-6);
}

TEST(TcNodeWeightsTest, ALoadedProfileLendsItsDirectoryOnlyUnderTheTemporaryOrCacheDirectory)
{
  ScratchDir outside(false);
  const std::string trusted =
      getBaseTempDir() + "/lazy_" + std::to_string(::getpid()) + "_" + std::to_string(rand());
  std::filesystem::create_directories(trusted);
  for (const std::string& dir : {outside.path(), trusted}) {
    WeightFixture f(clearValues());
    HeProfile saved;
    saved.lazyMode = LAZY_LOADING;
    saved.lazyLoadDir = dir;
    // Going through save and load is what marks the directory as coming from saved data. The test
    // above names its directory through setLazyLoadDir and meets no such limit.
    std::stringstream s;
    saved.save(s);
    f.net.profile.load(s);
    ASSERT_TRUE(f.net.profile.isLazyLoadDirFromSavedData());
    const std::string file = dir + "/layer_id_7_weight_id_0";
    if (dir == trusted) {
      f.node->encryptWeights();
      EXPECT_TRUE(std::filesystem::exists(file));
    } else {
      const std::string msg = errorOf<std::runtime_error>([&] { f.node->encryptWeights(); });
      EXPECT_NE(msg.find("lies outside the temporary and cache directories"), std::string::npos)
          << msg;
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_TRUE(f.node->getWeights().empty());
    }
  }
  std::filesystem::remove_all(trusted);
}

TEST(TcNodeWeightsTest, TheWeightChainIndexFollowsTheBootstrapsBeforeIt)
{
  auto he = std::make_unique<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 12, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig bs;
  bs.minChainIndexForBootstrapping = 3;
  bs.targetChainIndex = 10;
  req.bootstrapConfig = bs;
  he->init(req);
  WeightFixture f(std::move(he));
  // A bootstrap takes index 3 to 10, a gain of 7, and an index below 3 gets that gain: 2 becomes 9
  // and 0 becomes 7. At exactly 3 the flag decides between staying and rising to 10; 5 needs no
  // bootstrap and stays.
  for (auto [ci, atMinimum, expected] : std::vector<std::tuple<int, bool, int>>{
           {2, false, 9}, {3, false, 3}, {3, true, 10}, {5, true, 5}, {0, false, 7}})
    EXPECT_EQ(f.node->getAdjustedWeightCi(ci, atMinimum), expected) << ci;
  WeightFixture plain(clearValues());
  EXPECT_EQ(plain.node->getAdjustedWeightCi(2, true), 2);

  // A bootstrap that does not raise the chain index is refused instead of looping.
  auto flat = std::make_unique<MockupContext>();
  // Target and minimum are both 3, so a bootstrap gains 0 and index 2 could never reach the
  // minimum.
  bs.targetChainIndex = 3;
  req.bootstrapConfig = bs;
  flat->init(req);
  WeightFixture stuck(std::move(flat));
  EXPECT_THROW(stuck.node->getAdjustedWeightCi(2, false), std::runtime_error);
}

TEST(TcNodeWeightsTest, LazyEstimatesCountTheLargestOrAllWeightsOnTheDryRunContext)
{
  WeightFixture f(dryRun(16, 6));
  const int64_t tile = 1000;
  // This size is for a ciphertext tile at chain index 4 with 16 slots, so b is moved to index 4
  // below to share it with w.
  static_cast<EmptyContext&>(*f.he).setEstimatedMeasures(
      {{RunStats::getSizeKey(RunStats::OBJ_CTILE, 4, 16), tile}});
  f.net.profile.lazyMode = LAZY_LOADING;
  f.net.profile.setLazyLoadDir("unused");
  HeTensorMetadata w = f.node->getWeightMetadata()[0];
  // Tiles along each dimension are extent over tile size, rounded up: 4 * 1 = 4 for w here, and 6
  // * 1 = 6 for b.
  w.ttShape = shapeOf({TTDim(8, 2), TTDim(3, 8)});
  HeTensorMetadata b = f.node->getWeightMetadata()[1];
  b.ttShape = shapeOf({TTDim(24, 4), TTDim(1, 4)});
  b.chainIndex = 4;
  f.node->setWeightMetadata({w, b});
  f.node->setPlainWeight(0, counting({8, 3}));
  f.node->setPlainWeight(1, counting({24}));
  // Packing with the mode at NONE keeps the weights out of files, so the directory named above is
  // not needed.
  f.net.profile.lazyMode = NONE;
  f.node->encryptWeights();
  f.net.profile.lazyMode = LAZY_LOADING;
  ASSERT_EQ(f.node->getWeights()[0]->getNumUsedTiles(), 4);
  ASSERT_EQ(f.node->getWeights()[1]->getNumUsedTiles(), 6);
  const auto& weights = f.node->getWeights();
  // With false the largest weight counts, 6 tiles; with true all of them do, 4 + 6 = 10.
  EXPECT_EQ(f.node->getEstimatedMemoryUsageBytesListForLazyMode(weights, false),
            std::make_pair(int64_t(6 * tile), int64_t(0)));
  EXPECT_EQ(f.node->getEstimatedMemoryUsageBytesListForLazyMode(weights, true),
            std::make_pair(int64_t(10 * tile), int64_t(0)));
  EXPECT_EQ(f.node->getEstimatedMemoryUsageBytesForLazyMode(),
            std::make_pair(int64_t(6 * tile), int64_t(0)));
  EXPECT_EQ(f.node->getUsedTilesCiHistogram(), (std::map<int, int>{{4, 10}}));
  EXPECT_EQ(f.node->getEstimatedMemoryUsageBytesForLazyModeAlwaysAwake(),
            std::make_pair(int64_t(0), int64_t(10 * tile)));
  // Encoding on the fly keeps 8 bytes per original slot for the whole run.
  f.net.profile.lazyMode = LAZY_ENCODING;
  // The original extents count and the padding does not: 8 * (24 + 24) = 384 bytes, although w
  // alone fills 4 tiles of 16 slots.
  EXPECT_EQ(f.node->getEstimatedMemoryUsageBytesListForLazyMode(weights, true).second,
            8 * (8 * 3 + 24));
  f.net.profile.lazyMode = NONE;
  EXPECT_EQ(assertionOf([&] { f.node->getEstimatedMemoryUsageBytesForLazyMode(); }),
            "getNeuralNet().getProfile().getLazyMode() != NONE");

  WeightFixture real(clearValues());
  // The list is empty and the call still throws, so the context must be of the dry-run kind
  // whatever the weights.
  EXPECT_THROW(real.node->getEstimatedMemoryUsageBytesListForLazyMode({}, true), std::bad_cast);
}

TEST(TcNodeWeightsTest, TrainingStepsSubtractTheGradientsAndStartAgainFromZero)
{
  WeightFixture f(clearValues());
  f.node->encryptWeights();
  f.node->resetPlainGradients();
  f.node->updatePlainGradient(0, counting({2, 3}));
  f.node->updatePlainWeights(0.5);
  // 4 - 0.5 * 4 = 2, and the same step sets the gradient back to zero, so it is not subtracted
  // twice.
  EXPECT_EQ(f.node->getPlainWeights()[0].at(3), 2);
  EXPECT_EQ(f.node->getPlainGradients()[0].at(3), 0);

  f.node->resetGradientsHe();
  CTileTensor update(*f.he);
  TTEncoder enc(*f.he);
  DoubleTensor ones({2, 3});
  ones.setVal(1);
  enc.encodeEncrypt(update, f.node->getWeights()[0]->getShape(), ones);
  f.node->updateGradient(0, update);
  f.node->updateWeights(2.0);
  // The weights leave the step at their old chain indexes, so repeated steps do not run the depth
  // down.
  EXPECT_EQ(f.node->getWeights()[0]->getChainIndex(), 4);
  EXPECT_EQ(f.node->getWeights()[1]->getChainIndex(), 5);
  const DoubleTensor w =
      enc.decryptDecodeDouble(static_cast<const CTileTensor&>(*f.node->getWeights()[0]));
  // The packed weight holds 1 times its scale factor 2.0, as it was encrypted before the plain
  // update above. Taking off the rate 2.0 times the gradient 1 leaves 0.
  EXPECT_NEAR(w.at(0), 2 * 1 - 2, 1e-6);
  const DoubleTensor g = enc.decryptDecodeDouble(*f.node->getGradients()[0]);
  EXPECT_NEAR(g.at(0), 0, 1e-9);
  EXPECT_NE(f.node->getGradients()[0], f.node->getWeights()[0]);
}

TEST(TcNodeWeightsTest, ANodeWithoutWeightsPacksAndTrainsNothingSilently)
{
  auto he = mockup(16);
  StubNet net;
  auto tc = chain(2);
  net.own(*tc);
  tc->setHeContext(*he);
  // Printing is switched on before the capture starts, so empty output below means that these
  // calls had nothing to report.
  tc->getConfig().verbosity = 1;
  TcNode& node = tc->getNode(1);
  testing::internal::CaptureStdout();
  node.encryptWeights();
  node.resetPlainGradients();
  node.resetGradientsHe();
  node.updatePlainWeights(1.0);
  node.updateWeights(1.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(node.getWeights().empty());
}

TEST(TcNodeWeightsTest, ACloneWithWeightsCopiesEveryPresentWeight)
{
  WeightFixture f(clearValues());
  f.node->encryptWeights();
  auto clone = f.node->cloneWithWeights();
  ASSERT_EQ(clone->getWeights().size(), 2u);
  // Packed weights are copied, not shared, so clearing the node's context further down leaves the
  // clone's weights in place.
  EXPECT_NE(clone->getWeights()[0], f.node->getWeights()[0]);
  EXPECT_EQ(clone->getPlainWeights()[1].at(0), 11);
  f.node->clearHeContext();
  EXPECT_TRUE(f.node->getWeights().empty());
  EXPECT_EQ(clone->getWeights()[0]->getChainIndex(), 4);
}
