#pragma once

#include "norvanta/base/Verbosity.h"

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;
class CTile;
class Tile;
class PolyRootsSaver;
class CTileTensor;

/// The polynomial-evaluation scheme.
enum EvalType : int32_t
{
  /// Paterson-Stockmeyer evaluation.
  PATERSONSTOCKMAYER = 0,
  /// Every needed power computed once and reused.
  EFFICIENT_POWERS = 1,
  /// Every monomial at the least depth.
  MIN_DEPTH = 2,
  /// Monomials scaled by roots of their coefficients, known polynomials by their roots.
  NUMERICAL_STABILITY = 3,
};

/// The sigmoid polynomial.
enum SigmoidType : int32_t
{
  SIGMOID_DEGREE_3_POLYNOMIAL = 0,
  SIGMOID_DEGREE_7_POLYNOMIAL = 1,
  SIGMOID_DEGREE_9_POLYNOMIAL = 2,
};

/// Computes functions of encrypted values on single ciphertext tiles by
/// polynomials: polynomials by four schemes with predicted depth, powers,
/// inverse and square root, sign and comparison, activations, evaluation by
/// roots and polynomials with encrypted coefficients.
///
/// Polynomials are lists of real coefficients, lowest degree first. Depth is
/// counted in chain indices; a multiplication by an integral scalar costs none.
/// The evaluator keeps no state between calls, so concurrent calls on
/// different tiles are safe. It must not outlive its context. Every operation
/// refuses a tile of another context with std::invalid_argument before it
/// changes anything.
class FunctionEvaluator
{
public:
  static constexpr double POLY_EVAL_EPS = 1e-8;
  static constexpr double epsilonMax = 1e-8;
  static constexpr double epsilonMin = 1e-30;
  static constexpr int32_t MAX_NUM_COEFS = 1000;
  static constexpr double sig3Factor = 0.125;
  static constexpr double sig7Factor = -0.125;
  static constexpr double sig9Factor = 0.1;
  static constexpr double GELU_FROM_SIGMOID_SCALE = 1.702;
  static constexpr double SIGMOID_FROM_SIGN_SCALE = 51.06005478143692;

  static const std::vector<double> sig3Coeffs;
  static const std::vector<double> sig7Coeffs;
  static const std::vector<double> sig9Coeffs;
  static const std::vector<std::vector<double>> sign15Apolys;
  static const std::vector<std::vector<double>> sign15Bpolys;

  /// The polynomials evaluated by their roots, with roots computed at load.
  static const std::vector<PolyRootsSaver>& savedPolynomials();

  FunctionEvaluator(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);
  ~FunctionEvaluator();

  const HeContext& getHeContext() const { return he; }

  // ------------------------------------------------------------ polynomials

  /// Replaces src by the polynomial's value, bootstrapping first when needed.
  /// @throws std::invalid_argument for a NaN or infinite coefficient (validateCoefficients).
  /// @throws std::runtime_error "Can't evaluate a zero polynomial ..." when every
  ///         coefficient is at most 1e-8 (schemes EFFICIENT_POWERS, MIN_DEPTH),
  ///         "Evaluation type not supported" for an unknown type.
  void polyEvalInPlace(CTile& src, const std::vector<double>& coefs, EvalType type) const;

  /// Writes the polynomial's value at src into res; src is unchanged.
  /// @throws as polyEvalInPlace.
  void polyEval(CTile& res, const CTile& src, const std::vector<double>& coefs,
                EvalType type) const;

  /// The composition of polys, polys[0] first; an empty list changes nothing.
  void compositePolynomialEvaluationInPlace(CTile& src,
                                            const std::vector<std::vector<double>>& polys,
                                            EvalType type) const;
  void compositePolynomialEvaluation(CTile& res, const CTile& src,
                                     const std::vector<std::vector<double>>& polys,
                                     EvalType type) const;

  /// The number of chain indices an evaluation consumes: a formula for
  /// EFFICIENT_POWERS and MIN_DEPTH, a dry run for the other two.
  /// @throws std::runtime_error for a zero polynomial; assert_error for an unknown type.
  static int getPolyEvalMulDepth(const std::vector<double>& coefs, EvalType type);

  /// Whether src must be bootstrapped before the evaluation.
  bool polyEvalNeedBs(const CTile& src, const std::vector<double>& coefs, EvalType type) const;

  /// Bootstraps c when its context bootstraps and a computation of `depth`
  /// would take it below the bootstrapping minimum.
  static void bootstrapAheadOfUncomposedComputationOfGivenDepth(CTile& c, int depth);

  CTile patersonStockmeyerPolyEval(const CTile& src, const std::vector<double>& coefs) const;
  void efficientPowersPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;
  void minDepthPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;

  /// multiplier * x^exp from a store of powers of x (store[1] = x).
  /// @throws assert_error for exp outside 1 .. store size - 1.
  CTile computeMonomial(int exp, std::vector<CTile>& powersStore, double multiplier) const;

  /// Flags in deps every power that x^exp is built from.
  static void polyEvalPowerDeps(int exp, std::vector<int>& deps);

  /// The largest i with |coefs[i]| > 1e-8.
  /// @throws std::invalid_argument for a NaN or infinite coefficient (as
  ///         validateCoefficients); std::runtime_error for a zero polynomial.
  static int polyEvalGetMaxExponent(const std::vector<double>& coefs);

  /// Refuses a polynomial with a NaN or infinite coefficient, which would otherwise
  /// evaluate to NaN everywhere or be taken for a negligible one and dropped.
  /// @throws std::invalid_argument "<where>: coefficient <i> is <value>; polynomial
  ///         coefficients must be finite" for the first such coefficient.
  static void validateCoefficients(const std::vector<double>& coefs, const std::string& where);

  /// A polynomial of degree exactly 3 in two chain indices.
  /// @throws std::runtime_error for more than four coefficients, or a negligible cubic one.
  static void deg3PolyEvalInPlace(CTile& src, const std::vector<double>& coefs);

  /// coefs[i] *= a^i, so that the new polynomial at x is the old one at a*x.
  void scalePolyInput(std::vector<double>& coefs, double a) const;
  /// coefs[i] *= a.
  void scalePolyRes(std::vector<double>& coefs, double a) const;

  // ---------------------------------------------- powers, inverse, square root

  /// c = c^degree by right-to-left binary exponentiation; the last product is
  /// raw when either flag is set (rescaled unless nonScaledMonomials), after
  /// lowering to chain index ci when nonScaledMonomials and ci != 0.
  /// @throws std::runtime_error "degree must be >= 0" before anything changes.
  void powInPlace(CTile& c, int degree, bool nonLinearizedMonomials = false,
                  bool nonScaledMonomials = false, int ci = 0) const;
  void pow(CTile& res, const CTile& c, int degree) const;

  /// 1/x for x in (-sqrt 2, sqrt 2), away from 0.
  void inverseWithoutScaling(CTile& c, int bitResolution) const;
  /// 1/x for 0 < |x| <= absUpperBound.
  /// @throws std::invalid_argument when absUpperBound is not finite and positive.
  void inverse(CTile& c, double absUpperBound, int bitResolution) const;
  /// @throws std::invalid_argument "inverse failed: ..." for unusable bounds
  ///         (not finite, lowerBound above upperBound, lowerBound negative,
  ///         upperBound not positive).
  static void inverseValidateBounds(double lowerBound, double upperBound);
  /// 1/x for x in (0, 2).
  void inversePositiveWithoutScaling(CTile& c, int bitResolution) const;
  /// 1/x for lowerBound <= x <= upperBound.
  /// @throws std::invalid_argument as inverseValidateBounds.
  void inversePositive(CTile& c, double lowerBound, double upperBound, int bitResolution) const;
  /// sqrt(x) for x in [0, 1].
  void sqrt(CTile& c, int bitResolution) const;

  // ---------------------------------------------------- sign and comparison

  /// One giant step g1 (index 1) or g3 (index 3).
  /// @throws std::runtime_error for another index.
  void signGiant(CTile& c, int index, bool binaryRes) const;
  /// One baby step f3 (index 3).
  /// @throws std::runtime_error for another index.
  void signBaby(CTile& c, int index, bool binaryRes) const;

  /// The sign of c / maxAbsVal by gRep giant and fRep baby steps; the 0/1 form with binaryRes.
  /// @throws std::invalid_argument for negative counts, both 0, or maxAbsVal not
  ///         finite and positive; nothing changes then.
  void signInPlace(CTile& c, int gRep, int fRep, double maxAbsVal, bool binaryRes) const;
  CTile sign(const CTile& c, int gRep, int fRep, double maxAbsVal, bool binaryRes) const;

  /// a = about 1 where a > b, 0 where a < b, 0.5 where equal.
  /// @throws std::invalid_argument as signInPlace, or for b of another context.
  void compareInPlace(CTile& a, const Tile& b, int gRep, int fRep, double maxAbsDiff) const;
  CTile compare(const CTile& a, const Tile& b, int gRep, int fRep, double maxAbsDiff) const;

  /// a * sign(a).
  CTile abs(const CTile& a, int gRep, int fRep, double maxAbsVal);

private:
  // As signInPlace and compareInPlace; on the call's own copy (ownCopy), a Ctrl-C
  // stops the steps (checkInterrupt()), which would leave a caller's tile half done.
  void signOf(CTile& c, int gRep, int fRep, double maxAbsVal, bool binaryRes, bool ownCopy) const;
  void compareOf(CTile& a, const Tile& b, int gRep, int fRep, double maxAbsDiff,
                 bool ownCopy) const;

public:

  static void compositeRemezDepth12Poly1(CTile& c);
  static void compositeRemezDepth12Poly2(CTile& c);
  static void compositeRemezDepth12Poly3(CTile& c, bool binaryRes);
  /// The depth-12 sign of c / maxAbsVal: within 0.14 of the sign where |c| / maxAbsVal >= 2^-9
  /// and within 3e-4 where it is >= 2^-8 (the polynomials' own error, before noise).
  /// @throws std::invalid_argument when maxAbsVal is not finite and positive.
  void compositeRemezDepth12SignInPlace(CTile& c, double maxAbsVal, bool binaryRes) const;
  CTile compositeRemezDepth12Sign(const CTile& c, double maxAbsVal, bool binaryRes) const;

  /// The minimum of two tiles and its indicator (about 1 where a < b).
  void min(CTile& minRes, CTile& minIndicator, const CTile& a, const CTile& b, int gRep,
           int fRep, double maxDiff, bool delayMulByHalf) const;
  /// The minimum of several tiles and one indicator per value.
  void min(CTile& minRes, std::vector<CTile>& minIndicators, const std::vector<CTile>& values,
           int gRep, int fRep, double maxDiff) const;

  // ------------------------------------------------------------ activations

  void sigmoid3InPlace(CTile& c) const;
  void sigmoid7InPlace(CTile& c) const;
  void sigmoid9InPlace(CTile& c) const;
  void sigmoidInPlace(CTile& c, SigmoidType type) const;
  void sigmoid(CTile& res, const CTile& src, SigmoidType type) const;
  /// (f3(g1(g3(c / scale))) + 1) / 2.
  /// @throws std::invalid_argument when scale is not finite and positive.
  void sigmoidBySignScaled(CTile& c, double scale);
  /// c * sigmoidBySignScaled(c, scale / 1.702).
  void geluBySigmoid(CTile& c, double scale);
  /// c * (B(A(c / scale)) + 0.5).
  void reluBySign15(CTile& c, double scale);
  /// c becomes the product of the factor polynomials (degree 3, or degree 4
  /// with x^4 coefficient 1) evaluated at c.
  /// @throws std::runtime_error for a malformed factor; c keeps its value.
  static void evalProductOfPolyDeg4Or3(CTile& c, const std::vector<std::vector<double>>& polys);

  // ---------------------------------------- numerically stable and by roots

  void numericalStabilityPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;
  static bool findSavedPolynomial(PolyRootsSaver& out, const std::vector<double>& coefs);
  int findPolynomialDegreesGCD(const std::vector<double>& coefs) const;
  bool numericallyStableComputeMonomial(CTile& res, double coef, const CTile& x, int exp,
                                        bool nonLinearizedMonomials, bool nonScaledMonomials,
                                        int ci) const;
  bool multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(CTile& c, double x, bool raw) const;
  /// src = coef * (src - r1) ... (src - rn), in blocks of blockSize roots (-1: automatic).
  /// @throws std::invalid_argument for blockSize above 30 or no roots.
  void polyEvalByRootsInPlace(CTile& src, const std::vector<std::complex<double>>& roots,
                              double coef, int blockSize) const;
  void polyEvalByRoots(CTile& res, const CTile& src,
                       const std::vector<std::complex<double>>& roots, double coef,
                       int blockSize) const;
  /// The coefficients of prod (x - rj), lowest degree first.
  static std::vector<std::complex<double>>
  expandPoly(const std::vector<std::complex<double>>& roots);
  /// res = sum coefs[i] * powersStore[i], powersStore[0] standing for 1.
  static void polyEvalInPlace(CTile& res, const std::vector<std::complex<double>>& coefs,
                              const std::vector<CTile>& powersStore);

  // --------------------------------------------------- encrypted coefficients

  /// src = sum coefs[i] * src^i (+ src^n when normalized; without coefs[0] when
  /// ignoreFreeCoef); requiredCiForCoefs[i] receives the chain index of the tile
  /// coefs[i] met.
  /// @throws std::invalid_argument for no coefficients, or one with ignoreFreeCoef.
  void polyEvalInPlace(CTile& src, const std::vector<CTile>& coefs,
                       std::vector<int>& requiredCiForCoefs, bool normalized,
                       bool ignoreFreeCoef) const;
  void polyEvalInPlace(CTile& src, const std::vector<CTile>& coefs, bool normalized,
                       bool ignoreFreeCoef) const;
  CTile computeMonomial(int exp, std::vector<CTile>& powersStore, const CTile& coef,
                        int& ci) const;
  /// The depth of evaluating numEncryptedCoefs encrypted coefficients (plus the
  /// leading term of 1 when normalized): ceil(log2(count)).
  /// @throws std::invalid_argument for a negative numEncryptedCoefs.
  static int getPolyEvalMulDepth(int numEncryptedCoefs, bool normalized);
  bool polyEvalNeedBs(const CTile& src, int numEncryptedCoefs, bool normalized) const;
  /// The chain index at which each coefficient should be encrypted for an input at ci.
  /// minCi is the chain index the caller's context bootstraps at (-1: none); with
  /// ciAfterBootstrapping as well, the planning bootstraps automatically where that
  /// context does, so an input too low for the polynomial is planned after its bootstrap.
  /// @throws std::invalid_argument for fewer than 2 coefficients.
  static std::vector<int> polyEvalGetCoefsCI(int ci, int numEncryptedCoefs, bool normalized,
                                             bool ignoreFreeCoef, int minCi,
                                             int ciAfterBootstrapping = -1);

  // ------------------------------------------ one-hot indicators and products

  /// res[i] = the Lagrange basis polynomial of possibleValues[i] at src: 1 where a
  /// slot holds that value, 0 where it holds another listed value. The n
  /// indicators share one product tree and each costs ceil(log2 n) + 1 levels. No
  /// values give no indicators; a single value gives encrypted ones.
  /// @throws std::invalid_argument for repeated values (nothing changes then).
  void oneHot(std::vector<CTile>& res, const CTile& src,
              const std::vector<double>& possibleValues) const;
  /// res = tensors[from] * ... * tensors[to - 1], in ceil(log2(to - from)) levels.
  /// @throws std::invalid_argument unless 0 <= from < to <= tensors.size().
  static void multiplyMany(CTileTensor& res, const std::vector<CTileTensor>& tensors, int from,
                           int to);
  /// The product of all tensors. @throws std::invalid_argument for an empty list.
  static CTileTensor multiplyMany(const std::vector<CTileTensor>& tensors);

private:
  const HeContext& he;
  Verbosity verbosity;
  bool lazyRelinearizeAndRescale = true;

  // Refuses a tile of another context.
  void checkContext(const Tile& t, const char* operation) const;
  // A fresh encryption of `value` in every slot at `chainIndex`.
  void encryptConstant(CTile& dest, double value, int chainIndex) const;
};

/// Refuses a bound or scale that the input is divided by: 0, negative or not
/// finite, with std::invalid_argument naming the operation and the value.
void validatePositiveBound(double value, const char* name, const char* operation);

} // namespace norvanta
