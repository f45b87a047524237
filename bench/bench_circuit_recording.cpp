// Cost of recording a computation on the recording context: 1,000,000 tile
// operations (a third each of multiplications, rotations and additions) recorded
// from 8 OpenMP threads, per operation, beside one multiplication of the lattigo
// backend at ring degree 2^14 measured in the same run. Recording stands in for
// the real run once, so it must cost a small fraction of one real operation: the
// ratio should be at least 1000.
#include "BenchUtils.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/circuit/recording/CircuitContext.h"

#include <omp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace norvanta;

namespace {

constexpr int THREADS = 8;
constexpr int OPERATIONS = 1000000;

// Seconds per recorded operation; every thread works on its own two tiles.
double recordingSeconds()
{
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(8192, 1000000, 40, 10));
  Encoder enc(he);
  std::vector<CTile> x(THREADS, CTile(he)), y(THREADS, CTile(he));
  for (int t = 0; t < THREADS; ++t) {
    enc.encodeEncrypt(x[t], std::vector<double>{1.0, 2.0});
    enc.encodeEncrypt(y[t], std::vector<double>{3.0});
  }
  constexpr int perThread = OPERATIONS / THREADS;
  const auto start = std::chrono::steady_clock::now();
#pragma omp parallel for num_threads(THREADS) schedule(static, 1)
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < perThread; i += 3) {
      x[t].multiplyRaw(y[t]);
      x[t].rotate(1);
      x[t].addRaw(y[t]);
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int recorded = THREADS * ((perThread + 2) / 3) * 3;
  return s / recorded;
}

// Seconds of one CTile multiplication (with relinearisation and rescaling) on the
// lattigo backend at ring degree 2^14.
double lattigoMultiplySeconds()
{
  LattigoContext he;
  he.init(HeConfigRequirement(8192, 1, 20, 10));
  Encoder enc(he);
  std::vector<double> v(8192, 0.5);
  CTile x(he), y(he);
  enc.encodeEncrypt(x, v);
  enc.encodeEncrypt(y, v);
  if (he.slotCount() != 8192)
    std::printf("note: the lattigo context has %d slots, not 8192\n", he.slotCount());
  return bench::medianSeconds(
      [&] {
        CTile t(x);
        t.multiply(y);
      },
      21);
}

} // namespace

int main()
{
  const double record = recordingSeconds();
  const double multiply = lattigoMultiplySeconds();
  std::printf("recording, %d operations from %d threads: %.1f ns per operation\n", OPERATIONS,
              THREADS, record * 1e9);
  std::printf("lattigo multiply at N=2^14 (reference): %.0f ns\n", multiply * 1e9);
  std::printf("ratio reference/recording: %.0f (target at least 1000)\n", multiply / record);
  return 0;
}
