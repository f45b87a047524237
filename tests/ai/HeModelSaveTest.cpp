/*
 * Saves models and I/O encoders to byte strings and files, loads them back, and compares the
 * copies by their bytes, their getters and their predictions. The loaders take the HE context as
 * well as the stream, and a model is accepted only by a context that matches the one it was saved
 * with. The refusal tests feed wrong types, foreign contexts, truncated streams and a corrupted
 * count, then check that the target model keeps the state it had before. Loading is a one-time
 * step: a model that is already initialised refuses it, while one whose load failed may try again.
 */
#include "ai/HeModelTestUtils.h"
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

using namespace testutil;

TEST(HeModelSaveTest, SavedModelsLoadEqualAndPredictTheSame)
{
  // Encoded and encrypted weights are different contents to save, so both go through the same
  // checks.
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
    const std::string bytes = bytesOf(model);

    std::istringstream in(bytes);
    const std::shared_ptr<HeModel> loaded = loadHeModel(*he, in);
    EXPECT_EQ(loaded->getClassNameImpl(), "TestLinear");
    EXPECT_TRUE(loaded->isInitialized());
    EXPECT_FALSE(loaded->getIsCircuitOptimization());
    EXPECT_EQ(loaded->isFitMode(), model.isFitMode());
    EXPECT_EQ(loaded->getCanSwitchBetweenPredictFitModes(),
              model.getCanSwitchBetweenPredictFitModes());
    EXPECT_EQ(bytesOf(loaded->getProfile()), bytesOf(model.getProfile()));
    // Saving the loaded model must reproduce the original bytes. This also covers saved state that
    // no getter above exposes.
    EXPECT_EQ(bytesOf(*loaded), bytes);
    expectNear(predictSamples(*loaded, 3), predictSamples(model, 3));
    // The loaded model takes any batch size up to the slots, with no fixed requirement.
    EXPECT_EQ(predictSamples(*loaded, 2).size(), 2u);

    // The process id keeps test processes running at the same time apart, and the suffix separates
    // the two passes of the loop.
    const std::string path = ::testing::TempDir() + "he_model_save_" +
                             std::to_string(::getpid()) + (encrypted ? "_e" : "_p") + ".bin";
    model.saveToFile(path);
    const std::shared_ptr<HeModel> fromFile = loadHeModelFromFile(*he, path);
    // The file is removed before the checks, so nothing is left behind if they fail, and the
    // loaded model is serialised again after its file is gone.
    std::remove(path.c_str());
    EXPECT_EQ(bytesOf(*fromFile), bytes);
  }
}

TEST(HeModelSaveTest, EncoderKeepsItsImplementationClass)
{
  const HeProfile profile = linearProfile();
  const auto he = contextFor(profile);
  TestLinear model(*he);
  model.encode(*linearPlain(), profile);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  std::istringstream in(bytesOf(encoder));
  const std::shared_ptr<ModelIoEncoder> loaded = loadIoEncoder(*he, in);
  EXPECT_EQ(loaded->getImpl()->getClassNameImpl(), encoder.getImpl()->getClassNameImpl());
  EXPECT_EQ(loaded->getInputChainIndexes(), encoder.getInputChainIndexes());

  // Each loader is given the other kind of object. The message names the kind expected and the
  // class actually found in the stream, which for a model is the derived class, TestLinear.
  std::istringstream asModel(bytesOf(encoder));
  EXPECT_EQ(errorOf([&] { loadHeModel(*he, asModel); }),
            "Expected input to contain an object of type HeModel. Instead found ModelIoEncoder");
  std::istringstream modelAsEncoder(bytesOf(model));
  EXPECT_EQ(errorOf([&] { loadIoEncoder(*he, modelAsEncoder); }),
            "Expected input to contain an object of type ModelIoEncoder. Instead found TestLinear");
}

TEST(HeModelSaveTest, RefusedSavesAndLoadsChangeNothing)
{
  const HeProfile profile = linearProfile();
  const auto he = contextFor(profile);

  auto debugPlain = std::make_shared<testutil::TestLinearPlain>();
  PlainModelHyperParams hp;
  // Debug mode is a hyper-parameter of the plain model. Encoding such a model works; it is the
  // save that refuses.
  hp.setBool("debugMode", true);
  debugPlain->init(hp, {}, {});
  TestLinear debugModel(*he);
  debugModel.encode(*debugPlain, profile);
  std::ostringstream debugOut;
  EXPECT_EQ(errorOf([&] { debugModel.save(debugOut); }),
            "HeModel::saveImpl - cannot save a model in debug mode.");

  TestLinear fresh(*he);
  // The position pins the start of the message: "TestLinear" and a space take 11 characters, so
  // the phrase begins at index 11.
  EXPECT_EQ(errorOf([&] { bytesOf(fresh); }).find("has not been initialized"), 11u);

  TestLinear model(*he);
  model.encode(*linearPlain(), profile);
  const std::string bytes = bytesOf(model);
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
  // The same target takes all three failed loads in turn and then the full one, so a failure must
  // leave no partial state that would block or spoil the next attempt.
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
  std::string bytes = bytesOf(model);

  // The input count follows the profile, the mode, two flags and the hyper-parameters.
  const size_t profileAt = bytes.find(bytesOf(model.getProfile()));
  ASSERT_NE(profileAt, std::string::npos);
  std::ostringstream rest;
  model.getMode().save(rest);
  // The two letters only take up the room of the two one-byte flags. The stream is used for its
  // length, never for its contents.
  rest << "xx";
  plain->getHyperParams().saveBin(rest);
  const size_t countAt = profileAt + bytesOf(model.getProfile()).size() + rest.str().size();
  std::istringstream oldCount(bytes.substr(countAt, 8));
  // Reads the count at the computed offset before changing it. TestLinear has one input, so
  // anything but 1 means the offset is wrong and the test would be corrupting some other field.
  ASSERT_EQ(BinIoUtils::readSizeTChecked(oldCount, 10), 1u);

  std::ostringstream huge;
  // The new count, 2^40, replaces the old one in the same 8 bytes, so the rest of the stream stays
  // where it was. The load has to fail with a runtime_error; an attempt to allocate that many
  // entries would end in a different exception or exhaust the memory.
  BinIoUtils::writeSizeT(huge, uint64_t(1) << 40);
  bytes.replace(countAt, 8, huge.str());
  TestLinear target(*he);
  std::istringstream in(bytes);
  EXPECT_THROW(target.load(in), std::runtime_error);
  EXPECT_FALSE(target.isInitialized());
}

} // namespace
} // namespace norvanta
