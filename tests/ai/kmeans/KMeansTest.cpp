/*
 * Runs k-means on the mockup backend and compares it with the plain model. The model computes only
 * the squared distances; the client's encoder decrypts them and picks the smallest, so the tests
 * check both the raw output and the final choice. Further tests cover the tie rule, the layouts
 * that are refused, and saving and loading, with centroids both encrypted and in plaintext.
 */
#include "base/CheckedForms.h"
#include "base/TestHelpers.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/kmeans/KMeans.h"
#include "norvanta/ai/kmeans/KMeansIoEncoderImpl.h"
#include "norvanta/ai/kmeans/KMeansPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TileTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

using namespace norvanta;

namespace {

using testutil::errorOf;

// The index passed after the mode is 2 for a three-dimensional layout, where the samples lie along
// the last dimension. For two dimensions it is 0, which stays inside the layout, so that the
// model's own refusal is what the layout test sees.
HeProfile profile(const TTShape& layout, bool encrypted = true)
{
  return HeProfile::createForTest(HeConfigRequirement::insecure(64, 10, 40, 10), layout, "DEFAULT",
                                  layout.getNumDims() == 3 ? 2 : 0, encrypted, false, NONE, "Mockup_Mockup");
}

std::shared_ptr<KMeansPlain> plainModel()
{
  DoubleTensor c({3, 4});
  c.init({{0, 0, 0, 0}, {1, 1, 1, 1}, {-1, 0.5, 0.5, 1}});
  auto m = std::make_shared<KMeansPlain>();
  m->setCentroids(c);
  return m;
}

std::shared_ptr<DoubleTensor> samples()
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{5, 4});
  x->init({{0.1, 0, -0.1, 0.2}, {0.9, 1.2, 1, 0.8}, {-0.8, 0.4, 0.6, 1}, {0.5, 0.5, 0.5, 0.5}, {2, 2, 2, 2}});
  return x;
}

} // namespace

TEST(KMeansTest, DistancesUnderEncryptionAndTheClientsChoice)
{
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(64, 10, 40, 10));
  const auto plain = plainModel();
  const auto x = samples();
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted);
    KMeans model(*he);
    if (encrypted)
      model.encodeEncrypt(*plain, profile(TTShape({2, 4, 8})));
    else
      model.encode(*plain, profile(TTShape({2, 4, 8}), false));
    EXPECT_EQ(model.getCentroids()->isEncrypted(), encrypted);
    // Four features in tiles of 2 take two tiles, and three centroids fit in one tile of 4, which
    // makes 2 in all. The key 10 equals the depth asked for in the requirement.
    EXPECT_EQ(model.getUsedTiles(), (std::map<int32_t, int32_t>{{10, 2}}));

    const ModelIoEncoder encoder = model.createModelIoEncoder();
    EncryptedData in(*he);
    encoder.encodeEncrypt(in, {x});
    EncryptedData out(*he);
    model.predict(out, in);
    const auto outputs = out.getBatch(0).getItems();
    ASSERT_EQ(outputs.size(), 1u);
    const TTEncoder ttEncoder(*he);
    const DoubleTensor distances = ttEncoder.decryptDecodeDouble(*outputs[0]);
    // The feature dimension has been summed down to 1, leaving one distance per centroid and
    // sample.
    ASSERT_EQ(distances.getShape(), (std::vector<int>{1, 3, 5}));
    for (int b = 0; b < 5; ++b) {
      for (int c = 0; c < 3; ++c) {
        double d = 0;
        for (int f = 0; f < 4; ++f)
          d += std::pow(plain->getCentroids().at(f, c, 0) - x->at(b, f), 2);
        // The expected value has no square root: the model returns squared distances, which are
        // enough to find the nearest centroid.
        EXPECT_NEAR(distances.at(0, c, b), d, 1e-3);
      }
    }
    const auto chosen = encoder.decryptDecodeOutput(out);
    const auto want = plain->predict({x}).at(0);
    ASSERT_EQ(chosen->getShape(), (std::vector<int>{1, 5}));
    // Sample 3 is at squared distance 1 from centroids 0 and 1 alike, so the comparison covers a
    // tie as well.
    for (int b = 0; b < 5; ++b)
      EXPECT_EQ(chosen->at(0, b), want->at(0, b));
  }
}

TEST(KMeansTest, EncoderTakesTheLowestIndexOnTies)
{
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(64, 10, 40, 10));
  KMeansIoEncoderImpl encoder(*he);
  // The shape is [1, centroids, samples], as predict gives it. Sample 0 has distances 2, 1, 1 and
  // must get index 1; sample 1 has 3, 3, 0.5 and must get 2.
  auto d = std::make_shared<DoubleTensor>(std::vector<int>{1, 3, 2});
  d->init({1, 3, 2}, 0.0);
  d->at(0, 0, 0) = 2;
  d->at(0, 1, 0) = 1;
  d->at(0, 2, 0) = 1;
  d->at(0, 0, 1) = 3;
  d->at(0, 1, 1) = 3;
  d->at(0, 2, 1) = 0.5;
  const auto res = encoder.postprocess({d}).at(0);
  ASSERT_EQ(res->getShape(), (std::vector<int>{1, 2}));
  EXPECT_EQ(res->at(0, 0), 1);
  EXPECT_EQ(res->at(0, 1), 2);
}

TEST(KMeansTest, RefusesLayoutsThatDoNotSuit)
{
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(64, 10, 40, 10));
  TTShape complete({4, 4, 4});
  // Giving one dimension an original size turns the bare tile layout into the shape of a
  // particular tensor, which encoding does not accept as a layout.
  complete.getDim(1).setOriginalSize(3);
  const struct
  {
    TTShape layout;
    std::string message;
  } cases[] = {
      {TTShape({8, 8}), "A 3-dimensional shape is expected, while the received shape has 2 dimensions."},
      {complete, "Tile layout is expected to be incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    KMeans model(*he);
    EXPECT_EQ(errorOf([&] { model.encodeEncrypt(*plainModel(), profile(c.layout)); }), c.message);
    EXPECT_FALSE(model.isInitialized());
  }
  EXPECT_TRUE(KMeans(*he).validateTileLayout(TTShape({4, 8, 16})));
}

TEST(KMeansTest, SavesAndLoadsAndRefusesAForeignFourthItem)
{
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(64, 10, 40, 10));
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted);
    KMeans model(*he);
    if (encrypted)
      model.encodeEncrypt(*plainModel(), profile(TTShape({2, 4, 8})));
    else
      model.encode(*plainModel(), profile(TTShape({2, 4, 8}), false));
    std::stringstream saved;
    model.save(saved);
    // The saved bytes name the class of the centroids' tensor, which tells the encrypted form from
    // the plaintext one.
    EXPECT_NE(saved.str().find(encrypted ? "CTileTensor" : "PTileTensor"), std::string::npos);
    const auto loaded = std::dynamic_pointer_cast<KMeans>(loadHeModel(*he, saved));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->getNumFeatures(), 4);
    EXPECT_EQ(loaded->getNumCentroids(), 3);
    EXPECT_EQ(loaded->getUsedTiles(), model.getUsedTiles());
    // Only the encoded centroids travel with the saved model; the plain model inside the loaded
    // one exists but holds none.
    EXPECT_FALSE(std::dynamic_pointer_cast<KMeansPlain>(loaded->getPlainModel())->isInitialized());
  }

  // The fourth item replaced by another saveable object: a saved KMeans is no tile tensor.
  KMeans inner(*he);
  inner.encodeEncrypt(*plainModel(), profile(TTShape({2, 4, 8})));
  std::stringstream innerSaved;
  inner.save(innerSaved);
  const std::string whole = innerSaved.str();
  // The centroids are saved by themselves to learn which bytes they take up in the whole model.
  const std::string centroids = [&] {
    std::stringstream s;
    inner.getCentroids()->save(s);
    return s.str();
  }();
  CheckedForm form = splitCheckedForm(whole);
  // The replacement relies on the centroids being the last item of the body; if the format gains a
  // later item, this stops the test first.
  ASSERT_EQ(form.body.substr(form.body.size() - centroids.size()), centroids);
  // The outer form is framed anew around the changed body, so loading gets as far as the type of
  // the item and fails there.
  form.body = form.body.substr(0, form.body.size() - centroids.size()) + whole;
  std::istringstream in(form.framed());
  KMeans target(*he);
  EXPECT_EQ(errorOf([&] { target.load(in); }),
            "Expected input to contain an object of type TileTensor. Instead found KMeans");
  EXPECT_FALSE(target.isInitialized());
}
