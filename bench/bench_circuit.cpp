// Circuit graph: recording from many threads, building edges with the topological
// order, and saving and loading, each beside a reference from the same run.
//
// usage: bench_circuit [nodesForEdges=1000000]

#include "BenchUtils.h"
#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/NodeKinds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

using namespace norvanta;
using namespace norvanta::circuit;

namespace {

std::shared_ptr<Node> makeNode(uint64_t id)
{
  auto n = std::make_shared<AddNode>(id);
  if (id > 2) {
    n->addInputId(id - 1);
    n->addInputId(id / 2);
  }
  n->setChainIndex(3);
  return n;
}

// Records n nodes in ids 1..n, every producer before its consumers.
void record(Circuit& c, uint64_t n)
{
  for (uint64_t i = 0; i < n; ++i)
    c.addNode(makeNode(static_cast<uint64_t>(c.allocateNodeId())));
  c.uniteNodeMaps();
}

double recordSeconds(int threads, uint64_t n, double* cpuSeconds = nullptr)
{
  Circuit c;
  const double cpuStart = bench::processCpuSeconds();
  const double wall = bench::seconds(
      [&] {
#pragma omp parallel for num_threads(threads) schedule(static)
        for (int64_t i = 0; i < static_cast<int64_t>(n); ++i)
          c.addNode(makeNode(static_cast<uint64_t>(c.allocateNodeId())));
      },
      1);
  if (cpuSeconds)
    *cpuSeconds = bench::processCpuSeconds() - cpuStart;
  return wall;
}

double lockedMapSeconds(int threads, uint64_t n)
{
  std::map<uint64_t, std::shared_ptr<Node>> map;
  std::mutex m;
  std::atomic<uint64_t> next{1};
  return bench::seconds(
      [&] {
#pragma omp parallel for num_threads(threads) schedule(static)
        for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
          auto node = makeNode(next.fetch_add(1));
          std::lock_guard<std::mutex> lock(m);
          map.emplace(node->getId(), node);
        }
      },
      1);
}

double edgesAndOrderSeconds(uint64_t n)
{
  Circuit c;
  record(c, n);
  return bench::seconds(
      [&] {
        c.buildEdges();
        if (c.getNodesInTopologicalOrder().size() != n)
          std::abort();
      },
      1);
}

} // namespace

int main(int argc, char** argv)
{
  const uint64_t edgeNodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;

  // Best of three runs each, alternating, so that load from other processes hits
  // both sides alike.
  const uint64_t recNodes = 400000;
  double ours = 1e9, ref = 1e9;
  for (int r = 0; r < 3; ++r) {
    ours = std::min(ours, recordSeconds(8, recNodes));
    ref = std::min(ref, lockedMapSeconds(8, recNodes));
  }
  std::printf("addNode, 8 threads, %llu nodes: %.3f s; one mutex-guarded map: %.3f s; "
              "throughput ratio %.2fx\n",
              static_cast<unsigned long long>(recNodes), ours, ref, ref / ours);
  // Alternating, best of five; the CPU time of the fastest run of each beside it.
  double one = 1e9, oneCpu = 0;
  ours = 1e9;
  double oursCpu = 0;
  for (int r = 0; r < 5; ++r) {
    double cpu = 0;
    const double a = recordSeconds(1, recNodes, &cpu);
    if (a < one) {
      one = a;
      oneCpu = cpu;
    }
    const double b = recordSeconds(8, recNodes, &cpu);
    if (b < ours) {
      ours = b;
      oursCpu = cpu;
    }
  }
  std::printf("addNode, %llu nodes: one thread %.3f s; 8 threads %.3f s; speed-up %.2fx "
              "(target at least 3x); CPU time %.3f s and %.3f s (x%.2f for 8 threads)\n",
              static_cast<unsigned long long>(recNodes), one, ours, one / ours, oneCpu, oursCpu,
              oursCpu / oneCpu);

  double quarter = 1e9, full = 1e9;
  for (int r = 0; r < 2; ++r) {
    quarter = std::min(quarter, edgesAndOrderSeconds(edgeNodes / 4));
    full = std::min(full, edgesAndOrderSeconds(edgeNodes));
  }
  std::printf("buildEdges + topological order, %llu nodes: %.3f s (limit 2 s, ratio %.2f); "
              "%llu nodes: %.3f s; growth for 4x nodes %.2fx (linear: 4x)\n",
              static_cast<unsigned long long>(edgeNodes), full, full / 2.0,
              static_cast<unsigned long long>(edgeNodes / 4), quarter, full / quarter);

  Circuit c;
  record(c, 100000);
  c.buildEdges();
  std::string saved;
  {
    std::ostringstream out;
    c.save(out);
    saved = out.str();
  }
  // Each side against its reference, sample by sample. The loaded circuits are kept,
  // so that their destruction is not timed and each load, like a load in a fresh
  // process, fills memory of its own.
  std::vector<std::shared_ptr<Saveable>> loaded;
  std::string sink;
  const auto [save, plainWrite] = bench::alternatingMedianSeconds(
      [&] {
        std::ostringstream out;
        c.save(out);
        sink = out.str();
      },
      [&] {
        std::ostringstream out;
        out.write(saved.data(), static_cast<std::streamsize>(saved.size()));
        sink = out.str();
      },
      7);
  const auto [load, plainRead] = bench::alternatingMedianSeconds(
      [&] {
        std::istringstream in(saved);
        loaded.push_back(Saveable::loadWithoutContext(in));
      },
      [&] {
        std::istringstream in(saved);
        std::string buf(saved.size(), '\0');
        in.read(&buf[0], static_cast<std::streamsize>(buf.size()));
        sink.swap(buf);
      },
      7);
  std::printf("save of 100000 nodes (%zu bytes): %.4f s; plain write of the bytes: %.4f s; "
              "ratio %.1fx (target within 3x)\n",
              saved.size(), save, plainWrite, save / plainWrite);
  std::printf("load of 100000 nodes: %.4f s; plain read of the bytes: %.4f s; ratio %.1fx "
              "(target within 3x)\n",
              load, plainRead, load / plainRead);
  return 0;
}
