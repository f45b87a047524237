/*
 * Convolves an encrypted image with a filter tensor, keeping each image position in a tile of its
 * own and using the slots for n parallel values. validateConvolution first checks shapes, strides,
 * contexts and chain indices. getConvolution then computes the output tiles in parallel, each one
 * a sum of products over the filter window plus an optional bias. Finally buildConvolutionOutput
 * wraps the flat tile vector in a shape that matches the order in which the tiles were filled.
 */
#include "norvanta/math/tiletensor/TTConvolution.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/base/MathUtils.h"

#include <stdexcept>

namespace norvanta {

// The checks run from shapes to strides, window size, contexts and chain indices, and the first
// failure throws. The tile arithmetic in getConvolution relies on them and does not repeat them.
void TTConvolution::validateConvolution(const CTileTensor& image, const TileTensor& filters,
                                        const TileTensor* biases, int strideRows, int strideCols)
{
  const TTShape& is = image.getShape();
  if (!image.isPackedTensor() || is.getNumDims() != 3 || is.getDim(0).getTileSize() != 1 ||
      is.getDim(1).getTileSize() != 1 || is.getDim(2).getExternalSize() > 1)
    throw std::runtime_error("Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s");
  const int n = is.getDim(2).getOriginalSize();
  const int s = is.getDim(2).getTileSize();
  const TTShape& fs = filters.getShape();
  // The last filter dim must repeat its value over at least the n slots in use, so that each of
  // the n parallel values meets the same weight. With n = 5 and s = 8, a duplication of 5 to 8
  // passes and 4 is refused.
  if (!filters.isPackedTensor() || fs.getNumDims() != 4 || fs.getDim(0).getTileSize() != 1 ||
      fs.getDim(1).getTileSize() != 1 || fs.getDim(2).getTileSize() != 1 ||
      fs.getDim(3).getTileSize() != s || fs.getDim(3).getNumDuplicated() < n)
    throw std::invalid_argument("Filters for Tile Tensor of shape [a/1,b/1,n/s] must be of shape "
                                "[c/1,d/1,e/1,*f/s], where f>=n");
  if (biases != nullptr) {
    const TTShape& bs = biases->getShape();
    if (!biases->isPackedTensor() || bs.getNumDims() != 4 || bs.getDim(0).getOriginalSize() != 1 ||
        bs.getDim(0).getTileSize() != 1 || bs.getDim(1).getOriginalSize() != 1 ||
        bs.getDim(1).getTileSize() != 1 || bs.getDim(2).getTileSize() != 1 ||
        bs.getDim(2).getOriginalSize() != fs.getDim(2).getOriginalSize() ||
        bs.getDim(3).getTileSize() != s || bs.getDim(3).getNumDuplicated() < n)
      throw std::invalid_argument("Biases for Tile Tensor of shape [a/1,b/1,n/s] with filters of "
                                  "shape [c/1,d/1,e/1,*f/s] must be of shape "
                                  "[1/1,1/1,e/1,*g/s], where g>=n");
  }
  if (strideRows < 1 || strideCols < 1)
    throw std::invalid_argument("Strides must be positive numbers");
  // Without any output position there is nothing sensible to return.
  if (fs.getDim(0).getOriginalSize() > is.getDim(0).getOriginalSize() ||
      fs.getDim(1).getOriginalSize() > is.getDim(1).getOriginalSize())
    throw std::invalid_argument("The filter window must not be larger than the image");
  // Contexts are compared by address, so two separate context objects are refused even if they
  // were configured alike.
  if (&filters.getHeContext() != &image.getHeContext() ||
      (biases != nullptr && &biases->getHeContext() != &image.getHeContext()))
    throw std::invalid_argument("Convolution operands belong to different HE contexts");
  // A context that matches chain indices by itself makes the remaining comparisons unnecessary.
  if (image.getHeContext().getTraits().automaticallyMatchChainIndicesReduce())
    return;
  if (filters.getChainIndex() != image.getChainIndex())
    throw std::invalid_argument("Filters must have the same chain index as this");
  // Biases are added after the rescale, which takes the product one chain index down. An image and
  // filters at index 6 therefore need biases at index 5.
  if (biases != nullptr && image.getChainIndex() != biases->getChainIndex() + 1)
    throw std::invalid_argument("Biases must have chain index lower than this by 1");
}

CTileTensor TTConvolution::getConvolution(const CTileTensor& image, const TileTensor& filters,
                                          const TileTensor* biases, int strideRows,
                                          int strideCols)
{
  NorvantaTimer timer("TTConvolution::getConvolution");
  validateConvolution(image, filters, biases, strideRows, strideCols);
  const int a = image.getShape().getDim(0).getOriginalSize();
  const int b = image.getShape().getDim(1).getOriginalSize();
  const int c = filters.getShape().getDim(0).getOriginalSize();
  const int d = filters.getShape().getDim(1).getOriginalSize();
  const int e = filters.getShape().getDim(2).getOriginalSize();
  // Without padding, the window stays inside the image. For a = 5, c = 3 and stride 2 there are 2
  // output rows, starting at image rows 0 and 2; the last row touched is 4.
  const int outRows = MathUtils::getConvolutionOutputSize(a, c, strideRows, 0, 0);
  const int outCols = MathUtils::getConvolutionOutputSize(b, d, strideCols, 0, 0);
  const int total = outRows * outCols * e;
  // The vector has its full size before the loop, so each iteration writes its own element and the
  // threads need no lock.
  std::vector<CTile> tiles(total, CTile(image.getHeContext()));
  // An exception must not leave an OpenMP parallel region. The catcher holds it until rethrow()
  // runs after the loop.
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(dynamic)
  for (int t = 0; t < total; ++t)
    catcher.run([&] {
      // Splits t into filter, column and row, with the filter running fastest. With outCols = 2
      // and e = 3, t = 7 gives k = 1, col = 0 and r = 1, and back again (1 * 2 + 0) * 3 + 1 = 7.
      const int k = t % e;
      const int col = (t / e) % outCols;
      const int r = t / e / outCols;
      CTile& out = tiles[t];
      bool first = true;
      for (int i = 0; i < c; ++i)
        for (int j = 0; j < d; ++j) {
          const int x = r * strideRows + i;
          const int y = col * strideCols + j;
          if (x >= a)
            always_assert_fail("xPos < numRows", __FILE__, __LINE__, __func__);
          if (y >= b)
            always_assert_fail("yPos < numCols", __FILE__, __LINE__, __func__);
          CTile p = image.getTileByFlatIndex(image.tileIndsToFlatInd({x, y, 0}));
          // Raw products are summed as they are, and relinearize and rescale follow once for the
          // whole sum. A 3 by 3 window thus costs 9 multiplications but a single relinearization
          // and rescale per output tile.
          p.multiplyTileRaw(filters.getTileByFlatIndex(filters.tileIndsToFlatInd({i, j, k, 0})));
          // The first product is moved into out, which until then is an empty CTile with nothing
          // to add to.
          if (first)
            out = std::move(p);
          else
            out.add(p);
          first = false;
        }
      out.relinearize();
      out.rescale();
      // The addition has to come after the rescale, when the sum has reached the chain index the
      // biases were checked against.
      if (biases != nullptr)
        out.addTile(biases->getTileByFlatIndex(biases->tileIndsToFlatInd({0, 0, k, 0})));
    });
  // Rethrowing before the output is built keeps a partly filled tile vector from becoming a
  // result.
  catcher.rethrow();
  return buildConvolutionOutput(image, tiles, filters);
}

// The result has shape [1/1, total/1, n/s]: rows, columns and filters are flattened into the
// middle dim in the order of t. For 2 output rows, 2 output columns and 3 filters that dim has
// size 12, and the tile for row r, column col and filter k is found at (r * 2 + col) * 3 + k.
CTileTensor TTConvolution::buildConvolutionOutput(const CTileTensor& image,
                                                  const std::vector<CTile>& tiles,
                                                  const TileTensor& filters)
{
  NorvantaTimer timer("TTConvolution::buildConvolutionOutput");
  const TTDim& in = image.getShape().getDim(2);
  const int f = filters.getShape().getDim(3).getNumDuplicated();
  TTShape shape;
  shape.addDim(TTDim(1, 1, 1, false, false, false));
  shape.addDim(TTDim(static_cast<int>(tiles.size()), 1, 1, false, false, false));
  // The slot dim keeps the image's sizes. Its first flag is set when the filter values are
  // repeated beyond the n slots in use: n = 5 with f = 8 sets it, n = 8 with f = 8 does not.
  shape.addDim(TTDim(in.getOriginalSize(), in.getTileSize(), 1, in.getOriginalSize() < f, false,
                     false));
  return CTileTensor::internalCreateFromCTileVector(image.getHeContext(), shape, tiles);
}

} // namespace norvanta
