#pragma once

// A network of the shape of a CIFAR-10 classifier with random weights, deep enough to
// need bootstrapping: images [3, 32, 32] -> three convolutions, each followed by a square
// and the first two by an average pooling -> dense 10.

#include "ai/nn/NetArchBuilder.h"
#include "hebase/lattigo/LattigoTestSets.h"
#include "hebase/lattigo/LattigoTestUtils.h"

#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <cmath>
#include <memory>

namespace norvanta::testutil {

inline NetArch cifarShapedArch()
{
  NetArch a({-1, 3, 32, 32});
  const auto pool = [&](const std::shared_ptr<TcNode>& in) {
    auto n = a.add(AVERAGE_POOLING_NODE, {in});
    auto& p = dynamic_cast<AveragePoolingNode&>(*n);
    p.setWindow(2, 2);
    p.setStrides(2, 2);
    return n;
  };
  auto x = pool(a.square(a.conv(a.input, 8, 3, 1)));  // 15 x 15
  x = pool(a.square(a.conv(x, 16, 3, 1)));            // 6 x 6
  x = a.square(a.conv(x, 16, 3, 1));                  // 4 x 4
  a.dense(a.add(FLATTEN_NODE, {x}), 10);
  return a;
}

// n images with values in [-amplitude, amplitude].
inline std::shared_ptr<DoubleTensor> cifarShapedImages(int n, double amplitude = 0.5)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{n, 3, 32, 32});
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = amplitude * std::sin(0.1 + 0.37 * k);
  return x;
}

// Lattigo's bootstrappable chain of 15 levels (by default its set at 128-bit security,
// N15QP880H16384H32), bootstrapping automatically, with the option given (lattigo's,
// or one that prices every operation by a formula).
inline HeRunRequirements
cifarShapedRequirements(std::shared_ptr<LattigoContext> lattigo,
                        HeConfigRequirement r = lattigotest::bootstrappingRequirement(16384, 128))
{
  r.bootstrappable = true;
  r.automaticBootstrapping = true;
  r.bootstrapConfig = lattigo->getBootstrapChainIndexes(r);
  HeRunRequirements req;
  req.setHeContextOptions({lattigo});
  req.setExplicitHeConfigRequirement(r);
  return req;
}

} // namespace norvanta::testutil
