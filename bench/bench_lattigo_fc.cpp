// A 784 -> 10 fully connected layer over one batch tile of 4 samples (features on 7
// tiles of 128 slots, outputs on 16, batch on 4: 8192 slots), on lattigo, in one run:
// - its encrypted forward pass against the raw tile operations it performs, counted on
//   the operation-counting simulator and timed raw one by one (target: ratio <= 1.1);
// - its plain forward pass against numpy's matmul and bias addition on the same arrays
//   (target: ratio <= 1.25).
// Both sides run on one thread; runs alternate; figures are medians.
#include "../tests/ai/tc/TcTestNet.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include "BenchUtils.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using namespace norvanta;

namespace {

constexpr int inputs = 784;
constexpr int outputs = 10;
constexpr int batch = 4;

struct Layer
{
  testutil::StubNet net;
  TensorCircuit tc;
  std::shared_ptr<TcNode> input, fc;
  DoubleTensor x{batch, inputs};
  std::shared_ptr<const CTileTensor> packed;

  explicit Layer(HeContext& he)
  {
    net.own(tc);
    tc.setHeContext(he);
    tc.getConfig().encryptedParameters = false;
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape({-1, inputs}, 0)});
    fc = tc.addNode(FULLY_CONNECTED_NODE, {input});
    static_cast<FcNode&>(*fc).setNumOutputs(outputs);
    input->stepValidateAndInitPlainInfo();
    fc->stepValidateAndInitPlainInfo();
    DoubleTensor w({inputs, outputs});
    for (int k = 0; k < w.size(); ++k)
      w.at(k) = std::cos(0.01 * k);
    DoubleTensor b({outputs});
    for (int k = 0; k < outputs; ++k)
      b.at(k) = k;
    for (int k = 0; k < x.size(); ++k)
      x.at(k) = std::sin(0.01 * k);
    fc->setPlainWeight(0, w);
    fc->setPlainWeight(1, b);
    fc->initScaleHandlingMembers();
    HeTensorMetadata& md = input->getOutputMetadata();
    md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, -1, 0});
    TTShape shape({128, 16, 4});
    shape.setOriginalSizes({inputs, 1, batch});
    md.ttShape = shape;
    md.chainIndex = he.getTopChainIndex();
    fc->stepInitHe();
    packed = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
  }
  void forward() const { fc->forwardHe({packed}); }
};

// The operations one encrypted pass performs, as the simulator counts them.
std::vector<std::pair<RunStats::OperationType, int>> countOperations()
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(8192, 4, 40, 10));
  Layer layer(he);
  he.startOperationCountTrack();
  layer.forward();
  const RunStats& s = *he.getRunStats();
  std::vector<std::pair<RunStats::OperationType, int>> res;
  for (RunStats::OperationType op :
       {RunStats::C_COPY, RunStats::ROTATE, RunStats::ADD_RAW, RunStats::ADD_PLAIN_RAW,
        RunStats::MULTIPLY_PLAIN_RAW, RunStats::MULTIPLY_RAW, RunStats::RELINEARIZE,
        RunStats::RESCALE_RAW})
    res.emplace_back(op, s.getOperationCount(op));
  return res;
}

// The same operations written out on tiles of the input's chain index. Products start
// from a copy of the input tile, as the node's do; that copy is counted apart as well,
// so the raw side errs on the slow side by at most the copies.
void rawOperations(const HeContext& he, const std::vector<std::pair<RunStats::OperationType, int>>& ops,
                   const CTile& tile, const PTile& plain)
{
  CTile acc(tile);
  for (const auto& [op, count] : ops)
    for (int i = 0; i < count; ++i) {
      switch (op) {
      case RunStats::C_COPY: {
        CTile c(tile);
        (void)c;
        break;
      }
      case RunStats::ROTATE:
        acc.rotate(1 << (i % 7));
        break;
      case RunStats::ADD_RAW:
        acc.addRaw(tile);
        break;
      case RunStats::ADD_PLAIN_RAW:
        acc.addPlainRaw(plain);
        break;
      case RunStats::MULTIPLY_PLAIN_RAW: {
        CTile m(tile);
        m.multiplyPlainRaw(plain);
        break;
      }
      case RunStats::MULTIPLY_RAW: {
        CTile m(tile);
        m.multiplyRaw(tile);
        break;
      }
      case RunStats::RELINEARIZE: {
        CTile m(tile);
        m.multiplyRaw(tile);
        m.relinearize();
        break;
      }
      case RunStats::RESCALE_RAW: {
        CTile m(tile);
        m.multiplyPlainRaw(plain);
        m.rescaleRaw();
        break;
      }
      default:
        break;
      }
    }
  (void)he;
}

} // namespace

int main()
{
  omp_set_num_threads(1);
  std::printf("Fully connected %d -> %d over one batch tile of %d (targets: HE ratio <= 1.1, "
              "plain ratio <= 1.25)\n",
              inputs, outputs, batch);
  const auto ops = countOperations();
  std::printf("counted:");
  for (const auto& [op, count] : ops)
    if (count > 0)
      std::printf(" %s=%d", RunStats::operationTypeStrs.at(op).c_str(), count);
  std::printf("\n");

  auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(8192, 4, 40, 10));
  Layer layer(*he);
  Encoder enc(*he);
  CTile tile(*he);
  enc.encodeEncrypt(tile, std::vector<double>(he->slotCount(), 0.5), he->getTopChainIndex());
  PTile plain(*he);
  enc.encode(plain, std::vector<double>(he->slotCount(), 0.25), he->getTopChainIndex());
  bench::printAlternatingComparison("lattigo forward", "node", [&] { layer.forward(); },
                                    "raw tiles", [&] { rawOperations(*he, ops, tile, plain); }, 5);

  const int reps = 200;
  const double ours = bench::secondsAfterWarmUp([&] { layer.fc->tcComputeForwardPlain({layer.x}); },
                                                reps);
  const double numpy = bench::numpySeconds(
      "bench_lattigo_fc_numpy.py",
      std::to_string(batch) + " " + std::to_string(inputs) + " " + std::to_string(outputs) + " " +
          std::to_string(reps),
      "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1");
  if (numpy < 0)
    std::printf("plain forward %10.1f us   numpy unavailable\n", ours * 1e6);
  else
    std::printf("plain forward %10.1f us   numpy %10.1f us   ratio %.3f\n", ours * 1e6,
                numpy * 1e6, ours / numpy);
  return 0;
}
