// The function evaluator under SEAL at 16384 slots: a degree-31 polynomial by
// each scheme and the sign (4, 2). Reference: the sum of the raw SEAL operations
// each computation performs, counted by a dry run on the counting context and
// timed raw, per operation and chain index, in this run (target ratio <= 1.15).
// Where OpenFHE was found at configure time, its EvalPoly of the same
// polynomial at the same ring dimension and depth is the peer (target <= 1.0).
#include "BenchUtils.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"

#ifdef NORVANTA_BENCH_OPENFHE
#include "openfhe/OpenFhePeer.h"
#endif

#include <seal/seal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace norvanta;
using bench::medianSeconds;

namespace {

// The CKKS ring dimension is twice the slot count, so this gives N = 32768, the 2 * SLOTS that
// main prints and hands to the OpenFHE peer.
constexpr int SLOTS = 16384;
// Shared by the real and the counting context, so that a chain index means the same level in both;
// indices run from 0 to 18.
constexpr int DEPTH = 18;

// One wall-clock run with no repetition, used for whole evaluator runs; the single SEAL operations
// go through medianSeconds instead.
double seconds(const std::function<void()>& f)
{
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times raw SEAL operations at each chain index, on demand, once each.
class RawSealTimer
{
public:
  // Keeps a reference to the context, which must outlive the timer, but its own copy of the
  // values.
  RawSealTimer(SealCkksContext& he, const std::vector<double>& values) : he(he), values(values) {}

  // Returns seconds per operation. The first request for a type and chain index measures it, and
  // later ones read the cache, so all workloads are priced with the same figures.
  double time(RunStats::OperationType op, int ci)
  {
    auto key = std::make_pair(static_cast<int>(op), ci);
    auto it = cache.find(key);
    if (it != cache.end())
      return it->second;
    double t = measure(op, ci);
    cache[key] = t;
    return t;
  }

private:
  SealCkksContext& he;
  std::vector<double> values;
  std::map<std::pair<int, int>, double> cache;

  seal::parms_id_type parms(int ci) const { return he.getParmsId(ci); }

  // Encodes at the chain index's own modulus and scale, so that the plaintext can be added to a
  // ciphertext of the same index without a scale mismatch.
  seal::Plaintext plain(int ci) const
  {
    seal::Plaintext p;
    he.getCkksEncoder().encode(values, parms(ci), he.getAccurateScale(ci), p);
    return p;
  }

  // SEAL encrypts a CKKS plaintext at the level it was encoded for, so the result sits at ci with
  // no modulus switching.
  seal::Ciphertext cipher(int ci) const
  {
    seal::Ciphertext c;
    he.getEncryptor().encrypt(plain(ci), c);
    return c;
  }

  // Most operations work in place, so each repetition starts from a new copy of its operand. The
  // time of such a copy is measured apart and subtracted, which leaves the operation alone: 5 ms
  // with the copy and 1 ms for the copy give 4 ms.
  double measure(RunStats::OperationType op, int ci)
  {
    const seal::Evaluator& ev = he.getEvaluator();
    const int reps = 3;
    seal::Ciphertext a = cipher(ci), b = cipher(ci);
    seal::Plaintext p = plain(ci);
    // Becomes the product of two fresh ciphertexts. These have two components each, so it has
    // three, which is the form relinearisation takes as input; a keeps its two for the other
    // cases.
    seal::Ciphertext a3 = a;
    ev.multiply_inplace(a3, b);
    switch (op) {
    case RunStats::MULTIPLY_RAW:
      return medianSeconds([&] { seal::Ciphertext r = a; ev.multiply_inplace(r, b); }, reps) -
             copySeconds(a);
    case RunStats::SQUARE_RAW:
      return medianSeconds([&] { seal::Ciphertext r = a; ev.square_inplace(r); }, reps) -
             copySeconds(a);
    case RunStats::RELINEARIZE:
      return medianSeconds([&] { seal::Ciphertext r = a3; ev.relinearize_inplace(r, he.getRelinKeys()); },
                           reps) -
             copySeconds(a3);
    case RunStats::RESCALE_RAW: {
      if (ci == 0)
        return 0;
      // The library rescales relinearised products and plaintext products: two
      // components, not the three of an unrelinearised product.
      seal::Ciphertext a2 = a3;
      // Done once outside the timed lambda, so that the key switch is not charged to the rescale.
      ev.relinearize_inplace(a2, he.getRelinKeys());
      return medianSeconds([&] { seal::Ciphertext r = a2; ev.rescale_to_next_inplace(r); }, reps) -
             copySeconds(a2);
    }
    // A subtraction is priced by timing an addition: both make one pass of modular arithmetic over
    // the same components.
    case RunStats::ADD_RAW:
    case RunStats::SUB_RAW:
      return medianSeconds([&] { seal::Ciphertext r = a; ev.add_inplace(r, b); }, reps) -
             copySeconds(a);
    case RunStats::ADD_PLAIN_RAW:
    case RunStats::SUB_PLAIN_RAW:
      return medianSeconds([&] { seal::Ciphertext r = a; ev.add_plain_inplace(r, p); }, reps) -
             copySeconds(a);
    case RunStats::MULTIPLY_PLAIN_RAW:
      return medianSeconds([&] { seal::Ciphertext r = a; ev.multiply_plain_inplace(r, p); }, reps) -
             copySeconds(a);
    case RunStats::NEGATE:
      return medianSeconds([&] { seal::Ciphertext r = a; ev.negate_inplace(r); }, reps) -
             copySeconds(a);
    // Encoding builds a new plaintext each time, so there is no operand copy to subtract.
    case RunStats::ENCODE:
      return medianSeconds([&] { plain(ci); }, reps);
    // The plaintext is encoded beforehand, so this price holds no encoding; a computation that
    // does both is charged for each under its own type.
    case RunStats::ENCRYPT:
      return medianSeconds([&] { seal::Ciphertext c; he.getEncryptor().encrypt(p, c); }, reps);
    case RunStats::C_COPY:
      return copySeconds(a);
    // A type without a case is priced at zero, so its counts leave the sum unchanged.
    default:
      return 0;
    }
  }

  double copySeconds(const seal::Ciphertext& c)
  {
    return medianSeconds([&] { seal::Ciphertext r = c; }, 3);
  }
};

// The counts of a computation on the counting context, priced by raw SEAL times.
double rawReferenceSeconds(const std::function<void(const HeContext&, CTile&)>& work,
                           RawSealTimer& timer, int* numMultiplications)
{
  EmptyContext ec;
  // Slots, depth and the last two arguments must match the requirement in main, or the counts
  // would fall on other chain indices than those the timer prices.
  ec.init(HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 10));
  Encoder enc(ec);
  CTile x(ec);
  enc.encodeEncrypt(x, std::vector<double>(SLOTS, 0.5));
  // Tracking starts after the input is encrypted, so the counts hold the work alone.
  ec.startOperationCountTrack();
  work(ec, x);
  ec.stopOperationCountTrack();
  const RunStats& stats = *ec.getRunStats();
  double total = 0;
  *numMultiplications = 0;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= DEPTH; ++ci) {
      // For example, 3 squarings at chain index 12, priced at 2 ms each, add 6 ms to the total and
      // 3 to the products.
      int n = stats.getOperationCount(static_cast<RunStats::OperationType>(op), ci);
      if (n == 0)
        continue;
      total += n * timer.time(static_cast<RunStats::OperationType>(op), ci);
      // Only products of ciphertexts count here; products with a plaintext enter the time but not
      // this number.
      if (op == RunStats::MULTIPLY_RAW || op == RunStats::SQUARE_RAW)
        *numMultiplications += n;
    }
  return total;
}

} // namespace

int main()
{
  // Line buffering shows each result as soon as it is printed, even when the output goes to a file
  // or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("Function evaluator under SEAL, %d slots (N = %d), against the raw SEAL operations "
              "it performs (target ratio <= 1.15)\n",
              SLOTS, 2 * SLOTS);
  HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 10);
  // Only the SEAL context gets this level; the counting context keeps the insecure requirement.
  req.securityLevel = 128;
  SealCkksContext he;
  he.init(req);
  Encoder enc(he);
  std::vector<double> xs(SLOTS);
  for (int i = 0; i < SLOTS; ++i)
    xs[i] = std::sin(0.001 * i);
  CTile x(he);
  enc.encodeEncrypt(x, xs);
  RawSealTimer timer(he, xs);

  // A fixed seed, so that repeated runs evaluate the same polynomial.
  std::mt19937 gen(31);
  std::uniform_real_distribution<double> coef(-1, 1);
  // 32 coefficients, for the powers 0 to 31.
  std::vector<double> coefs(32);
  for (double& c : coefs)
    c = coef(gen);

  // The context is a parameter so that the same function can run first on the counting context and
  // then on SEAL.
  struct Workload
  {
    std::string name;
    std::function<void(const HeContext&, CTile&)> run;
  };
  std::vector<Workload> workloads;
  const std::vector<std::pair<EvalType, std::string>> schemes = {
      {PATERSONSTOCKMAYER, "PATERSONSTOCKMAYER"},
      {EFFICIENT_POWERS, "EFFICIENT_POWERS"},
      {MIN_DEPTH, "MIN_DEPTH"},
      {NUMERICAL_STABILITY, "NUMERICAL_STABILITY"}};
  // The type is captured by value because the lambda outlives this loop, while coefs may go by
  // reference since it lives until main ends.
  for (const auto& [type, name] : schemes)
    workloads.push_back({"degree 31, " + name, [&, type = type](const HeContext& ctx, CTile& c) {
                           FunctionEvaluator(ctx).polyEvalInPlace(c, coefs, type);
                         }});
  workloads.push_back({"sign (4, 2)", [](const HeContext& ctx, CTile& c) {
                         FunctionEvaluator(ctx).signInPlace(c, 4, 2, 1, false);
                       }});

  // Keyed by workload name and kept for the OpenFHE comparison below.
  std::map<std::string, double> ours, raw;
  for (const auto& w : workloads) {
    int muls = 0;
    // Any raw operation not yet in the cache is measured here, before and outside the timed run.
    double ref = rawReferenceSeconds(w.run, timer, &muls);
    // Each run takes seconds: one timed run, no warm-up.
    double t = seconds([&] {
      // The work overwrites its argument, so each workload gets its own copy of x; the copy falls
      // within the timed span.
      CTile c(x);
      w.run(he, c);
    });
    ours[w.name] = t;
    raw[w.name] = ref;
    std::printf("%-32s norvanta %8.1f ms   raw SEAL sum %8.1f ms (%3d products)   ratio %.3f\n",
                w.name.c_str(), t * 1e3, ref * 1e3, muls, t / ref);
  }

#ifdef NORVANTA_BENCH_OPENFHE
  int depth = FunctionEvaluator::getPolyEvalMulDepth(coefs, PATERSONSTOCKMAYER);
  std::printf("\nAgainst OpenFHE EvalPoly of the same polynomial, N = %d, context depth %d "
              "(our scheme consumes %d; target ratio <= 1.0)\n",
              2 * SLOTS, DEPTH, depth);
  // One peer result serves as the reference for all four schemes.
  bench::OpenFhePolyRun peer = bench::openFheEvalPoly(coefs, xs, 2 * SLOTS, DEPTH, 3);
  // A failed peer is only reported: the results above stand and the program still returns 0.
  if (!peer.error.empty()) {
    std::printf("OpenFHE peer failed: %s\n", peer.error.c_str());
  } else {
    std::printf("OpenFHE EvalPoly %8.1f ms, %d levels, max error %.2e\n", peer.seconds * 1e3,
                peer.levelsConsumed, peer.maxError);
    for (const auto& [type, name] : schemes) {
      // The key must be spelled as in the workload list, since operator[] would insert a zero for
      // an unknown name.
      double t = ours["degree 31, " + name];
      double r = raw["degree 31, " + name];
      std::printf("%-32s norvanta %8.1f ms   OpenFHE %8.1f ms   ratio %.3f   (raw SEAL sum / "
                  "OpenFHE %.3f)\n",
                  ("degree 31, " + name).c_str(), t * 1e3, peer.seconds * 1e3, t / peer.seconds,
                  r / peer.seconds);
    }
  }
#else
  // The build must define this reason as a string whenever it leaves NORVANTA_BENCH_OPENFHE
  // undefined.
  std::printf("\nNo OpenFHE peer: %s\n", NORVANTA_BENCH_OPENFHE_OFF_REASON);
#endif
  return 0;
}
