/*
 * Supplies what the nodes of a tensor circuit have in common: default steps, access to the owning
 * circuit, axis and layout checks, the output cache and printing. Data flows along the links
 * between nodes: a node reads shapes and metadata straight from its producers, so these must be
 * prepared first. Configuration, context and verbosity are looked up through the circuit at each
 * call, so a node sees a context swap at once. Operations that a node kind does not override
 * throw.
 */
#include "norvanta/ai/tc/TcNode.h"

#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"

#include <sstream>
#include <stdexcept>
#include <utility>

namespace norvanta {

TcNode::TcNode() = default;

// Each name gets one shape slot and one tensor slot at the same index; the setters fill these
// slots and cannot add new ones.
TcNode::TcNode(const std::vector<std::string>& names)
    : weightNames(names), plainWeightShapes(names.size()), plainWeights(names.size())
{}

// Copies the description of the node but not its weight values: plainWeights gets one default
// tensor per name, to be filled again. Tile weights, gradients, the output cache, node links and
// the circuit pointer are not taken from src. The index id is, so the copy bears the same string
// id.
TcNode::TcNode(const TcNode& src)
    : SaveableBasic(src), name(src.name), plainCircuitIndex(src.plainCircuitIndex),
      tags(src.tags), inputShapes(src.inputShapes), outputShape(src.outputShape),
      outputMetadata(src.outputMetadata), outputMatchesPlainShape(src.outputMatchesPlainShape),
      inputScaleFactors(src.inputScaleFactors),
      perFeatureScalesPropagation(src.perFeatureScalesPropagation),
      inputPerFeatureScaleFactors(src.inputPerFeatureScaleFactors),
      outputPerFeatureScaleFactors(src.outputPerFeatureScaleFactors),
      weightNames(src.weightNames), plainWeightShapes(src.plainWeightShapes),
      plainWeights(src.weightNames.size()), indexId(src.indexId)
{}

TcNode::~TcNode() = default;

// ------------------------------------------------------------------- default behaviour

void TcNode::stepValidateAndInitPlainInfo()
{
  // A node without producers keeps the input shapes it already has.
  if (inputNodes.empty())
    return;
  // Collected aside, so that inputShapes is replaced only once all the shapes have been copied.
  std::vector<PlainShape> shapes;
  shapes.reserve(inputNodes.size());
  for (const TcNode* in : inputNodes)
    shapes.push_back(in->outputShape);
  inputShapes = std::move(shapes);
}

void TcNode::stepInitHe()
{
  // Only a node that initiates per-feature scales may choose a propagation direction.
  if (!initiatesPerFeatureScales())
    always_assert(perFeatureScalesPropagation == NO_PROPAGATION);
  // A node that takes no part in per-feature scaling must hold no factors, as it would have no way
  // to account for them.
  if (!initiatesPerFeatureScales() && !propagatesPerFeatureScales() &&
      !absorbsPerFeatureScales()) {
    always_assert(inputPerFeatureScaleFactors.empty());
    always_assert(outputPerFeatureScaleFactors.empty());
  }
  // Chain index -1 marks metadata that is not yet filled in, so this catches a node initialised
  // before its producers.
  for (const TcNode* in : inputNodes)
    if (in->outputMetadata.chainIndex == -1)
      throw std::runtime_error("In node " + getStringId() + ", input from node " +
                               in->getStringId() + ": Uninitialized chain index");
}

DoubleTensor TcNode::tcComputeForwardPlain(const std::vector<DoubleTensor>&) const
{
  // Throwing here lets a node kind leave out plain computation; the error appears only when it is
  // asked for.
  throw std::runtime_error("not implemented");
}

std::vector<DoubleTensor> TcNode::tcComputeBackwardPlain(const DoubleTensor&,
                                                         const std::vector<DoubleTensor>&) const
{
  throw std::runtime_error("not implemented");
}

void TcNode::updatePerFeatureScaleFactors(const std::vector<double>&, bool)
{
  throw std::runtime_error("Setting per-feature scales is not supported for " +
                           getTypeAsString() + " layer");
}

bool TcNode::isEncryptedParameters() const
{
  return getTensorCircuitConfig().encryptedParameters;
}

void TcNode::clearHeContext()
{
  // Tile weights and gradients are dropped with the context, while the plain weights and their
  // shapes stay.
  weights.clear();
  gradients.clear();
}

std::shared_ptr<const CTileTensor> TcNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>&) const
{
  throw std::runtime_error("Not implemented");
}

void TcNode::backwardHe(const std::shared_ptr<const CTileTensor>&,
                        const std::vector<std::shared_ptr<const CTileTensor>>&,
                        std::vector<std::shared_ptr<CTileTensor>>&)
{
  throw std::runtime_error("Node " + getStringId() + ": backwardHe method not implemented");
}

// ------------------------------------------------------------------- identification

std::string TcNode::getTypeAndNameAsString() const
{
  // An unnamed node yields its type alone; one named fc1 yields the type followed by (fc1).
  std::string res = getTypeAsString();
  if (!name.empty())
    res += " (" + name + ")";
  return res;
}

std::string TcNode::getStringId() const
{
  // The index comes first, as in [3], so nodes of equal type and name can be told apart in
  // messages.
  return "[" + std::to_string(indexId) + "] " + getTypeAndNameAsString();
}

// ------------------------------------------------------------------- owning circuit

TensorCircuit& TcNode::getTensorCircuit()
{
  if (tensorCircuit == nullptr)
    throw std::runtime_error("In node " + getStringId() + ": no tensor circuit object set");
  return *tensorCircuit;
}

const TensorCircuit& TcNode::getTensorCircuit() const
{
  if (tensorCircuit == nullptr)
    throw std::runtime_error("In node " + getStringId() + ": no tensor circuit object set");
  return *tensorCircuit;
}

const TensorCircuitConfig& TcNode::getConfig() const { return tensorCircuit->getConfig(); }

const TensorCircuitConfig& TcNode::getTensorCircuitConfig() const
{
  return getTensorCircuit().getConfig();
}

const HeContext& TcNode::getHeContext() const { return getTensorCircuit().getHeContext(); }

const NeuralNetConfig& TcNode::getNeuralNetConfig() const
{
  return getTensorCircuit().getNeuralNetConfig();
}

const NeuralNetInterface& TcNode::getNeuralNet() const
{
  return getTensorCircuit().getNeuralNet();
}

int TcNode::getVerbosity() const { return getTensorCircuitConfig().verbosity; }

std::string TcNode::getMode() const { return getTensorCircuitConfig().mode; }

bool TcNode::onDryRunContext() const
{
  // The context is tested for before it is fetched, so a circuit without one counts as not being a
  // dry run instead of raising an error.
  const TensorCircuit& tc = getTensorCircuit();
  return tc.hasHeContext() && tc.getHeContext().getTraits().isDebugEmpty();
}

// Dry runs stay silent whatever the verbosity, so simulating nodes does not add to the output of
// real runs.
bool TcNode::isVerbose() const { return getVerbosity() > VERBOSITY_NONE && !onDryRunContext(); }

bool TcNode::isExtraVerbose() const
{
  return getVerbosity() > VERBOSITY_REGULAR && !onDryRunContext();
}

bool TcNode::isFirstNode() const
{
  // True for the input node itself and also for the nodes it feeds directly.
  const TensorCircuit& tc = getTensorCircuit();
  if (indexId == tc.getInputNodeIndex())
    return true;
  for (int i : tc.getNodesFedByInput())
    if (i == indexId)
      return true;
  return false;
}

// --------------------------------------------------------------------------- checks

int TcNode::validateAxis(int axis) const
{
  // The first input's order sets the range: for order 4, axes -4 to 3 are accepted. A node without
  // input shapes fails in at(0).
  const int order = inputShapes.at(0).getOrder();
  if (axis < -order || axis >= order) {
    std::ostringstream msg;
    msg << "Illegal axis " << axis << " for " << getTypeAsString() << " with input(s):";
    for (const PlainShape& s : inputShapes) {
      msg << "\n";
      s.debugPrint("", VERBOSITY_REGULAR, msg);
    }
    throw std::runtime_error(msg.str());
  }
  // Negative axes count from the end: with order 4, -1 becomes 3 and -4 becomes 0, which must then
  // pass the batch check below.
  if (axis < 0)
    axis += order;
  if (axis != 0)
    return axis;
  // Axis 0 is the batch dimension, whose size is settled only when the batch size is fixed.
  if (!getTensorCircuitConfig().fixedBatchSize)
    throw std::runtime_error("Illegal axis for " + getTypeAsString() +
                             ", operation cannot be applied along a batch dimension (0) unless "
                             "a model-specified fixed batch size is effective.");
  return 0;
}

int TcNode::getWeightIndexByName(const std::string& weightName) const
{
  // The first match wins if a name occurs twice. The index also fits plainWeights and
  // plainWeightShapes.
  for (size_t i = 0; i < weightNames.size(); ++i)
    if (weightNames[i] == weightName)
      return static_cast<int>(i);
  throw std::invalid_argument("Node " + getTypeAndNameAsString() + " has no weight named '" +
                              weightName + "'");
}

void TcNode::validateOutputMetadata() const
{
  const HeTensorMetadata& md = outputMetadata;
  const TensorDimensionMapping& mapping = md.tensorDimensionMapping;
  const TTShape& shape = md.ttShape;
  always_assert(md.tensorDimensionMapping.getOrder() == md.ttShape.getNumDims());
  // A plain shape recorded in the metadata takes precedence; the node's own output shape serves
  // when that one has order 0.
  const std::vector<int> origShape =
      md.plainShape.getOrder() > 0 ? md.plainShape.getShape() : outputShape.getShape();
  const std::string mappingText = mapping.toString(VERBOSITY_REGULAR);
  const std::string origText = PrintUtils::toString(origShape, false, true);
  if (outputMatchesPlainShape && mapping.getOrigOrder() != static_cast<int>(origShape.size()))
    throw std::runtime_error("At node " + getStringId() + ": Tensor dimension mapping " +
                             mappingText + " has a different order than the original shape " +
                             origText);
  // Marks the packed dimensions that some original dimension maps to, so the last loop can find
  // those left over.
  std::vector<bool> used(shape.getNumDims(), false);
  for (int d = 0; d < mapping.getOrigOrder(); ++d) {
    const std::vector<int>& dims = mapping.origToPackedDims(d);
    if (d != 0 || getTensorCircuitConfig().fixedBatchSize) {
      // One original dimension may be spread over several packed ones, whose sizes must multiply
      // back to it: 12 may be held as 3 x 4. The product is 64-bit so that it does not overflow
      // int.
      int64_t product = 1;
      for (int p : dims) {
        product *= shape.getDim(p).getOriginalSize();
        used.at(p) = true;
      }
      if (outputMatchesPlainShape && product != origShape.at(d))
        shape.reportError("At node " + getStringId() + ": shape mismatches original tensor." +
                              " Original shape=" + origText + ", mapping=" + mappingText,
                          d);
    } else {
      // With an open batch size there is no number to compare, so the batch must sit in a single
      // packed dimension without duplication.
      always_assert(dims.size() == 1);
      always_assert(md.ttShape.getDim(dims[0]).getNumDuplicated() == 1);
      used.at(dims[0]) = true;
    }
  }
  for (int n = 0; n < shape.getNumDims(); ++n) {
    const TTDim& ttDim = shape.getDim(n);
    // Duplication is all or nothing: a dimension is either not duplicated or fully duplicated.
    always_assert(ttDim.getNumDuplicated() == 1 || ttDim.isFullyDuplicated());
    // An unmapped dimension may only have size 1; a larger one would hold data that no original
    // dimension accounts for.
    if (outputMatchesPlainShape && !used[n] && ttDim.getOriginalSize() != 1)
      shape.reportError("At node " + getStringId() + ", mapping " + mappingText +
                            " discards a non-trivial dimension.",
                        n);
  }
}

// --------------------------------------------------------------------- output cache

void TcNode::resetOutputCache()
{
  // The cache is given the current number of consumers, so a reset is needed again after the
  // output links change.
  outputCache.reset(static_cast<int>(outputNodes.size()));
}

std::shared_ptr<const CTileTensor> TcNode::consumeOutput()
{
  return outputCache.consume(*this, getTensorCircuit().getReleaseConsumedOutputs());
}

// ---------------------------------------------------------------------- accessors

const HeTensorMetadata& TcNode::getInputMetadata(int i) const
{
  // Read from the producer itself, not from a copy, so later changes to its metadata are seen
  // here.
  return inputNodes.at(i)->outputMetadata;
}

const TensorDimensionMapping& TcNode::getInputMapping() const
{
  return inputNodes.at(0)->outputMetadata.tensorDimensionMapping;
}

void TcNode::setPlainWeight(int index, const DoubleTensor& tensor)
{
  // The index must be that of a named weight; at() throws std::out_of_range for others. The shape
  // slot is not updated along with the tensor.
  plainWeights.at(index) = tensor;
}

void TcNode::setPlainWeight(int index, DoubleTensor&& tensor)
{
  plainWeights.at(index) = std::move(tensor);
}

void TcNode::setPlainWeightShape(int index, const std::vector<int>& shape)
{
  plainWeightShapes.at(index) = shape;
}

// --------------------------------------------------------------------------- print

void TcNode::debugPrint(const std::string&, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << getStringId() << " outScale=" << getOutputScaleFactor() << std::endl;
  out << "\tInputs:";
  for (const TcNode* in : inputNodes)
    out << " [" << in->indexId << "]";
  out << std::endl;
  if (weights.empty())
    return;
  out << "\tWeights:" << std::endl;
  for (const std::shared_ptr<TileTensor>& w : weights) {
    // A weight slot may be null, and is then left out of the listing.
    if (!w)
      continue;
    out << "\t\t" << w->getShape().toString(VERBOSITY_REGULAR) << " "
        << (w->isEncrypted() ? "(Encrypted)" : "(Encoded)");
    // Only unencrypted tiles can be inspected for zeroes, and the cast below relies on an
    // unencrypted weight being a PTileTensor.
    if (!w->isEncrypted() && norvantaInternalFlags().pruneZeroPTiles()) {
      const auto& p = static_cast<const PTileTensor&>(*w);
      const int used = w->getNumUsedTiles();
      int zero = 0;
      // Only used tiles are counted: with 8 used and 3 all zero, the line ends in (3/8 tiles
      // pruned).
      for (int i = 0; i < used; ++i)
        if (p.getTileByFlatIndex(i).isAllZeroes())
          ++zero;
      if (zero > 0)
        out << " (" << zero << "/" << used << " tiles pruned)";
    }
    out << std::endl;
  }
}

} // namespace norvanta
