// Encrypted prediction of whole networks through the encrypted network and its encoder:
//
// - the 28 x 28 network of the plain-network benchmark (convolution 5 x 5, stride 2, 5
//   filters; square; flatten; dense 720 -> 100; square; dense 100 -> 10), from its Keras
//   model JSON, in the regular and the image-to-column modes, on lattigo and on SEAL where
//   it is built, at 8192 and 16384 slots: the latency of one prediction (one encrypted
//   batch) against the raw backend operations that it performs, counted on the dry-run
//   context and each priced by the same raw call timed at its chain index in this run
//   (target ratio <= 1.2); the batch throughput prints on a line of its own;
// - the image network of the SEAL convolution benchmark (convolution 7 x 7, stride 3, 4
//   filters; square; dense 256 -> 64; square; dense 64 -> 10) in the image-to-column
//   mode on SEAL at ring degree 8192, one image per prediction, against TenSEAL 0.3.18
//   running the same network with the same weights through its own image-to-column
//   convolution at the same ring degree (bench_nn_predict_tenseal.py, its MNIST example's
//   parameters): the per-image latency ratio (target <= 0.5).
//
// Usage: bench_lattigo_nn_predict [runs] [only this backend] [only this slot count]
// Mockup_Mockup as the backend runs every step on the simulator, as a quick check.

#include "BenchUtils.h"
#include "MeasuresUtils.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace norvanta;
using namespace norvanta::bench;

namespace {

std::string layer(const std::string& cls, const std::string& name, const std::string& config)
{
  return "{\"class_name\": \"" + cls + "\", \"config\": {\"name\": \"" + name + "\"" +
         (config.empty() ? "" : ", " + config) + "}}";
}

std::string conv(int filters, int kernel, int stride)
{
  const std::string k = std::to_string(kernel), s = std::to_string(stride);
  return layer("Conv2D", "c",
               "\"filters\": " + std::to_string(filters) + ", \"use_bias\": true, " +
                   "\"kernel_size\": [" + k + ", " + k + "], \"strides\": [" + s + ", " + s +
                   "], \"padding\": \"valid\", \"data_format\": \"channels_last\"");
}

std::string dense(const std::string& name, int units)
{
  return layer("Dense", name, "\"units\": " + std::to_string(units) + ", \"use_bias\": true");
}

// input 28 x 28 x 1 -> conv -> square -> flatten -> dense -> square -> dense 10.
std::shared_ptr<NeuralNetPlain> network(int filters, int kernel, int stride, int hidden)
{
  const std::vector<std::string> layers = {
      layer("InputLayer", "in", "\"batch_input_shape\": [null, 28, 28, 1]"),
      conv(filters, kernel, stride),
      layer("SquareActivation", "sq1", ""),
      layer("Flatten", "f", ""),
      dense("d1", hidden),
      layer("SquareActivation", "sq2", ""),
      dense("d2", 10)};
  std::string json = "{\"class_name\": \"Sequential\", \"config\": {\"layers\": [";
  for (size_t i = 0; i < layers.size(); ++i)
    json += (i ? ", " : "") + layers[i];
  json += "]}}";
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  hp.setMinRandValue(-0.1);
  hp.setMaxRandValue(0.1);
  auto net = std::make_shared<NeuralNetPlain>();
  net->init(hp, {std::make_shared<std::istringstream>(json)}, {"model.json"});
  return net;
}

std::shared_ptr<const DoubleTensor> images(int n)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{n, 28, 28, 1});
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = ((k % 784) % 17) / 17.0;
  return x;
}

// The counted operations of a dry run, priced by the raw times of this run.
double pricedSeconds(const RunStats& stats, const Measures& raw, int slots)
{
  double total = 0;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op) {
    const auto type = static_cast<RunStats::OperationType>(op);
    for (int ci = 0; ci <= 100; ++ci) {
      const int n = stats.getOperationCount(type, ci);
      if (n == 0)
        continue;
      const auto it = raw.find(RunStats::getTimeKey(type, ci, slots, DEVICE_CPU));
      if (it != raw.end())
        total += n * it->second * 1e-6;
    }
  }
  return total;
}

// The tile layout of a mode of the 28 x 28 network at `slots`, and its batch capacity.
TTShape layoutFor(const std::string& mode, int slots)
{
  if (mode == NeuralNetModes::convImageToCol)
    return TTShape({32, 32, slots / 1024}); // window cells, columns, images
  return TTShape({1, 32, 32, 8, slots / 8192}); // channels, rows, columns, filters, images
}

struct Prepared
{
  std::shared_ptr<NeuralNet> net;
  HeModel::CInputs items;
  int batch = 0;
};

Prepared prepare(const HeContext& he, const NeuralNetPlain& plain, const std::string& mode,
                 const TTShape& layout, const std::string& contextName)
{
  Prepared p;
  p.net = std::make_shared<NeuralNet>(he);
  p.net->encode(plain, HeProfile::createForTest(he.getHeConfigRequirement(), layout, mode,
                                                        layout.getNumDims() - 1, false, false,
                                                        NONE, contextName));
  p.batch = layout.getDim(layout.getNumDims() - 1).getTileSize();
  EncryptedData data(he);
  p.net->createModelIoEncoder().encodeEncrypt(data, {images(p.batch)});
  p.items = data.getBatch(0).getItems();
  return p;
}

void wholeNetwork(const char* backend, int slots, int runs, const Measures& raw,
                  const HeContext& he, const NeuralNetPlain& plain)
{
  for (const std::string& base : {NeuralNetModes::regular, NeuralNetModes::convImageToCol}) {
    const std::string mode =
        base == NeuralNetModes::regular ? NeuralNetModes::getRegularName(5) : base;
    const TTShape layout = layoutFor(base, slots);
    try {
      const Prepared ours = prepare(he, plain, mode, layout, backend);
      EmptyContext dry;
      dry.init(he.getHeConfigRequirement());
      const Prepared counted = prepare(dry, plain, mode, layout, backend);
      dry.startOperationCountTrack();
      counted.net->predict(counted.items);
      dry.stopOperationCountTrack();
      const double reference = pricedSeconds(*dry.getRunStats(), raw, slots);
      const double latency = medianSeconds([&] { ours.net->predict(ours.items); }, runs);
      std::printf("%s %s, %d slots: latency %.1f ms, raw operations %.1f ms, ratio %.3f "
                  "(target <= 1.2)\n",
                  backend, mode.c_str(), slots, latency * 1e3, reference * 1e3,
                  latency / reference);
      std::printf("%s %s, %d slots: throughput %.2f images/s (%d images per prediction)\n",
                  backend, mode.c_str(), slots, ours.batch / latency, ours.batch);
    } catch (const std::exception& e) {
      std::printf("%s %s, %d slots: not run: %s\n", backend, mode.c_str(), slots, e.what());
    }
    std::fflush(stdout);
  }
}

// The weights of the TenSEAL script, element for element in each tensor.
void setPeerWeights(NeuralNetPlain& plain)
{
  TensorCircuit& tc = const_cast<TensorCircuit&>(plain.getTensorCircuit());
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    TcNode& node = tc.getNode(i);
    for (size_t w = 0; w < node.getPlainWeights().size(); ++w) {
      DoubleTensor t = node.getPlainWeights()[w];
      for (int k = 0; k < t.size(); ++k)
        t.at(k) = w == 0 ? 0.01 * ((k % 13) - 6) : 0.0;
      node.setPlainWeight(static_cast<int>(w), t);
    }
  }
}

// The TenSEAL comparison: one image per prediction at ring degree 8192.
void againstTenseal(int runs)
try {
  const char* backend = "SEAL_CKKS";
  if (!HeContext::isRegisteredHeContext(backend)) {
    std::printf("TenSEAL comparison: SEAL is not in this build\n");
    return;
  }
  const auto plain = network(4, 7, 3, 64);
  setPeerWeights(*plain);
  // 4096 slots: 49 window cells in 64, 256 columns in 64, one image.
  const TTShape layout({64, 64, 1});
  const auto he = HeContext::create(backend, HeConfigRequirement(4096, 6, 26, 5));
  const Prepared ours = prepare(*he, *plain, NeuralNetModes::convImageToCol, layout, backend);
  const double t = medianSeconds([&] { ours.net->predict(ours.items); }, runs);
  const double peer = numpySeconds("bench_nn_predict_tenseal.py", std::to_string(runs));
  if (peer <= 0) {
    std::printf("image-to-column network on SEAL: %.1f ms per image; TenSEAL is not "
                "available (see bench_nn_predict_tenseal.py)\n",
                t * 1e3);
  } else {
    std::printf("image-to-column network, one image: ours %.1f ms, TenSEAL %.1f ms, ratio %.3f "
                "(target <= 0.5)\n",
                t * 1e3, peer * 1e3, t / peer);
  }
  std::fflush(stdout);
} catch (const std::exception& e) {
  std::printf("TenSEAL comparison: not run: %s\n", e.what());
}

} // namespace

int main(int argc, char** argv)
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // One thread on every side: the raw calls are timed one at a time, and TenSEAL's
  // example runs on one.
  omp_set_num_threads(1);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  const int onlySlots = argc > 3 ? std::atoi(argv[3]) : 0;
  const auto plain = network(5, 5, 2, 100);
  for (const char* backend : {"Lattigo_CKKS", "SEAL_CKKS", "Mockup_Mockup"}) {
    if (only.empty() ? std::string(backend) == "Mockup_Mockup" : only != backend)
      continue;
    if (!HeContext::isRegisteredHeContext(backend)) {
      std::printf("%s: not in this build\n", backend);
      continue;
    }
    for (int slots : {8192, 16384}) {
      if (onlySlots != 0 && slots != onlySlots)
        continue;
      // 128-bit security on the real backends; the simulator has none.
      const bool simulator = std::string(backend) == "Mockup_Mockup";
      const auto he = HeContext::create(backend, simulator
                                                     ? HeConfigRequirement::insecure(slots, 7, 30, 10)
                                                     : HeConfigRequirement(slots, 7, 30, 10));
      Measures raw;
      measureTileOperations(*he, slots, raw, false);
      wholeNetwork(backend, slots, runs, raw, *he, *plain);
    }
  }
  if (only.empty() || only == "SEAL_CKKS")
    againstTenseal(runs);
  return 0;
}
