#pragma once

// A small dense network shared by the plain-network tests: input [-1, 3], dense "d1"
// (4 units), square "sq", dense "d2" (1 unit), with fixed weights and its forward pass
// computed directly with tensor operations as the reference.

#include "ai/nn/KerasJsonTestUtils.h"

#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/DoubleTensorOperators.h"

#include <cmath>
#include <map>
#include <string>

namespace norvanta::testutil {

// Values in [-0.5, 0.5] that differ from element to element.
inline DoubleTensor patterned(const std::vector<int>& shape, double seed)
{
  DoubleTensor t(shape);
  for (int k = 0; k < t.size(); ++k)
    t.at(k) = 0.5 * std::sin(seed + 1.7 * k);
  return t;
}

struct DenseTestNet
{
  std::string json =
      kerasModel("Sequential", {kerasInput("in", "[null, 3]"), kerasDense("d1", 4),
                                kerasLayer("SquareActivation", "sq"), kerasDense("d2", 1)});
  DoubleTensor w1 = patterned({3, 4}, 1);
  DoubleTensor b1 = patterned({4}, 2);
  DoubleTensor w2 = patterned({4, 1}, 3);
  DoubleTensor b2 = patterned({1}, 4);

  // Data sets by layer, as Keras stores them.
  std::map<std::string, std::map<std::string, DoubleTensor>> weights() const
  {
    return {{"d1", {{"kernel:0", w1}, {"bias:0", b1}}}, {"d2", {{"kernel:0", w2}, {"bias:0", b2}}}};
  }

  DoubleTensor forward(const DoubleTensor& x) const
  {
    DoubleTensor h;
    DoubleTensorOperators::broadcastingMatMul(x, w1, h);
    DoubleTensorOperators::broadcastingAdd(h, b1, h);
    h.elementMultiply(h);
    DoubleTensor y;
    DoubleTensorOperators::broadcastingMatMul(h, w2, y);
    DoubleTensorOperators::broadcastingAdd(y, b2, y);
    return y;
  }
};

} // namespace norvanta::testutil
