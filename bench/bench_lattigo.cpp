// Cost of the C++ wrappers over the lattigo interface library: one cgo call,
// and multiply+relinearise+rescale and rotation at ring degree 2^14. The same
// operations in Go are the reference: bench/bench_lattigo_overhead.sh runs both and
// prints the ratio; this program prints its own figures.
#include <chrono>
#include <cstdio>
#include <vector>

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
  return 0;
}
