#include "ai/TestLinear.h"
#include "base/TestHelpers.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace norvanta {
namespace {

using testutil::linearPlain;
using testutil::linearProfile;
using testutil::linearSamples;
using testutil::TestLinear;

std::shared_ptr<HeContext> contextFor(const HeProfile& p)
{
  return HeContext::create("Mockup_Mockup", p.getHeConfigRequirement());
}

using testutil::errorOf;

std::string savedBytes(const Saveable& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

std::vector<double> predictSamples(const HeModel& model, int rows)
{
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(model.getHeContext());
  EncryptedData out(model.getHeContext());
  encoder.encodeEncrypt(in, {linearSamples(rows)});
  model.predict(out, in);
  const auto y = encoder.decryptDecodeOutput(out);
  std::vector<double> res;
  for (int r = 0; r < y->size(); ++r)
    res.push_back(y->at(r));
  return res;
}

void expectNear(const std::vector<double>& a, const std::vector<double>& b)
{
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_NEAR(a[i], b[i], 1e-6);
}

TEST(HeModelSaveTest, SavedModelsLoadEqualAndPredictTheSame)
{
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "encoded");
    const HeProfile profile = linearProfile({4, 4}, encrypted);
    const auto he = contextFor(profile);
    TestLinear model(*he);
    const auto plain = linearPlain();
    if (encrypted)
      model.encodeEncrypt(*plain, profile);
    else
      model.encode(*plain, profile);
    const std::string bytes = savedBytes(model);

    std::istringstream in(bytes);
    const std::shared_ptr<HeModel> loaded = loadHeModel(*he, in);
    EXPECT_EQ(loaded->getClassNameImpl(), "TestLinear");
    EXPECT_TRUE(loaded->isInitialized());
    EXPECT_FALSE(loaded->getIsCircuitOptimization());
    EXPECT_EQ(loaded->isFitMode(), model.isFitMode());
    EXPECT_EQ(loaded->getCanSwitchBetweenPredictFitModes(),
              model.getCanSwitchBetweenPredictFitModes());
    EXPECT_EQ(savedBytes(loaded->getProfile()), savedBytes(model.getProfile()));
    EXPECT_EQ(savedBytes(*loaded), bytes);
    expectNear(predictSamples(*loaded, 3), predictSamples(model, 3));
    // The loaded model takes any batch size up to the slots, with no fixed requirement.
    EXPECT_EQ(predictSamples(*loaded, 2).size(), 2u);

    const std::string path = ::testing::TempDir() + "he_model_save_" +
                             std::to_string(::getpid()) + (encrypted ? "_e" : "_p") + ".bin";
    model.saveToFile(path);
    const std::shared_ptr<HeModel> fromFile = loadHeModelFromFile(*he, path);
    std::remove(path.c_str());
    EXPECT_EQ(savedBytes(*fromFile), bytes);
  }
}

TEST(HeModelSaveTest, EncoderKeepsItsImplementationClass)
{
  const HeProfile profile = linearProfile();
  const auto he = contextFor(profile);
  TestLinear model(*he);
  model.encode(*linearPlain(), profile);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  std::istringstream in(savedBytes(encoder));
  const std::shared_ptr<ModelIoEncoder> loaded = loadIoEncoder(*he, in);
  EXPECT_EQ(loaded->getImpl()->getClassNameImpl(), encoder.getImpl()->getClassNameImpl());
  EXPECT_EQ(loaded->getInputChainIndexes(), encoder.getInputChainIndexes());

  std::istringstream asModel(savedBytes(encoder));
  EXPECT_EQ(errorOf([&] { loadHeModel(*he, asModel); }),
            "Expected input to contain an object of type HeModel. Instead found ModelIoEncoder");
  std::istringstream modelAsEncoder(savedBytes(model));
  EXPECT_EQ(errorOf([&] { loadIoEncoder(*he, modelAsEncoder); }),
            "Expected input to contain an object of type ModelIoEncoder. Instead found TestLinear");
}

TEST(HeModelSaveTest, RefusedSavesAndLoadsChangeNothing)
{
  const HeProfile profile = linearProfile();
  const auto he = contextFor(profile);

  auto debugPlain = std::make_shared<testutil::TestLinearPlain>();
  PlainModelHyperParams hp;
  hp.setBool("debugMode", true);
  debugPlain->init(hp, {}, {});
  TestLinear debugModel(*he);
  debugModel.encode(*debugPlain, profile);
  std::ostringstream debugOut;
  EXPECT_EQ(errorOf([&] { debugModel.save(debugOut); }),
            "HeModel::saveImpl - cannot save a model in debug mode.");

  TestLinear fresh(*he);
  EXPECT_EQ(errorOf([&] { savedBytes(fresh); }).find("has not been initialized"), 11u);

  TestLinear model(*he);
  model.encode(*linearPlain(), profile);
  const std::string bytes = savedBytes(model);
  const std::vector<double> expected = predictSamples(model, 3);

  // Another context id fails in the header.
  const auto other = contextFor(profile);
  std::istringstream foreign(bytes);
  EXPECT_NE(errorOf([&] { loadHeModel(*other, foreign); }), "<no throw>");

  // An initialised model refuses before reading and still predicts.
  std::istringstream again(bytes);
  EXPECT_EQ(errorOf([&] { model.load(again); }), "TestLinear has already been initialized");
  expectNear(predictSamples(model, 3), expected);

  // Cut anywhere in the base part, the target stays uninitialised and can load later.
  TestLinear target(*he);
  for (const size_t cut : {size_t(40), bytes.size() / 4, bytes.size() / 2}) {
    std::istringstream shortIn(bytes.substr(0, cut));
    EXPECT_THROW(target.load(shortIn), std::runtime_error) << cut;
    EXPECT_FALSE(target.isInitialized()) << cut;
  }
  std::istringstream whole(bytes);
  target.load(whole);
  expectNear(predictSamples(target, 3), expected);
}

TEST(HeModelSaveTest, HugeMetadataCountIsRefusedBeforeAllocation)
{
  const HeProfile profile = linearProfile();
  const auto he = contextFor(profile);
  TestLinear model(*he);
  const auto plain = linearPlain();
  model.encode(*plain, profile);
  std::string bytes = savedBytes(model);

  // The input count follows the profile, the mode, two flags and the hyper-parameters.
  const size_t profileAt = bytes.find(savedBytes(model.getProfile()));
  ASSERT_NE(profileAt, std::string::npos);
  std::ostringstream rest;
  model.getMode().save(rest);
  rest << "xx";
  plain->getHyperParams().saveBin(rest);
  const size_t countAt = profileAt + savedBytes(model.getProfile()).size() + rest.str().size();
  std::istringstream oldCount(bytes.substr(countAt, 8));
  ASSERT_EQ(BinIoUtils::readSizeTChecked(oldCount, 10), 1u);

  std::ostringstream huge;
  BinIoUtils::writeSizeT(huge, uint64_t(1) << 40);
  bytes.replace(countAt, 8, huge.str());
  TestLinear target(*he);
  std::istringstream in(bytes);
  EXPECT_THROW(target.load(in), std::runtime_error);
  EXPECT_FALSE(target.isInitialized());
}

} // namespace
} // namespace norvanta
