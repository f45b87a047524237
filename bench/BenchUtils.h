#pragma once

// Timing and the numpy reference runs shared by the benchmarks.

#include "norvanta/base/MemoryBudget.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvanta::bench {

// Available memory in GB, as the library's memory budget reads it (0 when unknown):
// heavy parts check it first.
inline double availableGb()
{
  const AvailableMemory have = MemoryBudget::available();
  return have.known() ? static_cast<double>(have.bytes) / (1024.0 * 1024.0 * 1024.0) : 0;
}

// Whether the benchmark runs in its short mode: "--short" among its arguments (taken
// out of them, so that the others keep their places) or NORVANTA_BENCH_SHORT set to
// anything but 0, which the flag sets for the child processes a benchmark starts. The
// short mode runs the same code at its smallest sizes, on insecure rings where the real
// size takes gigabytes, with one repetition, on one OpenMP thread (a machine loaded by
// other tests stalls the many short parallel loops of small rings on several: OpenFHE's
// bootstrap at 512 slots took 13 minutes on eight threads at a load of 35, 6 s on one).
// OpenFHE takes its thread count from OMP_NUM_THREADS as it loads, so the program runs
// itself again with OMP_NUM_THREADS=1 where that is not set. The test command runs the
// short mode once, so that no benchmark rots; its figures say nothing of the real sizes.
inline bool shortMode(int& argc, char** argv)
{
  bool flag = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--short")
      flag = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  if (flag)
    setenv("NORVANTA_BENCH_SHORT", "1", 1);
  const char* v = std::getenv("NORVANTA_BENCH_SHORT");
  const bool quick = v != nullptr && *v != '\0' && std::string(v) != "0";
  if (!quick)
    return false;
  const char* threads = std::getenv("OMP_NUM_THREADS");
  if (threads == nullptr || std::string(threads) != "1") {
    setenv("OMP_NUM_THREADS", "1", 1);
    execv("/proc/self/exe", argv);
    // Where it cannot run itself again, our own loops still take one thread.
  }
  omp_set_num_threads(1);
  return true;
}

// Runs this program again as `self flag arg` in a child process, so that each part's
// peak memory is its own: the child's standard output (prefixed "failed=1 " when it did
// not exit with 0) and its peak resident memory in GB.
inline std::pair<std::string, double> runChild(const char* self, const char* flag,
                                               const std::string& arg)
{
  int fds[2];
  if (pipe(fds) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(self, self, flag, arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t k;
  while ((k = read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(k));
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    out = "failed=1 " + out;
  return {out, usage.ru_maxrss / 1048576.0};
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

// The wall time of one call of f, in seconds.
template <typename F>
double secondsOfOneCall(F& f)
{
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of `runs` samples of each side, the sides taking turns sample by sample
// so that a change in the machine's load reaches all alike. Each sampler times one
// call itself and returns its seconds (a side that times itself elsewhere, such as
// a numpy peer, reports its own figure); one untimed sample of each comes first.
inline std::vector<double> alternatingMedians(const std::vector<std::function<double()>>& sides,
                                              int runs)
{
  for (const auto& side : sides)
    side();
  std::vector<std::vector<double>> t(sides.size());
  for (int i = 0; i < runs; ++i)
    for (size_t s = 0; s < sides.size(); ++s)
      t[s].push_back(sides[s]());
  std::vector<double> medians;
  for (auto& v : t) {
    std::nth_element(v.begin(), v.begin() + runs / 2, v.end());
    medians.push_back(v[runs / 2]);
  }
  return medians;
}

// Medians of `runs` timed calls of ours() and of reference(), the two alternating so
// that a change in the machine's load reaches both sides alike; one untimed call of
// each first. Returns {ours, reference} in seconds.
template <typename A, typename B>
std::pair<double, double> alternatingMedianSeconds(A ours, B reference, int runs)
{
  const std::vector<double> m = alternatingMedians(
      {[&] { return secondsOfOneCall(ours); }, [&] { return secondsOfOneCall(reference); }}, runs);
  return {m[0], m[1]};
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

// A tile tensor operation against the same work done tile by tile, printed under
// "<backend> <name>" padded to the widths given, so that the lines of a run align.
struct RawTileComparison
{
  int backendWidth;
  int nameWidth;

  void operator()(const char* backend, const char* name, int reps, const std::function<void()>& ours,
                  const std::function<void()>& raw) const
  {
    char label[64];
    std::snprintf(label, sizeof label, "%-*s %-*s", backendWidth, backend, nameWidth, name);
    printAlternatingComparison(label, "tile tensor", ours, "raw tiles", raw, reps);
  }
};

// The path of a fixture of the network tests (tests/ai/nn/data/).
inline std::string networkTestDataPath(const std::string& file)
{
  return std::string(NORVANTA_SOURCE_DIR) + "/tests/ai/nn/data/" + file;
}

// The rows of a CSV fixture of the network tests, as numbers.
inline std::vector<std::vector<double>> readNetworkTestRows(const std::string& file)
{
  std::ifstream in(networkTestDataPath(file));
  if (!in)
    throw std::runtime_error("Cannot open " + networkTestDataPath(file));
  std::vector<std::vector<double>> rows;
  std::string line, cell;
  while (std::getline(in, line)) {
    rows.emplace_back();
    std::stringstream s(line);
    while (std::getline(s, cell, ','))
      rows.back().push_back(std::stod(cell));
  }
  return rows;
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

// A numpy reference that runs beside the benchmark in a Python process of its own and
// times one call whenever asked, so that it alternates with our side sample by sample.
// bench/<script> prepares its operation from args, prints "ready", then answers each
// line it reads with the seconds of one call (bench/numpy_peer.py). When Python or
// numpy is missing the peer is unavailable and says so.
class NumpyPeer
{
public:
  // env holds assignments for the script's environment, such as "OPENBLAS_NUM_THREADS=1".
  NumpyPeer(const std::string& script, const std::string& args, const std::string& env = "")
  {
    const std::string src = NORVANTA_SOURCE_DIR;
    const std::string cmd = "PY=${NORVANTA_PYTHON:-$(bash '" + src +
                            "/scripts/find-python.sh' 2>/dev/null || echo python3)}; " + env +
                            " exec \"$PY\" '" + src + "/bench/" + script + "' " + args +
                            " 2>/dev/null";
    // Close-on-exec, so that a second peer does not hold this one's input open.
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0)
      return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[0]);
      close(toChild[1]);
      close(fromChild[0]);
      close(fromChild[1]);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    if (pid_ < 0) {
      close(toChild[1]);
      close(fromChild[0]);
      return;
    }
    // A peer that died must not kill the benchmark when it writes to it.
    std::signal(SIGPIPE, SIG_IGN);
    in_ = fdopen(fromChild[0], "r");
    out_ = fdopen(toChild[1], "w");
    char line[64] = {};
    ready_ = in_ && out_ && std::fgets(line, sizeof line, in_) &&
             std::string(line).rfind("ready", 0) == 0;
  }
  ~NumpyPeer()
  {
    if (out_)
      std::fclose(out_);
    if (in_)
      std::fclose(in_);
    if (pid_ > 0)
      waitpid(pid_, nullptr, 0);
  }
  NumpyPeer(const NumpyPeer&) = delete;
  NumpyPeer& operator=(const NumpyPeer&) = delete;

  bool available() const { return ready_; }

  // The seconds of one call, timed by the peer; -1 once the peer is gone.
  double sample()
  {
    double t = -1;
    if (!ready_ || std::fputs("run\n", out_) < 0 || std::fflush(out_) != 0 ||
        std::fscanf(in_, "%lf", &t) != 1)
      ready_ = false;
    return ready_ ? t : -1;
  }

private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  bool ready_ = false;
};

} // namespace norvanta::bench
