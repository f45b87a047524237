// DoubleTensor matrix product, broadcasting add and 2-D convolution beside numpy on the same
// sizes, run in the same session through bench_tensor_numpy.py. numpy's product calls a tuned
// multi-threaded BLAS, so the matrix ratio shows how far the plain reference loops
// are from it; the convolution is parallel on both sides.
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/Padding2d.h"

#include "BenchUtils.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

using namespace norvanta;
using bench::numpySeconds;
using bench::secondsAfterWarmUp;

namespace {

const std::string NUMPY_SCRIPT = "bench_tensor_numpy.py";

DoubleTensor filled(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = (i % 97) * 0.01;
  return t;
}

void report(const std::string& what, double ours, double numpy)
{
  std::cout << what << ": DoubleTensor " << ours * 1e3 << " ms, numpy ";
  if (numpy < 0)
    std::cout << "unavailable" << std::endl;
  else
    std::cout << numpy * 1e3 << " ms, ratio " << ours / numpy << std::endl;
}

} // namespace

int main()
{
  for (int n : {64, 256, 512}) {
    const int reps = n <= 256 ? 10 : 3;
    DoubleTensor a = filled({n, n}), b = filled({n, n}), res;
    const double ours = secondsAfterWarmUp([&] { a.getMatrixMultiply(b, res); }, reps);
    report("matmul " + std::to_string(n) + "x" + std::to_string(n), ours,
           numpySeconds(NUMPY_SCRIPT, "matmul " + std::to_string(n) + " " + std::to_string(reps)));
  }
  // Broadcasting add of a row vector to every row, and of two equal shapes.
  for (int n : {256, 1024}) {
    DoubleTensor a = filled({n, n}), row = filled({n}), res;
    const double ours =
        secondsAfterWarmUp([&] { DoubleTensorOperators::broadcastingAdd(a, row, res); }, 10);
    report("broadcast add " + std::to_string(n) + "x" + std::to_string(n) + " + " +
               std::to_string(n),
           ours, numpySeconds(NUMPY_SCRIPT, "bcast " + std::to_string(n) + " 10"));
    DoubleTensor b = filled({n, n});
    const double same =
        secondsAfterWarmUp([&] { DoubleTensorOperators::broadcastingAdd(a, b, res); }, 10);
    report("broadcast add " + std::to_string(n) + "x" + std::to_string(n) + " same shape", same,
           numpySeconds(NUMPY_SCRIPT, "add " + std::to_string(n) + " 10"));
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
    const double ours = secondsAfterWarmUp(
        [&] { img.calcConvolution(out, filt, std::nullopt, c.stride, c.stride, pad, true); }, 5);
    const std::string args = std::to_string(c.rows) + " " + std::to_string(c.cols) + " " +
                             std::to_string(c.ch) + " " + std::to_string(c.batch) + " " +
                             std::to_string(c.fr) + " " + std::to_string(c.fc) + " " +
                             std::to_string(c.nf) + " " + std::to_string(c.stride) + " " +
                             std::to_string(c.pad) + " 5";
    report("conv2d " + args.substr(0, args.size() - 2), ours,
           numpySeconds(NUMPY_SCRIPT, "conv " + args));
  }
  return 0;
}
