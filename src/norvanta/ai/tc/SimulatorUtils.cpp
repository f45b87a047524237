/*
 * Runs circuit nodes on a dry-run context to learn their output layouts, chain indices and
 * bootstrap counts. The constructor derives that context from the circuit's own and lends it out,
 * and the destructor hands the original back. In between, initRandInput seeds the input node's
 * output, after which simulateNode can be called on the other nodes, producers before consumers,
 * since each run records the metadata that the next nodes read.
 */
#include "norvanta/ai/tc/SimulatorUtils.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/InputNode.h"
#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <iostream>

namespace norvanta {

SimulatorUtils::SimulatorUtils(TensorCircuit& tc, int32_t baseChainIndex)
    : savedContext(&tc.getHeContext()), circuit(&tc)
{
  // One flag serves as both bootstrappable and depthFromContext, so the depthFromContext assertion
  // holds for this call; without bootstrapping the depth comes from the gap.
  const bool bootstraps = savedContext->getAutomaticBootstrapping();
  const HeConfigRequirement req =
      createConfigRequirement(*savedContext, baseChainIndex, bootstraps, bootstraps, -1);
  simulationContext.imitateTraits(savedContext->getTraits());
  simulationContext.init(req);
  simulationContext.followAbortBehaviour(*savedContext);
  simulationContext.setDefaultDevice(savedContext->getDefaultDevice().first, 0, false);
  // Lent last: nothing above may leave the circuit on the dry-run context.
  tc.setHeContext(simulationContext);
}

SimulatorUtils::~SimulatorUtils()
{
  // An exception that escapes a destructor ends the program, so a failure to restore the context
  // is only reported.
  try {
    circuit->setHeContext(*savedContext);
  } catch (const std::exception& e) {
    std::cerr << "SimulatorUtils: could not give the circuit its context back: " << e.what()
              << std::endl;
  }
}

HeConfigRequirement SimulatorUtils::createConfigRequirement(const HeContext& he,
                                                            int32_t baseChainIndex,
                                                            bool bootstrappable,
                                                            bool depthFromContext,
                                                            int32_t numSlots)
{
  if (bootstrappable) {
    always_assert(baseChainIndex == he.getTopChainIndex() ||
                  baseChainIndex == he.getChainIndexAfterBootstrapping());
    always_assert(depthFromContext);
  }
  const int gap = he.getTopChainIndex() - baseChainIndex;
  always_assert(gap >= 0);
  // With top index 12 and base index 10 the gap is 2: the depth is 12 when taken from the context,
  // else 102.
  const int depth = depthFromContext ? he.getTopChainIndex() : gap + 100;
  // -1 asks for the slot count of the given context.
  const int slots = numSlots == -1 ? he.slotCount() : numSlots;
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, -1, -1);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    BootstrapConfig bc;
    bc.targetChainIndex = he.getChainIndexAfterBootstrapping();
    bc.minChainIndexForBootstrapping = he.getMinChainIndexForBootstrapping();
    req.bootstrapConfig = bc;
  }
  return req;
}

void SimulatorUtils::initRandInput(const ModelMode& mode,
                                   std::optional<int32_t> fixedBatchSizeRequirement)
{
  // The reset comes first, because resetting after the fake output is stored would discard it.
  circuit->resetOutputCache(true);
  InputNode& input = circuit->getInputNode();
  const TTShape& shape = input.getOutputMetadata().ttShape;
  std::vector<int> sizes = shape.getOriginalSizes(false);
  if (std::optional<int> b = mode.getInputsBatchDim()) {
    // A required batch size wins over the tile size: original sizes 5 x 28 with a batch tile of 16
    // become 16 x 28, or 1 x 28 when the requirement is 1.
    sizes.at(*b) =
        fixedBatchSizeRequirement ? *fixedBatchSizeRequirement : shape.getDim(*b).getTileSize();
  } else {
    always_assert(fixedBatchSizeRequirement.has_value());
    always_assert(*fixedBatchSizeRequirement == 1);
  }
  DoubleTensor zeros(sizes);
  zeros.setVal(0);
  // The layout's batch dimension may be incomplete or sized for another batch: it takes
  // the fake batch's size.
  TTShape fakeShape = shape;
  fakeShape.setOriginalSizes(sizes, true);
  auto fake = std::make_shared<CTileTensor>(simulationContext);
  TTEncoder(simulationContext, NONE)
      .encodeEncrypt(*fake, fakeShape, zeros, input.getOutputMetadata().chainIndex);
  input.setCachedOutput(fake);
}

int64_t SimulatorUtils::countBootstraps(const std::function<void()>& work)
{
  simulationContext.startOperationCountTrack();
  work();
  simulationContext.stopOperationCountTrack();
  const std::shared_ptr<RunStats> stats = simulationContext.getRunStats();
  // Bootstraps are recorded under two separate operation kinds, so the result is their sum.
  return stats->getOperationCount(RunStats::BOOTSTRAP) +
         stats->getOperationCount(RunStats::BOOTSTRAP_REAL);
}

void SimulatorUtils::simulateNode(TcNode& node)
{
  // Initialisation must precede the forward run, whose result is then read from the node's output
  // cache.
  node.stepInitHe();
  node.forwardHeWrapper();
  const std::shared_ptr<const CTileTensor>& out = node.getCachedOutput();
  HeTensorMetadata& md = node.getOutputMetadata();
  md.ttShape = out->getShape();
  md.chainIndex = out->getChainIndex();
  // Validation comes last because it checks the new tile shape against the node's dimension
  // mapping.
  node.validateOutputMetadata();
}

} // namespace norvanta
