// Running circuits: the runner's overhead per node and its completion latency,
// and the disk cache's throughput, each beside a reference measured in the same run.
//
// usage: bench_circuit_run [nodes=20000]

#include "BenchUtils.h"
#include "norvanta/circuit/CtxtCacheDisk.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/base/FileUtils.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

using namespace norvanta;
using namespace norvanta::circuit;

namespace {

// READ x, then `additions` ADD_RAW nodes, each adding x to the previous sum.
Circuit additionChain(int additions)
{
  Circuit c;
  c.addNode(std::make_shared<InputCtxtNode>(c.allocateNodeId()));
  // The input node was allocated first in a new circuit and is taken to have id 1, so the literal
  // 1 here, in addInputId and in setLabelCtxt must change together if another node is ever added
  // before it.
  uint64_t prev = 1;
  for (int i = 0; i < additions; ++i) {
    auto n = std::make_shared<AddRawNode>(static_cast<uint64_t>(c.allocateNodeId()));
    // With 3 additions, node 2 takes inputs (1, 1), node 3 takes (2, 1) and node 4 takes (3, 1),
    // so the last node yields 4x. Each node needs its predecessor's result, so the chain leaves no
    // additions to run in parallel.
    n->addInputId(prev);
    n->addInputId(1);
    prev = n->getId();
    c.addNode(n);
  }
  c.setLabelCtxt("x", 1);
  c.uniteNodeMaps();
  c.buildEdges();
  return c;
}

CTile encrypted(const HeContext& he, double v)
{
  CTile t(he);
  Encoder(he).encodeEncrypt(t, std::vector<double>(he.slotCount(), v));
  return t;
}

// Times a whole run against the same additions made directly on a tile, then spreads the
// difference over the additions.
void runnerOverhead(const HeContext& he, int additions)
{
  Runner runner(he, additionChain(additions));
  const CTile x = encrypted(he, 1);
  double runSeconds = 0;
  const auto [ours, reference] = bench::alternatingMedianSeconds(
      [&] {
        // Each sample reuses the one runner, so the previous run's state is cleared and the input
        // set again before run(). Both steps fall inside the timed lambda and count towards the
        // overhead.
        runner.clearAfterRun();
        runner.setByLabelCopy("x", x);
        const auto start = std::chrono::steady_clock::now();
        runner.run();
        runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      },
      [&] {
        CTile acc = x;
        for (int i = 0; i < additions; ++i)
          acc.addRaw(x);
      },
      5);
  (void)runSeconds;
  // For example, 50 ms against 10 ms over 20000 additions gives 2 us per node.
  const double perNodeUs = (ours - reference) / additions * 1e6;
  std::printf("%d ADD_RAW nodes through run(): %.2f ms; direct additions: %.2f ms; ratio %.2f; "
              "overhead per node %.2f us (target < 20 us)\n",
              additions, ours * 1e3, reference * 1e3, ours / reference, perNodeUs);
}

void completionLatency(const HeContext& he)
{
  // Nine additions plus the input node make the 10 nodes named in the printed line.
  Runner runner(he, additionChain(9));
  const CTile x = encrypted(he, 1);
  const auto [ours, reference] = bench::alternatingMedianSeconds(
      [&] {
        runner.clearAfterRun();
        runner.setByLabelCopy("x", x);
        runner.run();
      },
      [&] {
        CTile acc = x;
        for (int i = 0; i < 9; ++i)
          acc.addRaw(x);
      },
      51);
  std::printf("10-node run: %.3f ms until run() returns; the same additions directly: %.3f ms; "
              "ratio %.1f (target < 5 ms)\n",
              ours * 1e3, reference * 1e3, ours / reference);
}

void diskCache(const HeContext& he, int count)
{
  const std::string base = FileUtils::createUniqueTempDir();
  std::vector<std::shared_ptr<Tile>> tiles;
  for (int i = 0; i < count; ++i)
    tiles.push_back(std::make_shared<CTile>(encrypted(he, i)));
  // Both lambdas advance this one counter, so every sample writes to a directory name not used
  // before.
  int round = 0;
  const auto [ours, reference] = bench::alternatingMedianSeconds(
      [&] {
        CtxtCacheDisk cache(he, base + "/cache" + std::to_string(round++));
        for (int i = 0; i < count; ++i)
          cache.setByIdShare(i, tiles[i]);
        // Ends the write phase before the reads start, so the time covers the completed writes, as
        // in the plain version.
        cache.waitAllWritesFinish();
        std::shared_ptr<Tile> t;
        for (int i = 0; i < count; ++i)
          cache.getById(t, i);
      },
      [&] {
        const std::string dir = base + "/plain" + std::to_string(round++);
        FileUtils::createDir(dir);
        for (int i = 0; i < count; ++i) {
          // The stream closes at the end of each iteration, so each file is flushed before the
          // read loop opens it.
          std::ofstream out(dir + "/t" + std::to_string(i), std::ios::binary);
          tiles[i]->save(out);
        }
        for (int i = 0; i < count; ++i) {
          std::ifstream in(dir + "/t" + std::to_string(i), std::ios::binary);
          Saveable::load(he, in);
        }
      },
      5);
  std::printf("%d ciphertexts written to and read from the disk cache: %.2f ms; plain sequential "
              "write and read of the same objects: %.2f ms; ratio %.2f (target < 2)\n",
              count, ours * 1e3, reference * 1e3, ours / reference);
  // Removes the directories of all rounds together, outside the timed samples.
  FileUtils::removeDir(base);
}

} // namespace

int main(int argc, char** argv)
{
  const int additions = argc > 1 ? std::atoi(argv[1]) : 20000;
  MockupContext he;
  he.init(HeConfigRequirement::insecure(16, 6, 40, 10));
  runnerOverhead(he, additions);
  completionLatency(he);
  diskCache(he, 1000);
  return 0;
}
