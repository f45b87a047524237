/*
 * Follows plain samples through a ModelIoEncoder into encrypted batches and back, with a small
 * linear model on the Mockup_Mockup context. A test makes a profile, creates the context it
 * requires, encodes the model there and takes the encoder from the model; the order matters, since
 * each step uses the one before. Results are compared with the plain data, with a direct
 * encryption or with the DataPacking that describes where elements go. The tests on saving alter
 * the stored bytes and expect a refused load to leave the target as it was.
 */
#include "base/CheckedForms.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "ai/TestLinear.h"
#include "norvanta/ai/BatchUtils.h"
#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/ai/TrainingSetMetadata.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/DataPacking.h"
#include "norvanta/math/tiletensor/GenericPackingUtils.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace norvanta {
namespace {

// The count given comes first and the count required second, so (3, 2) must read as 2 required and
// 3 given.
TEST(ModelIoEncoderTest, ValidateNumInputsNamesBothCounts)
{
  EXPECT_NO_THROW(ModelIoEncoder::validateNumInputs(2, 2));
  try {
    ModelIoEncoder::validateNumInputs(3, 2);
    FAIL() << "three inputs for two were accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("The model requires 2 input(s), 3 input(s) given"
            ": pass a list with one array per model input ([x] for a model of one input; an "
            "array passed alone counts each of its rows as an input)", e.what());
  }
}

using testutil::linearPlain;
using testutil::linearProfile;
using testutil::linearSamples;
using testutil::TestLinear;

// Holds a profile, its context and a model encoded there, so that a test gets all three in one
// step and they live equally long.
struct Encoded
{
  explicit Encoded(const HeProfile& p,
                   std::shared_ptr<testutil::TestLinearPlain> plain = linearPlain())
      : profile(p), he(HeContext::create("Mockup_Mockup", p.getHeConfigRequirement())), model(*he)
  {
    // The profile decides whether the weights are encrypted or only encoded, so the model always
    // agrees with the profile it is used with.
    if (p.getIsModelEncrypted())
      model.encodeEncrypt(*plain, p);
    else
      model.encode(*plain, p);
  }
  // The order of these members matters: they are initialized as declared, and `model` is built
  // from *he. Destruction runs backwards, so the model goes before the context pointer.
  HeProfile profile;
  std::shared_ptr<HeContext> he;
  TestLinear model;
};

// Checks the description against a real cut. A tensor in which each element holds its own
// position, 0 to 29, goes through extractBatches(); the value found in a batch is then the
// original position that the mapping must name.
TEST(ModelIoEncoderTest, DataPackingRepeatsTheBatchCutting)
{
  Encoded e(linearProfile());
  const ModelIoEncoder encoder = e.model.createModelIoEncoder();
  const DataPacking packing = encoder.getDataPacking(10);
  ASSERT_EQ(packing.getNumBatches(), 3u);
  ASSERT_EQ(packing.getNumItems(), 1u);
  // 10 samples of 3 features make 30 elements, counted over the whole input and not per batch.
  EXPECT_EQ(packing.getNumSlotsInOrigTensor(0), 30);

  auto indices = std::make_shared<DoubleTensor>(std::vector<int>{10, 3});
  for (int k = 0; k < indices->size(); ++k)
    indices->at(k) = k;
  const auto batches = BatchUtils::extractBatches({indices}, 0, 4);
  // 10 samples cut by 4 leave a last batch of 2, whose original size must be 2 and not the full 4.
  const int sizes[] = {4, 4, 2};
  for (int b = 0; b < 3; ++b) {
    const TensorPacking& entry = packing.at(0, b);
    EXPECT_EQ(entry.shape.getDim(0).getOriginalSize(), sizes[b]);
    // The original shape is that of the whole input, the same in each batch, because the mapping
    // points into the whole input.
    EXPECT_EQ(entry.origShape, (std::vector<int>{10, 3}));
    const DoubleTensor& expected = *batches.at(b).at(0);
    ASSERT_EQ(static_cast<int>(entry.packedToOrigTensorMapping.size()), expected.size());
    for (int k = 0; k < expected.size(); ++k)
      EXPECT_EQ(entry.packedToOrigTensorMapping[k], static_cast<int>(expected.at(k)));
    entry.validate();
  }
  // This model has a batch dimension, so a batch size must be given. Leaving it out and passing 0
  // fail with different exception types.
  EXPECT_THROW(encoder.getDataPacking(std::nullopt), assert_error);
  EXPECT_THROW(encoder.getDataPacking(0), std::invalid_argument);
}

TEST(ModelIoEncoderTest, RandomInputsAndSingleOutput)
{
  Encoded e(linearProfile());
  const ModelIoEncoder encoder = e.model.createModelIoEncoder();
  EncryptedData random(*e.he);
  // Asking for no batches is allowed and leaves the target empty.
  encoder.encodeEncryptRandomInputs(random, 0);
  EXPECT_EQ(random.getNumBatches(), 0u);
  encoder.encodeEncryptRandomInputs(random, 3);
  ASSERT_EQ(random.getNumBatches(), 3u);
  const TTEncoder enc(*e.he);
  const DoubleTensor first = enc.decryptDecodeDouble(*random.getBatch(0).getItem(0));
  EXPECT_EQ(first.getShape(), (std::vector<int>{4, 3}));
  const DoubleTensor last = enc.decryptDecodeDouble(*random.getBatch(2).getItem(0));
  // The first and the last batch must hold the same values, so one set of random inputs serves all
  // the batches of a call.
  for (int k = 0; k < first.size(); ++k)
    EXPECT_NEAR(first.at(k), last.at(k), 1e-9);

  auto plain = linearPlain(false, 3);
  // Set before the model is encoded from `plain`, so that predict() yields two outputs. The call
  // for a single output must then refuse instead of dropping one, while decryptDecodeOutputs()
  // returns both.
  plain->numOutputs = 2;
  Encoded two(linearProfile(), plain);
  EncryptedData in(*two.he);
  EncryptedData out(*two.he);
  two.model.createModelIoEncoder().encodeEncrypt(in, {linearSamples(3)});
  two.model.predict(out, in);
  try {
    two.model.createModelIoEncoder().decryptDecodeOutput(out);
    FAIL();
  } catch (const std::runtime_error& ex) {
    EXPECT_STREQ(
        ex.what(),
        "Decrypt decode of a single output failed: the decrypted result contains2 outputs. Use "
        "decryptDecodeOutputs() instead");
  }
  EXPECT_EQ(two.model.createModelIoEncoder().decryptDecodeOutputs(out).size(), 2u);
}

TEST(ModelIoEncoderTest, RefusedCallsChangeNothing)
{
  Encoded e(linearProfile());
  Encoded other(linearProfile());
  const ModelIoEncoder encoder = e.model.createModelIoEncoder();
  // Both contexts come from equal profiles, yet data made for one is refused by an encoder of the
  // other: the context itself has to match, not just its settings.
  EncryptedData foreign(*other.he);
  EXPECT_THROW(encoder.encodeEncrypt(foreign, {linearSamples(5)}), std::invalid_argument);
  EXPECT_EQ(foreign.getNumBatches(), 0u);
  EncryptedData res(*e.he);
  EXPECT_THROW(encoder.encodeEncrypt(res, {linearSamples(5), linearSamples(5)}),
               std::runtime_error);
  EXPECT_THROW(encoder.encodeEncrypt(res, {linearSamples(5, 4)}), std::runtime_error);
  EXPECT_THROW(encoder.encodeEncrypt(res, {nullptr}), std::invalid_argument);
  // Three refused calls and still no batch: the inputs are checked before anything is added to the
  // result.
  EXPECT_EQ(res.getNumBatches(), 0u);

  // Built from a context alone, an encoder has no implementation to ask until one is loaded, so
  // the getter throws.
  const ModelIoEncoder empty(*e.he);
  EXPECT_THROW(empty.getInputChainIndexes(), std::runtime_error);
}

TEST(ModelIoEncoderTest, GenericPackingInputsAreAligned)
{
  // Without bootstrapping, generically packed inputs sit at the depth, 9; an input
  // expected at 5 is lowered to 6, one expected at 8 passes unchanged.
  for (int expected : {5, 8}) {
    HeProfile p = linearProfile({4, 4}, false, 9);
    p.baseChainIndex = expected;
    Encoded e(p);
    ASSERT_EQ(GenericPackingUtils::getChainIndex(*e.he), 9);
    const ModelIoEncoder encoder = e.model.createModelIoEncoder();
    EXPECT_EQ(encoder.getInputChainIndexes(), std::vector<int>{expected});
    auto x = std::make_shared<CTileTensor>(*e.he);
    // The samples run along the 16 slots of a tile, where all 10 fit, and each of the 3 features
    // takes a tile of its own. The model works with tiles of 4 by 4, so the slots have to be
    // rearranged, not just relabelled.
    TTShape generic({16, 1});
    generic.setOriginalSizes({10, 3});
    TTEncoder(*e.he).encodeEncrypt(*x, generic, *linearSamples(10), 9);
    const auto aligned = encoder.alignGenericPackingInputsCi({x});
    // The input is brought to one above the expected index, which leaves room for the step that
    // rearranging costs: 5 + 1 = 6, while 8 + 1 = 9 is where the input already sits.
    EXPECT_EQ(aligned.at(0)->getChainIndex(), expected == 5 ? 6 : 9);
    // An input that needs no lowering is handed back as the same object. Otherwise a new one is
    // returned, and the caller's `x` keeps its index of 9 either way.
    EXPECT_EQ(aligned.at(0) == x, expected == 8);
    EXPECT_EQ(x->getChainIndex(), 9);

    EncryptedData res(*e.he);
    const bool consumed = encoder.adjustGenericPackingInputs(res, {x});
    // Rearranging slots takes masks, and with them a chain index.
    EXPECT_TRUE(consumed);
    ASSERT_EQ(res.getNumBatches(), 3u);
    // Encrypting the same samples directly gives the reference: the rearranged input must end up
    // in the same batches with the same values.
    EncryptedData direct(*e.he);
    encoder.encodeEncrypt(direct, {linearSamples(10)});
    for (int b = 0; b < 3; ++b) {
      const TTEncoder enc(*e.he);
      const DoubleTensor got = enc.decryptDecodeDouble(*res.getBatch(b).getItem(0));
      const DoubleTensor want = enc.decryptDecodeDouble(*direct.getBatch(b).getItem(0));
      ASSERT_EQ(got.getShape(), want.getShape());
      for (int k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got.at(k), want.at(k), 1e-6);
      EXPECT_LE(res.getBatch(b).getItem(0)->getChainIndex(), expected);
    }
  }
}

TEST(ModelIoEncoderTest, SavedEncoderRoundTripAndForgedCount)
{
  // The plain model has a fixed batch size of 10, which the encoder reports before saving. The
  // saved form does not carry it, so the loaded encoder has none.
  Encoded e(linearProfile({4, 4}, false, 4), linearPlain(false, 10));
  const ModelIoEncoder encoder = e.model.createModelIoEncoder();
  EXPECT_EQ(encoder.getImpl()->getRequirementForFixedBatchSize(), 10);
  std::ostringstream saved;
  encoder.save(saved);
  const std::string form = saved.str();

  ModelIoEncoder loaded(*e.he);
  std::istringstream in(form);
  loaded.load(in);
  ASSERT_NE(loaded.getImpl(), nullptr);
  EXPECT_EQ(loaded.getImpl()->getClassNameImpl(), "ModelIoEncoderImpl");
  EXPECT_FALSE(loaded.getImpl()->getRequirementForFixedBatchSize().has_value());
  EXPECT_FALSE(loaded.getImpl()->isFitMode());
  EXPECT_EQ(loaded.getImpl()->getInputsPlainTensorMetadata(),
            encoder.getImpl()->getInputsPlainTensorMetadata());
  EXPECT_EQ(loaded.getInputChainIndexes(), encoder.getInputChainIndexes());
  EXPECT_EQ(loaded.getImpl()->getOutputsHeTensorMetadata().size(), 1u);

  // The input count follows the implementation's header, the fit-mode flag and the
  // absent fit batch size, inside the encoder's checked body: forged there and framed
  // again, it reaches the implementation's own checks.
  std::ostringstream implForm;
  encoder.getImpl()->save(implForm);
  const CheckedForm checked = splitCheckedForm(form);
  // The body of the encoder's form is exactly the form of its implementation, so an offset found
  // in one holds in the other.
  ASSERT_EQ(implForm.str(), checked.body);
  std::ostringstream emptyImplForm;
  ModelIoEncoderImpl(*e.he).save(emptyImplForm);
  // After its header, the form of an empty implementation has 2 flag bytes and three counts of 8
  // bytes, 26 bytes in all. Taking 26 off its size gives the header length, and adding 2 steps
  // over the flags to the first count, the number of inputs.
  const std::size_t countAt = emptyImplForm.str().size() - (2 + 3 * 8) + 2;
  // Confirms the offset before anything is altered: the model has one input, stored as 8 bytes
  // with the lowest first. If the layout of the form changes, this fails first.
  ASSERT_EQ(checked.body.substr(countAt, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  const auto before = loaded.getImpl();
  for (uint64_t forged : {uint64_t{100001}, uint64_t{5000}, uint64_t{2}}) {
    CheckedForm bad = checked;
    // Writes the count with its lowest byte first, as the form stores it: 5000 is 0x1388, so the
    // bytes are 0x88, 0x13 and six zeros.
    for (int i = 0; i < 8; ++i)
      bad.body[countAt + i] = static_cast<char>((forged >> (8 * i)) & 0xff);
    std::istringstream badIn(bad.framed());
    EXPECT_THROW(loaded.load(badIn), std::runtime_error) << forged;
    // The pointer itself must be unchanged: load() may replace the implementation only once the
    // new one has been read in full.
    EXPECT_EQ(loaded.getImpl(), before);
  }
  std::istringstream cut(form.substr(0, form.size() - 3));
  EXPECT_THROW(loaded.load(cut), std::runtime_error);
  EXPECT_EQ(loaded.getImpl(), before);
}

} // namespace
} // namespace norvanta

namespace norvanta {
namespace {

using testutil::linearPlain;
using testutil::linearProfile;
using testutil::linearSamples;

TEST(ModelIoEncoderBatchDimTest, OneSampleWithoutBatchDimension)
{
  const HeProfile p = linearProfile({4, 4}, false, 4, NONE, false, "single");
  const auto he = HeContext::create("Mockup_Mockup", p.getHeConfigRequirement());
  const auto plain = linearPlain(false, -1, true);
  testutil::TestLinear model(*he);
  model.encode(*plain, p);
  const ModelIoEncoder encoder = model.createModelIoEncoder();

  // Without a batch dimension there is no batch size to pass. The model in
  // DataPackingRepeatsTheBatchCutting has one, and there the same call throws.
  const DataPacking packing = encoder.getDataPacking(std::nullopt);
  ASSERT_EQ(packing.getNumBatches(), 1u);
  EXPECT_EQ(packing.at(0, 0).shape.getOriginalSizes(), (std::vector<int>{1, 3}));
  EXPECT_EQ(packing.at(0, 0).packedToOrigTensorMapping, (std::vector<int>{0, 1, 2}));

  const auto x = linearSamples(1);
  EncryptedData data(*he);
  encoder.encodeEncrypt(data, {x});
  ASSERT_EQ(data.getNumBatches(), 1u);
  EncryptedData out(*he);
  model.predict(out, data);
  // Compares the whole path of encrypting, predicting and decrypting with the prediction of the
  // plain model for the same sample.
  EXPECT_NEAR(encoder.decryptDecodeOutput(out)->at(0, 0), plain->predict({x}).at(0)->at(0, 0),
              1e-6);

  // Outputs without a batch dimension are not joined across batches.
  out.addEncryptedData(out);
  try {
    encoder.decryptDecodeOutputs(out);
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("outputs.getNumBatches() == 1"), std::string::npos);
  }
}

TEST(ModelIoEncoderBatchDimTest, UnpackedBatchDimensionHoldsOneElement)
{
  const HeProfile p = linearProfile({4, 4}, false, 4, NONE, false, "single");
  const auto he = HeContext::create("Mockup_Mockup", p.getHeConfigRequirement());
  testutil::TestLinear model(*he);
  model.encode(*linearPlain(false, 1), p);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  // The model does have a batch dimension, but the tiles do not pack it, so a batch has room for
  // one sample. A batch size of 1 passes, and 2 is refused with a message naming the input.
  ASSERT_FALSE(encoder.getInputsHeTensorMetadata().at(0).getPackedBatchDim().has_value());
  const DataPacking one = encoder.getDataPacking(1);
  ASSERT_EQ(one.getNumBatches(), 1u);
  EXPECT_EQ(one.at(0, 0).origShape, (std::vector<int>{1, 3}));
  try {
    encoder.getDataPacking(2);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("input 0"), std::string::npos) << e.what();
  }
}

TEST(ModelIoEncoderBatchDimTest, FitModeWithoutFitBatchSizePacksOneBatch)
{
  const HeProfile p = linearProfile({4, 4}, true);
  const auto he = HeContext::create("Mockup_Mockup", p.getHeConfigRequirement());
  testutil::TestLinear model(*he);
  model.encodeEncrypt(*linearPlain(true), p);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  const DataPacking packing = encoder.getDataPacking(10);
  // The same 10 samples with tiles of 4 by 4 give three batches outside fit mode. Here they stay
  // in one, whose original size is the full 10.
  ASSERT_EQ(packing.getNumBatches(), 1u);
  EXPECT_EQ(packing.at(0, 0).shape.getDim(0).getOriginalSize(), 10);
  // Both targets start out filled, so the test can see that the call empties the list and resets
  // the pointer when there is nothing to prepare.
  std::vector<std::shared_ptr<const DoubleTensor>> pre = {linearSamples(2)};
  std::shared_ptr<TrainingSetMetadata> meta = std::make_shared<TrainingSetMetadata>(*he);
  encoder.preprocessAndCreateMetadata(pre, meta, {linearSamples(10)});
  EXPECT_TRUE(pre.empty());
  EXPECT_EQ(meta, nullptr);
}

} // namespace
} // namespace norvanta

namespace norvanta {
namespace {

// A family's own implementation, saved under its own class name.
class TestLinearIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  using ModelIoEncoderImpl::ModelIoEncoderImpl;
  // This name goes into the saved header and selects the loader, so it must equal the string
  // registered below.
  std::string getClassNameImpl() const override { return "TestLinearIoEncoderImpl"; }
};

// The variable exists for its initializer, which registers the loader at program start, before any
// test runs. The header has been read by the time the loader is called, so it is passed in and
// loading continues from the data behind it.
const bool registered = Saveable::internalRegisterSaveable(
    "TestLinearIoEncoderImpl",
    [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto impl = std::make_shared<TestLinearIoEncoderImpl>(he);
      impl->loadAfterLoadingHeader(in, header);
      return std::shared_ptr<Saveable>(impl);
    });

// Overrides the one method through which a model supplies its encoder implementation, so
// createModelIoEncoder() ends up with the derived class.
class TestLinearWithOwnEncoder : public testutil::TestLinear
{
public:
  using TestLinear::TestLinear;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override
  {
    return std::make_shared<TestLinearIoEncoderImpl>(*this);
  }
};

TEST(ModelIoEncoderSaveTest, LoadingKeepsTheFamilysImplementation)
{
  const HeProfile p = testutil::linearProfile();
  const auto he = HeContext::create("Mockup_Mockup", p.getHeConfigRequirement());
  TestLinearWithOwnEncoder model(*he);
  model.encode(*testutil::linearPlain(), p);
  std::stringstream buf;
  model.createModelIoEncoder().save(buf);
  const auto loaded = Saveable::loadAndVerifyClass<ModelIoEncoder>(*he, buf, "ModelIoEncoder");
  // The name and the dynamic type are both checked: falling back to the base class on loading
  // would lose the overrides of the model family.
  EXPECT_EQ(loaded->getImpl()->getClassNameImpl(), "TestLinearIoEncoderImpl");
  EXPECT_NE(std::dynamic_pointer_cast<TestLinearIoEncoderImpl>(loaded->getImpl()), nullptr);

  // An encoder whose body holds another kind of object is refused.
  std::stringstream foreign;
  TrainingSetMetadata(*he).save(foreign);
  std::stringstream encoderOnly;
  model.createModelIoEncoder().save(encoderOnly);
  CheckedForm form = splitCheckedForm(encoderOnly.str());
  // Only the body is exchanged, and the form is framed anew around it, so the outer checks pass
  // and the refusal comes from the class name found inside.
  form.body = foreign.str();
  std::istringstream forged(form.framed());
  ModelIoEncoder target(*he);
  try {
    target.load(forged);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Expected input to contain an object of type ModelIoEncoder. Instead found "
                 "TrainingSetMetadata");
  }
  // The target had no implementation before the refused load and must not have gained one.
  EXPECT_EQ(target.getImpl(), nullptr);
}

} // namespace
} // namespace norvanta

namespace norvanta {
namespace {

// preprocess() serves two kinds of tensor: values, which the model's scale multiplies, and
// positions, which it must only rearrange. Scaled positions would name the wrong elements in the
// packing description.
TEST(ModelIoEncoderImplScaleTest, ScaleAppliesToValuesNotIndices)
{
  const HeProfile p = testutil::linearProfile();
  const auto he = HeContext::create("Mockup_Mockup", p.getHeConfigRequirement());
  const auto x = testutil::linearSamples(4);
  for (double scale : {1.0, 4.0}) {
    SCOPED_TRACE(scale);
    auto plain = testutil::linearPlain();
    // Set before encode(), since the encoder implementation is taken from the encoded model; each
    // scale therefore gets a model of its own.
    plain->scale = scale;
    testutil::TestLinear model(*he);
    model.encode(*plain, p);
    const auto impl = model.getIoEncoderImpl();
    const auto scaled = impl->preprocess({x}, false).at(0);
    const auto indices = impl->preprocess({x}, true).at(0);
    const auto back = impl->postprocess({scaled}).at(0);
    for (int k = 0; k < x->size(); ++k) {
      // Exact equality is fine here: the factors 1 and 4 are powers of 2, so scaling a double and
      // undoing it loses no bits.
      EXPECT_EQ(scaled->at(k), x->at(k) * scale);
      EXPECT_EQ(indices->at(k), x->at(k));
      EXPECT_EQ(back->at(k), x->at(k));
    }
    const DataPacking packing = impl->getDataPacking(4);
    // 4 samples of 3 features make 12 positions in one batch. If the scale of 4 reached them,
    // position 1 would come out as 4.
    for (int k = 0; k < 12; ++k)
      EXPECT_EQ(packing.at(0, 0).packedToOrigTensorMapping.at(k), k);
  }
}

} // namespace
} // namespace norvanta

namespace norvanta {
namespace {

// The packing description must say where every element went when the inputs were
// rearranged, cut into batches and encrypted.
TEST(ModelIoEncoderPackingTest, DescriptionMatchesTheEncryptedBatches)
{
  const HeProfile p = testutil::linearProfile({4, 4}, false, 4, NONE, false, "transposed");
  const auto he = HeContext::create("Mockup_Mockup", p.getHeConfigRequirement());
  auto plain = testutil::linearPlain();
  // Set before the model is encoded, so that its encoder swaps samples and features on the way in.
  plain->transposed = true;
  testutil::TestLinear model(*he);
  model.encode(*plain, p);
  const ModelIoEncoder encoder = model.createModelIoEncoder();

  const auto x = testutil::linearSamples(10);
  const DataPacking packing = encoder.getDataPacking(10);
  EncryptedData data(*he);
  encoder.encodeEncrypt(data, {x});
  ASSERT_EQ(packing.getNumBatches(), 3u);
  ASSERT_EQ(data.getNumBatches(), 3u);
  const int sizes[] = {4, 4, 2};
  for (int b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    const TensorPacking& entry = packing.at(0, b);
    // The features come first and the samples second, so the cut into 4, 4 and 2 samples shows in
    // the second dimension.
    EXPECT_EQ(entry.shape.getOriginalSizes(), (std::vector<int>{3, sizes[b]}));
    const auto item = data.getBatch(b).getItem(0);
    EXPECT_EQ(item->getShape().getOriginalSizes(), entry.shape.getOriginalSizes());
    // Decrypts the tile tensor as it stands, without the encoder's way back, so the elements are
    // still in their packed order.
    const DoubleTensor packed = TTEncoder(*he).decryptDecodeDouble(*item);
    ASSERT_EQ(static_cast<int>(entry.packedToOrigTensorMapping.size()), packed.size());
    // Element k of the batch must equal the element of the whole input that the mapping names. The
    // mapping thus covers both the transposing and the offset of the batch among the 10 samples.
    for (int k = 0; k < packed.size(); ++k)
      EXPECT_NEAR(packed.at(k), x->at(entry.packedToOrigTensorMapping[k]), 1e-9) << k;
  }
  // The layout is transposed, so the first batch is no identity.
  std::vector<int> identity(12);
  for (int k = 0; k < 12; ++k)
    identity[k] = k;
  // Guards the test itself: if the inputs were not rearranged at all, the comparison above could
  // pass without having shown anything.
  EXPECT_NE(packing.at(0, 0).packedToOrigTensorMapping, identity);
}

} // namespace
} // namespace norvanta
