// SEAL CKKS bootstrapping at N = 2^15 (16384 slots, 128-bit security, sparse key,
// default configuration) beside OpenFHE's EvalBootstrap at the same degree and slot
// count, measured in the same run. Prints set-up time, the bootstrap time (median of
// RUNS bootstraps per side, the two sides taking turns), the thread count, precision
// in bits (-log2 of the max error on reals in [-1, 1]) and the peak memory, then the
// ratio of our bootstrap time to OpenFHE's at the OpenFHE scaling-modulus size whose
// precision is closest at or above ours (target: at most 1.0). Several GB: run it
// alone (flock /tmp/heavy.lock); each side first checks that its memory is free.
// With --short, 512 slots without security and one bootstrap per side.
//   usage: bench_seal_bootstrap [--short] [slots]   (default 16384)
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"

#include "BenchUtils.h"

#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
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

// An OpenFHE bootstrapping context with its keys and an input, set up once and then
// bootstrapped on demand.
class OpenFheSide
{
public:
  OpenFheSide(int slots, uint32_t scalingBits, uint32_t levelsAfter) : x(reals(slots))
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
    cc = GenCryptoContext(p);
    for (PKESchemeFeature f : {PKE, KEYSWITCH, LEVELEDSHE, ADVANCEDSHE, FHE})
      cc->Enable(f);
    cc->EvalBootstrapSetup(budget, {0, 0}, slots);
    keys = cc->KeyGen();
    cc->EvalMultKeyGen(keys.secretKey);
    cc->EvalBootstrapKeyGen(keys.secretKey, slots);
    setup = now() - t0;
    const uint32_t depth = p.GetMultiplicativeDepth();
    Plaintext pt = cc->MakeCKKSPackedPlaintext(x, 1, depth - 1, nullptr, slots);
    input = cc->Encrypt(keys.publicKey, pt);
  }
  ~OpenFheSide()
  {
    cc->ClearEvalMultKeys();
    cc->ClearEvalAutomorphismKeys();
    lbcrypto::CryptoContextFactory<lbcrypto::DCRTPoly>::ReleaseAllContexts();
  }
  OpenFheSide(const OpenFheSide&) = delete;
  OpenFheSide& operator=(const OpenFheSide&) = delete;

  // The seconds of one bootstrap of the input.
  double bootstrap()
  {
    const double t0 = now();
    output = cc->EvalBootstrap(input);
    return now() - t0;
  }

  // The precision of the last bootstrap, in bits.
  double precision() const
  {
    lbcrypto::Plaintext out;
    cc->Decrypt(keys.secretKey, output, &out);
    out->SetLength(x.size());
    return bits(out->GetRealPackedValue(), x);
  }

  double setup = 0;

private:
  std::vector<double> x;
  lbcrypto::CryptoContext<lbcrypto::DCRTPoly> cc;
  lbcrypto::KeyPair<lbcrypto::DCRTPoly> keys;
  lbcrypto::Ciphertext<lbcrypto::DCRTPoly> input, output;
};
#endif

// The SEAL side in a child process: SEAL keeps freed memory in its pools for the life
// of the process, so the parent's OpenFHE side must not share them. After its set-up
// and one bootstrap for the precision it sends a Report, then answers each request
// byte with the seconds of one more bootstrap, until its input closes.
struct Report
{
  Result r;
  int after;
  double peak;
};

[[noreturn]] void sealSide(int slots, int in, int out)
{
  // 40 fractional and 4 integer bits over depth 17: 768 bits, the budget of a
  // sparse key at 128 bits, with no room for larger bootstrap primes or the chain
  // index of the 16-term series; one chain index is left after a bootstrap.
  HeConfigRequirement req = slots >= 16384 ? HeConfigRequirement(slots, 17, 40, 4, 128)
                                           : HeConfigRequirement::insecure(slots, 17, 40, 4);
  req.bootstrappable = true;
  BootstrapConfig cfg;
  cfg.nT = 14;
  req.bootstrapConfig = cfg;
  double t0 = now();
  auto he = HeContext::create("SEAL_CKKS", req);
  const double setup = now() - t0;
  Encoder enc(*he);
  std::vector<double> x = reals(slots);
  CTile fresh(*he);
  enc.encodeEncrypt(fresh, x, 0);
  CTile c = fresh;
  t0 = now();
  c.bootstrap();
  const double boot = now() - t0;
  Report rep{{setup, boot, bits(enc.decryptDecodeDouble(c), x)},
             he->getChainIndexAfterBootstrapping(), peakGb()};
  if (write(out, &rep, sizeof(rep)) != (ssize_t)sizeof(rep))
    _exit(1);
  char request;
  while (read(in, &request, 1) == 1) {
    c = fresh;
    t0 = now();
    c.bootstrap();
    const double t = now() - t0;
    if (write(out, &t, sizeof(t)) != (ssize_t)sizeof(t))
      _exit(1);
  }
  _exit(0);
}

} // namespace

int main(int argc, char** argv)
{
  const bool quick = bench::shortMode(argc, argv);
  const int slots = argc > 1 ? std::atoi(argv[1]) : quick ? 512 : 16384;
  const int runs = quick ? 1 : 3;
  // Line by line, so a long run shows its progress in a log.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* cache = std::getenv("NORVANTA_CACHE_DIR");
  std::printf("threads: %d, cache: %s\n", omp_get_max_threads(), cache ? cache : "(default)");

  // Peaks measured at 2^15: SEAL 9.4 GB, OpenFHE 4.5 GB; each with a gigabyte to spare.
  // At 512 slots both stay below 0.2 GB.
  const double sealGb = slots >= 16384 ? 10.5 : slots > 512 ? 4 : 1;
  [[maybe_unused]] const double openFheGb = slots >= 16384 ? 5.5 : slots > 512 ? 2 : 1;
  if (!(bench::availableGb() >= sealGb)) {
    std::printf("skipped: the SEAL side needs %.1f GB available, %.1f GB are\n", sealGb,
                bench::availableGb());
    return 0;
  }
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0)
    return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(toChild[1]);
    close(fromChild[0]);
    sealSide(slots, toChild[0], fromChild[1]);
  }
  close(toChild[0]);
  close(fromChild[1]);
  // Closing the request pipe ends the child; its status says whether it went well.
  auto endChild = [&] {
    close(toChild[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  Report rep{};
  if (read(fromChild[0], &rep, sizeof(rep)) != (ssize_t)sizeof(rep)) {
    endChild();
    std::printf("the SEAL part failed\n");
    return 1;
  }
  const Result ours = rep.r;
  const int after = rep.after;
  std::printf("SEAL:    set-up %.1f s, first bootstrap %.2f s, precision %.1f bits, chain index "
              "after %d, peak %.2f GB\n",
              ours.setup, ours.bootstrap, ours.precision, after, rep.peak);
  auto sealSample = [&] {
    const char request = 'b';
    double t = -1;
    if (write(toChild[1], &request, 1) != 1 ||
        read(fromChild[0], &t, sizeof(t)) != (ssize_t)sizeof(t))
      throw std::runtime_error("the SEAL part failed");
    return t;
  };

#ifdef NORVANTA_BENCH_OPENFHE
  if (!(bench::availableGb() >= openFheGb)) {
    std::printf("OpenFHE: skipped, needs %.1f GB available beside SEAL, %.1f GB are\n", openFheGb,
                bench::availableGb());
    endChild();
    return 0;
  }
  // Increasing scaling sizes: the first whose precision reaches ours is the peer.
  for (uint32_t sb : {40u, 45u, 50u, 59u}) {
    std::unique_ptr<OpenFheSide> peer;
    double precision = 0;
    try {
      peer = std::make_unique<OpenFheSide>(slots, sb, (uint32_t)std::max(after, 1));
      peer->bootstrap();
      precision = peer->precision();
    } catch (const std::exception& e) {
      // OpenFHE refuses to decode when its error is too large: no precision at all.
      std::printf("OpenFHE: scaling %u bits: %s\n", sb, e.what());
      peer.reset();
      CryptoContextFactoryRelease();
      continue;
    }
    std::printf("OpenFHE: scaling %u bits: set-up %.1f s, precision %.1f bits, peak of this "
                "process %.2f GB\n",
                sb, peer->setup, precision, peakGb());
    if (precision >= ours.precision || sb == 59u) {
      try {
        const std::vector<double> t =
            bench::alternatingMedians({sealSample, [&] { return peer->bootstrap(); }}, runs);
        std::printf("bootstrap, median of %d in turn: SEAL %.2f s, OpenFHE %.2f s\n", runs, t[0],
                    t[1]);
        std::printf("ratio (SEAL bootstrap / OpenFHE bootstrap, target <= 1.0): %.2f\n",
                    t[0] / t[1]);
      } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        endChild();
        return 1;
      }
      break;
    }
  }
#else
  std::printf("OpenFHE peer not built: %s\n", NORVANTA_BENCH_OPENFHE_OFF_REASON);
#endif
  return endChild() ? 0 : 1;
}
