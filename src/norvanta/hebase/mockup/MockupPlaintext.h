#pragma once

#include "norvanta/hebase/counting/TrackingPlaintext.h"

#include <complex>
#include <vector>

namespace norvanta {

class MockupContext;

/// The plaintext of the clear-value simulator: one complex extended-precision
/// value per slot, a scale and an all-zeroes flag that follows the values.
/// Saved form after the chain index: the scale (double) and the values (int32
/// count, then each real and imaginary part as a double).
class MockupPlaintext : public TrackingPlaintext
{
public:
  /// An empty plaintext of `he`.
  explicit MockupPlaintext(const MockupContext& he);
  MockupPlaintext(const MockupPlaintext& src);
  ~MockupPlaintext() override;

  /// A copy equal in every member.
  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// The bytes of the values this simulated tile holds (no simulator tile answers
  /// -1: the memory checks read it).
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// Writes the saved form; counts "pSave".
  std::streamoff save(std::ostream& out) const override;

  /// Reads the saved form, then reports the values to the context; counts "pLoad".
  /// Nothing changes when the load is refused.
  /// @throws std::runtime_error on a short read, a chain index outside [-1, top],
  ///         or a value count outside [0, slot count].
  std::streamoff load(std::istream& in) override;

  /// Adds `other`'s values slot by slot.
  /// @throws std::bad_cast if other is not a MockupPlaintext.
  /// @throws std::invalid_argument if the two hold different numbers of values.
  void add(const AbstractPlaintext& other) override;

  /// Sets any valid chain index, then reports the values at it.
  /// @throws std::invalid_argument if chainIndex is outside [0, top].
  void setChainIndex(int chainIndex) override;

  void setScale(double scale) override { this->scale = scale; }
  double getScale() const override { return scale; }

  /// Whether every value lies within 1e-10 of zero.
  bool isAllZeroes() const override { return allZeroes; }
  bool isEmpty() const override { return rawVals.empty(); }

  /// Rotates the values left by `offset` (modulo their number).
  void rotate(int offset) override;

  /// The slot values.
  const std::vector<std::complex<long double>>& getRawValues() const { return rawVals; }

  /// Replaces the slot values (the all-zeroes flag follows them).
  void setRawValues(std::vector<std::complex<long double>> values);

  /// The simulator this plaintext belongs to.
  const MockupContext& getMockupContext() const { return mockupContext; }

  /// Whether every value lies within 1e-10 of zero (complex modulus).
  static bool allWithinZero(const std::vector<std::complex<long double>>& values);

private:
  friend class MockupEncoder;

  std::vector<std::complex<long double>> rawVals;
  double scale = 1.0;
  bool allZeroes = false;
  const MockupContext& mockupContext;
};

} // namespace norvanta
