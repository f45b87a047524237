#pragma once

// The per-operation measurements that the backends' measure programs write for the
// optimiser, and the JSON form of the measures map.

#include "BenchUtils.h"

#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/FeasibleDepths.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/MeasuresCalibration.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/OmpSerialGuard.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <streambuf>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <ctime>
#include <vector>

namespace norvanta::bench {

using Measures = std::map<std::string, int64_t>;

inline int64_t micros(double seconds) { return std::llround(seconds * 1e6); }

// The size a tile takes: the larger of its saved form and its estimate of the memory
// it holds (a plaintext may save its values and hold an encoding several times larger).
inline int64_t tileBytes(int64_t savedBytes, int64_t estimatedBytes)
{
  return std::max(savedBytes, estimatedBytes);
}

// Records the sizes of a ciphertext and a plaintext tile of `he` at every chain index.
inline void measureTileSizes(const HeContext& he, int slots, Measures& out)
{
  auto enc = he.getEncoder();
  std::vector<double> v(static_cast<size_t>(slots), 0.25);
  for (int ci = he.getTopChainIndex(); ci >= 0; --ci) {
    auto p = he.createAbstractPlain();
    auto a = he.createAbstractCipher();
    enc->encode(*p, v, ci);
    enc->encrypt(*a, *p);
    std::stringstream cs, ps;
    a->save(cs);
    p->save(ps);
    out[RunStats::getSizeKey(RunStats::OBJ_CTILE, ci, slots)] =
        tileBytes(static_cast<int64_t>(cs.str().size()), a->getEstimatedMemoryUsageBytes());
    out[RunStats::getSizeKey(RunStats::OBJ_PTILE, ci, slots)] =
        tileBytes(static_cast<int64_t>(ps.str().size()), p->getEstimatedMemoryUsageBytes());
  }
}

// A figure of /proc/self/status ("VmRSS:", "VmHWM:") in bytes; -1 when missing.
inline int64_t statusBytes(const std::string& key)
{
  std::ifstream in("/proc/self/status");
  std::string word;
  while (in >> word)
    if (word == key) {
      int64_t kb = -1;
      in >> kb;
      return kb * 1024;
    }
  return -1;
}

// Starts the process's resident high-water mark anew from what it holds now (Linux's
// clear_refs; where it cannot be written the mark stays and figures taken against it
// come out low).
inline void restartResidentPeak()
{
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The memory one thread holds while it computes on `he` beside the tiles it computes
// on: its evaluator and buffers and the temporaries of products and rotations, as the
// resident peak shows them while `threads` threads each square a copy of a top-level
// ciphertext four times and rotate it, per thread. The optimiser adds it once per
// thread to a run's peak.
inline int64_t measureThreadWorkspace(const HeContext& he, int slots, int threads)
{
  auto enc = he.getEncoder();
  std::vector<double> v(static_cast<size_t>(slots), 0.25);
  auto p = he.createAbstractPlain();
  auto x = he.createAbstractCipher();
  enc->encode(*p, v, he.getTopChainIndex());
  enc->encrypt(*x, *p);
  const int steps = std::min(4, he.getTopChainIndex());
  restartResidentPeak();
  const int64_t before = statusBytes("VmRSS:");
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      auto a = x->doClone();
      for (int k = 0; k < steps; ++k) {
        auto b = a->doClone();
        b->multiplyRaw(*a);
        b->relinearize();
        b->rescale();
        a = b;
      }
      a->rotate(1);
    });
  for (std::thread& w : workers)
    w.join();
  return std::max<int64_t>(0, (statusBytes("VmHWM:") - before) / threads);
}

// The process's CPU time so far, over all its threads, in seconds.
inline double processCpuNow()
{
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU time of one call of f, over all the process's threads: what the optimiser
// prices, and what another process on the machine does not stretch as it stretches the
// wall time. After an untimed call, the median of three calls; a call of a second or
// more, which no warm-up shortens, is timed twice with the first call one of them, and
// the lesser taken. Idle OpenMP threads must sleep (OMP_WAIT_POLICY=passive): a
// spinning thread's CPU time is no work of the call.
template <typename F>
double cpuSecondsPerCall(F f)
{
  double t0 = processCpuNow();
  f();
  const double first = processCpuNow() - t0;
  if (first >= 1) {
    t0 = processCpuNow();
    f();
    return std::min(first, processCpuNow() - t0);
  }
  const int runs = 3;
  std::vector<double> t(static_cast<size_t>(runs));
  for (double& v : t) {
    t0 = processCpuNow();
    f();
    v = processCpuNow() - t0;
  }
  std::sort(t.begin(), t.end());
  return t[static_cast<size_t>(runs / 2)];
}

// Times every operation of a ciphertext tile of `he` (of `slots` slots, the number the
// keys name) at the chain indexes from `lowest` to `highest` (-1: the top), in CPU time
// (cpuSecondsPerCall), and records the sizes of a ciphertext and a plaintext tile there
// (measureTileSizes). Products are timed at chain index 0 only when productsAtZero is
// set (a backend may refuse them there, with no prime left to rescale).
inline void measureTileOperations(const HeContext& he, int slots, Measures& out,
                                  bool productsAtZero, int lowest = 0, int highest = -1)
{
  auto enc = he.getEncoder();
  std::vector<double> v(static_cast<size_t>(slots));
  for (int i = 0; i < slots; ++i)
    v[static_cast<size_t>(i)] = std::sin(0.1 * i) * 0.5;
  auto time = [&](RunStats::OperationType op, int ci, double s) {
    out[RunStats::getTimeKey(op, ci, slots, DEVICE_CPU)] = std::max<int64_t>(1, micros(s));
  };
  auto size = [&](RunStats::ObjectType t, int ci, int64_t bytes) {
    out[RunStats::getSizeKey(t, ci, slots)] = bytes;
  };

  for (int ci = highest < 0 ? he.getTopChainIndex() : highest; ci >= lowest; --ci) {
    auto p = he.createAbstractPlain();
    auto a = he.createAbstractCipher();
    auto b = he.createAbstractCipher();
    time(RunStats::ENCODE, ci, cpuSecondsPerCall([&] { enc->encode(*p, v, ci); }));
    time(RunStats::ENCRYPT, ci, cpuSecondsPerCall([&] { enc->encrypt(*a, *p); }));
    enc->encrypt(*b, *p);
    time(RunStats::DECRYPT, ci, cpuSecondsPerCall([&] { enc->decrypt(*p, *a); }));
    time(RunStats::DECODE_DOUBLE, ci, cpuSecondsPerCall([&] { enc->decodeDouble(*p); }));
    enc->encode(*p, v, ci);
    const double copy = cpuSecondsPerCall([&] { a->doClone(); });
    time(RunStats::C_COPY, ci, copy);
    auto c = a->doClone();
    time(RunStats::ADD_RAW, ci, cpuSecondsPerCall([&] { c->addRaw(*b); }));
    time(RunStats::SUB_RAW, ci, cpuSecondsPerCall([&] { c->subRaw(*b); }));
    time(RunStats::ADD_PLAIN_RAW, ci, cpuSecondsPerCall([&] { c->addPlainRaw(*p); }));
    time(RunStats::SUB_PLAIN_RAW, ci, cpuSecondsPerCall([&] { c->subPlainRaw(*p); }));
    time(RunStats::NEGATE, ci, cpuSecondsPerCall([&] { c->negate(); }));
    time(RunStats::ROTATE, ci, cpuSecondsPerCall([&] { c->rotate(1); }));
    if (ci >= 1 || productsAtZero) {
      // Each raw product starts from a fresh copy, so its scale stays in range; the
      // copy's own time is taken off (a product's, of three polynomials, takes half as
      // long again).
      const auto less = [](double t, double by) { return std::max(t - by, t / 10); };
      time(RunStats::MULTIPLY_RAW, ci, less(cpuSecondsPerCall([&] {
                                               auto d = a->doClone();
                                               d->multiplyRaw(*b);
                                             }),
                                             copy));
      time(RunStats::SQUARE_RAW, ci, less(cpuSecondsPerCall([&] {
                                             auto d = a->doClone();
                                             d->squareRaw();
                                           }),
                                           copy));
      time(RunStats::MULTIPLY_PLAIN_RAW, ci, less(cpuSecondsPerCall([&] {
                                                     auto d = a->doClone();
                                                     d->multiplyPlainRaw(*p);
                                                   }),
                                                   copy));
      auto prod = a->doClone();
      prod->multiplyRaw(*b);
      const double copy3 = 1.5 * copy;
      time(RunStats::RELINEARIZE, ci, less(cpuSecondsPerCall([&] {
                                              auto d = prod->doClone();
                                              d->relinearize();
                                            }),
                                            copy3));
    }
    if (ci >= 1) {
      auto base = a->doClone();
      base->multiplyPlainRaw(*p);
      time(RunStats::RESCALE_RAW, ci, std::max(cpuSecondsPerCall([&] {
                                                 auto d = base->doClone();
                                                 d->rescaleRaw();
                                               }) - copy,
                                               copy / 10));
    }
    std::stringstream cs, ps;
    time(RunStats::C_SAVE, ci, cpuSecondsPerCall([&] {
           cs.str("");
           a->save(cs);
         }));
    size(RunStats::OBJ_CTILE, ci,
         tileBytes(static_cast<int64_t>(cs.str().size()), a->getEstimatedMemoryUsageBytes()));
    time(RunStats::C_LOAD, ci, cpuSecondsPerCall([&] {
           std::istringstream in(cs.str());
           c->load(in);
         }));
    time(RunStats::P_SAVE, ci, cpuSecondsPerCall([&] {
           ps.str("");
           p->save(ps);
         }));
    size(RunStats::OBJ_PTILE, ci,
         tileBytes(static_cast<int64_t>(ps.str().size()), p->getEstimatedMemoryUsageBytes()));
    time(RunStats::P_LOAD, ci, cpuSecondsPerCall([&] {
           std::istringstream in(ps.str());
           p->load(in);
         }));
  }
}

// The measures of a file that writeMeasures wrote, for a run that adds to them.
// @throws std::runtime_error if the file cannot be read or holds no measures map.
inline Measures readMeasures(const char* path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error(std::string("cannot read the measures file ") + path);
  JsonWrapper jw;
  jw.load(in);
  return jw.getAsIntMap();
}

// Writes the measures as a JSON object, one key a line in key order, to the file
// `path`, or to standard output when path is null. Returns the program's exit code.
inline int writeMeasures(const Measures& measures, const char* path)
{
  std::ostringstream json;
  json << "{\n";
  size_t i = 0;
  for (const auto& [key, value] : measures)
    json << "  \"" << key << "\": " << value << (++i < measures.size() ? ",\n" : "\n");
  json << "}\n";
  if (path) {
    std::ofstream f(path);
    f << json.str();
    if (!f)
      return 1;
  } else {
    std::cout << json.str();
  }
  return 0;
}

// Whether `key` is a bootstrap's measure: its time, or the size of a bootstrappable
// context or of its rotation key.
inline bool isBootstrapMeasure(const std::string& key)
{
  return key.rfind("time.bootstrap", 0) == 0 || key.rfind("size.contextBs", 0) == 0 ||
         key.rfind("size.rotationKeyBs", 0) == 0;
}

// The bootstrap measures of `from`, to keep in a run that measures everything else.
inline Measures bootstrapMeasures(const Measures& from)
{
  Measures res;
  for (const auto& [key, value] : from)
    if (isBootstrapMeasure(key))
      res[key] = value;
  return res;
}

// `req` with the keys a measured context holds: one rotation key (by 1) and no
// conjugation key, so that a rotation key's size is what saving it adds.
inline HeConfigRequirement withOneRotation(HeConfigRequirement req)
{
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1});
  return req;
}

// An output stream that counts what is written to it and keeps none of it: the saved
// size of a context whose keys take gigabytes, without a second copy of them.
class CountingStream : public std::ostream
{
public:
  CountingStream() : std::ostream(&buffer) {}
  int64_t count() const { return buffer.count; }

private:
  struct Buffer : std::streambuf
  {
    int64_t count = 0;
    int overflow(int c) override
    {
      if (c != traits_type::eof())
        ++count;
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
      count += n;
      return n;
    }
  };
  Buffer buffer;
};

// The saved size of a context made by withOneRotation without its rotation key, and
// the size that key adds. A backend that saves its rotation keys all or none (it
// refuses the subset, or saves them all the same) gives the first from the same context
// made without them.
inline std::pair<int64_t, int64_t> savedContextSizes(const HeContext& he)
{
  PublicFunctions none = he.getPublicFunctions();
  none.setRotationSteps({});
  none.setRotate(NO_ROTATIONS);
  CountingStream all;
  he.save(all);
  int64_t bare = -1;
  try {
    CountingStream without;
    he.save(without, none);
    // No key takes a few bytes: these are the flags that name the keys.
    if (all.count() - without.count() >= 64)
      bare = without.count();
  } catch (const std::invalid_argument&) {
  }
  if (bare < 0) {
    HeConfigRequirement r = he.getHeConfigRequirement();
    r.publicFunctions = none;
    CountingStream without;
    HeContext::create(he.getContextFileHeaderCode(), r)->save(without);
    bare = without.count();
  }
  return {bare, all.count() - bare};
}

// The deepest depth of a feasible requirement of these slots, precisions and security
// level; -1 when none is.
inline int deepestWith(const HeContext& probe, int slots, int fractional, int integer, int level)
{
  const auto feasible = [&](int depth) {
    return FeasibleDepths::feasible(
        probe, level == 0 ? HeConfigRequirement::insecure(slots, depth, fractional, integer)
                          : HeConfigRequirement(slots, depth, fractional, integer, level));
  };
  if (!feasible(0))
    return -1;
  int lo = 0, hi = 101;
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    (feasible(mid) ? lo : hi) = mid;
  }
  return lo;
}

// What a backend's measure program tells the common part about its backend.
struct BackendMeasures
{
  // The registry name ("SEAL_CKKS", ...).
  std::string name;
  // Whether products are timed at chain index 0 (a backend may refuse them there).
  bool productsAtZero = true;
  // Whether the sizes of a context and a rotation key at a depth are taken at the two
  // smallest slot counts and carried to the others by their ring degree (they are the
  // same objects with longer polynomials, and their sizes follow the number of primes,
  // not their bits): where a deep context's keys take gigabytes at the largest rings.
  // The measures already held at the two smallest slot counts serve. Otherwise each
  // depth's context is made at its slot count.
  bool sizesFromSmallRings = false;
  // Called with each context the times are measured on, before them, and the chain
  // indexes it measures, to add what the backend measures beside the tile operations.
  std::function<void(const HeContext& he, int slots, int lowest, int highest, Measures& out)>
      extra;
  // Called with each context made for its sizes (not those of the small rings).
  std::function<void(const HeContext& he, int slots, Measures& out)> sized;
};

// A context measureChains times the operations on, and the chain indexes it times there.
struct TimedChain
{
  HeConfigRequirement requirement;
  int lowest;
  int highest;
};

// The contexts measureChains times at `slots` slots: the deepest of the run
// requirements' default precisions at 128-bit security (else of the precisions the
// backend offers there) from chain index 0, and above it the deepest of all; none when
// no requirement is feasible there.
inline std::vector<TimedChain> timedChains(const HeContext& probe, int slots)
{
  const HeRunRequirements defaults;
  const int f = defaults.getFractionalPartPrecision(), i = defaults.getIntegerPartPrecision();
  const int deepest = FeasibleDepths::deepest(probe, slots);
  if (deepest < 0)
    return {};
  // The deepest chain of the default precisions at 128 bits, else of any at 128 bits
  // (a backend of fixed parameter sets may offer other precisions only).
  int typicalTop = deepestWith(probe, slots, f, i, 128);
  if (typicalTop < 0)
    typicalTop = FeasibleDepths::deepest(probe, slots, 128);
  std::vector<TimedChain> res;
  if (typicalTop >= 0)
    res.push_back({*FeasibleDepths::typical(probe, slots, typicalTop, f, i), 0, typicalTop});
  if (deepest > typicalTop)
    res.push_back({*FeasibleDepths::typical(probe, slots, deepest, f, i), typicalTop + 1, deepest});
  return res;
}

// Measures a backend at `slots` slots over every chain index it offers there (the
// deepest chain of any security level and precision, FeasibleDepths): the tile
// operations' times and the tiles' sizes on the contexts of timedChains; and the sizes of
// a context and a rotation key at every depth, each made for the requirement a user is
// likely to make (FeasibleDepths::typical).
inline void measureChains(const BackendMeasures& b, int slots, Measures& out)
{
  const HeRunRequirements defaults;
  const int f = defaults.getFractionalPartPrecision(), i = defaults.getIntegerPartPrecision();
  const std::shared_ptr<HeContext> probe = HeContext::getRegisteredHeContext(b.name);
  const int deepest = FeasibleDepths::deepest(*probe, slots);
  const std::vector<TimedChain> chains = timedChains(*probe, slots);
  if (chains.empty()) {
    std::fprintf(stderr, "  %d slots: no feasible requirement\n", slots);
    return;
  }
  std::fprintf(stderr, "  %d slots: chain indexes up to %d\n", slots, deepest);
  std::map<int, std::pair<int64_t, int64_t>> measuredSizes;
  for (const TimedChain& chain : chains) {
    const HeConfigRequirement& req = chain.requirement;
    auto he = HeContext::create(b.name, withOneRotation(req));
    std::fprintf(stderr, "    times at chain indexes %d to %d (security %d, %d+%d bits)\n",
                 chain.lowest, chain.highest, req.securityLevel, req.integerPartPrecision,
                 req.fractionalPartPrecision);
    const double t0 = processCpuNow();
    // First, while the heap holds no memory the timings freed.
    if (b.extra)
      b.extra(*he, slots, chain.lowest, chain.highest, out);
    measureTileOperations(*he, slots, out, b.productsAtZero, chain.lowest, chain.highest);
    measuredSizes[he->getTopChainIndex()] = savedContextSizes(*he);
    std::fprintf(stderr, "    %.0f s of CPU time\n", processCpuNow() - t0);
  }

  const double t0 = processCpuNow();
  // Small rings' contexts by (depth, fractional, integer precision, slots).
  static std::map<std::tuple<int, int, int, int>, std::pair<int64_t, int64_t>> small;
  const int s1 = probe->getMinSupportedNumSlots(), s2 = 2 * s1;
  for (int d = 0; d <= deepest; ++d) {
    const std::optional<HeConfigRequirement> r = FeasibleDepths::typical(*probe, slots, d, f, i);
    if (!r)
      continue;
    std::pair<int64_t, int64_t> sizes;
    if (b.sizesFromSmallRings) {
      std::pair<int64_t, int64_t> at[2];
      for (int k = 0; k < 2; ++k) {
        const int s = k == 0 ? s1 : s2;
        const auto key = std::make_tuple(d, r->fractionalPartPrecision, r->integerPartPrecision, s);
        auto it = small.find(key);
        // The small rings' own sizes, measured the same way, where the measures hold them.
        const auto held = out.find(RunStats::getSizeKey(RunStats::OBJ_CONTEXT, d, s));
        const auto heldKey = out.find(RunStats::getSizeKey(RunStats::OBJ_ROTATION_KEY, d, s));
        if (it == small.end() && held != out.end() && heldKey != out.end() && s != slots)
          it = small.emplace(key, std::make_pair(held->second, heldKey->second)).first;
        if (it == small.end()) {
          auto he = HeContext::create(b.name, withOneRotation(HeConfigRequirement::insecure(
                                                  s, d, r->fractionalPartPrecision,
                                                  r->integerPartPrecision)));
          it = small.emplace(key, savedContextSizes(*he)).first;
        }
        at[k] = it->second;
      }
      const auto carry = [&](int64_t a1, int64_t a2) {
        return a1 + (a2 - a1) * (slots - s1) / (s2 - s1);
      };
      sizes = {carry(at[0].first, at[1].first), carry(at[0].second, at[1].second)};
      auto built = measuredSizes.find(d);
      if (built != measuredSizes.end() && built->second != sizes)
        std::fprintf(stderr,
                     "    depth %d: the sizes carried from the small rings (%lld, %lld) differ "
                     "from those of the context made (%lld, %lld); the latter are kept\n",
                     d, static_cast<long long>(sizes.first), static_cast<long long>(sizes.second),
                     static_cast<long long>(built->second.first),
                     static_cast<long long>(built->second.second));
      if (built != measuredSizes.end())
        sizes = built->second;
    } else {
      auto he = HeContext::create(b.name, withOneRotation(*r));
      sizes = savedContextSizes(*he);
      if (b.sized)
        b.sized(*he, slots, out);
    }
    out[RunStats::getSizeKey(RunStats::OBJ_CONTEXT, d, slots)] = sizes.first;
    out[RunStats::getSizeKey(RunStats::OBJ_ROTATION_KEY, d, slots)] = sizes.second;
  }
  std::fprintf(stderr, "    sizes at depths 0 to %d: %.0f s of CPU time\n", deepest,
               processCpuNow() - t0);
}

// Measures the reference of `backend` at `slots` slots (MeasuresCalibration) at the speed
// the times in `out` were measured at, and writes it into `out`. The reference operations
// on the reference context and the same operations on the context the table timed, at
// its chain indexes 1 to 4 (those of them it timed), take turns sample by sample, `runs`
// samples each, on one thread, so that whatever load the machine carries reaches both
// sides alike; each reference time is then scaled by the table's times of its operations
// there (MeasuresCalibration::tableOperations) over their times now, summed over the
// chain indexes, so that no single figure of the table sets it. So the reference states
// the speed of the machine and the moment the table was measured at, whether that was
// minutes or months ago.
inline void measureReference(const std::string& backend, int slots, Measures& out, int runs = 15)
{
  using Calibration = MeasuresCalibration;
  const std::shared_ptr<HeContext> probe = HeContext::getRegisteredHeContext(backend);
  // The chain that times the most of chain indexes 1 to 4 (the lowest first).
  const TimedChain* chain = nullptr;
  int lowest = 0, highest = -1;
  const std::vector<TimedChain> chains = timedChains(*probe, slots);
  for (const TimedChain& c : chains) {
    const int lo = std::max(1, c.lowest), hi = std::min(4, c.highest);
    if (hi - lo > highest - lowest) {
      chain = &c;
      lowest = lo;
      highest = hi;
    }
  }
  if (chain == nullptr) {
    std::fprintf(stderr, "  %d slots: no chain index from 1 to 4 timed, no reference\n", slots);
    return;
  }
  // The table's times, read before anything is timed.
  const int n = Calibration::NUM_OPERATIONS;
  std::vector<double> table(static_cast<size_t>(n), 0);
  for (int op = 0; op < n; ++op)
    for (int c = lowest; c <= highest; ++c)
      for (heop::Counter k : Calibration::tableOperations(Calibration::Operation(op))) {
        const auto it = out.find(RunStats::getTimeKey(k, c, slots, DEVICE_CPU));
        if (it == out.end() || it->second <= 0) {
          std::fprintf(stderr, "  %d slots: the table holds no %s at chain index %d, no "
                               "reference\n",
                       slots, heop::counterText(k), c);
          return;
        }
        table[static_cast<size_t>(op)] += static_cast<double>(it->second) * 1e-6;
      }
  OmpSerialGuard oneThread;
  const auto ref = HeContext::create(backend, Calibration::referenceRequirement(slots));
  const auto timed = HeContext::create(backend, withOneRotation(chain->requirement));
  Calibration::Operations r(*ref, ref->getTopChainIndex());
  std::vector<std::unique_ptr<Calibration::Operations>> t;
  for (int c = lowest; c <= highest; ++c)
    t.push_back(std::make_unique<Calibration::Operations>(*timed, c));
  // Per operation: the reference, then the table's at each chain index.
  std::vector<std::function<double()>> sides;
  for (int op = 0; op < n; ++op) {
    const auto o = Calibration::Operation(op);
    sides.push_back([&r, o] { return r.sample(o); });
    for (auto& ops : t)
      sides.push_back([&ops, o] { return ops->sample(o); });
  }
  const std::vector<double> m = alternatingMedians(sides, runs);
  const size_t width = t.size() + 1;
  for (int op = 0; op < n; ++op) {
    const auto o = Calibration::Operation(op);
    const double here = m[static_cast<size_t>(op) * width];
    double theirs = 0;
    for (size_t k = 1; k < width; ++k)
      theirs += m[static_cast<size_t>(op) * width + k];
    const double then = table[static_cast<size_t>(op)];
    out[Calibration::referenceKey(o, slots)] =
        std::max<int64_t>(1, std::llround(here * then / theirs * 1e9));
    std::fprintf(stderr,
                 "  %d slots, reference %-19s %9.1f us; the table's operations at chain indexes "
                 "%d to %d %9.1f us now, %9.1f us in the table: %9.1f us at the table's speed\n",
                 slots, Calibration::operationName(o), here * 1e6, lowest, highest, theirs * 1e6,
                 then * 1e6, here * then / theirs * 1e6);
  }
}

// The reference operations of `backend` on its reference contexts of every slot count of
// `slots`, on one thread, all counts and operations taking turns sample by sample so that
// all are timed at the same moments: the medians of `runs` samples, in seconds, by
// operation and slot count.
inline std::map<std::pair<int, int>, double> referenceAtOneMoment(const std::string& backend,
                                                                  const std::vector<int>& slots,
                                                                  int runs)
{
  using Calibration = MeasuresCalibration;
  OmpSerialGuard oneThread;
  std::vector<std::shared_ptr<HeContext>> contexts;
  std::vector<std::unique_ptr<Calibration::Operations>> ops;
  for (int s : slots) {
    contexts.push_back(HeContext::create(backend, Calibration::referenceRequirement(s)));
    ops.push_back(std::make_unique<Calibration::Operations>(*contexts.back(),
                                                            contexts.back()->getTopChainIndex()));
  }
  std::vector<std::function<double()>> sides;
  std::vector<std::pair<int, int>> keys;
  for (size_t k = 0; k < slots.size(); ++k)
    for (int op = 0; op < Calibration::NUM_OPERATIONS; ++op) {
      const auto o = Calibration::Operation(op);
      Calibration::Operations* p = ops[k].get();
      sides.push_back([p, o] { return p->sample(o); });
      keys.emplace_back(op, slots[k]);
    }
  const std::vector<double> m = alternatingMedians(sides, runs);
  std::map<std::pair<int, int>, double> res;
  for (size_t i = 0; i < keys.size(); ++i)
    res[keys[i]] = m[i];
  return res;
}

// Gives the references in `out` (measureReference's, one slot count at a time) one shape
// and one level: the shape of this machine's times at one moment over every slot count
// that holds a reference (referenceAtOneMoment), and the level of the table over all of
// them, weighted by the cost of each count's operations (the sum of the references over
// the sum of the times at that moment). Each slot count's own reference states the speed
// of its part of the table, measured minutes apart from the others' on a machine whose
// load changes: compile times the smallest counts alone, and their own parts of the table
// would set its scale for all. So leveled, the reference at every count states the
// table's speed where the costly operations of the large rings weigh most, and its shape
// is that of one machine at one moment, as compile's times are. The spread of the parts
// (each count's own reference over the leveled one) is printed.
inline void levelReferences(const std::string& backend, Measures& out, int runs = 9)
{
  using Calibration = MeasuresCalibration;
  std::vector<int> slots;
  for (int s = 1; s <= (1 << 20); s *= 2) {
    bool all = true;
    for (int op = 0; op < Calibration::NUM_OPERATIONS; ++op)
      all = all && out.count(Calibration::referenceKey(Calibration::Operation(op), s)) != 0;
    if (all)
      slots.push_back(s);
  }
  if (slots.empty())
    return;
  const std::map<std::pair<int, int>, double> now = referenceAtOneMoment(backend, slots, runs);
  double held = 0, timed = 0;
  for (const auto& [at, seconds] : now) {
    held += static_cast<double>(
        out.at(Calibration::referenceKey(Calibration::Operation(at.first), at.second)));
    timed += seconds * 1e9;
  }
  const double level = held / timed;
  for (int s : slots) {
    double own = 0, leveled = 0, sum = 0;
    for (int op = 0; op < Calibration::NUM_OPERATIONS; ++op) {
      const std::string key = Calibration::referenceKey(Calibration::Operation(op), s);
      own += static_cast<double>(out.at(key));
      out[key] = std::max<int64_t>(1, std::llround(now.at({op, s}) * 1e9 * level));
      leveled += static_cast<double>(out[key]);
      sum += now.at({op, s});
    }
    std::fprintf(stderr, "  %d slots: the six operations %.1f us now; its own reference %.2f "
                         "times the leveled one\n",
                 s, sum * 1e6, own / leveled);
  }
}

// Today as yyyymmdd, the form of MeasuresCalibration::DATE_KEY.
inline int64_t today()
{
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  return (t.tm_year + 1900) * 10000LL + (t.tm_mon + 1) * 100 + t.tm_mday;
}

// The slot counts NORVANTA_MEASURE_SLOTS lists (comma-separated); empty when it is not set.
inline std::vector<int> measuredSlotCountsOnly()
{
  std::vector<int> only;
  if (const char* list = std::getenv("NORVANTA_MEASURE_SLOTS")) {
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
      only.push_back(std::stoi(item));
  }
  return only;
}

// What a run that measures everything but the bootstraps starts from: the bootstrap
// measures of the file at `path` (none when it does not exist); with
// NORVANTA_MEASURE_SLOTS set, every measure of the file but those of the slot counts it
// lists, so that slot counts can be measured apart (the large ones alone, under the
// machine's lock) into one file.
inline Measures keptMeasures(const char* path)
{
  if (!path || !std::ifstream(path))
    return {};
  const Measures file = readMeasures(path);
  const std::vector<int> only = measuredSlotCountsOnly();
  if (only.empty())
    return bootstrapMeasures(file);
  Measures res;
  for (const auto& [key, value] : file) {
    bool listed = false;
    for (int s : only)
      listed = listed || key.find("." + std::to_string(s) + ".") != std::string::npos;
    if (!listed || isBootstrapMeasure(key))
      res[key] = value;
  }
  return res;
}

// The requirement the optimiser's search makes for a bootstrappable profile of `slots`
// slots on `backend` at security level 0 and the default precisions (the least
// fractional precision above them that the backend bootstraps at, as compile asks): the
// depth the backend allows there, with its bootstrap's chain indexes.
inline HeConfigRequirement bootstrapSearchRequirement(const std::string& backend, int slots)
{
  const HeRunRequirements defaults;
  auto probe = HeContext::create(std::vector<std::string>{backend});
  for (int f = defaults.getFractionalPartPrecision(); f <= 60; ++f) {
    HeConfigRequirement r =
        HeConfigRequirement::insecure(slots, 100, f, defaults.getIntegerPartPrecision());
    r.bootstrappable = true;
    r.automaticBootstrapping = true;
    r.multiplicationDepth = -1;
    r.multiplicationDepth = probe->getBestFeasibleMulDepth(r);
    if (r.multiplicationDepth < 0)
      continue;
    r.bootstrapConfig = probe->getBootstrapChainIndexes(r);
    return r;
  }
  throw std::runtime_error(backend + " bootstraps at no precision at " + std::to_string(slots) +
                           " slots");
}

// Measures a bootstrappable context of `backend` at `slots` slots, made for the search's
// requirement (bootstrapSearchRequirement): the time of one bootstrap (the best of two),
// recorded at the chain index it yields as the operation-counting context counts it; the
// saved size of the context with its keys and the size of one of its rotation keys
// (`keyBytes`: the backend saves its bootstrap keys whole), keyed by the requirement's
// depth, as the optimiser asks; and, with `tileOperations`, the tile operations on its
// chain, which the search prices between bootstraps, where measureChains measured none
// (a backend whose chains of 128 bits are shorter there, or absent). `productsAtZero` as
// in BackendMeasures.
inline void measureBootstrap(const std::string& backend, int slots, Measures& out,
                             const std::function<int64_t(const HeContext&)>& keyBytes,
                             bool tileOperations, bool productsAtZero)
{
  const HeConfigRequirement req = bootstrapSearchRequirement(backend, slots);
  auto he = HeContext::create(backend, req);
  Encoder enc(*he);
  std::vector<double> v(static_cast<size_t>(req.numSlots), 0.25);
  double best = 1e300;
  for (int r = 0; r < 2; ++r) {
    CTile c(*he);
    enc.encodeEncrypt(c, v, he->getMinChainIndexForBootstrapping());
    const auto t0 = std::chrono::steady_clock::now();
    c.bootstrap();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const int after = he->getChainIndexAfterBootstrapping();
  out[RunStats::getTimeKey(RunStats::BOOTSTRAP, after, req.numSlots, DEVICE_CPU)] = micros(best);
  CountingStream all;
  he->save(all);
  out[RunStats::getSizeKey(RunStats::OBJ_CONTEXT_BS, req.multiplicationDepth, req.numSlots)] =
      all.count();
  out[RunStats::getSizeKey(RunStats::OBJ_ROTATION_KEY_BS, req.multiplicationDepth,
                           req.numSlots)] = keyBytes(*he);
  if (tileOperations)
    measureTileOperations(*he, slots, out, productsAtZero);
  std::fprintf(stderr, "  depth %d: bootstrap %.2f s to chain index %d, peak memory %.1f GB\n",
               req.multiplicationDepth, best, after, peakMemoryGb());
}

// Drops the bootstrap measures of an earlier run: they are measured anew.
inline void dropBootstrapMeasures(Measures& m)
{
  for (auto it = m.begin(); it != m.end();)
    it = isBootstrapMeasure(it->first) ? m.erase(it) : std::next(it);
}

// Measures a backend at every slot count it offers into `out` (measureChains), with its
// reference (measureReference, then levelReferences) and today's date; with
// NORVANTA_MEASURE_SLOTS set, at those it lists alone. With `path`, the measures so far
// are written there after each slot count, so that a run stopped midway (for want of
// memory on a shared machine, say) keeps what it measured.
inline void measureAllSlotCounts(const BackendMeasures& b, Measures& out,
                                 const char* path = nullptr)
{
  const std::shared_ptr<HeContext> probe = HeContext::getRegisteredHeContext(b.name);
  const std::vector<int> only = measuredSlotCountsOnly();
  for (int slots = probe->getMinSupportedNumSlots(); slots <= probe->getMaxSupportedNumSlots();
       slots *= 2) {
    if (!only.empty() && std::find(only.begin(), only.end(), slots) == only.end())
      continue;
    std::fprintf(stderr, "measuring %d slots\n", slots);
    measureChains(b, slots, out);
    measureReference(b.name, slots, out);
    out[MeasuresCalibration::DATE_KEY] = today();
    if (path)
      writeMeasures(out, path);
  }
  levelReferences(b.name, out);
  if (path)
    writeMeasures(out, path);
}

// Measures the reference alone (measureReference, then levelReferences) at every slot
// count the backend offers (or those NORVANTA_MEASURE_SLOTS lists) against the table of
// the measures file at `path`, and writes it into the file, whose other measures stay as
// they are. A file that holds
// no date takes NORVANTA_MEASURED_ON (YYYY-MM-DD), the day its table was measured.
// Returns the program's exit code.
inline int writeReferenceOnly(const std::string& backend, const char* path)
{
  if (!path) {
    std::fprintf(stderr, "the reference needs the measures file it is measured against\n");
    return 1;
  }
  Measures measures = readMeasures(path);
  if (measures.count(MeasuresCalibration::DATE_KEY) == 0) {
    const char* date = std::getenv("NORVANTA_MEASURED_ON");
    int y = 0, m = 0, d = 0;
    if (!date || std::sscanf(date, "%4d-%2d-%2d", &y, &m, &d) != 3 || m < 1 || m > 12 || d < 1 ||
        d > 31) {
      std::fprintf(stderr, "%s holds no date: set NORVANTA_MEASURED_ON=YYYY-MM-DD, the day its "
                           "table was measured\n",
                   path);
      return 1;
    }
    measures[MeasuresCalibration::DATE_KEY] = y * 10000LL + m * 100 + d;
  }
  const std::shared_ptr<HeContext> probe = HeContext::getRegisteredHeContext(backend);
  const std::vector<int> only = measuredSlotCountsOnly();
  for (int slots = probe->getMinSupportedNumSlots(); slots <= probe->getMaxSupportedNumSlots();
       slots *= 2) {
    if (!only.empty() && std::find(only.begin(), only.end(), slots) == only.end())
      continue;
    measureReference(backend, slots, measures);
    if (const int rc = writeMeasures(measures, path))
      return rc;
  }
  levelReferences(backend, measures);
  return writeMeasures(measures, path);
}

} // namespace norvanta::bench
