// Fuzz target of the readers of text formats and of the bootstrap transform cache:
// JSON (as text and in its binary form), CSV matrices (with and without a header)
// and the encoded FFT layers that the bootstrap set-up caches in files. The
// simulator context of the layers is made from its requirement alone and gets a
// fixed id (see FuzzState.h), so that every input replays in a new process.
//
// Selector byte: 0 JSON text, 1 JSON binary form, 2 CSV with a header, 3 CSV
// without, 4 the file of two encoded FFT layers.

#include "fuzz/FuzzState.h"
#include "fuzz/FuzzTarget.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/math/CsvMatrix.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/hebase/bootstrap/seal/FFTLayer.h"
#include "norvanta/hebase/bootstrap/seal/FFTUtils.h"
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include <sstream>

using namespace norvanta;
using namespace norvanta_fuzz;

namespace {

constexpr int LOADERS = 5;

struct Objects
{
  std::shared_ptr<HeContext> he = fixedIdSimulator(HeConfigRequirement::insecure(16, 30, 40, 10), 1234567);
  std::shared_ptr<SealBootstrapUtils> utils = [this] {
    BootstrapConfig config;
    config.loadEncMatrices = false;
    config.storeEncMatrices = false;
    return std::make_shared<SealBootstrapUtils>(*he, config, 1ul << 20);
  }();
};

Objects& objects()
{
  static Objects o;
  return o;
}

std::vector<std::string> seeds()
{
  std::vector<std::string> out;
  const std::string json =
      R"({"name": "model", "layers": [1, 2.5, -3e10], "nested": {"flag": true, "text": "a\u00e9\"b"}})";
  out.push_back(withSelector(0, json));
  JsonWrapper jw;
  jw.load(json);
  std::ostringstream binary;
  jw.writeToBinary(binary);
  out.push_back(withSelector(1, binary.str()));
  const std::string csv = "a,b,c\n1,2.5,-3\n4e2,  5 ,6\n";
  out.push_back(withSelector(2, csv));
  out.push_back(withSelector(3, csv.substr(6)));
  // The coefficient-to-slot layers, as the set-up writes them to its cache.
  std::ostringstream layers;
  for (const FFTLayer& l : objects().utils->fftUtils->coef2slotLayers)
    l.storeEncodedLayerToFile(layers);
  out.push_back(withSelector(4, layers.str()));
  return out;
}

bool loadOne(const std::string& input)
{
  if (input.empty())
    return false;
  const unsigned char selector = static_cast<unsigned char>(input[0]) % LOADERS;
  std::istringstream in(input.substr(1));
  switch (selector) {
  case 0: {
    JsonWrapper jw;
    jw.load(input.substr(1));
    return true;
  }
  case 1: {
    JsonWrapper jw;
    jw.loadFromBinary(in);
    return true;
  }
  case 2:
  case 3:
    readMatrixFromCsvStream(in, selector == 2);
    return true;
  default: {
    // As the set-up reads its cache file: two layers.
    for (int i = 0; i < 2; ++i) {
      FFTLayer l(*objects().utils);
      l.loadEncodedLayerFromFile(in);
    }
    return true;
  }
  }
}

} // namespace

FuzzTarget norvanta_fuzz::makeFuzzTarget() { return {seeds, loadOne}; }
