#pragma once

// Timing and the numpy reference runs shared by the benchmarks.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

namespace norvanta::bench {

// Available memory in GB, from /proc/meminfo (0 when unknown): heavy parts check it first.
inline double availableGb()
{
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  long kb;
  while (in >> key >> kb >> unit)
    if (key == "MemAvailable:")
      return static_cast<double>(kb) / (1024.0 * 1024.0);
  return 0;
}

// The peak resident memory of this process so far, in GB.
inline double peakMemoryGb()
{
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1048576.0;
}

// The CPU time of this process so far, user and system, over all its threads, in seconds:
// beside the wall time it shows how much work threads add by contending, which a
// machine loaded by other processes hides from the wall time.
inline double processCpuSeconds()
{
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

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

// The median wall time of one call of f over runs calls, each timed on its own, in
// seconds, after one untimed call. A median ignores the few calls that a busy machine
// or a page fault stretches, which a mean of few runs does not.
template <typename F>
double medianSeconds(F f, int runs = 21)
{
  f();
  std::vector<double> t(runs);
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    t[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
  return t[runs / 2];
}

// Medians of `runs` timed calls of ours() and of reference(), the two alternating so
// that a change in the machine's load reaches both sides alike; one untimed call of
// each first. Returns {ours, reference} in seconds.
template <typename A, typename B>
std::pair<double, double> alternatingMedianSeconds(A ours, B reference, int runs)
{
  auto timeOne = [](auto& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  ours();
  reference();
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(timeOne(ours));
    b.push_back(timeOne(reference));
  }
  std::nth_element(a.begin(), a.begin() + runs / 2, a.end());
  std::nth_element(b.begin(), b.begin() + runs / 2, b.end());
  return {a[runs / 2], b[runs / 2]};
}

// Times ours() against reference() alternately over `runs` calls and prints one
// line: `label`, both medians in microseconds under their names, and the ratio.
template <typename A, typename B>
void printAlternatingComparison(const std::string& label, const char* oursName, A ours,
                                const char* referenceName, B reference, int runs)
{
  const auto [a, b] = alternatingMedianSeconds(ours, reference, runs);
  std::printf("%s %s %10.1f us   %s %10.1f us   ratio %.3f\n", label.c_str(), oursName, a * 1e6,
              referenceName, b * 1e6, a / b);
}

// The seconds that the numpy reference script bench/<script> prints for args;
// -1 when Python or numpy is not available. env holds assignments for the script's
// environment, such as "OPENBLAS_NUM_THREADS=1".
inline double numpySeconds(const std::string& script, const std::string& args,
                           const std::string& env = "")
{
  const std::string src = NORVANTA_SOURCE_DIR;
  const std::string cmd = "PY=${NORVANTA_PYTHON:-$(bash '" + src +
                          "/scripts/find-python.sh' 2>/dev/null || echo python3)}; " + env +
                          " \"$PY\" '" + src + "/bench/" + script + "' " + args + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe)
    return -1;
  double t = -1;
  if (std::fscanf(pipe.get(), "%lf", &t) != 1)
    return -1;
  return t;
}

} // namespace norvanta::bench
