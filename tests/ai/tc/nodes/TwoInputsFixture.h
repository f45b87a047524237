#pragma once

// Two input nodes feeding one two-operand node, with the helpers that pack the inputs
// and describe how the operands meet, as the packing step would.

#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingUtils.h"
#include "norvanta/ai/tc/nodes/BinaryOpNode.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <memory>
#include <vector>

namespace norvanta::testutil {

struct TwoInputs
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> in0;
  std::shared_ptr<TcNode> in1;
  std::shared_ptr<TcNode> node;

  TwoInputs(std::shared_ptr<TcNode> kind, const PlainShape& s0, const PlainShape& s1,
            bool fixedBatch = false)
  {
    tc.getConfig().fixedBatchSize = fixedBatch;
    in0 = tc.addNode(INPUT_NODE, {});
    in1 = tc.addNode(INPUT_NODE, {});
    in0->setOutputShape(s0);
    in1->setOutputShape(s1);
    node = kind;
    tc.addNode(node, {in0, in1});
  }
  TwoInputs(NodeType kind, const PlainShape& s0, const PlainShape& s1, bool fixedBatch = false)
      : TwoInputs(TcNode::constructByType(kind), s0, s1, fixedBatch)
  {}

  BinaryOpNode& binary() { return static_cast<BinaryOpNode&>(*node); }
  TcNode& input(int i) { return i == 0 ? *in0 : *in1; }

  // Lays input i out in the tile shape with a trivial mapping and packs its values.
  std::shared_ptr<const CTileTensor> pack(const HeContext& he, int i, const DoubleTensor& values,
                                          const TTShape& shape, int chainIndex = 3)
  {
    HeTensorMetadata& md = input(i).getOutputMetadata();
    md.ttShape = shape;
    md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(shape.getNumDims());
    md.chainIndex = chainIndex;
    return std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        he, values, shape, md.tensorDimensionMapping, chainIndex));
  }

  // The broadcasting description of the node's operands, as packing sets it.
  void deduceInfo()
  {
    const int o = binary().getIndexOfOther();
    const HeTensorMetadata& stable = input(1 - o).getOutputMetadata();
    const HeTensorMetadata& other = input(o).getOutputMetadata();
    binary().setBinaryOpInfo(BinaryBroadcastingUtils::deduceElementWiseInfo(
        stable.tensorDimensionMapping, other.tensorDimensionMapping, stable.ttShape,
        other.ttShape, tc.getConfig().fixedBatchSize));
  }

  // The node's encrypted output in logical order.
  DoubleTensor runHe(const std::shared_ptr<const CTileTensor>& a,
                     const std::shared_ptr<const CTileTensor>& b)
  {
    node->initScaleHandlingMembers();
    deduceInfo();
    node->stepInitHe();
    auto out = node->forwardHe({a, b});
    return TensorCircuitUtils::extractLogicalTensor(
        *out, node->getOutputMetadata().tensorDimensionMapping, node->getOutputScaleFactor());
  }
};

} // namespace norvanta::testutil
