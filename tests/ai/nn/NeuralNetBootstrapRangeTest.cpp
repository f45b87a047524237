// Networks compiled with automatic bootstrapping on the simulator, with and without a
// sample batch's value ranges recorded on the plain network: the layers are scaled into
// the range a bootstrap keeps (the simulator tracks the largest value entering a
// bootstrap), the outputs still agree with onnxruntime's, the profile says whether the
// bootstrapped values were checked, a layer the plan cannot scale is named before any
// key is made, and the stated precision holds against a simulated bootstrap that errs
// by the backend's stated error in every slot.

#include "ai/OptimizerTestUtils.h"
#include "ai/nn/CifarShapedNet.h"
#include "ai/nn/EncryptedRoundTrip.h"
#include "ai/nn/NetArchBuilder.h"
#include "ai/nn/SquareActivationNets.h"
#include "base/CapturedWarnings.h"
#include "base/CsvRows.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/base/Warnings.h"
#include "norvanta/hebase/mockup/MockupBootstrapEvaluator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <random>
#include <string>
#include <vector>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The simulator as a bootstrapping backend whose bootstrap keeps [-1, 1] and errs there
// by up to `error` in every slot: each bootstrap adds +error or -error to every slot, the
// signs drawn at random.
class NoisyBootstrapMockup : public MockupContext
{
public:
  explicit NoisyBootstrapMockup(double error = 1e-4) : error(error) {}

  double getBootstrapRange(const HeConfigRequirement&) const override { return 1.0; }
  double getBootstrapError(const HeConfigRequirement&, double m) const override
  {
    return std::abs(m) <= 1.0 ? error : std::numeric_limits<double>::quiet_NaN();
  }
  int getMinSupportedNumSlots() const override { return 16; }
  int getMaxSupportedNumSlots() const override { return 32768; }

  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override
  {
    return std::make_shared<Evaluator>(*this, config);
  }

private:
  class Evaluator : public MockupBootstrapEvaluator
  {
  public:
    Evaluator(const NoisyBootstrapMockup& he, const BootstrapConfig& config)
        : MockupBootstrapEvaluator(he, config), noisy(he)
    {
    }
    void bootstrap(CTile& c, std::optional<BootstrapConfig> config) const override
    {
      MockupBootstrapEvaluator::bootstrap(c, config);
      std::vector<double> noise(static_cast<size_t>(noisy.slotCount()));
      {
        std::lock_guard<std::mutex> lock(noisy.mutex);
        for (double& v : noise)
          v = noisy.signs(noisy.generator) ? noisy.error : -noisy.error;
      }
      PTile p(noisy);
      Encoder(noisy).encode(p, noise, c.getChainIndex());
      c.addPlainRaw(p);
    }

  private:
    const NoisyBootstrapMockup& noisy;
  };

  double error;
  mutable std::mutex mutex;
  mutable std::mt19937 generator{5};
  mutable std::bernoulli_distribution signs;
};

using NoisyOption = FormulaOptionOf<NoisyBootstrapMockup>;

HeConfigRequirement bootstrappingRequirement()
{
  HeConfigRequirement r = HeConfigRequirement::insecure(1024, 6, 40, 20);
  r.bootstrappable = true;
  r.automaticBootstrapping = true;
  r.bootstrapConfig = BootstrapConfig();
  return r;
}

// The profile of `plain` over one option, on an explicit automatically bootstrapping
// requirement (the simulator's: bootstraps after 6 levels), for a batch of 16.
std::optional<HeProfile> compileBootstrapping(const NeuralNetPlain& plain,
                                              std::shared_ptr<const HeContext> option,
                                              std::string* printed = nullptr)
{
  HeRunRequirements req;
  req.setHeContextOptions({std::move(option)});
  req.setExplicitHeConfigRequirement(bootstrappingRequirement());
  req.optimizeForBatchSize(16);
  // Compile's lines come as warnings: kept with the standard output when asked for, and
  // left to the caller's handler otherwise.
  std::optional<CapturedWarnings> warnings;
  if (printed != nullptr)
    warnings.emplace();
  testing::internal::CaptureStdout();
  std::optional<HeProfile> p;
  try {
    p = HeModel::compile(plain, req);
  } catch (...) {
    std::cout << testing::internal::GetCapturedStdout();
    throw;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  if (printed != nullptr)
    *printed = out + warnings->text;
  return p;
}

std::shared_ptr<NeuralNetPlain> onnxPlain(const std::string& name)
{
  return squareActivationPlain({name, {64}});
}

std::shared_ptr<DoubleTensor> digits(int n) { return firstRows("square_mlp_digits_x.csv", n, {64}); }

DoubleTensor expectedOf(const std::string& name, int n)
{
  const std::vector<std::vector<double>> rows =
      readCsvRows(squareActivationPath(name + "_expected.csv"));
  DoubleTensor t({n, static_cast<int>(rows.at(0).size())});
  std::vector<double> vals;
  for (int i = 0; i < n; ++i)
    vals.insert(vals.end(), rows.at(i).begin(), rows.at(i).end());
  t.init(vals, false);
  return t;
}

double largestMagnitude(const DoubleTensor& t)
{
  double m = 0;
  for (int k = 0; k < t.size(); ++k)
    m = std::max(m, std::abs(t.at(k)));
  return m;
}

// Runs the profile on a simulator that tracks the largest value entering a bootstrap
// (relative to 1), and returns the outputs.
DoubleTensor runTracked(const NeuralNetPlain& plain, HeProfile p,
                        const std::shared_ptr<DoubleTensor>& x, double& largestBootstrapped)
{
  p.setNotSecureMockup();
  const auto he = HeContext::create(p.getContextName(), p.getHeConfigRequirement());
  auto& mockup = dynamic_cast<MockupContext&>(*he);
  mockup.setMaxAllowedBsValue(1.0);
  NeuralNet net(*he);
  net.encodeEncrypt(plain, p);
  DoubleTensor got = predictThroughEncoder(*he, net, x);
  largestBootstrapped = mockup.getHighestBsSeenToMaxRatio();
  return got;
}

} // namespace

// The network: 64-32-32-32-10 on digits with three squares, values in the
// hundreds after the first square and in the hundreds of thousands at the logits.
TEST(NeuralNetBootstrapRangeTest, RecordedRangesScaleEveryBootstrappedValueIntoTheUnitRange)
{
  auto plain = onnxPlain("square_mlp_digits");
  const auto x = digits(16);
  const DoubleTensor expected = expectedOf("square_mlp_digits", 16);
  const auto option = std::make_shared<NoisyOption>();

  std::optional<HeProfile> unchecked = compileBootstrapping(*plain, option);
  ASSERT_TRUE(unchecked.has_value());
  ASSERT_GT(unchecked->getModelMeasures().bootstraps, 0);
  EXPECT_EQ(ModelMeasures::BOOTSTRAP_RANGE_UNCHECKED, unchecked->getModelMeasures().bootstrapRange);
  EXPECT_EQ(-1.0, unchecked->getModelMeasures().precisionBound);
  double before = 0;
  runTracked(*plain, *unchecked, x, before);
  EXPECT_GT(before, 64.0) << "the unscaled network bootstraps values in the hundreds";

  plain->recordValueRanges({x});
  std::optional<HeProfile> checked = compileBootstrapping(*plain, option);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(ModelMeasures::BOOTSTRAP_RANGE_CHECKED, checked->getModelMeasures().bootstrapRange);
  EXPECT_GT(checked->getModelMeasures().precisionBound, 0);
  // The scaling spends no chain index: the same bootstraps as before.
  EXPECT_EQ(unchecked->getModelMeasures().bootstraps, checked->getModelMeasures().bootstraps);
  double after = 0;
  const DoubleTensor got = runTracked(*plain, *checked, x, after);
  EXPECT_GT(after, 0.0);
  // The layers' values lie within 1; slots the packing leaves to partial sums may reach a
  // little beyond.
  EXPECT_LE(after, 2.0);
  ASSERT_EQ(got.getShape(), expected.getShape());
  const double largest = largestMagnitude(expected);
  for (int k = 0; k < got.size(); ++k)
    EXPECT_NEAR(got.at(k), expected.at(k), 1e-5 * largest) << k;
}

// The simulated bootstrap errs by the stated error in every slot, at random signs: the
// outputs stay within the profile's precision of onnxruntime's, for the network
// and for a deep one whose layers were scaled to 0.5 by their maker.
TEST(NeuralNetBootstrapRangeTest, OutputsStayWithinTheStatedPrecisionOfABootstrapThatErrs)
{
  for (const std::string name : {"square_mlp_digits", "square_mlp_deep"}) {
    SCOPED_TRACE(name);
    auto plain = onnxPlain(name);
    const auto x = digits(16);
    plain->recordValueRanges({x});
    const auto option = std::make_shared<NoisyOption>();
    std::optional<HeProfile> p = compileBootstrapping(*plain, option);
    ASSERT_TRUE(p.has_value());
    ASSERT_GT(p->getModelMeasures().bootstraps, 0);
    const double bound = p->getModelMeasures().precisionBound;
    ASSERT_GT(bound, 0);

    NoisyBootstrapMockup he(1e-4);
    he.init(p->getHeConfigRequirement());
    NeuralNet net(he);
    net.encodeEncrypt(*plain, *p);
    const DoubleTensor got = predictThroughEncoder(he, net, x);
    const DoubleTensor expected = expectedOf(name, 16);
    ASSERT_EQ(got.getShape(), expected.getShape());
    double worst = 0;
    for (int k = 0; k < got.size(); ++k)
      worst = std::max(worst, std::abs(got.at(k) - expected.at(k)));
    EXPECT_GT(worst, 0.0) << "the noisy bootstrap changed nothing";
    EXPECT_LE(worst, bound);
    std::cout << name << ": error " << worst << " of the stated " << bound << ", largest output "
              << largestMagnitude(expected) << std::endl;
  }
}

// Without a sample batch the profile says the bootstrapped values are unchecked, and
// compile warns that it states no precision.
TEST(NeuralNetBootstrapRangeTest, CompileWarnsThatUncheckedBootstrappedValuesStateNoPrecision)
{
  auto plain = plainOf(cifarShapedArch().tc);
  std::vector<Warning> seen;
  const WarningHandler previous = setWarningHandler([&](const Warning& w) { seen.push_back(w); });
  std::optional<HeProfile> p;
  try {
    p = compileBootstrapping(*plain, std::make_shared<NoisyOption>());
  } catch (...) {
    setWarningHandler(previous);
    throw;
  }
  setWarningHandler(previous);
  ASSERT_TRUE(p.has_value());
  ASSERT_GT(p->getModelMeasures().bootstraps, 0);
  EXPECT_EQ(ModelMeasures::BOOTSTRAP_RANGE_UNCHECKED, p->getModelMeasures().bootstrapRange);
  bool warned = false;
  for (const Warning& w : seen)
    warned = warned || (w.kind == WarningKind::PRECISION &&
                        w.message.find("not checked against the range") != std::string::npos);
  EXPECT_TRUE(warned);
  std::ostringstream printed;
  p->getModelMeasures().debugPrint("", VERBOSITY_REGULAR, printed);
  EXPECT_NE(std::string::npos, printed.str().find("Bootstrapped values: unchecked"));
}

// A batch normalisation is not among the layers the plan scales: values it lets grow
// beyond the bootstrap's range are named in compile's reasons, and no profile that
// bootstraps them is returned.
TEST(NeuralNetBootstrapRangeTest, ALayerThePlanCannotScaleIsNamedBeforeAnyKeyIsMade)
{
  const SquareActivationNet net{"square_after_batch_norm", {1, 8, 8}};
  auto plain = squareActivationPlain(net);
  auto x = squareActivationInputs(net, 16);
  for (int k = 0; k < x->size(); ++k)
    x->at(k) *= 200;
  plain->recordValueRanges({x});
  std::string printed;
  std::optional<HeProfile> p =
      compileBootstrapping(*plain, std::make_shared<NoisyOption>(), &printed);
  ASSERT_FALSE(p.has_value()) << "a profile that bootstraps beyond the range was returned";
  EXPECT_NE(std::string::npos, printed.find("Bootstrapping would lose the values of the model: "
                                            "layer Fully_Connected"))
      << printed;
  EXPECT_NE(std::string::npos, printed.find("enters a bootstrap with values up to")) << printed;
  EXPECT_NE(std::string::npos,
            printed.find("beyond [-1, 1], the range Mockup_Mockup's bootstrap keeps (the plan "
                         "scales no network with layer Batch_Norm"))
      << printed;
}

// Convolutions, squares and poolings are scaled too: the CIFAR-shaped network of
// make_cifar_shaped_net.py on its images made 20 times brighter, whose values then grow
// far beyond 1, keeps its bootstrapped values within the range, agrees with its plain
// prediction, and stays within its stated precision of a bootstrap that errs.
TEST(NeuralNetBootstrapRangeTest, AConvolutionalNetworkIsScaledAndWithinItsStatedPrecision)
{
  auto plain = squareActivationPlain({"cifar_shaped", {3, 32, 32}});
  const auto x = firstRows("cifar_shaped_x.csv", 2, {3, 32, 32});
  for (int k = 0; k < x->size(); ++k)
    x->at(k) *= 20;
  const DoubleTensor expected = *plain->predict({x}).at(0);
  plain->recordValueRanges({x});
  ASSERT_GT(*std::max_element(plain->getValueRanges().begin(), plain->getValueRanges().end()),
            64.0);
  std::optional<HeProfile> p = compileBootstrapping(*plain, std::make_shared<NoisyOption>());
  ASSERT_TRUE(p.has_value());
  ASSERT_GT(p->getModelMeasures().bootstraps, 0);
  ASSERT_EQ(ModelMeasures::BOOTSTRAP_RANGE_CHECKED, p->getModelMeasures().bootstrapRange);

  double largestBootstrapped = 0;
  const DoubleTensor exact = runTracked(*plain, *p, x, largestBootstrapped);
  EXPECT_LE(largestBootstrapped, 2.0);
  const double largest = largestMagnitude(expected);
  for (int k = 0; k < exact.size(); ++k)
    EXPECT_NEAR(exact.at(k), expected.at(k), 1e-6 * largest) << k;

  NoisyBootstrapMockup he(1e-4);
  he.init(p->getHeConfigRequirement());
  NeuralNet net(he);
  net.encodeEncrypt(*plain, *p);
  const DoubleTensor got = predictThroughEncoder(he, net, x);
  double worst = 0;
  for (int k = 0; k < got.size(); ++k)
    worst = std::max(worst, std::abs(got.at(k) - expected.at(k)));
  EXPECT_GT(worst, 0.0);
  EXPECT_LE(worst, p->getModelMeasures().precisionBound);
  std::cout << "CIFAR-shaped: error " << worst << " of the stated "
            << p->getModelMeasures().precisionBound << ", largest output " << largest << std::endl;
}

// The sensitivity recorded for the input, the largest sum over a sample's inputs of the
// magnitudes of one output's derivatives, against central differences of the plain
// prediction, for layers with their own backward pass and for the convolution, pooling
// and flattening whose transposes the recording supplies.
TEST(NeuralNetBootstrapRangeTest, TheRecordedSensitivityIsTheOutputsDerivativeByTheInputs)
{
  const std::vector<SquareActivationNet> nets = {{"square_after_conv", {1, 8, 8}},
                                                 {"square_after_average_pool", {1, 8, 8}},
                                                 {"square_after_gemm", {64}}};
  for (const SquareActivationNet& n : nets) {
    SCOPED_TRACE(n.name);
    auto plain = squareActivationPlain(n);
    const auto x = squareActivationInputs(n, 2);
    plain->recordValueRanges({x});
    const int input = plain->getTensorCircuit().getInputNodeIndex();
    const double recorded = plain->getValueSensitivities().at(static_cast<size_t>(input));
    const int last = plain->getTensorCircuit().getTopologicalOrder().back();
    EXPECT_NEAR(plain->getValueSensitivities().at(static_cast<size_t>(last)), 1.0, 1e-12);

    const DoubleTensor y = *plain->predict({x}).at(0);
    const int batch = x->getDimSize(0);
    const int outputs = y.size() / batch;
    const int perSample = x->size() / batch;
    // sums[b][o]: the sum over sample b's inputs of |d y[b, o] / d x|.
    std::vector<std::vector<double>> sums(batch, std::vector<double>(outputs, 0.0));
    for (int i = 0; i < perSample; ++i)
      for (int b = 0; b < batch; ++b) {
        const int k = b + batch * i; // column-major: the batch first
        const double h = 1e-4;
        auto up = std::make_shared<DoubleTensor>(*x);
        auto down = std::make_shared<DoubleTensor>(*x);
        up->at(k) += h;
        down->at(k) -= h;
        const DoubleTensor yu = *plain->predict({up}).at(0);
        const DoubleTensor yd = *plain->predict({down}).at(0);
        for (int o = 0; o < outputs; ++o)
          sums[b][o] += std::abs(yu.at(b + batch * o) - yd.at(b + batch * o)) / (2 * h);
      }
    double expected = 0;
    for (const auto& row : sums)
      for (double v : row)
        expected = std::max(expected, v);
    EXPECT_NEAR(recorded, expected, 1e-4 * expected);
  }
}
