// Measures the lattigo backend for the optimiser: the time of every operation
// of a ciphertext tile at every chain index, and the sizes of contexts, keys
// and tiles, for each slot count of the classical presets. Writes the measures
// map (JSON, keys of RunStats::getTimeKey and getSizeKey, times in
// microseconds, sizes in bytes) to the file named by the first argument, or to
// standard output. bench/write_lattigo_measures.sh runs it into
// resources/optimizer/lattigo.json.
#include "BenchUtils.h"

#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/mockup/RunStats.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

using namespace norvanta;
using bench::secondsAfterWarmUp;

namespace {

int64_t micros(double seconds) { return std::llround(seconds * 1e6); }

void measure(int slots, std::map<std::string, int64_t>& out)
{
  HeConfigRequirement req(slots, 1, 20, 10);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1});
  LattigoContext he;
  he.init(req);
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

  // Context and key sizes, from the library's blobs.
  {
    std::ostringstream ctx, rot;
    latticpp::marshalBinaryParameters(he.getParameters(), ctx);
    latticpp::marshalBinaryPublicKey(he.getPublicKey(), ctx);
    latticpp::marshalBinaryRelinearizationKey(he.getRelinearizationKey(), ctx);
    latticpp::marshalBinaryRotationKeys(he.getRotationKeys(), rot);
    size(RunStats::OBJ_CONTEXT, he.getTopChainIndex(), static_cast<int64_t>(ctx.str().size()));
    size(RunStats::OBJ_ROTATION_KEY, he.getTopChainIndex(), static_cast<int64_t>(rot.str().size()));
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
  std::map<std::string, int64_t> measures;
  for (int slots : {2048, 4096, 8192, 16384, 32768}) {
    std::fprintf(stderr, "measuring %d slots\n", slots);
    measure(slots, measures);
  }
  std::ostringstream json;
  json << "{\n";
  size_t i = 0;
  for (const auto& [key, value] : measures)
    json << "  \"" << key << "\": " << value << (++i < measures.size() ? ",\n" : "\n");
  json << "}\n";
  if (argc > 1) {
    std::ofstream f(argv[1]);
    f << json.str();
    if (!f)
      return 1;
  } else {
    std::cout << json.str();
  }
  return 0;
}
