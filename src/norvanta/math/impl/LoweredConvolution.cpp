#include "norvanta/math/impl/LoweredConvolution.h"

#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/impl/Blas.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace norvanta::lowered {

namespace {

// A block's lowered rows take about this many doubles (256 KiB), within a core's own caches.
constexpr long long BLOCK_DOUBLES = 1LL << 15;
// Fewer rows make the product too thin for the BLAS's kernels to pay.
constexpr long long MIN_BLOCK_ROWS = 64;

long long floorDiv(long long a, long long b)
{
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// One axis of the output positions. Rows, columns and batch all read the image at
// stride * index + offset - pad, the filter's own row or column being the offset; the
// batch is an axis of stride 1 with no padding and no filter extent.
enum AxisKind
{
  ROWS,
  COLS,
  BATCH
};

struct Axis
{
  AxisKind kind;
  int size;         // output positions along the axis
  int extent;       // image positions along it
  int stride;
  int pad;
  long long inStep;
  long long outStep;
};

// The lowered rows enumerate the output positions with axes[0] fastest, an order that
// follows the image's storage so that a run along axes[0] reads with the smallest step.
class Positions
{
public:
  Positions(const Geometry& g, const Steps& in, const Steps& out)
  {
    axes = {Axis{ROWS, g.outRows, g.rows, g.strideRows, g.up, in.row, out.row},
            Axis{COLS, g.outCols, g.cols, g.strideCols, g.left, in.col, out.col},
            Axis{BATCH, g.batch, g.batch, 1, 0, in.batch, out.batch}};
    // An axis of size 1 goes last: a run along it would be one element long.
    std::stable_sort(axes.begin(), axes.end(), [](const Axis& a, const Axis& b) {
      return std::make_pair(a.size == 1, a.inStep) < std::make_pair(b.size == 1, b.inStep);
    });
  }

  const Axis& axis(int a) const { return axes[a]; }

  long long count() const
  {
    return static_cast<long long>(axes[0].size) * axes[1].size * axes[2].size;
  }

  // Calls f(index, at, length) for every run along axes[0] within rows
  // [first, first + count): index holds the run's first position along each axis, at
  // is the run's first row within the block.
  template <typename F>
  void forEachRun(long long first, long long count, F f) const
  {
    const long long end = first + count;
    long long p = first;
    while (p < end) {
      const long long outer = p / axes[0].size;
      std::array<int, 3> index = {static_cast<int>(p % axes[0].size),
                                  static_cast<int>(outer % axes[1].size),
                                  static_cast<int>(outer / axes[1].size)};
      const int length = static_cast<int>(std::min<long long>(axes[0].size - index[0], end - p));
      f(index, static_cast<int>(p - first), length);
      p += length;
    }
  }

  // For the filter row k and column g, the offset along each axis.
  std::array<int, 3> offsets(int k, int g) const
  {
    std::array<int, 3> o{};
    for (int a = 0; a < 3; ++a)
      o[a] = axes[a].kind == ROWS ? k : axes[a].kind == COLS ? g : 0;
    return o;
  }

private:
  std::array<Axis, 3> axes;
};

// Where one run of a lowered column reads the image, for one filter element and any
// channel: values [lo, hi) of the run lie in the image, starting at offset from the
// channel's first element and step apart; the rest are 0.
struct RunSource
{
  int lo;
  int hi;
  long long offset;
  long long step;
};

RunSource runSource(const Positions& pos, const std::array<int, 3>& index, int length,
                    const std::array<int, 3>& filterOffset)
{
  RunSource r{0, 0, 0, 0};
  for (int a = 1; a < 3; ++a) {
    const Axis& ax = pos.axis(a);
    const long long at =
        static_cast<long long>(ax.stride) * index[a] + filterOffset[a] - ax.pad;
    if (at < 0 || at >= ax.extent)
      return r;
    r.offset += at * ax.inStep;
  }
  const Axis& run = pos.axis(0);
  // The run's i-th value lies at image position start + stride i along the run's axis.
  const long long start =
      static_cast<long long>(run.stride) * index[0] + filterOffset[0] - run.pad;
  if (run.stride == 1) {
    // The common case, without divisions.
    r.lo = static_cast<int>(std::clamp<long long>(-start, 0, length));
    r.hi = static_cast<int>(std::clamp<long long>(run.extent - start, r.lo, length));
  } else {
    r.lo = static_cast<int>(
        std::clamp<long long>(floorDiv(-start + run.stride - 1, run.stride), 0, length));
    r.hi = static_cast<int>(
        std::clamp<long long>(floorDiv(run.extent - 1 - start, run.stride) + 1, r.lo, length));
  }
  r.step = run.stride * run.inStep;
  if (r.hi > r.lo)
    r.offset += (start + static_cast<long long>(run.stride) * r.lo) * run.inStep;
  return r;
}

void fillRun(double* dst, int length, const double* channel, const RunSource& r)
{
  std::fill(dst, dst + r.lo, 0.0);
  std::fill(dst + r.hi, dst + length, 0.0);
  const double* s = channel + r.offset;
  double* d = dst + r.lo;
  const int n = r.hi - r.lo;
  if (r.step == 1)
    for (int i = 0; i < n; ++i)
      d[i] = s[i];
  else
    for (int i = 0; i < n; ++i)
      d[i] = s[i * r.step];
}

} // namespace

void convolve(const Geometry& g, const double* image, const Steps& in, const double* filters,
              const double* bias, double* out, const Steps& outSteps)
{
  const Positions pos(g, in, outSteps);
  const long long positions = pos.count();
  const int q = g.filterRows * g.filterCols * g.channels;
  const long long perChannel = static_cast<long long>(g.filterRows) * g.filterCols;
  if (positions <= 0 || g.numFilters <= 0)
    return;
  const int threads = omp_in_parallel() ? 1 : omp_get_max_threads();
  // Blocks small enough for the caches, and enough of them for every thread to take
  // several, so that a thread that runs late holds up the others less.
  long long block = std::max<long long>(MIN_BLOCK_ROWS, BLOCK_DOUBLES / std::max(q, 1));
  block = std::min(block, std::max<long long>(MIN_BLOCK_ROWS,
                                              (positions + 4LL * threads - 1) / (4LL * threads)));
  block = std::min(block, positions);
  const long long numBlocks = (positions + block - 1) / block;
  blas::prepareForCallsFromParallelRegions();
  OmpExceptionCatcher catcher;
#pragma omp parallel if (numBlocks > 1)
  {
    std::vector<double> lowered;
    std::vector<double> products;
    catcher.run([&] {
      lowered.resize(static_cast<std::size_t>(block) * q);
      products.resize(static_cast<std::size_t>(block) * g.numFilters);
    });
#pragma omp for schedule(dynamic)
    for (long long blk = 0; blk < numBlocks; ++blk) {
      if (catcher.hasException())
        continue;
      const long long first = blk * block;
      const long long count = std::min(block, positions - first);
      // Column k + filterRows (c + filterCols h) of the lowered matrix holds, for every
      // position, the image value under filter element (k, c, h): the filters' own
      // storage order, so the filter tensor is the right operand as it is.
      pos.forEachRun(first, count, [&](const std::array<int, 3>& index, int at, int length) {
        for (int c = 0; c < g.filterCols; ++c)
          for (int k = 0; k < g.filterRows; ++k) {
            const RunSource source = runSource(pos, index, length, pos.offsets(k, c));
            double* dst = lowered.data() + (k + static_cast<long long>(g.filterRows) * c) * count + at;
            for (int h = 0; h < g.channels; ++h)
              fillRun(dst + h * perChannel * count, length, image + h * in.channel, source);
          }
      });
      blas::gemmOnThisThread(static_cast<int>(count), g.numFilters, q, lowered.data(),
                             static_cast<int>(count), filters, q, 0.0, products.data(),
                             static_cast<int>(count));
      pos.forEachRun(first, count, [&](const std::array<int, 3>& index, int at, int length) {
        double* dst = out;
        for (int a = 0; a < 3; ++a)
          dst += index[a] * pos.axis(a).outStep;
        const long long step = pos.axis(0).outStep;
        for (int n = 0; n < g.numFilters; ++n) {
          const double add = bias != nullptr ? bias[n] : 0.0;
          const double* src = products.data() + count * n + at;
          double* d = dst + n * outSteps.channel;
          for (int i = 0; i < length; ++i)
            d[i * step] = src[i] + add;
        }
      });
    }
  }
  catcher.rethrow();
}

} // namespace norvanta::lowered
