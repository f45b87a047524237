// Cost of the C++ wrappers over the lattigo interface library: one cgo call,
// and multiply+relinearise+rescale and rotation at ring degree 2^14; then the
// tile operations of the lattigo backend (multiply, rotate, encode+encrypt,
// decrypt+decode) through CTile at ring degrees 2^13 to 2^15, and 64 tile
// multiplications on one thread and on all cores. The same operations in Go are
// the reference: bench/bench_lattigo_overhead.sh runs both and prints the
// ratios; this program prints its own figures.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

using namespace latticpp;
using Clock = std::chrono::steady_clock;

template <class F>
double nsPerOp(int iterations, F f)
{
  f(); // warm up
  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i)
    f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

// One line per tile operation and ring degree, "ctile_<op>_<logN>_ns <ns>".
void tileOps()
{
  using namespace norvanta;
  for (int slots : {4096, 8192, 16384}) {
    HeConfigRequirement req(slots, 1, 20, 10);
    // The preset's own depth: the Go reference runs on the preset's primes.
    req.multiplicationDepth = LattigoContext::getMostSuitablePreset(req)->multiplicationDepth;
    req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
    req.publicFunctions.setRotationSteps({1});
    LattigoContext he;
    he.init(req);
    int logN = static_cast<int>(latticpp::logN(he.getParameters()));
    norvanta::Encoder enc(he);
    std::vector<double> v(static_cast<size_t>(slots), 0.5);
    CTile x(he), y(he);
    enc.encodeEncrypt(x, v);
    enc.encodeEncrypt(y, v);
    int reps = slots >= 16384 ? 50 : 200;
    double mul = nsPerOp(reps, [&] {
      CTile t(x);
      t.multiply(y);
    });
    double rot = nsPerOp(reps, [&] { x.rotate(1); });
    double ee = nsPerOp(reps, [&] { enc.encodeEncrypt(x, v); });
    double dd = nsPerOp(reps, [&] { (void)enc.decryptDecodeDouble(y); });
    std::printf("ctile_multiply_%d_ns %.0f\n", logN, mul);
    std::printf("ctile_rotate_%d_ns %.0f\n", logN, rot);
    std::printf("ctile_encodeEncrypt_%d_ns %.0f\n", logN, ee);
    std::printf("ctile_decryptDecode_%d_ns %.0f\n", logN, dd);

    if (slots != 16384)
      continue;
    // 64 independent products, on one thread and spread over every core.
    std::vector<CTile> tiles(64, x);
    auto run = [&](unsigned threads) {
      std::vector<CTile> work = tiles;
      std::atomic<size_t> next{0};
      auto start = Clock::now();
      std::vector<std::thread> pool;
      for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
          for (size_t i = next++; i < work.size(); i = next++)
            work[i].multiply(y);
        });
      for (auto& t : pool)
        t.join();
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    double one = run(1), all = run(cores);
    std::printf("ctile_64_multiplies_1_thread_s %.3f\n", one);
    std::printf("ctile_64_multiplies_%u_threads_s %.3f\n", cores, all);
    std::printf("ctile_64_multiplies_speedup %.2f\n", one / all);
  }
}

int main()
{
  Parameters p = getDefaultClassicalParams(2); // "PN14QP438"
  KeyGenerator kg = newKeyGenerator(p);
  auto keys = genKeyPair(kg);
  RelinearizationKey rlk = genRelinearizationKey(kg, keys.first);
  RotationKeys rot = genRotationKeysForRotations(kg, keys.first, {1}, false);
  Evaluator eval = newEvaluator(p, makeEvaluationKey(rlk, rot));
  std::vector<double> x(static_cast<size_t>(numSlots(p)), 0.5);
  Encoder enc = newEncoder(p);
  Plaintext pt = newPlaintext(p, maxLevel(p));
  encode(enc, x, pt);
  Encryptor encryptor = newEncryptorFromPk(p, keys.second);
  Ciphertext a = encryptNew(encryptor, pt), b = encryptNew(encryptor, pt);
  // The product stays at the top level and the rescaled result goes apart, so
  // every round does the same work.
  Ciphertext out = newCiphertext(p, 1, maxLevel(p)), res = newCiphertext(p, 1, maxLevel(p));
  double scale = paramsScale(p);

  double call = nsPerOp(200000, [&] { (void)maxLevel(p); });
  double mul = nsPerOp(200, [&] {
    mulRelin(eval, a, b, out);
    rescale(eval, out, scale, res);
  });
  double rotation = nsPerOp(200, [&] { rotate(eval, a, 1, out); });
  std::printf("lattigo_cgo_call_ns %.1f\n", call);
  std::printf("lattigo_mul_relin_rescale_ns %.0f\n", mul);
  std::printf("lattigo_rotate_ns %.0f\n", rotation);
  tileOps();
  return 0;
}
