// The bootstrapping transforms on the clear-value simulator: set-up time with a cold
// and a warm transform cache (the warm run loads the cached plaintexts instead of
// computing them), and one coefficient-to-slot plus slot-to-coefficient pass by FFT
// layers beside the dense diagonal-matrix form measured in the same run.
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include "BenchUtils.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include <omp.h>

using namespace norvanta;
using bench::seconds;

namespace {

std::shared_ptr<HeContext> simulator(int slots)
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, 24, 40, 10));
}

double transformPass(const SealBootstrapUtils& u, const HeContext& he, int reps)
{
  Encoder enc(he);
  std::vector<double> x(he.slotCount(), 0.5);
  CTile c(he);
  enc.encodeEncrypt(c, x, u.encodingChainIndex);
  return bench::secondsAfterWarmUp(
      [&] {
        auto [a, b] = u.coef2slot(c);
        a.setChainIndex(u.decodingChainIndex);
        CTile out = u.slot2coef(a, b);
      },
      reps);
}

} // namespace

int main()
{
  char tmpl[] = "/tmp/norvanta_bench_cache_XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::cerr << "cannot create a temporary directory" << std::endl;
    return 1;
  }
  const std::string root = tmpl;
  setenv("NORVANTA_CACHE_DIR", (root + "/cache").c_str(), 1);

  const int maxThreads = omp_get_max_threads();
  for (int threads : {maxThreads, 1}) {
    omp_set_num_threads(threads);
    std::cout << "bootstrap set-up on the simulator, default configuration (FFT layers), "
              << threads << " thread(s)\n";
    std::cout << "slots   cold s    warm s    warm/cold (target <= 0.2)\n";
    for (int n = 1024; n <= 16384; n *= 2) {
      auto he = simulator(n);
      // Each thread setting starts from an empty cache.
      std::error_code ec;
      std::filesystem::remove_all(root + "/cache", ec);
      const double cold = seconds([&] { SealBootstrapUtils u(*he, BootstrapConfig(), 1ul << 50); }, 1);
      const double warm = seconds([&] { SealBootstrapUtils u(*he, BootstrapConfig(), 1ul << 50); }, 3);
      std::cout << n << "\t" << cold << "\t" << warm << "\t" << warm / cold << std::endl;
    }
  }
  omp_set_num_threads(maxThreads);

  if (HeContext::isRegisteredHeContext("SEAL_CKKS")) {
    // Insecure parameters with a chain long enough for the default plan. Larger
    // rings are left out: their cached layers pass 3 GB from 8192 slots on.
    std::cout << "bootstrap set-up on SEAL (insecure parameters), default configuration\n";
    std::cout << "slots   cold s    warm s    warm/cold (target <= 0.2)\n";
    for (int n = 1024; n <= 4096; n *= 2) {
      auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(n, 22, 40, 20));
      const double cold = seconds([&] { SealBootstrapUtils u(*he, BootstrapConfig(), 0); }, 1);
      const double warm = seconds([&] { SealBootstrapUtils u(*he, BootstrapConfig(), 0); }, 2);
      std::cout << n << "\t" << cold << "\t" << warm << "\t" << warm / cold << std::endl;
    }
  } else
    std::cout << "SEAL is not in this build: no SEAL figures\n";

  const int n = 1024;
  auto he = simulator(n);
  BootstrapConfig fft;
  fft.loadEncMatrices = fft.storeEncMatrices = false;
  BootstrapConfig matrix = fft;
  matrix.useCoef2SlotFft = matrix.useSlot2CoefFft = false;
  SealBootstrapUtils uf(*he, fft, 1ul << 50);
  SealBootstrapUtils um(*he, matrix, 1ul << 50);
  // On the simulator a rotation is a copy of n values, so the hand-offs of the
  // rotation pool weigh as much as the work; one thread shows the work alone.
  for (int threads : {maxThreads, 1}) {
    omp_set_num_threads(threads);
    const double tf = transformPass(uf, *he, 5);
    const double tm = transformPass(um, *he, 2);
    std::cout << "coefficient-to-slot + slot-to-coefficient at " << n << " slots, " << threads
              << " thread(s)\n";
    std::cout << "  FFT layers:               " << tf << " s\n";
    std::cout << "  reference, matrix form:   " << tm << " s\n";
    std::cout << "  FFT / matrix ratio (target <= 0.2): " << tf / tm << std::endl;
  }

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
