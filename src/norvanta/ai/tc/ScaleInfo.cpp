/*
 * Computes a node's output scale from its input scales and, in the other direction, the input
 * scale that a wanted output scale calls for. The function type picks the formula; a product can
 * be undone only when one of its two inputs is known.
 */
#include "norvanta/ai/tc/ScaleInfo.h"

#include "norvanta/base/AlwaysAssert.h"

#include <cmath>
#include <stdexcept>

namespace norvanta {

ScaleInfo::ScaleInfo()
    : functionTypeNames{{IDENTITY, "Identity"},
                        {MULT_SCALAR, "Mult Scalar"},
                        {INPUT_PRODUCT, "Input Product"},
                        {POW, "Pow"}}
{}

const std::string& ScaleInfo::getFunctionTypeName() const
{
  return functionTypeNames.at(functionType);
}

double ScaleInfo::computeForward(const std::vector<double>& inScales) const
{
  if (functionType == INPUT_PRODUCT) {
    always_assert(inScales.size() == 2);
    return inScales[0] * inScales[1];
  }
  const double s = inScales.at(0);
  // A single input is never compared, so a lone NaN goes on into the formula.
  for (size_t i = 1; i < inScales.size(); ++i)
    if (!(inScales[i] == s))
      throw std::runtime_error("input scale factor must be the same" + getFunctionTypeName());
  switch (functionType) {
  case MULT_SCALAR:
    return s * multiplier;
  case POW:
    return std::pow(s, exponent) * multiplier;
  default:
    return s;
  }
}

double ScaleInfo::computeBackward(double outScale) const
{
  switch (functionType) {
  case IDENTITY:
    return outScale;
  case MULT_SCALAR:
    return outScale / multiplier;
  case POW:
    // Undoes the multiplier before the power: with exponent 2 and multiplier 3, forward takes 4 to
    // 48, and back 48 / 3 = 16 gives 4.
    return std::pow(outScale / multiplier, 1.0 / exponent);
  default:
    throw std::runtime_error(
        "Cannot calculate input scale factor for the required node function type:" +
        getFunctionTypeName());
  }
}

double ScaleInfo::computeOtherInputForBinaryNode(double outScale, double knownInputScale) const
{
  if (functionType == INPUT_PRODUCT)
    return outScale / knownInputScale;
  return knownInputScale;
}

} // namespace norvanta
