// The CIFAR-shaped network of tests/ai/nn/data (make_cifar_shaped_net.py), deeper than a
// bootstrappable parameter set holds, compiled by the profile search with automatic
// bootstrapping on each backend's requirement and run encrypted, backends side by side:
// the compile time, the context and model set-up time, the time per image (encrypt,
// predict, decrypt) beside the plain prediction of the same images, the bootstraps per
// prediction, the largest deviation from onnxruntime's logits and the peak memory.
//
// Each backend runs in a process of its own, so that its peak memory is its own.
// Lattigo's bootstrappable parameters (16384 slots, 128-bit) take over 10 GB: run this
// under the shared lock of heavy programs. With --short, every backend on a toy ring:
// lattigo's insecure set for tests of 2048 slots, SEAL and OpenFHE at 512 slots.
//
// Usage: bench_bootstrapped_network [--short] [backend ...]   (default: every backend in
// the build)

#include "BenchUtils.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace norvanta;
using namespace norvanta::bench;

namespace {

// The requirement each backend bootstraps with: lattigo's bootstrappable preset, and
// for SEAL and OpenFHE, which bootstrap below 16384 slots only without security, the
// largest slot count whose bootstrap their stored measures price (2048). The bootstrap
// configuration is left to the backend. In the short mode, toy rings.
HeConfigRequirement requirementOf(const std::string& backend, bool quick)
{
  HeConfigRequirement r =
      backend == "Lattigo_CKKS"
          ? (quick ? HeConfigRequirement::insecure(2048, 10, 31, 20)
                   : HeConfigRequirement(16384, 10, 31, 20, 128))
          : (quick ? HeConfigRequirement::insecure(512, 30, 50, 8)
                   : HeConfigRequirement::insecure(2048, 20, 50, 8));
  r.bootstrappable = true;
  r.automaticBootstrapping = true;
  return r;
}

// The backend's own option, and whether its stored measures price a bootstrap and a
// bootstrappable context at the slot count: the search cannot plan bootstrapping without.
std::shared_ptr<const HeContext> optionOf(const std::string& backend, int slots, bool& priced)
{
  std::shared_ptr<HeContext> option = HeContext::getRegisteredHeContext(backend)->clone();
  const std::map<std::string, int64_t> measures = option->getEstimatedMeasures();
  // A bootstrap's time and a bootstrappable context's size.
  bool time = false, size = false;
  for (const auto& [key, value] : measures) {
    time = time || key.rfind("time.bootstrap." + std::to_string(slots) + ".", 0) == 0;
    size = size || key.rfind("size.contextBs." + std::to_string(slots) + ".", 0) == 0;
  }
  priced = time && size;
  return option;
}

// One backend in this process: one line of figures, "name=value" separated by spaces.
int runOne(const std::string& backend, bool quick)
{
  NeuralNetPlain plain;
  plain.initFromFiles(PlainModelHyperParams(), {networkTestDataPath("cifar_shaped.onnx")});
  const auto x = readNetworkTestRows("cifar_shaped_x.csv");
  const auto expected = readNetworkTestRows("cifar_shaped_expected.csv");
  const HeConfigRequirement r = requirementOf(backend, quick);
  bool priced = false;
  HeRunRequirements req;
  req.setHeContextOptions({optionOf(backend, r.numSlots, priced)});
  if (!priced) {
    std::printf("unpriced=1\n");
    std::fflush(stdout);
    return 0;
  }
  req.setExplicitHeConfigRequirement(r);

  std::optional<HeProfile> p;
  double compileSeconds = 0;
  {
    // The search's report is not part of the figures.
    std::ostringstream quiet;
    std::streambuf* old = std::cout.rdbuf(quiet.rdbuf());
    try {
      auto compile = [&] { p = HeModel::compile(plain, req); };
      compileSeconds = secondsOfOneCall(compile);
    } catch (...) {
      std::cout.rdbuf(old);
      throw;
    }
    std::cout.rdbuf(old);
  }
  if (!p) {
    std::printf("noprofile=1\n");
    return 0;
  }
  std::shared_ptr<HeContext> he;
  NeuralNet* net = nullptr;
  std::unique_ptr<NeuralNet> owned;
  auto setUp = [&] {
    he = HeContext::create(p->getContextName(), p->getHeConfigRequirement());
    owned = std::make_unique<NeuralNet>(*he);
    owned->encodeEncrypt(plain, *p);
    net = owned.get();
  };
  const double setUpSeconds = secondsOfOneCall(setUp);

  const int n = std::max(1, p->getOptimalBatchSize());
  std::vector<double> vals;
  for (int i = 0; i < n; ++i)
    vals.insert(vals.end(), x[i % x.size()].begin(), x[i % x.size()].end());
  auto in = std::make_shared<DoubleTensor>(std::vector<int>{n, 3, 32, 32});
  in->init(vals, false);
  const ModelIoEncoder encoder = net->createModelIoEncoder();
  std::shared_ptr<const DoubleTensor> got;
  // The encrypted prediction and the plain one of the same images, taking turns; in
  // the short mode once each, without the warm-up.
  const std::function<double()> encryptedSide = [&] {
    auto encrypted = [&] {
      EncryptedData data(*he);
      encoder.encodeEncrypt(data, {in});
      EncryptedData out(*he);
      net->predict(out, data);
      got = encoder.decryptDecodeOutput(out);
    };
    return secondsOfOneCall(encrypted);
  };
  const std::function<double()> plainSide = [&] {
    auto clear = [&] { plain.predict({in}); };
    return secondsOfOneCall(clear);
  };
  const std::vector<double> m = quick ? std::vector<double>{encryptedSide(), plainSide()}
                                      : alternatingMedians({encryptedSide, plainSide}, 1);
  double deviation = 0, largest = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 10; ++j) {
      const double e = expected[i % expected.size()][j];
      deviation = std::max(deviation, std::abs(got->at(i, j) - e));
      largest = std::max(largest, std::abs(e));
    }
  std::printf("images=%d compile=%.2f setup=%.2f perimage=%.3f plain=%.5f bootstraps=%d "
              "deviation=%.2e largest=%.3f layout=%s\n",
              n, compileSeconds, setUpSeconds, m[0] / n, m[1] / n,
              p->getModelMeasures().bootstraps, deviation, largest,
              p->getTileLayout().tileLayoutToString().c_str());
  std::fflush(stdout);
  return 0;
}


std::string field(const std::string& line, const std::string& key)
{
  const std::string k = key + "=";
  const size_t at = line.find(k);
  if (at == std::string::npos)
    return "-";
  const size_t end = line.find_first_of(" \n", at);
  return line.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
}

} // namespace

int main(int argc, char** argv)
try {
  const bool quick = shortMode(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "--one")
    return runOne(argv[2], quick);
  std::vector<std::string> backends;
  for (int i = 1; i < argc; ++i)
    backends.push_back(argv[i]);
  if (backends.empty())
    backends = {"Lattigo_CKKS", "SEAL_CKKS", "OpenFHE_CKKS"};
  std::printf("%-14s %7s %9s %8s %11s %11s %10s %10s %9s %8s\n", "backend", "images",
              "compile s", "setup s", "s per image", "plain s/img", "bootstraps", "deviation",
              "largest", "peak GB");
  std::fflush(stdout);
  for (const std::string& b : backends) {
    if (!HeContext::isRegisteredHeContext(b)) {
      std::printf("%-14s not in this build\n", b.c_str());
      continue;
    }
    const auto [line, peak] = runChild(argv[0], "--one", b);
    if (field(line, "unpriced") == "1") {
      std::printf("%-14s its stored measures hold no bootstrap time or bootstrappable context size at %d slots\n", b.c_str(),
                  requirementOf(b, quick).numSlots);
    } else if (field(line, "failed") == "1" || field(line, "images") == "-") {
      std::printf("%-14s failed (peak %.2f GB): %s\n", b.c_str(), peak, line.c_str());
    } else {
      std::printf("%-14s %7s %9s %8s %11s %11s %10s %10s %9s %8.2f\n", b.c_str(),
                  field(line, "images").c_str(), field(line, "compile").c_str(),
                  field(line, "setup").c_str(), field(line, "perimage").c_str(),
                  field(line, "plain").c_str(), field(line, "bootstraps").c_str(),
                  field(line, "deviation").c_str(), field(line, "largest").c_str(), peak);
    }
    std::fflush(stdout);
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
