#pragma once

// The per-operation measurements that the backends' measure programs write for the
// optimiser, and the JSON form of the measures map.

#include "BenchUtils.h"

#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/JsonWrapper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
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

// Times every operation of a ciphertext tile of `he` (of `slots` slots, the number the
// keys name) at every chain index, three calls after a warm-up each, and records the
// sizes of a ciphertext and a plaintext tile (measureTileSizes). Products are timed at chain index 0 only when productsAtZero is set (a
// backend may refuse them there, with no prime left to rescale).
inline void measureTileOperations(const HeContext& he, int slots, Measures& out,
                                  bool productsAtZero)
{
  auto enc = he.getEncoder();
  std::vector<double> v(static_cast<size_t>(slots));
  for (int i = 0; i < slots; ++i)
    v[static_cast<size_t>(i)] = std::sin(0.1 * i) * 0.5;
  const int reps = 3;
  auto time = [&](RunStats::OperationType op, int ci, double s) {
    out[RunStats::getTimeKey(op, ci, slots, DEVICE_CPU)] = micros(s);
  };
  auto size = [&](RunStats::ObjectType t, int ci, int64_t bytes) {
    out[RunStats::getSizeKey(t, ci, slots)] = bytes;
  };

  for (int ci = he.getTopChainIndex(); ci >= 0; --ci) {
    auto p = he.createAbstractPlain();
    auto a = he.createAbstractCipher();
    auto b = he.createAbstractCipher();
    time(RunStats::ENCODE, ci, secondsAfterWarmUp([&] { enc->encode(*p, v, ci); }, reps));
    time(RunStats::ENCRYPT, ci, secondsAfterWarmUp([&] { enc->encrypt(*a, *p); }, reps));
    enc->encrypt(*b, *p);
    time(RunStats::DECRYPT, ci, secondsAfterWarmUp([&] { enc->decrypt(*p, *a); }, reps));
    time(RunStats::DECODE_DOUBLE, ci, secondsAfterWarmUp([&] { enc->decodeDouble(*p); }, reps));
    enc->encode(*p, v, ci);
    time(RunStats::C_COPY, ci, secondsAfterWarmUp([&] { a->doClone(); }, reps));
    auto c = a->doClone();
    time(RunStats::ADD_RAW, ci, secondsAfterWarmUp([&] { c->addRaw(*b); }, reps));
    time(RunStats::SUB_RAW, ci, secondsAfterWarmUp([&] { c->subRaw(*b); }, reps));
    time(RunStats::ADD_PLAIN_RAW, ci, secondsAfterWarmUp([&] { c->addPlainRaw(*p); }, reps));
    time(RunStats::SUB_PLAIN_RAW, ci, secondsAfterWarmUp([&] { c->subPlainRaw(*p); }, reps));
    time(RunStats::NEGATE, ci, secondsAfterWarmUp([&] { c->negate(); }, reps));
    time(RunStats::ROTATE, ci, secondsAfterWarmUp([&] { c->rotate(1); }, reps));
    if (ci >= 1 || productsAtZero) {
      // Each raw product starts from a fresh copy, so its scale stays in range.
      time(RunStats::MULTIPLY_RAW, ci, secondsAfterWarmUp([&] {
             auto d = a->doClone();
             d->multiplyRaw(*b);
           }, reps));
      time(RunStats::SQUARE_RAW, ci, secondsAfterWarmUp([&] {
             auto d = a->doClone();
             d->squareRaw();
           }, reps));
      time(RunStats::MULTIPLY_PLAIN_RAW, ci, secondsAfterWarmUp([&] {
             auto d = a->doClone();
             d->multiplyPlainRaw(*p);
           }, reps));
      auto prod = a->doClone();
      prod->multiplyRaw(*b);
      time(RunStats::RELINEARIZE, ci, secondsAfterWarmUp([&] {
             auto d = prod->doClone();
             d->relinearize();
           }, reps));
    }
    if (ci >= 1) {
      auto base = a->doClone();
      base->multiplyPlainRaw(*p);
      time(RunStats::RESCALE_RAW, ci, secondsAfterWarmUp([&] {
             auto d = base->doClone();
             d->rescaleRaw();
           }, reps));
    }
    std::stringstream cs, ps;
    time(RunStats::C_SAVE, ci, secondsAfterWarmUp([&] {
           cs.str("");
           a->save(cs);
         }, reps));
    size(RunStats::OBJ_CTILE, ci,
         tileBytes(static_cast<int64_t>(cs.str().size()), a->getEstimatedMemoryUsageBytes()));
    time(RunStats::C_LOAD, ci, secondsAfterWarmUp([&] {
           std::istringstream in(cs.str());
           c->load(in);
         }, reps));
    time(RunStats::P_SAVE, ci, secondsAfterWarmUp([&] {
           ps.str("");
           p->save(ps);
         }, reps));
    size(RunStats::OBJ_PTILE, ci,
         tileBytes(static_cast<int64_t>(ps.str().size()), p->getEstimatedMemoryUsageBytes()));
    time(RunStats::P_LOAD, ci, secondsAfterWarmUp([&] {
           std::istringstream in(ps.str());
           p->load(in);
         }, reps));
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

} // namespace norvanta::bench
