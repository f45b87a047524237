// The HEFT strategy on a 50,000-node circuit over 8 workers (2 GPUs, 6 CPUs),
// beside the 2-second limit and beside the single-thread strategy on the same
// circuit, which only lists the nodes in topological order.
//
// usage: bench_heft_scheduler [nodes=50000]

#include "BenchUtils.h"
#include "norvanta/circuit/HeftScheduler.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/circuit/Schedule.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/RunStats.h"

#include <cstdio>
#include <cstdlib>

using namespace norvanta;
using namespace norvanta::circuit;

namespace {

constexpr int SLOTS = 16384;

// Layers of 50 nodes: multiplications, rotations and additions of the layer
// before, so that the workers have independent work to share.
Circuit makeCircuit(int nodes)
{
  Circuit c;
  std::vector<uint64_t> previous;
  for (int i = 0; i < 50; ++i) {
    auto n = std::make_shared<InputCtxtNode>(static_cast<uint64_t>(c.allocateNodeId()));
    n->setChainIndex(9);
    c.addNode(n);
    previous.push_back(n->getId());
  }
  int made = 50, layer = 0;
  while (made < nodes) {
    std::vector<uint64_t> current;
    const int ci = 8 - layer % 8;
    for (int i = 0; i < 50 && made < nodes; ++i, ++made) {
      std::shared_ptr<Node> n;
      switch (i % 3) {
      case 0:
        n = std::make_shared<MulNode>(static_cast<uint64_t>(c.allocateNodeId()));
        n->addInputId(previous[i]);
        n->addInputId(previous[(i + 1) % previous.size()]);
        break;
      case 1: {
        auto r = std::make_shared<RotateNode>(static_cast<uint64_t>(c.allocateNodeId()));
        r->param = i;
        n = r;
        n->addInputId(previous[i]);
        break;
      }
      default:
        n = std::make_shared<AddNode>(static_cast<uint64_t>(c.allocateNodeId()));
        n->addInputId(previous[i]);
        n->addInputId(previous[(i + 7) % previous.size()]);
      }
      n->setChainIndex(ci);
      c.addNode(n);
      current.push_back(n->getId());
    }
    previous = current;
    ++layer;
  }
  c.uniteNodeMaps();
  c.buildEdges();
  return c;
}

} // namespace

int main(int argc, char** argv)
{
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 50000;
  MockupContext he;
  he.init(HeConfigRequirement::insecure(SLOTS, 10, 40, 10));
  std::map<std::string, int64_t> measures;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= 10; ++ci) {
      const auto type = static_cast<RunStats::OperationType>(op);
      measures[RunStats::getTimeKey(type, ci, SLOTS, DEVICE_CPU)] = 1000 + 100 * ci;
      measures[RunStats::getTimeKey(type, ci, SLOTS, DEVICE_GPU)] = 100 + 10 * ci;
    }
  he.setEstimatedMeasures(measures);
  const Circuit circuit = makeCircuit(nodes);
  std::vector<WorkerMetadata> workers{WorkerMetadata(DEVICE_GPU, 0, 1LL << 34),
                                      WorkerMetadata(DEVICE_GPU, 1, 1LL << 34)};
  for (int i = 0; i < 6; ++i)
    workers.emplace_back(DEVICE_CPU, i, 1LL << 34);

  // Both sides start from the same copy of the circuit, made inside compute.
  auto [heft, single] = bench::alternatingMedianSeconds(
      [&] {
        Schedule s;
        HeftScheduler(he, VERBOSITY_NONE).compute(s, circuit, workers);
      },
      [&] {
        Schedule s;
        SingleThreadRecordedScheduler().compute(s, circuit, workers);
      },
      3);
  std::printf("HEFT over %d nodes and %zu workers: %.3f s (limit 2 s, ratio %.2f); the "
              "single-thread strategy on the same circuit: %.3f s, ratio %.1fx\n",
              circuit.getNumNodes(), workers.size(), heft, heft / 2.0, single, heft / single);
  return 0;
}
