// DoubleTensor matrix product, broadcasting add and 2-D convolution beside numpy on the
// same sizes, numpy running in a peer process (bench_tensor_numpy.py) that takes turns
// with ours sample by sample; both sides report the median of their samples. Matrix
// products are compared on one thread (both BLAS limited to one) and on all cores.
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/Padding2d.h"

#include "BenchUtils.h"

#include <omp.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

using namespace norvanta;

namespace {

const std::string NUMPY_SCRIPT = "bench_tensor_numpy.py";
constexpr int RUNS = 21;
const std::string ONE_THREAD = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1";
// OpenBLAS's idle threads spin for a while after each call; between samples they
// would take the cores from our side, so the peer lets them sleep at once.
const std::string ALL_THREADS = "OPENBLAS_THREAD_TIMEOUT=4 OMP_WAIT_POLICY=PASSIVE";

DoubleTensor filled(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = (i % 97) * 0.01;
  return t;
}

// Times ours on `threads` threads against the numpy peer for numpyArgs, in turn, and
// prints both medians and their ratio.
void compare(const std::string& what, int threads, const std::function<void()>& ours,
             const std::string& numpyArgs, double target)
{
  const int cores = omp_get_max_threads();
  bench::NumpyPeer peer(NUMPY_SCRIPT, numpyArgs, threads == 1 ? ONE_THREAD : ALL_THREADS);
  std::vector<std::function<double()>> sides{[&] {
    omp_set_num_threads(threads);
    const double t = bench::secondsOfOneCall(ours);
    omp_set_num_threads(cores);
    return t;
  }};
  if (peer.available())
    sides.push_back([&] { return peer.sample(); });
  const std::vector<double> t = bench::alternatingMedians(sides, RUNS);
  std::printf("%s, %s: DoubleTensor %.3f ms, numpy ", what.c_str(),
              threads == 1 ? "one thread" : (std::to_string(threads) + " threads").c_str(),
              t[0] * 1e3);
  if (t.size() < 2 || !(t[1] > 0))
    std::printf("unavailable\n");
  else
    std::printf("%.3f ms, ratio %.3f (target <= %.2f)\n", t[1] * 1e3, t[0] / t[1], target);
  std::fflush(stdout);
}

} // namespace

int main()
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int cores = omp_get_max_threads();
  for (int n : {256, 512, 1024}) {
    DoubleTensor a = filled({n, n}), b = filled({n, n}), res;
    const std::string args = "matmul " + std::to_string(n);
    for (int threads : {1, cores})
      compare("matmul " + std::to_string(n), threads, [&] { a.getMatrixMultiply(b, res); }, args,
              1.2);
  }
  for (int n : {1024, 2048}) {
    DoubleTensor a = filled({n, n}), b = filled({n, n}), res;
    const std::string size = std::to_string(n) + "x" + std::to_string(n);
    compare("broadcast add " + size, cores,
            [&] { DoubleTensorOperators::broadcastingAdd(a, b, res); },
            "add " + std::to_string(n), 1.3);
    DoubleTensor row = filled({n});
    compare("broadcast add " + size + " + row", cores,
            [&] { DoubleTensorOperators::broadcastingAdd(a, row, res); },
            "bcast " + std::to_string(n), 1.3);
  }
  struct Conv
  {
    int rows, cols, ch, batch, fr, fc, nf, stride, pad;
  };
  for (const Conv& c : {Conv{32, 32, 16, 8, 3, 3, 32, 1, 1}, Conv{64, 64, 3, 4, 5, 5, 16, 2, 2}}) {
    DoubleTensor img = filled({c.rows, c.cols, c.ch, c.batch});
    DoubleTensor filt = filled({c.fr, c.fc, c.ch, c.nf});
    DoubleTensor out;
    const Padding2d pad(c.pad, c.pad, c.pad, c.pad);
    const std::string args = std::to_string(c.rows) + " " + std::to_string(c.cols) + " " +
                             std::to_string(c.ch) + " " + std::to_string(c.batch) + " " +
                             std::to_string(c.fr) + " " + std::to_string(c.fc) + " " +
                             std::to_string(c.nf) + " " + std::to_string(c.stride) + " " +
                             std::to_string(c.pad);
    for (int threads : {1, cores})
      compare("conv2d " + args, threads,
              [&] { img.calcConvolution(out, filt, std::nullopt, c.stride, c.stride, pad, true); },
              "conv " + args, 1.5);
  }
  return 0;
}
