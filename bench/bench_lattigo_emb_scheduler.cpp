// A recorded computation of four independent polynomial activations on the lattigo
// backend, run by the circuit runner under the embarrassingly parallel strategy
// over 4 CPU workers, beside the same circuit run on one worker in the same
// process. The target is 2.5 times faster on 4 cores.
//
// usage: bench_lattigo_emb_scheduler [runs=3]

#include "BenchUtils.h"
#include "norvanta/circuit/CtxtCacheMem.h"
#include "norvanta/circuit/EmbarrassinglyParallelScheduler.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/circuit/Schedule.h"
#include "norvanta/circuit/SchedulerHints.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace norvanta;
using namespace norvanta::circuit;

namespace {

constexpr int SLOTS = 8192;
const TTShape SHAPE{1, SLOTS};

DoubleTensor inputValues()
{
  DoubleTensor t;
  t.init({1, SLOTS}, 0.0);
  for (int i = 0; i < SLOTS; ++i)
    t.at(i) = 0.9 * i / SLOTS - 0.45;
  return t;
}

// x labelled "input"; four degree-7 polynomials of x recorded in one parallel block
// (four components, as an activation over a tensor of four tiles gives), labelled
// "out<k>". Every block starts dealing at the first worker, so four blocks of one
// component each would all land on worker 0.
Circuit record(const HeContext& real)
{
  CircuitContext rec;
  rec.imitate(real);
  TTEncoder encoder(rec);
  TTFunctionEvaluator fe(rec);
  CTileTensor x(rec);
  encoder.encodeEncrypt(x, SHAPE, inputValues());
  rec.labelCtxt(x, "input");
  std::vector<CTileTensor> outputs;
  SchedulerHints::startBlock(rec, SchedulerHints::EMBARRASSINGLY_PARALLEL, true);
  for (int k = 0; k < 4; ++k) {
    outputs.push_back(x);
    fe.polyEvalInPlace(outputs.back(),
                       {0.5, 0.197, 0.0, -0.004 * (k + 1), 0.0, 0.0001, 0.0, -0.00001},
                       PATERSONSTOCKMAYER);
  }
  SchedulerHints::endBlock(rec, SchedulerHints::EMBARRASSINGLY_PARALLEL);
  for (int k = 0; k < 4; ++k)
    rec.labelCtxt(outputs[k], "out" + std::to_string(k));
  rec.flush();
  return rec.getCircuit();
}

std::unique_ptr<Runner> prepare(const HeContext& he, Circuit c, AbstractScheduler& scheduler,
                                const std::vector<WorkerMetadata>& workers)
{
  Schedule s;
  scheduler.compute(s, c, workers);
  std::printf("nodes per worker:");
  for (int n : s.getNumberOfAssignedNodes())
    std::printf(" %d", n);
  std::printf("\n");
  auto runner = std::make_unique<Runner>(he, s);
  CtxtCacheMem cache(he);
  c.saveUnlabeledInputs(&cache, false);
  cache.encrypt();
  runner->fillUnlabeledData(cache);
  runner->preRun();
  return runner;
}

double maxDifference(const HeContext& he, Runner& a, Runner& b)
{
  TTEncoder encoder(he);
  double worst = 0;
  for (int k = 0; k < 4; ++k) {
    CTileTensor ya(he), yb(he);
    a.getCTileTensorByLabel("out" + std::to_string(k), ya);
    b.getCTileTensorByLabel("out" + std::to_string(k), yb);
    const DoubleTensor da = encoder.decryptDecodeDouble(ya), db = encoder.decryptDecodeDouble(yb);
    for (int i = 0; i < da.size(); ++i)
      worst = std::max(worst, std::fabs(da.at(i) - db.at(i)));
  }
  return worst;
}

} // namespace

int main(int argc, char** argv)
{
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  HeConfigRequirement req(SLOTS, 4, 30, 3);
  LattigoContext he;
  he.init(req);
  const Circuit circuit = record(he);

  TTEncoder encoder(he);
  CTileTensor x(he);
  encoder.encodeEncrypt(x, SHAPE, inputValues());
  SingleThreadRecordedScheduler single;
  EmbarrassinglyParallelScheduler emb;
  const WorkerMetadata cpu0(DEVICE_CPU, 0, 1LL << 32);
  auto one = prepare(he, circuit, single, {cpu0});
  auto four = prepare(he, circuit, emb,
                      {cpu0, WorkerMetadata(DEVICE_CPU, 1, 1LL << 32),
                       WorkerMetadata(DEVICE_CPU, 2, 1LL << 32),
                       WorkerMetadata(DEVICE_CPU, 3, 1LL << 32)});
  auto runOnce = [&](Runner& r) {
    r.clearAfterRun();
    r.setByLabelCopy("input", x);
    r.run();
  };
  auto [spread, alone] = bench::alternatingMedianSeconds([&] { runOnce(*four); },
                                                         [&] { runOnce(*one); }, runs);
  std::printf("4 polynomial activations (degree 7, %d slots, lattigo) over %d nodes: emb on 4 "
              "CPU workers %.3f s; single thread %.3f s; speed-up %.2fx (target 2.5x on 4 cores, "
              "%u hardware threads here); largest output difference %.2e\n",
              SLOTS, circuit.getNumNodes(), spread, alone, alone / spread,
              std::thread::hardware_concurrency(), maxDifference(he, *four, *one));
  return 0;
}
