/*
 * Joins the three image dimensions of a 4-D tensor into one feature dimension, or leaves the
 * encrypted tensor in its image layout for consumers that can read it. performOrigTensorFlattening
 * ties the methods together: stepConfigurePacking sets it, save and load carry it, and stepInitHe
 * and forwardHe both follow it. It must not change between those two, since the mapping set by the
 * first is the target of the remap in the second.
 */
#include "norvanta/ai/tc/nodes/FlattenNode.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/NeuralNetInterface.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace norvanta {

FlattenNode::~FlattenNode() = default;

void FlattenNode::stepConfigurePacking(TcPacking& /*packing*/)
{
  performOrigTensorFlattening = flattensPhysically(getNeuralNet().getMode().name);
}

bool FlattenNode::flattensPhysically(const std::string& modeName) const
{
  if (modeName == NeuralNetModes::convImageToCol)
    return inputNodes.at(0)->getType() != CONVOLUTION_NODE;
  // std::all_of is true for an empty list, so a node without consumers has to be caught here to be
  // flattened.
  if (inputShapes.at(0).getOrder() != 4 || outputNodes.empty())
    return true;
  return !std::all_of(outputNodes.begin(), outputNodes.end(), [](const TcNode* consumer) {
    return consumer->getType() == FULLY_CONNECTED_NODE;
  });
}

std::streamoff FlattenNode::save(std::ostream& out) const
{
  std::streamoff res = TcNode::save(out);
  BinIoUtils::writeBool(out, performOrigTensorFlattening);
  return res + 1;
}

std::streamoff FlattenNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // The base record is read but not yet applied; commitBase applies it once the flag has been read
  // too, so a short read changes nothing.
  const std::function<void()> commitBase = readBaseRecord(in);
  const bool flag = BinIoUtils::readBool(in);
  commitBase();
  performOrigTensorFlattening = flag;
  return in.tellg() - start;
}

void FlattenNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  if (in.getOrder() != 4)
    throw std::runtime_error("Flatten layer must have a 4D input, received the following input: " +
                             in.toString(VERBOSITY_REGULAR));
  int b = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  int n = in.getNumElements();
  // A fixed batch is part of the element count: [2, 3, 4, 5] has 120 elements, which gives 60
  // features and the shape {2, 60}.
  if (getTensorCircuitConfig().fixedBatchSize) {
    b = in.getDimSize(0);
    n = in.getNumElements() / b;
  }
  outputShape = in.copyWithNewDimSizes({b, n});
}

void FlattenNode::stepInitHe()
{
  TcNode::stepInitHe();
  const TensorDimensionMapping& m = getInputMapping();
  if (!performOrigTensorFlattening) {
    outputMetadata.tensorDimensionMapping = m;
    // The tile tensor remains 4-D although outputShape is 2-D. If the input node recorded no plain
    // shape, the image shape is noted here.
    if (getInputNodes().at(0)->getOutputMetadata().plainShape.getOrder() == 0)
      outputMetadata.plainShape = inputShapes.at(0);
    return;
  }
  // The flattened features take the packed dimension of the first image dimension; the
  // packed dimensions of the other two are left unmapped.
  std::vector<std::optional<int>> packedToOrig(m.getOrder());
  packedToOrig.at(m.origToPackedDim(0)) = 0;
  packedToOrig.at(m.origToPackedDim(1)) = 1;
  TensorDimensionMapping res(packedToOrig);
  setOutputMapping(res);
}

void FlattenNode::reshapePlain(DoubleTensor& t) const
{
  t.flatten(1, false);
}

std::shared_ptr<const CTileTensor> FlattenNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer(timerName("forwardHe"));
  // The result is then the same object as the input, shared and not copied.
  if (!performOrigTensorFlattening)
    return inputs.at(0);
  return std::make_shared<CTileTensor>(TTRemapOps::getFlatten(
      *inputs.at(0), 1, getInputMapping(), outputMetadata.tensorDimensionMapping, false, 1.0));
}

} // namespace norvanta
