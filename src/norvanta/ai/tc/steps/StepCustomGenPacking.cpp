/*
 * Puts repacking around argmax nodes: the input is compressed, then reinterpreted as
 * two-dimensional, and the result is reinterpreted back to the compressed layout. Other
 * approximation functions get no added nodes here.
 */
#include "norvanta/ai/tc/steps/StepCustomGenPacking.h"

#include "norvanta/ai/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/ai/tc/nodes/RepackNode.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"

namespace norvanta {

StepCustomGenPacking::~StepCustomGenPacking() = default;

void StepCustomGenPacking::configMatMulUnaryNode(MatMulUnaryNode& node)
{
  StepPacking::configMatMulUnaryNode(node);
}

void StepCustomGenPacking::configPolyApproxNode(PolyApproxNode& a)
{
  if (a.function != PolyApproxNode::FUNCTION_ARGMAX)
    return;
  auto& c = circuit.addPreprocessingNode<RepackNode>(a, 0);
  c.setMethod(RepackNode::REPACK_METHOD_COMPRESS_VALID_SHAPE);
  TensorCircuitUtils::prepareAddedNode(c);
  // Simulated at once because the shape read next is the compressed output layout.
  simulate(c);

  const TTShape& compressedShape = c.getOutputMetadata().ttShape;
  always_assert(compressedShape.getNumDims() == 3);
  const TTDim& t0 = compressedShape.getDim(0);
  const TTDim& t1 = compressedShape.getDim(1);
  const TTDim& t2 = compressedShape.getDim(2);
  // The first two dimensions are merged and the third is kept: tile sizes 4, 8, 16 become 32, 16,
  // and original sizes 1, 5, 100 become 5, 100.
  TTShape view({t0.getTileSize() * t1.getTileSize(), t2.getTileSize()});
  view.setOriginalSizes({t0.getOriginalSize() * t1.getOriginalSize(), t2.getOriginalSize()},
                        false);
  auto& r = circuit.addPreprocessingNode<RepackNode>(a, 0);
  r.setMethod(RepackNode::REPACK_METHOD_REINTERPRET);
  r.setTargetShape(view);
  // The vocabulary lies along the view's second dimension, where the argmax must look.
  r.setTargetMapping(TensorDimensionMapping::createOriginalToPackedGeneral({{}, {}, {1}}, 2));
  TensorCircuitUtils::prepareAddedNode(r);
  simulate(r);

  TTShape back = compressedShape;
  // The argmax result need not be zero outside the used slots, so the layout must not promise
  // that.
  back.setAllUnusedSlotsUnknown();
  const TensorDimensionMapping backMapping = c.getOutputMetadata().tensorDimensionMapping;
  auto& q = circuit.addPostprocessingNode<RepackNode>(a, 0);
  q.setMethod(RepackNode::REPACK_METHOD_REINTERPRET);
  q.setTargetShape(back);
  q.setTargetMapping(backMapping);
  TensorCircuitUtils::prepareAddedNode(q);
}

} // namespace norvanta
