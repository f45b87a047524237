/*
 * Brings an encrypted tensor from the input node's scale factor to this node's by multiplying it
 * by the ratio of the two. The ratio picks the path: exactly 1 returns the input pointer, a whole
 * number multiplies by an integer, and anything else takes a raw multiplication followed by a
 * rescale.
 */
#include "norvanta/ai/tc/nodes/ScaleNode.h"

#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <iomanip>
#include <iostream>

namespace norvanta {

ScaleNode::~ScaleNode() = default;

ScaleInfo ScaleNode::getScaleInfo() const
{
  ScaleInfo res;
  res.canChangeScale = true;
  return res;
}

double ScaleNode::calculateScaleMultiplier() const
{
  return getOutputScaleFactor() / inputNodes.at(0)->getOutputScaleFactor();
}

std::shared_ptr<const CTileTensor> ScaleNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  const double m = calculateScaleMultiplier();
  const bool integral = MathUtils::isInt(m);
  if (isVerbose()) {
    std::ios oldState(nullptr);
    oldState.copyfmt(std::cout);
    std::cout << "   Multiplication with scalar " << std::fixed << std::setprecision(5) << m;
    if (integral)
      std::cout << " as int " << static_cast<int64_t>(m);
    std::cout << std::endl;
    std::cout.copyfmt(oldState);
  }
  if (m == 1.0)
    return inputs.at(0);
  // The input is shared and const, so the multiplication works on a copy.
  auto res = std::make_shared<CTileTensor>(*inputs.at(0));
  if (integral) {
    res->multiplyScalar(static_cast<long>(m));
  } else {
    res->multiplyScalarRaw(m);
    res->rescale();
  }
  return res;
}

} // namespace norvanta
