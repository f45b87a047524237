#pragma once

#include "norvanta/math/DoubleTensor.h"

#include <functional>
#include <optional>
#include <vector>

namespace norvanta {

/// Bounds of the values a tensor-circuit node holds for one sample whose input lies
/// within given bounds: the lowest and the highest value of each element of its output
/// (tensors of the output's shape with a batch of 1), and the largest magnitude of any
/// value it holds on the way (its output, its partial sums, the powers it raises, the
/// weights it encodes), all in the plain values' units. What an integer precision must
/// hold for the node to come back right.
struct TcValueBounds
{
  DoubleTensor low;
  DoubleTensor high;
  double largest = 0;
  /// The factor by which the encrypted run's values of the output exceed the plain ones,
  /// as the scale handling sets it (an average pooling keeps its window sums); set by
  /// the pass that carries the bounds, read by a kind whose values grow faster than its
  /// output's (a polynomial's powers).
  double scale = 1;

  /// The bounds whose output ends are low and high, the largest magnitude the larger of
  /// theirs and `held`.
  /// @throws std::invalid_argument when the two ends differ in shape.
  static TcValueBounds of(DoubleTensor low, DoubleTensor high, double held = 0);
  /// The bounds of an element-wise function that is monotone in each input between the
  /// outputs at the ends: each element between the smaller and the larger of a and b.
  static TcValueBounds hull(const DoubleTensor& a, const DoubleTensor& b, double held = 0);

  /// A map f(x, w, bias) linear in x and in w, plus the bias where given.
  using LinearMap = std::function<DoubleTensor(const DoubleTensor& x, const DoubleTensor& w,
                                               const std::optional<DoubleTensor>& bias)>;
  /// The bounds of f(x, w, bias) for x within `in` (a dense layer, a convolution, a
  /// product with a constant matrix): f at the centre, give or take f of the radius by
  /// |w|; every partial sum of its products within f of the magnitudes by |w| (the bias
  /// joins last), beside the weights and the bias.
  static TcValueBounds linear(const TcValueBounds& in, const DoubleTensor& w,
                              const std::optional<DoubleTensor>& bias, const LinearMap& apply);

  /// (low + high) / 2 and (high - low) / 2, element by element.
  DoubleTensor centre() const;
  DoubleTensor radius() const;
  /// max(|low|, |high|), element by element.
  DoubleTensor magnitude() const;
  /// The largest magnitude of the output's ends.
  double largestEnd() const;

  /// The largest magnitude of a tensor's elements; infinite for a NaN.
  static double largestOf(const DoubleTensor& t);
  /// Each element's magnitude.
  static DoubleTensor absolute(const DoubleTensor& t);
  /// The range of the polynomial sum_k coeffs[k] x^k over x in [a, b], enclosed by the
  /// range of each power; and the largest magnitude of a power of x or of a partial sum
  /// of the terms, which an evaluation of it holds.
  static void polynomialRange(const std::vector<double>& coeffs, double a, double b, double& low,
                              double& high, double& held);
};

} // namespace norvanta
