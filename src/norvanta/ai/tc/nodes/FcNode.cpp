/*
 * Defines the plain-data side of a fully connected layer, along with its storage, its Keras
 * weights and the layout questions that its encrypted side asks. Validation fixes the weight and
 * output shapes first, and the forward, backward and bounds computations then work on weight 0,
 * the matrix, and weight 1, the optional bias. For interleaved nodes the image layout is read from
 * the input's tile tensor into seven fields, which are also saved and loaded. The clear and
 * duplicate queries depend on the input metadata and, for regular nodes, on a binaryOpInfo that is
 * already filled in.
 */
#include "norvanta/ai/tc/nodes/FcNode.h"

#include "norvanta/ai/tc/KerasLayerWeights.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/DoubleTensorOperators.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

// Both names are registered here; stepValidateAndInitPlainInfo drops the second when the layer has
// no bias.
FcNode::FcNode() : TcNodeKind({"weights", "bias"}) {}

FcNode::~FcNode() = default;

void FcNode::stepConfigurePacking(TcPacking& /*packing*/)
{
  // Reset first, so that every early return below leaves the output unflattened.
  flattenOutput = false;
  const TensorDimensionMapping& m = inputNodes.at(0)->getOutputMetadata().tensorDimensionMapping;
  const int unmapped = m.getFirstUnmappedPackedDim();
  if (m.getOrigOrder() != 4 || m.getOrder() != 5 || (unmapped != 0 && unmapped != 3))
    return;
  // Walks back from the circuit's last node to this one, keeping the largest output order met.
  // Orders 2 and 2 allow flattening, whereas a single output of order 4 on the way rules it out.
  int largestOrder = -1;
  const TensorCircuit& circuit = getTensorCircuit();
  const TcNode* node = &circuit.getNode(circuit.getLastNodeIndex());
  while (true) {
    // Taken before the test for this node, so that its own output order counts too.
    largestOrder = std::max(largestOrder, node->getOutputShape().getOrder());
    if (node == this) {
      flattenOutput = largestOrder <= 2;
      return;
    }
    // With several inputs there is no single path to follow back, so the flag stays false.
    if (node->getInputNodes().size() > 1)
      return;
    node = node->getInputNodes().at(0);
  }
}

std::streamoff FcNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeDimInt(out, numOutputs);
  BinIoUtils::writeBool(out, hasBias);
  BinIoUtils::writeBool(out, flattenOutput);
  BinIoUtils::writeBool(out, interleaved);
  binaryOpInfo.save(out);
  // The seven layout values exist in the stream only for interleaved nodes. The flag written
  // before them tells load whether to expect them, and their order must match the indices load
  // uses.
  if (interleaved)
    for (int32_t v : {xDim, yDim, cDim, batchDim, xSize, ySize, cSize})
      BinIoUtils::writeDimInt(out, v);
  return out.tellp() - start;
}

std::streamoff FcNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // The base record is read now but applied only by commitBase. Everything else goes into locals,
  // so an exception during reading leaves the node as it was.
  const std::function<void()> commitBase = readBaseRecord(in);
  const int32_t outputs = BinIoUtils::readDimInt(in);
  const bool bias = BinIoUtils::readBool(in);
  const bool flat = BinIoUtils::readBool(in);
  const bool inter = BinIoUtils::readBool(in);
  BinaryOpInfo info;
  info.load(in);
  // The -1 entries equal the fields' initial values, so loading a regular node also wipes an image
  // layout left from earlier use.
  int32_t layout[7] = {-1, -1, -1, -1, -1, -1, -1};
  if (inter)
    for (int32_t& v : layout)
      v = BinIoUtils::readDimInt(in);
  commitBase();
  numOutputs = outputs;
  hasBias = bias;
  flattenOutput = flat;
  interleaved = inter;
  binaryOpInfo = std::move(info);
  xDim = layout[0];
  yDim = layout[1];
  cDim = layout[2];
  batchDim = layout[3];
  xSize = layout[4];
  ySize = layout[5];
  cSize = layout[6];
  return in.tellg() - start;
}

// Counts one weight per input-output pair plus one bias per output: 784 inputs and 10 outputs give
// 7840 + 10 = 7850. The output count comes from outputShape, so the shapes must be set first.
int FcNode::getNumParameters() const
{
  const bool cl = getTensorCircuitConfig().channelsLast;
  const int outputs = outputShape.getHeight(cl);
  return inputShapes.at(0).getHeight(cl) * outputs + (hasBias ? outputs : 0);
}

std::vector<std::string> FcNode::kerasWeightNames() const
{
  if (hasBias)
    return {"kernel", "bias"};
  return {"kernel"};
}

std::vector<std::pair<int, DoubleTensor>>
FcNode::readKerasWeights(const KerasLayerWeights& layer) const
{
  std::vector<std::pair<int, DoubleTensor>> res;
  res.emplace_back(0, layer.read("kernel", {-1, numOutputs}));
  if (hasBias) {
    // The bias must arrive as a single column, [numOutputs, 1], and is reshaped to the
    // one-dimensional form that validation sets for weight 1.
    DoubleTensor bias = layer.read("bias", {numOutputs});
    bias.assertShapeEquals({numOutputs, 1});
    bias.reshape({numOutputs});
    res.emplace_back(1, std::move(bias));
  }
  return res;
}

void FcNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // The three vectors run in parallel by weight index, so they are cut together; afterwards no
  // code may touch index 1 unless hasBias is set.
  if (!hasBias) {
    plainWeights.resize(1);
    plainWeightShapes.resize(1);
    weightNames.resize(1);
  }
  setPlainWeightShape(0, {getInputSize(), numOutputs});
  if (hasBias)
    setPlainWeightShape(1, {numOutputs});
  const PlainShape& in = inputShapes.at(0);
  if (in.getOrder() != 2)
    throw std::runtime_error(
        "Fully-connected layer must have a 2D input, received the following input: " +
        in.toString(VERBOSITY_REGULAR));
  // Copying the input shape keeps its batch size, and only the height is replaced: [32, 784] with
  // 10 outputs becomes [32, 10].
  PlainShape out = in;
  out.setHeight(numOutputs, getTensorCircuitConfig().channelsLast);
  outputShape = out;
}

DoubleTensor FcNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("FcNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMatMul(inputs.at(0), plainWeights.at(0), res);
  if (hasBias)
    DoubleTensorOperators::broadcastingAdd(res, plainWeights.at(1), res);
  return res;
}

std::optional<TcValueBounds> FcNode::boundValues(const std::vector<TcValueBounds>& inputs) const
{
  std::optional<DoubleTensor> bias;
  if (hasBias)
    bias = plainWeights.at(1);
  // The lambda repeats the forward formula for whichever operands the bounds computation passes
  // in; b may be absent, hence the test.
  return TcValueBounds::linear(
      inputs.at(0), plainWeights.at(0), bias,
      [](const DoubleTensor& x, const DoubleTensor& w, const std::optional<DoubleTensor>& b) {
        DoubleTensor res;
        DoubleTensorOperators::broadcastingMatMul(x, w, res);
        if (b)
          DoubleTensorOperators::broadcastingAdd(res, *b, res);
        return res;
      });
}

// The weight gradient is the transposed input times the output gradient, the bias gradient is the
// output gradient summed over the batch, and the input gradient is the output gradient times the
// transposed weights. For x = [1, 2], W = [[3], [4]] and an output gradient of 5 these are [[5],
// [10]], 5 and [15, 20].
std::vector<DoubleTensor> FcNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                         const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("FcNode::tcComputeBackwardPlain");
  DoubleTensor weightGrad = inputs.at(0);
  weightGrad.transpose(0, 1);
  weightGrad.matrixMultiply(outputGradient);
  updatePlainGradient(0, weightGrad);
  if (hasBias) {
    DoubleTensor biasGrad = outputGradient;
    biasGrad.sumOverDim(0);
    // Summing leaves a batch dimension of size 1, which must go for the result to match the bias
    // shape [numOutputs].
    biasGrad.removeDim(0);
    updatePlainGradient(1, biasGrad);
  }
  DoubleTensor inputGrad = plainWeights.at(0);
  inputGrad.transpose(0, 1);
  inputGrad.matrixMultiplyLeft(outputGradient);
  return std::vector<DoubleTensor>(inputs.size(), inputGrad);
}

ScaleInfo FcNode::getScaleInfo() const
{
  ScaleInfo res;
  res.canChangeScale = true;
  return res;
}

void FcNode::updatePerFeatureScaleFactors(const std::vector<double>& factors, bool isInput)
{
  if (!isInput)
    throw std::invalid_argument("per-feature scales supported only for input");
  if (!interleaved)
    throw std::invalid_argument("per-feature scales supported only for interleaved");
  inputPerFeatureScaleFactors = factors;
}

int FcNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.at(0).getOrder() == 2);
  // The regular minimum of 3 is also the lowest packed order that deduceInfo accepts.
  return interleaved ? 5 : 3;
}

int FcNode::getInputSize() const
{
  return getInputNodes().at(0)->getOutputShape().getHeight(getTensorCircuitConfig().channelsLast);
}

void FcNode::validateInputShapesInInterleaved()
{
  const HeTensorMetadata& md = getInputMetadata(0);
  const TTShape& inputShape = md.ttShape;
  const TensorDimensionMapping& inMapping = md.tensorDimensionMapping;
  const bool cl = getTensorCircuitConfig().channelsLast;
  always_assert(!inputShape.isIncomplete());
  always_assert(inMapping.getOrder() == inputShape.getNumDims());
  always_assert(inMapping.getOrigOrder() == 4);
  // Computed aside so that a refused layout leaves the node as it was.
  const int x = inMapping.origToPackedDim(cl ? 1 : 2);
  // With channels last the original dimensions run batch, X, Y, C; otherwise they run batch, C, X,
  // Y, which is why each index depends on the flag.
  const int y = inMapping.origToPackedDim(cl ? 2 : 3);
  const int c = inMapping.origToPackedDim(cl ? 3 : 1);
  const int b = inMapping.origToPackedDim(0);
  const int xs = inputShape.getDim(x).getOriginalSize();
  const int ys = inputShape.getDim(y).getOriginalSize();
  const int cs = inputShape.getDim(c).getOriginalSize();
  const int inputSize = getInputSize();
  // Widened before multiplying, since three int sizes can exceed the int range: 2048 * 1024 * 1024
  // is already 2^31. A 7 x 7 x 64 image needs an input size of 3136.
  const long long product = static_cast<long long>(xs) * ys * cs;
  if (product != inputSize)
    inputShape.reportError("Interleaved FC input shape original sizes X*Y*C should equal " +
                               std::to_string(inputSize) + " but equal " +
                               std::to_string(product),
                           -1);
  // A fixed batch size must match the layout exactly. Otherwise the size is left open and only a
  // duplicated batch dimension is refused.
  if (getTensorCircuitConfig().fixedBatchSize) {
    const int batch = inputShapes.at(0).getDimSize(0);
    if (inputShape.getDim(b).getOriginalSize() != batch)
      inputShape.reportError(
          "Interleaved FC input shape should have batch size of " + std::to_string(batch), b);
  } else if (inputShape.getDim(b).getNumDuplicated() >= 2) {
    inputShape.reportError("Interleaved FC input shape should have no duplicated values", b);
  }
  xDim = x;
  yDim = y;
  cDim = c;
  batchDim = b;
  xSize = xs;
  ySize = ys;
  cSize = cs;
}

int FcNode::getDimDuplicated() const
{
  if (interleaved) {
    const HeTensorMetadata& md = getInputMetadata(0);
    return md.tensorDimensionMapping.getUnmappedPackedDimWithLargestTile(md.ttShape);
  }
  return binaryOpInfo.stableDimsToDuplicate.at(0);
}

// Unknown values in unused slots have to be cleared before the input is copied along this
// dimension. With a single output no copy is made, so no clearing is needed. stepInitHe lowers the
// weights' chain index by one when this holds.
bool FcNode::requiresClear() const
{
  const TTDim& d = getInputMetadata(0).ttShape.getDim(getDimDuplicated());
  return d.getAreUnusedSlotsUnknown() && numOutputs > 1;
}

// An input that is already fully duplicated, or that meets just one output, can be multiplied as
// it stands.
bool FcNode::requiresDuplicate() const
{
  const TTDim& d = getInputMetadata(0).ttShape.getDim(getDimDuplicated());
  return !d.isFullyDuplicated() && numOutputs > 1;
}

} // namespace norvanta
