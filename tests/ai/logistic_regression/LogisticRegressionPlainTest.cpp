/*
 * Holds the unencrypted logistic regression to known numbers and exact error texts, from loading
 * weights through prediction to training. Small helpers turn JSON text, rows of numbers and a
 * learning rate into the streams, tensors and hyper-parameters a model takes. A model is
 * initialised first, from JSON, HDF5, random or zero weights, and then predicts or fits; expected
 * values come from formulas written out in the tests or from stored weights. Refusals are compared
 * as text through errorOf, which gives "<no throw>" when the call succeeds, and several tests then
 * check that a refused call left the model as it was.
 */
#include "ai/logistic_regression/LogisticRegressionTestUtils.h"
#include "base/TestHelpers.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#ifdef NORVANTA_HAVE_HDF5
#include <H5Cpp.h>
#endif

using namespace norvanta;

namespace {

using testutil::errorOf;

// Builds a new stream at every call, because reading a stream uses it up and the same text is
// given to more than one init.
PlainModel::Streams streamOf(const std::string& text)
{
  return {std::make_shared<std::istringstream>(text)};
}

// No file called w.json is opened: the name goes along with the stream because init picks the
// reader by its extension, as the refusal of "w.txt" below shows.
std::shared_ptr<LogisticRegressionPlain> fromJson(const std::string& json, PlainModelHyperParams hp = {})
{
  auto m = std::make_shared<LogisticRegressionPlain>();
  m->init(hp, streamOf(json), {"w.json"});
  return m;
}

// The width comes from the first row, so there must be at least one row (at(0) throws on an empty
// list), and the rows should be equally long.
std::shared_ptr<const DoubleTensor> matrix(const std::vector<std::vector<double>>& rows)
{
  auto t = std::make_shared<DoubleTensor>(
      std::vector<int>{static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size())});
  t->init(rows);
  return t;
}

// Fit-mode hyper-parameters at learning rate `rate`.
PlainModelHyperParams fitMode(int features, LRActivationType activation, double rate)
{
  // Batch size, iterations and epochs stay at their defaults for the caller to change. A trainable
  // model may be initialised without a weights file and then starts from zero, which lets the
  // tests work out its steps by hand.
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumberOfFeatures(features);
  hp.setLogisticRegressionActivation(activation);
  hp.fitHyperParams.setLearningRate(rate);
  return hp;
}

} // namespace

TEST(LogisticRegressionPlainTest, JsonFormsAgree)
{
  // The first form is the nested one, a list of one row and a list of one intercept; the second is
  // flat. Both must give the same model, with the features along the first dimension: (3, 1, 1).
  for (const std::string json : {R"({"coef_": [[1, 2, 3]], "intercept_": [0.25]})",
                                 R"({"coef_": [1, 2, 3], "intercept_": 0.25})"}) {
    SCOPED_TRACE(json);
    const auto m = fromJson(json);
    EXPECT_EQ(m->getNumFeatures(), 3);
    EXPECT_EQ(m->getWeights().getShape(), (std::vector<int>{3, 1, 1}));
    // The weights 1, 2, 3 are their index plus one. Exact comparison is right here, as these
    // numbers and 0.25 have exact binary forms and loading does no arithmetic on them.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(m->getWeights().at(i), i + 1);
    EXPECT_EQ(m->getBias().getShape(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(m->getBias().at(0), 0.25);
  }
}

TEST(LogisticRegressionPlainTest, InitialisationRefusals)
{
  PlainModelHyperParams four;
  four.setNumberOfFeatures(4);
  PlainModelHyperParams threeClasses;
  threeClasses.setNumberOfClasses(3);
  PlainModelHyperParams randomWithout;
  randomWithout.setInitRandomWeights(true);
  const std::string weights = R"({"coef_": [1, 2, 3], "intercept_": 0})";
  // Each case pairs hyper-parameters and JSON with the whole message expected. The first two have
  // good JSON and a setting that conflicts with it; the others have default settings and faulty
  // JSON, so one cause alone explains each refusal.
  const struct
  {
    PlainModelHyperParams hp;
    std::string json;
    std::string message;
  } cases[] = {
      {four, weights, "LogisticRegressionPlain: the JSON file holds 3 weights, one a feature, but "
       "the hyper-parameter number_of_features is 4: set number_of_features to 3, or leave it "
       "at -1 to take the file's count"},
      {threeClasses, weights,
       "LogisticRegressionPlain::init - unsupported number of classes. Only 2 classes supported."},
      {{}, R"({"coef_": [], "intercept_": 0})", "LogisticRegressionPlain: \"coef_\" holds no number"},
      {{}, R"({"coef_": [[]], "intercept_": 0})", "LogisticRegressionPlain: \"coef_\" holds no number"},
      {{}, R"({"intercept_": 0})",
       "LogisticRegressionPlain: the JSON has no \"coef_\": a logistic regression's JSON holds "
       "\"coef_\" (the weights: a list, or a list of one row) and \"intercept_\" (a list of one "
       "number, or the number), the names scikit-learn gives the fitted attributes"},
      // Each named by the shape the file holds, as numpy reads it.
      {{}, R"({"coef_": [[1, 2, 3], [9, 9]], "intercept_": [0.25, 7]})",
       "LogisticRegressionPlain: \"coef_\" holds rows of different lengths (3, 2): a logistic "
       "regression's coef_ is a list of numbers, or a list of one row of them"},
      {{}, R"({"coef_": [[1, 2, 3]], "intercept_": [[0.25]]})",
       "LogisticRegressionPlain: \"intercept_\" holds an array of shape (1, 1): a logistic "
       "regression's intercept_ is a list of one number, or the number"},
      {{}, R"({"coef_": [[1, 2, 3]], "intercept_": []})",
       "LogisticRegressionPlain: \"intercept_\" holds nothing: a logistic regression's "
       "intercept_ is a list of one number, or the number"},
      {{}, R"({"coef_": [[1, 2, 3]], "intercept_": "b"})",
       "LogisticRegressionPlain: \"intercept_\" holds the text \"b\": a logistic regression's "
       "intercept_ is a list of one number, or the number"},
      // Read as its first row, a model of a row a class would answer for one class.
      {{}, R"({"coef_": [[1, 2, 3], [9, 9, 9]], "intercept_": [0.25, 7]})",
       "LogisticRegressionPlain: \"coef_\" has the shape (2, 3) and \"intercept_\" the shape (2,), "
       "while the model computes one class: a sigmoid of one margin x.w + b, from one row of "
       "weights and one intercept (a binary classifier's coef_ of shape (1, n) and intercept_ of "
       "shape (1,)). A model of 2 classes has a row and an intercept a class: give each class's "
       "row and intercept to a model of its own, whose sigmoid is that class's one-vs-rest score "
       "(the classes' softmax is not computed)"},
      {{}, R"({"coef_": [1, 2]})", "LogisticRegressionPlain: the JSON has no \"intercept_\": a "
       "logistic regression's JSON holds \"coef_\" (the weights: a list, or a list of one row) "
       "and \"intercept_\" (a list of one number, or the number), the names scikit-learn gives "
       "the fitted attributes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new model for each case, so that the check below on isInitialized speaks of this refusal
    // and not of an earlier one.
    LogisticRegressionPlain m;
    EXPECT_EQ(errorOf([&] { m.init(c.hp, streamOf(c.json), {"w.json"}); }), c.message);
    EXPECT_FALSE(m.isInitialized());
  }
  // One model goes through four refused calls in a row, so a failed init must leave nothing behind
  // that changes the next message. The first call lacks a weights file as well, yet the class
  // count is what gets reported: that check comes first.
  LogisticRegressionPlain noStream;
  EXPECT_EQ(errorOf([&] { noStream.init(threeClasses, {}, {}); }),
            "LogisticRegressionPlain::init - unsupported number of classes. Only 2 classes supported.");
  EXPECT_EQ(errorOf([&] { noStream.init({}, {}, {}); }),
            "LogisticRegressionPlain::init - no weights file specified in streams. This is only supported if "
            "trainable=true or initRandomWeights=true.");
  // A weights file can supply the feature count when it is left at -1; random initialisation has
  // no such source, so the count must be given.
  EXPECT_EQ(errorOf([&] { noStream.init(randomWithout, {}, {}); }),
            "LogisticRegressionPlain::init - numberOfFeatures must be specified if initRandomWeights=true");
  // The text is the valid JSON used above. The extension alone causes the refusal, so the contents
  // are not used to guess the format.
  EXPECT_EQ(errorOf([&] { noStream.init({}, streamOf(weights), {"w.txt"}); }),
            "Logistic regression initialization through stream is supported only from JSON or HDF5, .txt "
            "given: LogisticRegressionPlain reads the weights of a logistic regression of one class: a "
            "JSON file of \"coef_\" and \"intercept_\" (scikit-learn's names of the fitted attributes) "
            "or an HDF5 file of \"weights\" and \"bias\"");

  // A weight file is read without consulting the number of classes.
  const std::string dir = FileUtils::createUniqueTempDir();
  const std::string path = dir + "/w.json";
  {
    // The inner scope closes the file and so flushes the text to disk before the model opens it.
    std::ofstream out(path);
    out << weights;
  }
  LogisticRegressionPlain fromFile;
  fromFile.initFromFiles(threeClasses, {path});
  EXPECT_EQ(fromFile.getNumFeatures(), 3);
  FileUtils::removeDir(dir);
}

TEST(LogisticRegressionPlainTest, AFitSettingStoredByTheGenericSetterIsRefusedByInit)
{
  // The base's epochs and batches and compile's batch plan divide by these; the typed
  // setters refuse them, the generic setter stores any number, and init refuses it
  // before anything runs.
  for (const char* key : {"fitBatchSize", "numberOfEpochs", "numberOfIterations"}) {
    PlainModelHyperParams hp;
    hp.setTrainable(true);
    hp.setNumberOfFeatures(2);
    // A valid batch size first, so that the zero stored on the next line is the one bad setting in
    // each round. When the key is fitBatchSize itself, that zero replaces the 8.
    hp.fitHyperParams.setFitBatchSize(8);
    hp.fitHyperParams.setInt(key, 0);
    LogisticRegressionPlain m;
    // Being trainable with a known feature count, this model could start from zero weights without
    // any stream, so the refusal can come from the stored zero alone.
    EXPECT_EQ(errorOf([&] { m.init(hp, {}, {}); }),
              std::string("The hyper-parameter ") + key + " must be an integer of 1 or more, got 0");
    EXPECT_FALSE(m.isInitialized());
  }
}

TEST(LogisticRegressionPlainTest, RandomAndZeroWeights)
{
  PlainModelHyperParams hp;
  hp.setNumberOfFeatures(5);
  hp.setInitRandomWeights(true);
  // At a sparse rate of 1 every random weight comes out as zero, which makes the random path
  // checkable without knowing the generator's values.
  hp.setSparseRate(1);
  LogisticRegressionPlain sparse;
  sparse.init(hp, {}, {});
  EXPECT_EQ(sparse.getWeights().getShape(), (std::vector<int>{5, 1, 1}));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(sparse.getWeights().at(i), 0);
  EXPECT_EQ(sparse.getBias().at(0), 0);

  // Without initRandomWeights, being trainable is enough to initialise from no file; the feature
  // count then decides the shape of the weights.
  PlainModelHyperParams trainable;
  trainable.setNumberOfFeatures(2);
  trainable.setTrainable(true);
  LogisticRegressionPlain zero;
  zero.init(trainable, {}, {});
  EXPECT_EQ(zero.getWeights().getShape(), (std::vector<int>{2, 1, 1}));
  EXPECT_EQ(zero.getBias().at(0), 0);
}

TEST(LogisticRegressionPlainTest, PredictionsPerActivation)
{
  // z = x.w + b for w = (1, -2), b = 0.5: samples giving z = 0, 2.5, -4.
  const auto x = matrix({{1.5, 1}, {2, 0}, {0.5, 2.5}});
  const double z[] = {0, 2.5, -4};
  // Evaluates a polynomial with coefficients in ascending order, p holding the running power of t.
  // For z = 2.5 the degree-3 case passes t = 0.125 * 2.5 = 0.3125 and gets 0.5 + 1.20096 * 0.3125
  // - 0.81562 * 0.3125^3, about 0.8504.
  const auto sig = [](double t, const std::vector<double>& c) {
    double y = 0, p = 1;
    for (double a : c) {
      y += a * p;
      p *= t;
    }
    return y;
  };
  // An unknown name must behave as "none" does and return the margin itself. The degree-7 case
  // scales by -0.125 and has a negative linear coefficient, so the two signs cancel: -1.73496 *
  // -0.125 = 0.21687 for each unit of z. The sample with z = 0 covers the middle branch of sign.
  const struct
  {
    std::string name;
    std::function<double(double)> f;
  } cases[] = {
      {"none", [](double v) { return v; }},
      {"an unknown name", [](double v) { return v; }},
      {"sign", [](double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }},
      {"sigmoid_poly_3_approximation",
       [&](double v) { return sig(0.125 * v, {0.5, 1.20096, 0, -0.81562}); }},
      {"sigmoid_poly_7_approximation",
       [&](double v) { return sig(-0.125 * v, {0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainModelHyperParams hp;
    // The generic setter takes the activation as text, which is how a name that matches no
    // enumerator can reach the model at all.
    hp.setString("logisticRegressionActivation", c.name);
    const auto m = fromJson(R"({"coef_": [1, -2], "intercept_": 0.5})", hp);
    const auto y = m->predict({x}).at(0);
    // ASSERT rather than EXPECT, since the loop below reads three rows and must not run on an
    // output of another shape.
    ASSERT_EQ(y->getShape(), (std::vector<int>{3, 1}));
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(y->at(i, 0), c.f(z[i]), 1e-12);
  }
}

TEST(LogisticRegressionPlainTest, TrainsBatchByBatch)
{
  // 10 samples, batch size 4: three batches of 4, 4 and 2.
  std::vector<std::vector<double>> xs, ys;
  for (int i = 0; i < 10; ++i) {
    xs.push_back({0.1 * i, 1 - 0.05 * i});
    ys.push_back({i % 2 ? 1.0 : 0.0});
  }
  const auto x = matrix(xs);
  const auto y = matrix(ys);
  PlainModelHyperParams hp = fitMode(2, LR_SIGMOID_POLY_3_APPROXIMATION, 0.5);
  // The iteration count is left at its default of 1, so the first fit below meets three batches
  // where one is expected and must refuse.
  hp.fitHyperParams.setFitBatchSize(4);

  LogisticRegressionPlain wrong;
  wrong.init(hp, {}, {});
  EXPECT_EQ(errorOf([&] { wrong.fit({x, y}); }),
            "LogisticRegressionPlain::fit was called with inputs divided into 3 batches, while the number of "
            "iterations defined in the model hyperparameters per epoch is 1. Please provide a different number "
            "of elements or set a different number of iterations or fit batch size in the model hyperparameters");
  // The refusal has to come before the first step: the weight is still the zero it was initialised
  // with.
  EXPECT_EQ(wrong.getWeights().at(0), 0);

  hp.fitHyperParams.setNumberOfIterations(3);
  LogisticRegressionPlain m;
  m.init(hp, {}, {});
  m.fit({x, y});

  // The same three steps by hand, each batch scaled by its own size.
  double w[2] = {0, 0}, b = 0;
  // The batches start at 0, 4 and 8, and the last ends at min(12, 10) = 10. Gradients are summed
  // over a whole batch with the weights held fixed, and the weights move only afterwards; updating
  // them inside the inner loop would give a different fit.
  for (int start = 0; start < 10; start += 4) {
    const int end = std::min(start + 4, 10);
    double gw[2] = {0, 0}, gb = 0;
    for (int i = start; i < end; ++i) {
      const double t = 0.125 * (xs[i][0] * w[0] + xs[i][1] * w[1] + b);
      // The error is the polynomial's output minus the label. In the first batch the weights are
      // zero, so d is 0.5 for label 0 and -0.5 for label 1; over samples 0 to 3 this sums to gw =
      // (-0.1, 0.05) and gb = 0.
      const double d = 0.5 + 1.20096 * t - 0.81562 * t * t * t - ys[i][0];
      gw[0] += xs[i][0] * d;
      gw[1] += xs[i][1] * d;
      gb += d;
    }
    // Two over the batch size, times the learning rate 0.5: 0.25 for the batches of 4 and 0.5 for
    // the last batch of 2. The first step therefore sets w to (0.025, -0.0125) and leaves b at 0.
    const double s = 2.0 / (end - start) * 0.5;
    w[0] -= s * gw[0];
    w[1] -= s * gw[1];
    b -= s * gb;
  }
  EXPECT_NEAR(m.getWeights().at(0), w[0], 1e-12);
  EXPECT_NEAR(m.getWeights().at(1), w[1], 1e-12);
  EXPECT_NEAR(m.getBias().at(0), b, 1e-12);

  const auto threeLabels = matrix({{1}, {0}, {1}});
  EXPECT_EQ(errorOf([&] { m.fit({x, threeLabels}); }),
            "LogisticRegressionPlain::fit was called with 10 samples and 3 labels. Please provide an equal number "
            "of samples and labels.");
  // Mismatched labels are refused before any step, so the bias is still that of the finished fit.
  EXPECT_NEAR(m.getBias().at(0), b, 1e-12);
}

TEST(LogisticRegressionPlainTest, PredictionNamesTheSamplesWhoseMarginsLeaveTheActivationsRange)
{
  // z = x.w + b for w = (1, -2), b = 0.5: margins 0, 7.5, -7.9, 9.5, -2500.
  const auto x = matrix({{1.5, 1}, {7, 0}, {0.1, 4.25}, {9, 0}, {0.5, 1250.5}});
  // Margins are compared by magnitude with the activation's bound. The 7.5 separates the first two
  // cases: it is outside 7 but inside 7.7, so sample 1 is named for degree 3 and not for degree 7.
  // With sign, whose bound is 2000, just the -2500 is left. Samples are counted from 0.
  const struct
  {
    std::string activation;
    std::string report;
  } cases[] = {
      {"sigmoid_poly_3_approximation",
       "Warning: LogisticRegressionPlain: 4 of 5 samples have a margin x.w + b outside [-7, 7], "
       "the range of the activation sigmoid_poly_3_approximation (largest magnitude 2500): "
       "samples 1, 2, 3 and 4 of the batch of 5. Their outputs are the polynomial's, not the "
       "sigmoid's, in the plain and the encrypted model alike, and under encryption every "
       "sample packed into the same ciphertexts as one of these is lost as well (CKKS shares "
       "its precision across the slots). Scale the features before fitting (to mean 0 and "
       "variance 1, say), or predict with the activation none and apply the sigmoid after "
       "decryption\n"},
      {"sigmoid_poly_7_approximation",
       "Warning: LogisticRegressionPlain: 3 of 5 samples have a margin x.w + b outside "
       "[-7.7, 7.7], the range of the activation sigmoid_poly_7_approximation (largest "
       "magnitude 2500): samples 2, 3 and 4 of the batch of 5. Their outputs"},
      {"sigmoid_poly_9_approximation",
       "Warning: LogisticRegressionPlain: 3 of 5 samples have a margin x.w + b outside "
       "[-7.8, 7.8], the range of the activation sigmoid_poly_9_approximation (largest "
       "magnitude 2500): samples 2, 3 and 4 of the batch of 5. Their outputs"},
      {"sign",
       "Warning: LogisticRegressionPlain: 1 of 5 samples have a margin x.w + b outside "
       "[-2000, 2000], the range of the activation sign (largest magnitude 2500): sample 4 of "
       "the batch of 5. The plain sign is exact, but the encrypted model's outputs for them "
       "are not the sign's, and under encryption every sample packed into the same "
       "ciphertexts as one of these is lost as well (CKKS shares its precision across the "
       "slots). Scale the features down\n"},
      {"none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activation);
    PlainModelHyperParams hp;
    hp.setString("logisticRegressionActivation", c.activation);
    const auto m = fromJson(R"({"coef_": [1, -2], "intercept_": 0.5})", hp);
    testing::internal::CaptureStderr();
    m->predict({x});
    const std::string err = testing::internal::GetCapturedStderr();
    // Compares as many characters as the case gives, because the reports for degrees 7 and 9 are
    // cut off after "Their outputs".
    EXPECT_EQ(err.substr(0, c.report.size()), c.report);
    // An empty expected report matches any text in the prefix check above, so this line is what
    // proves that "none" prints nothing.
    EXPECT_EQ(err.empty(), c.report.empty()) << err;
  }
}

TEST(LogisticRegressionPlainTest, AFitStepNamesTheSamplesWhoseMarginsLeaveTheSigmoidsRange)
{
  // Step 1 starts from zero weights and sets w = -5, b = -0.5; step 2 then meets the
  // margins -5.5 and -100.5, the second outside the polynomial's range.
  const auto x = matrix({{10}, {10}, {1}, {20}});
  const auto y = matrix({{0}, {0}, {0}, {1}});
  PlainModelHyperParams hp = fitMode(1, LR_SIGMOID_POLY_3_APPROXIMATION, 0.5);
  // Batches of 2 make the factor 2 / 2 * 0.5 = 0.5. In step 1 both errors are 0.5, so the
  // gradients are 10 * 0.5 * 2 = 10 for the weight and 1 for the bias, which gives the -5 and -0.5
  // named above.
  hp.fitHyperParams.setFitBatchSize(2);
  hp.fitHyperParams.setNumberOfIterations(2);
  LogisticRegressionPlain m;
  m.init(hp, {}, {});
  testing::internal::CaptureStderr();
  m.fit({x, y});
  // The text counts samples in two ways: "samples 2 to 3" are positions in the whole input, while
  // "sample 1" is the position within the batch, here input row 3 with the feature 20.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: LogisticRegressionPlain: fit step 2 of 2 (samples 2 to 3): 1 of 2 samples "
            "have a margin x.w + b outside [-7, 7], the range of the activation "
            "sigmoid_poly_3_approximation (largest magnitude 100.5): sample 1 of the batch of "
            "2. The step trains on the polynomial's values there, not the sigmoid's, so its "
            "gradient is wrong. Scale the features before fitting (to mean 0 and variance 1, "
            "say)\n");
}

TEST(LogisticRegressionPlainTest, ActivationBounds)
{
  EXPECT_EQ(LogisticRegressionPlain::activationInputBound(LR_SIGMOID_POLY_3_APPROXIMATION), 7);
  EXPECT_EQ(LogisticRegressionPlain::activationInputBound(LR_SIGMOID_POLY_7_APPROXIMATION), 7.7);
  EXPECT_EQ(LogisticRegressionPlain::activationInputBound(LR_SIGMOID_POLY_9_APPROXIMATION), 7.8);
  EXPECT_EQ(LogisticRegressionPlain::activationInputBound(LR_SIGN_ACTIVATION), 2000);
  // Without an activation there is no range to leave, so the bound is infinite and no margin can
  // trigger a warning.
  EXPECT_TRUE(std::isinf(LogisticRegressionPlain::activationInputBound(LR_NO_ACTIVATION)));
  // The cast makes a value outside the listed activations, to reach the branch that throws instead
  // of returning a bound.
  const auto seven = static_cast<LRActivationType>(7);
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { LogisticRegressionPlain::activationInputBound(seven); }),
            "There is no logistic-regression activation 7; the activations are 0 to 4");
}

TEST(LogisticRegressionPlainTest, AFitThatDivergesStopsBeforeTheWeightsTurnNaN)
{
  // Features in the hundreds at learning rate 1: the first step sends the margins far
  // out of the polynomial's range, the next ones overflow.
  std::vector<std::vector<double>> xs, ys;
  for (int i = 0; i < 8; ++i) {
    xs.push_back({100.0 + 40 * i, 900.0 - 70 * i});
    ys.push_back({i < 4 ? 1.0 : 0.0});
  }
  const auto x = matrix(xs);
  const auto y = matrix(ys);
  PlainModelHyperParams hp = fitMode(2, LR_SIGMOID_POLY_9_APPROXIMATION, 1.0);
  // One epoch of one step for each fit call, so the loop below moves on a single step at a time
  // and the message can say "step 1 of 1".
  hp.fitHyperParams.setNumberOfEpochs(1);
  LogisticRegressionPlain m;
  m.init(hp, {}, {});
  std::string err = "<no throw>";
  int epochs = 0;
  // Training goes on from the weights of the previous call until a step is refused. The limit of
  // ten keeps the test from running forever if no error ever comes.
  while (err == "<no throw>" && epochs < 10) {
    err = errorOf([&] { m.fit({x, y}); });
    ++epochs;
  }
  ASSERT_NE(err, "<no throw>");
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
  // The margin's value follows in the message and is left out of the comparison; the rest is
  // searched for separately below.
  EXPECT_EQ(err.rfind("LogisticRegressionPlain::fit diverged: step 1 of 1 of the epoch, at "
                      "learning rate 1, would make the weights NaN or infinite (the largest "
                      "margin x.w + b of its batch was ",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("the range of the activation sigmoid_poly_9_approximation is [-7.8, 7.8]); "
                     "the model keeps its weights from before the step. Use a smaller learning "
                     "rate, or scale the features"),
            std::string::npos)
      << err;
  EXPECT_LT(epochs, 10);
  // The step that would overflow must not be stored even in part, so both weights and the bias
  // stay finite after the error.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(std::isfinite(m.getWeights().at(i)));
  EXPECT_TRUE(std::isfinite(m.getBias().at(0)));

  // A NaN among the inputs is the caller's, not the learning rate's: refused up front.
  const double before = m.getWeights().at(0);
  auto withNan = std::make_shared<DoubleTensor>(*x);
  // The changed positions are the ones the messages name: row 5, column 1 of the samples, and row
  // 3, column 0 of the labels.
  withNan->at(5, 1) = std::nan("");
  auto labelInf = std::make_shared<DoubleTensor>(*y);
  labelInf->at(3, 0) = -INFINITY;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { m.fit({withNan, y}); }),
            "LogisticRegressionPlain::fit was given nan as sample 5's value 1; samples and "
            "labels must be finite");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { m.fit({x, labelInf}); }),
            "LogisticRegressionPlain::fit was given -inf as label 3's value 0; samples and "
            "labels must be finite");
  // Exact equality, since a refused fit must not touch the weights at all. The loop left the model
  // where another step diverges, so the two messages above also show that inputs are checked
  // before a step is tried.
  EXPECT_EQ(m.getWeights().at(0), before);
}

// Epochs repeat the step over the whole set, as the generator's own fit does; the
// encrypted fits on this data set are compared with the same weights.
TEST(LogisticRegressionPlainTest, FullBatchEpochsOnBreastCancerMeetTheGeneratorsFit)
{
  const auto [x, y] = testutil::breastCancer();
  const auto m = testutil::breastCancerPlain();
  m->fit({x, y});
  const std::vector<double> got = testutil::weightsThenBias(*m);
  const std::vector<double> want = testutil::breastCancerPlainFit();
  ASSERT_EQ(got.size(), want.size());
  // Both lists hold the weights in feature order with the bias last, so the index printed on
  // failure tells which value is off.
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-9) << i;
  EXPECT_GT(testutil::accuracy(got, *x, *y), 0.9);
}

TEST(LogisticRegressionPlainTest, DiscoveryFindsTheFamily)
{
  // No model class is named here: create has to find the family from the JSON and the file name it
  // is given.
  const auto m = PlainModel::create({}, streamOf(R"({"coef_": [1], "intercept_": 2})"), {"w.json"});
  EXPECT_EQ(m->getClassName(), "LogisticRegressionPlain");
}

#ifdef NORVANTA_HAVE_HDF5
TEST(LogisticRegressionPlainTest, Hdf5WeightShapes)
{
  const std::string dir = FileUtils::createUniqueTempDir();
  // Both data sets get two dimensions, so wDims and bDims must have two entries each. The 16
  // values are more than any shape below needs; a write takes as many as the data space holds. The
  // file is closed when the lambda returns, before a model opens it.
  const auto write = [&](const std::string& name, std::vector<hsize_t> wDims, std::vector<hsize_t> bDims) {
    const std::string path = dir + "/" + name;
    H5::H5File file(path, H5F_ACC_TRUNC);
    const std::vector<double> values(16, 0.5);
    H5::DataSpace ws(2, wDims.data());
    file.createDataSet("weights", H5::PredType::NATIVE_DOUBLE, ws).write(values.data(), H5::PredType::NATIVE_DOUBLE);
    H5::DataSpace bs(2, bDims.data());
    file.createDataSet("bias", H5::PredType::NATIVE_DOUBLE, bs).write(values.data(), H5::PredType::NATIVE_DOUBLE);
    return path;
  };
  // Each refused case has one wrong shape and one right one, so the message must name the data set
  // at fault. The accepted (1, 3) row turns into weights of shape (3, 1, 1).
  const struct
  {
    std::vector<hsize_t> w, b;
    std::string message;
  } cases[] = {
      {{1, 3}, {1, 1}, "<no throw>"},
      // A row a class, as a multi-class model would give them.
      {{3, 1}, {1, 1},
       "Weights should have dimensions of (1, n), while the HDF5 \"weights\" have the shape (3, 1): "
       "the model computes one class, a sigmoid of one margin x.w + b"},
      {{1, 3}, {1, 2},
       "Bias should have dimensions of (1, 1), while the HDF5 \"bias\" has the shape (1, 2): the "
       "model computes "
       "one class, a sigmoid of one margin x.w + b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Every case writes to the same name; H5F_ACC_TRUNC replaces the previous file, so no data set
    // of an earlier case is left over.
    const std::string path = write("w.h5", c.w, c.b);
    LogisticRegressionPlain m;
    // A refusal names the model and the file around the shapes' own text.
    const std::string expected =
        c.message == "<no throw>"
            ? c.message
            : "Cannot load the LogisticRegressionPlain model: " + c.message + " (file " + path + ")";
    EXPECT_EQ(errorOf([&] { m.initFromFiles({}, {path}); }), expected);
    if (c.message == "<no throw>") {
      EXPECT_EQ(m.getWeights().getShape(), (std::vector<int>{3, 1, 1}));
      EXPECT_EQ(m.getBias().at(0), 0.5);
    }
  }
  FileUtils::removeDir(dir);
}
#endif
