// ARIMA training and AML risk propagation on the lattigo backend, each against the raw
// backend operations it performs: the run is repeated on the dry-run counting context,
// and each counted operation is priced by the same raw call timed at its chain index
// in this run (target ratio <= 1.2).
// - AML: one propagation iteration for N = 300, 1000 and 4000 accounts (3 N random
//   transfers) at 16384 slots, with the largest plaintext block held beside the dense
//   N x N matrix that a whole-matrix product would need.
// - ARIMA: training on 500 values for p = 1, 2, 5 and 10 (d = 0). Its depth exceeds the
//   17 levels of the plain 16384-slot preset, so it runs on the bootstrappable preset
//   with automatic bootstrapping, and only when 14 GB are available.
//
// Usage: bench_lattigo_arima_aml [slots] [comma-separated account counts] [arima 0|1] [runs]

#include "BenchUtils.h"
#include "MeasuresUtils.h"

#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/arima/Arima.h"
#include "norvanta/ai/arima/ArimaPlain.h"
#include "norvanta/ai/aml/Aml.h"
#include "norvanta/ai/aml/AmlPlain.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace norvanta;
using namespace norvanta::bench;

namespace {

double timed(const std::function<void()>& f)
{
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The counted operations of a dry run, priced by the raw times of this run.
double pricedSeconds(const RunStats& stats, const Measures& raw, int slots, double bootstrapSeconds)
{
  double total = 0;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= 100; ++ci) {
      const auto type = static_cast<RunStats::OperationType>(op);
      const int n = stats.getOperationCount(type, ci);
      if (n == 0)
        continue;
      if (type == RunStats::BOOTSTRAP) {
        total += n * bootstrapSeconds;
        continue;
      }
      const auto it = raw.find(RunStats::getTimeKey(type, ci, slots, DEVICE_CPU));
      if (it != raw.end())
        total += n * it->second * 1e-6;
    }
  return total;
}

HeProfile profileFor(const HeConfigRequirement& req, const TTShape& layout, int batchDim, const std::string& ctx)
{
  return HeProfile::createForTest(req, layout, "Default", batchDim, true, false, NONE, ctx);
}

// ------------------------------------------------------------------------------ AML

std::shared_ptr<AmlPlain> amlPlain(int accounts)
{
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> account(0, accounts - 1);
  std::uniform_int_distribution<int> amount(1, 1000);
  std::ostringstream csv;
  for (int i = 0; i < 3 * accounts; ++i)
    csv << account(gen) << "," << account(gen) << "," << amount(gen) << "\n";
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumAccounts(accounts);
  hp.setAmlIterations(1);
  auto plain = std::make_shared<AmlPlain>();
  plain->init(hp, {std::make_shared<std::istringstream>(csv.str())}, {"transfers.csv"});
  return plain;
}

// A model over `he` that has received one batch of risks, ready for fitEnd.
std::shared_ptr<Aml> amlReady(const HeContext& he, const HeProfile& profile, const AmlPlain& plain)
{
  auto model = std::make_shared<Aml>(he);
  model->encodeEncrypt(plain, profile);
  auto risks = std::make_shared<DoubleTensor>(std::vector<int>{1, plain.numAccounts, 1});
  for (int j = 0; j < plain.numAccounts; ++j)
    risks->at(0, j, 0) = (j % 7) / 7.0;
  EncryptedData in(he);
  model->createModelIoEncoder().encodeEncrypt(in, {risks});
  model->fit(in.getBatch(0).getItems(), nullptr);
  return model;
}

void amlIterations(int slots, const std::vector<int>& sizes, int runs)
{
  const HeConfigRequirement req = HeConfigRequirement(slots, 4, 30, 10);
  auto he = HeContext::create("Lattigo_CKKS", req);
  Measures raw;
  measureTileOperations(*he, slots, raw, false);
  for (int accounts : sizes) {
    const auto plain = amlPlain(accounts);
    Aml probe(*he);
    const int w = probe.squareRootNumSlotsFloor(slots);
    const int h = probe.squareRootNumSlotsCeil(slots);
    const HeProfile profile = profileFor(req, TTShape({h, w, 1}), 2, "Lattigo_CKKS");
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
      auto model = amlReady(*he, profile, *plain);
      times.push_back(timed([&] { model->fitEnd(); }));
    }
    EmptyContext ec;
    ec.init(req);
    auto dry = amlReady(ec, profile, *plain);
    ec.startOperationCountTrack();
    dry->fitEnd();
    ec.stopOperationCountTrack();
    const double ours = median(times);
    const double reference = pricedSeconds(*ec.getRunStats(), raw, slots, 0);
    // The first iteration holds one block of h destinations by N sources at a time.
    const double blockMb = 8.0 * h * accounts / 1e6;
    const double denseMb = 8.0 * accounts * accounts / 1e6;
    std::printf("aml N=%d slots=%d  iteration %.3f s  raw operations %.3f s  ratio %.3f (target <= 1.2)"
                "  plaintext block %.2f MB vs dense matrix %.2f MB\n",
                accounts, slots, ours, reference, ours / reference, blockMb, denseMb);
    std::fflush(stdout);
  }
}

// ---------------------------------------------------------------------------- ARIMA

void arimaTraining(int slots, int runs)
{
  if (availableGb() < 14) {
    std::printf("arima training: skipped, needs 14 GB for bootstrapping keys, %.1f GB available\n",
                availableGb());
    return;
  }
  HeConfigRequirement req(slots, 15, 31, 20);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  auto he = HeContext::create("Lattigo_CKKS", req);
  req.bootstrapConfig = he->getBootstrapConfig();
  Measures raw;
  measureTileOperations(*he, slots, raw, false);
  CTile probe(*he);
  Encoder(*he).encodeEncrypt(probe, 0.5, 1);
  const double bootstrapSeconds = medianSeconds([&] {
    CTile t = probe;
    t.bootstrap();
  }, 3);
  std::mt19937 gen(7);
  std::normal_distribution<double> noise(0, 0.6);
  auto series = std::make_shared<DoubleTensor>(std::vector<int>{500, 1});
  double prev = 0, prevW = 0;
  for (int t = 0; t < 500; ++t) {
    const double w = noise(gen);
    prev = 0.2 + 0.5 * prev + w + 0.5 * prevW;
    prevW = w;
    series->at(t, 0) = prev;
  }
  const HeProfile profile = profileFor(req, TTShape({slots, 1}), -1, "Lattigo_CKKS");
  for (int p : {1, 2, 5, 10}) {
    PlainModelHyperParams hp;
    hp.setNumValuesUsedForPrediction(0);
    hp.setP(p);
    hp.setTrainable(true);
    hp.setNumSamples(500);
    ArimaPlain plain;
    plain.init(hp, {}, {});
    auto fitOnce = [&](const HeContext& ctx, bool count) {
      Arima model(ctx);
      model.encodeEncrypt(plain, profile);
      EncryptedData in(ctx);
      model.createModelIoEncoder().encodeEncrypt(in, {series});
      auto* tracking = dynamic_cast<EmptyContext*>(const_cast<HeContext*>(&ctx));
      if (count && tracking)
        tracking->startOperationCountTrack();
      const double s = timed([&] { model.fit(in.getBatch(0).getItems(), nullptr); });
      if (count && tracking)
        tracking->stopOperationCountTrack();
      return s;
    };
    std::vector<double> times;
    for (int r = 0; r < runs; ++r)
      times.push_back(fitOnce(*he, false));
    EmptyContext ec;
    ec.init(req);
    fitOnce(ec, true);
    const double ours = median(times);
    const double reference = pricedSeconds(*ec.getRunStats(), raw, slots, bootstrapSeconds);
    std::printf("arima fit p=%d n=500 slots=%d  %.3f s  raw operations %.3f s  ratio %.3f (target <= 1.2)\n", p,
                slots, ours, reference, ours / reference);
    std::fflush(stdout);
  }
  std::printf("peak memory %.1f GB\n", peakMemoryGb());
}

std::vector<int> parseSizes(const std::string& text)
{
  std::vector<int> res;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    res.push_back(std::atoi(item.c_str()));
  return res;
}

} // namespace

int main(int argc, char** argv)
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int slots = argc > 1 ? std::atoi(argv[1]) : 16384;
  const std::vector<int> sizes = parseSizes(argc > 2 ? argv[2] : "300,1000,4000");
  const bool arima = argc > 3 ? std::atoi(argv[3]) != 0 : true;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
  amlIterations(slots, sizes, runs);
  if (arima)
    arimaTraining(slots, runs);
  return 0;
}
