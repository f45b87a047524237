/*
 * Checks how PlainModelHyperParams and the fit set nested in it are stored, reloaded and
 * validated. Most tests fill a set, send it through the binary form, a JSON file or a two-line
 * stream, and compare JSON dumps or raw bytes of the result. The refusal tests also compare the
 * receiver with a new set, because a refused load or setter must leave no partial change. Key
 * counts and byte offsets are fixed numbers here, so a change of layout has to be carried into
 * them.
 */
#include "norvanta/ai/PlainModelHyperParams.h"

#include "ai/HyperParamsTestUtils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace norvanta {
namespace {

using testutil::binaryForm;
using testutil::hexOf;

// Loads into a new set, so a key that the binary form does not carry comes back with its default.
// Exceptions of loadBin pass through to the caller.
PlainModelHyperParams fromBytes(const std::string& bytes)
{
  PlainModelHyperParams params;
  std::istringstream in(bytes);
  params.loadBin(in);
  return params;
}

// Offsets of fields of the default binary form.
const size_t SUBCLASS_OFFSET = 3 + 24 + 33 + 4;
// SUBCLASS_OFFSET is 64, counted from the start. This one is counted back from the end: 222 - 31 =
// 191, the 31 bytes including the 8-byte count of ranges. It holds only while the variable-length
// fields before it keep their default lengths; a longer subclass name or a filled phi shifts it.
const size_t FEATURE_RANGES_OFFSET = 222 - 8 - 3 - 4 - 8 - 4 - 4;

TEST(PlainModelHyperParamsTest, NewSetHoldsTheDocumentedDefaults)
{
  const PlainModelHyperParams params;
  EXPECT_EQ(45u, params.getJson().size());
  EXPECT_EQ(45u, params.getScheme().size());
  EXPECT_FALSE(params.readAllTrees());
  EXPECT_EQ(9u, params.fitHyperParams.getJson().size());
  EXPECT_EQ("sigmoid_poly_9_approximation", params.getString("logisticRegressionActivation"));
  EXPECT_EQ(LR_SIGMOID_POLY_9_APPROXIMATION, params.logisticRegressionActivation());
  EXPECT_EQ("uniform", params.getString("linearRegressionDistributionX"));
  EXPECT_EQ(LR_UNIFORM_DISTRIBUTION, params.linearRegressionDistributionX());
  EXPECT_TRUE(std::isnan(params.mu()));
  EXPECT_TRUE(params.phi().empty());
  EXPECT_TRUE(params.featureRanges().empty());
  EXPECT_EQ(500.0, params.featuresScaleTarget());
  EXPECT_EQ(0, params.getInt("generationCount"));
  EXPECT_EQ(" The minimum of the values of X in linear regression training with uniform or unknown distribution.",
            params.getScheme().at("linearRegressionMinX").description);
}

TEST(PlainModelHyperParamsTest, DefaultBinaryFormIs222Bytes)
{
  const std::string bytes = binaryForm(PlainModelHyperParams());
  // ASSERT stops the test here on a wrong size; with a much shorter form the substr calls below
  // would throw std::out_of_range.
  ASSERT_EQ(222u, bytes.size());
  // A little-endian length of 1, then one zero byte. The length counts that byte, so the field
  // takes 5 bytes and the activation starts at 69.
  EXPECT_EQ("01 00 00 00 00", hexOf(bytes.substr(SUBCLASS_OFFSET, 5)));
  EXPECT_EQ("00 00 00 00 00 00 00 00", hexOf(bytes.substr(FEATURE_RANGES_OFFSET, 8)));
  // The enumerations as numbers: activation 2 right after the subclass, distribution 1.
  EXPECT_EQ("02 00 00 00", hexOf(bytes.substr(SUBCLASS_OFFSET + 5, 4)));
  EXPECT_EQ("01 00 00 00", hexOf(bytes.substr(SUBCLASS_OFFSET + 5 + 4 + 1 + 4 + 1, 4)));
}

TEST(PlainModelHyperParamsTest, BinaryRoundTripKeepsEveryFieldOfTheForm)
{
  // A field that the writer or the reader skipped would come back as the default, so a value
  // proves something here only if it differs from the default.
  PlainModelHyperParams params;
  params.setVerbose(true);
  params.setTrainable(true);
  params.setMinRandValue(-2.0);
  params.fitHyperParams.setFitBatchSize(16);
  params.setModelSubclass("resnet");
  params.setLogisticRegressionActivation(LR_SIGN_ACTIVATION);
  params.setLinearRegressionDistributionX(LR_NORMAL_DISTRIBUTION);
  params.setMu(0.5);
  params.setPhi({0.1, -0.2, 0.3});
  params.setFeatureRanges({{0.0, 1.0}, {-5.0, 5.0}});
  params.setModelSpecifiedFixedBatchSize(true);
  params.setInt("generationCount", 7);
  params.setNumAccounts(12);

  const PlainModelHyperParams back = fromBytes(binaryForm(params));
  EXPECT_EQ(params.getJson().dump(), back.getJson().dump()); // NaN compares unequal
  EXPECT_EQ(params.fitHyperParams.getJson().dump(), back.fitHyperParams.getJson().dump());
  // NaN and null both dump as null, so the bytes are compared too: they show that the reloaded set
  // writes the same form again.
  EXPECT_EQ(binaryForm(params), binaryForm(back));
}

TEST(PlainModelHyperParamsTest, KeysOutsideTheBinaryFormKeepTheReceiversValues)
{
  PlainModelHyperParams params;
  params.setStoreThresholds(true);
  params.setNumberOfCachedNodes(20);
  params.setRoundBeforeStoringThresholds(true);
  params.setReadAllTrees(true);
  params.setBool("debugMode", true);
  // The binary form leaves these five settings out: 20 cached nodes were set, but the new set
  // still answers its own 10.
  const PlainModelHyperParams back = fromBytes(binaryForm(params));
  EXPECT_FALSE(back.storeThresholds());
  EXPECT_EQ(10, back.numberOfCachedNodes());
  EXPECT_FALSE(back.roundBeforeStoringThresholds());
  EXPECT_FALSE(back.readAllTrees());
  EXPECT_FALSE(back.debugMode());
}

TEST(PlainModelHyperParamsTest, NaNSurvivesBinaryButBecomesNullInJson)
{
  const PlainModelHyperParams params;
  EXPECT_TRUE(std::isnan(fromBytes(binaryForm(params)).mu()));
  std::ostringstream text;
  params.save(text);
  PlainModelHyperParams reloaded;
  std::istringstream in(text.str());
  // schemeParse keeps the null as it is, so the key exists while its numeric getter throws. load()
  // differs: it turns such a null back into NaN, as the file round trip further down expects.
  reloaded.schemeParse(in, true);
  EXPECT_TRUE(reloaded.getJson().at("mu").is_null());
  EXPECT_THROW(reloaded.mu(), nlohmann::json::type_error);
  EXPECT_THROW(reloaded.varw(), nlohmann::json::type_error);
}

TEST(PlainModelHyperParamsTest, EnumerationNamesReadWithFallbackAndSettersRefuseUnknownValues)
{
  PlainModelHyperParams params;
  // setString takes a name outside the enumeration. The typed getter falls back to
  // LR_NO_ACTIVATION instead of throwing, and the binary form carries the number 4 in place of the
  // text.
  params.setString("logisticRegressionActivation", "tanh");
  EXPECT_EQ(LR_NO_ACTIVATION, params.logisticRegressionActivation());
  EXPECT_EQ("04 00 00 00", hexOf(binaryForm(params).substr(SUBCLASS_OFFSET + 5, 4)));
  params.setInt("linearRegressionDistributionX", 2);
  EXPECT_EQ(LR_UNKNOWN_DISTRIBUTION, params.linearRegressionDistributionX());

  const PlainModelHyperParams before = params;
  EXPECT_THROW(params.setLogisticRegressionActivation(static_cast<LRActivationType>(9)), std::invalid_argument);
  EXPECT_THROW(params.setLinearRegressionDistributionX(static_cast<LRDistribution>(-1)), std::invalid_argument);
  EXPECT_EQ(before.getJson().dump(), params.getJson().dump());

  // An enumeration number outside the table in saved bytes is a corrupt form.
  std::string bytes = binaryForm(PlainModelHyperParams());
  // This is the low byte of the little-endian activation number, whose other three bytes are zero,
  // so the number read is 9. Numbers are checked strictly, whereas unknown names fall back.
  bytes[SUBCLASS_OFFSET + 5] = 9;
  EXPECT_THROW(fromBytes(bytes), std::runtime_error);
}

TEST(PlainModelHyperParamsTest, HostileOrShortBinaryFormsFailBeforeChangingAnything)
{
  const std::string good = binaryForm(PlainModelHyperParams());
  std::string hugeRanges = good;
  // 2^40 announced feature ranges.
  const std::string count("\x00\x00\x00\x00\x00\x01\x00\x00", 8);
  // The count above is built with an explicit length of 8, since its text starts with a zero byte
  // and would otherwise end there. Its 01 is byte 5 in little-endian order, which gives 2^(8 * 5)
  // = 2^40.
  hugeRanges.replace(FEATURE_RANGES_OFFSET, 8, count);
  std::string hugeSubclass = good;
  hugeSubclass.replace(SUBCLASS_OFFSET, 4, std::string("\xff\xff\xff\x7f", 4));
  std::string hugePhi = good;
  const size_t phiOffset = FEATURE_RANGES_OFFSET - 4 * 3 - 8 - 4 - 8 - 8 - 4;
  // The offset works out as 191 - 44 = 147. Finding a zero count there guards the sum before the
  // bytes are overwritten with 0x00100000, which is 1,048,576.
  ASSERT_EQ("00 00 00 00", hexOf(good.substr(phiOffset, 4)));
  hugePhi.replace(phiOffset, 4, std::string("\x00\x00\x10\x00", 4));

  struct Case
  {
    std::string bytes;
    const char* what;
  };
  const Case cases[] = {
      {hugeRanges, "2^40 feature ranges"},
      {hugeSubclass, "a 2 GB subclass name"},
      {hugePhi, "a million phi values"},
      {good.substr(0, 100), "a cut form"},
      {good.substr(0, 221), "one byte short"},
  };
  for (const Case& c : cases) {
    // The default form carries 1 epoch, so a load that assigned fields while still reading would
    // turn the 3 into 1 before it met the error. The form that is one byte short tests this
    // hardest, as the error comes at its very end.
    PlainModelHyperParams receiver;
    receiver.setP(5);
    receiver.fitHyperParams.setNumberOfEpochs(3);
    std::istringstream in(c.bytes);
    // A std::bad_alloc or std::length_error from allocating the announced size would fail here,
    // since neither derives from std::runtime_error.
    EXPECT_THROW(receiver.loadBin(in), std::runtime_error) << c.what;
    EXPECT_EQ(5, receiver.p()) << c.what;
    EXPECT_EQ(3, receiver.fitHyperParams.numberOfEpochs()) << c.what;
  }
}

TEST(PlainModelHyperParamsTest, OneFileConfiguresBothSets)
{
  const std::string path = ::testing::TempDir() + "plain_model_hyper_params.json";
  {
    std::ofstream file(path);
    file << "{\"trainable\": true, \"numberOfEpochs\": 3}";
  }
  PlainModelHyperParams params;
  params.load(path);
  std::remove(path.c_str());
  EXPECT_TRUE(params.trainable());
  EXPECT_EQ(3, params.fitHyperParams.numberOfEpochs());
  // Each set also keeps the key that belongs to the other, so after a load getJson() can hold more
  // keys than the scheme.
  EXPECT_TRUE(params.getJson().contains("numberOfEpochs"));
  EXPECT_TRUE(params.fitHyperParams.getJson().contains("trainable"));
}

TEST(PlainModelHyperParamsTest, FilesTheSetsWriteLoadBackAndPythonSpellingsReadAsTheirKeys)
{
  PlainModelHyperParams written;
  written.setTrainable(true);
  written.setGRep(5);
  written.setPhi({0.5, -0.25});
  written.setFeatureRanges({{0, 1}, {-2, 2}});
  written.fitHyperParams.setFitBatchSize(8);
  const std::string plainPath = ::testing::TempDir() + "written_plain.json";
  const std::string fitPath = ::testing::TempDir() + "written_fit.json";
  written.save(plainPath);
  written.fitHyperParams.save(fitPath);
  PlainModelHyperParams read;
  read.load(plainPath);
  // The second load adds to the first: values from the first file, such as gRep 5, are still
  // expected below.
  read.load(fitPath);
  // Each set holds the other's keys too, as a file configures both.
  for (const auto& [key, value] : written.getJson().items())
    EXPECT_EQ(value.dump(), read.getJson().at(key).dump()) << key;
  for (const auto& [key, value] : written.fitHyperParams.getJson().items())
    EXPECT_EQ(value.dump(), read.fitHyperParams.getJson().at(key).dump()) << key;
  // NaN, "not given", is written as null and read back as NaN.
  EXPECT_TRUE(std::isnan(read.mu()));
  EXPECT_TRUE(std::isnan(read.varw()));

  const std::string path = ::testing::TempDir() + "python_spelled.json";
  // Returns the message of a refusal, after checking that the set kept its defaults, or an empty
  // text when the file is accepted. An accepted text must give batch size 8 and gRep 6, so other
  // values need another helper.
  const auto refusalOfFile = [&](const std::string& text) -> std::string {
    std::ofstream(path) << text;
    PlainModelHyperParams params;
    try {
      params.load(path);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(PlainModelHyperParams().getJson().dump(), params.getJson().dump());
      return e.what();
    }
    EXPECT_EQ(8, params.fitHyperParams.fitBatchSize().value_or(0));
    EXPECT_EQ(6, params.gRep());
    return "";
  };
  EXPECT_EQ("", refusalOfFile(R"({"fit_batch_size": 8, "grep": 6})"));
  // Loading by path appends the file name to the message; the stream tests below expect the
  // messages without it.
  const std::string suffix = " (file " + path + ")";
  EXPECT_EQ("The hyper-parameter file holds \"fit_batch_size\" and \"fitBatchSize\", two "
            "spellings of one key: keep one" + suffix,
            refusalOfFile(R"({"fitBatchSize": 8, "fit_batch_size": 8})"));
  EXPECT_EQ("The hyper-parameter file holds the key \"num_features\", which names no "
            "hyper-parameter; the keys near it: numberOfFeatures" + suffix,
            refusalOfFile(R"({"num_features": 4})"));
  EXPECT_EQ("The hyper-parameter trainable must be true or false, got \"yes\"" + suffix,
            refusalOfFile(R"({"trainable": "yes"})"));
  std::remove(path.c_str());
  std::remove(plainPath.c_str());
  std::remove(fitPath.c_str());
}

TEST(PlainModelHyperParamsTest, StreamLinesAreCheckedPerSetAndARefusalChangesNothing)
{
  struct Case
  {
    const char* text;
    bool ok;
  };
  // The first line goes to the fit set and the second to the plain set. The second row fails
  // because trainable is not a key of the fit set, the third because numberOfEpochs is not one of
  // the plain set.
  const Case cases[] = {
      {"{\"numberOfEpochs\": 3}\n{\"trainable\": true}\n", true},
      {"{\"trainable\": true}\n{}\n", false},
      {"{\"numberOfEpochs\": 3}\n{\"numberOfEpochs\": 3}\n", false},
  };
  for (const Case& c : cases) {
    PlainModelHyperParams params;
    std::istringstream in(c.text);
    if (c.ok) {
      params.load(in);
      EXPECT_EQ(3, params.fitHyperParams.numberOfEpochs());
      EXPECT_TRUE(params.trainable());
    } else {
      EXPECT_THROW(params.load(in), std::invalid_argument) << c.text;
      EXPECT_EQ(PlainModelHyperParams().getJson().dump(), params.getJson().dump()) << c.text;
      // In the third row the first line is valid by itself, so 1 instead of 3 shows that nothing
      // is applied until both lines have passed.
      EXPECT_EQ(1, params.fitHyperParams.numberOfEpochs()) << c.text;
    }
  }
}

// The message of the std::invalid_argument that call throws; empty when it throws none.
std::string refusalOf(const std::function<void()>& call)
{
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(PlainModelHyperParamsTest, EveryNumericKeyOfBothSchemesIsCheckedWhereAFileGivesIt)
{
  // Walks the schemes themselves, so that no new key goes unchecked: validate() of a new
  // set asserts that every key typed "int" or "double" has a rule.
  const PlainModelHyperParams defaults;
  defaults.validate();
  for (const bool fit : {true, false}) {
    const JsonScheme& scheme = fit ? defaults.fitHyperParams.getScheme() : defaults.getScheme();
    for (const auto& [key, metadata] : scheme) {
      // Forms of their own: an enumeration's name, pairs of bounds.
      if ((metadata.type != "int" && metadata.type != "double") ||
          key == "linearRegressionDistributionX" || key == "featureRanges")
        continue;
      // null is NaN's JSON text, and NaN "not given" where it is the default.
      const nlohmann::json& initial = fit ? defaults.fitHyperParams.getJson() : defaults.getJson();
      // The type is tested first because get<double>() throws on a text value. Keys with a NaN
      // default, such as mu, take null, so null counts as wrong only for the others.
      const bool nullTaken = initial.contains(key) && initial.at(key).is_number_float() &&
                             std::isnan(initial.at(key).get<double>());
      std::vector<std::string> wrong = {"\"ten\"", "true", "[1]"};
      if (!nullTaken)
        wrong.push_back("null");
      // 9223372036854775808 is 2^63, one past the largest int64, and -1e300 is a whole number far
      // below the smallest, so looking for a fraction would catch neither.
      if (metadata.type == "int")
        wrong.insert(wrong.end(), {"2.5", "9223372036854775808", "-1e300"});
      for (const std::string& value : wrong) {
        const std::string line = "{\"" + key + "\": " + value + "}";
        PlainModelHyperParams params;
        // The fit set reads the first line, so a plain key is put on the second, after an empty
        // line that sets nothing.
        std::istringstream in(fit ? line + "\n" : "\n" + line + "\n");
        const std::string refusal = refusalOf([&] { params.load(in); });
        EXPECT_EQ(0u, refusal.find("The hyper-parameter " + key + " must be ")) << line << refusal;
        EXPECT_NE(std::string::npos, refusal.find(", got ")) << line << refusal;
        EXPECT_EQ(defaults.getJson().dump(), params.getJson().dump()) << line;
        EXPECT_EQ(defaults.fitHyperParams.getJson().dump(), params.fitHyperParams.getJson().dump())
            << line;
      }
    }
  }
}

TEST(PlainModelHyperParamsTest, ANumberOutsideItsRuleIsRefusedByItsSetterNamingWhatItTakes)
{
  PlainModelHyperParams params;
  FitHyperParams& fit = params.fitHyperParams;
  // The calls are only stored here and run in the loop below, all on the same params. The dumps
  // compared after the loop therefore show whether a refused setter among them still wrote its
  // value.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { fit.setFitBatchSize(0); },
       "The hyper-parameter fitBatchSize must be an integer of 1 or more, got 0"},
      {[&] { fit.setFitBatchSize(-4); },
       "The hyper-parameter fitBatchSize must be an integer of 1 or more, got -4"},
      {[&] { fit.setNumberOfEpochs(0); },
       "The hyper-parameter numberOfEpochs must be an integer of 1 or more, got 0"},
      {[&] { fit.setNumberOfIterations(0); },
       "The hyper-parameter numberOfIterations must be an integer of 1 or more, got 0"},
      {[&] { fit.setLearningRate(0); },
       "The hyper-parameter learningRate must be a finite, positive number, got 0"},
      {[&] { params.setSparseRate(1.5); },
       "The hyper-parameter sparseRate must be a finite number from 0 to 1, got 1.5"},
      {[&] { params.setNumberOfFeatures(0); },
       "The hyper-parameter numberOfFeatures must be -1 (none) or an integer of 1 or more, got "
       "0"},
      {[&] { params.setGRep(-1); }, "The hyper-parameter gRep must be an integer of 0 or more, got -1"},
      {[&] { params.setVarw(-1); },
       "The hyper-parameter varw must be a finite, non-negative number (or NaN for none), got -1"},
      {[&] { params.setFeaturesScaleTarget(INFINITY); },
       "The hyper-parameter featuresScaleTarget must be a finite, positive number, got inf"},
  };
  for (const auto& [call, message] : cases)
    EXPECT_EQ(message, refusalOf(call));
  EXPECT_EQ(PlainModelHyperParams().getJson().dump(), params.getJson().dump());
  EXPECT_EQ(PlainModelHyperParams().fitHyperParams.getJson().dump(), fit.getJson().dump());

  std::istringstream file("{\"xgboostTensorsT2\": 12, \"maxTreeDepth\": 3}\n");
  EXPECT_EQ("The hyper-parameter xgboostTensorsT2 must be a power of 2, got 12",
            refusalOf([&] { params.load(file); }));
  std::istringstream depth("{\"maxTreeDepth\": -5}\n");
  EXPECT_EQ("The hyper-parameter maxTreeDepth must be -1 (none) or an integer of 0 or more, got -5",
            refusalOf([&] { params.load(depth); }));
}

TEST(PlainModelHyperParamsTest, ASavedFormHoldingAValueOutsideItsRuleIsRefusedUnchanged)
{
  PlainModelHyperParams params;
  params.setTrainable(true);
  params.fitHyperParams.setFitBatchSize(8);
  std::string bytes = testutil::binaryForm(params);
  const std::string fitBytes = testutil::binaryForm(params.fitHyperParams);
  // The nested set is written as one unbroken run of bytes, so searching for it spares this test a
  // fixed offset.
  const size_t at = bytes.find(fitBytes);
  ASSERT_NE(std::string::npos, at);
  // The stored number is 1, with only its low byte set, so clearing this byte makes the whole
  // number 0.
  bytes[at + 4] = 0; // numberOfEpochs, a little-endian int32 after numberOfIterations
  PlainModelHyperParams saved;
  std::istringstream in(bytes);
  // The form itself is intact and only a value breaks its rule, so the error is
  // std::invalid_argument with the setter's wording, not the std::runtime_error of a corrupt form.
  EXPECT_EQ("The hyper-parameter numberOfEpochs must be an integer of 1 or more, got 0",
            refusalOf([&] { saved.loadBin(in); }));
  EXPECT_EQ(PlainModelHyperParams().getJson().dump(), saved.getJson().dump());
  EXPECT_EQ(PlainModelHyperParams().fitHyperParams.getJson().dump(),
            saved.fitHyperParams.getJson().dump());
}

} // namespace
} // namespace norvanta
