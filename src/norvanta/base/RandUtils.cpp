/*
 * Draws uniform ints and doubles from one Mersenne Twister guarded by a mutex. The range is
 * checked before the lock is taken, so a bad range throws without advancing the sequence.
 * Exclusive holds the same mutex for its whole life, which is why canonical() reads the generator
 * without locking.
 */
#include "norvanta/base/RandUtils.h"

#include <cmath>
#include <stdexcept>

namespace norvanta {

namespace {

void checkIntRange(int min, int max)
{
  if (min > max)
    throw std::invalid_argument("Random int range is empty: min " + std::to_string(min) +
                                " exceeds max " + std::to_string(max));
}

void checkDoubleRange(double min, double max)
{
  // Negated because comparisons with NaN are false: a test for min > max would let NaN through.
  if (!(min <= max))
    throw std::invalid_argument("Random double range is invalid: min " + std::to_string(min) +
                                ", max " + std::to_string(max));
}

uint32_t deviceSeed()
{
  std::random_device device("default");
  return device();
}

} // namespace

RandUtils::RandUtils() : gen_(deviceSeed()) {}

RandUtils::RandUtils(int seed) : gen_(static_cast<uint32_t>(seed)) {}

void RandUtils::setSeed(int seed)
{
  std::lock_guard<std::mutex> lock(mutex_);
  gen_.seed(static_cast<uint32_t>(seed));
}

void RandUtils::setSeedForTest(const std::string&) {}

int RandUtils::randInt(int min, int max)
{
  checkIntRange(min, max);
  std::lock_guard<std::mutex> lock(mutex_);
  return std::uniform_int_distribution<int>(min, max)(gen_);
}

double RandUtils::randDouble(double min, double max)
{
  checkDoubleRange(min, max);
  std::lock_guard<std::mutex> lock(mutex_);
  return std::uniform_real_distribution<double>(min, max)(gen_);
}

void RandUtils::fillRandIntVector(std::vector<int>& v, int min, int max)
{
  checkIntRange(min, max);
  std::lock_guard<std::mutex> lock(mutex_);
  std::uniform_int_distribution<int> dist(min, max);
  for (int& x : v)
    x = dist(gen_);
}

void RandUtils::fillRandDoubleVector(std::vector<double>& v, double min, double max)
{
  checkDoubleRange(min, max);
  std::lock_guard<std::mutex> lock(mutex_);
  std::uniform_real_distribution<double> dist(min, max);
  for (double& x : v)
    x = dist(gen_);
}

// The mutex is not recursive, so a thread that holds an Exclusive must not call randInt(),
// setSeed() or the fills on the same object.
double RandUtils::Exclusive::canonical()
{
  // Two statements fix which output is the low half; within one expression the order of the calls
  // would be open.
  const double first = static_cast<double>(rand_.gen_());
  const double second = static_cast<double>(rand_.gen_());
  double u = (first + second * 4294967296.0) * (1.0 / 18446744073709551616.0);
  // Two outputs of 4294967295 add up to 2^64 - 1, which rounds to 2^64 as a double and makes u
  // 1.0; the largest double below 1 keeps the range half open.
  if (u >= 1.0)
    u = std::nextafter(1.0, 0.0);
  return u;
}

} // namespace norvanta
