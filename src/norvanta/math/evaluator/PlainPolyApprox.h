#pragma once

#include "norvanta/math/DoubleTensor.h"

#include <string>

namespace norvanta {

/// The approximations of the encrypted evaluators computed on plain doubles and
/// plain tensors: the same polynomials in the same order, so that a plain run of
/// a model yields what the encrypted run approximates rather than the true
/// functions. Stateless; every member is static.
class PlainPolyApprox
{
public:
  /// 1/x for x in (0, 2): a = 2 - x, then iterations - 1 Goldschmidt steps.
  static double inversePositiveWithoutScaling(double x, int iterations);
  /// 1/x for x in [lowerBound, upperBound], scaled around 1.
  static double inversePositive(double x, double lowerBound, double upperBound,
                                int bitResolution);
  static void goldschmidtInversePositive(DoubleTensor& tensor, double lowerBound,
                                         double upperBound, int bitResolution);
  /// 1/sqrt(x) for x in (0, maxAbsVal].
  /// @throws std::invalid_argument when maxAbsVal is not finite and positive.
  static double goldschmidtInverseSqrt(double x, int iterations, double maxAbsVal);
  static void goldschmidtInverseSqrt(DoubleTensor& tensor, int iterations, double maxAbsVal);
  /// Every element x becomes sum coefs[k] * x^k; no coefficients give 0.
  static void polyEvalPlainInPlace(DoubleTensor& tensor, const std::vector<double>& coefs);
  /// 0.5 * (x * p2(p1(x / scale)) + x), p2(p1(.)) approximating the sign.
  /// @throws std::invalid_argument when scale is not finite and positive.
  static void reluBySign15(DoubleTensor& tensor, double scale);
  /// For reluBySign15 on inputs within [-scale, scale]: the largest distance of its
  /// output from the ReLU's, over the scale, and the largest magnitude that the
  /// encrypted evaluation of its sign (FunctionEvaluator::reluBySign15: products of
  /// factors of degree 3 or 4) holds on the way, measured once on a fine grid.
  static void reluBySign15Bounds(double& errorOverScale, double& signHeld);
  /// x^power divided by (epsilon + the sum of the powers along dim), the
  /// division by the Goldschmidt inverse over [epsilon, epsilon + maxDenominator].
  /// @throws std::runtime_error "Expecting the power to be a power of 2".
  static void powerNorm(DoubleTensor& tensor, int dim, int power, int numOfIterations,
                        double epsilon, double maxDenominator);
  /// f3(x). @throws std::runtime_error for another index.
  static double signBaby(double x, int index);
  /// g1(x) or g3(x). @throws std::runtime_error for another index.
  static double signGiant(double x, int index);
  /// g3 gRep times, then f3 fRep times; 0.5 * s + 0.5 with binaryRes.
  static double approxSign(double x, int gRep, int fRep, bool binaryRes);
  /// sign = the 0/1 sign of a - b, max = a * sign + b * (1 - sign).
  static void approxMax(double& max, double& sign, double a, double b, int gRep, int fRep);
  /// The sign steps of a composition string (such as "g3_g3_f3") on every element.
  /// @throws std::invalid_argument for a malformed string or an unknown letter.
  static void signByGiantBabyComposition(DoubleTensor& tensor, const std::string& composition,
                                         bool binaryRes);
  /// x * sign01(1.702 * x / scale) by the composition.
  /// @throws std::invalid_argument when scale is not finite and positive.
  static void geluBySigmoid(DoubleTensor& tensor, double scale, const std::string& composition);
  /// Tournament argmax along dim: src becomes an approximate one-hot indicator of
  /// the maximum of each slice and res the maximum of the values divided by
  /// maxAbsDiff (dimension dim of size 1). The dimension is padded with zeros up
  /// to a power of two for the tournament, so a slice of negative values loses to
  /// the padding.
  /// @throws std::invalid_argument when maxAbsDiff is not finite and positive.
  static void argmax(DoubleTensor& src, DoubleTensor& res, int dim, int gRep, int fRep,
                     double maxAbsDiff);
};

} // namespace norvanta
