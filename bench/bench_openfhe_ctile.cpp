// Overhead of the OpenFHE CKKS backend behind the tile interface, beside raw OpenFHE
// calls on the same OpenFHE objects, at ring dimensions 2^13 to 2^15 and 128-bit
// security: multiply with relinearisation (OpenFHE rescales before the next
// product), rotation, encode and encrypt, decrypt and decode. Runs alternate
// between the two sides so that drift of the machine hits both alike; the figure
// is the median time per operation. Target: ratio within 1.05.
//
// Then a bootstrap at ring dimension 2^16 beside raw EvalBootstrap, the two in turn,
// with its precision; a run was killed at 14.4 GB, so it runs only when 16 GB are free.
//
// With "--measures PATH" it writes the backend's measures file instead, as the
// other backends' measure programs do (bench/MeasuresUtils.h): at every slot count
// OpenFHE offers, the CPU time in microseconds of each counted operation at every
// chain index a context of that slot count can have at any security level ("time.<op>.
// <slots>.<chain index>"), and the saved sizes in bytes of tiles at each chain index and
// of a context and a rotation key at each depth ("size.<object>.<slots>.<chain index>");
// and, at the slot counts whose bootstrap at the search's requirement (security level 0)
// needs at most 3 GB, the time of one bootstrap and the sizes of that context and of one
// of its rotation keys (bench/write_openfhe_measures.sh). "--bootstrap-only" measures
// the bootstraps alone and keeps the file's other measures; "--no-bootstrap" measures
// the others and keeps its bootstraps; "--reference-only" measures the reference of the
// machine's speed alone, against the file's table (bench::writeReferenceOnly). A whole
// run writes the reference and the date beside the table.
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"
#include "norvanta/hebase/bootstrap/impl/AbstractBootstrapEvaluator.h"

#include "key/key-ser.h"
#include "scheme/ckksrns/ckksrns-ser.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "MeasuresUtils.h"

using namespace norvanta;

namespace {

void compare(const char* name, int degree, int reps, const std::function<void()>& ours,
             const std::function<void()>& raw)
{
  char label[64];
  std::snprintf(label, sizeof label, "%-24s N=%-6d", name, degree);
  bench::printAlternatingComparison(label, "norvanta", ours, "raw OpenFHE", raw, reps);
}

HeConfigRequirement requirement(int slots, int depth, int integer, bool bootstrappable)
{
  HeConfigRequirement req(slots, depth, 40, integer);
  req.bootstrappable = bootstrappable;
  req.publicFunctions.setRotate(bootstrappable ? NO_ROTATIONS : CUSTOM_ROTATIONS);
  if (!bootstrappable)
    req.publicFunctions.setRotationSteps({1});
  return req;
}

std::vector<double> testValues(int n, double range)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = range * std::sin(0.01 * i + 0.3);
  return v;
}

OpenFheCiphertextHandle& raw(CTile& c)
{
  return dynamic_cast<OpenFheDcrtCiphertext&>(c.getCiphertext()).getHandle().c;
}

void overhead()
{
  std::printf("OpenFHE backend overhead (CTile and Encoder vs raw OpenFHE; target ratio <= 1.05)\n");
  for (int degree : {8192, 16384, 32768}) {
    int slots = degree / 2;
    OpenFheCkksContext he;
    he.init(requirement(slots, 2, 10, false));
    int reps = degree >= 32768 ? 15 : 31;
    const OpenFheFields& f = he.getFields();
    const auto& cc = f.cryptoContext;
    std::vector<double> values = testValues(slots, 1.0);
    Encoder enc(he);
    CTile x(he), y(he);
    enc.encodeEncrypt(x, values);
    enc.encodeEncrypt(y, values);
    OpenFheCiphertextHandle sx = raw(x)->Clone(), sy = raw(y)->Clone();

    compare("multiply+relinearize", degree, reps,
            [&] {
              CTile r = x;
              r.multiply(y);
            },
            [&] {
              OpenFheCiphertextHandle r = sx->Clone();
              r = cc->EvalMult(r, sy);
            });
    compare("rotate by 1", degree, reps,
            [&] {
              CTile r = x;
              r.rotate(1);
            },
            [&] {
              OpenFheCiphertextHandle r = sx->Clone();
              r = cc->EvalRotate(r, 1);
            });
    compare("encode+encrypt", degree, reps,
            [&] {
              CTile r(he);
              enc.encodeEncrypt(r, values);
            },
            [&] {
              OpenFheCiphertextHandle r = cc->Encrypt(f.keys.publicKey, cc->MakeCKKSPackedPlaintext(values, 1, 0));
            });
    compare("decrypt+decode", degree, reps, [&] { enc.decryptDecodeDouble(x); },
            [&] {
              lbcrypto::Plaintext pt;
              cc->Decrypt(f.keys.secretKey, sx, &pt);
              std::vector<double> v = pt->GetRealPackedValue();
            });
    he.clearKeys();
  }
}

void bootstrap()
{
  const int slots = 32768;
  constexpr double neededGb = 16;
  const double gb = norvanta::bench::availableGb();
  if (!(gb >= neededGb)) {
    std::printf("bootstrap N=65536: skipped, needs %.0f GB available and %.1f GB are\n", neededGb,
                gb);
    return;
  }
  OpenFheCkksContext probe;
  HeConfigRequirement req = requirement(slots, -1, 7, true);
  req.multiplicationDepth = probe.getBestFeasibleMulDepth(req);
  if (req.multiplicationDepth < 0) {
    std::printf("bootstrap N=65536: no feasible depth at 128 bits\n");
    return;
  }
  OpenFheCkksContext he;
  he.init(req);
  const auto& cc = he.getFields().cryptoContext;
  std::vector<double> values = testValues(slots, 0.9);
  Encoder enc(he);
  CTile x(he);
  enc.encodeEncrypt(x, values, 2);
  OpenFheCiphertextHandle sx = raw(x)->Clone();
  const AbstractBootstrapEvaluator& ev = he.getBootstrapEvaluator().getAbstractBootstrapEvaluator();
  CTile r = x;
  OpenFheCiphertextHandle rr;
  const auto [ours, theirs] = bench::alternatingMedianSeconds(
      [&] {
        r = x;
        ev.bootstrap(r, std::nullopt);
      },
      [&] { rr = cc->EvalBootstrap(sx); }, 1);
  std::vector<double> back = enc.decryptDecodeDouble(r);
  double err = 0;
  for (int i = 0; i < slots; ++i)
    err = std::max(err, std::abs(back[i] - values[i]));
  std::printf("bootstrap N=65536 depth %d: norvanta %.2f s   raw OpenFHE %.2f s   ratio %.3f   chain index "
              "%d   precision %.1f bits   peak memory %.1f GB\n",
              req.multiplicationDepth, ours, theirs, ours / theirs, r.getChainIndex(), -std::log2(err),
              bench::peakMemoryGb());
  he.clearKeys();
}

// The size of one of a bootstrappable context's rotation keys: OpenFHE saves its
// automorphism keys, the bootstrap's among them, whole.
int64_t rotationKeyBytes(const HeContext& he)
{
  const OpenFheFields& f = dynamic_cast<const OpenFheCkksContext&>(he).getFields();
  const auto& keys = lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>::GetEvalAutomorphismKeyMap(
      f.keys.publicKey->GetKeyTag());
  if (keys.empty())
    return 0;
  bench::CountingStream one;
  lbcrypto::Serial::Serialize(keys.begin()->second, one, lbcrypto::SerType::BINARY);
  return one.count();
}

// The peak memory of a bootstrap at the search's requirement (depth 49 at 45 fractional
// bits), in GB, by slot count: 0.2, 0.6 and 1.4 GB measured here at 512, 1024 and 2048
// slots; above, the factor 2.3 between the last two, doubling after doubling.
const std::map<int, double> bootstrapPeaks = {{512, 0.2}, {1024, 0.6}, {2048, 1.4},
                                              {4096, 3.3}, {8192, 7.6}, {16384, 18}};

// The bootstraps of the slot counts whose peak fits in 3 GB and the memory available
// (those NORVANTA_MEASURE_SLOTS lists, where it is set).
void bootstrapMeasures(bench::Measures& m)
{
  const std::vector<int> only = bench::measuredSlotCountsOnly();
  for (const auto& [slots, gb] : bootstrapPeaks) {
    if (gb > 3 || (!only.empty() && std::find(only.begin(), only.end(), slots) == only.end()))
      continue;
    const double have = bench::availableGb();
    if (have < gb + 1) {
      std::fprintf(stderr, "bootstrapping %d slots skipped: needs %.0f GB of available memory, "
                           "%.1f GB available\n",
                   slots, gb + 1, have);
      continue;
    }
    std::fprintf(stderr, "bootstrapping %d slots\n", slots);
    bench::measureBootstrap("OpenFHE_CKKS", slots, m, rotationKeyBytes, false, true);
  }
}

// The measures of the tile operations and of the sizes at every slot count and chain
// index (bench::measureChains), and of the bootstraps that fit in 3 GB.
int writeMeasures(const char* path, bool bootstrapOnly, bool noBootstrap)
{
  bench::Measures m;
  if (bootstrapOnly) {
    if (std::ifstream(path))
      m = bench::readMeasures(path);
    bench::dropBootstrapMeasures(m);
    bootstrapMeasures(m);
    return bench::writeMeasures(m, path);
  }
  m = bench::keptMeasures(path);
  // OpenFHE multiplies at chain index 0 as well: it rescales before a product.
  bench::BackendMeasures b{"OpenFHE_CKKS", true, false, nullptr, nullptr};
  // The shapes of the contexts measured, by which the backend carries the times of key
  // switching and the sizes of keys to contexts of other shapes.
  b.extra = [](const HeContext& he, int slots, int lowest, int highest, bench::Measures& out) {
    const auto s = dynamic_cast<const OpenFheCkksContext&>(he).getKeySwitchShape();
    for (int c = lowest; c <= highest; ++c) {
      out[OpenFheCkksContext::shapeKey("timeDigitPrimes", slots, c)] = s.digitPrimes;
      out[OpenFheCkksContext::shapeKey("timeSpecialPrimes", slots, c)] = s.specialPrimes;
    }
  };
  b.sized = [](const HeContext& he, int slots, bench::Measures& out) {
    const auto s = dynamic_cast<const OpenFheCkksContext&>(he).getKeySwitchShape();
    out[OpenFheCkksContext::shapeKey("digitPrimes", slots, he.getTopChainIndex())] = s.digitPrimes;
    out[OpenFheCkksContext::shapeKey("specialPrimes", slots, he.getTopChainIndex())] =
        s.specialPrimes;
  };
  bench::measureAllSlotCounts(b, m, path);
  if (!noBootstrap) {
    bench::dropBootstrapMeasures(m);
    bootstrapMeasures(m);
  }
  return bench::writeMeasures(m, path);
}

} // namespace

int main(int argc, char** argv)
{
  if (argc >= 3 && std::strcmp(argv[1], "--measures") == 0) {
    const bool bootstrapOnly = argc == 4 && std::strcmp(argv[3], "--bootstrap-only") == 0;
    const bool noBootstrap = argc == 4 && std::strcmp(argv[3], "--no-bootstrap") == 0;
    const bool referenceOnly = argc == 4 && std::strcmp(argv[3], "--reference-only") == 0;
    if (argc > 4 || (argc == 4 && !bootstrapOnly && !noBootstrap && !referenceOnly)) {
      std::fprintf(stderr, "usage: bench_openfhe_ctile [--measures FILE [--bootstrap-only | "
                           "--no-bootstrap | --reference-only]]\n");
      return 2;
    }
    if (referenceOnly)
      return bench::writeReferenceOnly("OpenFHE_CKKS", argv[2]);
    return writeMeasures(argv[2], bootstrapOnly, noBootstrap);
  }
  // Line by line, so that the figures printed before a heavy part survive it.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  overhead();
  bootstrap();
  return 0;
}
