#pragma once

#include <algorithm>
#include <complex>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvanta {

/// Numeric rules applied identically across the library. All operations are
/// static, stateless and callable from any thread.
class MathUtils
{
public:
  /// a modulo m, never negative for m > 0.
  /// @throws assert_error when modulus is 0.
  static int mod(int a, int modulus);

  /// fmod(a, m), shifted by m when negative.
  /// @throws assert_error when modulus is 0.0.
  static double mod(double a, double modulus);

  /// The exact ceiling of a / denominator for every combination of signs.
  /// @throws assert_error when denominator is 0.
  /// @throws std::invalid_argument when the result does not fit an int
  ///         (only for INT_MIN / -1).
  static int integerDivisionCeil(int a, int denominator);

  /// (paddingStart + input + paddingEnd - filter) / stride + 1.
  /// @throws std::invalid_argument "Illegal padding" for a negative padding and
  ///         "Illegal stride" for a stride that is not positive.
  static int getConvolutionOutputSize(int input, int filter, int stride, int paddingStart,
                                      int paddingEnd);

  /// The largest power of two not above x; 0 for x = 0.
  static uint64_t roundDownToPowerOf2(uint64_t x);

  /// The smallest power of two not below x; 0 for x = 0.
  /// @throws std::invalid_argument "Can't round up, value to large: <x>" above 2^63.
  static uint64_t roundUpToPowerOf2(uint64_t x);

  /// 2^x.
  /// @throws assert_error when x is outside 0 to 63.
  static int64_t integerPow2(int x);

  /// True when x is a nonzero power of two.
  static bool isPowerOf2(uint64_t x);

  /// The number of binary digits of x (1 for 0 and 1).
  static int getMsbPosition(uint64_t x);

  /// True when x is an integral value strictly between -2^31 and 2^31 - 1.
  static bool isInt(double x);

  /// True when x is an integral value strictly between -2^63 and 2^63.
  static bool isInt64(double x);

  /// Equality within eps: absolute when a or b is exactly 0, else relative to
  /// the larger magnitude. NaN and infinities are never equal.
  static bool isEqual(double a, double b, double eps = 1e-10);

  /// a < b and not isEqual(a, b, eps).
  static bool isLess(double a, double b, double eps = 1e-10);

  /// a < b or isEqual(a, b, eps).
  static bool isLessOrEqual(double a, double b, double eps = 1e-10);

  /// |a - b| / max(|a|, |b|); 0 when both are 0.
  static double getRelativeError(double a, double b);

  /// True when no element's magnitude exceeds eps (NaN counts as nonzero).
  static bool vecIsAllZeros(const std::vector<double>& v, double eps = 1e-10);

  /// True when no element's absolute value exceeds eps (NaN counts as nonzero).
  static bool vecIsAllZeros(const std::vector<std::complex<double>>& v, double eps = 1e-10);

  /// True when every element is 0.
  static bool vecIsAllZeros(const std::vector<int>& v);

  /// x written with the given precision in general notation.
  static std::string toString(double x, int precision);

  /// Completes a partial permutation in place: entries of -1 are filled,
  /// first keeping unused indices as fixed points, then with the smallest
  /// unused values in index order.
  /// @throws std::invalid_argument when a given entry lies outside 0 to n - 1
  ///         or repeats another; p is then left unchanged.
  static void fillPerm(std::vector<int>& p);

  /// The element-wise reciprocals.
  /// @throws std::invalid_argument "Cannot inverse vector that contains zero
  ///         value(s)" when an element is 0.
  static std::vector<double> getInverse(const std::vector<double>& v);

  /// A uniformly distributed int in [min, max] from a freshly seeded generator
  /// (not reproducible; meant for rare use, not loops).
  /// @throws std::invalid_argument when min > max.
  static int randInt(int min, int max);

  /// A uniformly distributed int in [min, max] drawn from gen.
  /// @throws std::invalid_argument when min > max.
  static int randInt(int min, int max, std::mt19937& gen);

  /// Copies of items batchIndex * batchSize up to the next batchSize items (the last
  /// batch may be shorter).
  /// @throws std::invalid_argument "Cannot get batch number <b> with batch size <s>, vector
  ///         contains only <n>elements" when the batch starts past the end.
  template <typename T>
  static std::vector<T> getBatch(const std::vector<T>& items, size_t batchIndex,
                                 size_t batchSize)
  {
    size_t start = batchIndex * batchSize;
    if (batchSize == 0 || start >= items.size())
      throw std::invalid_argument("Cannot get batch number " + std::to_string(batchIndex) +
                                  " with batch size " + std::to_string(batchSize) +
                                  ", vector contains only " + std::to_string(items.size()) +
                                  "elements");
    size_t end = std::min(items.size(), start + batchSize);
    return std::vector<T>(items.begin() + start, items.begin() + end);
  }
};

} // namespace norvanta
