// Hierarchical rotation keys of the lattigo backend, against what they replace,
// measured in the same run:
// - deriving one rotation key (one large step) against generating it with the
//   secret key, at 4096, 8192 and 16384 slots;
// - the saved size of a hierarchical context of 4096 slots (ratio 0.5, before
//   any key is derived) against the classic context of 4096 slots with keys
//   for the same power-of-two rotations (target: below half);
// - the size of one key of hierarchical bootstrapping and the projected total
//   of its keys, from the parameter set (one key is made and marshalled when
//   3 GB are available).
#include "BenchUtils.h"

#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/LattigoUtils.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using namespace norvanta;
using Clock = std::chrono::steady_clock;

namespace {

HeConfigRequirement requirement(int slots, bool hierarchical)
{
  HeConfigRequirement r;
  r.numSlots = slots;
  r.multiplicationDepth = 1;
  r.fractionalPartPrecision = 30;
  r.integerPartPrecision = 10;
  r.securityLevel = 128;
  r.publicFunctions.setBool("hierarchicalKeys", hierarchical);
  return r;
}

// The median over runs of f(), each after an untimed setup().
template <class S, class F>
double medianOf(int runs, S setup, F f)
{
  std::vector<double> t;
  for (int i = 0; i <= runs; ++i) {
    setup();
    auto start = Clock::now();
    f();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (i > 0) // the first run warms up
      t.push_back(s);
  }
  std::nth_element(t.begin(), t.begin() + static_cast<long>(t.size() / 2), t.end());
  return t[t.size() / 2];
}

void deriveAgainstGenerate()
{
  std::printf("%-8s %14s %14s %8s\n", "slots", "derive (ms)", "generate (ms)", "ratio");
  for (int slots : {4096, 8192, 16384}) {
    HeConfigRequirement r = requirement(slots, true);
    r.publicFunctions.parse("hierarchicalLargeRotSteps", "[4]");
    r.publicFunctions.setRotate(NO_ROTATIONS);
    LattigoContext he;
    he.init(r);
    latticpp::Parameters p = he.getParameters(), large = he.getHierarchicalParameters();
    latticpp::KeyGenerator kg = he.getKeyGenerator();
    latticpp::SecretKey sk = he.getSecretKey();
    latticpp::RotationKeys largeKeys = he.getHierarchicalRotationKeys();
    latticpp::RotationKeys keys;
    int runs = slots >= 16384 ? 5 : 11;
    double derive = medianOf(
        runs, [&] { keys = latticpp::genRotationKeysForRotations(kg, sk, {1}, false); },
        [&] { LattigoUtils::genHierarchicalRotKeys(keys, p, large, largeKeys, {5}); });
    double generate = medianOf(
        runs, [] {}, [&] { latticpp::genRotationKeysForRotations(kg, sk, {5}, false); });
    std::printf("%-8d %14.2f %14.2f %8.2f\n", slots, derive * 1e3, generate * 1e3,
                derive / generate);
  }
}

size_t savedSize(const HeContext& he)
{
  std::ostringstream out;
  he.save(out);
  return out.str().size();
}

void savedSizes()
{
  LattigoContext hierarchical, classic;
  hierarchical.init(requirement(4096, true));
  classic.init(requirement(4096, false));
  size_t h = savedSize(hierarchical), c = savedSize(classic);
  std::printf("\nsaved context, 4096 slots, default rotations (%zu steps)\n",
              classic.getRotationSteps().size());
  std::printf("hierarchical (ratio 0.5): %zu bytes\nclassic:                  %zu bytes\n"
              "ratio:                    %.3f (target below 0.5)\n",
              h, c, static_cast<double>(h) / static_cast<double>(c));
}

void bootstrappingKeys()
{
  latticpp::Parameters p, large;
  LattigoUtils::genHierarchicalKeysBtsParams(p, large);
  // A rotation key has one row per Q prime (one special prime), each two
  // polynomials over Q and P of 8-byte coefficients.
  auto keyBytes = [](const latticpp::Parameters& q) {
    double n = std::ldexp(1.0, static_cast<int>(latticpp::logN(q)));
    return static_cast<double>(latticpp::qiCount(q)) * 2 *
           static_cast<double>(latticpp::qiCount(q) + latticpp::piCount(q)) * n * 8;
  };
  double small = keyBytes(p), big = keyBytes(large);
  size_t smallKeys = LattigoUtils::SMALL_BTS_ROT_STEPS.size() + 1 + LattigoUtils::ROT_STEPS_BTS.size();
  size_t largeKeys = LattigoUtils::LARGE_BTS_ROT_STEPS.size();
  std::printf("\nhierarchical bootstrapping (N = 2^16, %lld + %lld primes)\n",
              static_cast<long long>(latticpp::qiCount(p)), static_cast<long long>(latticpp::piCount(p)));
  std::printf("one key: %.0f MB; large set: %.0f MB\n", small / 1e6, big / 1e6);
  if (norvanta::bench::availableGb() >= 3) {
    latticpp::KeyGenerator kg = latticpp::newKeyGenerator(p);
    auto pair = latticpp::genKeyPair(kg);
    std::ostringstream out;
    latticpp::marshalBinaryRotationKeys(
        latticpp::genRotationKeysForRotations(kg, pair.first, {1}, false), out);
    std::printf("one key as saved: %.0f MB\n", static_cast<double>(out.tellp()) / 1e6);
  } else {
    std::printf("one key as saved: not measured (needs 3 GB of available memory)\n");
  }
  double total = static_cast<double>(smallKeys + 2) * small + static_cast<double>(largeKeys) * big;
  std::printf("projected: %zu small keys (with conjugation and the derived ones), %zu large "
              "keys, the relinearisation key and the switching key back to the dense secret: %.1f GB\n",
              smallKeys, largeKeys, total / 1e9);
}

} // namespace

int main()
{
  deriveAgainstGenerate();
  savedSizes();
  bootstrappingKeys();
  return 0;
}
