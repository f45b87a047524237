/*
 * Carries the fully connected layer through encrypted computation on tile tensors. The input's
 * packed layout determines which dimension is summed, which ones are duplicated and where the
 * outputs land. Initialization turns this into layouts, scale factors and chain indices for the
 * weights and stores it before they are encrypted, because the forward and backward passes read it
 * again. Interleaved layers take a separate branch that sums over the three image dimensions
 * instead of one.
 */
#include "norvanta/ai/tc/nodes/FcNode.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

namespace {

bool isSplitTransformerLayout(const std::string& mode, const TensorDimensionMapping& m)
{
  return ModelMode::isTransformerFamily(mode) && m.isGeneral();
}

} // namespace

BinaryOpInfo FcNode::deduceInfo() const
{
  const TensorDimensionMapping& inputLayout = getInputMapping();
  always_assert(inputLayout.getOrder() >= 3);
  always_assert(inputLayout.getOrigOrder() == 2);
  BinaryOpInfo info;
  if (isSplitTransformerLayout(getMode(), inputLayout)) {
    // In this layout the batch has no packed dimension and the features are split over packed
    // dimensions 2 and 0. forwardHe merges those two before multiplying, so only dimension 0 is
    // summed, and the outputs land on dimension 1.
    const TensorDimensionMapping expected =
        TensorDimensionMapping::createOriginalToPackedGeneral({{}, {2, 0}}, 3);
    always_assert(inputLayout == expected);
    info.stableDimsToDuplicate = {1};
    info.dimsSummedOver = {0};
    info.extraDims = {0, 1, 2};
    info.otherDimsToDuplicate = {2};
    info.outputMapping = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}}, 3);
    return info;
  }
  const int batchOrigDim = 0;
  always_assert(inputLayout.origToPackedDim(batchOrigDim) > 1);
  const int f = inputLayout.origToPackedDim(1);
  // The outputs take whichever of packed dimensions 0 and 1 the features leave free. The batch
  // cannot be there, as the assertion above keeps it at 2 or higher.
  const int o = f == 0 ? 1 : 0;
  info.stableDimsToDuplicate = {o};
  info.dimsSummedOver = {f};
  // Describes the weight matrix by packed dimension: its rows, original dimension 0, lie along f
  // to meet the features, and its columns, original dimension 1, lie along o. For order 3 and f =
  // 1 the permutation is [1, 0, 2].
  std::vector<int> perm(inputLayout.getOrder(), -1);
  perm[f] = 0;
  perm[o] = 1;
  MathUtils::fillPerm(perm);
  info.extraDims.assign(perm.begin(), perm.end());
  for (int p = 0; p < inputLayout.getOrder(); ++p)
    if (p != f && p != o)
      info.otherDimsToDuplicate.push_back(p);
  // The output mapping is the input's with f emptied by the sum and o now holding original
  // dimension 1, while the batch stays in place. With f = 0, [1, none, 0] becomes [none, 1, 0].
  std::vector<std::optional<int>> packedToOrig = inputLayout.getPackedToOrigMapping();
  packedToOrig[f].reset();
  packedToOrig[o] = 1;
  info.outputMapping = TensorDimensionMapping(packedToOrig);
  return info;
}

void FcNode::stepInitHe()
{
  TcNode::stepInitHe();
  if (interleaved) {
    if (isFirstNode())
      throw std::invalid_argument("Interleaved Fully-Connected layer cannot be a first layer of an NN");
    // Must run before the steps below, since it fills in the image dimensions of the input layout.
    validateInputShapesInInterleaved();
    std::vector<HeTensorMetadata> mds(1);
    mds[0].chainIndex =
        getAdjustedWeightCi(getInputMetadata(0).chainIndex - (requiresClear() ? 1 : 0), true);
    setWeightMetadata(mds);
    outputMetadata.tensorDimensionMapping = calculateOutputLayoutInterleaved();
    encryptWeights();
    return;
  }
  BinaryOpInfo info = deduceInfo();
  plainWeights.at(0).assertShapeEquals({getInputSize(), numOutputs});
  if (hasBias)
    plainWeights.at(1).assertShapeEquals({numOutputs});
  const HeTensorMetadata& in = getInputMetadata(0);
  const double sOut = getOutputScaleFactor();
  const double sIn = getInputScaleFactor(0);
  const std::vector<int> perm(info.extraDims.begin(), info.extraDims.end());
  const std::vector<int> dup(info.otherDimsToDuplicate.begin(), info.otherDimsToDuplicate.end());
  const TTShape incomplete = in.ttShape.getIncompleteTileSizesAndInterleaved();

  std::vector<HeTensorMetadata> mds(hasBias ? 2 : 1);
  // Input factor times weight factor has to give the output factor: sIn = 2 and sOut = 6 need a
  // weight factor of 3. The bias is added to the finished product, so it takes sOut itself.
  mds[0].scaleFactor = sOut / sIn;
  mds[0].tensorDimensionMapping = TensorDimensionMapping::createFromPerm(perm);
  mds[0].ttShape = incomplete.getWithDuplicatedDims(dup);
  // requiresClear on the new description: the node's own one is replaced only at the end.
  const bool clear = in.ttShape.getDim(info.stableDimsToDuplicate.at(0)).getAreUnusedSlotsUnknown() &&
                     numOutputs > 1;
  // Clearing the input uses up one chain index before the product, so the weights are placed for
  // the input as it will be by then: from 8, a clear leaves 7.
  mds[0].chainIndex = getAdjustedWeightCi(in.chainIndex - (clear ? 1 : 0), true);
  if (hasBias) {
    std::vector<int> biasPerm = perm;
    // The bias lacks the weights' row dimension, so each original index moves down by one: [0, 1,
    // 2] becomes [-1, 0, 1], with the outputs now first and the summed dimension at -1.
    for (int& p : biasPerm)
      --p;
    std::vector<int> biasDup = dup;
    // The bias has no extent along the summed dimension, so it is duplicated there as well as over
    // the weights' duplicated dimensions.
    biasDup.push_back(info.getDimSummedOver());
    mds[1].scaleFactor = sOut;
    mds[1].tensorDimensionMapping = TensorDimensionMapping::createFromPerm(biasPerm);
    mds[1].ttShape = incomplete.getWithDuplicatedDims(biasDup);
    // The bias meets the product rather than the input, hence one index below the weights.
    mds[1].chainIndex = mds[0].chainIndex - 1;
  }
  // Stored before encryptWeights and the output mapping; info is moved from and must not be read
  // after this.
  binaryOpInfo = std::move(info);
  setWeightMetadata(mds);
  encryptWeights();
  outputMetadata.tensorDimensionMapping = binaryOpInfo.outputMapping;
}

std::shared_ptr<const CTileTensor> FcNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("FcNode::forward");
  // The inputs are shared and const, so all steps work on a copy.
  auto r = std::make_shared<CTileTensor>(*inputs.at(0));
  if (isSplitTransformerLayout(getMode(), getInputMapping())) {
    TTRemapOps::mergeLogicalDimensions(*r, 2, 0);
    r->clearUnknowns();
  }
  // Clearing comes before duplication, or the unknown slot values would be spread into the copies.
  if (requiresClear())
    r->clearUnknowns();
  if (requiresDuplicate())
    r->duplicateOverDim(getDimDuplicated());
  TileTensor& w = *weights.at(0);
  wakeupWeights(w);
  if (interleaved) {
    // Tiles are added before the single rescale of the product; rotations inside the
    // tiles come after it.
    r->multiplyTileTensorRaw(w);
    sleepWeights(w);
    const std::vector<int> summed = getSummedDimsForInterleaved();
    for (int d : summed)
      r->sumTilesOverDim(d);
    r->relinearize();
    r->rescale();
    for (int d : summed)
      r->sumInTilesOverDim(d);
  } else {
    w.multiplyAndSumTo(*r, binaryOpInfo.getDimSummedOver());
    sleepWeights(w);
  }
  // A bias entry can also be null, in which case the addition is skipped.
  if (hasBias && weights.at(1)) {
    TileTensor& b = *weights.at(1);
    wakeupWeights(b);
    r->addTileTensor(b);
    sleepWeights(b);
  }
  if (interleaved && flattenOutput) {
    std::vector<int> res = getSummedDimsForInterleaved();
    // X, Y and C may sit in a different order depending on the input mapping, so they are sorted
    // to check that they are adjacent. flatten takes the first dimension and one past the last:
    // {1, 2, 3} gives flatten(1, 4).
    std::sort(res.begin(), res.end());
    always_assert((res == std::vector<int>{0, 1, 2}) || (res == std::vector<int>{1, 2, 3}));
    r->flatten(res.front(), res.back() + 1);
  }
  return r;
}

void FcNode::backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                        const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                        std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  NorvantaTimer timer("FcNode::backward");
  always_assert(inputs.size() == 1);
  const std::shared_ptr<TileTensor>& weightsTt = weights.at(0);
  const std::shared_ptr<TileTensor> bias = hasBias ? weights.at(1) : nullptr;
  const int summed = binaryOpInfo.getDimSummedOver();
  // Each weight dimension other than the summed one must have original size 1, which limits this
  // pass to a layer with a single output.
  for (int dim = 0; dim < weightsTt->getShape().getNumDims(); ++dim)
    if (dim != summed)
      always_assert(weightsTt->getShape().getOriginalSizes().at(dim) == 1);
  const double sOut = getOutputScaleFactor();
  const double sIn = getInputScaleFactor(0);
  const double w = weightMetadata.at(0).scaleFactor;

  CTileTensor weightGrad(*inputs.at(0));
  // Summing over packed dimension 2 gathers the samples' contributions. The result is then cleared
  // and copied back along that dimension, to match weights that are duplicated over it.
  weightGrad.multiplyAndSum(*outputGradient, 2);
  weightGrad.clearUnknowns();
  weightGrad.duplicateOverDim(2);
  // Brings the product from factor sOut * sIn to the weights' own factor: with sIn = 2, sOut = 6
  // and w = 3, 12 * 3 / 12 = 3.
  weightGrad.multiplyScalar(w / (sOut * sIn));
  updateGradient(0, weightGrad);
  if (bias) {
    // No scalar is needed here, because the output gradient already has the factor sOut that the
    // bias uses.
    CTileTensor biasGrad(*outputGradient);
    biasGrad.sumOverDim(2);
    biasGrad.clearUnknowns();
    biasGrad.duplicateOverDim(2);
    updateGradient(1, biasGrad);
  }
  auto inputGrad = std::make_shared<CTileTensor>(*outputGradient);
  inputGrad->multiplyTileTensor(*weightsTt);
  // The product with the weights carries sOut * w, and this returns it to the input's factor: 18 *
  // 2 / 18 = 2.
  inputGrad->multiplyScalar(sIn / (sOut * w));
  inputGradients.push_back(inputGrad);
}

} // namespace norvanta
