/*
 * Trains a small linear model on mockup and empty contexts and checks the order in which its
 * training hooks fire, not the trained weights. Hyperparameters go through a trainable plain model
 * into encodeEncrypt, batches are encrypted in the layout of that encoded model, and fit then
 * appends a name to the model's events for each hook it calls. The model must therefore be encoded
 * before its data. Refused inputs, the split between fit and predict modes, and an abort in
 * mid-training are covered as well.
 */
#include "ai/TestLinear.h"
#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/hebase/counting/EmptyContext.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace norvanta {
namespace {

using testutil::linearSamples;
using testutil::TestLinear;
using testutil::TestLinearPlain;

// The iteration count is the number of system batches per epoch and has to match the data passed
// to fit. An unset fitBatchSize makes every system batch a fit batch of its own.
struct FitSetup
{
  std::optional<int> fitBatchSize;
  int iterations;
  int epochs;
};

// Invalid values throw from here, before a model exists; the zero-epoch check relies on that.
std::shared_ptr<TestLinearPlain> trainablePlain(const FitSetup& s)
{
  auto plain = std::make_shared<TestLinearPlain>();
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.fitHyperParams.setFitBatchSize(s.fitBatchSize);
  hp.fitHyperParams.setNumberOfIterations(s.iterations);
  hp.fitHyperParams.setNumberOfEpochs(s.epochs);
  plain->init(hp, {}, {});
  return plain;
}

// Batches of the given sample counts, encrypted in the model's input layout.
EncryptedData batchesOf(const TestLinear& model, const std::vector<int>& counts)
{
  // Each count becomes one batch, so a test can choose sizes that do not add up evenly to the fit
  // batch size.
  EncryptedData data(model.getHeContext());
  const auto impl = model.getIoEncoderImpl();
  for (int c : counts)
    data.addBatch(impl->encodeEncryptBatch({linearSamples(c)}));
  return data;
}

TEST(HeModelFitTest, BatchAndEpochHooks)
{
  struct Case
  {
    const char* what;
    FitSetup setup;
    std::vector<int> batches;
    std::vector<std::string> events;
    std::string error;
  };
  // With a fit batch of 32 and system batches of 16, batchEnd follows every second fit; four
  // batches give two such rounds and a single end.
  const std::vector<std::string> twoBatches = {"fit", "fit",      "batchEnd", "fit",
                                               "fit", "batchEnd", "end"};
  // In the overshooting case 24 + 24 = 48 passes 32 without ever equalling it, so the error comes
  // after the second fit and before any batchEnd. In the remainder case 32 samples never fill 48,
  // and the end of the epoch closes the batch instead.
  const Case cases[] = {
      {"fit batch of two system batches", {32, 4, 1}, {16, 16, 16, 16}, twoBatches, ""},
      {"overshooting fit batch",
       {32, 2, 1},
       {24, 24},
       {"fit", "fit"},
       "HeModel::fit - expecting the fit batch size to be a multiple of the system batch size."},
      {"no fit batch size, two epochs",
       {std::nullopt, 1, 2},
       {16},
       {"fit", "batchEnd", "fit", "batchEnd", "end"},
       ""},
      {"remainder closes the last fit batch", {48, 1, 1}, {32}, {"fit", "batchEnd", "end"}, ""},
      {"iterations differ from batches",
       {32, 4, 1},
       {16, 16, 16},
       {},
       "TestLinear::fit was called with inputs divided into 3 batches, while the number of "
       "iterations defined in "
       "the model hyperparameters per epoch is 4. Please provide"},
  };
  const HeProfile profile = testutil::linearProfile({16, 4}, true);
  const auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestLinear model(*he);
    model.encodeEncrypt(*trainablePlain(c.setup), profile);
    const EncryptedData data = batchesOf(model, c.batches);
    std::string error;
    try {
      model.fit(data, nullptr);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Only the beginning is compared, because the message on iterations continues after the
    // expected text.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    // Checked after errors too: a wrong number of iterations must be refused before the first fit.
    EXPECT_EQ(model.events, c.events);
  }
  // A fit of no epochs would train nothing and say nothing: it is refused where it is set.
  try {
    trainablePlain({32, 1, 0});
    ADD_FAILURE() << "0 epochs were taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The hyper-parameter numberOfEpochs must be an integer of 1 or more, got 0");
  }
}

TEST(HeModelFitTest, ModeChecks)
{
  const HeProfile profile = testutil::linearProfile({16, 4}, true);
  const auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  TestLinear predictOnly(*he);
  predictOnly.encodeEncrypt(*testutil::linearPlain(), profile);
  EXPECT_THROW(predictOnly.fit(EncryptedData(*he), nullptr), std::runtime_error);
  TestLinear trainable(*he);
  trainable.encodeEncrypt(*trainablePlain({32, 1, 1}), profile);
  EXPECT_TRUE(trainable.isFitMode());
  try {
    // Even an empty input list gets the message about the mode.
    trainable.predict(std::vector<std::shared_ptr<const CTileTensor>>{});
    FAIL();
  } catch (const std::runtime_error& e) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "TestLinear cannot perform predict-related operations as it is in fit "
                  "mode.",
                  0),
              0u);
  }
}

TEST(HeModelFitTest, AbortEndsTrainingWithoutFitEnd)
{
  const HeProfile profile = testutil::linearProfile({16, 4}, true);
  EmptyContext empty;
  empty.init(profile.getHeConfigRequirement());
  TestLinear model(empty);
  model.encodeEncrypt(*trainablePlain({std::nullopt, 1, 3}), profile);
  const EncryptedData data = batchesOf(model, {16});
  // Set after encoding and encrypting, so the threshold, one below the base chain index, takes
  // effect during training.
  empty.setChainIndexToAbort(profile.getBaseChainIndex() - 1);
  EXPECT_THROW(model.fit(data, nullptr), HeModelAbort);
  EXPECT_TRUE(empty.wasAbortFlagRaised());
  // The abort falls in the first of three epochs, so neither batchEnd nor end may follow.
  EXPECT_EQ(model.events, std::vector<std::string>{"fit"});
}

} // namespace
} // namespace norvanta
