#pragma once

// A circuit owned by a stand-in network on a given context, with the input laid out by
// hand as the network builder lays it out, and the passes that prepare it for
// encryption run in the network's order.

#include "ai/tc/TcTestNet.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/NeuralNetContext.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/steps/StepAlignChainIndexes.h"
#include "norvanta/ai/tc/steps/StepInitRandomWeights.h"
#include "norvanta/ai/tc/steps/StepPacking.h"
#include "norvanta/ai/tc/steps/StepScaleHandling.h"
#include "norvanta/ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "norvanta/ai/tc/steps/TcComputeForwardPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace norvanta::testutil {

struct PreparedNet
{
  StubNet net;
  NeuralNetContext context;
  TensorCircuit tc;
  std::shared_ptr<HeContext> he;
  std::shared_ptr<TcNode> input;
  // What the network builder sets once the circuit is packed.
  std::function<void()> afterPacking;

  PreparedNet(std::shared_ptr<HeContext> context_, const std::vector<int>& inputShape)
      : he(std::move(context_))
  {
    net.own(tc);
    context.setNeuralNet(&net);
    context.setTensorCircuit(&tc);
    tc.setHeContext(*he);
    net.baseChainIndex = he->getTopChainIndex();
    net.mode.inputsBatchDim = 0;
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape(inputShape, 0)});
  }

  std::shared_ptr<TcNode> add(NodeType type, const std::vector<std::shared_ptr<TcNode>>& ins)
  {
    std::vector<std::shared_ptr<const TcNode>> c(ins.begin(), ins.end());
    return tc.addNode(type, c);
  }
  template <typename T>
  static T& as(const std::shared_ptr<TcNode>& n)
  {
    return dynamic_cast<T&>(*n);
  }

  // The input's packing, at the network's base chain index.
  void layInput(const std::vector<int>& packedToOrig, const TTShape& shape)
  {
    HeTensorMetadata& md = input->getOutputMetadata();
    md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm(packedToOrig);
    md.ttShape = shape;
    md.chainIndex = net.baseChainIndex;
    for (size_t k = 0; k < packedToOrig.size(); ++k)
      if (packedToOrig[k] == 0)
        net.mode.inputsBatchDim = static_cast<int>(k);
  }

  void validate() { StepValidatePlainCircuitAndInitPlainInfo().apply(tc); }
  void randomWeights(double min = -0.5, double max = 0.5)
  {
    StepInitRandomWeights(min, max, 0).apply(tc);
  }
  void initScales()
  {
    for (int i : tc.getTopologicalOrder())
      tc.getNode(i).initScaleHandlingMembers();
  }
  void pack()
  {
    initScales();
    StepPacking(tc).apply();
  }
  // Packing, scales and chain indexes, then every node initialised on the real context.
  void prepare()
  {
    pack();
    if (afterPacking)
      afterPacking();
    initScales();
    StepScaleHandling scales(tc);
    StepAlignChainIndexes(context, tc, net.mode, net.baseChainIndex);
    for (int i : tc.getTopologicalOrder())
      tc.getNode(i).stepInitHe();
  }

  // The encrypted forward pass of circuit (this one by default), node by node, decrypted
  // in logical order.
  DoubleTensor runHe(const DoubleTensor& x, TensorCircuit* circuit = nullptr)
  {
    TensorCircuit& c = circuit ? *circuit : tc;
    c.resetOutputCache(false);
    TcNode& in = c.getNode(c.getInputNodeIndex());
    const HeTensorMetadata& md = in.getOutputMetadata();
    // The layout's batch dimension takes the batch's size.
    TTShape shape = md.ttShape;
    std::vector<int> sizes = shape.getOriginalSizes(false);
    sizes.at(*net.mode.inputsBatchDim) = x.getDimSize(0);
    shape.setOriginalSizes(sizes, true);
    // The client encrypts the input at the input node's scale factor.
    DoubleTensor scaled = x;
    scaled.multiplyScalar(md.scaleFactor);
    in.setCachedOutput(std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        *he, scaled, shape, md.tensorDimensionMapping, md.chainIndex)));
    for (int i : c.getTopologicalOrder())
      if (i != c.getInputNodeIndex())
        c.getNode(i).forwardHeWrapper();
    const TcNode& last = c.getNode(c.getLastNodeIndex());
    return TensorCircuitUtils::extractLogicalTensor(*last.getCachedOutput(),
                                                    last.getOutputMetadata().tensorDimensionMapping,
                                                    last.getOutputScaleFactor());
  }

  DoubleTensor runPlain(const DoubleTensor& x)
  {
    std::vector<DoubleTensor> outs(tc.getNumNodes());
    TcComputeForwardPlain(outs).apply(tc, {std::make_shared<const DoubleTensor>(x)});
    return outs.at(tc.getLastNodeIndex());
  }
};

} // namespace norvanta::testutil
