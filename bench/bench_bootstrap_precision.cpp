// The precision one bootstrap keeps, on any bootstrappable backend: reals drawn
// uniformly from [-1, 1] in every slot, encrypted at chain index 0 (the lowest the
// backend bootstraps from), bootstrapped, and compared with what went in. Prints
// the largest error over all slots of every repetition and its -log2 (bits), and
// the peak memory. The figures behind the table of bootstrapping precision (docs/figures.md)
// and the feasibility rule of each backend come from this program.
//   usage: bench_bootstrap_precision CONTEXT SLOTS DEPTH FRAC INT [SECURITY] [NT] [REPS]
//   e.g.   bench_bootstrap_precision SEAL_CKKS 2048 20 40 8 0
// SECURITY 0 asks for insecure parameters; NT (SEAL only, 0: default) the length of
// the sine series; REPS (default 3) the number of bootstraps. A configuration that
// keeps fewer than 8 bits is refused by the backend's feasibility rule, with the
// bits it would keep.
// N = 2^15 and above needs several GB: run it alone (flock /tmp/heavy.lock).
#include "BenchUtils.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <vector>

using namespace norvanta;

int main(int argc, char** argv)
{
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s CONTEXT SLOTS DEPTH FRAC INT [SECURITY] [NT] [REPS]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string name = argv[1];
  const int slots = std::atoi(argv[2]);
  const int depth = std::atoi(argv[3]);
  const int frac = std::atoi(argv[4]);
  const int integer = std::atoi(argv[5]);
  const int security = argc > 6 ? std::atoi(argv[6]) : 0;
  const int nT = argc > 7 ? std::atoi(argv[7]) : 0;
  const int reps = argc > 8 ? std::atoi(argv[8]) : 3;
  try {
    HeConfigRequirement req = security == 0
                                  ? HeConfigRequirement::insecure(slots, depth, frac, integer)
                                  : HeConfigRequirement(slots, depth, frac, integer, security);
    req.bootstrappable = true;
    if (nT > 0) {
      BootstrapConfig cfg;
      cfg.nT = nT;
      req.bootstrapConfig = cfg;
    }
    std::shared_ptr<HeContext> he;
    const double setup = bench::seconds([&] { he = HeContext::create(name, req); }, 1);
    Encoder enc(*he);
    const int n = he->slotCount();
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> unit(-1, 1);
    double worst = 0, boot = 0;
    for (int r = 0; r < reps; ++r) {
      std::vector<double> x(n);
      for (double& v : x)
        v = unit(gen);
      CTile c(*he);
      enc.encodeEncrypt(c, x, he->getMinChainIndexForBootstrapping());
      boot += bench::seconds([&] { c.bootstrap(); }, 1);
      std::vector<double> y = enc.decryptDecodeDouble(c);
      double e = 0;
      for (int i = 0; i < n; ++i)
        e = std::max(e, std::abs(y[i] - x[i]));
      std::printf("  bootstrap %d: max error %.3g (%.1f bits)\n", r + 1, e, -std::log2(e));
      worst = std::max(worst, e);
    }
    std::printf("%s slots %d depth %d frac %d int %d security %d nT %d: max error %.3g "
                "(%.1f bits) over %d bootstraps; set-up %.1f s, bootstrap %.2f s, peak %.2f GB\n",
                name.c_str(), n, depth, frac, integer, security, nT, worst, -std::log2(worst), reps,
                setup, boot / reps, bench::peakMemoryGb());
  } catch (const std::exception& e) {
    std::printf("%s slots %d depth %d frac %d int %d: %s\n", name.c_str(), slots, depth, frac,
                integer, e.what());
    return 1;
  }
  return 0;
}
