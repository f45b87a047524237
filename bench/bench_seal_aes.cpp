// Costs of AES transciphering, each figure measured or counted in this run.
//  1. Per AES-128 CTR batch (16384 blocks at N = 2^15), for bootstrap gaps 4 to 14: the
//     bootstraps and products that the chain-index plan performs, counted on the counting
//     context.
//  2. One AES round under SEAL at N = 2^12 (2048 slots, one thread), beside the estimate
//     that the counting context gives for the same round priced with SEAL operation times
//     measured in this run. Target: within 25%.
//  3. That round's time per block beside OpenSSL's AES-128 CTR per block (a whole
//     encryption of ten rounds), the two timed alternately.
#include "BenchUtils.h"

#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/counting/TrackingContext.h"
#include "norvanta/math/aes/AesConverter.h"
#include "norvanta/math/aes/AesKey.h"
#include "norvanta/math/aes/NumberConfig.h"
#include "norvanta/math/aes/impl/AesBitwiseKey.h"
#include "norvanta/math/aes/impl/AesState.h"
#include "norvanta/math/aes/impl/AesUtils.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <map>

using namespace norvanta;

namespace {

using Measures = std::map<std::string, int64_t>;

const std::vector<RunStats::OperationType> hePricedOps = {
    RunStats::C_COPY,         RunStats::ADD_RAW,     RunStats::SUB_RAW,
    RunStats::ADD_PLAIN_RAW,  RunStats::SUB_PLAIN_RAW, RunStats::NEGATE,
    RunStats::RELINEARIZE,    RunStats::ROTATE,      RunStats::MULTIPLY_RAW,
    RunStats::MULTIPLY_PLAIN_RAW, RunStats::SQUARE_RAW, RunStats::RESCALE_RAW,
    RunStats::ENCODE,         RunStats::ENCRYPT};

std::shared_ptr<EmptyContext> countingContext(int slots, int depth, int minBs, int gap)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig bs;
  bs.minChainIndexForBootstrapping = minBs;
  bs.targetChainIndex = minBs + gap;
  req.bootstrapConfig = bs;
  auto he = std::make_shared<EmptyContext>();
  he->init(req);
  return he;
}

// Seconds of the counted operations, priced by measures; -1 when a price is missing.
double pricedSeconds(const RunStats& stats, const Measures& m)
{
  int64_t total = 0;
  for (auto op : hePricedOps) {
    int64_t t = -1;
    try {
      t = stats.getOperationTotalCpuTime(m, op, 0);
    } catch (const std::exception&) {
      t = stats.getOperationCount(op) == 0 ? 0 : -1;
    }
    if (t < 0)
      return -1;
    total += t;
  }
  return total * 1e-6;
}

int products(const RunStats& s)
{
  return s.getOperationCount(RunStats::MULTIPLY_RAW) + s.getOperationCount(RunStats::SQUARE_RAW) +
         s.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW);
}

std::vector<uint8_t> key128()
{
  return AesUtils::expandPlain(std::vector<uint8_t>(16, 0x2b))[0];
}

// Times the raw operations of a ciphertext at every chain index of he, in the keys of
// RunStats, as the measures writer does.
Measures measureLive(HeContext& he)
{
  Measures out;
  int slots = he.slotCount();
  auto enc = he.getEncoder();
  std::vector<double> v(static_cast<size_t>(slots), 0.5);
  auto us = [](double s) { return static_cast<int64_t>(std::llround(s * 1e6)); };
  auto time = [&](RunStats::OperationType op, int ci, double s) {
    out[RunStats::getTimeKey(op, ci, slots, DEVICE_CPU)] = us(s);
  };
  const int reps = 5;
  for (int ci = he.getTopChainIndex(); ci >= 0; --ci) {
    auto p = he.createAbstractPlain();
    auto a = he.createAbstractCipher();
    auto b = he.createAbstractCipher();
    time(RunStats::ENCODE, ci, bench::secondsAfterWarmUp([&] { enc->encode(*p, v, ci); }, reps));
    time(RunStats::ENCRYPT, ci, bench::secondsAfterWarmUp([&] { enc->encrypt(*a, *p); }, reps));
    enc->encrypt(*b, *p);
    time(RunStats::C_COPY, ci, bench::secondsAfterWarmUp([&] { a->doClone(); }, reps));
    auto c = a->doClone();
    time(RunStats::ADD_RAW, ci, bench::secondsAfterWarmUp([&] { c->addRaw(*b); }, reps));
    time(RunStats::SUB_RAW, ci, bench::secondsAfterWarmUp([&] { c->subRaw(*b); }, reps));
    time(RunStats::ADD_PLAIN_RAW, ci, bench::secondsAfterWarmUp([&] { c->addPlainRaw(*p); }, reps));
    time(RunStats::SUB_PLAIN_RAW, ci, bench::secondsAfterWarmUp([&] { c->subPlainRaw(*p); }, reps));
    time(RunStats::NEGATE, ci, bench::secondsAfterWarmUp([&] { c->negate(); }, reps));
    if (ci >= 1) {
      time(RunStats::MULTIPLY_RAW, ci, bench::secondsAfterWarmUp([&] {
             auto d = a->doClone();
             d->multiplyRaw(*b);
           }, reps) - out[RunStats::getTimeKey(RunStats::C_COPY, ci, slots, DEVICE_CPU)] * 1e-6);
      time(RunStats::SQUARE_RAW, ci, bench::secondsAfterWarmUp([&] {
             auto d = a->doClone();
             d->squareRaw();
           }, reps) - out[RunStats::getTimeKey(RunStats::C_COPY, ci, slots, DEVICE_CPU)] * 1e-6);
      time(RunStats::MULTIPLY_PLAIN_RAW, ci, bench::secondsAfterWarmUp([&] {
             auto d = a->doClone();
             d->multiplyPlainRaw(*p);
           }, reps) - out[RunStats::getTimeKey(RunStats::C_COPY, ci, slots, DEVICE_CPU)] * 1e-6);
      auto prod = a->doClone();
      prod->multiplyRaw(*b);
      time(RunStats::RELINEARIZE, ci, bench::secondsAfterWarmUp([&] {
             auto d = prod->doClone();
             d->relinearize();
           }, reps) - out[RunStats::getTimeKey(RunStats::C_COPY, ci, slots, DEVICE_CPU)] * 1e-6);
      auto base = a->doClone();
      base->multiplyPlainRaw(*p);
      time(RunStats::RESCALE_RAW, ci, bench::secondsAfterWarmUp([&] {
             auto d = base->doClone();
             d->rescaleRaw();
           }, reps) - out[RunStats::getTimeKey(RunStats::C_COPY, ci, slots, DEVICE_CPU)] * 1e-6);
    }
  }
  return out;
}

// One forward AES round (SubBytes, ShiftRows, MixColumns, AddRoundKey) on a fresh state
// at the top chain index.
void oneRound(const HeContext& he, const AesBitwiseKey& key, const std::vector<std::vector<uint8_t>>& blocks)
{
  AesState s(he, true);
  s.heEncrypt(blocks, -1);
  s.subBytes();
  s.shiftRows();
  s.mixColumns();
  s.addRoundKey(key);
}

} // namespace

int main()
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int bigSlots = 16384;
  int threads = omp_get_max_threads();

  std::printf("AES-128 CTR, one batch of %d blocks, counted on the counting context\n", bigSlots);
  std::printf("%4s %10s %10s\n", "gap", "bootstraps", "products");
  omp_set_num_threads(std::min(threads, 2));
  for (int gap = 4; gap <= 14; ++gap) {
    auto he = countingContext(bigSlots, 19, 3, gap);
    AesKey key(*he);
    key.heEncrypt(std::vector<uint8_t>(16, 0x2b), false);
    AesConverter conv(*he, key);
    auto& tracking = dynamic_cast<TrackingContext&>(*he);
    tracking.startOperationCountTrack();
    conv.decryptAesCtr(AesUtils::getEmptyIv(), {std::vector<uint8_t>(16, 1)},
                       NumberConfig::integer(SIZE_8_BIT, UNSIGNED));
    const RunStats& s = *tracking.getRunStats();
    int bootstraps =
        s.getOperationCount(RunStats::BOOTSTRAP) + s.getOperationCount(RunStats::BOOTSTRAP_REAL);
    std::printf("%4d %10d %10d\n", gap, bootstraps, products(s));
  }

  // One round under SEAL at N = 2^12 against its estimate, both on one thread.
  omp_set_num_threads(1);
  const int slots = 2048, depth = 9;
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  auto sealHe = HeContext::create("SEAL_CKKS", req);
  auto emptyHe = std::make_shared<EmptyContext>();
  emptyHe->init(req);
  std::vector<std::vector<uint8_t>> blocks(slots, std::vector<uint8_t>(16, 0x3c));
  AesBitwiseKey sealKey(*sealHe, VERBOSITY_NONE), emptyKey(*emptyHe, VERBOSITY_NONE);
  sealKey.heEncrypt(key128(), depth);
  emptyKey.heEncrypt(key128(), depth);
  Measures live = measureLive(*sealHe);
  auto& counting = dynamic_cast<TrackingContext&>(*emptyHe);
  counting.startOperationCountTrack();
  oneRound(*emptyHe, emptyKey, blocks);
  double estimate = pricedSeconds(*counting.getRunStats(), live);
  // The round and OpenSSL's encryption in turn, so that both see the same load.
  std::vector<std::vector<uint8_t>> plain(4096, std::vector<uint8_t>(16, 7));
  std::vector<uint8_t> k(16, 0x2b);
  const auto [measured, openssl] = bench::alternatingMedianSeconds(
      [&] { oneRound(*sealHe, sealKey, blocks); },
      [&] { AesUtils::encryptUnderPlainAes(k, plain, AES_CTR, AesUtils::getEmptyIv()); }, 3);
  std::printf("\nOne AES round under SEAL, N = 2^12, one thread: measured %.2f s, estimated "
              "%.2f s, ratio %.2f (target within 25%%: %s)\n",
              measured, estimate, measured / estimate,
              std::fabs(measured / estimate - 1) <= 0.25 ? "yes" : "no");
  const double roundPerBlock = measured / slots;
  const double opensslPerBlock = openssl / plain.size();
  std::printf("\nTime per block: one HE round %.3g s, OpenSSL AES-128 CTR %.3g s, ratio %.3g\n",
              roundPerBlock, opensslPerBlock, roundPerBlock / opensslPerBlock);
  omp_set_num_threads(threads);
  return 0;
}
