// Measures the SEAL backend for the optimiser: the time of every operation of a
// ciphertext tile at every chain index and the sizes of contexts and tiles, for
// each slot count at 128-bit security with the largest depth (at least 1) of 40
// fractional and 10 integer bits, and the time of one bootstrap (recorded at chain index 0, where
// it starts) at 2048 and 4096 slots (security level 0: smaller degrees than 2^15
// are bootstrappable only there) and, with "--large", at 16384 slots and 128 bits
// (several GB). Writes the measures map (JSON, keys of RunStats::getTimeKey and
// getSizeKey, times in microseconds, sizes in bytes) to the file named by the last
// argument, or to standard output. bench/write_seal_measures.sh runs it into
// resources/optimizer/seal.json.
#include "BenchUtils.h"

#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/RunStats.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

using namespace norvanta;
using bench::secondsAfterWarmUp;

namespace {

int64_t micros(double seconds) { return std::llround(seconds * 1e6); }

void measureBootstrap(const HeConfigRequirement& base, std::map<std::string, int64_t>& out)
{
  HeConfigRequirement req = base;
  req.bootstrappable = true;
  auto he = HeContext::create("SEAL_CKKS", req);
  Encoder enc(*he);
  std::vector<double> v(static_cast<size_t>(req.numSlots), 0.25);
  double best = 1e300;
  for (int r = 0; r < 2; ++r) {
    CTile c(*he);
    enc.encodeEncrypt(c, v, 0);
    auto t0 = std::chrono::steady_clock::now();
    c.bootstrap();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  out[RunStats::getTimeKey(RunStats::BOOTSTRAP, 0, req.numSlots, DEVICE_CPU)] = micros(best);
  std::ostringstream ctx;
  he->save(ctx);
  out[RunStats::getSizeKey(RunStats::OBJ_CONTEXT_BS, he->getTopChainIndex(), req.numSlots)] =
      static_cast<int64_t>(ctx.str().size());
}

void measure(int slots, std::map<std::string, int64_t>& out)
{
  HeConfigRequirement req(slots, 1, 40, 10);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1});
  auto probe = HeContext::create(std::vector<std::string>{"SEAL_CKKS"});
  req.multiplicationDepth = probe->getBestFeasibleMulDepth(req);
  if (req.multiplicationDepth < 1) {
    std::fprintf(stderr, "  no depth of 1 at 128 bits: skipped\n");
    return;
  }
  auto ctx = HeContext::create("SEAL_CKKS", req);
  HeContext& he = *ctx;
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
  {
    std::ostringstream c;
    he.save(c);
    size(RunStats::OBJ_CONTEXT, he.getTopChainIndex(), static_cast<int64_t>(c.str().size()));
  }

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
    // SEAL refuses products at chain index 0, where no prime is left to rescale.
    if (ci >= 1) {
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
    size(RunStats::OBJ_CTILE, ci, static_cast<int64_t>(cs.str().size()));
    time(RunStats::C_LOAD, ci, secondsAfterWarmUp([&] {
           std::istringstream in(cs.str());
           c->load(in);
         }, reps));
    time(RunStats::P_SAVE, ci, secondsAfterWarmUp([&] {
           ps.str("");
           p->save(ps);
         }, reps));
    size(RunStats::OBJ_PTILE, ci, static_cast<int64_t>(ps.str().size()));
    time(RunStats::P_LOAD, ci, secondsAfterWarmUp([&] {
           std::istringstream in(ps.str());
           p->load(in);
         }, reps));
  }
}

} // namespace

int main(int argc, char** argv)
{
  bool large = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0)
      large = true;
    else
      path = argv[i];
  }
  std::map<std::string, int64_t> measures;
  for (int slots : {1024, 2048, 4096, 8192, 16384}) {
    std::fprintf(stderr, "measuring %d slots\n", slots);
    measure(slots, measures);
  }
  for (int slots : {2048, 4096}) {
    std::fprintf(stderr, "bootstrapping %d slots\n", slots);
    measureBootstrap(HeConfigRequirement::insecure(slots, 17, 40, 4), measures);
  }
  if (large) {
    std::fprintf(stderr, "bootstrapping 16384 slots\n");
    measureBootstrap(HeConfigRequirement(16384, 17, 40, 4, 128), measures);
  }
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
