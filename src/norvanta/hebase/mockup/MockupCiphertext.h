#pragma once

#include "norvanta/hebase/counting/TrackingCiphertext.h"

#include <complex>
#include <vector>

namespace norvanta {

class MockupContext;
class MockupPlaintext;

/// Rotates `values` left by `k` in place: slot i takes the value of slot
/// (i + k) mod n.
void rotateLeft(std::vector<std::complex<long double>>& values, size_t k);

/// Rotates `values` left by `offset` taken modulo their number, so a negative
/// offset rotates right; offsets of any size are accepted.
void rotateLeftModulo(std::vector<std::complex<long double>>& values, int offset);

/// The ciphertext of the clear-value simulator: the slot values themselves, as
/// complex numbers in extended precision, unscaled, so every operation is exact.
/// Relinearization and rescaling only count (rescaling lowers the chain index).
/// Value-changing operations report to the context's seen-value tracking and,
/// under the developer flag "mockupOverflowWarning", warn about values beyond
/// the range of the configuration.
///
/// Saved form after the chain index: the scale (double), the number of values
/// (unsigned 64-bit) and each value's real and imaginary part as doubles.
class MockupCiphertext : public TrackingCiphertext
{
public:
  /// An empty ciphertext of `he`.
  explicit MockupCiphertext(const MockupContext& he);
  MockupCiphertext(const MockupCiphertext& src);
  /// Takes over the values of `src`.
  MockupCiphertext(MockupCiphertext&& src) noexcept;
  ~MockupCiphertext() override;

  /// A copy; counts "cCopy" unless the chain index is -1.
  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// The bytes of the values this simulated tile holds (no simulator tile answers
  /// -1: the memory checks read it).
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// Writes the saved form; counts "cSave".
  std::streamoff save(std::ostream& out) const override;

  /// Reads the saved form and reports the values; counts "cLoad". A refused load
  /// changes nothing.
  /// @throws std::runtime_error on a short read, a count other than 0 or the slot
  ///         count, or a chain index outside [-1, top].
  std::streamoff load(std::istream& in) override;

  // The binary operations below refuse an operand of another backend with
  // std::bad_cast and one holding a different number of values with
  // std::invalid_argument, both before anything changes; a device or chain-index
  // mismatch fails as TrackingCiphertext::validateAndMakeCompatible does.

  // What this backend adds to the operations' contracts:
  // multiply: multiplyRaw, relinearize and rescale.
  //   @throws std::invalid_argument also if the chain index cannot go lower.
  // multiplyPlain: multiplyPlainRaw and rescale.
  //   @throws std::invalid_argument also if the chain index cannot go lower.
  // square: squareRaw, relinearize and rescale.
  //   @throws std::invalid_argument if the chain index cannot go lower.
  // relinearize: Counts "relinearize".
  // rescale: Counts "rescaleRaw" and lowers the chain index by one.
  //   @throws std::invalid_argument if the chain index cannot go lower.
  // conjugate: Conjugates every value; counts nothing.
  // negate: Negates every value; counts "negate".
  // rotate: Slot i takes the value of slot (i + offset) mod n; counts one rotation.
  //   @throws std::runtime_error (counting on) if the rotation keys cannot
  //           compose the offset; the values do not move then.
  NORVANTA_HE_CIPHERTEXT_OVERRIDES

  /// Multiplies every value by `scalar`; counts "multiplyPlainRaw".
  void multiplyScalar(long scalar) override;
  using AbstractCiphertext::multiplyScalar;

  /// Multiplies every value by i; counts "multiplyImaginaryUnit".
  void multiplyImaginaryUnit() override;

  void setScale(double scale) override { this->scale = scale; }
  double getScale() const override { return scale; }

  /// Adds rotations by rot1, 2 rot1, ... below rot2 (negated when `reverse`).
  /// @throws std::invalid_argument "Rotation offsets should be positive." if
  ///         rot1 or rot2 is below 1.
  void innerSum(int rot1, int rot2, bool reverse) override;
  using AbstractCiphertext::innerSum;

  /// Moves down the chain, then reports the values at the new chain index.
  /// @throws std::invalid_argument as TrackingCiphertext::setChainIndex does.
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;

  /// Multiplies every value by `factor`; counts nothing, the scale stays.
  void multiplyByChangingScale(double factor) override;

  /// Whether the ciphertext holds no values.
  bool isEmpty() const override { return rawVals.empty(); }

  /// Under the developer flag "mockupOverflowWarning", prints a warning for each
  /// value whose real or imaginary part lies outside [-2^power, 2^power]; power -1
  /// means the configuration's integer-part precision. Never throws for values.
  void checkOverflow(int power) const;

  /// The slot values.
  const std::vector<std::complex<long double>>& getRawValues() const { return rawVals; }

  /// Replaces the slot values.
  void setRawValues(std::vector<std::complex<long double>> values) { rawVals = std::move(values); }

  /// The simulator this ciphertext belongs to.
  const MockupContext& getMockupContext() const { return mockupContext; }

private:
  friend class MockupEncoder;

  const MockupCiphertext& checkedOperand(const AbstractCiphertext& other) const;
  const MockupPlaintext& checkedOperand(const AbstractPlaintext& other) const;
  const MockupPlaintext& compatiblePlain(const AbstractPlaintext& other,
                                         std::shared_ptr<AbstractPlaintext>& holder);
  void validateRescale() const;
  void report() const;

  std::vector<std::complex<long double>> rawVals;
  double scale = 1.0;
  const MockupContext& mockupContext;
};

} // namespace norvanta
