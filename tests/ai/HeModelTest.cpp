/*
 * Takes TestLinear, a small concrete HeModel, through initialisation, input preparation,
 * prediction and memory estimation, and compares its results with the plain model it was built
 * from. In most tests a profile is made first, a context is made to fit it, and the model is
 * encoded on that context; the refusal tests break one of these steps and compare the error text.
 * A model is initialised once, and a failed attempt must leave it uninitialised. At prediction,
 * inputs are brought to the chain index and batch size the model expects, as copies, so the
 * caller's tensors stay as they were. The plain model can be told to fail, and TestLinear records
 * what it received, which lets the tests see steps that the outputs alone would not show.
 */
#include "ai/OptimizerTestUtils.h"
#include "ai/HeModelTestUtils.h"
#include "ai/TestLinear.h"
#include "base/TestHelpers.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/AlwaysAssert.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace norvanta {
namespace {

using namespace testutil;

bool contains(const std::string& text, const std::string& part)
{
  return text.find(part) != std::string::npos;
}

TEST(HeModelTest, LifeCycle)
{
  const HeProfile profile = linearProfile();
  const auto he = contextFor(profile);
  TestLinear model(*he);
  const std::string notInit =
      "TestLinear has not been initialized yet. Initialization is done by calling "
      "encode_encrypt(plain, profile) (or encode), or the model is loaded ready: "
      "load_he_model_from_file";
  // The getters must throw, not return defaults, until the model is encoded or loaded. Only
  // isInitialized may be asked at any time.
  EXPECT_EQ(errorOf([&] { model.getProfile(); }), notInit);
  EXPECT_EQ(errorOf([&] { model.getMode(); }), notInit);
  EXPECT_EQ(errorOf([&] { model.isVerbose(); }), notInit);
  EXPECT_EQ(errorOf([&] { model.createModelIoEncoder(); }), notInit);
  EXPECT_FALSE(model.isInitialized());

  const auto plain = linearPlain();
  model.encode(*plain, profile);
  EXPECT_TRUE(model.isInitialized());
  EXPECT_EQ(model.getMode().name, "linear");
  EXPECT_EQ(model.getCreatedHeContext(), nullptr);
  // The model works on the caller's context and does not create one of its own, so the context has
  // to outlive the model.
  EXPECT_EQ(&model.getHeContext(), he.get());
  EXPECT_EQ(errorOf([&] { model.encode(*plain, profile); }),
            "TestLinear has already been initialized");
  // The circuit has its own initialised state. A model encoded the regular way still counts as
  // uninitialised for it, and the message leaves out loading from a file as a way to get there.
  EXPECT_EQ(errorOf([&] { model.getCircuit(); }),
            "TestLinear with circuit optimization has not been initialized yet. Initialization is "
            "done by calling encode_encrypt(plain, profile) (or encode)");
  EXPECT_EQ(errorOf([&] { model.decryptDecode(); }),
            "Internal error: TestLinear::decryptDecode is not implemented.");
  EXPECT_EQ(errorOf([&] { model.switchToPredictMode(); }),
            "HeModel::switchToPredictMode - not implemented");

  // A regular model writes no circuit statistics anywhere.
  std::ostringstream out;
  // Both places are watched, the stream passed in and standard output, since statistics could end
  // up in either.
  testing::internal::CaptureStdout();
  model.outputCircuitTimeStatsPerLayer(out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(out.str(), "");
  // HeModelAbort adds no text of its own: its what() equals that of a bare std::exception. The
  // string conversion makes this a comparison of characters, not of pointers.
  EXPECT_TRUE(std::string(HeModelAbort().what()) == std::exception().what());
}

TEST(HeModelTest, WrongEncodeVariantIsRefused)
{
  const HeProfile plainProfile = linearProfile({4, 4}, false);
  const HeProfile encProfile = linearProfile({4, 4}, true);
  const auto he = contextFor(plainProfile);
  const auto plain = linearPlain();
  TestLinear model(*he);
  EXPECT_TRUE(contains(
      errorOf([&] { model.encode(*plain, encProfile); }),
      "TestLinear::encode was called with a profile that indicates an encrypted model. Either "
      "call \"encodeEncrypt\""));
  // The same model object is used for both refusals. The first must leave it untouched, or this
  // call would complain about the model's state instead of the profile.
  EXPECT_TRUE(contains(
      errorOf([&] { model.encodeEncrypt(*plain, plainProfile); }),
      "TestLinear::encodeEncrypt was called with a profile that indicates a non-encrypted model. "
      "Either call \"encode\""));
  EXPECT_FALSE(model.isInitialized());

  // The file variant refuses before it looks at the (missing) file.
  HeRunRequirements req;
  req.setModelEncrypted(false);
  EXPECT_EQ(
      errorOf(
          [&] { model.encodeEncrypt({"/nonexistent/model.json"}, req, PlainModelHyperParams()); }),
      "HeModel - encodeEncrypt was called, but given HeRunRequirements has modelEncrypted=false");
  req.setModelEncrypted(true);
  EXPECT_EQ(
      errorOf([&] { model.encode({"/nonexistent/model.json"}, req, PlainModelHyperParams()); }),
      "HeModel - encode was called, but given HeRunRequirements has modelEncrypted=true");

  // Compiling needs an initialised plain model and a single context option.
  testutil::TestLinearPlain fresh;
  EXPECT_TRUE(
      contains(errorOf([&] { HeModel::compile(fresh, req); }), "has not been initialized"));
  // Two options leave the choice of context open, which compile does not accept, even when both
  // name the same library.
  req.setHeContextOptions({HeContext::getRegisteredHeContext("Mockup_Mockup"),
                           HeContext::getRegisteredHeContext("Mockup_Mockup")});
  EXPECT_THROW(HeModel::compile(*plain, req), std::invalid_argument);
}

// A mode whose batch dimension does not fit the plain model's inputs: the search
// passes over it, and a profile that names it is refused as a wrong argument.
TEST(HeModelTest, AModeThatDoesNotFitThePlainModelIsRefused)
{
  const auto plain = linearPlain(); // a batch dimension of no fixed size
  HeRunRequirements req = testutil::optimizerRequirements(std::make_shared<testutil::FormulaOption>());
  req.setModelEncrypted(false);
  // Whatever the search prints is captured and dropped. Only the profile it returns matters here.
  testing::internal::CaptureStdout();
  const std::optional<HeProfile> compiled = HeModel::compile(*plain, req);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(compiled.has_value());
  EXPECT_NE("single", compiled->getModeName());

  // A mode without a batch dimension stands for a batch of exactly 1, so it fits neither an open
  // batch size nor a fixed size of 4. The last case is the reverse: the mode has the dimension and
  // the inputs lack it.
  const struct
  {
    std::shared_ptr<testutil::TestLinearPlain> plain;
    std::string mode;
    std::string mismatch;
  } cases[] = {
      {linearPlain(), "single",
       "mode single has no batch dimension, while the plain model's inputs have one of no "
       "fixed size (a mode without one takes a fixed batch size of 1 only)"},
      {linearPlain(false, 4), "single",
       "mode single has no batch dimension, while the plain model's inputs have one of fixed "
       "size 4 (a mode without one takes a fixed batch size of 1 only)"},
      {linearPlain(false, -1, true), "linear",
       "mode linear has a batch dimension, while the plain model's inputs have none"},
  };
  for (const auto& c : cases) {
    const HeProfile profile = linearProfile({4, 4}, false, 4, NONE, false, c.mode);
    const auto he = contextFor(profile);
    TestLinear model(*he);
    // Written out as a try block because the type of the exception counts here as well as its
    // text, and errorOf returns only the text.
    try {
      model.encode(*c.plain, profile);
      ADD_FAILURE() << c.mode << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ("TestLinear cannot be built from TestLinearPlain in the profile's mode: " +
                    c.mismatch,
                e.what());
    }
    EXPECT_FALSE(model.isInitialized());
  }
}

TEST(HeModelTest, FailedInitialisationLeavesTheModelUninitialised)
{
  struct Case
  {
    const char* what;
    HeProfile profile;
    bool trainable;
    std::string message;
  };
  // Each profile or plain model breaks one rule, and the message tells which check stopped the
  // initialisation. In the first case nothing is wrong with the profile, so it is the plain
  // model's own refusal that comes through.
  const Case cases[] = {
      {"family", linearProfile(), false, "TestLinear refuses to initialise"},
      {"trainable plain weights", linearProfile(), true,
       "Trainable mode is supported only if the model is in encrypted mode. Set encrypted model "
       "when defining the "
       "HE run requirements."},
      {"lazy encoding of encrypted weights", linearProfile({4, 4}, true, 4, LAZY_ENCODING), false,
       "Lazy encoding of the model weights is only supported for a model with non-encrypted "
       "weights."},
      {"lazy loading without a directory", linearProfile({4, 4}, false, 4, LAZY_LOADING), false,
       "Lazy loading of the model weights requires specifying a path in disk to write the objects "
       "in."},
      {"circuit", linearProfile({4, 4}, false, 4, NONE, true), false,
       "Initializing TestLinear with circuit optimization failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto he = contextFor(c.profile);
    auto plain = linearPlain(c.trainable);
    // The refusal is armed in every case. The three middle cases expect another message, so their
    // checks have to fire before the family's own initialisation is reached.
    plain->heInitFailures = 1;
    TestLinear model(*he);
    const auto run = [&] {
      if (c.profile.getIsModelEncrypted())
        model.encodeEncrypt(*plain, c.profile);
      else
        model.encode(*plain, c.profile);
    };
    // The second call of run happens only when the check fails, because gtest evaluates the
    // streamed text only then. On success the model is tried once per case.
    EXPECT_TRUE(contains(errorOf(run), c.message)) << errorOf(run);
    EXPECT_FALSE(model.isInitialized());
    EXPECT_THROW(model.getProfile(), std::runtime_error);
  }

  // The circuit path's cause stays reachable, and a failure in the family can be
  // retried once the cause is gone.
  const HeProfile circuit = linearProfile({4, 4}, false, 4, NONE, true);
  const auto he = contextFor(circuit);
  TestLinear model(*he);
  auto refusing = linearPlain();
  refusing->heInitFailures = 1;
  try {
    model.encode(*refusing, circuit);
    FAIL();
  } catch (const std::runtime_error& e) {
    // rethrow_if_nested does nothing when no cause is attached, so the expected throw proves that
    // the outer exception carries the original one inside.
    EXPECT_THROW(std::rethrow_if_nested(e), std::runtime_error);
  }
  auto plain = linearPlain();
  plain->heInitFailures = 1;
  // The counter allows one failure. The first encode uses it up, and the second, with the same
  // model and the same plain model, has to succeed, which it could not do if the first had left
  // the model half initialised.
  EXPECT_THROW(model.encode(*plain, linearProfile()), std::runtime_error);
  model.encode(*plain, linearProfile());
  EXPECT_TRUE(model.isInitialized());
  // The family saw one output entry with batch dimension 0 before it ran.
  ASSERT_EQ(model.sawOutputsBeforeInit.size(), 1u);
  EXPECT_EQ(model.sawOutputsBeforeInit[0].plainShape.getBatchDim(), 0);
}

TEST(HeModelTest, ContextIsCheckedAgainstTheProfile)
{
  // A simulator passes with another library and security level...
  HeProfile profile = linearProfile();
  // The context is made before the two fields below are changed, so it keeps the original library
  // and security level while the profile asks for others.
  const auto he = contextFor(profile);
  profile.contextName = "SEAL_CKKS";
  profile.heConfReq.securityLevel = 128;
  TestLinear lenient(*he);
  lenient.encode(*linearPlain(), profile);
  EXPECT_TRUE(lenient.isInitialized());

  // ...but not with another slot count or depth.
  const HeProfile p4096 = linearProfile({4, 1024});
  // The tiles ask for 4 * 1024 = 4096 slots and the context has 8192. The depth of 4 is the one
  // the profile expects, so it is the slot count that gets reported.
  const auto he8192 =
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8192, 4, 40, 10));
  TestLinear wrongSlots(*he8192);
  const std::string msg = errorOf([&] { wrongSlots.encode(*linearPlain(), p4096); });
  EXPECT_TRUE(contains(
      msg, "When building TestLinear model, received HE context that does not match the HE "
           "profile: expecting 4096 slots, given 8192. Be sure"))
      << msg;
  EXPECT_FALSE(wrongSlots.isInitialized());
  // Here the 16 slots fit the 4 * 4 tiles and only the depth is off, 5 against 4. A deeper context
  // is refused too, so the match has to be exact and not merely sufficient.
  const auto deeper =
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 5, 40, 10));
  TestLinear wrongDepth(*deeper);
  EXPECT_TRUE(contains(errorOf([&] { wrongDepth.encode(*linearPlain(), linearProfile()); }),
                       "expecting top chain index of 4, given 5"));

  HeProfile unknownMode = linearProfile();
  unknownMode.modeName = "other";
  TestLinear m(*he);
  EXPECT_EQ(errorOf([&] { m.encode(*linearPlain(), unknownMode); }),
            "TestLinear encountered an unknown mode other in the HE profile");
}

// Holds a profile, the context made for it, the plain model and the HE model built from both. The
// model refers to the context without copying it, so it is declared after the context and is
// destroyed first.
class HeModelPredictTest : public testing::Test
{
protected:
  // Builds the four members in the order they depend on each other. A batch size of -1 leaves the
  // batch dimension open, and the encode variant must agree with the profile's encrypted flag,
  // since the other one is refused.
  void encodeWith(const std::vector<int>& tiles, bool encrypted = false, int batchSize = -1)
  {
    profile = linearProfile(tiles, encrypted);
    he = contextFor(profile);
    plain = linearPlain(false, batchSize);
    model = std::make_shared<TestLinear>(*he);
    if (encrypted)
      model->encodeEncrypt(*plain, profile);
    else
      model->encode(*plain, profile);
  }

  HeProfile profile;
  std::shared_ptr<HeContext> he;
  std::shared_ptr<testutil::TestLinearPlain> plain;
  std::shared_ptr<TestLinear> model;
};

TEST_F(HeModelPredictTest, EncryptedPredictionEqualsPlain)
{
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    encodeWith({4, 4}, encrypted);
    const ModelIoEncoder encoder = model->createModelIoEncoder();
    const auto x = linearSamples(10);
    EncryptedData data(*he);
    encoder.encodeEncrypt(data, {x});
    ASSERT_EQ(data.getNumBatches(), 3u);
    // With 4 samples per tile along the batch dimension, 10 samples are split into batches of 4, 4
    // and 2. The last tile is only partly used, yet its original size must say 2, so that decoding
    // gives back 10 rows and not 12.
    const int expected[] = {4, 4, 2};
    for (int b = 0; b < 3; ++b)
      EXPECT_EQ(data.getBatch(b).getItem(0)->getShape().getDim(0).getOriginalSize(), expected[b]);
    EncryptedData out(*he);
    model->predict(out, data);
    ASSERT_EQ(out.getNumBatches(), 3u);
    const auto y = encoder.decryptDecodeOutput(out);
    const auto ref = plain->predict({x}).at(0);
    ASSERT_EQ(y->getShape().at(0), 10);
    for (int r = 0; r < 10; ++r)
      EXPECT_NEAR(y->at(r, 0), ref->at(r, 0), 1e-6);
  }

  // A fixed batch size of 10 keeps the samples in one batch.
  encodeWith({4, 4}, false, 10);
  EncryptedData data(*he);
  model->createModelIoEncoder().encodeEncrypt(data, {linearSamples(10)});
  EXPECT_EQ(data.getNumBatches(), 1u);
}

TEST_F(HeModelPredictTest, InputsArePreparedWithoutTouchingTheCallers)
{
  encodeWith({8, 4});
  const TTEncoder enc(*he);
  // Encrypts the given number of samples at a chosen chain index, in the tile shape the encoder
  // prescribes for the first input. Going around the encoder's own encryption is what allows an
  // index other than the expected one.
  const auto encryptAt = [&](int rows, int ci) {
    auto t = std::make_shared<CTileTensor>(*he);
    enc.encodeEncrypt(*t, model->createModelIoEncoder().getInputsHeTensorMetadata().at(0).ttShape,
                      *linearSamples(rows), ci);
    return std::shared_ptr<const CTileTensor>(t);
  };
  const auto atCi = encryptAt(8, 4);
  model->predict({atCi});
  // Compares pointers: an input that is already at the expected index and fills all 8 batch slots
  // reaches the model as the same object, without a copy.
  EXPECT_EQ(model->received.at(0), atCi);

  // Above the expected chain index: a lowered copy; 3 samples run in all 8 slots and
  // come back as 3.
  HeProfile deepProfile = linearProfile({8, 4}, false, 6);
  // The context has 6 levels but the model starts at 4, so an input encrypted at 6 is valid and
  // has to be lowered by two.
  deepProfile.baseChainIndex = 4;
  const auto deepHe = contextFor(deepProfile);
  TestLinear deep(*deepHe);
  deep.encode(*plain, deepProfile);
  auto x6 = std::make_shared<CTileTensor>(*deepHe);
  TTEncoder(*deepHe).encodeEncrypt(
      *x6, deep.createModelIoEncoder().getInputsHeTensorMetadata().at(0).ttShape, *linearSamples(3),
      6);
  const auto out = deep.predict({x6});
  ASSERT_NE(deep.received.at(0), x6);
  EXPECT_EQ(deep.received.at(0)->getChainIndex(), 4);
  EXPECT_EQ(deep.received.at(0)->getShape().getDim(0).getOriginalSize(), 8);
  // The caller's tensor must still be at index 6 with 3 samples, although the model ran on a copy
  // at index 4 with 8.
  EXPECT_EQ(x6->getChainIndex(), 6);
  EXPECT_EQ(x6->getShape().getDim(0).getOriginalSize(), 3);
  EXPECT_EQ(out.at(0)->getShape().getDim(0).getOriginalSize(), 3);

  // Below the expected chain index, two inputs, or an input of another context: refused.
  auto low = std::make_shared<CTileTensor>(*x6);
  // One below the minimum of 4. An index can be lowered but not raised without bootstrapping,
  // which this context does not offer, so the input has to be refused.
  low->setChainIndex(3);
  EXPECT_EQ(errorOf([&] { deep.predict({low}); }),
            "TestLinear was provided with an input at chain index 3, below the minimum chain-index "
            "expected by the "
            "model 4");
  EXPECT_EQ(errorOf([&] { deep.predict({x6, x6}); }),
            "The model requires 1 input(s), 2 input(s) given"
            ": pass a list with one array per model input ([x] for a model of one input; an "
            "array passed alone counts each of its rows as an input)");
  EXPECT_EQ(errorOf([&] { deep.predict({nullptr}); }), "TestLinear was given a null input 0");
  // x6 was encrypted in deepHe while this model was built on he. The same rule is checked below
  // for a whole data set, where the result must also stay empty.
  EXPECT_THROW(model->predict({x6}), std::invalid_argument);
  EncryptedData otherData(*deepHe);
  deep.createModelIoEncoder().encodeEncrypt(otherData, {linearSamples(3)});
  EncryptedData res(*he);
  EXPECT_THROW(model->predict(res, otherData), std::invalid_argument);
  EXPECT_EQ(res.getNumBatches(), 0u);
  // No samples: refused here rather than when the empty result is decrypted.
  EncryptedData empty(*he);
  EXPECT_EQ(errorOf([&] { model->predict(res, empty); }),
            "TestLinear::predict was given an input data set without samples: encrypt samples "
            "into it first");
  EXPECT_EQ(res.getNumBatches(), 0u);
}

TEST_F(HeModelPredictTest, EveryOutputOfOneInputIsNarrowedToTheSamples)
{
  profile = linearProfile({8, 4});
  he = contextFor(profile);
  plain = linearPlain();
  // The number of outputs has to be set before encoding, so this test builds the members itself
  // instead of calling encodeWith.
  plain->numOutputs = 2;
  model = std::make_shared<TestLinear>(*he);
  model->encode(*plain, profile);
  EncryptedData data(*he);
  model->createModelIoEncoder().encodeEncrypt(data, {linearSamples(3)});
  // Passes the tiles of one batch directly. The 3 samples are widened to 8 for the run, and both
  // outputs, not just the first, have to be narrowed back to 3.
  const auto outs = model->predict(data.getBatch(0).getItems());
  ASSERT_EQ(outs.size(), 2u);
  for (const auto& out : outs)
    EXPECT_EQ(out->getShape().getDim(0).getOriginalSize(), 3);
}

TEST_F(HeModelPredictTest, FixedBatchSizeSkipsReinterpretation)
{
  encodeWith({8, 4}, false, 3);
  EncryptedData data(*he);
  model->createModelIoEncoder().encodeEncrypt(data, {linearSamples(3)});
  model->predict(data.getBatch(0).getItems());
  // With the batch size fixed at 3, the model receives the input still marked as 3 samples. With
  // an open batch size, the same input would arrive marked as 8.
  EXPECT_EQ(model->received.at(0)->getShape().getDim(0).getOriginalSize(), 3);
}

TEST(HeModelTest, CircuitInitialisedState)
{
  const auto he = contextFor(linearProfile());
  TestLinear model(*he);
  // Sets the circuit state directly, without running the circuit path. It lies between the other
  // two: the profile can be read, but isInitialized stays false and operations that need real
  // weights are refused with a message of their own.
  model.markCircuitInit();
  EXPECT_FALSE(model.isInitialized());
  EXPECT_NO_THROW(model.getProfile());
  const std::string circuitOnly =
      "An operation not yet supported when applying circuit optimization was invoked "
      "for TestLinear. Consider either avoiding the operation, or avoid setting a "
      "circuit optimization requirement in the HE run requirements.";
  EXPECT_EQ(errorOf([&] { model.validateInit(); }), circuitOnly);
  EXPECT_EQ(errorOf([&] { model.getEstimatedModelMemoryUsageBytes(); }), circuitOnly);
  // Circuit initialisation counts as an initialisation, so the model cannot move on to the regular
  // state. It has to go back through markNotInit first, after which the ordinary message returns.
  EXPECT_EQ(errorOf([&] { model.markInit(); }), "TestLinear has already been initialized");
  model.markNotInit();
  EXPECT_TRUE(contains(errorOf([&] { model.validateInit(); }), "has not been initialized yet"));
}

TEST(HeModelTest, AContextThatBootstrapsElsewhereThanPlannedIsRefusedNamingBoth)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 10, 40, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->minChainIndexForBootstrapping = 0;
  req.bootstrapConfig->targetChainIndex = 8;
  const HeProfile profile = HeProfile::createForTest(req, TTShape({4, 4}), "linear", 0, false,
                                                     false, NONE, "Mockup_Mockup");
  struct Case
  {
    int min, target;
    bool storeEncMatrices;
    std::string detail;
  };
  // The profile plans bootstraps from 0 to 8. The first two cases move one end each, and the third
  // keeps both ends and changes only storeEncMatrices, so equal numbers appear on both sides and
  // the message has to add that other options differ.
  const std::vector<Case> cases = {
      {1, 8, true, "bootstrap config mismatch, expecting bootstraps from chain index 0 to 8, "
                   "given from 1 to 8. Be sure"},
      {0, 7, true, "expecting bootstraps from chain index 0 to 8, given from 0 to 7. Be sure"},
      {0, 8, false, "given from 0 to 8 (other bootstrapping options differ). Be sure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // Starts from a copy of the profile's own requirement, so the bootstrap settings are the only
    // difference between context and profile.
    HeConfigRequirement other = req;
    other.bootstrapConfig->minChainIndexForBootstrapping = c.min;
    other.bootstrapConfig->targetChainIndex = c.target;
    other.bootstrapConfig->storeEncMatrices = c.storeEncMatrices;
    const auto he = HeContext::create("Mockup_Mockup", other);
    TestLinear model(*he);
    const std::string msg = errorOf([&] { model.encode(*linearPlain(), profile); });
    EXPECT_TRUE(contains(msg, c.detail)) << msg;
    EXPECT_FALSE(model.isInitialized());
  }
}

TEST(HeModelTest, BootstrappableContextBringsInputsToTheTarget)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 10, 40, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->minChainIndexForBootstrapping = 2;
  req.bootstrapConfig->targetChainIndex = 8;
  const HeProfile profile = HeProfile::createForTest(req, TTShape({4, 4}), "linear", 0, false,
                                                     false, NONE, "Mockup_Mockup");
  const auto he = HeContext::create("Mockup_Mockup", req);
  TestLinear model(*he);
  model.encode(*linearPlain(), profile);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  // The encoder encrypts at the lowest index that can still be bootstrapped, 2, and not at the
  // target, 8. Inputs are lifted to the target when the model prepares them.
  EXPECT_EQ(encoder.getInputChainIndexes(), std::vector<int>{2});
  const TTShape shape = encoder.getInputsHeTensorMetadata().at(0).ttShape;
  // One value for each path: 1 is below the minimum and is refused, 5 is bootstrapped up to 8, 8
  // is passed on as it is, and 10 is lowered to 8.
  for (int ci : {1, 5, 8, 10}) {
    SCOPED_TRACE(ci);
    auto x = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*x, shape, *linearSamples(4), ci);
    if (ci < 2) {
      EXPECT_TRUE(contains(errorOf([&] { model.validateCiAndBootstrapInputs({x}); }),
                           "below the minimum chain-index expected by the model 2"));
      continue;
    }
    const auto prepared = model.validateCiAndBootstrapInputs({x}).at(0);
    EXPECT_EQ(prepared->getChainIndex(), 8);
    // Only an input already at the target may come back as the same object. The others must be
    // copies, which the next check confirms by the caller's unchanged index.
    EXPECT_EQ(prepared == x, ci == 8);
    EXPECT_EQ(x->getChainIndex(), ci);
    // Moving between chain indexes must not change the values, whether by bootstrapping or by
    // lowering.
    const DoubleTensor got = TTEncoder(*he).decryptDecodeDouble(*prepared);
    for (int k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got.at(k), linearSamples(4)->at(k), 1e-6);
  }
}

TEST(HeModelMemoryTest, EstimateSumsTheUsedTiles)
{
  const HeProfile profile = linearProfile();
  EmptyContext empty;
  empty.init(profile.getHeConfigRequirement());
  // The offset of 1 shifts the lookup of the measures, so a tile at chain index 4 is priced with
  // the entry for index 3.
  empty.setChainIndexOffset(1);
  std::map<std::string, int64_t> measures;
  // Each index gets a different size, so a lookup at the wrong index shows up in the sum. For
  // example, 3 tiles at chain index 4 count as 3 * 1003 = 3009.
  for (int ci = 0; ci <= 4; ++ci)
    measures[RunStats::getSizeKey(RunStats::OBJ_PTILE, ci, 16)] = 1000 + ci;
  empty.setEstimatedMeasures(measures);
  TestLinear model(empty);
  model.encode(*linearPlain(), profile);
  int64_t expected = 0;
  for (const auto& [ci, tiles] : model.getUsedTiles())
    expected += tiles * (1000 + ci - 1);
  EXPECT_EQ(model.getEstimatedModelMemoryUsageBytes(), expected);

  const auto he = contextFor(profile);
  TestLinear onMockup(*he);
  onMockup.encode(*linearPlain(), profile);
  // The estimate needs the measures of an EmptyContext. On another kind of context it throws
  // std::bad_cast instead of returning a number that means nothing.
  EXPECT_THROW(onMockup.getEstimatedModelMemoryUsageBytes(), std::bad_cast);

  const HeProfile lazy = linearProfile({4, 4}, false, 4, LAZY_ENCODING);
  TestLinear lazyModel(*he);
  lazyModel.encode(*linearPlain(), lazy);
  // With lazy encoding the estimate is refused outright, before the kind of context matters: this
  // model is on the mockup as well, yet the error is about the lazy mode.
  EXPECT_EQ(errorOf([&] { lazyModel.getEstimatedModelMemoryUsageBytes(); }),
            "Internal error: TestLinear::getEstimatedModelMemoryUsageBytes was called in not-none "
            "lazy mode.");
}

} // namespace
} // namespace norvanta

namespace norvanta {
namespace {

// The one run of the family on a real library.
TEST(HeModelLattigoTest, EncryptedPredictionEqualsPlain)
{
#ifndef NORVANTA_HAVE_LATTIGO
  // Without the library the test still exists and is reported as skipped, and the code below is
  // not compiled at all.
  GTEST_SKIP() << "the lattigo backend is not in this build";
#else
  // The profile takes the requirement the backend's preset actually offers.
  const auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement(4096, 3, 30, 10));
  // The tile shape has to fill the slots of the context: 1024 * 4 = 4096. All 10 samples fit into
  // one batch of 1024.
  const HeProfile profile =
      HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({1024, 4}), "linear", 0, true,
                               false, NONE, "Lattigo_CKKS");
  const auto plain = testutil::linearPlain();
  testutil::TestLinear model(*he);
  model.encodeEncrypt(*plain, profile);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  const auto x = testutil::linearSamples(10);
  EncryptedData data(*he);
  encoder.encodeEncrypt(data, {x});
  EncryptedData out(*he);
  model.predict(out, data);
  const auto y = encoder.decryptDecodeOutput(out);
  const auto ref = plain->predict({x}).at(0);
  // CKKS is approximate and real encryption adds noise, so the tolerance is 1e-3 here against 1e-6
  // in the same test on the mockup.
  for (int r = 0; r < 10; ++r)
    EXPECT_NEAR(y->at(r, 0), ref->at(r, 0), 1e-3);
#endif
}

} // namespace
} // namespace norvanta
