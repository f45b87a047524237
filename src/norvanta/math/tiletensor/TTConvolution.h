#pragma once

#include <vector>

namespace norvanta {

class CTile;
class CTileTensor;
class TileTensor;

/// Two-dimensional convolution of an image [a/1, b/1, n/s] (one pixel per tile, n values
/// of the pixel in its slots) with filters [c/1, d/1, e/1, *f/s] (one weight per tile,
/// duplicated) and optional biases [1/1, 1/1, e/1, *g/s], with strides and no padding.
/// The result is [1/1, T/1, n/s] with T = outRows x outCols x e; output tile
/// (r x outCols + col) x e + k holds position (r, col) of filter k.
class TTConvolution
{
public:
  /// Products inside a window are raw: one relinearisation and rescale per output tile.
  /// @throws the errors of validateConvolution; nothing is computed then.
  static CTileTensor getConvolution(const CTileTensor& image, const TileTensor& filters,
                                    const TileTensor* biases, int strideRows, int strideCols);
  /// @throws std::runtime_error "Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s";
  ///         std::invalid_argument for filters, biases, strides or chain indices that do
  ///         not fit, for a window larger than the image, and for operands of another
  ///         context.
  static void validateConvolution(const CTileTensor& image, const TileTensor& filters,
                                  const TileTensor* biases, int strideRows, int strideCols);
  static CTileTensor buildConvolutionOutput(const CTileTensor& image,
                                            const std::vector<CTile>& tiles,
                                            const TileTensor& filters);
};

} // namespace norvanta
