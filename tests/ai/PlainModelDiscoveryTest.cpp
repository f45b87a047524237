/*
 * Checks how PlainModel::create finds the one model family that accepts the given hyperparameters
 * and files. Each test swaps the registry, installs factories for stub families that accept or
 * refuse, and lets create try them. Exactly one acceptance returns that model, while none or
 * several end in an exception whose text lists the families. The remaining tests cover the list of
 * prototypes and the text built from the reasons.
 */
#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/PlainModelRegistry.h"

#include "ai/StubPlainModel.h"

#include <gtest/gtest.h>

#include <sstream>

namespace norvanta {
namespace {

using testutil::RegistrySwap;
using testutil::StubPlainModel;
using Refusal = StubPlainModel::Refusal;

// Fills the registry positions in order with stub families.
void fill(const std::vector<std::pair<std::string, Refusal>>& families)
{
  for (size_t i = 0; i < families.size(); ++i) {
    // The factory runs after fill has returned, when the list passed in may be gone, so the lambda
    // captures its own copy of the family. The index i becomes the registry position, which sets
    // the order in which families are listed in the messages.
    const auto family = families[i];
    PlainModelRegistry::setFactory(static_cast<PlainModelFamily>(i), [family] {
      auto model = std::make_shared<StubPlainModel>(family.first, family.second);
      model->recordFileNamesOnly = true;
      return std::shared_ptr<PlainModel>(model);
    });
  }
}

std::string createMessage(const PlainModelHyperParams& hp)
{
  try {
    PlainModel::create(hp);
  } catch (const std::exception& e) {
    return e.what();
  }
  // An empty string means that create did not throw, so comparing with a non-empty message also
  // proves the exception.
  return "";
}

TEST(PlainModelDiscoveryTest, TheOneAcceptingFamilyIsReturned)
{
  RegistrySwap swap;
  // The accepting family stands between two refusing ones, so the search must go on after a match
  // to collect the reason of KMeansPlain.
  fill({{"ArimaPlain", Refusal::STD_EXCEPTION}, {"DTreePlain", Refusal::NONE}, {"KMeansPlain", Refusal::OTHER_EXCEPTION}});
  PlainModelHyperParams hp;
  hp.setVerbose(true);
  // The reasons are printed during create, so the capture has to begin before the call and end
  // before the text is compared.
  testing::internal::CaptureStdout();
  const auto model = PlainModel::create(hp);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, model);
  EXPECT_EQ("DTreePlain", model->getClassName());
  EXPECT_TRUE(model->isInitialized());
  // The accepting family is left out of the list of reasons. A refusal that is not a
  // std::exception carries no text to quote and is shown as "Unknown reason".
  EXPECT_EQ("The provided parameters are a valid representation of DTreePlain model. Printing each other supported "
            "model type and the reason for which the provided parameters are not valid for it.\n*** ArimaPlain "
            "***\nArimaPlain refuses these files\n*** KMeansPlain ***\nUnknown reason\n",
            printed);
}

TEST(PlainModelDiscoveryTest, NoAcceptingFamilyListsEveryReason)
{
  RegistrySwap swap;
  fill({{"ArimaPlain", Refusal::STD_EXCEPTION}, {"DTreePlain", Refusal::OTHER_EXCEPTION}});
  // With no model to return, the same kind of list becomes the exception text. It does not end
  // with a newline, unlike the printed form.
  EXPECT_EQ("The provided parameters are not a valid representation of any supported model type. Printing each "
            "supported model type and the reason for which the provided parameters are not valid for it.\n*** "
            "ArimaPlain ***\nArimaPlain refuses these files\n*** DTreePlain ***\nUnknown reason",
            createMessage(PlainModelHyperParams()));
}

TEST(PlainModelDiscoveryTest, TwoAcceptingFamiliesConflict)
{
  RegistrySwap swap;
  fill({{"ArimaPlain", Refusal::NONE}, {"DTreePlain", Refusal::STD_EXCEPTION}, {"KMeansPlain", Refusal::NONE}});
  // Only the two accepting families are named; DTreePlain and its reason stay out of the conflict
  // text.
  EXPECT_EQ("Conflict: the provided parameters are a valid representation of more than one supported model type. "
            "Printing each model type found to be valid.\n*** ArimaPlain ***\n*** KMeansPlain ***",
            createMessage(PlainModelHyperParams()));
}

TEST(PlainModelDiscoveryTest, EveryFamilyReadsTheStreamsFromTheirStart)
{
  RegistrySwap swap;
  std::vector<std::shared_ptr<StubPlainModel>> made;
  for (int i = 0; i < 3; ++i)
    PlainModelRegistry::setFactory(static_cast<PlainModelFamily>(i), [i, &made] {
      // The factory keeps a second pointer to each stub, so the test can inspect the refusing ones
      // after create has dropped them. Here i is captured by value because the factories run after
      // the loop, while made is shared by reference and outlives the create call.
      made.push_back(std::make_shared<StubPlainModel>("Family" + std::to_string(i),
                                                      i == 1 ? Refusal::NONE : Refusal::STD_EXCEPTION));
      return std::shared_ptr<PlainModel>(made.back());
    });
  const PlainModel::Streams streams = {std::make_shared<std::istringstream>("weights"),
                                       std::make_shared<std::istringstream>("{}")};
  const auto model = PlainModel::create(PlainModelHyperParams(), streams, {"w.h5", "m.json"});
  ASSERT_EQ(3u, made.size());
  for (const auto& family : made)
    EXPECT_EQ((std::vector<std::string>{"weights", "{}"}), family->receivedContents) << family->name;
  // The returned model is the very object that accepted the files, not a second one built after
  // the search.
  EXPECT_EQ(made[1], model);
}

TEST(PlainModelDiscoveryTest, EachCallBuildsFreshPrototypesOfTheFilledPositions)
{
  RegistrySwap swap;
  // A fresh swap starts with no families, so a test sees only the factories it installs itself.
  EXPECT_TRUE(PlainModel::getAllModelTypes().empty());
  fill({{"ArimaPlain", Refusal::NONE}});
  PlainModelRegistry::setFactory(PlainModelFamily::AML, [] { return std::make_shared<StubPlainModel>("AmlPlain"); });
  const auto first = PlainModel::getAllModelTypes();
  const auto second = PlainModel::getAllModelTypes();
  ASSERT_EQ(2u, first.size());
  EXPECT_EQ("ArimaPlain", first[0]->getClassName());
  EXPECT_EQ("AmlPlain", first[1]->getClassName());
  // The factories run again on each call, so a caller that initializes a prototype does not affect
  // the next caller's list.
  EXPECT_NE(first[0], second[0]);
  EXPECT_THROW(PlainModelRegistry::setFactory(static_cast<PlainModelFamily>(7), nullptr), std::invalid_argument);
}

TEST(PlainModelDiscoveryTest, MismatchReasonsNeedOneReasonPerModel)
{
  const std::vector<std::shared_ptr<PlainModel>> models = {std::make_shared<StubPlainModel>("A")};
  // Models and reasons are paired by index, and each pair begins with a newline so that the text
  // can be appended to a heading. Unequal lengths are refused, as a reason could not be matched to
  // its model.
  EXPECT_EQ("\n*** A ***\nwhy", PlainModel::getModelMismatchReasons(models, {"why"}));
  EXPECT_EQ("", PlainModel::getModelMismatchReasons({}, {}));
  EXPECT_THROW(PlainModel::getModelMismatchReasons(models, {}), std::runtime_error);
}

} // namespace
} // namespace norvanta
