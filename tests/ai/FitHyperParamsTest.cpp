/*
 * Checks the fit hyperparameters in their two saved forms, JSON text and a fixed binary layout,
 * and the typed getters that read from the JSON members. The binary form carries only some of the
 * members, so loading it merges into the receiving set instead of replacing it. Types are checked
 * when a value is read, not when JSON is loaded. The fit batch size is the one optional member:
 * unset, it is missing from the JSON altogether.
 */
#include "norvanta/ai/FitHyperParams.h"

#include "ai/HyperParamsTestUtils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>

namespace norvanta {
namespace {

using testutil::binaryForm;
using testutil::hexOf;

// A set whose JSON members were replaced by the given text, as a file load does.
FitHyperParams loaded(const std::string& text)
{
  FitHyperParams params;
  std::istringstream in(text);
  // With false, unknown keys are kept; the last test relies on this.
  params.schemeParse(in, false);
  return params;
}

TEST(FitHyperParamsTest, NewSetHasNineMembersInKeyOrder)
{
  const FitHyperParams params;
  EXPECT_FALSE(params.fitBatchSize().has_value());
  EXPECT_EQ(0.1, params.learningRate());
  EXPECT_EQ(-1, params.maxTreeDepth());
  EXPECT_EQ(24, params.inverseBitResolution());
  std::ostringstream out;
  params.save(out);
  EXPECT_EQ("{\"inverseBitResolution\":24,\"learningRate\":0.1,\"maxTreeDepth\":-1,"
            "\"numberOfEpochs\":1,\"numberOfIterations\":1,\"xgboostLambda\":1.0,"
            "\"xgboostMinChildWeight\":1.0,\"xgboostMinSplitLoss\":0.0,\"xgboostTensorsT2\":8}\n",
            out.str());
  // The scheme also knows fitBatchSize, which has no member until it is set: nine saved members
  // and this one make ten.
  EXPECT_EQ(10u, params.getScheme().size());
}

TEST(FitHyperParamsTest, BinaryFormOfNewSetIsExact)
{
  // Compared byte by byte, so a change to a field's order, width or default fails here.
  EXPECT_EQ("01 00 00 00 01 00 00 00 9a 99 99 99 99 99 b9 3f ff ff ff ff 00 08 00 00 00 00 00 00 00 00 00 f0 3f",
            hexOf(binaryForm(FitHyperParams())));
}

TEST(FitHyperParamsTest, FitBatchSizeAddsFourBytesAndClearingRemovesTheMember)
{
  FitHyperParams params;
  params.setFitBatchSize(16);
  const std::string with = binaryForm(params);
  ASSERT_EQ(37u, with.size());
  // Byte 20 says whether a batch size follows. Here it is 1, and 16 follows in four bytes, lowest
  // first, which takes the form from 33 bytes to 37.
  EXPECT_EQ("01 10 00 00 00", hexOf(with.substr(20, 5)));
  params.setFitBatchSize(std::nullopt);
  EXPECT_FALSE(params.getJson().contains("fitBatchSize"));
  EXPECT_EQ(33u, binaryForm(params).size());
}

TEST(FitHyperParamsTest, BinaryRoundTripKeepsItsFieldsAndNotTheOthers)
{
  FitHyperParams params;
  // All ten values differ from their defaults, so a field that was not carried over shows up as
  // its default in `back`.
  params.setNumberOfIterations(3);
  params.setNumberOfEpochs(4);
  params.setLearningRate(0.25);
  params.setInt("maxTreeDepth", 6);
  params.setFitBatchSize(32);
  params.setInt("xgboostTensorsT2", 16);
  params.setDouble("xgboostLambda", 2.5);
  params.setDouble("xgboostMinChildWeight", 5.0);
  params.setDouble("xgboostMinSplitLoss", 0.5);
  params.setInt("inverseBitResolution", 30);

  FitHyperParams back;
  std::istringstream in(binaryForm(params));
  back.loadBin(in);
  EXPECT_EQ(3, back.numberOfIterations());
  EXPECT_EQ(4, back.numberOfEpochs());
  EXPECT_EQ(0.25, back.learningRate());
  EXPECT_EQ(6, back.maxTreeDepth());
  EXPECT_EQ(32, back.fitBatchSize());
  EXPECT_EQ(16, back.xgboostTensorsT2());
  EXPECT_EQ(2.5, back.xgboostLambda());
  // Outside the binary form: the receiving set's own values.
  EXPECT_EQ(1.0, back.xgboostMinChildWeight());
  EXPECT_EQ(0.0, back.xgboostMinSplitLoss());
  EXPECT_EQ(24, back.inverseBitResolution());
}

TEST(FitHyperParamsTest, AbsentBatchSizeInBytesKeepsTheReceiversOwn)
{
  FitHyperParams receiver;
  receiver.setFitBatchSize(7);
  // The bytes say that no batch size is set, and loading them does not clear the receiver's 7. A
  // caller who wants an exact copy must start from a set without one.
  std::istringstream in(binaryForm(FitHyperParams()));
  receiver.loadBin(in);
  EXPECT_EQ(7, receiver.fitBatchSize());
}

TEST(FitHyperParamsTest, ShortBinaryFormFailsAndChangesNothing)
{
  const std::string bytes = binaryForm(FitHyperParams());
  // The cuts give an empty stream, a break inside the first number, an end just before the batch
  // size's presence byte, and a form one byte short of its 33.
  for (size_t cut : {size_t(0), size_t(3), size_t(20), size_t(32)}) {
    FitHyperParams receiver;
    // 9 is neither the default nor the 1 in the bytes, so a load that stored fields while still
    // reading would be noticed.
    receiver.setNumberOfEpochs(9);
    std::istringstream in(bytes.substr(0, cut));
    EXPECT_THROW(receiver.loadBin(in), std::runtime_error) << cut << " bytes";
    EXPECT_EQ(9, receiver.numberOfEpochs()) << cut << " bytes";
  }
}

TEST(FitHyperParamsTest, GettersConvertOrRefuseJsonTypes)
{
  struct Case
  {
    const char* text;
    std::function<void(const FitHyperParams&)> read;
  };
  // Numbers convert to the type asked for: 1 becomes 1.0 and 2.9 is truncated to 2. A boolean
  // passes as an int, but not as a double, as the refused cases show.
  EXPECT_EQ(1.0, loaded("{\"learningRate\": 1}").learningRate());
  EXPECT_EQ(2, loaded("{\"numberOfEpochs\": 2.9}").numberOfEpochs());
  EXPECT_EQ(1, loaded("{\"numberOfEpochs\": true}").numberOfEpochs());
  // A null batch size is not the same as an absent one: absent reads as empty, null throws.
  const Case refused[] = {
      {"{\"numberOfEpochs\": \"2\"}", [](const FitHyperParams& p) { p.numberOfEpochs(); }},
      {"{\"learningRate\": false}", [](const FitHyperParams& p) { p.learningRate(); }},
      {"{\"fitBatchSize\": null}", [](const FitHyperParams& p) { p.fitBatchSize(); }},
  };
  for (const Case& c : refused) {
    const FitHyperParams params = loaded(c.text); // loading checks no types
    EXPECT_THROW(c.read(params), nlohmann::json::type_error) << c.text;
    // Writing the binary form meets the same type error, so a wrongly typed member cannot be saved
    // that way.
    EXPECT_THROW(binaryForm(params), nlohmann::json::type_error) << c.text;
  }
}

TEST(FitHyperParamsTest, StreamLoadRefusesForeignKeysWhileFileLoadKeepsThem)
{
  FitHyperParams strict;
  std::istringstream line("{\"trainable\": true}\n");
  EXPECT_THROW(strict.load(line), std::invalid_argument);
  // The refused key must not stay behind in the set after the throw.
  EXPECT_FALSE(strict.getJson().contains("trainable"));
  EXPECT_TRUE(loaded("{\"trainable\": true}").getJson().contains("trainable"));
}

} // namespace
} // namespace norvanta
