/*
 * Fits linear regressions on encrypted data and simulates plain data for them. For one feature,
 * the batches gathered by addInput are reduced to a common mean and then to two centred sums whose
 * quotient is the slope; inverseBounds supplies the interval for the approximate division. For
 * several features, centred products form a small system that LinearEquationsSolver solves. The
 * two fits keep separate results: phi0 and phi1 for the first, the phi vector read by
 * decryptDecodePhi for the second. Settings are read during a fit, so they must be set or loaded
 * before it.
 */
#include "norvanta/math/evaluator/LinearRegressionEstimator.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/LinearEquationsSolver.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

// The Park-Miller minimal standard engine (multiplier 16807, modulus 2^31 - 1) with
// uniforms and normals derived exactly as written below, so simulated data sets are
// the same with every standard library.
class SimulationRandom
{
public:
  explicit SimulationRandom(int seed)
  {
    // A negative seed wraps modulo 2^64 before the reduction, so -1 becomes state 3. A state of
    // zero would stay zero under multiplication, hence the replacement by 1; seeds 0, 1 and
    // 2147483647 therefore give the same sequence.
    const uint64_t s = static_cast<uint64_t>(static_cast<int64_t>(seed)) % MODULUS;
    state = s == 0 ? 1 : s;
  }

  // The modulus is prime, so the state stays in [1, 2^31 - 2] and a caller may subtract 1 without
  // wrapping. The product stays below 2^46 and cannot overflow 64 bits.
  uint64_t next()
  {
    state = (state * MULTIPLIER) % MODULUS;
    return state;
  }

  // In [0, 1), from two outputs: ((a - 1) + (b - 1) R) / R^2 with R = 2^31 - 2.
  double uniform()
  {
    const double range = static_cast<double>(MODULUS - 1);
    // The two draws are separate statements because their order must be fixed: the first output is
    // the low part of the fraction and the second the high part.
    const double a = static_cast<double>(next() - 1);
    const double b = static_cast<double>(next() - 1);
    double u = (a + b * range) / (range * range);
    // The largest numerator, range^2 - 1, needs more than the 53 bits of a double, so the quotient
    // can round to 1.0. The clamp keeps the upper end excluded.
    if (u >= 1.0)
      u = std::nextafter(1.0, 0.0);
    return u;
  }

private:
  static constexpr uint64_t MULTIPLIER = 16807;
  static constexpr uint64_t MODULUS = 2147483647;
  uint64_t state = 1;
};

// One normal distribution with its own spare value, drawing from a shared engine.
class PolarNormal
{
public:
  PolarNormal(double mean, double stddev) : mean(mean), stddev(stddev) {}

  // Normals arise in pairs: q * k is returned at once and p * k is kept for the next call, which
  // then draws nothing from the engine. The spare is stored unscaled, since mean and stddev are
  // applied on return.
  double operator()(SimulationRandom& rng)
  {
    double value;
    if (hasSpare) {
      hasSpare = false;
      value = spare;
    } else {
      double p, q, r2;
      // Points outside the unit circle are redrawn, and so is the origin, where the logarithm and
      // the division by r2 break down. Each attempt uses four engine outputs, so the number
      // consumed per pair varies.
      do {
        p = 2.0 * rng.uniform() - 1.0;
        q = 2.0 * rng.uniform() - 1.0;
        r2 = p * p + q * q;
      } while (r2 > 1.0 || r2 == 0.0);
      const double k = std::sqrt(-2.0 * std::log(r2) / r2);
      spare = p * k;
      hasSpare = true;
      value = q * k;
    }
    return value * stddev + mean;
  }

private:
  double mean;
  double stddev;
  double spare = 0;
  bool hasSpare = false;
};

// One tile holds up to slotCount samples of a single column: with 8192 slots, 10000 samples of 3
// features fill 2 x 3 tiles.
TTShape inputTileShape(const HeContext& he) { return TTShape({he.slotCount(), 1}); }

// A plain tensor has at least one element along each dimension.
void validateNumSamples(int numSamples)
{
  if (numSamples < 1)
    throw std::invalid_argument("Input simulation for LinearRegression failed: numSamples must be "
                                "positive, received " +
                                std::to_string(numSamples));
}

} // namespace

LinearRegressionEstimator::LinearRegressionEstimator(const HeContext& he)
    : he(he), phi0(he), phi1(he)
{}

LinearRegressionEstimator::~LinearRegressionEstimator() = default;

// Batches accumulate: a fit does not empty the list, so a later fit covers the old batches
// together with the new ones. The null test comes first because the other checks dereference the
// pointer.
void LinearRegressionEstimator::addInput(std::shared_ptr<const CTileTensor> input)
{
  if (!input)
    throw std::invalid_argument("LinearRegressionEstimator::addInput: the batch is null");
  if (&input->getHeContext() != &he)
    throw std::invalid_argument(
        "LinearRegressionEstimator::addInput: the batch belongs to another HE context");
  input->validatePacked();
  const TTShape& shape = input->getShape();
  if (shape.getNumDims() != 2 || shape.getDim(1).getOriginalSize() != 2 ||
      shape.getDim(1).getTileSize() != 1)
    shape.reportError("expecting input tensor to be of shape [samples/slotCount, 2/1]", -1);
  inputs.push_back(std::move(input));
}

std::pair<double, double> LinearRegressionEstimator::inverseBounds(int n) const
{
  const double d = maxX - minX;
  if (distribution == LR_NORMAL_DISTRIBUTION) {
    // For normal samples the sum is var times a chi-squared variable with n - 1 degrees of
    // freedom, whose variance is 2 (n - 1). With stdX = 1 and n = 51, e is 50 and s is 10, giving
    // [20, 80]; up to n = 19 the lower end is 0.
    const double var = stdX * stdX;
    const double e = (n - 1) * var;
    const double s = var * std::sqrt(static_cast<double>(2 * (n - 1)));
    return {std::max(0.0, e - 3 * s), e + 3 * s};
  }
  if (distribution == LR_UNIFORM_DISTRIBUTION) {
    // For a uniform x of width d, the squared deviation from the centre has mean d^2 / 12 and
    // variance d^4 / 180. With d = 1 and n = 180, e is 15 and s is 1, giving [12, 18].
    const double e = n * (1.0 / 12) * d * d;
    const double s = std::sqrt(n * (1.0 / 180) * std::pow(d, 4));
    return {std::max(0.0, e - 3 * s), e + 3 * s};
  }
  // Here only the range of x is used: the sum is largest with half the samples at each end. With d
  // = 1 and n = 100 the interval is [0, 25].
  return {0.0, n * (d / 2) * (d / 2)};
}

void LinearRegressionEstimator::fitSimpleLinearRegression()
{
  NorvantaTimer::ScopedPush timer("LinearRegressionEstimator::fit");
  // An empty list would leave n at 0 for the division 1.0 / n below.
  always_assert(inputs.size() > 0);
  int n = 0;
  for (const auto& in : inputs)
    n += in->getShape().getDim(0).getOriginalSize();

  printByVerbosity("Computing total mean:", VERBOSITY_LOW);
  CTileTensor total(he);
  for (size_t j = 0; j < inputs.size(); ++j) {
    printByVerbosity("  Computing sum of data of tile-tensor " + std::to_string(j), VERBOSITY_LOW);
    CTileTensor s = *inputs[j];
    s.sumOverDim(0);
    if (j == 0)
      total = std::move(s);
    else
      total.add(s);
  }
  // The mean covers every batch, so the first pass must finish before any residue is formed;
  // separate batch means would lose the variation between batches.
  CTileTensor mean = total;
  mean.multiplyScalar(1.0 / n);
  const CTileTensor meanOfX = mean.getSlice(1, 0, 1);
  const CTileTensor meanOfY = mean.getSlice(1, 1, 1);
  printByVerbosity("Computed total mean", VERBOSITY_LOW);
  printByVerbosity("Computing phi1:", VERBOSITY_LOW);

  CTileTensor sxy(he), sxx(he);
  for (size_t j = 0; j < inputs.size(); ++j) {
    printByVerbosity("  Computing residues of tile-tensor " + std::to_string(j), VERBOSITY_LOW);
    // Subtracting the mean can also change the slots past the last sample of a partly filled tile.
    // Those must be zero before the sums over dimension 0, or they would be counted as samples.
    CTileTensor r = inputs[j]->getSub(mean);
    // Both branches consume one level, so every batch ends at the same chain index.
    if (r.getShape().containsUnknownUnusedSlots())
      r.clearUnknowns();
    else
      r.reduceChainIndex();
    CTileTensor rx = r.getSlice(1, 0, 1);
    CTileTensor ry = r.getSlice(1, 1, 1);
    // This product needs the plain residues of x, so it has to come before rx is squared in place.
    ry.multiply(rx);
    ry.sumOverDim(0);
    rx.square();
    rx.sumOverDim(0);
    if (j == 0) {
      sxy = std::move(ry);
      sxx = std::move(rx);
    } else {
      sxy.add(ry);
      sxx.add(rx);
    }
  }

  const auto [low, high] = inverseBounds(n);
  // The copy of sxx is inverted in place and then multiplied by sxy. For x = 1, 2, 3 and y = 3, 5,
  // 7, sxx is 2 and sxy is 4, so the slope is about 0.5 * 4 = 2.
  CTileTensor newPhi1 = sxx;
  TTFunctionEvaluator(he).inversePositive(newPhi1, low, high, inverseApproximationPrecision);
  newPhi1.multiply(sxy);
  // Forms slope * meanOfX - meanOfY and flips the sign, so that the copy of the slope can be
  // reused in place: in the same example 2 * 2 - 5 = -1 becomes 1.
  CTileTensor newPhi0 = newPhi1;
  newPhi0.multiply(meanOfX);
  newPhi0.sub(meanOfY);
  newPhi0.negate();
  // The members are replaced only here, after the last homomorphic step, so an exception above
  // leaves the previous fit intact.
  phi1 = std::move(newPhi1);
  phi0 = std::move(newPhi0);
}

void LinearRegressionEstimator::validateInputShape(const CTileTensor& t) const
{
  if (&t.getHeContext() != &he)
    throw std::invalid_argument("LinearRegression fit: an input belongs to another HE context");
  t.validatePacked();
  const TTShape& shape = t.getShape();
  if (shape.getNumDims() != 2 || shape.getDim(0).getTileSize() != he.slotCount())
    shape.reportError(
        "LinearRegression fit expects 2 dimensional input with tile sizes [he.slotCount(), 1]",
        -1);
}

// The order of the checks matters: the count comes before indexing, the null test before
// dereferencing, and the shape test before dimension 1 of yTrain is read.
void LinearRegressionEstimator::validateInputs(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  if (inputs.size() != 2)
    throw std::invalid_argument(
        "LinearRegression fit failed. Exactly two inputs were expected. " +
        std::to_string(inputs.size()) + " inputs are received.");
  for (const auto& in : inputs)
    if (!in)
      throw std::invalid_argument("LinearRegression fit failed: an input is null");
  validateInputShape(*inputs[0]);
  validateInputShape(*inputs[1]);
  const int nx = inputs[0]->getShape().getDim(0).getOriginalSize();
  const int ny = inputs[1]->getShape().getDim(0).getOriginalSize();
  if (nx != ny)
    inputs[1]->getShape().reportError(
        "LinearRegression fit failed due to unmatching number of samples between xTrain and "
        "yTrain. xTrain has " +
            std::to_string(nx) + " samples, while yTrain has " + std::to_string(ny) +
            " smaples",
        0);
  if (inputs[1]->getShape().getDim(1).getOriginalSize() != 1)
    inputs[1]->getShape().reportError("LinearRegression fit failed: the second dimension of "
                                      "yTrain must have an original size of 1.",
                                      1);
}

void LinearRegressionEstimator::fitMultipleLinearRegression(
    const std::vector<std::shared_ptr<const CTileTensor>>& in)
{
  NorvantaTimer::ScopedPush timer("LinearRegressionEstimator::fitMultipleLinearRegression");
  validateInputs(in);
  const CTileTensor& x = *in[0];
  const CTileTensor& y = *in[1];
  const int n = x.getShape().getDim(0).getOriginalSize();
  const int m = x.getShape().getDim(1).getOriginalSize();
  const double f = 1.0 / n;

  const CTileTensor sumY = y.getSumOverDim(0);
  CTileTensor yc = y.getSub(sumY.getMultiplyScalar(f));
  std::vector<CTileTensor> columns, centred;
  for (int i = 0; i < m; ++i) {
    columns.push_back(x.getSlice(1, i, 1));
    centred.push_back(columns[i].getSub(columns[i].getSumOverDim(0).getMultiplyScalar(f)));
  }
  std::vector<CTile> matrixTiles, rhsTiles;
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < m; ++j) {
      // Centring one factor is enough, because the centred column sums to zero over the samples
      // and the mean of the other factor drops out. For x = 1, 2, 3 the entry is 1 * -1 + 2 * 0 +
      // 3 * 1 = 2, the same as with both factors centred.
      CTileTensor t = columns[i].getMultiply(centred[j]);
      t.sumOverDim(0);
      matrixTiles.push_back(t.getTileByFlatIndex(0));
    }
    CTileTensor t = columns[i].getMultiply(yc);
    t.sumOverDim(0);
    rhsTiles.push_back(t.getTileByFlatIndex(0));
  }
  // This is the layout the solver's constructor demands: one tile per matrix element, with the
  // slots along the last dimension. The matrix is symmetric, so it makes no difference whether the
  // tiles are read by rows or by columns.
  TTShape aShape({1, 1, he.slotCount()});
  aShape.setOriginalSizes({m, m, 1});
  TTShape bShape({1, he.slotCount()});
  bShape.setOriginalSizes({m, 1});
  CTileTensor a = CTileTensor::internalCreateFromCTileVector(he, aShape, matrixTiles);
  CTileTensor b = CTileTensor::internalCreateFromCTileVector(he, bShape, rhsTiles);
  // Scaling both sides by 1 / n leaves the solution as it is but stops the determinant from
  // growing with the sample count, which matters because the solver's inverse works on a fixed
  // interval. One feature of variance 0.5 gives a squared determinant of 0.25.
  a.multiplyScalar(f);
  b.multiplyScalar(f);

  LinearEquationsSolver solver(he, a, b);
  solver.setVerbosity(verbosity);
  // This replaces the solver's default of 16 steps with the estimator's own setting, initially 5.
  // By the error formula in the solver's header, 5 steps at a squared determinant of 1 leave a
  // relative error of about 0.8^32, or 0.0008.
  solver.setInverseApproximationPrecision(inverseApproximationPrecision);
  CTileTensor w(he);
  solver.solve(w);
  w.debugPrint("weights", static_cast<Verbosity>(verbosity), std::cout);

  std::vector<CTileTensor> newPhi;
  // Reserves index 0 for the intercept, so that weight i lands at index i, counted from 1.
  newPhi.emplace_back(he);
  for (int i = 0; i < m; ++i) {
    CTileTensor wi = w.getSlice(0, i, 1);
    // Unknown slots are cleared first so that only the weight itself is spread over the tile.
    // Swapping the dimensions then turns tile sizes [1, slotCount] into [slotCount, 1], the layout
    // of the column sums that the weight is multiplied with below.
    wi.clearUnknowns();
    wi.duplicateOverDim(1);
    wi.reorderDims({1, 0});
    newPhi.push_back(std::move(wi));
  }
  // The intercept is (sum y - sum of w_i * sum x_i) / n, with the division left to one final
  // scaling. For x = 1, 2, 3, y = 3, 5, 7 and w = 2 this is (15 - 2 * 6) / 3 = 1.
  newPhi[0] = sumY;
  for (int i = 1; i <= m; ++i) {
    CTileTensor c = columns[i - 1];
    c.sumOverDim(0);
    c.multiply(newPhi[i]);
    newPhi[0].sub(c);
  }
  newPhi[0].multiplyScalar(f);
  phi = std::move(newPhi);
}

// Takes the first decoded value of each coefficient tensor. Before any multiple regression phi is
// empty, and so is the returned vector; the simple fit does not fill it.
std::vector<double> LinearRegressionEstimator::decryptDecodePhi() const
{
  TTEncoder enc(he, NONE);
  std::vector<double> res;
  for (const CTileTensor& p : phi)
    res.push_back(enc.decryptDecodeDouble(p).at(0));
  return res;
}

void LinearRegressionEstimator::encodeEncrypt(
    std::vector<std::shared_ptr<const CTileTensor>>& out,
    const std::vector<std::shared_ptr<const DoubleTensor>>& in) const
{
  if (in.size() != 2)
    throw std::invalid_argument("encodeEncrypt failed: Expecting two inputs, but " +
                                std::to_string(in.size()) + " were received");
  for (const auto& t : in)
    if (!t)
      throw std::invalid_argument("encodeEncrypt failed: an input is null");
  const TTShape shape = inputTileShape(he);
  TTEncoder enc(he, NONE);
  std::vector<std::shared_ptr<const CTileTensor>> res;
  for (const auto& t : in) {
    auto c = std::make_shared<CTileTensor>(he);
    enc.encodeEncrypt(*c, shape, *t, -1);
    res.push_back(std::move(c));
  }
  // Replaced only once both tensors are encrypted, so a failure on the second does not leave out
  // half filled.
  out = std::move(res);
}

void LinearRegressionEstimator::packDoubleTensor(CTileTensor& out, const DoubleTensor& in)
{
  const HeContext& ctx = out.getHeContext();
  TTEncoder(ctx, NONE).encodeEncrypt(out, inputTileShape(ctx), in, -1);
}

void LinearRegressionEstimator::printByVerbosity(const std::string& message,
                                                 Verbosity level) const
{
  if (verbosity >= level)
    std::cout << message << std::endl;
}

void LinearRegressionEstimator::debugPrint(const std::string& title, Verbosity v,
                                           std::ostream& out) const
{
  // The argument decides what is printed here, not the estimator's own verbosity setting.
  if (v == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LinearRegressionEstimator", title);
  out << std::endl;
  out << "phi0=";
  phi0.debugPrint("", v, out);
  out << std::endl;
  out << "phi1=";
  phi1.debugPrint("", v, out);
  out << std::endl;
}

// The field order is the format and must match load. One stream test at the end suffices, because
// a failed write leaves the stream in a failed state. The size returned is the difference of two
// stream positions.
std::streamoff LinearRegressionEstimator::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, verbosity);
  BinIoUtils::writeInt32(out, distribution);
  BinIoUtils::writeDouble(out, minX);
  BinIoUtils::writeDouble(out, maxX);
  BinIoUtils::writeDouble(out, meanX);
  BinIoUtils::writeDouble(out, stdX);
  BinIoUtils::writeInt32(out, inverseApproximationPrecision);
  if (!out)
    throw std::runtime_error("Failed to write the LinearRegressionEstimator settings");
  return out.tellp() - start;
}

// Everything is read into locals and the distribution is checked before the first member is
// assigned, so a bad record cannot leave a mixture of old and new settings. Batches and fitted
// coefficients are not touched.
std::streamoff LinearRegressionEstimator::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  const int32_t v = BinIoUtils::readInt32(in);
  const int32_t dist = BinIoUtils::readInt32(in);
  const double lo = BinIoUtils::readDouble(in);
  const double hi = BinIoUtils::readDouble(in);
  const double mean = BinIoUtils::readDouble(in);
  const double sd = BinIoUtils::readDouble(in);
  const int32_t precision = BinIoUtils::readInt32(in);
  if (dist < LR_UNKNOWN_DISTRIBUTION || dist > LR_NORMAL_DISTRIBUTION)
    throw std::runtime_error("LinearRegressionEstimator: illegal distribution " +
                             std::to_string(dist) + " in the saved settings");
  verbosity = v;
  distribution = dist;
  minX = lo;
  maxX = hi;
  meanX = mean;
  stdX = sd;
  inverseApproximationPrecision = precision;
  return in.tellg() - start;
}

DoubleTensor LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(
    double phi0, double phi1, double minX, double maxX, int numSamples, int seed)
{
  validateNumSamples(numSamples);
  SimulationRandom rng(seed);
  PolarNormal noise(0, 1);
  DoubleTensor res({numSamples, 2});
  for (int i = 0; i < numSamples; ++i) {
    // The noise is drawn before x, and swapping the two would change the data for a given seed. In
    // every second row the noise comes from the spare, so only x advances the engine.
    const double e = noise(rng);
    const double x = rng.uniform() * (maxX - minX) + minX;
    res.at(i, 0) = x;
    res.at(i, 1) = x * phi1 + phi0 + e;
  }
  return res;
}

DoubleTensor LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(
    double phi0, double phi1, double meanX, double stdX, int numSamples, int seed)
{
  validateNumSamples(numSamples);
  SimulationRandom rng(seed);
  PolarNormal noise(0, 1);
  PolarNormal xs(meanX, stdX);
  DoubleTensor res({numSamples, 2});
  for (int i = 0; i < numSamples; ++i) {
    // Both distributions share one engine but keep their own spares: row 0 draws a pair for the
    // noise and then a pair for x, and row 1 uses up the two spares.
    const double e = noise(rng);
    const double x = xs(rng);
    res.at(i, 0) = x;
    res.at(i, 1) = x * phi1 + phi0 + e;
  }
  return res;
}

void LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(
    DoubleTensor& x, DoubleTensor& y, const std::vector<double>& phi, double meanX, double stdX,
    int numSamples, double noiseStd, int seed)
{
  if (phi.size() < 2)
    throw std::invalid_argument(
        "Input simulation for LinearRegression failed: \"phi\" vector must be of size 2 or "
        "more. The given vector is of size " +
        std::to_string(phi.size()) + ".");
  validateNumSamples(numSamples);
  const int m = static_cast<int>(phi.size()) - 1;
  SimulationRandom rng(seed);
  PolarNormal noise(0, noiseStd);
  PolarNormal xs(meanX, stdX);
  DoubleTensor newX({numSamples, m});
  DoubleTensor newY({numSamples, 1});
  for (int i = 0; i < numSamples; ++i) {
    const double e = noise(rng);
    double acc = phi[0];
    // With phi = {1, 2, 3} and features 4 and 5, acc goes 1, 9, 24. One xs object serves all
    // features, so for odd m a spare left at the end of a row becomes the first feature of the
    // next.
    for (int k = 1; k <= m; ++k) {
      const double v = xs(rng);
      acc = acc + phi[k] * v;
      newX.at(i, k - 1) = v;
    }
    newY.at(i, 0) = e + acc;
  }
  x = std::move(newX);
  y = std::move(newY);
}

} // namespace norvanta
