// Models run as circuits and saved models, on the lattigo backend: recording a model
// as a circuit once, prediction through the circuit runner with the single-thread
// schedule and with the embarrassingly parallel one over the available processors
// against the regular path on the same encrypted batch, and saving plus loading a
// model against writing and reading its bytes raw.

#include "../tests/ai/TestLinear.h"
#include "BenchUtils.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <cstdio>
#include <sstream>

using namespace norvanta;

namespace {

HeProfile profileOf(const HeContext& he, bool circuit, const std::string& strategy)
{
  HeProfile p = HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({64, 128}), "linear",
                                         0, true, circuit, NONE, "Lattigo_CKKS");
  p.circuitSchedulingStrategy = strategy;
  p.circuitNumThreads = -1;
  return p;
}

} // namespace

int main()
{
  const auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement(8192, 3, 30, 10));
  auto plain = std::make_shared<testutil::TestLinearPlain>();
  plain->n = 128;
  plain->w.assign(128, 0.01);
  plain->init(PlainModelHyperParams(), {}, {});

  testutil::TestLinear regular(*he);
  regular.encodeEncrypt(*plain, profileOf(*he, false, ""));
  testutil::TestLinear single(*he);
  auto initCircuit = [&] { single.encodeEncrypt(*plain, profileOf(*he, true, "")); };
  const double initSeconds = bench::secondsOfOneCall(initCircuit);
  std::printf("initCircuit_64x128 once %10.1f us\n", initSeconds * 1e6);
  testutil::TestLinear emb(*he);
  emb.encodeEncrypt(*plain, profileOf(*he, true, "emb"));
  std::fflush(stdout);

  EncryptedData data(*he);
  regular.createModelIoEncoder().encodeEncrypt(data, {testutil::linearSamples(64, 128)});
  const auto items = data.getBatch(0).getItems();
  bench::printAlternatingComparison(
      "predict_64x128", "circuit('')", [&] { single.predict(items); }, "regular",
      [&] { regular.predict(items); }, 9);
  bench::printAlternatingComparison(
      "predict_64x128", "circuit('emb')", [&] { emb.predict(items); }, "regular",
      [&] { regular.predict(items); }, 9);
  std::fflush(stdout);

  std::ostringstream saved;
  regular.save(saved);
  const std::string bytes = saved.str();
  bench::printAlternatingComparison(
      "save+load_model", "save+loadHeModel",
      [&] {
        std::stringstream s;
        regular.save(s);
        loadHeModel(*he, s);
      },
      "raw bytes",
      [&] {
        std::stringstream s;
        s.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::string back(bytes.size(), '\0');
        s.read(back.data(), static_cast<std::streamsize>(back.size()));
      },
      9);
  std::fflush(stdout);
  return 0;
}
