/*
 * Keeps a node's input and output scale factors in step and tests whether a change of scale stays
 * within bounds. For a kind whose output scale depends on its input's, setting either side also
 * writes the other, which is defined for a single scale only. initScaleHandlingMembers copies the
 * scales of the input nodes' outputs, so those have to be set first.
 */
#include "norvanta/ai/tc/TcNode.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"

#include <cmath>
#include <stdexcept>

namespace norvanta {

ScaleInfo TcNode::getScaleInfo() const { return ScaleInfo(); }

bool TcNode::isValidScaleChange(double minRatio, double maxRatio) const
{
  if (!getScaleInfo().canChangeScale)
    return true;
  if (inputNodes.size() != 1)
    throw std::runtime_error("Defalt scale change test applies only to nodes with one input");
  // The sign is dropped and both bounds are exclusive: an output scale of -4 over an input scale
  // of 2 gives 2, which passes for 1 and 3 but not for 2 and 3.
  const double ratio = std::abs(getOutputScaleFactor() / inputNodes[0]->getOutputScaleFactor());
  return minRatio < ratio && ratio < maxRatio;
}

void TcNode::initScaleHandlingMembers()
{
  inputScaleFactors.resize(inputNodes.size(), 0.0);
  for (size_t i = 0; i < inputNodes.size(); ++i)
    setInputScaleFactor(inputNodes[i]->getOutputScaleFactor(), static_cast<int>(i));
}

void TcNode::setInputScaleFactor(double scale, int index)
{
  inputScaleFactors.at(index) = scale;
  if (isOutputScaleIndependentOfInputScale())
    return;
  always_assert(inputNodes.size() == 1);
  always_assert(inputScaleFactors.size() == 1);
  outputMetadata.scaleFactor = scale;
}

void TcNode::setOutputScaleFactor(double scale)
{
  outputMetadata.scaleFactor = scale;
  if (isOutputScaleIndependentOfInputScale())
    return;
  // An input node has one scale slot but no node feeding it, hence the separate check.
  if (getType() == INPUT_NODE)
    always_assert(inputNodes.size() == 0);
  else
    always_assert(inputNodes.size() == 1);
  always_assert(inputScaleFactors.size() == 1);
  inputScaleFactors[0] = scale;
}

double TcNode::getInputScaleFactor(int i) const
{
  // With the flag on, the stored factors are bypassed and the scale is read live from the input
  // node.
  if (!norvantaInternalFlags().newScaleHandleAlgorithm())
    return inputScaleFactors.at(i);
  if (getType() == INPUT_NODE)
    return getOutputScaleFactor();
  return inputNodes.at(i)->getOutputScaleFactor();
}

std::vector<double> TcNode::getInputScaleFactors() const
{
  if (!norvanta::norvantaInternalFlags().newScaleHandleAlgorithm())
    return inputScaleFactors;
  // The count still comes from the stored list, so that list has to be sized even when its values
  // are not used.
  std::vector<double> res(inputScaleFactors.size());
  for (size_t i = 0; i < res.size(); ++i)
    res[i] = getInputScaleFactor(static_cast<int>(i));
  return res;
}

} // namespace norvanta
