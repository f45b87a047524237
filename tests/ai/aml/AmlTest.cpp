/*
 * Runs the encrypted risk propagation on the simulator backend and holds it against AmlPlain. A
 * plain model supplies the transfers and settings through encodeEncrypt, fit collects encrypted
 * risks batch by batch, fitEnd propagates their sum, and decryptDecode returns a plain model to
 * compare. Steps taken before there are risks must throw. Further tests cover saving, damaged
 * saved forms and mixed contexts.
 */
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/aml/Aml.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include "ai/aml/AmlTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using testutil::amlPlain;
using testutil::amlProfile;

namespace {

// Creates the model through getEmptyHeModel, so the link from the plain family to its HE class is
// exercised as well.
std::shared_ptr<Aml> encryptedModel(const HeContext& he, const HeProfile& profile, const AmlPlain& plain)
{
  auto model = std::dynamic_pointer_cast<Aml>(plain.getEmptyHeModel(he));
  model->encodeEncrypt(plain, profile);
  return model;
}

// Encrypts the risks with the model's own encoder and hands over batch 0 only. This just collects:
// the caller must call fitEnd once after its last batch.
void fitBatch(const HeContext& he, Aml& model, const std::shared_ptr<DoubleTensor>& risks)
{
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(he);
  encoder.encodeEncrypt(in, {risks});
  model.fit(in.getBatch(0).getItems(), nullptr);
}

} // namespace

TEST(AmlTest, TilesAreSquareRootsOfTheSlotCount)
{
  const HeProfile profile = amlProfile(64, 10);
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  Aml model(*he);
  // The root of 8192 is about 90.5, so the neighbouring powers of two are 64 and 128, whose
  // product fills the slots exactly. 16384 is 128 squared, so there both agree.
  EXPECT_EQ(64, model.squareRootNumSlotsFloor(8192));
  EXPECT_EQ(128, model.squareRootNumSlotsCeil(8192));
  EXPECT_EQ(128, model.squareRootNumSlotsFloor(16384));
  EXPECT_EQ(128, model.squareRootNumSlotsCeil(16384));
  // Without an argument the slot count is the context's own, here 64.
  EXPECT_EQ(8, model.squareRootNumSlotsFloor());
  EXPECT_EQ(0, model.getPlainModel()->getClassName().find("AmlPlain"));
}

TEST(AmlTest, MatchesThePlainPropagation)
{
  // 8192 slots: tiles of 128 x 64, so 300 accounts take 3 blocks in even iterations
  // and 5 in odd ones.
  const HeProfile profile = amlProfile(8192, 12);
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  const std::string transfers = testutil::randomTransfers(300, 300);
  for (int iterations : {1, 2}) {
    SCOPED_TRACE(iterations);
    const auto plain = amlPlain(300, iterations, transfers);
    auto model = encryptedModel(*he, profile, *plain);
    const auto risks = testutil::randomRisks(300);
    // multiplyScalar works in place, so it gets a copy; the full risks are still needed for the
    // plain model.
    const auto half = std::make_shared<DoubleTensor>(*risks);
    half->multiplyScalar(0.5);
    // Two batches are summed before the propagation.
    fitBatch(*he, *model, half);
    fitBatch(*he, *model, half);
    model->fitEnd();
    // 300 accounts need 3 tiles of side 128 but 5 of side 64. Sides of different length thus let
    // the tile count tell which orientation the result is in.
    EXPECT_EQ(iterations == 1 ? 3 : 5, model->getUsedTiles().begin()->second);
    plain->fit({risks});
    const auto decrypted = model->decryptDecode();
    plain->compareWeights(*decrypted, false, 1e-6);
    // The orientation must survive decryption too, not just the values.
    EXPECT_EQ(plain->risks.getShape(), dynamic_cast<const AmlPlain&>(*decrypted).risks.getShape());
  }
}

TEST(AmlTest, SmallGraphsAndGraphsWithoutTransfers)
{
  const HeProfile profile = amlProfile(64, 12);
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  // The same graph as in the plain test: account 0 sends 30 of the 40 that account 2 receives, so
  // one iteration gives 0.5, 0 and 0.375.
  auto model = encryptedModel(*he, profile, *amlPlain(3, 1, "0,2,30\n1,2,10\n"));
  auto risks = std::make_shared<DoubleTensor>(std::vector<int>{1, 3, 1});
  risks->at(0, 0, 0) = 1;
  fitBatch(*he, *model, risks);
  model->fitEnd();
  const auto decrypted = model->decryptDecode();
  const DoubleTensor& result = dynamic_cast<const AmlPlain&>(*decrypted).risks;
  ASSERT_EQ((std::vector<int>{3, 1, 1}), result.getShape());
  EXPECT_NEAR(0.5, result.at(0), 1e-9);
  EXPECT_NEAR(0, result.at(1), 1e-9);
  EXPECT_NEAR(0.375, result.at(2), 1e-9);

  // Without transfers each iteration only halves the risks: three leave 0.5 * 0.5 * 0.5 = 0.125 of
  // them, and none leaves them unchanged. The odd count also ends in the swapped shape.
  for (int iterations : {0, 3}) {
    auto isolated = encryptedModel(*he, profile, *amlPlain(20, iterations, ""));
    const auto r = testutil::randomRisks(20);
    fitBatch(*he, *isolated, r);
    isolated->fitEnd();
    const auto decrypted = isolated->decryptDecode();
    const DoubleTensor& decayed = dynamic_cast<const AmlPlain&>(*decrypted).risks;
    ASSERT_EQ(iterations == 3 ? (std::vector<int>{20, 1, 1}) : (std::vector<int>{1, 20, 1}), decayed.getShape());
    for (int j = 0; j < 20; ++j)
      EXPECT_NEAR(r->at(j) * (iterations == 3 ? 0.125 : 1), decayed.at(j), 1e-9) << j;
  }
}

TEST(AmlTest, SavesLoadsAndRefusesStepsWithoutRisks)
{
  const HeProfile profile = amlProfile(64, 12);
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  const auto plain = amlPlain(6, 2, "0,2,30\n1,2,10\n5,4,7\n");
  auto model = encryptedModel(*he, profile, *plain);
  // The model has its transfers by now but no risks, so it reports no tiles and the steps that
  // need risks throw.
  EXPECT_TRUE(model->getUsedTiles().empty());
  EXPECT_THROW(model->fitEnd(), std::runtime_error);
  EXPECT_THROW(model->decryptDecode(), std::runtime_error);
  EXPECT_THROW(model->getEncryptedInternals(), std::runtime_error);
  try {
    model->predictImpl({});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Aml::predictImpl - predict is not supported.", e.what());
  }

  // Saved before any fit, so the form holds the transfers without risks. Loading moves only the
  // read position, so str() still yields all the bytes for the damaged copies below.
  std::stringstream unfitted;
  model->save(unfitted);
  auto loaded = std::dynamic_pointer_cast<Aml>(Saveable::load(*he, unfitted));
  EXPECT_FALSE(loaded->isFitted());
  EXPECT_EQ(plain->transactions, loaded->getTransactions());
  // Training resumes on the loaded model as on the original.
  const auto r = testutil::randomRisks(6);
  fitBatch(*he, *loaded, r);
  loaded->fitEnd();
  std::stringstream fitted;
  loaded->save(fitted);
  auto reloaded = std::dynamic_pointer_cast<Aml>(Saveable::load(*he, fitted));
  ASSERT_TRUE(reloaded->isFitted());
  plain->fit({r});
  plain->compareWeights(*reloaded->decryptDecode(), false, 1e-9);

  // A transfer to an account beyond the count, or a count past it, is refused.
  const std::string bytes = unfitted.str();
  // The explicit length is needed because the literal contains zero bytes, and a string built from
  // the pointer alone would end at the first.
  const std::string entry("\x05\x00\x00\x00\x01\x00\x00\x00\x04\x00\x00\x00\x07\x00\x00\x00", 16);
  const size_t at = bytes.find(entry);
  // If the layout of the saved form changes, the search fails here instead of letting the edits
  // below hit unrelated bytes.
  ASSERT_NE(std::string::npos, at);
  std::string badDestination = bytes;
  // The ids of 6 accounts run from 0 to 5, so 6 is the first one out of range.
  badDestination[at + 8] = 6;
  std::string badCount = bytes;
  badCount[at + 4] = 7;
  // The account count sits right before the number of sources (3) and the first source.
  const size_t sources = bytes.find(std::string("\x03\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00", 12));
  ASSERT_NE(std::string::npos, sources);
  std::string moreAccounts = bytes;
  moreAccounts[sources - 4] = 7;
  // The last form is cut off in the middle of the transfer entry. The kinds of damage may raise
  // different exception types, so any will do.
  for (const std::string& form : {badDestination, badCount, moreAccounts, bytes.substr(0, at + 10)}) {
    std::stringstream in(form);
    EXPECT_ANY_THROW(Saveable::load(*he, in));
  }
}

TEST(AmlTest, AModelWithoutContextHasTheDefaultsAndRefusesToLoad)
{
  // With no context the plain settings can still be read, while asking for the context throws
  // instead of returning an unusable reference.
  Aml model;
  EXPECT_EQ(0.5, model.getDelta());
  EXPECT_EQ(1, model.getIterations());
  EXPECT_EQ(0, model.getNumAccounts());
  EXPECT_FALSE(model.isFitted());
  std::stringstream empty;
  EXPECT_THROW(model.load(empty), std::runtime_error);
  EXPECT_THROW(model.getHeContext(), std::runtime_error);
}

TEST(AmlTest, RefusesRisksOfAnotherContextBeforeCollectingThem)
{
  const HeProfile profile = amlProfile(64, 12);
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  // Built from the same requirement as the first, so only the identity of the context sets the two
  // apart.
  auto other = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  const auto plain = amlPlain(6, 1, "0,2,30\n");
  auto model = encryptedModel(*he, profile, *plain);
  // Serves only to obtain an encoder bound to the other context.
  auto foreign = encryptedModel(*other, profile, *plain);
  EncryptedData in(*other);
  foreign->createModelIoEncoder().encodeEncrypt(in, {testutil::randomRisks(6)});
  EXPECT_THROW(model->fit(in.getBatch(0).getItems(), nullptr), std::invalid_argument);
  // The refused batch must not leave the model looking fitted.
  EXPECT_FALSE(model->isFitted());
}
