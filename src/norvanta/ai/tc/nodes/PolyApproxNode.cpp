/*
 * Evaluates 1/sqrt, ReLU, GELU, power norm and argmax through approximations, on plain values and
 * under encryption. The strings function and approximationMethod must form a known pair, which
 * both forward runs check before computing. Packing may surround an argmax with repack nodes, and
 * initialisation gives the output the input's shape and mapping. The encrypted run may split and
 * compress the tensor first, and undoes both in reverse order so that this mapping holds again.
 * The ReLU range comes from one method, shared by the plain run, the encrypted run, the range
 * warning and the value bounds.
 */
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/TcPacking.h"
#include "norvanta/ai/tc/nodes/RepackNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/evaluator/PlainPolyApprox.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"
#include "norvanta/base/Warnings.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <sstream>

namespace norvanta {

// These texts are written to saved nodes and compared on use, so changing one makes nodes saved
// with the old text unsupported.
const std::string PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT = "1/sqrt";
const std::string PolyApproxNode::FUNCTION_RELU = "relu";
const std::string PolyApproxNode::FUNCTION_GELU = "gelu";
const std::string PolyApproxNode::FUNCTION_POWER_NORM = "powerNorm";
const std::string PolyApproxNode::FUNCTION_ARGMAX = "argmax";
const std::string PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT = "goldschmidt";
const std::string PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS = "reluByRoots";
const std::string PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID = "geluBySigmoid";
const std::string PolyApproxNode::APPROXIMATION_METHOD_POWER_NORM = "powerNormByGoldschmidt";
const std::string PolyApproxNode::APPROXIMATION_METHOD_TOURNAMENT = "tournament";

namespace {

// Limit passed for each of the three strings that load reads.
constexpr int64_t maxStringLength = 10240;

} // namespace

PolyApproxNode::~PolyApproxNode() = default;

void PolyApproxNode::stepConfigurePacking(TcPacking& packing)
{
  // Other functions, and argmax outside custom generation, keep the layout they are given.
  if (!packing.isCustomGeneration() || function != FUNCTION_ARGMAX)
    return;
  const RepackNode& c = packing.repackInput(*this, 0, [](RepackNode& compress) {
    compress.setMethod(RepackNode::REPACK_METHOD_COMPRESS_VALID_SHAPE);
  });

  // The view and the way back are both derived from the compressed shape, so the compressing
  // repack has to come first.
  const TTShape& compressedShape = c.getOutputMetadata().ttShape;
  always_assert(compressedShape.getNumDims() == 3);
  const TTDim& t0 = compressedShape.getDim(0);
  const TTDim& t1 = compressedShape.getDim(1);
  const TTDim& t2 = compressedShape.getDim(2);
  // Folds the first two tile dimensions into one, so that tiles [4, 8, 16] are seen as [32, 16];
  // the original sizes are multiplied alike.
  TTShape view({t0.getTileSize() * t1.getTileSize(), t2.getTileSize()});
  view.setOriginalSizes({t0.getOriginalSize() * t1.getOriginalSize(), t2.getOriginalSize()},
                        false);
  packing.repackInput(*this, 0, [&view](RepackNode& r) {
    r.setMethod(RepackNode::REPACK_METHOD_REINTERPRET);
    r.setTargetShape(view);
    // The vocabulary lies along the view's second dimension, where the argmax must look.
    r.setTargetMapping(TensorDimensionMapping::createOriginalToPackedGeneral({{}, {}, {1}}, 2));
  });

  // The output returns to the compressed shape, with its unused slots declared unknown so that
  // later steps do not count on zeros there.
  TTShape back = compressedShape;
  back.setAllUnusedSlotsUnknown();
  const TensorDimensionMapping backMapping = c.getOutputMetadata().tensorDimensionMapping;
  packing.repackOutput(*this, 0, [&](RepackNode& q) {
    q.setMethod(RepackNode::REPACK_METHOD_REINTERPRET);
    q.setTargetShape(back);
    q.setTargetMapping(backMapping);
  });
}

// Gives the one method accepted for a function, or null for an unsupported function. The pointer
// refers to a static string, so the caller does not own it.
const std::string* PolyApproxNode::requiredMethod(const std::string& f)
{
  if (f == FUNCTION_INVERSE_SQUARE_ROOT)
    return &APPROXIMATION_METHOD_GOLDSCHMIDT;
  if (f == FUNCTION_RELU)
    return &APPROXIMATION_METHOD_RELU_BY_ROOTS;
  if (f == FUNCTION_GELU)
    return &APPROXIMATION_METHOD_GELU_BY_SIGMOID;
  if (f == FUNCTION_POWER_NORM)
    return &APPROXIMATION_METHOD_POWER_NORM;
  if (f == FUNCTION_ARGMAX)
    return &APPROXIMATION_METHOD_TOURNAMENT;
  return nullptr;
}

std::streamoff PolyApproxNode::save(std::ostream& out) const
{
  // The fields are written in the order in which load reads them; the two must change together.
  // The result is the distance the stream position moved.
  const std::streampos start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeString(out, function);
  BinIoUtils::writeString(out, approximationMethod);
  BinIoUtils::writeInt32(out, numIterations);
  BinIoUtils::writeDouble(out, scale);
  // The order matches d[0] to d[5] in load. dim and power are stored as doubles and cast to int
  // where they are used.
  for (double v : {minInput, maxInput, epsilon, maxDenominator, dim, power})
    BinIoUtils::writeDouble(out, v);
  // The argmax and GELU parameters follow, so that a reloaded node computes as saved.
  BinIoUtils::writeString(out, composition);
  BinIoUtils::writeDouble(out, maxDiff);
  BinIoUtils::writeInt32(out, gRep);
  BinIoUtils::writeInt32(out, fRep);
  return out.tellp() - start;
}

std::streamoff PolyApproxNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // The base record is read now but applied by commitBase. The other fields also go to locals
  // first, so a read that throws leaves the node unchanged.
  const std::function<void()> commitBase = readBaseRecord(in);
  std::string f = BinIoUtils::readString(in, maxStringLength);
  std::string method = BinIoUtils::readString(in, maxStringLength);
  const int32_t iterations = BinIoUtils::readInt32(in);
  const double s = BinIoUtils::readDouble(in);
  double d[6];
  for (double& v : d)
    v = BinIoUtils::readDouble(in);
  std::string comp = BinIoUtils::readString(in, maxStringLength);
  const double diff = BinIoUtils::readDouble(in);
  const int32_t g = BinIoUtils::readInt32(in);
  const int32_t fr = BinIoUtils::readInt32(in);
  // All reads have succeeded by this point, so the base and the node's own fields now change
  // together.
  commitBase();
  function = std::move(f);
  approximationMethod = std::move(method);
  numIterations = iterations;
  scale = s;
  minInput = d[0];
  maxInput = d[1];
  epsilon = d[2];
  maxDenominator = d[3];
  dim = d[4];
  power = d[5];
  composition = std::move(comp);
  maxDiff = diff;
  gRep = g;
  fRep = fr;
  return in.tellg() - start;
}

void PolyApproxNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // The shape is kept for every function, argmax included, whose result is not reduced along its
  // dimension.
  outputShape = inputShapes.at(0);
}

void PolyApproxNode::stepInitHe()
{
  TcNode::stepInitHe();
  // The input's mapping also fits the output because forwardHe undoes its split and compression
  // before it returns.
  outputMetadata.tensorDimensionMapping = getInputMapping();
}

bool PolyApproxNode::getRequiresCompress(const TTShape& shape) const
{
  // Without automatic bootstrapping the answer is false whatever the shape.
  return getHeContext().getAutomaticBootstrapping() && TTRemapOps::requiresCompress(shape);
}

double PolyApproxNode::getReluBound() const
{
  // The range is symmetric, so the larger magnitude counts: inputs from -8 to 5 give 8, that is
  // [-8, 8]. If both ends are zero, the default is used.
  const double b = std::max(std::abs(minInput), std::abs(maxInput));
  return b == 0 ? defaultReluBound : b;
}

SamplesOutsideRange PolyApproxNode::samplesOutsideRange(const DoubleTensor& in) const
{
  // Functions other than ReLU give an empty result, so no sample is reported for them.
  if (function != FUNCTION_RELU)
    return {};
  return SamplesOutsideRange::find(in, getReluBound());
}

std::vector<int>
PolyApproxNode::samplesOutsideInputRange(const std::vector<DoubleTensor>& outputs) const
{
  // outputs is indexed by node, so the producer's index id selects the tensor that enters this
  // node.
  return samplesOutsideRange(outputs.at(getInputNodes().at(0)->getIndexId())).samples;
}

void PolyApproxNode::reportInputsOutsideReluRange(const DoubleTensor& in) const
{
  // Outside its range the approximation is no ReLU at all; the encrypted run cannot
  // tell, so the plain run, which sees the values, says so.
  const double bound = getReluBound();
  const SamplesOutsideRange outside = samplesOutsideRange(in);
  if (outside.empty())
    return;
  std::ostringstream warning;
  warning << getTypeAndNameAsString() << ": " << outside.numValues << " of "
            << outside.numTotalValues << " inputs of the ReLU approximation "
            << approximationMethod << " leave its range [" << -bound << ", " << bound
            << "] (largest magnitude " << outside.largest << "), in "
            << outside.describeSamples()
            << "; its outputs there are not ReLU's, in the plain and the encrypted network "
               "alike, and "
            << SamplesOutsideRange::PACKED_SAMPLES_LOST
            << ": encrypt such samples apart from the others, or scale the inputs down";
  warn(WarningKind::PRECISION, getTypeAndNameAsString(), warning.str());
}

std::optional<TcValueBounds>
PolyApproxNode::boundValues(const std::vector<TcValueBounds>& inputs) const
{
  // No bound is derived for the other functions, nor for a ReLU with another method.
  if (function != FUNCTION_RELU || approximationMethod != APPROXIMATION_METHOD_RELU_BY_ROOTS)
    return std::nullopt;
  const TcValueBounds& in = inputs.at(0);
  const double b = getReluBound();
  // The error is relative to a range of 1 and is scaled by b below. Were it 0.01 with b = 10, an
  // input within [-2, 3] would give an output within [-0.1, 3.1].
  double error = 0, signHeld = 0;
  PlainPolyApprox::reluBySign15Bounds(error, signHeld);
  DoubleTensor low = in.low, high = in.high;
  for (int k = 0; k < low.size(); ++k) {
    // Written as a negated test so that a NaN bound is refused too; one element outside the range
    // leaves the whole tensor without bounds.
    if (!(in.low.at(k) >= -b && in.high.at(k) <= b))
      return std::nullopt;
    low.at(k) = std::max(in.low.at(k), 0.0) - error * b;
    high.at(k) = std::max(in.high.at(k), 0.0) + error * b;
  }
  // x times the sign, plus x: within twice the output and the input's size.
  const double m = in.largestEnd();
  // x times the sign equals twice the output minus x, so it is at most 2 * (m + error * b) + m.
  // With m = 3, b = 10 and an error of 0.01 that is 9.2. signHeld takes over when evaluating the
  // sign holds larger values.
  return TcValueBounds::of(std::move(low), std::move(high),
                           std::max(signHeld, 3 * m + 2 * error * b));
}

DoubleTensor PolyApproxNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("PolyApproxNode::tcComputeForwardPlain");
  // A copy, since the approximations below work in place.
  DoubleTensor r = inputs.at(0);
  // An unknown function and a wrong method for a known one are told apart, and both are refused
  // before any computation. The final else below can therefore only be argmax.
  const std::string* method = requiredMethod(function);
  if (method == nullptr)
    throw std::invalid_argument("PolyApproxPlainLayer::forward() failed: Unsupported function " +
                                function + " is specified in the TcNode object");
  if (approximationMethod != *method)
    throw std::invalid_argument(
        "PolyApproxPlainLayer::forward() failed: Unsupported approximation method " +
        approximationMethod + " is specified in the TcNode object");
  if (function == FUNCTION_INVERSE_SQUARE_ROOT) {
    PlainPolyApprox::goldschmidtInverseSqrt(r, numIterations, scale);
  } else if (function == FUNCTION_RELU) {
    // Must come before the approximation, which overwrites the inputs being checked.
    reportInputsOutsideReluRange(r);
    PlainPolyApprox::reluBySign15(r, getReluBound());
  } else if (function == FUNCTION_GELU) {
    PlainPolyApprox::geluBySigmoid(r, scale, composition);
  } else if (function == FUNCTION_POWER_NORM) {
    PlainPolyApprox::powerNorm(r, static_cast<int>(dim), static_cast<int>(power), numIterations,
                               epsilon, maxDenominator);
  } else {
    // argmax fills a second tensor as well, which this node does not return.
    DoubleTensor discarded;
    PlainPolyApprox::argmax(r, discarded, static_cast<int>(dim), gRep, fRep, maxDiff);
  }
  return r;
}

std::shared_ptr<const CTileTensor> PolyApproxNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("PolyApproxNode::forwardHe");
  const bool verbose = isVerbose();
  // The input is shared and const, so all steps work on this copy.
  auto t = std::make_shared<CTileTensor>(*inputs.at(0));
  // These two work along a packed dimension looked up in the input's mapping. A split or
  // compression would change the layout behind that number, so both are ruled out for them.
  const bool alongDim = function == FUNCTION_ARGMAX || function == FUNCTION_POWER_NORM;
  const TTShape& s0 = t->getShape();
  // Splitting applies when dimension 1 spans several tiles while dimension 2 is empty but has
  // room. An external size of 4 beside an empty dimension of tile size 8 qualifies; an external
  // size of 1 has no excess to move.
  const bool split = getMode() == ModelMode::TRANSFORMER_MODE && s0.getNumDims() == 3 &&
                     s0.getDim(1).getExternalSize() > 1 && s0.getDim(2).getOriginalSize() == 1 &&
                     s0.getDim(2).getTileSize() > 1 && !alongDim;
  if (split) {
    NorvantaTimer pre("preprocessing");
    // The excess goes into slots that were unused until now, so unknown values there must be
    // cleared first.
    t->clearUnknowns();
    TTRemapOps::splitDimensionExcessLogical(*t, 1, 2);
    if (verbose)
      t->printInfo("   Preprocessing: splitting dim ");
  }
  const bool compress = getRequiresCompress(t->getShape()) && !alongDim &&
                        function != FUNCTION_INVERSE_SQUARE_ROOT;
  // Decompression returns to the layout just before compression, after any split.
  const TTShape beforeCompression = t->getShape();
  if (compress) {
    NorvantaTimer pre("preprocessing");
    if (verbose)
      std::cout << "   Preprocessing: compressing" << std::endl;
    *t = TTRemapOps::getCompress(*t);
    if (verbose)
      t->printInfo("      Result");
  }
  const HeContext& he = getHeContext();
  TTFunctionEvaluator fe(he);
  // Repeats the plain run's check, because the encrypted run does not depend on the plain one
  // having been called.
  auto checkMethod = [&](const std::string& required, const std::string& name) {
    if (approximationMethod != required)
      throw std::invalid_argument("PolyApproxLayer forward failed: the given TcNode specifies an "
                                  "unsupported approximation method for " +
                                  name + ": " + approximationMethod);
  };
  if (function == FUNCTION_INVERSE_SQUARE_ROOT) {
    checkMethod(APPROXIMATION_METHOD_GOLDSCHMIDT, "1/sqrt");
    if (verbose)
      std::cout << "    Applying goldschmidt 1/sqrt approximation" << std::endl;
    // The scale factors are handed over because 1/sqrt is not linear: a factor on the input does
    // not come out unchanged.
    fe.goldschmidtInverseSqrt(*t, numIterations, scale, getInputScaleFactor(0),
                              getOutputScaleFactor());
  } else if (function == FUNCTION_RELU) {
    checkMethod(APPROXIMATION_METHOD_RELU_BY_ROOTS, "ReLU");
    if (verbose)
      std::cout << "    Applying ReLU by roots approximation" << std::endl;
    // Uses the same symmetric range as the plain run, so both approximate over the same interval.
    fe.relu(*t, -getReluBound(), getReluBound());
  } else if (function == FUNCTION_GELU) {
    checkMethod(APPROXIMATION_METHOD_GELU_BY_SIGMOID, "GELU");
    if (verbose)
      std::cout << "    Applying GELU by Sigmoid approximation" << std::endl;
    // The plain run passes scale alone; here the producer's output scale factor is multiplied in
    // for the encrypted values.
    fe.geluBySigmoid(*t, scale * inputNodes.at(0)->getOutputScaleFactor(), composition);
  } else if (function == FUNCTION_POWER_NORM) {
    checkMethod(APPROXIMATION_METHOD_POWER_NORM, "Power-Norm");
    if (verbose)
      std::cout << "    Applying Power-Norm" << std::endl;
    // dim counts the tensor's original dimensions, while the evaluator needs the packed one.
    const int pd = getInputMapping().origToPackedDim(static_cast<int>(dim));
    fe.powerNorm(*t, pd, static_cast<int>(power), numIterations, epsilon, maxDenominator);
  } else if (function == FUNCTION_ARGMAX) {
    checkMethod(APPROXIMATION_METHOD_TOURNAMENT, "Argmax");
    // With the view set up in stepConfigurePacking, original dimension 2 is found at packed
    // dimension 1.
    const int pd = getInputMapping().origToPackedDim(static_cast<int>(dim));
    if (verbose)
      std::cout << "    Applying Argmax on dim=" << dim << " packedDim=" << pd << std::endl;
    // Unknown values in unused slots would otherwise take part in the comparisons.
    t->clearUnknowns();
    FunctionEvaluator plainFe(he, VERBOSITY_NONE);
    MinMaxEvaluator mm(he, plainFe, VERBOSITY_NONE);
    CTileTensor o(he);
    // Set before maxOverDim, with the same repetition counts that the plain argmax receives.
    mm.setSignParameters(gRep, fRep);
    // Padding must lose to every logit the comparison can take, negative ones included.
    mm.maxOverDim(*t, o, pd, maxDiff, getArgmaxLowerBound());
    *t = std::move(o);
  } else {
    throw std::invalid_argument(
        "PolyApproxLayer forward failed: the given TcNode specifies an unsupported function" +
        function);
  }
  // Decompression comes before the merge, since beforeCompression describes the layout after the
  // split.
  if (compress) {
    if (verbose) {
      std::cout << "   decompressing." << std::endl;
      t->printInfo("      before decompressing");
    }
    *t = TTRemapOps::getUncompress(*t, beforeCompression);
  }
  if (split) {
    NorvantaTimer post("postprocessing");
    if (verbose)
      t->printInfo("   Postprocessing: before merging dims");
    // Folds dimension 2 back into dimension 1, the reverse of the split, so the result matches
    // outputMetadata's mapping.
    TTRemapOps::mergeLogicalDimensions(*t, 2, 1);
  }
  return t;
}

} // namespace norvanta
