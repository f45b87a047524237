#pragma once

// Convolution as matrix products: the image values under every window position are laid
// out as the rows of a matrix (image to column), and one product with the filters per
// block of positions gives every output channel. No public header includes this file.

namespace norvanta::lowered {

/// The distance in storage between neighbours along each axis of an image or output.
struct Steps
{
  long long row;
  long long col;
  long long channel;
  long long batch;
};

/// The sizes of one convolution: image [rows, cols, channels, batch], filters stored
/// contiguously as [filterRows, filterCols, channels, numFilters], output
/// [outRows, outCols, numFilters, batch]; up and left are the padding before the image.
struct Geometry
{
  int rows;
  int cols;
  int channels;
  int batch;
  int filterRows;
  int filterCols;
  int numFilters;
  int outRows;
  int outCols;
  int strideRows;
  int strideCols;
  int up;
  int left;
};

/// out(r, c, n, b) = bias[n] + sum over k, g, h of
/// image(strideRows r + k - up, strideCols c + g - left, h, b) filter(k, g, h, n), image
/// values outside the image being 0. Image and output may lie in any arrangement given
/// by their steps; bias may be null. Runs on OpenMP's threads, each multiplying its own
/// blocks on the calling thread's BLAS. Call outside parallel regions or inside one
/// (then on one thread). Padding enters as 0 x filter value: the caller keeps
/// non-finite filters away.
void convolve(const Geometry& g, const double* image, const Steps& in, const double* filters,
              const double* bias, double* out, const Steps& outSteps);

} // namespace norvanta::lowered
