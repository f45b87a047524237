#pragma once

// A circuit of one image-layer node fed by the input node, and a direct convolution to
// compare the plain passes with.

#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/math/DoubleTensor.h"

#include <memory>
#include <vector>

namespace norvanta::testutil {

struct ImageNodeNet
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> input, node;

  ImageNodeNet(NodeType type, const std::vector<int>& inputShape, bool channelsLast = false)
  {
    tc.getConfig().channelsLast = channelsLast;
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape(inputShape, 0)});
    node = tc.addNode(type, {input});
    input->stepValidateAndInitPlainInfo();
  }
  template <typename T>
  T& as()
  {
    return static_cast<T&>(*node);
  }
};

// Convolution of x [batch, rows, cols, channels] by w [kh, kw, channels, filters] (or
// [kh, kw, channels, 1] depthwise) with zero padding up/left, element by element.
inline DoubleTensor directConvolution(const DoubleTensor& x, const DoubleTensor& w,
                                      const std::vector<double>& bias, int stride, int up, int left,
                                      int outRows, int outCols, bool depthwise = false)
{
  const int batch = x.getDimSize(0), rows = x.getDimSize(1), cols = x.getDimSize(2),
            channels = x.getDimSize(3);
  const int kh = w.getDimSize(0), kw = w.getDimSize(1);
  const int filters = depthwise ? channels : w.getDimSize(3);
  DoubleTensor y({batch, outRows, outCols, filters});
  for (int b = 0; b < batch; ++b)
    for (int i = 0; i < outRows; ++i)
      for (int j = 0; j < outCols; ++j)
        for (int f = 0; f < filters; ++f) {
          double s = bias.empty() ? 0 : bias.at(f);
          for (int r = 0; r < kh; ++r)
            for (int c = 0; c < kw; ++c) {
              const int xr = i * stride + r - up, xc = j * stride + c - left;
              if (xr < 0 || xr >= rows || xc < 0 || xc >= cols)
                continue;
              if (depthwise)
                s += x.at(b, xr, xc, f) * w.at(r, c, f, 0);
              else
                for (int ch = 0; ch < channels; ++ch)
                  s += x.at(b, xr, xc, ch) * w.at(r, c, ch, f);
            }
          y.at(b, i, j, f) = s;
        }
  return y;
}

// [b, h, w, c] as [b, c, h, w] and back.
inline DoubleTensor toChannelsFirst(DoubleTensor t)
{
  t.reorderDims({0, 3, 1, 2});
  return t;
}

} // namespace norvanta::testutil
