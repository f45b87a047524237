/*
 * Turns bootstrapping calls into circuit nodes. Each call first checks its tiles and settles the
 * target chain index, then reads the input ids, moves the ciphertexts to new ids at that index,
 * and hands the finished node to the CircuitContext. The order matters: the checks come before the
 * first change, and an input id is lost once setNewId has run. Both the constructor and a per-call
 * configuration get their target from checkedTarget.
 */
#include "norvanta/circuit/recording/CircuitBootstrapEvaluator.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/circuit/recording/CircuitCiphertext.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"

#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

// The configuration's target chain index, -1 replaced by the context's; any other
// target is refused, since the recorded ciphertexts must land where the context
// bootstraps to.
int checkedTarget(const BootstrapConfig& config, int contextTarget)
{
  // With a context target of 9, both -1 and 9 yield 9, while 8 throws.
  if (config.targetChainIndex == -1)
    return contextTarget;
  if (config.targetChainIndex != contextTarget)
    throw std::invalid_argument("The given BootstrapConfig specifies a target chain index of " +
                                std::to_string(config.targetChainIndex) +
                                ", while the target chain index of the given CircuitContext is " +
                                std::to_string(contextTarget));
  return contextTarget;
}

} // namespace

CircuitBootstrapEvaluator::CircuitBootstrapEvaluator(const CircuitContext& he,
                                                     const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he), circuitContext(he), config(config)
{
  always_assert(he.getTraits().supportsCKKSBootstrapping());
  // The parameter hides the member of the same name, so this-> is needed to fill in the stored
  // copy.
  this->config.targetChainIndex = checkedTarget(config, he.getChainIndexAfterBootstrapping());
  // Compares the configuration as the caller passed it, before -1 was replaced. The result decides
  // whether nodes carry their own configuration.
  configDiffersFromContext = he.getBootstrapConfig() != config;
}

CircuitBootstrapEvaluator::~CircuitBootstrapEvaluator() = default;

namespace {

// Gives access to the tile's recording ciphertext. The reference cast throws std::bad_cast for
// another backend, and contexts are compared by address, so an equally configured second context
// is still refused.
CircuitCiphertext& recordingCiphertext(CTile& c, const CircuitContext& he)
{
  auto& cipher = dynamic_cast<CircuitCiphertext&>(c.getCiphertext());
  if (&cipher.getCircuitContext() != &he)
    throw std::invalid_argument("CircuitBootstrapEvaluator: the ciphertext belongs to another "
                                "CircuitContext than the evaluator");
  return cipher;
}

} // namespace

void CircuitBootstrapEvaluator::bootstrap(CTile& c, std::optional<BootstrapConfig> callConfig) const
{
  static const std::string sectionName("CircuitBootstrapEvaluator::bootstrap");
  NorvantaTimer::ScopedPush section(sectionName);
  if (c.isEmpty())
    throw std::runtime_error("CircuitBootstrapEvaluator::bootstrap - ciphertext is empty.");
  // callConfig is a by-value copy, so filling in the target leaves the caller's object alone.
  if (callConfig.has_value())
    callConfig->targetChainIndex =
        checkedTarget(*callConfig, circuitContext.getChainIndexAfterBootstrapping());
  CircuitCiphertext& cipher = recordingCiphertext(c, circuitContext);

  // Read before setNewId overwrites it; otherwise the node would name itself as its input.
  const uint64_t inputId = cipher.getId();
  const uint64_t nodeId = cipher.setNewId();
  auto node = std::make_shared<circuit::BootstrapNode>(nodeId);
  node->addInputId(inputId);
  const BootstrapConfig& used = callConfig.has_value() ? *callConfig : config;
  // The target may lie above the current chain index, which setChainIndex refuses, hence the
  // unchecked setter.
  cipher.setChainIndexUnchecked(used.targetChainIndex);
  // Read after the change, so the node describes its output and not its input.
  node->setChainIndex(cipher.getChainIndex());
  node->setDevice(cipher.getCurrentDevice());
  // Only an evaluator made for another configuration than the context's records
  // it; an empty one means the context's own bootstrapping.
  if (configDiffersFromContext)
    node->bootstrapConfig = used;
  circuitContext.logOperator(std::move(node));
}

void CircuitBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  static const std::string sectionName("CircuitBootstrapEvaluator::bootstrapReal");
  NorvantaTimer::ScopedPush section(sectionName);
  if (c1.isEmpty() || c2.isEmpty())
    throw std::runtime_error("CircuitBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  // Both tiles are resolved before either is touched, so a refused c2 leaves c1 as it was.
  CircuitCiphertext& cipher1 = recordingCiphertext(c1, circuitContext);
  CircuitCiphertext& cipher2 = recordingCiphertext(c2, circuitContext);

  const uint64_t input1 = cipher1.getId();
  const uint64_t input2 = cipher2.getId();
  // The node needs an id apart from its outputs, because two ciphertexts come out of it. In
  // bootstrap the single output simply shares the node's id.
  const uint64_t nodeId = circuitContext.allocateNodeId();
  auto node = std::make_shared<circuit::BootstrapRealNode>(nodeId);
  node->addInputId(input1);
  node->addInputId(input2);
  const uint64_t output1 = cipher1.setNewId();
  const uint64_t output2 = cipher2.setNewId();
  cipher1.setChainIndexUnchecked(config.targetChainIndex);
  cipher2.setChainIndexUnchecked(config.targetChainIndex);
  // Both ciphertexts were just given the same target, so the first one's index holds for the pair.
  node->setChainIndex(cipher1.getChainIndex());
  node->setDevice(cipher1.getCurrentDevice());
  if (configDiffersFromContext)
    node->bootstrapConfig = config;
  // The order of the ids is the output order: c1 must come first to stand for output 0.
  circuitContext.logMultiOutputsOperator(std::move(node), {output1, output2});
}

} // namespace norvanta
