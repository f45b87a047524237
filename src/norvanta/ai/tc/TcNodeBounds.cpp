// The node base's bounds of its values, for the integer bits that compile takes.

#include "norvanta/ai/tc/TcNode.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace norvanta {

DoubleTensor TcNode::forwardOverEnds(const std::vector<TcValueBounds>& inputs, bool high) const
{
  std::vector<DoubleTensor> ends;
  ends.reserve(inputs.size());
  for (const TcValueBounds& in : inputs)
    ends.push_back(high ? in.high : in.low);
  return tcComputeForwardPlain(ends);
}

std::optional<TcValueBounds> TcNode::boundValues(const std::vector<TcValueBounds>& inputs) const
{
  if (!onlyMovesValues())
    return std::nullopt;
  // Each output element is some input element (or a padding's zero): the ends move with
  // the values.
  return TcValueBounds::hull(forwardOverEnds(inputs, false), forwardOverEnds(inputs, true));
}

double TcNode::encryptedScale(const std::vector<double>& inputScales) const
{
  if (isOutputScaleIndependentOfInputScale())
    return 1;
  const double largest =
      inputScales.empty() ? 1 : *std::max_element(inputScales.begin(), inputScales.end());
  const ScaleInfo info = getScaleInfo();
  double res = largest;
  if (info.functionType == ScaleInfo::INPUT_PRODUCT && inputScales.size() == 2)
    res = inputScales[0] * inputScales[1];
  else if (info.functionType == ScaleInfo::MULT_SCALAR)
    res = largest * info.multiplier;
  else if (info.functionType == ScaleInfo::POW)
    res = std::pow(largest, info.exponent) * info.multiplier;
  return std::isfinite(res) && res > 0 ? res : HUGE_VAL;
}

double TcNode::heldScale(const std::vector<double>& inputScales) const
{
  // A kind that chooses its own output scale takes its input's out with its weights
  // (W / s times s x): its values are the plain ones.
  if (isOutputScaleIndependentOfInputScale())
    return 1;
  double res = std::max(1.0, encryptedScale(inputScales));
  for (double s : inputScales)
    res = std::max(res, s);
  return res;
}

std::optional<TcValueBounds>
TcNode::boundNonNegativeSums(const std::vector<TcValueBounds>& inputs) const
{
  std::vector<DoubleTensor> magnitudes;
  for (const TcValueBounds& in : inputs)
    magnitudes.push_back(in.magnitude());
  const double held = TcValueBounds::largestOf(tcComputeForwardPlain(magnitudes));
  return TcValueBounds::hull(forwardOverEnds(inputs, false), forwardOverEnds(inputs, true), held);
}

} // namespace norvanta
