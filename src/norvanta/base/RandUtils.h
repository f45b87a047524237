#pragma once

#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace norvanta {

class DoubleTensor;

/// A seedable Mersenne Twister that may be shared between threads: every draw
/// and every fill holds the object's lock, so concurrent callers split one
/// generator's sequence between them.
class RandUtils
{
public:
  /// Seeds from std::random_device (not reproducible).
  RandUtils();

  /// Seeds with seed (its 32-bit two's-complement value).
  explicit RandUtils(int seed);

  RandUtils(const RandUtils&) = delete;
  RandUtils& operator=(const RandUtils&) = delete;

  /// Re-seeds, so the sequence restarts exactly as for a new RandUtils(seed).
  void setSeed(int seed);

  /// Does nothing; the generator keeps its state.
  void setSeedForTest(const std::string& name);

  /// One uniform draw from [min, max].
  /// @throws std::invalid_argument when min > max.
  int randInt(int min, int max);

  /// One uniform draw from [min, max).
  /// @throws std::invalid_argument unless min <= max (NaN included).
  double randDouble(double min, double max);

  /// Replaces every element, in index order, by a draw as randInt.
  /// @throws std::invalid_argument when min > max, before any draw.
  void fillRandIntVector(std::vector<int>& v, int min, int max);

  /// Replaces every element, in index order, by a draw as randDouble.
  /// @throws std::invalid_argument unless min <= max, before any draw.
  void fillRandDoubleVector(std::vector<double>& v, double min, double max);

  /// Fills t in storage order with uniform values in [min, max); each element is
  /// first left at 0 with probability sparseRate. Holds the lock for the whole fill,
  /// so a fixed seed reproduces the same tensor.
  /// @throws assert_error "sparseRate >= 0 && sparseRate <= 1" or "min <= max" before
  ///         any change.
  void initRandom(DoubleTensor& t, double min, double max, double sparseRate);

  /// initRandom(t, -0.5, 0.5, 0).
  void initRandom(DoubleTensor& t);

private:
  // A uniform double in [0, 1) from two 32-bit outputs; the caller holds the lock.
  double drawCanonical();

  std::mt19937 gen_;
  std::mutex mutex_;
};

} // namespace norvanta
