// The five optimisation passes over a large synthetic circuit, beside the circuit's
// own buildEdges on the same circuit, at two sizes to show that the cost grows
// linearly with the node count. The passes walk one order, sorted by the first and
// kept by the circuit through their edits, and one sort costs about one buildEdges.
//
// usage: bench_circuit_optimizer [nodes=1000000]

#include "BenchUtils.h"
#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/CircuitOptimizerAddScalar0.h"
#include "norvanta/circuit/CircuitOptimizerMergeNodes.h"
#include "norvanta/circuit/CircuitOptimizerMoveSetCI.h"
#include "norvanta/circuit/CircuitOptimizerReplaceMulWithSqr.h"
#include "norvanta/circuit/CircuitOptimizerRotationDependency.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/hebase/mockup/MockupContext.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace norvanta;
using namespace norvanta::circuit;

namespace {

constexpr int NODES_PER_BLOCK = 14;

template <typename T>
std::shared_ptr<T> add(Circuit& c, std::initializer_list<uint64_t> inputs, int ci)
{
  auto n = std::make_shared<T>(static_cast<uint64_t>(c.allocateNodeId()));
  for (uint64_t in : inputs)
    n->addInputId(in);
  n->setChainIndex(ci);
  c.addNode(n);
  return n;
}

template <typename T, typename P>
uint64_t addParam(Circuit& c, std::initializer_list<uint64_t> inputs, int ci, P param)
{
  auto n = add<T>(c, inputs, ci);
  n->param = param;
  return n->getId();
}

// Blocks of 14 nodes, each with work for every pass: a recorded SET_CI, a
// self-product, two equal negations, an addition of zero and three rotations of
// one node; each block adds the previous block's result.
void record(Circuit& c, int64_t nodes)
{
  c.setHeConfigRequirement(HeConfigRequirement::insecure(16384, 10, 40, 10));
  uint64_t prev = add<InputCtxtNode>(c, {}, 5)->getId();
  for (int64_t done = 1; done + NODES_PER_BLOCK <= nodes; done += NODES_PER_BLOCK) {
    const uint64_t x = add<InputCtxtNode>(c, {}, 8)->getId();
    const uint64_t s = addParam<SetCINode>(c, {x}, 6, 6);
    const uint64_t m = add<MulNode>(c, {s, s}, 5)->getId();
    const uint64_t d1 = add<NegNode>(c, {m}, 5)->getId();
    const uint64_t d2 = add<NegNode>(c, {m}, 5)->getId();
    const uint64_t z = addParam<AddScalarIntNode>(c, {d1}, 5, 0);
    const uint64_t r1 = addParam<RotateNode>(c, {z}, 5, 1);
    const uint64_t r3 = addParam<RotateNode>(c, {z}, 5, 3);
    const uint64_t r5 = addParam<RotateNode>(c, {z}, 5, 5);
    const uint64_t a = add<AddNode>(c, {r1, r3}, 5)->getId();
    const uint64_t b = add<AddNode>(c, {a, r5}, 5)->getId();
    const uint64_t e = add<AddNode>(c, {b, d2}, 5)->getId();
    const uint64_t f = add<AddNode>(c, {e, prev}, 5)->getId();
    prev = add<NegNode>(c, {f}, 5)->getId();
  }
  add<OutputNode>(c, {prev}, 5);
  c.uniteNodeMaps();
}

double since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures
{
  int nodes = 0;
  double edges = 0, passes = 0;
};

// The median over three fresh circuits of buildEdges and of the five passes.
Figures measure(int64_t nodes, const HeContext& he)
{
  std::vector<double> edges, passes;
  Figures f;
  for (int rep = 0; rep < 3; ++rep) {
    Circuit c;
    record(c, nodes);
    f.nodes = c.getNumNodes();
    auto start = std::chrono::steady_clock::now();
    c.buildEdges();
    edges.push_back(since(start));
    start = std::chrono::steady_clock::now();
    CircuitOptimizerMoveSetCI(he, VERBOSITY_NONE).optimize(c);
    CircuitOptimizerMergeNodes(VERBOSITY_NONE).optimize(c);
    CircuitOptimizerRotationDependency(VERBOSITY_NONE).optimize(c);
    CircuitOptimizerReplaceMulWithSqr(VERBOSITY_NONE).optimize(c);
    CircuitOptimizerAddScalar0(VERBOSITY_NONE).optimize(c);
    passes.push_back(since(start));
  }
  std::sort(edges.begin(), edges.end());
  std::sort(passes.begin(), passes.end());
  f.edges = edges[1];
  f.passes = passes[1];
  return f;
}

} // namespace

int main(int argc, char** argv)
{
  const int64_t nodes = argc > 1 ? std::atoll(argv[1]) : 1000000;
  MockupContext he;
  he.init(HeConfigRequirement::insecure(16384, 10, 40, 10));
  const Figures small = measure(nodes / 4, he);
  const Figures large = measure(nodes, he);
  for (const Figures& f : {small, large})
    std::printf("%d nodes: five passes %.3f s; buildEdges of the same circuit %.3f s; ratio %.2f "
                "(target within 5)\n",
                f.nodes, f.passes, f.edges, f.passes / f.edges);
  std::printf("growth from %d to %d nodes: passes x%.2f, buildEdges x%.2f, node count x%.2f "
              "(linear: equal)\n",
              small.nodes, large.nodes, large.passes / small.passes, large.edges / small.edges,
              static_cast<double>(large.nodes) / small.nodes);
  return 0;
}
