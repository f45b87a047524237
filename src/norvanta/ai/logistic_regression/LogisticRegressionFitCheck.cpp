/*
 * Replays a gradient-descent fit on plain samples to learn whether an intermediate value would
 * pass what a ciphertext can hold. The constructor cuts samples and labels into matching batches;
 * run walks them epoch by epoch, carrying the weights and bias from step to step and noting each
 * step's largest magnitude with a label for it. holds reduces such a run to yes or no, and
 * largestRateThatHolds repeats it to search for a usable rate. check turns the outcome into an
 * exception or into warnings. Each run starts again from the stored settings, so runs do not
 * affect one another.
 */
#include "norvanta/ai/logistic_regression/LogisticRegressionFitCheck.h"
#include "norvanta/ai/LRTypeNames.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/Warnings.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace norvanta {

namespace {

// Null means that the activation has no sigmoid polynomial, and factor is then left untouched, so
// callers initialise it. The pointer refers to FunctionEvaluator's own table and must not be
// freed.
const std::vector<double>* sigmoidCoefficients(LRActivationType a, double& factor)
{
  switch (a) {
  case LR_SIGMOID_POLY_3_APPROXIMATION:
    factor = FunctionEvaluator::sig3Factor;
    return &FunctionEvaluator::sig3Coeffs;
  case LR_SIGMOID_POLY_7_APPROXIMATION:
    factor = FunctionEvaluator::sig7Factor;
    return &FunctionEvaluator::sig7Coeffs;
  case LR_SIGMOID_POLY_9_APPROXIMATION:
    factor = FunctionEvaluator::sig9Factor;
    return &FunctionEvaluator::sig9Coeffs;
  default:
    return nullptr;
  }
}

bool isSigmoid(LRActivationType a)
{
  double unused = 0;
  return sigmoidCoefficients(a, unused) != nullptr;
}

// The largest of the values that an evaluation of a polynomial at t computes, in any
// order of its powers and partial sums: each is a power of t or a sum of terms c_k t^k.
double polynomialValuesBound(const std::vector<double>& c, double t)
{
  // For coefficients {0.5, 0.2, 0, -0.1} at t = -2, the term magnitudes add up to 0.5 + 0.4 + 0 +
  // 0.8 = 1.7, but the cube alone reaches 8, so 8 is returned. The list must not be empty, as
  // size() - 1 is unsigned.
  const double a = std::abs(t);
  double terms = 0;
  double power = 1;
  for (const double ck : c) {
    terms += std::abs(ck) * power;
    power *= a;
  }
  const double highest = std::pow(std::max(a, 1.0), static_cast<double>(c.size() - 1));
  return std::max(terms, highest);
}

// Two significant digits, rounded towards zero.
double roundDown(double v)
{
  // The negated comparison also catches NaN, which is handed back unchanged like zero, negative
  // and infinite values; log10 below needs a positive finite number.
  if (!(v > 0) || !std::isfinite(v))
    return v;
  // The unit is the place of the second significant digit: for 0.0347 the floored logarithm is -2,
  // the unit 0.001, and the result 34 * 0.001 = 0.034.
  const double unit = std::pow(10.0, std::floor(std::log10(v)) - 1);
  return std::floor(v / unit) * unit;
}

std::string text(double v)
{
  // A stream's default format keeps six significant digits, so a rate such as 1e-7 stays readable
  // where std::to_string would print 0.000000.
  std::ostringstream out;
  out << v;
  return out.str();
}

std::string interval(double bound)
{
  return "[" + text(-bound) + ", " + text(bound) + "]";
}

// Keeps the largest magnitude seen and what it is. NaN counts as beyond every bound.
struct Largest
{
  double value = 0;
  std::string what;

  void see(double v, const char* name)
  {
    // A NaN would fail the comparison below and go unnoticed, so it is turned into infinity. The
    // comparison is strict: on a tie, the first name seen stays.
    const double a = std::isnan(v) ? std::numeric_limits<double>::infinity() : std::abs(v);
    if (a > value) {
      value = a;
      what = name;
    }
  }
};

} // namespace

void LogisticRegressionFitCheck::Settings::save(std::ostream& out) const
{
  // The order and types of these writes are the saved format; load reads the fields back in the
  // same sequence, so the two must change together.
  BinIoUtils::writeInt32(out, static_cast<int32_t>(activation));
  BinIoUtils::writeBool(out, negateMargins);
  BinIoUtils::writeDouble(out, learningRate);
  BinIoUtils::writeInt32(out, epochs);
  BinIoUtils::writeInt32(out, iterations);
  BinIoUtils::writeDoubleVector(out, weights);
  BinIoUtils::writeDouble(out, bias);
}

LogisticRegressionFitCheck::Settings LogisticRegressionFitCheck::Settings::load(std::istream& in,
                                                                                uint64_t maxWeights)
{
  Settings s;
  // The accepted integers run from the first named enumerator to the last, so an activation
  // numbered outside these two would be refused on load.
  s.activation = static_cast<LRActivationType>(
      BinIoUtils::readInt32Checked(in, LR_SIGMOID_POLY_3_APPROXIMATION, LR_NO_ACTIVATION));
  s.negateMargins = BinIoUtils::readBool(in);
  s.learningRate = BinIoUtils::readDouble(in);
  s.epochs = BinIoUtils::readInt32Checked(in, 1, INT32_MAX);
  s.iterations = BinIoUtils::readInt32Checked(in, 1, INT32_MAX);
  // The limit is capped at INT32_MAX before the cast, since a larger maxWeights would not fit the
  // reader's 32-bit count.
  s.weights = BinIoUtils::readDoubleVector(
      in, static_cast<int32_t>(std::min<uint64_t>(maxWeights, INT32_MAX)));
  s.bias = BinIoUtils::readDouble(in);
  // The stream is checked before the numbers are judged, so that a short read is reported as one
  // and not as a bad learning rate or weight.
  BinIoUtils::checkStream(in, "LogisticRegressionFitCheck::Settings::load");
  if (!(std::isfinite(s.learningRate) && s.learningRate > 0))
    throw std::runtime_error("The saved learning rate of a logistic-regression fit, " +
                             text(s.learningRate) + ", is not a finite positive number");
  for (const double w : s.weights)
    if (!std::isfinite(w))
      throw std::runtime_error("A saved starting weight of a logistic-regression fit is " +
                               text(w) + ", not a finite number");
  if (!std::isfinite(s.bias))
    throw std::runtime_error("The saved starting bias of a logistic-regression fit is " +
                             text(s.bias) + ", not a finite number");
  return s;
}

LogisticRegressionFitCheck::LogisticRegressionFitCheck(Settings settings, const DoubleTensor& x,
                                                       const DoubleTensor& y, int batchSize,
                                                       double valueBound, bool sumsBeforeScaling)
    : settings(std::move(settings)), batchSize(batchSize), valueBound(valueBound),
      sumsBeforeScaling(sumsBeforeScaling)
{
  // The member is read through this-> because the parameter of the same name has been moved from
  // and its weights can no longer be relied on. The order is tested first, so that dimension 1 is
  // asked for only on a matrix.
  if (x.order() != 2 || y.getDimSize(0) != x.getDimSize(0) ||
      x.getDimSize(1) != static_cast<int>(this->settings.weights.size()) || batchSize < 1)
    throw std::invalid_argument("LogisticRegressionFitCheck: the samples do not fit the model");
  // Both tensors are cut along the samples with the same batch size, so index i names the same
  // samples in xBatches and yBatches. The batches are copies, so the caller's tensors need not
  // outlive this object.
  for (const auto& b : x.getSlices(0, batchSize))
    xBatches.push_back(*b);
  for (const auto& b : y.getSlices(0, batchSize))
    yBatches.push_back(*b);
}

double LogisticRegressionFitCheck::valueBoundOfIntegerBits(int integerBits)
{
  // The first prime holds the integer bits above the scale, the sign among them.
  return std::ldexp(1.0, integerBits - 1);
}

// Each step computes margins, predictions, errors and gradients in that order, passing the values
// to a Largest as they arise. The step that first passes the bound is still recorded before the
// return, so only the last element can exceed it; check relies on this.
std::vector<LogisticRegressionFitCheck::Step> LogisticRegressionFitCheck::run(double lr) const
{
  const LRActivationType activation = settings.activation;
  double factor = 0;
  const std::vector<double>* coefficients = sigmoidCoefficients(activation, factor);
  const double activationBound = LogisticRegressionPlain::activationInputBound(activation);
  const int n = static_cast<int>(settings.weights.size());
  std::vector<double> w = settings.weights;
  double b = settings.bias;
  std::vector<Step> steps;
  for (int epoch = 0; epoch < settings.epochs; ++epoch) {
    for (size_t i = 0; i < xBatches.size(); ++i) {
      const DoubleTensor& x = xBatches[i];
      const DoubleTensor& y = yBatches[i];
      const int m = x.getDimSize(0);
      Step step;
      // Epochs and steps count from 1 for the messages, while samples count from 0: with batches
      // of 100, i = 2 becomes step 3, starting at sample 200.
      step.epoch = epoch + 1;
      step.step = static_cast<int>(i) + 1;
      step.firstSample = static_cast<int>(i) * batchSize;
      Largest largest;
      for (const double v : w)
        largest.see(v, "a weight");
      largest.see(b, "the bias");
      DoubleTensor margins(std::vector<int>{m, 1});
      for (int s = 0; s < m; ++s) {
        double sum = 0;
        // The sum of magnitudes bounds every partial sum, whatever order the products are added
        // in. Products 50 and -50 sum to 0, yet a partial sum reaches 50, which the total of 100
        // covers.
        double absSum = 0;
        for (int j = 0; j < n; ++j) {
          sum += x.at(s, j) * w[j];
          absSum += std::abs(x.at(s, j) * w[j]);
        }
        largest.see(absSum, "a margin's products of features and weights");
        const double z = settings.negateMargins ? -(sum + b) : sum + b;
        largest.see(z, "a margin x.w + b");
        margins.at(s, 0) = z;
        if (coefficients)
          largest.see(polynomialValuesBound(*coefficients, factor * z),
                      "the sigmoid polynomial's powers and partial sums at a margin");
        // The encrypted sign's polynomials run away beyond [-1, 1], where the margins
        // divided by their bound must lie.
        else if (activation == LR_SIGN_ACTIVATION && !(std::abs(z) <= activationBound))
          largest.see(std::numeric_limits<double>::infinity(),
                      "the sign's polynomials at a margin beyond their range");
      }
      // The activation works on a copy because the untouched margins are still needed for the
      // range test below. With neither a sigmoid polynomial nor the sign, the predictions remain
      // the margins themselves.
      DoubleTensor predictions = margins;
      if (coefficients)
        LogisticRegressionPlain::applyActivation(activation, predictions);
      else if (activation == LR_SIGN_ACTIVATION)
        for (int s = 0; s < m; ++s) {
          const double z = margins.at(s, 0);
          // This is (1 + sign) / 2: a margin of 3 gives 1, -3 gives 0 and exactly 0 gives 0.5. A
          // NaN also lands on 0.5, but the margin loop has already recorded it as infinite.
          predictions.at(s, 0) = z > 0 ? 1.0 : z < 0 ? 0.0 : 0.5;
        }
      std::vector<double> errors(m);
      double errorSum = 0;
      double errorAbsSum = 0;
      for (int s = 0; s < m; ++s) {
        const double p = predictions.at(s, 0);
        largest.see(p, "a prediction");
        const double d = p - y.at(s, 0);
        largest.see(d, "an error p - y");
        errors[s] = d;
        errorSum += d;
        errorAbsSum += std::abs(d);
      }
      step.outside = SamplesOutsideRange::find(margins, activationBound);
      // m is this batch's own size, so a shorter batch is averaged over its own samples. With 100
      // samples and a rate of 0.5 the scale is 0.01. Starting from 2.0 keeps the division out of
      // integers.
      const double scale = 2.0 / m * lr;
      largest.see(errorAbsSum, "the sum of the errors over the batch");
      // Without bootstrapping the samples are scaled before the products are summed.
      if (!sumsBeforeScaling)
        for (int k = 0; k < x.size(); ++k)
          largest.see(x.data()[k] * scale, "a feature times 2 lr / N");
      std::vector<double> nextW(w);
      for (int j = 0; j < n; ++j) {
        double sum = 0;
        double absSum = 0;
        for (int s = 0; s < m; ++s) {
          sum += x.at(s, j) * errors[s];
          absSum += std::abs(x.at(s, j) * errors[s]);
        }
        // The order of summing and scaling decides which magnitude occurs: with products totalling
        // 400 and a scale of 0.01, summing first reaches 400, scaling first only 4.
        largest.see(sumsBeforeScaling ? absSum : absSum * scale,
                    "a sum over the batch of a feature times the errors");
        largest.see(sum * scale, "a weight's gradient");
        nextW[j] -= sum * scale;
        largest.see(nextW[j], "a weight");
      }
      largest.see(errorSum * scale, "the bias's gradient");
      b -= errorSum * scale;
      largest.see(b, "the bias");
      w = std::move(nextW);
      step.largestValue = largest.value;
      step.largestWhat = largest.what;
      steps.push_back(std::move(step));
      if (!(largest.value <= valueBound))
        return steps;
    }
  }
  return steps;
}

// Replays the fit from its starting weights, so a call costs up to all epochs. The first step's
// margins do not depend on the rate: if they leave the range, every rate fails with marginsToo.
bool LogisticRegressionFitCheck::holds(double lr, bool marginsToo) const
{
  for (const Step& s : run(lr)) {
    if (!(s.largestValue <= valueBound))
      return false;
    if (marginsToo && !s.outside.empty())
      return false;
  }
  return true;
}

double LogisticRegressionFitCheck::largestRateThatHolds(bool marginsToo) const
{
  double hi = settings.learningRate;
  if (holds(hi, marginsToo))
    return hi;
  // A rate that holds below, then the boundary between the two, halving the ratio.
  double lo = hi;
  // Quartering goes on until a rate holds, for at most 200 attempts; the test for lo > 0 keeps a
  // rate that underflowed to zero from being accepted. hi stays at the settings' rate, which is
  // known to fail.
  bool found = false;
  for (int k = 0; k < 200 && !found; ++k) {
    lo /= 4;
    found = lo > 0 && holds(lo, marginsToo);
  }
  if (!found)
    return 0;
  for (int k = 0; k < 40 && hi / lo > 1.001; ++k) {
    // lo holds and hi fails throughout, and the conditional picks which of them mid replaces. The
    // geometric middle takes the square root of their ratio: from 64 it falls to 8, then about
    // 2.83, and is within 1.001 after 13 rounds.
    const double mid = std::sqrt(lo * hi);
    (holds(mid, marginsToo) ? lo : hi) = mid;
  }
  // A lower rate is not taken to hold just because lo does, so the rounded one is run too; if it
  // fails, lo is returned, which has itself been run.
  const double rounded = roundDown(lo);
  return rounded > 0 && holds(rounded, marginsToo) ? rounded : lo;
}

void LogisticRegressionFitCheck::check(const std::string& call) const
{
  // Leaves before any other test, so samples that do not make up one epoch's batches are not
  // examined for NaN or infinity either.
  if (static_cast<int>(xBatches.size()) != settings.iterations)
    return;
  // A NaN or infinite value would reach the weights as NaN, which no learning rate mends.
  for (size_t i = 0; i < xBatches.size(); ++i)
    for (const auto& [t, what] : {std::make_pair(&xBatches[i], "sample"),
                                  std::make_pair(&yBatches[i], "label")})
      for (int r = 0; r < t->getDimSize(0); ++r)
        for (int c = 0; c < t->getDimSize(1); ++c)
          if (!std::isfinite(t->at(r, c)))
            throw std::invalid_argument(
                call + " was given " + text(t->at(r, c)) + " as " + what + " " +
                std::to_string(static_cast<int>(i) * batchSize + r) + "'s value " +
                std::to_string(c) + " for a fit; samples and labels must be finite");
  const double lr = settings.learningRate;
  const std::vector<Step> steps = run(lr);
  // Guards steps.back() below, which needs at least one step.
  if (steps.empty())
    return;
  const std::string activationName = LRTypeNames::activationToString(settings.activation);
  const double activationBound = LogisticRegressionPlain::activationInputBound(settings.activation);
  // The sample range is inclusive and uses the batch's real size: step 3 with batches of 100 and
  // only 50 samples left reads "samples 200 to 249".
  const auto where = [&](const Step& s) {
    std::ostringstream out;
    out << "step " << s.step << " of " << xBatches.size();
    if (settings.epochs > 1)
      out << " of epoch " << s.epoch << " of " << settings.epochs;
    out << " (samples " << s.firstSample << " to "
        << s.firstSample + xBatches[s.step - 1].getDimSize(0) - 1 << ")";
    return out.str();
  };
  // Only the sigmoid polynomials need a separate range report. For the sign, run already records a
  // margin beyond the range as infinite, so it is refused as a value past the bound.
  const bool rangeMatters = isSigmoid(settings.activation);
  const std::string range = interval(activationBound) + ", the range of the activation " +
                            activationName;
  const Step& last = steps.back();
  if (!(last.largestValue <= valueBound)) {
    // Each search replays the fit many times, so they run only once a refusal is certain. Without
    // a sigmoid the second would add nothing, and the first result is reused.
    const double holding = largestRateThatHolds(false);
    const double inRange = rangeMatters ? largestRateThatHolds(true) : holding;
    std::ostringstream msg;
    msg << call << ": the encrypted fit of these samples at learning rate " << lr
        << " would pass the values that its ciphertexts hold: at " << where(last) << ", "
        << last.largestWhat << " reaches " << last.largestValue << ", beyond "
        << interval(valueBound) << ", what the context's "
        << static_cast<int>(std::lround(std::log2(valueBound))) + 1 // as valueBoundOfIntegerBits
        << " integer bits hold; a value past them wraps around, so the fit would hand back "
           "wrong weights without a word.";
    for (const Step& s : steps)
      if (rangeMatters && !s.outside.empty()) {
        msg << " Its margins x.w + b leave " << range << ", from " << where(s)
            << " on (up to " << s.outside.largest << ").";
        break;
      }
    if (holding > 0) {
      msg << " The largest learning rate whose values stay within is " << holding;
      if (rangeMatters && inRange > 0 && inRange < holding)
        msg << ", and " << inRange << " keeps every margin within " << interval(activationBound)
            << " as well: set " << callName("learningRate") << " to one of them";
      else
        msg << ": set " << callName("learningRate") << " to it";
      msg << " on the plain model and encrypt the model again, ";
    } else {
      msg << " No learning rate keeps them within, as the starting weights alone pass them: ";
    }
    msg << "scale the features down, or compile with more integer bits ("
        << callName("HeRunRequirements::setIntegerPartPrecision") << ")";
    throw std::invalid_argument(msg.str());
  }
  if (!rangeMatters)
    return;
  // -1 marks a search not yet made, as 0 is a real result meaning that no rate was found. The
  // search runs at the first step out of range, and later warnings reuse its answer.
  double inRange = -1;
  for (const Step& s : steps) {
    if (s.outside.empty())
      continue;
    if (inRange < 0)
      inRange = largestRateThatHolds(true);
    std::ostringstream warning;
    warning << "LogisticRegression: the encrypted fit of these samples, " << where(s) << ": "
            << s.outside.numValues << " of " << s.outside.numTotalValues
            << " samples will have a margin x.w + b outside " << range << " (largest magnitude "
            << s.outside.largest << "): " << s.outside.describeSamples()
            << ". The step trains on the polynomial's values there, not the sigmoid's, as the "
               "plain fit's step does, so its gradient is wrong. ";
    if (inRange > 0)
      warning << "The largest learning rate that keeps every margin within is " << inRange
              << "; or scale ";
    else
      warning << "Scale ";
    warning << "the features before fitting (to mean 0 and variance 1, say)";
    warn(WarningKind::PRECISION, "LogisticRegression", warning.str());
  }
}

} // namespace norvanta
