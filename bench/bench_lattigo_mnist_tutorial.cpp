// The tutorial-shape MNIST network (convolution 7 x 7, stride 3, 4 filters; square; dense
// 256 -> 64; square; dense 64 -> 10) from its committed ONNX file
// (tests/ai/nn/data/make_mnist_tutorial_net.py), compiled by the profile search on lattigo
// for one image, for 32 and for the batch the search chooses, predicting encrypted: seconds per
// image of the encrypted prediction (and of encryption with decryption) beside the plain
// prediction of the same images, the two alternating run by run, the largest deviation
// from onnxruntime's outputs, and the peak memory.
//
// Usage: bench_lattigo_mnist_tutorial [runs] [backend]
// Mockup_Mockup as the backend runs the compiled profiles on the simulator, as a quick
// check.

#include "BenchUtils.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace norvanta;
using namespace norvanta::bench;

namespace {

// n images [n, 1, 28, 28], the fixture's four repeated.
std::shared_ptr<const DoubleTensor> images(const std::vector<std::vector<double>>& rows, int n)
{
  std::vector<double> vals;
  for (int i = 0; i < n; ++i)
    vals.insert(vals.end(), rows[i % rows.size()].begin(), rows[i % rows.size()].end());
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{n, 1, 28, 28});
  x->init(vals, false);
  return x;
}

double maxDeviation(const DoubleTensor& got, const std::vector<std::vector<double>>& expected)
{
  double res = 0;
  for (int i = 0; i < got.getDimSize(0); ++i)
    for (int j = 0; j < got.getDimSize(1); ++j)
      res = std::max(res, std::abs(got.at(i, j) - expected[i % expected.size()][j]));
  return res;
}

void run(const NeuralNetPlain& plain, const std::vector<std::vector<double>>& x,
         const std::vector<std::vector<double>>& expected, int batchSize,
         const std::string& backend, int runs)
{
  HeRunRequirements req;
  req.setHeContextOptions({std::make_shared<LattigoContext>()});
  if (batchSize > 0)
    req.optimizeForBatchSize(batchSize);
  std::optional<HeProfile> p;
  {
    // The search's report is not part of the figures.
    std::ostringstream quiet;
    std::streambuf* old = std::cout.rdbuf(quiet.rdbuf());
    try {
      p = HeModel::compile(plain, req);
    } catch (...) {
      std::cout.rdbuf(old);
      throw;
    }
    std::cout.rdbuf(old);
  }
  if (!p) {
    std::printf("batch %d: no profile found\n", batchSize);
    return;
  }
  if (backend == "Mockup_Mockup")
    p->setNotSecureMockup();
  const int n = std::max(1, p->getOptimalBatchSize());
  const auto he = HeContext::create(p->getContextName(), p->getHeConfigRequirement());
  NeuralNet net(*he);
  auto init = [&] { net.encodeEncrypt(plain, *p); };
  const double initSeconds = secondsOfOneCall(init);
  const ModelIoEncoder encoder = net.createModelIoEncoder();
  const auto in = images(x, n);
  EncryptedData data(*he);
  encoder.encodeEncrypt(data, {in});
  EncryptedData out(*he);
  // The encrypted prediction, the client's encryption with decryption, and the plain
  // prediction of the same images, taking turns.
  const std::vector<double> m = alternatingMedians(
      {[&] {
         // A prediction adds its outputs to what it is given: each gets a fresh one.
         out = EncryptedData(*he);
         auto predict = [&] { net.predict(out, data); };
         return secondsOfOneCall(predict);
       },
       [&] {
         auto client = [&] {
           EncryptedData fresh(*he);
           encoder.encodeEncrypt(fresh, {in});
           encoder.decryptDecodeOutput(out);
         };
         return secondsOfOneCall(client);
       },
       [&] {
         auto predict = [&] { plain.predict({in}); };
         return secondsOfOneCall(predict);
       }},
      runs);
  const DoubleTensor decrypted = *encoder.decryptDecodeOutput(out);
  const std::string asked = batchSize > 0 ? std::to_string(batchSize) : "the search's choice";
  std::printf("%s %s %s, batch %d (asked %s): encrypted predict %.4f s per image, "
              "encrypt with decrypt %.4f s per image, plain predict %.6f s per image "
              "(encrypted / plain %.0f); model init %.2f s; max deviation from onnxruntime "
              "%.2e; peak memory %.2f GB\n",
              p->getContextName().c_str(), p->getModeName().c_str(),
              p->getTileLayout().tileLayoutToString().c_str(), n, asked.c_str(), m[0] / n,
              m[1] / n, m[2] / n, m[0] / m[2], initSeconds, maxDeviation(decrypted, expected),
              peakMemoryGb());
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
try {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string backend = argc > 2 ? argv[2] : "Lattigo_CKKS";
  if (backend != "Mockup_Mockup" && !HeContext::isRegisteredHeContext(backend)) {
    std::printf("%s is not in this build\n", backend.c_str());
    return 0;
  }
  NeuralNetPlain plain;
  plain.initFromFiles(PlainModelHyperParams(), {networkTestDataPath("mnist_tutorial.onnx")});
  const auto x = readNetworkTestRows("mnist_tutorial_x.csv");
  const auto expected = readNetworkTestRows("mnist_tutorial_expected.csv");
  std::printf("plain against onnxruntime: max deviation %.2e\n",
              maxDeviation(*plain.predict({images(x, 4)}).at(0), expected));
  for (int batch : {1, 32, -1})
    run(plain, x, expected, batch, backend, runs);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
