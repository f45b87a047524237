// SEAL CKKS bootstrapping at N = 2^15 (16384 slots, 128-bit security, sparse key,
// default configuration) beside OpenFHE's EvalBootstrap at the same degree and slot
// count, measured in the same run. Prints set-up time, one bootstrap, the thread
// count, precision in bits (-log2 of the max error on reals in [-1, 1]) and the peak
// memory, then the ratio of our bootstrap time to OpenFHE's at the OpenFHE
// scaling-modulus size whose precision is closest at or above ours (target: at most
// 1.0). Several GB: run it alone (flock /tmp/heavy.lock).
//   usage: bench_seal_bootstrap [slots]   (default 16384)
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"

#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <vector>

#ifdef NORVANTA_BENCH_OPENFHE
#include "openfhe.h"
#endif

using namespace norvanta;

namespace {

double now()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double peakGb()
{
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1048576.0;
}

std::vector<double> reals(int n)
{
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::vector<double> v(n);
  for (auto& x : v)
    x = unit(gen);
  return v;
}

double bits(const std::vector<double>& got, const std::vector<double>& want)
{
  double e = 0;
  for (size_t i = 0; i < want.size(); ++i)
    e = std::max(e, std::abs(got[i] - want[i]));
  return -std::log2(e);
}

struct Result
{
  double setup, bootstrap, precision;
};

#ifdef NORVANTA_BENCH_OPENFHE
void CryptoContextFactoryRelease() { lbcrypto::CryptoContextFactory<lbcrypto::DCRTPoly>::ReleaseAllContexts(); }

Result openFhe(int slots, uint32_t scalingBits, uint32_t levelsAfter)
{
  using namespace lbcrypto;
  const double t0 = now();
  CCParams<CryptoContextCKKSRNS> p;
  p.SetSecretKeyDist(SPARSE_TERNARY);
  p.SetSecurityLevel(HEStd_NotSet);
  p.SetRingDim(2 * slots);
  p.SetBatchSize(slots);
  p.SetScalingTechnique(FLEXIBLEAUTO);
  p.SetScalingModSize(scalingBits);
  // OpenFHE refuses a first prime more than its correction factor (7) bits above
  // the scaling primes; one bit above is its own example.
  p.SetFirstModSize(std::min<uint32_t>(60, scalingBits + 1));
  std::vector<uint32_t> budget = {4, 4};
  p.SetMultiplicativeDepth(levelsAfter + FHECKKSRNS::GetBootstrapDepth(budget, SPARSE_TERNARY));
  CryptoContext<DCRTPoly> cc = GenCryptoContext(p);
  for (PKESchemeFeature f : {PKE, KEYSWITCH, LEVELEDSHE, ADVANCEDSHE, FHE})
    cc->Enable(f);
  cc->EvalBootstrapSetup(budget, {0, 0}, slots);
  auto keys = cc->KeyGen();
  cc->EvalMultKeyGen(keys.secretKey);
  cc->EvalBootstrapKeyGen(keys.secretKey, slots);
  const double setup = now() - t0;
  std::vector<double> x = reals(slots);
  const uint32_t depth = p.GetMultiplicativeDepth();
  Plaintext pt = cc->MakeCKKSPackedPlaintext(x, 1, depth - 1, nullptr, slots);
  auto c = cc->Encrypt(keys.publicKey, pt);
  const double t1 = now();
  auto r = cc->EvalBootstrap(c);
  const double boot = now() - t1;
  Plaintext out;
  cc->Decrypt(keys.secretKey, r, &out);
  out->SetLength(slots);
  Result res{setup, boot, bits(out->GetRealPackedValue(), x)};
  cc->ClearEvalMultKeys();
  cc->ClearEvalAutomorphismKeys();
  CryptoContextFactory<DCRTPoly>::ReleaseAllContexts();
  return res;
}
#endif

} // namespace

int main(int argc, char** argv)
{
  const int slots = argc > 1 ? std::atoi(argv[1]) : 16384;
  // Line by line, so a long run shows its progress in a log.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* cache = std::getenv("NORVANTA_CACHE_DIR");
  std::printf("threads: %d, cache: %s\n", omp_get_max_threads(), cache ? cache : "(default)");

  // SEAL keeps freed memory in its pools for the life of the process: the SEAL part
  // runs in a child process, so that OpenFHE's part starts with that memory returned.
  struct Report
  {
    Result r;
    int after;
    double peak;
  } rep{};
  int fds[2];
  if (pipe(fds) != 0)
    return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // 40 fractional and 4 integer bits over depth 17: 768 bits, the budget of a
    // sparse key at 128 bits; one chain index is left after a bootstrap.
    HeConfigRequirement req = slots >= 16384 ? HeConfigRequirement(slots, 17, 40, 4, 128)
                                             : HeConfigRequirement::insecure(slots, 17, 40, 4);
    req.bootstrappable = true;
    double t0 = now();
    auto he = HeContext::create("SEAL_CKKS", req);
    const double setup = now() - t0;
    Encoder enc(*he);
    std::vector<double> x = reals(slots);
    CTile c(*he);
    enc.encodeEncrypt(c, x, 0);
    t0 = now();
    c.bootstrap();
    const double boot = now() - t0;
    Report out{{setup, boot, bits(enc.decryptDecodeDouble(c), x)},
               he->getChainIndexAfterBootstrapping(), peakGb()};
    const bool ok = write(fds[1], &out, sizeof(out)) == (ssize_t)sizeof(out);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  const bool got = read(fds[0], &rep, sizeof(rep)) == (ssize_t)sizeof(rep);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("the SEAL part failed\n");
    return 1;
  }
  const Result ours = rep.r;
  const int after = rep.after;
  std::printf("SEAL:    set-up %.1f s, bootstrap %.2f s, precision %.1f bits, chain index after %d, "
              "peak %.2f GB\n",
              ours.setup, ours.bootstrap, ours.precision, after, rep.peak);

#ifdef NORVANTA_BENCH_OPENFHE
  // Increasing scaling sizes: the first whose precision reaches ours is the peer.
  for (uint32_t sb : {40u, 45u, 50u, 59u}) {
    Result o{0, 0, 0};
    try {
      o = openFhe(slots, sb, (uint32_t)std::max(after, 1));
    } catch (const std::exception& e) {
      // OpenFHE refuses to decode when its error is too large: no precision at all.
      std::printf("OpenFHE: scaling %u bits: %s\n", sb, e.what());
      CryptoContextFactoryRelease();
      continue;
    }
    std::printf("OpenFHE: scaling %u bits: set-up %.1f s, bootstrap %.2f s, precision %.1f bits, "
                "peak of this process %.2f GB\n",
                sb, o.setup, o.bootstrap, o.precision, peakGb());
    if (o.precision >= ours.precision || sb == 59u) {
      std::printf("ratio (SEAL bootstrap / OpenFHE bootstrap, target <= 1.0): %.2f\n",
                  ours.bootstrap / o.bootstrap);
      break;
    }
  }
#else
  std::printf("OpenFHE peer not built: %s\n", NORVANTA_BENCH_OPENFHE_OFF_REASON);
#endif
  return 0;
}
