#pragma once

#include "norvanta/math/evaluator/FunctionEvaluator.h"

#include <functional>
#include <string>
#include <vector>

namespace norvanta {

class CTileTensor;
class SortNetwork;
class TileTensor;

/// Evaluates non-polynomial functions on whole ciphertext tile tensors: every
/// single-tile approximation of FunctionEvaluator runs on all used tiles in
/// parallel, and the tensor-wide steps (scaling into the approximation's domain,
/// bootstrapping once ahead of a sub-computation of known depth, constant terms
/// through a mask of the used slots, clearing imaginary parts) are added around
/// it. The evaluator never changes after construction; it must not outlive its
/// context. Every operation reads only packed tensors of its context.
class TTFunctionEvaluator
{
public:
  /// One step of a sign composition string such as "g3_g3_f3".
  struct ComponentFunction
  {
    /// "g" for a giant step, "f" for a baby step; other letters are refused when applied.
    std::string name;
    /// The polynomial's index (the digit after the letter).
    int index = 0;
    /// ceil(log2(2 * index + 2)): the depth of a polynomial of degree 2 * index + 1.
    int depth = 0;
  };

  explicit TTFunctionEvaluator(const HeContext& he);

  /// The context this evaluator works in.
  const HeContext& getHeContext() const { return he; }
  ~TTFunctionEvaluator();

  /// Bootstraps x when its context bootstraps and x's chain index is below the
  /// bootstrapping minimum plus depth.
  static void bootstrapAheadOfUncomposedComputationOfGivenDepth(CTileTensor& x, int depth);

  /// src = p(src), coefs[0] the free coefficient, added through the used-slot mask.
  /// @throws std::out_of_range for an empty list; the single-tile errors.
  void polyEvalInPlace(CTileTensor& src, const std::vector<double>& coefs, EvalType type) const;
  /// src = sum coefs[i] src^i (+ src^n when normalized, n the number of
  /// coefficients), coefs[i] encrypted with its value in every slot; the free
  /// coefficient is added in the used slots only.
  /// @throws std::invalid_argument for an empty list, before any change.
  void polyEvalInPlace(CTileTensor& src, const std::vector<CTile>& coefs, bool normalized) const;
  /// src = src^degree.
  void powInPlace(CTileTensor& src, int degree) const;
  /// src = sqrt(src) for values in [0, 1].
  void sqrt(CTileTensor& src, int bitResolution) const;
  void sigmoidInPlace(CTileTensor& src, SigmoidType type) const;
  void sigmoid3InPlace(CTileTensor& src) const;
  void sigmoid7InPlace(CTileTensor& src) const;
  void sigmoid9InPlace(CTileTensor& src) const;
  /// The sign of src / maxAbsVal by gRep g3 steps and fRep f3 steps; 0/1 form with binaryRes.
  /// @throws std::invalid_argument when maxAbsVal is not finite and positive.
  void signInPlace(CTileTensor& src, int gRep, int fRep, double maxAbsVal, bool binaryRes) const;
  /// The multiplicative depth that signInPlace spends with maxAbsVal 1 and without
  /// bootstrapping: 3 per step, and 1 per clearing of the imaginary part (after every
  /// fifth giant step, and at the end when gRep + 1 is a multiple of 5).
  static int signDepth(int gRep, int fRep);
  /// About 1 where a > b, 0 where a < b; maxDiff bounds |a - b|.
  /// @throws std::invalid_argument when maxDiff is not finite and positive.
  CTileTensor compare(const CTileTensor& a, const TileTensor& b, int gRep, int fRep,
                      double maxDiff) const;
  /// src * (sign(src) + 1) / 2 for src in [minVal, maxVal].
  /// @throws std::invalid_argument when max(|minVal|, |maxVal|) is not finite and positive.
  void relu(CTileTensor& src, double minVal, double maxVal) const;

  /// The steps of a composition string, in order.
  /// @throws std::invalid_argument for a component shorter than two characters.
  static std::vector<ComponentFunction> getCompositionList(const std::string& composition);
  /// Applies the steps of the composition; only the last receives binaryRes.
  /// @throws std::invalid_argument for a malformed string (before any change) or an
  ///         unknown letter (earlier steps stay applied).
  void signByGiantBabyCompositionInPlace(CTileTensor& src, const std::string& composition,
                                         bool binaryRes) const;
  /// The 0/1 sign of x / scale by the composition.
  void sigmoidBySignScaled(CTileTensor& x, double scale, const std::string& composition) const;
  /// x * sigmoidBySignScaled(x, scale / 1.702).
  void geluBySigmoid(CTileTensor& x, double scale, const std::string& composition) const;

  /// a = a * b, bootstrapped when its chain index falls to chainIndexForBootstrapping
  /// or below; a product about to be bootstrapped passes it 3000 times smaller.
  void multiplyAndBootstrapIfNeeded(CTileTensor& a, const CTileTensor& b,
                                    int chainIndexForBootstrapping) const;
  /// output = the product of all ctts, factors of equal chain index multiplied first.
  /// @throws std::invalid_argument for an empty list or a tensor of another context.
  void multiplyMany(CTileTensor& output, const std::vector<CTileTensor>& ctts) const;
  /// src = 1/src for 0 < src^2 < 2.
  void inverseWithoutScaling(CTileTensor& src, int iterations) const;
  /// src = 1/src for 0 < |src| <= absUpperBound.
  /// @throws std::invalid_argument when absUpperBound is not finite and positive.
  void inverse(CTileTensor& src, double absUpperBound, int iterations) const;
  /// src = 1/src for src in [lowerBound, upperBound].
  void inversePositive(CTileTensor& src, double lowerBound, double upperBound,
                       int bitResolution) const;
  /// src = requiredOutputScale / sqrt(src / inputScale), src / inputScale in (0, maxAbsVal].
  /// @throws std::invalid_argument when maxAbsVal is not finite and positive.
  void goldschmidtInverseSqrt(CTileTensor& src, int iterations, double maxAbsVal,
                              double inputScale = 1, double requiredOutputScale = 1) const;
  /// src_i = src_i^power / (epsilon + the sum over dim of src_j^power), the division by
  /// the Goldschmidt inverse over [epsilon, epsilon + maxDenominator].
  /// @throws std::invalid_argument "expecting small positive epsilon and got <epsilon>"
  ///         before any change.
  void powerNorm(CTileTensor& src, int dim, int power, int numOfIterations, double epsilon,
                 double maxDenominator) const;
  /// Sorts res along dim in decreasing order by the network's compare-and-swap
  /// stages; maxPossibleAbsOfDiff bounds the difference of two values compared.
  /// @throws std::invalid_argument for a dimension that is neither interleaved nor of
  ///         external size 1, a stage of non-positive distance or an unusable bound,
  ///         before any change.
  void sortAlongDim(CTileTensor& res, const SortNetwork& sortNetwork, int dim, int gRep, int fRep,
                    double maxPossibleAbsOfDiff) const;
  /// Refuses a maxAbsVal of the inverse square root that is not finite and positive.
  static void validateInverseSqrtBound(double maxAbsVal);

  /// res = the Lagrange basis polynomial of data[index] over the points data, at src.
  /// @throws std::invalid_argument for no points at all, an index outside the points
  ///         or a tensor of another context; std::runtime_error "we don't support non
  ///         powers of 2 right now" unless data holds a power of two plus one points.
  void computeLagrangeBasis(CTileTensor& res, const CTileTensor& src,
                            const std::vector<double>& data, int index) const;

  /// res = a row of single-value tiles: tile (0, i) holds element i of the column
  /// vector src (two dimensions, dimension 0 of tile size equal to the slot count)
  /// in slot 0, its other slots unknown.
  /// @throws std::runtime_error "reshapeVector: src must be of 2 dimension";
  ///         std::invalid_argument for a tensor of another context.
  void reshapeVectorHorizontalToVertical(CTileTensor& res, const CTileTensor& src) const;

  /// Indicator layers of a column of encrypted 0/1 values x (interleaved dimension
  /// 0 of tile size equal to the slot count): element (i, j) of layer L is 1 when
  /// x_i .. x_(i+L-1) hold exactly j ones. Layer 0 is 1 in column 0.
  /// @throws std::runtime_error "partialSumsIndicators: src must be of 2 dimension",
  ///         "partialSumsIndicators: src must be interleaved.",
  ///         "partialSumsIndicators: src must contain at least 2 entries";
  ///         std::invalid_argument for a tensor of another context.
  void partialSumsIndicatorsGetLayerZero(CTileTensor& res, const CTileTensor& indicators) const;
  /// Layer 1: 1 - x_i in column 0 and x_i in column 1. @throws as layer 0.
  void partialSumsIndicatorsGetLayerOne(CTileTensor& res, const CTileTensor& indicators) const;
  /// Layer len from layer 1 and layer len - 1; windows running past the last
  /// element carry no meaning.
  /// @throws std::invalid_argument for len below 2, layers of different shapes or a
  ///         tensor of another context.
  void partialSumsIndicatorsGetLayer(CTileTensor& res, const CTileTensor& layerOne,
                                     const CTileTensor& prevLayer, int len) const;

private:
  const HeContext& he;
  FunctionEvaluator fe;

  // Runs f on every used tile of src, in parallel when the tensor allows it; the
  // first exception of a tile reaches the caller.
  void forEachTile(CTileTensor& src, const std::function<void(CTile&)>& f) const;
  void checkContext(const TileTensor& t, const char* operation) const;
  // An output tensor keeps its context: moving a result of this context into a tensor
  // of another would leave it pointing at a context its owner does not keep alive.
  void checkOutput(const CTileTensor& res, const char* operation) const;
  // The checks of layers 0 and 1; returns the number of indicators.
  int checkIndicators(const CTileTensor& indicators) const;
  // A fresh encryption of an integer in every slot at the default chain index.
  CTile constantTile(int value) const;
};

} // namespace norvanta
