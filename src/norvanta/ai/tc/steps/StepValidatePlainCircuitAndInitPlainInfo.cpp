/*
 * Walks the circuit in topological order, and each node gets a name, has its plain shapes derived
 * and then has its weight records checked against them. apply stores the weight flag and a pointer
 * to the circuit in members, which validatePlainShapes reads, so a direct call to that method
 * judges by the circuit of the last apply. The flag for an initialised architecture is set after
 * the whole walk, so an exception at any node leaves it unset by this step.
 */
#include "norvanta/ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"

#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintUtils.h"

#include <set>
#include <stdexcept>

namespace norvanta {

void StepValidatePlainCircuitAndInitPlainInfo::apply(TensorCircuit& tc)
{
  hasPlainWeights = tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  // The pointer outlives this call and is used for the flag list in an error message, so the
  // circuit must still exist if validatePlainShapes is called later.
  circuit = &tc;
  tc.validateLegalSimpleCircuit();
  std::set<std::string> names;
  for (int index : tc.getTopologicalOrder()) {
    TcNode& node = tc.getNode(index);
    if (node.getName().empty())
      node.setName(node.getTypeAsString() + "_" + std::to_string(node.getIndexId()) +
                   "_norvanta_autonamed");
    // Generated names go through the same set as given ones, so a given name that equals a
    // generated one is refused too.
    if (!names.insert(node.getName()).second)
      throw std::runtime_error("Node with name " + node.getName() +
                               " already exists in the circuit, nodes names must be unique");
    node.stepValidateAndInitPlainInfo();
    // Must follow the node's own initialisation, which derives the shapes compared here.
    validatePlainShapes(node);
  }
  tc.setFlags({TensorCircuit::FLAG_INIT_ARCH});
}

void StepValidatePlainCircuitAndInitPlainInfo::validatePlainShapes(const TcNode& node)
{
  // The loop below indexes names, shapes and weights with one counter, so the three counts must
  // agree first.
  if (node.getWeightNames().size() != node.getPlainWeightShapes().size())
    always_assert_fail("node.getWeightNames().size() == node.getPlainWeightShapes().size()",
                       __FILE__, __LINE__, __func__);
  if (node.getWeightNames().size() != node.getPlainWeights().size())
    always_assert_fail("node.getWeightNames().size() == node.getPlainWeights().size()", __FILE__,
                       __LINE__, __func__);
  for (size_t i = 0; i < node.getWeightNames().size(); ++i) {
    const std::vector<int>& declared = node.getPlainWeightShapes()[i];
    const DoubleTensor& weight = node.getPlainWeights()[i];
    if (declared.empty())
      throw std::runtime_error("Node " + node.getTypeAndNameAsString() + " has empty plain shape " +
                               std::to_string(i));
    // The declared shape is required in both cases; the flag decides whether the tensor must match
    // it or hold no elements.
    if (hasPlainWeights) {
      if (weight.getShape() != declared)
        throw std::runtime_error("Node " + node.getTypeAndNameAsString() + ", weight " +
                                 node.getWeightNames()[i] + ": shape meta data is " +
                                 PrintUtils::toString(declared, false, false) +
                                 " while actual shape is " + weight.getShapeAsString());
    } else if (weight.size() > 0) {
      throw std::runtime_error(
          "Node " + node.getTypeAndNameAsString() + " has non empty weight at " +
          std::to_string(i) + " of shape " + weight.getShapeAsString() +
          " though the circuit has flags indicating no weights should exist this point " +
          (circuit != nullptr ? circuit->getFlagsAsString() : std::string("[]")));
    }
  }
}

} // namespace norvanta
