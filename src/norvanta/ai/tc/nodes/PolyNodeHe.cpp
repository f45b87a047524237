/*
 * Evaluates a square or polynomial activation, and its derivative, on encrypted tile tensors.
 * Initialisation derives the scale-adjusted coefficients, encrypts them when the parameters are
 * encrypted, and records the output's tile mapping; the forward pass then evaluates with whichever
 * set of coefficients applies. One layout test drives both the recorded mapping and the splitting
 * or merging done in the forward pass, so the two must keep using it together. The confidential
 * coefficients may be cleared only after they have been encrypted.
 */
#include "norvanta/ai/tc/nodes/PolyNode.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/NeuralNetInterface.h"
#include "norvanta/ai/tc/TransformerCircuitSemantics.h"
#include "norvanta/circuit/SchedulerHints.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace norvanta {

namespace {

// Each inner list names the packed dimensions that hold one original dimension: the first has
// none, the second lies in packed dimension 1, and the third in 2 and 0.
TensorDimensionMapping regularLargeActivationMapping()
{
  return TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
}

// The second original dimension is spread over packed dimensions 1 and 2 here, and the other two
// have no packed dimension, which is why isLargeActivationInItsLayout demands that both have size
// 1.
TensorDimensionMapping splitLargeActivationMapping()
{
  return TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1, 2}, {}}, 3);
}

void printCoeffs(const std::string& title, const std::vector<double>& c)
{
  std::cout << title;
  for (double v : c)
    std::cout << v << " ";
  std::cout << std::endl;
}

} // namespace

bool PolyNode::isEncryptedParameters() const { return TcNode::isEncryptedParameters(); }

// Makes one ciphertext per coefficient that must be sent: four coefficients give k = 4, or k = 3
// in normalised mode. Each is encrypted at the chain index at which the evaluation will need it,
// worked out from the input's chain index and the bootstrapping settings; -1 stands in for a
// bootstrapping index that does not apply. actualCoeffs must already be filled.
void PolyNode::encryptCoeffs()
{
  if (activationType != polyActivation || !isEncryptedParameters())
    return;
  const bool normalised = isNormalizedPolyMode();
  // A monic polynomial's leading coefficient is 1 and is not sent.
  const int k = static_cast<int>(coeffs.size()) - (normalised ? 1 : 0);
  const HeContext& he = getHeContext();
  const int bsCi = he.getBootstrappable() ? he.getMinChainIndexForBootstrapping() : -1;
  const int afterBsCi = he.getAutomaticBootstrapping() ? he.getChainIndexAfterBootstrapping() : -1;
  const int inCi = getInputMetadata(0).chainIndex;
  const std::vector<int> cis =
      FunctionEvaluator::polyEvalGetCoefsCI(inCi, k, normalised, true, bsCi, afterBsCi);
  Encoder enc(he);
  // Filled locally and moved in at the end, so an exception midway leaves encryptedCoeffs as it
  // was.
  std::vector<CTile> tiles;
  for (int i = 0; i < k; ++i) {
    tiles.emplace_back(he);
    // The coefficient is repeated in every slot, so that one tile serves all the values of a tile
    // slot by slot.
    enc.encodeEncrypt(tiles.back(), std::vector<double>(he.slotCount(), actualCoeffs.at(i)),
                      cis.at(i));
  }
  encryptedCoeffs = std::move(tiles);
}

// Tests the tag and the layout together. The root tag expects the regular mapping and another tag
// the split one. As those mappings differ, a node carrying both tags still matches at most one,
// and forwardHe cannot both split and merge.
bool PolyNode::isLargeActivationInItsLayout(const std::string& tag) const
{
  if (getMode() != ModelMode::TRANSFORMER_MODE || getTags().count(tag) == 0)
    return false;
  const bool root = tag == TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT;
  const std::vector<int>& inShape = inputShapes.at(0).getShape();
  return getInputMapping() ==
             (root ? regularLargeActivationMapping() : splitLargeActivationMapping()) &&
         inShape.size() == 3 && inShape.at(0) == 1 && inShape.at(2) == 1;
}

// Must agree with what forwardHe leaves behind: a root node splits and does not merge back, an end
// node merges what arrives split, and any other node keeps its input's mapping.
TensorDimensionMapping PolyNode::computeOutputMapping() const
{
  // The tags mark where a large activation may be split for its evaluation; an input
  // in another layout (the default transformer one among them) is evaluated as it is.
  if (isLargeActivationInItsLayout(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT))
    return splitLargeActivationMapping();
  if (isLargeActivationInItsLayout(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END))
    return regularLargeActivationMapping();
  return getInputMapping();
}

void PolyNode::stepInitHe()
{
  TcNode::stepInitHe();
  // Comes before encryptCoeffs, which encrypts the values computed here.
  computeActualCoeffs();
  encryptCoeffs();
  outputMetadata.tensorDimensionMapping = computeOutputMapping();
  // An activation works element by element, so the plain shape and its match with the tiles carry
  // over from the input node.
  const TcNode& in = *getInputNodes().at(0);
  outputMetadata.plainShape = in.getOutputMetadata().plainShape;
  outputMatchesPlainShape = in.getOutputMatchesPlainShape();
}

// Does nothing for plain parameters, as forwardHe still evaluates with actualCoeffs then.
void PolyNode::stepClearConfidentialInfo()
{
  if (!isEncryptedParameters())
    return;
  actualCoeffs.clear();
  // The plain coefficients would otherwise be saved in the clear beside their
  // encryptions; only their number is still needed (degree and evaluation type).
  coeffs.assign(coeffs.size(), 0.0);
}

// The size test asks for degree 5 or more: six coefficients pass, five do not. Without automatic
// bootstrapping, or with negation, the answer is false whatever the shape.
bool PolyNode::getRequiresCompress(const TTShape& shape) const
{
  return getHeContext().getAutomaticBootstrapping() && activationType == polyActivation &&
         !isNegate() && coeffs.size() > 5 && TTRemapOps::requiresCompress(shape);
}

std::shared_ptr<const CTileTensor> PolyNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("PolyNode::forwardHe");
  if (activationType != squareActivation && activationType != polyActivation)
    throw std::runtime_error("Unsupported activation type: " + activationType);
  // All later steps work in place on this copy, as the input is shared and const.
  auto t = std::make_shared<CTileTensor>(*inputs.at(0));
  const bool split =
      isLargeActivationInItsLayout(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT);
  const bool merge =
      isLargeActivationInItsLayout(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END);
  if (split) {
    NorvantaTimer pre("preprocessing");
    t->clearUnknowns();
    TTRemapOps::splitDimensionExcessLogical(*t, 1, 2);
    if (isVerbose())
      t->debugPrint("   Preprocessing: splitting dim ");
  }
  const HeContext& he = getHeContext();
  const std::string& block = circuit::SchedulerHints::EMBARRASSINGLY_PARALLEL;
  // The block must be closed on every path once opened, so the catch below ends it before passing
  // the exception on.
  circuit::SchedulerHints::startBlock(he, block, true);
  try {
    if (activationType == squareActivation) {
      if (isVerbose())
        std::cout << "   Squaring" << std::endl;
      t->square();
    } else {
      TTFunctionEvaluator fe(he);
      if (isEncryptedParameters()) {
        if (isVerbose())
          std::cout << "   poly-eval-encrypted" << std::endl;
        // The flag tells the evaluator whether the leading coefficient was left out of
        // encryptedCoeffs, so it must match the mode used in encryptCoeffs.
        fe.polyEvalInPlace(*t, encryptedCoeffs, isNormalizedPolyMode());
      } else {
        if (isVerbose()) {
          printCoeffs("   Poly-eval ", coeffs);
          std::cout << "      actual coeffs account for inputScale=" << getInputScaleFactor(0)
                    << ", outputScale=" << getOutputScaleFactor()
                    << ", normalization=" << PrintUtils::boolToString(isNormalizedPolyMode())
                    << ", negation=" << PrintUtils::boolToString(negation) << std::endl;
          printCoeffs("      actualCoeffs: ", actualCoeffs);
        }
        fe.polyEvalInPlace(*t, actualCoeffs, getPolyEvalType());
      }
    }
    // Applied to the finished result of either activation: squaring 3 gives 9, then -9.
    if (negation) {
      if (isVerbose())
        std::cout << "   negating" << std::endl;
      t->negate();
    }
  } catch (...) {
    circuit::SchedulerHints::endBlock(he, block);
    throw;
  }
  circuit::SchedulerHints::endBlock(he, block);
  // Undoes the split made by the root node, folding packed dimension 2 back into 1 so that the
  // tensor has the mapping recorded at initialisation.
  if (merge) {
    NorvantaTimer post("postprocessing");
    if (isVerbose())
      t->debugPrint("   Postprocessing: before merging dims");
    TTRemapOps::mergeLogicalDimensions(*t, 2, 1);
  }
  return t;
}

void PolyNode::backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                          const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                          std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  NorvantaTimer timer("TcNode::backward");
  // The derivative is built from the plain coeffs, which stepClearConfidentialInfo zeroes for
  // encrypted parameters.
  if (isEncryptedParameters())
    always_assert_fail("!isEncryptedParameters()", __FILE__, __LINE__, "backwardHe");
  if (inputs.size() != 1)
    always_assert_fail("inputs.size() == 1", __FILE__, __LINE__, "backwardHe");
  if (activationType != squareActivation && activationType != polyActivation)
    throw std::runtime_error("Unsupported activation type: " + activationType);
  auto r = std::make_shared<CTileTensor>(*inputs.at(0));
  const double inS = getInputScaleFactor(0);
  const double outS = getOutputScaleFactor();
  if (activationType == squareActivation) {
    // The tensor holds x times inS, so this gives 2x * inS / outS. With x = 3, inS = 2 and outS =
    // 4, the stored 6 becomes 3. The factor inS / outS takes the gradient from the output's scale
    // to the input's.
    r->multiplyScalar(2.0 / outS);
  } else {
    // Removes the input scale first, so that the derivative is evaluated at x itself. For coeffs
    // {1, 2, 3}, inS = 2 and outS = 8, q is {0.5, 1.5}; at x = 3 it gives 5, the true derivative
    // 20 times inS / outS.
    r->multiplyScalar(1.0 / inS);
    std::vector<double> q(coeffs.size() - 1);
    for (size_t j = 0; j + 1 < coeffs.size(); ++j)
      q[j] = (inS / outS) * static_cast<double>(j + 1) * coeffs[j + 1];
    TTFunctionEvaluator(getHeContext()).polyEvalInPlace(*r, q, getPolyEvalType());
  }
  r->multiply(*outputGradient);
  inputGradients.push_back(r);
}

// Counts the coefficient ciphertexts by chain index: indices 5, 5 and 4 give {4: 1, 5: 2}. The map
// is empty for plain parameters.
std::map<int, int> PolyNode::getUsedTilesCiHistogram() const
{
  std::map<int, int> res;
  if (isEncryptedParameters())
    for (const CTile& c : encryptedCoeffs)
      ++res[c.getChainIndex()];
  return res;
}

std::pair<int64_t, int64_t> PolyNode::getEstimatedMemoryUsageBytesForLazyMode() const
{
  if (getNeuralNet().getProfile().getLazyMode() == NONE)
    always_assert_fail("getNeuralNet().getProfile().getLazyMode() != NONE", __FILE__, __LINE__,
                       "getEstimatedMemoryUsageBytesForLazyMode");
  return getEstimatedMemoryUsageBytesForLazyModeAlwaysAwake();
}

// The coefficient tiles were built on the context being dropped, so they go with it.
void PolyNode::clearHeContext()
{
  TcNode::clearHeContext();
  encryptedCoeffs.clear();
}

// Writes the recovered coefficients into dst, and leaves dst alone when nothing was encrypted or
// it is not a PolyNode.
void PolyNode::decryptDecodeKindFields(TcNode& dst) const
{
  if (encryptedCoeffs.empty())
    return;
  auto* poly = dst.as<PolyNode>();
  if (!poly)
    return;
  // Encrypted coefficients are never normalised, so there is one per plain coefficient:
  // actual_i = outS / inS^i * c_i.
  Encoder enc(getHeContext());
  const double inS = getInputScaleFactor(0);
  const double outS = getOutputScaleFactor();
  std::vector<double> c;
  for (size_t i = 0; i < encryptedCoeffs.size(); ++i) {
    // The first slot is enough, since encryptCoeffs fills all slots with the same value.
    const double actual = enc.decryptDecodeDouble(encryptedCoeffs[i]).at(0);
    // With inS = 2, outS = 8 and c_2 = 3, the encrypted value is 8 / 4 * 3 = 6, and 6 * 4 / 8
    // returns 3.
    c.push_back(actual * std::pow(inS, static_cast<double>(i)) / outS);
  }
  poly->coeffs = std::move(c);
}

} // namespace norvanta
