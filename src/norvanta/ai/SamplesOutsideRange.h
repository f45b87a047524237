#pragma once

#include <string>
#include <vector>

namespace norvanta {

class DoubleTensor;

/// The samples of a batch that take an approximated function's input out of the range
/// in which the approximation holds. The plain models report them: the encrypted run
/// computes the same wrong values there and cannot tell.
struct SamplesOutsideRange
{
  /// The values outside [-bound, bound]; NaN and infinities count as outside.
  int numValues = 0;
  /// All values looked at.
  int numTotalValues = 0;
  /// The largest magnitude among the values outside; NaN when one of them is NaN.
  double largest = 0;
  /// The size of the batch: the first dimension (1 for a scalar).
  int batchSize = 0;
  /// The samples, in increasing order, that hold at least one value outside.
  std::vector<int> samples;

  /// What such a sample does to the others under encryption: the approximation's value
  /// there outgrows what the ciphertext holds, which takes the precision of every slot.
  static constexpr const char* PACKED_SAMPLES_LOST =
      "under encryption every sample packed into the same ciphertexts as one of these is "
      "lost as well (CKKS shares its precision across the slots)";

  /// Looks at every value; the first dimension of values is the batch.
  static SamplesOutsideRange find(const DoubleTensor& values, double bound);

  bool empty() const { return numValues == 0; }
  /// "sample 3 of the batch of 128", "samples 3, 17 and 40 of the batch of 128"; past
  /// ten samples the first ten and "and <n> more"; "no sample of the batch of 128".
  std::string describeSamples() const;
};

} // namespace norvanta
