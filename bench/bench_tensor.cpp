// DoubleTensor matrix product, broadcasting add and 2-D convolution beside numpy on the
// same sizes, run in the same session through bench_tensor_numpy.py. Both sides report
// the median of 21 runs. Matrix products are compared on one thread (both BLAS limited
// to one) and on all cores.
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/Padding2d.h"

#include "BenchUtils.h"

#include <omp.h>

#include <iostream>
#include <optional>
#include <string>

using namespace norvanta;
using bench::medianSeconds;
using bench::numpySeconds;

namespace {

const std::string NUMPY_SCRIPT = "bench_tensor_numpy.py";
constexpr int RUNS = 21;
const std::string ONE_THREAD = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1";

DoubleTensor filled(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = (i % 97) * 0.01;
  return t;
}

void report(const std::string& what, double ours, double numpy, double target)
{
  std::cout << what << ": DoubleTensor " << ours * 1e3 << " ms, numpy ";
  if (numpy < 0)
    std::cout << "unavailable" << std::endl;
  else
    std::cout << numpy * 1e3 << " ms, ratio " << ours / numpy << " (target <= " << target
              << ")" << std::endl;
}

} // namespace

int main()
{
  const int cores = omp_get_max_threads();
  for (int n : {256, 512, 1024}) {
    DoubleTensor a = filled({n, n}), b = filled({n, n}), res;
    const std::string args = "matmul " + std::to_string(n) + " " + std::to_string(RUNS);
    omp_set_num_threads(1);
    const double one = medianSeconds([&] { a.getMatrixMultiply(b, res); }, RUNS);
    omp_set_num_threads(cores);
    report("matmul " + std::to_string(n) + ", one thread", one,
           numpySeconds(NUMPY_SCRIPT, args, ONE_THREAD), 1.2);
    const double all = medianSeconds([&] { a.getMatrixMultiply(b, res); }, RUNS);
    report("matmul " + std::to_string(n) + ", " + std::to_string(cores) + " threads", all,
           numpySeconds(NUMPY_SCRIPT, args), 1.2);
  }
  for (int n : {1024, 2048}) {
    DoubleTensor a = filled({n, n}), b = filled({n, n}), res;
    const double ours =
        medianSeconds([&] { DoubleTensorOperators::broadcastingAdd(a, b, res); }, RUNS);
    report("broadcast add " + std::to_string(n) + "x" + std::to_string(n), ours,
           numpySeconds(NUMPY_SCRIPT, "add " + std::to_string(n) + " " + std::to_string(RUNS)),
           1.3);
    DoubleTensor row = filled({n});
    const double rowAdd =
        medianSeconds([&] { DoubleTensorOperators::broadcastingAdd(a, row, res); }, RUNS);
    report("broadcast add " + std::to_string(n) + "x" + std::to_string(n) + " + row", rowAdd,
           numpySeconds(NUMPY_SCRIPT, "bcast " + std::to_string(n) + " " + std::to_string(RUNS)),
           1.3);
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
    omp_set_num_threads(1);
    const double one = medianSeconds(
        [&] { img.calcConvolution(out, filt, std::nullopt, c.stride, c.stride, pad, true); },
        RUNS);
    omp_set_num_threads(cores);
    report("conv2d " + args + ", one thread", one,
           numpySeconds(NUMPY_SCRIPT, "conv " + args + " " + std::to_string(RUNS), ONE_THREAD),
           1.5);
    const double all = medianSeconds(
        [&] { img.calcConvolution(out, filt, std::nullopt, c.stride, c.stride, pad, true); },
        RUNS);
    report("conv2d " + args + ", " + std::to_string(cores) + " threads", all,
           numpySeconds(NUMPY_SCRIPT, "conv " + args + " " + std::to_string(RUNS)), 1.5);
  }
  return 0;
}
