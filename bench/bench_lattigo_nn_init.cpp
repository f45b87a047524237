// The build of an encrypted neural network beside the raw cost of its weights, in the
// same run.
//
// Network: 28x28x1 images through a convolution (5x5, stride 2, no padding, 5 filters),
// square, flatten, dense 720->100, square, dense 100->10, built in the image-to-column
// mode with encrypted weights at 16384 slots, on lattigo and, where the build has it,
// SEAL. The reference encodes and encrypts, for every chain index, as many full tiles as
// the built network reports in getUsedTiles(). The ratio is what the build costs beyond
// encrypting its weights (packing simulation, scale and chain-index passes, laying the
// weights out); the target is at most 1.5.
//
// The dry runs of the build (packing, chain indexes) are many short OpenMP regions: on a
// machine busy with other work, spinning OpenMP threads can dominate them, so such runs
// are best read with OMP_WAIT_POLICY=passive.
//
// Usage: bench_lattigo_nn_init [runs] (default 3).

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"

#include "BenchUtils.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

using namespace norvanta;

namespace {

std::string layer(const std::string& cls, const std::string& name, const std::string& config)
{
  return "{\"class_name\": \"" + cls + "\", \"config\": {\"name\": \"" + name + "\"" +
         (config.empty() ? "" : ", " + config) + "}}";
}

std::string dense(const std::string& name, int units)
{
  return layer("Dense", name, "\"units\": " + std::to_string(units) + ", \"use_bias\": true");
}

std::shared_ptr<NeuralNetPlain> network()
{
  const std::vector<std::string> layers = {
      layer("InputLayer", "in", "\"batch_input_shape\": [null, 28, 28, 1]"),
      layer("Conv2D", "c",
            "\"filters\": 5, \"use_bias\": true, \"kernel_size\": [5, 5], \"strides\": [2, 2], "
            "\"padding\": \"valid\", \"data_format\": \"channels_last\""),
      layer("SquareActivation", "sq1", ""),
      layer("Flatten", "f", ""),
      dense("d1", 100),
      layer("SquareActivation", "sq2", ""),
      dense("d2", 10)};
  std::string json = "{\"class_name\": \"Sequential\", \"config\": {\"layers\": [";
  for (size_t i = 0; i < layers.size(); ++i)
    json += (i ? ", " : "") + layers[i];
  json += "]}}";
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  auto net = std::make_shared<NeuralNetPlain>();
  net->init(hp, {std::make_shared<std::istringstream>(json)}, {"model.json"});
  return net;
}

// Encodes and encrypts the given number of full tiles at each chain index.
void rawWeights(const HeContext& he, const std::map<int32_t, int32_t>& usedTiles)
{
  const Encoder enc(he);
  const std::vector<double> values(he.slotCount(), 0.25);
  for (const auto& [chainIndex, count] : usedTiles)
    for (int i = 0; i < count; ++i) {
      CTile tile(he);
      enc.encodeEncrypt(tile, values, chainIndex);
    }
}

} // namespace

int main(int argc, char** argv)
{
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const HeConfigRequirement req = HeConfigRequirement::insecure(16384, 8, 40, 10);
  const std::shared_ptr<NeuralNetPlain> plain = network();
  for (const char* backend : {"Lattigo_CKKS", "SEAL_CKKS"}) {
    if (!HeContext::isRegisteredHeContext(backend))
      continue;
    const auto he = HeContext::create(backend, req);
    const HeProfile profile = HeProfile::createForTest(req, TTShape({32, 256, 2}),
                                                       "conv_image_to_col", 2, true, false, NONE,
                                                       backend);
    std::map<int32_t, int32_t> usedTiles;
    {
      NeuralNet net(*he);
      net.encodeEncrypt(*plain, profile);
      usedTiles = net.getUsedTiles();
    }
    int total = 0;
    for (const auto& [chainIndex, count] : usedTiles)
      total += count;
    std::printf("%s: %d weight tiles over %zu chain indexes\n", backend, total, usedTiles.size());
    bench::printAlternatingComparison(
        std::string(backend) + " build, 16384 slots", "NeuralNet::init",
        [&] {
          NeuralNet net(*he);
          net.encodeEncrypt(*plain, profile);
        },
        "raw encode+encrypt", [&] { rawWeights(*he, usedTiles); }, runs);
    std::fflush(stdout);
  }
  return 0;
}
