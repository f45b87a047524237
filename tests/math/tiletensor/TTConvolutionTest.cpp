/*
 * Checks the convolution that keeps one window position per tile and packs the samples of a batch
 * into the slots, with encrypted or encoded filters. plainConvolution computes the reference in
 * the same flattened output order, so results compare element by element. The second test feeds
 * inputs that break one rule each and expects the matching message, then runs a valid call on the
 * same tensors.
 */
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTConvolution.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// A dimension of size 1 whose value is repeated count times in a tile of t slots. The filters need
// a copy for each sample, so dupDim(4, 4) serves up to four samples and dupDim(2, 4) only two.
TTDim dupDim(int count, int t)
{
  TTDim d(1, t);
  d.duplicate(count);
  return d;
}


// out[0, (r * outCols + col) * e + k, m] = sum img(r sr + i, col sc + j, m) w(i, j, k, 0)
// + bias(0, 0, k, 0).
DoubleTensor plainConvolution(const DoubleTensor& img, const DoubleTensor& w, const DoubleTensor* bias,
                              int sr, int sc)
{
  const int a = img.getDimSize(0), b = img.getDimSize(1), n = img.getDimSize(2);
  const int c = w.getDimSize(0), d = w.getDimSize(1), e = w.getDimSize(2);
  // Integer division drops window positions that would run past the edge. Five rows, a window of 2
  // and stride 3 give (5 - 2) / 3 + 1 = 2 positions, at rows 0 and 3.
  const int outRows = (a - c) / sr + 1, outCols = (b - d) / sc + 1;
  DoubleTensor res(std::vector<int>{1, outRows * outCols * e, n});
  for (int r = 0; r < outRows; ++r)
    for (int col = 0; col < outCols; ++col)
      for (int k = 0; k < e; ++k)
        for (int m = 0; m < n; ++m) {
          double s = bias != nullptr ? bias->at(0, 0, k, 0) : 0;
          for (int i = 0; i < c; ++i)
            for (int j = 0; j < d; ++j)
              s += img.at(r * sr + i, col * sc + j, m) * w.at(i, j, k, 0);
          // The filter index runs fastest, then the column, then the row. With 2 output columns
          // and 3 filters, row 1, column 1, filter 2 goes to (1 * 2 + 1) * 3 + 2 = 11, the last of
          // 12.
          res.at(0, (r * outCols + col) * e + k, m) = s;
        }
  return res;
}

} // namespace

TEST(TTConvolutionTest, MatchesThePlainConvolution)
{
  auto he = mockup(4);
  TTEncoder enc(*he);
  const DoubleTensor img = counting({5, 4, 3});
  // -1 leaves the size open until a tensor is encoded, so one shape serves tensors of several
  // sizes. The three samples share one tile of four slots.
  const TTShape imgShape = shapeOf({TTDim(-1, 1), TTDim(-1, 1), TTDim(-1, 4)});
  CTileTensor image(*he);
  enc.encodeEncrypt(image, imgShape, img);
  const int ci = image.getChainIndex();
  const struct
  {
    const char* name;
    std::vector<int> window; // c, d, e
    int sr, sc;
    bool bias, plainFilters;
  } cases[] = {
      {"2x2 window, two filters", {2, 2, 2}, 1, 1, false, false},
      {"1x1 window with bias, stride 3", {1, 1, 3}, 3, 3, true, false},
      {"2x1 window, stride 3 over five rows", {2, 1, 1}, 3, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleTensor w = counting({c.window[0], c.window[1], c.window[2], 1}, 0.5);
    const TTShape wShape =
        shapeOf({TTDim(-1, 1), TTDim(-1, 1), TTDim(-1, 1), dupDim(4, 4)});
    const DoubleTensor bias = counting({1, 1, c.window[2], 1}, -10);
    CTileTensor cb(*he);
    // The product of image and filters ends one chain index lower, and the biases must already be
    // there to be added.
    enc.encodeEncrypt(cb, wShape, bias, ci - 1);
    CTileTensor result(*he);
    // Encoded filters go through the static function, encrypted ones through the member of the
    // image tensor.
    if (c.plainFilters) {
      PTileTensor pw(*he);
      enc.encode(pw, wShape, w, ci);
      result = TTConvolution::getConvolution(image, pw, c.bias ? &cb : nullptr, c.sr, c.sc);
    } else {
      CTileTensor cw(*he);
      enc.encodeEncrypt(cw, wShape, w, ci);
      result = image.getConvolution(cw, c.bias ? &cb : nullptr, c.sr, c.sc);
    }
    const DoubleTensor expected = plainConvolution(img, w, c.bias ? &bias : nullptr, c.sr, c.sc);
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(result), expected), 1e-6);
    EXPECT_EQ(result.getChainIndex(), ci - 1);
    EXPECT_TRUE(result.getShape().getDim(2).getAreUnusedSlotsUnknown()); // 3 values, 4 copies
  }
}

TEST(TTConvolutionTest, RefusesBeforeAnyWork)
{
  auto he = mockup(4);
  TTEncoder enc(*he);
  const TTShape imgShape = shapeOf({TTDim(-1, 1), TTDim(-1, 1), TTDim(-1, 4)});
  // Apart from the valid image, filters and lowBias, each tensor breaks one rule: wide spreads 6
  // samples over two tiles of 4, few has 2 filter copies for 3 samples, big is a 4-row window on a
  // 3-row image, and bias sits at the image's own chain index.
  CTileTensor image(*he), wide(*he), filters(*he), few(*he), big(*he), bias(*he), lowBias(*he);
  enc.encodeEncrypt(image, imgShape, counting({3, 3, 3}));
  enc.encodeEncrypt(wide, imgShape, counting({3, 3, 6}));
  const TTShape wShape = shapeOf({TTDim(-1, 1), TTDim(-1, 1), TTDim(-1, 1), dupDim(4, 4)});
  enc.encodeEncrypt(filters, wShape, counting({2, 2, 1, 1}));
  enc.encodeEncrypt(big, wShape, counting({4, 2, 1, 1}));
  enc.encodeEncrypt(few, shapeOf({TTDim(-1, 1), TTDim(-1, 1), TTDim(-1, 1), dupDim(2, 4)}),
                    counting({2, 2, 1, 1}));
  enc.encodeEncrypt(bias, wShape, counting({1, 1, 1, 1}));
  enc.encodeEncrypt(lowBias, wShape, counting({1, 1, 1, 1}), image.getChainIndex() - 1);
  const struct
  {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"image over two tiles", [&] { wide.getConvolution(filters, nullptr, 1, 1); },
       "Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s"},
      {"too few copies", [&] { image.getConvolution(few, nullptr, 1, 1); },
       "Filters for Tile Tensor of shape [a/1,b/1,n/s] must be of shape [c/1,d/1,e/1,*f/s], "
       "where f>=n"},
      {"stride 0", [&] { image.getConvolution(filters, nullptr, 1, 0); },
       "Strides must be positive numbers"},
      {"bias at the image's chain index", [&] { image.getConvolution(filters, &bias, 1, 1); },
       "Biases must have chain index lower than this by 1"},
      {"window larger than the image", [&] { image.getConvolution(big, &lowBias, 1, 1); },
       "The filter window must not be larger than the image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.call), c.message);
  }
  // Stride 2 over 3 rows with a window of 2 leaves one position, (3 - 2) / 2 + 1 = 1, and a row
  // that no window covers; such a remainder is accepted.
  EXPECT_NO_THROW(image.getConvolution(filters, &lowBias, 2, 2));
}
