/*
 * Drives the PlainModel base class through StubPlainModel, which records the files, contents and
 * fit calls that reach it. The tests follow a model's life: initialisation from files or streams,
 * the checks on its settings, then fit or predict according to the mode. A failed initialisation
 * has to leave the model uninitialised and open to another attempt, while a successful one cannot
 * be repeated. Error messages are compared word for word through errorOf, so rewording one in the
 * library means changing it here.
 */
#include "base/TestHelpers.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/base/FileUtils.h"

#include "ai/StubPlainModel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace norvanta {
namespace {

using testutil::StubPlainModel;

using testutil::errorOf;

// The trainable flag has to accompany the epochs, because initialisation refuses a number of
// epochs other than 1 without it.
PlainModelHyperParams trainable(int epochs = 1)
{
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.fitHyperParams.setNumberOfEpochs(epochs);
  return hp;
}

std::shared_ptr<std::istream> streamOf(const std::string& text)
{
  return std::make_shared<std::istringstream>(text);
}

TEST(PlainModelTest, FilesReachTheFamilyOrderedByExtension)
{
  struct Case
  {
    std::vector<std::string> given;
    std::vector<std::string> handed;
  };
  // The extension decides the order, not the whole name: weights.h5 comes before model.json. Files
  // that share an extension keep their given order here, as a.csv and c.csv do.
  const Case cases[] = {
      {{"model.json", "weights.h5"}, {"weights.h5", "model.json"}},
      {{"b.onnx", "a.csv", "c.csv"}, {"a.csv", "c.csv", "b.onnx"}},
      {{"model.txt"}, {"model.txt"}},
  };
  for (const Case& c : cases) {
    StubPlainModel model;
    model.recordFileNamesOnly = true;
    model.initFromFiles(PlainModelHyperParams(), c.given);
    EXPECT_EQ(c.handed, model.receivedFiles);
    EXPECT_TRUE(model.sawInitialized);
  }
}

TEST(PlainModelTest, StreamsMoveWithTheirNames)
{
  StubPlainModel model;
  // Names and streams are given in the wrong order on purpose. If only the names were sorted, w.h5
  // would be paired with the content of m.json.
  model.init(PlainModelHyperParams(), {streamOf("json"), streamOf("h5")}, {"m.json", "w.h5"});
  EXPECT_EQ((std::vector<std::string>{"w.h5", "m.json"}), model.receivedFiles);
  EXPECT_EQ((std::vector<std::string>{"h5", "json"}), model.receivedContents);
}

TEST(PlainModelTest, BaseOpensFilesByExtension)
{
  const std::string dir = FileUtils::createUniqueTempDir();
  // Each temporary ofstream is destroyed at the end of its statement, which closes the file before
  // the model opens it.
  std::ofstream(dir + "/w.h5") << "weights";
  std::ofstream(dir + "/m.json") << "{}";
  std::ofstream(dir + "/model.txt") << "text";
  {
    StubPlainModel model;
    model.initFromFiles(PlainModelHyperParams(), {dir + "/m.json", dir + "/w.h5"});
    EXPECT_EQ((std::vector<std::string>{"weights", "{}"}), model.receivedContents);
  }
  // A new model is needed, since the one above is initialised and would refuse a second call. This
  // one serves all the failing calls below, because each leaves it uninitialised.
  StubPlainModel model;
  EXPECT_EQ("Cannot load the StubPlain model: The provided file named " + dir +
                "/model.txt has a name with invalid file extension. Extension must either be .onnx or .json or "
                ".csv or .h5",
            errorOf([&] { model.initFromFiles(PlainModelHyperParams(), {dir + "/model.txt"}); }));
  EXPECT_FALSE(model.isInitialized());
  // One unsupported name is enough to refuse the whole list, even beside a valid w.h5.
  EXPECT_THROW(model.initFromFiles(PlainModelHyperParams(), {dir + "/model.txt", dir + "/w.h5"}),
               std::invalid_argument);
  EXPECT_EQ("Failed to open file " + dir + "/missing.json",
            errorOf([&] { model.initFromFiles(PlainModelHyperParams(), {dir + "/missing.json"}); }));
  FileUtils::removeDir(dir);
}

TEST(PlainModelTest, StreamAndNameCountsMustAgree)
{
  StubPlainModel model;
  EXPECT_EQ("Plain model initialization: the same number of streams and files is expected, 2 streams and 1 "
            "files were given",
            errorOf([&] { model.init(PlainModelHyperParams(), {streamOf("a"), streamOf("b")}, {"a.csv"}); }));
  EXPECT_FALSE(model.isInitialized());
}

TEST(PlainModelTest, InconsistentTrainingSettingsAreRefusedAndLeaveTheModelAsItWas)
{
  struct Case
  {
    bool trainable;
    int epochs;
    int iterations;
    std::optional<int> batch;
    const char* expected; // empty: accepted
  };
  // Outside fit mode a batch size, epochs other than 1 and iterations other than 1 are each
  // refused. In fit mode 5 iterations still need a batch size: they are refused without one and
  // accepted with 16.
  const Case cases[] = {
      {false, 1, 1, 16,
       "StubPlain cannot be set with a fit batch size in non-fit mode (the \"fitBatchSize\" field it set to 16, "
       "while the \"trainable\" flag is set to \"false\" in the PlainModelHyperParams object)"},
      {false, 3, 1, std::nullopt,
       "StubPlain cannot be set with a number of epochs (other than 1) in non-fit mode (the \"numberOfEpochs\" "
       "field it set to 3, while the \"trainable\" flag is set to \"false\" in the PlainModelHyperParams object)"},
      {false, 1, 5, std::nullopt,
       "StubPlain cannot be set with a number of iterations (other than 1) in non-fit mode (the "
       "\"numberOfIterations\" field it set to 5, while the \"trainable\" flag is set to \"false\" in the "
       "PlainModelHyperParams object)"},
      {true, 1, 5, std::nullopt,
       "StubPlain cannot be set with a number of iterations (other than 1) if fit batch size is not set (the "
       "\"numberOfIterations\" field it set to 5, while the \"fitBatchSize\" is not set in the "
       "PlainModelHyperParams object)"},
      {true, 1, 5, 16, "<no throw>"},
  };
  for (const Case& c : cases) {
    PlainModelHyperParams hp;
    hp.setTrainable(c.trainable);
    hp.fitHyperParams.setNumberOfEpochs(c.epochs);
    hp.fitHyperParams.setNumberOfIterations(c.iterations);
    hp.fitHyperParams.setFitBatchSize(c.batch);
    StubPlainModel model;
    model.recordFileNamesOnly = true;
    EXPECT_EQ(c.expected, errorOf([&] { model.initFromFiles(hp, {}); }));
    // An accepted row is marked by the text "<no throw>", which errorOf gives for a call that
    // completes, and only that row may leave the model initialised.
    EXPECT_EQ(std::string(c.expected) == "<no throw>", model.isInitialized()) << c.expected;
  }
}

TEST(PlainModelTest, AFailedFirstInitialisationCanBeRetried)
{
  PlainModelHyperParams bad;
  bad.fitHyperParams.setNumberOfEpochs(3); // without "trainable": check 2
  StubPlainModel model;
  model.recordFileNamesOnly = true;
  EXPECT_THROW(model.initFromFiles(bad, {}), std::runtime_error);
  EXPECT_FALSE(model.isInitialized());

  // The settings are valid this time, so the failure comes from the stub itself, later in the
  // initialisation. The hyper-parameters of that attempt must not stay readable.
  model.refusal = StubPlainModel::Refusal::STD_EXCEPTION;
  EXPECT_THROW(model.initFromFiles(trainable(), {}), std::runtime_error);
  EXPECT_FALSE(model.isInitialized());
  EXPECT_THROW(model.getHyperParams(), std::runtime_error);

  model.refusal = StubPlainModel::Refusal::NONE;
  // The 4 differs from the 3 and the 1 of the failed attempts, so the value read back can only
  // come from this call.
  model.initFromFiles(trainable(4), {});
  EXPECT_EQ(4, model.getHyperParams().fitHyperParams.numberOfEpochs());
}

TEST(PlainModelTest, ARefusedSecondInitialisationKeepsTheFirstHyperParameters)
{
  StubPlainModel model;
  model.recordFileNamesOnly = true;
  model.initFromFiles(trainable(2), {});
  EXPECT_EQ("StubPlain has already been initialized",
            errorOf([&] { model.initFromFiles(PlainModelHyperParams(), {}); }));
  // The refused call carried a default set, which is not trainable and has 1 epoch; fit mode and 2
  // epochs show that nothing of it was taken over.
  EXPECT_TRUE(model.isFitMode());
  EXPECT_EQ(2, model.getHyperParams().fitHyperParams.numberOfEpochs());
}

TEST(PlainModelTest, FitRunsOneEpochPerEpochOnlyInFitMode)
{
  const PlainModel::Inputs inputs = {std::make_shared<DoubleTensor>(std::vector<int>{5, 3})};
  StubPlainModel model;
  model.recordFileNamesOnly = true;
  model.initFromFiles(trainable(3), {});
  model.fit(inputs);
  EXPECT_EQ(3, model.fitCalls);
  // An untrained model would answer, and its count of inputs, samples and labels, would
  // invite the labels: in fit mode it does not predict.
  EXPECT_EQ("StubPlain cannot perform predict-related operations as it is in fit mode. To create "
            "a model in predict mode, set the \"trainable\" flag to \"false\" in the "
            "PlainModelHyperParams object.",
            errorOf([&] { model.predict(inputs); }));

  model.setPredictMode();
  EXPECT_EQ(1u, model.predict(inputs).size());
  // The inputs are empty, yet the message is about the mode, so the mode is checked before the
  // inputs. The count of fit calls stays at 3.
  EXPECT_EQ("StubPlain cannot perform fit-related operations as it is in predict mode. To create a model in fit "
            "mode, set the \"trainable\" flag to \"true\" in the PlainModelHyperParams object.",
            errorOf([&] { model.fit({}); }));
  EXPECT_EQ(3, model.fitCalls);
}

TEST(PlainModelTest, PredictChecksTheInputs)
{
  StubPlainModel model;
  model.recordFileNamesOnly = true;
  model.initFromFiles(PlainModelHyperParams(), {});
  auto tensor = [](std::vector<int> shape) { return std::make_shared<const DoubleTensor>(shape); };
  EXPECT_NO_THROW(model.predict({tensor({7, 3})}));
  EXPECT_EQ("StubPlain::predict takes one array, the samples: 2 given; pass [x] (an array "
            "passed alone counts each of its rows as an input)",
            errorOf([&] { model.predict({tensor({7, 3}), tensor({7, 3})}); }));
  // The stub takes 3 features per sample and a free number of samples: 7 rows pass here and 5 in
  // the fit test, while 4 columns are refused.
  EXPECT_THROW(model.predict({tensor({7, 4})}), std::runtime_error);

  // Empty inputs are wrong as well, but the missing initialisation is reported first.
  StubPlainModel uninitialised;
  EXPECT_EQ("StubPlain has not been initialized yet: call its init(hyper_params, buffers, files) "
            "or init_from_files(hyper_params, files) first",
            errorOf([&] { uninitialised.predict({}); }));
}

TEST(PlainModelTest, BatchDimensionRules)
{
  struct Case
  {
    std::vector<PlainShape> inputs;
    bool fixed;
    std::optional<int> fitBatch;
    const char* expected;
    std::optional<int> requirement;
  };
  // The second argument of PlainShape is the index of the batch dimension; without it the shape
  // has none, and both kinds of batch size are refused. With one, the size there must be -1 unless
  // the fixed flag is set, and a real size such as 8 if it is. That 8 then becomes the fixed batch
  // requirement.
  const Case cases[] = {
      {{PlainShape({-1, 3}, 0)}, false, std::nullopt, "<no throw>", std::nullopt},
      {{PlainShape({8, 3}, 0)}, true, std::nullopt, "<no throw>", 8},
      {{PlainShape({4, 3})}, true, 16, "StubPlain cannot be set with a fixed batch size, no batch dimension exists for the model",
       std::nullopt},
      {{PlainShape({4, 3})}, false, 16, "StubPlain cannot be set with a fit batch size, no batch dimension exists for the model",
       std::nullopt},
      {{PlainShape({-1, 3}, 0)}, true, std::nullopt,
       "StubPlain defines input shape of [-1,3] with dimension of size -1 marking a dynamic batch dimension, cannot "
       "set model-specified fixed batch size",
       std::nullopt},
      {{PlainShape({8, 3}, 0)}, false, std::nullopt,
       "StubPlain defines a dynamic batch dimension 0 but the input shape [8,3] specifies a specific size for this "
       "dimension. Should be -1",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Fit mode is needed for the rows with a fit batch size of 16, which initialisation would
    // otherwise refuse before the batch dimension is looked at.
    PlainModelHyperParams hp = trainable();
    hp.setModelSpecifiedFixedBatchSize(c.fixed);
    hp.fitHyperParams.setFitBatchSize(c.fitBatch);
    StubPlainModel model;
    model.recordFileNamesOnly = true;
    model.inputs = c.inputs;
    // Initialisation succeeds for the refused rows too: the shapes are checked only by the
    // separate validateBatchDim call.
    model.initFromFiles(hp, {});
    EXPECT_EQ(c.expected, errorOf([&] { model.validateBatchDim(); }));
    if (std::string(c.expected) == "<no throw>") {
      EXPECT_EQ(c.requirement, model.getRequirementForFixedBatchSize());
    }
  }
}

TEST(PlainModelTest, DebugPrint)
{
  StubPlainModel model;
  std::ostringstream none;
  model.debugPrint("m", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());
  std::ostringstream early;
  // The first line is written before the call throws, so the stream keeps it. With VERBOSITY_NONE
  // the same uninitialised model neither prints nor throws.
  EXPECT_THROW(model.debugPrint("m", VERBOSITY_REGULAR, early), std::runtime_error);
  EXPECT_EQ("Plain Model m:\tinitialized=false\n", early.str());

  model.recordFileNamesOnly = true;
  model.initFromFiles(trainable(), {});
  std::ostringstream out;
  model.debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_EQ("Plain Model\tinitialized=true\n\tfitMode=true\n\tverbose=false\n", out.str());
}

TEST(PlainModelTest, BaseRefusesWhatAFamilyMustProvide)
{
  StubPlainModel model;
  EXPECT_EQ("PlainModel::compareWeights - not implemented", errorOf([&] { model.compareWeights(model, false, 0); }));
}

} // namespace
} // namespace norvanta
