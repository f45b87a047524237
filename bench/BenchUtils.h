#pragma once

// Timing and the numpy reference runs shared by the benchmarks.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace norvanta::bench {

// The mean wall time of one call of f over reps calls, in seconds.
template <typename F>
double seconds(F f, int reps)
{
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i)
    f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

// As seconds(), after one untimed call that warms caches and allocations.
template <typename F>
double secondsAfterWarmUp(F f, int reps)
{
  f();
  return seconds(f, reps);
}

// The seconds that the numpy reference script bench/<script> prints for args;
// -1 when Python or numpy is not available.
inline double numpySeconds(const std::string& script, const std::string& args)
{
  const std::string src = NORVANTA_SOURCE_DIR;
  const std::string cmd = "PY=${NORVANTA_PYTHON:-$(bash '" + src +
                          "/scripts/find-python.sh' 2>/dev/null || echo python3)}; \"$PY\" '" +
                          src + "/bench/" + script + "' " + args + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe)
    return -1;
  double t = -1;
  if (std::fscanf(pipe.get(), "%lf", &t) != 1)
    return -1;
  return t;
}

} // namespace norvanta::bench
