/*
 * Evaluates an element-wise polynomial or square on plain tensors and keeps its coefficients
 * consistent with the scale factors of input and output. The scale setters, the scale description
 * and the coefficient folding all depend on one mode decision: in the normalised mode the output
 * scale follows from the input scale, otherwise the two are free and the coefficients absorb the
 * difference. Each change of a scale must end by recomputing actualCoeffs, which combines both
 * factors, the sign flag and coeffs. Plain forward and backward passes use the unscaled coeffs,
 * while the bounds also cover the powers of the scaled input.
 */
#include "norvanta/ai/tc/nodes/PolyNode.h"

#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/TcPacking.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/nodes/RepackNode.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/base/Warnings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>

namespace norvanta {

// Both names are compared with activationType and written out by save, so changing one makes nodes
// saved earlier fail as unsupported on load and use.
const std::string PolyNode::polyActivation = "poly";
const std::string PolyNode::squareActivation = "square";

namespace {

// The largest double prints 309 digits before the point, so with sign, point and six decimals it
// takes 317 characters and fits the buffer.
std::string fixed6(double v)
{
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%f", v);
  return buf;
}

// NaN needs its own test because each ordered comparison with it is false; beyond the largest
// finite double only infinity remains.
bool isInfOrNan(double v)
{
  return std::isnan(v) || std::abs(v) > std::numeric_limits<double>::max();
}

} // namespace

PolyNode::~PolyNode() = default;

void PolyNode::stepConfigurePacking(TcPacking& packing)
{
  const TcNode& in = *inputNodes.at(0);
  // Held by value from before any repacking, since the restoring node below must return to this
  // layout and not to the compressed one.
  const TTShape s =
      in.hasCachedOutput() ? in.getCachedOutput()->getShape() : in.getOutputMetadata().ttShape;
  if (!getRequiresCompress(s))
    return;
  packing.repackInput(*this, 0, [](RepackNode& compress) {
    compress.setMethod(RepackNode::REPACK_METHOD_COMPRESS);
  });
  // The same method with the inverse flag undoes the compression; the compressed layout alone does
  // not tell what to return to, hence the explicit shape.
  packing.repackOutput(*this, std::nullopt, [&s](RepackNode& restore) {
    restore.setMethod(RepackNode::REPACK_METHOD_COMPRESS);
    restore.setInverse(true);
    restore.setUncompressedShape(s);
  });
  // The restoring node is now the only consumer.
  resetOutputCache();
}

std::streamoff PolyNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeString(out, activationType);
  BinIoUtils::writeDoubleVector(out, coeffs);
  BinIoUtils::writeDoubleVector(out, actualCoeffs);
  BinIoUtils::writeBool(out, negation);
  BinIoUtils::writeSizeT(out, encryptedCoeffs.size());
  for (const CTile& c : encryptedCoeffs)
    c.save(out);
  return out.tellp() - start;
}

// Reads in exactly the order save writes. All values go into locals first and the base record is
// held back as a commit function, so a read that throws halfway leaves the node as it was.
std::streamoff PolyNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const std::function<void()> commitBase = readBaseRecord(in);
  std::string type = BinIoUtils::readString(in, maxActivationTypeLength);
  std::vector<double> c = BinIoUtils::readDoubleVector(in, maxCoeffs);
  std::vector<double> actual = BinIoUtils::readDoubleVector(in, maxCoeffs);
  const bool neg = BinIoUtils::readBool(in);
  // The count is checked against its limit before the loop, so a damaged record cannot make it
  // build an arbitrary number of tiles.
  const uint64_t count = BinIoUtils::readSizeTChecked(in, maxEncryptedCoeffs);
  std::vector<CTile> tiles;
  for (uint64_t i = 0; i < count; ++i) {
    // A tile is created on the node's present HE context and then filled from the stream.
    tiles.emplace_back(getHeContext());
    tiles.back().load(in);
  }
  commitBase();
  activationType = std::move(type);
  coeffs = std::move(c);
  actualCoeffs = std::move(actual);
  negation = neg;
  encryptedCoeffs = std::move(tiles);
  return in.tellg() - start;
}

void PolyNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // Every pass reads the leading coefficient; without one they would read past the list.
  if (activationType == polyActivation && coeffs.empty())
    throw std::invalid_argument("Polynomial activation node " + getName() +
                                " has no coefficients");
  outputShape = inputShapes.at(0);
}

DoubleTensor PolyNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("PolyNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  if (activationType == squareActivation)
    res.elementMultiply(inputs.at(0));
  else if (activationType == polyActivation)
    res.elementPolyEval(coeffs);
  else
    throw std::runtime_error("Unsupported activation type: " + activationType);
  return res;
}

// Bounds each element on its own interval and keeps one held maximum for the whole tensor. The
// output range comes from the plain polynomial; the scaled one contributes only to the held value.
std::optional<TcValueBounds> PolyNode::boundValues(const std::vector<TcValueBounds>& inputs) const
{
  const TcValueBounds& in = inputs.at(0);
  std::vector<double> c;
  if (activationType == squareActivation)
    c = {0, 0, 1};
  else if (activationType == polyActivation)
    c = coeffs;
  else
    throw std::runtime_error("Unsupported activation type: " + activationType);
  // The encrypted run raises powers of the input as encrypted, the plain input times its
  // scale, and its coefficients take the scale back out; the pass that carries the bounds
  // multiplies what a node holds by heldScale, which such powers may pass.
  const double s = in.scale > 0 && std::isfinite(in.scale) ? in.scale : 1;
  const double factor = heldScale({s});
  // Dividing coefficient k by s^k leaves the result unchanged when the input is multiplied by s.
  // With s = 4 and the square, x = 3 becomes 12, whose power 144 times 1/16 is again 9, yet 144
  // was held on the way.
  std::vector<double> scaled = c;
  for (size_t k = 1; k < scaled.size(); ++k)
    scaled[k] /= std::pow(s, static_cast<double>(k));
  DoubleTensor low = in.low, high = in.high;
  double held = 0;
  for (int k = 0; k < low.size(); ++k) {
    double lo = 0, hi = 0, plainHeld = 0, encryptedHeld = 0;
    TcValueBounds::polynomialRange(c, in.low.at(k), in.high.at(k), lo, hi, plainHeld);
    low.at(k) = lo;
    high.at(k) = hi;
    double unused0 = 0, unused1 = 0;
    TcValueBounds::polynomialRange(scaled, s * in.low.at(k), s * in.high.at(k), unused0, unused1,
                                   encryptedHeld);
    // Dividing by factor cancels the later multiplication by heldScale, so the encrypted magnitude
    // can be compared with the plain one.
    held = std::max({held, plainHeld, encryptedHeld / factor});
  }
  return TcValueBounds::of(std::move(low), std::move(high), held);
}

// Chain rule: the derivative at each input element times the output gradient. It works on copies
// of the inputs, which are needed unscaled, as in the plain forward pass.
std::vector<DoubleTensor> PolyNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                           const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("PolyNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res = inputs;
  if (activationType == squareActivation) {
    for (DoubleTensor& r : res)
      r.multiplyScalar(2.0);
  } else if (activationType == polyActivation) {
    // Without this check size() - 1 would wrap around to a huge unsigned length.
    if (coeffs.empty())
      throw std::length_error("Polynomial activation without coefficients");
    // Derivative coefficients, one fewer than the original: {1, 2, 4}, meaning 1 + 2x + 4x^2,
    // gives {2, 8}.
    std::vector<double> q(coeffs.size() - 1);
    for (size_t k = 0; k + 1 < coeffs.size(); ++k)
      q[k] = static_cast<double>(k + 1) * coeffs[k + 1];
    for (DoubleTensor& r : res)
      r.elementPolyEval(q);
  } else {
    throw std::runtime_error("Unsupported activation type: " + activationType);
  }
  for (DoubleTensor& r : res)
    r.elementMultiply(outputGradient);
  return res;
}

// The comparison is exact, so -1.0000001 or an added zero coefficient for x^2 does not count.
bool PolyNode::isNegate() const
{
  return coeffs.size() == 2 && coeffs[0] == 0.0 && coeffs[1] == -1.0;
}

EvalType PolyNode::getPolyEvalType() const
{
  const std::optional<EvalType> set = getNeuralNetConfig().getPolyActivationEvalType();
  if (set)
    return *set;
  // Five coefficients mean degree 4, the last degree that still gets MIN_DEPTH.
  return coeffs.size() > 5 ? NUMERICAL_STABILITY : MIN_DEPTH;
}

// The order of the tests decides. The square is normalised whatever the settings; encrypted
// parameters then rule it out for a polynomial, even for -x; -x is otherwise normalised even
// against a request; only after that do the internal flag and the request count, with at most five
// coefficients as the default.
bool PolyNode::isNormalizedPolyMode() const
{
  if (activationType == squareActivation)
    return true;
  if (activationType != polyActivation)
    always_assert_fail("activationType == polyActivation", __FILE__, __LINE__,
                       "isNormalizedPolyMode");
  const std::optional<bool> requested = getNeuralNetConfig().getNormalizePolyActivation();
  if (isEncryptedParameters()) {
    if (requested.value_or(false))
      warn(WarningKind::CONVERSION, "PolyNode",
           "Ignoring the request to normalize polynomial activation coefficients in encrypted "
           "mode.");
    return false;
  }
  if (isNegate())
    return true;
  if (norvantaInternalFlags().allowPolyNormalization())
    return requested ? *requested : coeffs.size() <= 5;
  if (requested.value_or(false))
    warn(WarningKind::CONVERSION, "PolyNode",
         "Ignoring the request to normalize polynomial, disabled by the configuration.");
  return false;
}

// Returns the divisor that makes the polynomial monic, and 1 where nothing is divided. The sign is
// reported apart from the size because scale factors must stay positive.
double PolyNode::normFactor(bool* leadingNegative) const
{
  if (!isNormalizedPolyMode() || activationType != polyActivation)
    return 1.0;
  const double a = coeffs.at(coeffs.size() - 1);
  // The output scale is divided by this value, so a leading coefficient near zero would make it
  // explode.
  if (MathUtils::isEqual(a, 0, 1e-10))
    throw std::runtime_error(
        "Encountered polynomial activation of degree " + std::to_string(coeffs.size() - 1) +
        " where the coefficient of the highest power has a value of " + fixed6(a) +
        " which equals zero or is very close to zero. This is not allowed unless "
        "normalization of coefficients is turned off. Please turn it off using "
        "NeuralNetConfig::setNormalizePolyActivation(false) applied on the NeuralNetConfig "
        "object of the plain neural network.");
  if (leadingNegative)
    *leadingNegative = a < 0;
  return std::abs(a);
}

double PolyNode::computeNormFactor() { return normFactor(&negation); }

double PolyNode::computeNormFactor() const { return normFactor(nullptr); }

// Coefficient i becomes outS / inS^i times itself, so evaluating on the scaled input yields the
// scaled output. For {1, 2, 4} with input scale 2 the normalised output scale is 2^2 / 4 = 1, and
// the result is {1, 1, 1}. With negation set, the signs flip here and the leading coefficient
// becomes positive. Needs current scales and negation.
void PolyNode::computeActualCoeffs()
{
  if (activationType != polyActivation)
    return;
  std::vector<double> res = coeffs;
  const double inS = getInputScaleFactor(0);
  const double outS = getOutputScaleFactor();
  const double s = negation ? -outS : outS;
  for (size_t i = 0; i < res.size(); ++i)
    res[i] = (s / std::pow(inS, static_cast<double>(i))) * coeffs[i];
  actualCoeffs = std::move(res);
}

// The degree, which is the power by which the input scale enters the output scale in the
// normalised mode.
int PolyNode::scaleExponent() const
{
  return activationType == squareActivation ? 2 : static_cast<int>(coeffs.size()) - 1;
}

// Describes the same relation the setters apply: output scale = input scale^exponent / norm
// factor. Being const, it uses the overload that leaves negation alone.
ScaleInfo PolyNode::getScaleInfo() const
{
  ScaleInfo res;
  if (isNormalizedPolyMode()) {
    res.functionType = ScaleInfo::POW;
    res.multiplier = 1.0 / computeNormFactor();
    res.exponent = activationType == squareActivation
                       ? 2.0
                       : static_cast<double>(coeffs.size()) - 1.0;
  } else {
    res.canChangeScale = true;
  }
  return res;
}

// Tests the factor that scaling puts on the leading coefficient, with both limits excluded. Input
// scale 2, output scale 8 and degree 2 give 8 / 4 = 2. A normalised node has no free scale and
// passes.
bool PolyNode::isValidScaleChange(double low, double high) const
{
  if (!getScaleInfo().canChangeScale)
    return true;
  const double s0 = getInputNodes().at(0)->getOutputScaleFactor();
  const double d = static_cast<double>(coeffs.size()) - 1.0;
  const double c = std::abs(getOutputScaleFactor() / std::pow(s0, d));
  return low < c && c < high;
}

void PolyNode::initScaleHandlingMembers()
{
  TcNode::initScaleHandlingMembers();
  // Must follow the base step, so that the coefficients are folded with the factors as that step
  // leaves them.
  computeActualCoeffs();
}

void PolyNode::setInputScaleFactor(double newScaleFactor, int index)
{
  if (!(index == 0))
    always_assert_fail("index == 0", __FILE__, __LINE__, "setInputScaleFactor");
  if (!(newScaleFactor > 0))
    always_assert_fail("newScaleFactor > 0", __FILE__, __LINE__, "setInputScaleFactor");
  // Everything that can refuse runs before a factor is stored, so that a refused call
  // leaves the node's scales as they were.
  if (isOutputScaleIndependentOfInputScale()) {
    // The output scale stays; the recomputed coefficients compensate for the new input scale.
    inputScaleFactors.at(0) = newScaleFactor;
    computeActualCoeffs();
    return;
  }
  const int p = scaleExponent();
  const double b = std::pow(newScaleFactor, p);
  if (isInfOrNan(b))
    throw std::runtime_error(
        "Reached an output scale factor of infinity or nan. Current output scale factor=" +
        fixed6(b) + " maxDegree=" + std::to_string(p));
  // Also records the sign in negation, which computeActualCoeffs reads below. For coefficients {0,
  // 0, -4} and a new input scale of 2, b is 4, f is 4 and the output scale becomes 1.
  const double f = computeNormFactor();
  inputScaleFactors.at(0) = newScaleFactor;
  outputMetadata.scaleFactor = b / f;
  computeActualCoeffs();
}

void PolyNode::setOutputScaleFactor(double newScaleFactor)
{
  if (!(newScaleFactor > 0))
    always_assert_fail("newScaleFactor > 0", __FILE__, __LINE__, "setOutputScaleFactor");
  if (!isOutputScaleIndependentOfInputScale()) {
    const int p = scaleExponent();
    const double f = computeNormFactor();
    // Inverts the relation used in setInputScaleFactor: output = input^p / f gives input = (f *
    // output)^(1/p). With f = 4, p = 2 and output scale 1 the input scale is 2.
    const double e = std::pow(f * newScaleFactor, 1.0 / p);
    if (isInfOrNan(e))
      throw std::runtime_error(
          "Reached an input scale factor of infinity or nan. Current input scale factor=" +
          fixed6(e) + " maxDegree=" + std::to_string(p));
    inputScaleFactors.at(0) = e;
  }
  outputMetadata.scaleFactor = newScaleFactor;
  computeActualCoeffs();
}

} // namespace norvanta
