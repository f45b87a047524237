#pragma once

#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace norvanta {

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

  /// The generator held by one caller while this object lives: the draws made through
  /// it are one unbroken run of the sequence, however many threads share the
  /// generator, so that a fill of many values from a fixed seed is reproducible.
  class Exclusive
  {
  public:
    explicit Exclusive(RandUtils& rand) : rand_(rand), lock_(rand.mutex_) {}

    /// A uniform double in [0, 1) from two 32-bit outputs, the first the low half, as
    /// std::generate_canonical<double, 64> combines them.
    double canonical();

  private:
    RandUtils& rand_;
    std::lock_guard<std::mutex> lock_;
  };

private:
  std::mt19937 gen_;
  std::mutex mutex_;
};

} // namespace norvanta
