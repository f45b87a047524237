// Saving and loading a tensor circuit of 100,000 nodes, beside the reference: writing
// and reading the same bytes as one block through the same kind of stream. The saved
// form is made of many small fields, so the ratios show the cost of the node records,
// the checks of the loader and the rebuilt connections; the target is within 3x.
#include "norvanta/ai/tc/TensorCircuit.h"

#include "BenchUtils.h"

#include <cstdio>
#include <sstream>

using namespace norvanta;

int main()
{
  const int numNodes = 100000;
  TensorCircuit tc;
  auto prev = tc.addNode(INPUT_NODE, {});
  prev->setInputShapes({PlainShape({-1, 16, 16, 3}, 0)});
  for (int i = 1; i < numNodes; ++i)
    prev = tc.addNode(i % 2 ? SCALE_NODE : OUTPUT_NODE, {prev});

  std::ostringstream first;
  tc.save(first);
  const std::string bytes = first.str();
  std::printf("circuit of %d nodes, %zu bytes saved\n", numNodes, bytes.size());
  std::fflush(stdout);

  volatile std::size_t sink = 0;
  bench::printAlternatingComparison(
      "save", "TensorCircuit::save",
      [&] {
        std::ostringstream out;
        tc.save(out);
        sink = sink + out.tellp();
      },
      "write of the bytes", [&] {
        std::ostringstream out;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        sink = sink + out.tellp();
      },
      9);
  std::fflush(stdout);
  bench::printAlternatingComparison(
      "load", "TensorCircuit::load",
      [&] {
        std::istringstream in(bytes);
        TensorCircuit loaded;
        loaded.load(in);
        sink = sink + loaded.getNumNodes();
      },
      "read of the bytes", [&] {
        std::istringstream in(bytes);
        std::string buffer(bytes.size(), '\0');
        in.read(&buffer[0], static_cast<std::streamsize>(buffer.size()));
        sink = sink + buffer.size();
      },
      9);
  std::fflush(stdout);
  return 0;
}
