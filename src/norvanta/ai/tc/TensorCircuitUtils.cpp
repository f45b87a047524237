/*
 * Moves tensors between plain logical values and encrypted tiles, and prepares tensors and nodes
 * for circuit operations. Extracting and packing run in opposite directions through the encoder
 * and the dimension mapping. One chain index test decides for both bootstrapping variants, which
 * differ in whether the caller's tensor is altered or left as it was. The other functions reduce a
 * tile tensor to a target shape, multiply encrypted matrices and set up an inserted node.
 */
#include "norvanta/ai/tc/TensorCircuitUtils.h"

#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/MatrixEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TensorDimensionMapping.h"

#include <iostream>
#include <stdexcept>

namespace norvanta {

DoubleTensor TensorCircuitUtils::extractLogicalTensor(const TileTensor& tensor,
                                                      const TensorDimensionMapping& mapping,
                                                      double scale)
{
  TTEncoder enc(tensor.getHeContext(), NONE);
  DoubleTensor res = tensor.isEncrypted()
                         ? enc.decryptDecodeDouble(static_cast<const CTileTensor&>(tensor))
                         : enc.decodeDouble(static_cast<const PTileTensor&>(tensor));
  // Undoes the scale: a decoded 6 with scale 2 becomes 3.
  if (!(scale == 1))
    res.multiplyScalar(1 / scale);
  // With an original order of 0 the conversion is skipped and the values stay in their packed
  // order.
  if (mapping.getOrigOrder() > 0)
    mapping.convertTensorFromPackedToOrig(res);
  return res;
}

CTileTensor TensorCircuitUtils::packLogicalTensor(const HeContext& he, const DoubleTensor& tensor,
                                                  const TTShape& shape,
                                                  const TensorDimensionMapping& mapping,
                                                  int chainIndex)
{
  // The conversion works in place, so it runs on a copy and the caller's tensor keeps its logical
  // order.
  DoubleTensor packed = tensor;
  mapping.convertTensorFromOrigToPacked(packed, shape);
  CTileTensor res(he);
  TTEncoder(he, NONE).encodeEncrypt(res, shape, packed, chainIndex);
  return res;
}

bool TensorCircuitUtils::isBootstrapNeeded(const CTileTensor& tensor, int depth)
{
  const HeContext& he = tensor.getHeContext();
  if (!he.getAutomaticBootstrapping())
    return false;
  const int minCi = he.getMinChainIndexForBootstrapping();
  const int ci = tensor.getChainIndex();
  // The operation must leave at least minCi behind. With depth 2 and minCi 3, a chain index of 5
  // needs nothing, 3 or 4 calls for a bootstrap, and 2 throws because it is already under the
  // minimum. Without automatic bootstrapping this point is not reached, so a low index does not
  // throw.
  if (ci >= depth + minCi)
    return false;
  if (ci < minCi)
    throw std::invalid_argument("Tile tensor's chain index is too low :" + std::to_string(ci));
  return true;
}

void TensorCircuitUtils::bootstrapIfNeededInPlace(CTileTensor& tensor, int depth, bool verbose)
{
  if (!isBootstrapNeeded(tensor, depth))
    return;
  tensor.bootstrap();
  if (verbose)
    tensor.printInfo("   Preprocess: bootstrapping");
}

std::shared_ptr<const CTileTensor> TensorCircuitUtils::bootstrapIfNeeded(
    const std::shared_ptr<const CTileTensor>& tensor, int depth, bool verbose)
{
  if (!isBootstrapNeeded(*tensor, depth))
    return tensor;
  // The input is shared and const, so the bootstrap runs on a copy; other holders of the pointer
  // keep the tensor they had.
  auto res = std::make_shared<CTileTensor>(*tensor);
  res->bootstrap();
  if (verbose)
    res->printInfo("   Preprocess: bootstrapping");
  return res;
}

void TensorCircuitUtils::reduceSumToShape(CTileTensor& tensor, const TTShape& shape,
                                          const std::vector<int>& factors)
{
  const TTShape currentShape = tensor.getShape();
  always_assert(currentShape.getNumDims() == shape.getNumDims());
  tensor.clearUnknowns();
  int f = 1;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    // Only dimensions of target size 1 are reduced here; a mismatch in the others surfaces in the
    // compatibility check at the end. For sizes [3, 4, 1], target [1, 4, 1] and factors {3, 1, 5},
    // dimension 0 is summed and its factor ignored, while dimension 2 has nothing to sum and
    // contributes 5, so f ends as 5. Empty factors leave f at 1.
    if (shape.getDim(i).getOriginalSize() != 1)
      continue;
    if (tensor.getShape().getDim(i).getOriginalSize() == 1) {
      if (!factors.empty())
        f *= factors.at(i);
    } else {
      tensor.sumOverDim(i);
    }
  }
  if (f != 1)
    tensor.multiplyScalar(f);
  tensor.clearUnknowns();
  // Runs after the sums, since they can change the shape, and skips dimensions that are already
  // fully duplicated.
  for (int i = 0; i < shape.getNumDims(); ++i)
    if (shape.getDim(i).isFullyDuplicated() && !tensor.getShape().getDim(i).isFullyDuplicated())
      tensor.duplicateOverDim(i);
  const TTShape& result = tensor.getShape();
  if (!result.isCompatible(shape, ADDITIVE_ACTION_TYPE))
    always_assert_fail("currentShape.isCompatible(shape, ADDITIVE_ACTION_TYPE)", __FILE__,
                       __LINE__, __func__,
                       "result shape: " + result.toString(VERBOSITY_REGULAR) +
                           "; expected shape: " + shape.toString(VERBOSITY_REGULAR));
}

CTileTensor TensorCircuitUtils::matrixMultiplication(const CTileTensor& a,
                                                     const TensorDimensionMapping&,
                                                     const TileTensor& b,
                                                     const TensorDimensionMapping&)
{
  const HeContext& he = a.getHeContext();
  // Contexts are compared by address, so two separate context objects are refused even if they
  // were set up alike.
  if (&b.getHeContext() != &he)
    throw std::invalid_argument(
        "matrixMultiplication: the operands belong to two different HE contexts");
  MatrixEvaluator evaluator(he, a.getShape().getTileSizes(), true);
  CTileTensor res(he);
  if (b.isEncrypted()) {
    evaluator.mult(static_cast<const CTileTensor&>(b), a, res);
    return res;
  }
  // A plaintext operand is encrypted under the public key rather than a decrypted and
  // re-encrypted: no secret key is needed and no value leaves the encryption.
  CTileTensor bEnc(he);
  // Only the encryption is wrapped, so errors from the evaluator keep their own type.
  try {
    TTEncoder(he, NONE).encrypt(bEnc, static_cast<const PTileTensor&>(b));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("matrixMultiplication: cannot encrypt the plaintext "
                                         "operand: ") +
                             e.what());
  }
  evaluator.mult(bEnc, a, res);
  return res;
}

void TensorCircuitUtils::prepareAddedNode(TcNode& node)
{
  node.stepValidateAndInitPlainInfo();
  node.resetOutputCache();
  // Sized from the inputs present now, so the node's edges must be connected before this call;
  // earlier factors are replaced.
  node.inputScaleFactors.assign(node.inputNodes.size(), 1.0);
}

} // namespace norvanta
