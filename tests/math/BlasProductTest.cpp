// Matrix products and convolutions large enough to go through the BLAS, against plain
// loops: equal within reassociation.
#include "base/TestHelpers.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/Padding2d.h"
#include "norvanta/math/impl/Blas.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace norvanta;

namespace {

DoubleTensor randomTensor(const std::vector<int>& shape, unsigned seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = dist(gen);
  return t;
}

// max |x - y| / max(1, |y|) over all elements.
double maxRelativeError(const DoubleTensor& x, const DoubleTensor& y)
{
  EXPECT_EQ(x.getShape(), y.getShape());
  double worst = 0;
  for (int i = 0; i < y.size(); ++i) {
    const double e = std::abs(x.at(i) - y.at(i)) / std::max(1.0, std::abs(y.at(i)));
    if (!(e <= worst))
      worst = e;
  }
  return worst;
}

// The textbook product of matrix slices, elements addressed by coordinates.
double dot(const DoubleTensor& a, const DoubleTensor& b, int i, int j, int ta, int tb)
{
  double s = 0;
  const int inner = a.getDimSize(1);
  for (int k = 0; k < inner; ++k)
    s += (a.order() == 3 ? a.at(i, k, ta) : a.at(i, k)) *
         (b.order() == 3 ? b.at(k, j, tb) : b.at(k, j));
  return s;
}

// [rows, cols, channels, batch] convolution summed pixel by pixel, plus bias.
DoubleTensor pixelConvolution(const DoubleTensor& img, const DoubleTensor& f, int sr, int sc,
                              const Padding2d& pad, const DoubleTensor* bias)
{
  const int outRows = (pad.up + img.getDimSize(0) + pad.down - f.getDimSize(0)) / sr + 1;
  const int outCols = (pad.left + img.getDimSize(1) + pad.right - f.getDimSize(1)) / sc + 1;
  DoubleTensor out({outRows, outCols, f.getDimSize(3), img.getDimSize(3)});
  for (int b = 0; b < img.getDimSize(3); ++b)
    for (int n = 0; n < f.getDimSize(3); ++n)
      for (int r = 0; r < outRows; ++r)
        for (int c = 0; c < outCols; ++c)
          out.at(r, c, n, b) =
              img.calcConvolutionForPixel(f, r * sr, c * sc, b, n, pad.left, pad.up, true) +
              (bias != nullptr ? bias->at(n) : 0.0);
  return out;
}

// The textbook convolution: every window element that lies in the image, multiplied
// out one by one.
DoubleTensor loopConvolution(const DoubleTensor& img, const DoubleTensor& f, int sr, int sc,
                             const Padding2d& pad, const DoubleTensor* bias)
{
  const int rows = img.getDimSize(0), cols = img.getDimSize(1);
  const int outRows = (pad.up + rows + pad.down - f.getDimSize(0)) / sr + 1;
  const int outCols = (pad.left + cols + pad.right - f.getDimSize(1)) / sc + 1;
  DoubleTensor out({outRows, outCols, f.getDimSize(3), img.getDimSize(3)});
  for (int b = 0; b < img.getDimSize(3); ++b)
    for (int n = 0; n < f.getDimSize(3); ++n)
      for (int r = 0; r < outRows; ++r)
        for (int c = 0; c < outCols; ++c) {
          double s = bias != nullptr ? bias->at(n) : 0.0;
          for (int k = 0; k < f.getDimSize(0); ++k)
            for (int g = 0; g < f.getDimSize(1); ++g) {
              const int y = r * sr + k - pad.up, x = c * sc + g - pad.left;
              if (y >= 0 && y < rows && x >= 0 && x < cols)
                for (int h = 0; h < img.getDimSize(2); ++h)
                  s += img.at(y, x, h, b) * f.at(k, g, h, n);
            }
          out.at(r, c, n, b) = s;
        }
  return out;
}


// A convolution case: [rows, cols, channels, batch] image, [rows, cols, channels,
// filters] filter, strides, padding, and whether a bias is added.
struct ConvCase
{
  std::vector<int> img, filt;
  int sr, sc;
  Padding2d pad; // left, right, up, down
  bool bias;
};

using ConvReference = DoubleTensor (*)(const DoubleTensor&, const DoubleTensor&, int, int,
                                       const Padding2d&, const DoubleTensor*);

// calcConvolution of every case against `reference` on random values drawn from `seed`.
void expectConvolutionsMatch(const std::vector<ConvCase>& cases, ConvReference reference,
                             int seed)
{
  for (const ConvCase& c : cases) {
    const DoubleTensor img = randomTensor(c.img, seed), f = randomTensor(c.filt, seed + 1);
    const DoubleTensor bias = randomTensor({c.filt[3]}, seed + 2);
    std::optional<DoubleTensor> biasArg;
    if (c.bias)
      biasArg = bias;
    DoubleTensor out;
    img.calcConvolution(out, f, biasArg, c.sr, c.sc, c.pad, true);
    const DoubleTensor ref = reference(img, f, c.sr, c.sc, c.pad, c.bias ? &bias : nullptr);
    EXPECT_LT(maxRelativeError(out, ref), 1e-12) << "image " << img.getShapeAsString();
  }
}

} // namespace

TEST(BlasProductTest, LargeMatrixProductMatchesTheTripleLoop)
{
  const DoubleTensor a = randomTensor({300, 200}, 1), b = randomTensor({200, 100}, 2);
  DoubleTensor res;
  a.getMatrixMultiply(b, res);
  DoubleTensor ref({300, 100});
  for (int i = 0; i < 300; ++i)
    for (int j = 0; j < 100; ++j)
      ref.at(i, j) = dot(a, b, i, j, 0, 0);
  EXPECT_LT(maxRelativeError(res, ref), 1e-12);
}

TEST(BlasProductTest, EveryBatchLayoutMatchesTheLoop)
{
  const DoubleTensor m = randomTensor({40, 30}, 3), batchRight = randomTensor({30, 20, 6}, 4);
  const DoubleTensor batchLeft = randomTensor({40, 30, 6}, 5), right = randomTensor({30, 20}, 6);
  struct Case
  {
    const DoubleTensor& a;
    const DoubleTensor& b;
  };
  for (const Case& c : {Case{m, batchRight}, Case{batchLeft, right}, Case{batchLeft, batchRight}}) {
    DoubleTensor res;
    c.a.getMatrixMultiply(c.b, res);
    ASSERT_EQ(res.getShape(), (std::vector<int>{40, 20, 6}));
    DoubleTensor ref({40, 20, 6});
    for (int t = 0; t < 6; ++t)
      for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 20; ++j)
          ref.at(i, j, t) = dot(c.a, c.b, i, j, t, t);
    EXPECT_LT(maxRelativeError(res, ref), 1e-12);
  }
}

TEST(BlasProductTest, BroadcastingMatMulWithBatchDimensionsMatchesTheLoop)
{
  // Batch dimensions come first in storage, so these matrices are strided; the second
  // pair is large enough to be gathered for the BLAS, the first is multiplied in place.
  for (int n : {3, 24}) {
    const DoubleTensor a = randomTensor({2, 3, n, n}, 7), b = randomTensor({1, 3, n, n}, 8);
    DoubleTensor res;
    DoubleTensorOperators::broadcastingMatMul(a, b, res);
    ASSERT_EQ(res.getShape(), (std::vector<int>{2, 3, n, n}));
    double worst = 0;
    for (int p = 0; p < 2; ++p)
      for (int q = 0; q < 3; ++q)
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int k = 0; k < n; ++k)
              s += a.at(p, q, i, k) * b.at(0, q, k, j);
            worst = std::max(worst, std::abs(res.at(p, q, i, j) - s));
          }
    EXPECT_LT(worst, 1e-12) << "n=" << n;
  }
}

TEST(BlasProductTest, LargeConvolutionsMatchThePixelSum)
{
  // The first case spans several blocks of output positions.
  expectConvolutionsMatch(
      {ConvCase{{48, 48, 16, 4}, {3, 3, 16, 8}, 1, 1, Padding2d(1, 1, 1, 1), false},
       ConvCase{{33, 30, 5, 3}, {4, 3, 5, 6}, 2, 3, Padding2d(1, 2, 0, 3), true}},
      pixelConvolution, 9);
}

TEST(BlasProductTest, ConvolutionsOfOddShapesMatchTheLoop)
{
  // Each is large enough for the matrix products.
  expectConvolutionsMatch(
      {ConvCase{{37, 29, 3, 2}, {3, 3, 3, 5}, 1, 1, Padding2d(1, 1, 1, 1), true},
       // The first output row's window lies wholly in the padding above the image.
       ConvCase{{31, 26, 4, 3}, {2, 3, 4, 7}, 3, 2, Padding2d(4, 0, 3, 5), true},
       ConvCase{{20, 17, 8, 3}, {1, 1, 8, 12}, 1, 1, Padding2d(0, 0, 0, 0), false},
       // One image; strides longer than the filter skip image rows and columns.
       ConvCase{{60, 45, 5, 1}, {2, 2, 5, 16}, 3, 4, Padding2d(0, 1, 2, 0), false},
       // The filter covers the whole image: one output per image.
       ConvCase{{7, 6, 3, 64}, {7, 6, 3, 9}, 1, 1, Padding2d(0, 0, 0, 0), true}},
      loopConvolution, 16);
}

TEST(BlasProductTest, ConvolutionInAnyDimensionOrderMatchesReorderedCopies)
{
  struct Case
  {
    std::vector<int> dims; // where rows, columns, channels and batch lie
    std::vector<int> img;  // [rows, cols, channels, batch] before the reordering
    std::vector<int> filt;
    bool sumOverChannels;
  };
  for (const Case& c : {Case{{2, 3, 1, 0}, {40, 30, 6, 5}, {3, 3, 6, 7}, true},
                        Case{{1, 2, 3, 0}, {40, 30, 6, 5}, {3, 3, 6, 7}, true},
                        Case{{3, 0, 2, 1}, {33, 21, 4, 1}, {2, 4, 4, 9}, true},
                        // Small, and depthwise: the pixel sum.
                        Case{{2, 3, 1, 0}, {5, 4, 3, 2}, {2, 2, 3, 2}, true},
                        Case{{2, 3, 1, 0}, {20, 20, 3, 2}, {3, 3, 3, 1}, false}}) {
    DoubleTensor natural = randomTensor(c.img, 19);
    const DoubleTensor f = randomTensor(c.filt, 20), bias = randomTensor({c.filt[3]}, 21);
    std::vector<int> inverse(4);
    for (int i = 0; i < 4; ++i)
      inverse[c.dims[i]] = i;
    DoubleTensor stored = natural;
    stored.reorderDims(inverse);
    const Padding2d pad(1, 0, 2, 1);
    DoubleTensor out, ref;
    std::optional<DoubleTensor> biasArg;
    if (c.sumOverChannels)
      biasArg = bias;
    stored.calcConvolutionInOrder(out, f, biasArg, 2, 1, pad, c.sumOverChannels, c.dims);
    natural.calcConvolution(ref, f, biasArg, 2, 1, pad, c.sumOverChannels);
    ref.reorderDims(inverse);
    EXPECT_LT(maxRelativeError(out, ref), 1e-12) << "image " << stored.getShapeAsString();
  }
  DoubleTensor img({4, 4, 1, 1}), f({2, 2, 1, 1}), out;
  for (const std::vector<int>& dims :
       {std::vector<int>{0, 1, 2}, std::vector<int>{0, 1, 2, 2}, std::vector<int>{0, 1, 2, 4}})
    EXPECT_THROW(img.calcConvolutionInOrder(out, f, std::nullopt, 1, 1, Padding2d(), true, dims),
                 std::invalid_argument);
}

TEST(BlasProductTest, AnInfiniteFilterValueThatMeetsOnlyPaddingLeavesOutputsFinite)
{
  // Filter row 0 lies over the padded row above the image at every output position:
  // the pixel sum never multiplies it, while 0 x inf would be NaN.
  DoubleTensor img = randomTensor({2, 64, 8, 16}, 12), f = randomTensor({3, 3, 8, 8}, 13);
  for (int g = 0; g < 3; ++g)
    for (int h = 0; h < 8; ++h)
      for (int n = 0; n < 8; ++n)
        f.at(0, g, h, n) = std::numeric_limits<double>::infinity();
  DoubleTensor out;
  img.calcConvolution(out, f, std::nullopt, 1, 1, Padding2d(1, 1, 1, 0), true);
  ASSERT_EQ(out.getShape(), (std::vector<int>{1, 64, 8, 16}));
  for (int i = 0; i < out.size(); ++i)
    ASSERT_TRUE(std::isfinite(out.at(i))) << "at storage index " << i;
}

TEST(BlasProductTest, BroadcastingWritesIntoTheResultsOwnStorage)
{
  const DoubleTensor a = randomTensor({64, 64}, 14), row = randomTensor({64}, 15);
  DoubleTensor res({64, 64});
  const double* storage = res.data();
  DoubleTensorOperators::broadcastingAdd(a, row, res);
  EXPECT_EQ(res.data(), storage);
  EXPECT_DOUBLE_EQ(res.at(5, 7), a.at(5, 7) + row.at(7));
  // A result that is an operand is still computed from the operand's old values.
  DoubleTensor self = a;
  DoubleTensorOperators::broadcastingAdd(self, self, self);
  EXPECT_DOUBLE_EQ(self.at(5, 7), 2 * a.at(5, 7));
}

TEST(BlasProductTest, TheBlasRunsOnOneThreadInsideParallelRegions)
{
  int inside = 0;
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    inside = blas::threadsForNextCall();
  }
  EXPECT_EQ(inside, 1);
}

namespace {

const char* CHILD_VAR = "NORVANTA_BLAS_CHILD_EXPECTS_THREADS";

// Runs the child test below in a fresh process, where OpenBLAS loads under the given
// shell prefix (variables, a ulimit); a child that hangs is ended by timeout.
std::string runChild(const std::string& prefix, int expectedThreads)
{
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0)
    return "no /proc/self/exe";
  exe[n] = '\0';
  const std::string log = "blas_child_" + std::to_string(getpid()) + ".log";
  const std::string command = "(" + prefix + "; " + CHILD_VAR + "=" +
                              std::to_string(expectedThreads) + " timeout 120 '" + exe +
                              "' --gtest_filter=BlasProductChild.* >'" + log + "' 2>&1)";
  const int status = std::system(command.c_str());
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(log.c_str());
  return status == 0 && text.find("[  PASSED  ] 1 test") != std::string::npos
             ? ""
             : "status " + std::to_string(status) + ":\n" + text;
}

} // namespace

TEST(BlasProductChild, ALargeProductIsRightOnThePoolThatLoaded)
{
  const char* expected = std::getenv(CHILD_VAR);
  if (expected == nullptr)
    GTEST_SKIP() << "runs as the child of BlasProductTest.TheBlasKeepsToThePoolItStartedWith";
  const DoubleTensor a = randomTensor({300, 200}, 1), b = randomTensor({200, 100}, 2);
  DoubleTensor product;
  a.getMatrixMultiply(b, product);
  for (int i : {0, 150, 299})
    for (int j : {0, 99}) {
      double s = 0;
      for (int k = 0; k < 200; ++k)
        s += a.at(i, k) * b.at(k, j);
      EXPECT_NEAR(product.at(i, j), s, 1e-9);
    }
  if (std::atoi(expected) > 0)
    EXPECT_EQ(blas::threadsForNextCall(), std::atoi(expected));
}

// OpenBLAS asked for more threads than it started with starts them without checking
// that they started: where one could not (an address-space limit), every product
// after waited forever at full speed, and so did the shutdown at exit. OpenMP's count
// may exceed the pool; the BLAS keeps to the pool. Where the pool would not fit in the
// address space, OpenBLAS is not loaded at all and the products take the plain loop.
TEST(BlasProductTest, TheBlasKeepsToThePoolItStartedWith)
{
  if (testutil::addressSanitized())
    GTEST_SKIP() << "the address sanitizer cannot map its shadow memory under a limit";
  EXPECT_EQ(runChild("export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=4", 1), "");
  EXPECT_EQ(runChild("export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=4; ulimit -v 1048576", 1),
            "");
  EXPECT_EQ(runChild("ulimit -v 1048576", 0), "");
}
