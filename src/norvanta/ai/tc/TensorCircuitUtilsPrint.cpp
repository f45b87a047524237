/*
 * Prints diagnostics about a circuit node's inputs, weights, output and weight gradients to
 * std::cout. The node methods return at once unless the node is verbose. For each tensor they then
 * print its tile tensor info, followed by a mapping line from printTensorMetadata and, if
 * printsValues allows it, the decoded values through printTensor. The mapping and scale come from
 * metadata kept by the nodes, not from the tensors themselves.
 */
#include "norvanta/ai/tc/TensorCircuitUtils.h"

#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TensorDimensionMapping.h"

#include <iomanip>
#include <iostream>

namespace norvanta {

namespace {

const char* const MAPPING_TITLE = "       Mapping:";

// Tensor values are a developer diagnostic: printed only at verbosity 4 and above, and
// never from a dry run, whose tensors hold no values.
bool printsValues(const TcNode& node)
{
  return node.getVerbosity() >= 4 && !node.getHeContext().getTraits().isDebugEmpty();
}

// The tiles are decoded with the mapping and scale in md, so md has to describe this very tensor
// or the printed values are meaningless.
void printValues(const TileTensor& tensor, const HeTensorMetadata& md)
{
  TensorCircuitUtils::printTensor(TensorCircuitUtils::extractLogicalTensor(
      tensor, md.tensorDimensionMapping, md.scaleFactor));
}

} // namespace

// A null mapping is allowed and prints the mapping and logical shape as unknown. Otherwise the
// logical shape is computed by taking the packed sizes in shape back through the mapping.
void TensorCircuitUtils::printTensorMetadata(const std::string& title,
                                             const TensorDimensionMapping* mapping,
                                             const TTShape& shape, double scale)
{
  std::ostream& out = std::cout;
  out << title << ":" << " TT-Mapping=";
  if (mapping != nullptr) {
    out << *mapping << " logical-shape=";
    PrintUtils::printArray(out, mapping->computeOriginalShape(shape.getOriginalSizes(false)),
                           false);
  } else {
    out << "unknown logical-shape=unknown";
  }
  out << " scale=";
  // Written as a negation so that NaN counts as unknown, just as zero and negative scales do.
  if (!(scale > 0)) {
    out << "unknown";
  } else {
    const std::ios_base::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    out << std::fixed << std::setprecision(5) << scale;
    out.flags(flags);
    out.precision(precision);
  }
  out << std::endl;
}

// Up to 8 elements the tensor prints itself; beyond that its flattened values are printed. A 2 by
// 4 tensor takes the first way, a 3 by 3 one the second.
void TensorCircuitUtils::printTensor(const DoubleTensor& tensor)
{
  if (tensor.size() <= 8)
    std::cout << tensor << std::endl;
  else
    std::cout << PrintUtils::toString(tensor.getFlattened(false), false, false) << std::endl;
}

void TensorCircuitUtils::printNodeInputsInfo(
    const TcNode& node, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
    bool gradients)
{
  if (!node.isVerbose())
    return;
  std::cout << inputs.size() << " Inputs" << (gradients ? " gradients" : "") << ":"
            << std::endl;
  const std::vector<TcNode*>& producers = node.getInputNodes();
  for (size_t n = 0; n < inputs.size(); ++n) {
    const bool hasProducer = n < producers.size();
    // With no producers at all the tensor comes from outside the circuit. If there are more inputs
    // than producers, the surplus ones get an empty source: three inputs with producers 4 and 7
    // are labelled 4, 7 and nothing.
    const std::string source =
        producers.empty() ? "NN Input"
                          : (hasProducer ? std::to_string(producers[n]->getIndexId()) : "");
    TileTensor::printTtInfo(inputs[n], "   From " + source);
    // The mapping and scale belong to the producer's output, and the shape is read from the
    // tensor, so both must exist for the remaining lines. Input gradients are described with the
    // same producer metadata.
    if (!hasProducer || !inputs[n])
      continue;
    const HeTensorMetadata& md = producers[n]->getOutputMetadata();
    printTensorMetadata(MAPPING_TITLE, &md.tensorDimensionMapping, inputs[n]->getShape(),
                        md.scaleFactor);
    if (printsValues(node))
      printValues(*inputs[n], md);
  }
}

void TensorCircuitUtils::printNodeWeightsInfo(const TcNode& node)
{
  const auto& weights = node.getWeights();
  if (!node.isVerbose() || weights.empty())
    return;
  std::cout << weights.size() << " Weight tensors:" << std::endl;
  const auto& mds = node.getWeightMetadata();
  for (size_t n = 0; n < weights.size(); ++n) {
    TileTensor::printTtInfo(weights[n], "   " + node.getWeightNames().at(n));
    // The metadata list may be shorter than the weights; a weight beyond its end gets just its
    // info line. Names are different: at() above throws if a weight has none.
    if (!weights[n] || n >= mds.size())
      continue;
    printTensorMetadata(MAPPING_TITLE, &mds[n].tensorDimensionMapping, weights[n]->getShape(),
                        mds[n].scaleFactor);
    if (printsValues(node))
      printValues(*weights[n], mds[n]);
  }
}

void TensorCircuitUtils::printOutputInfo(const TcNode& node, const CTileTensor& tensor,
                                         bool gradient)
{
  if (!node.isVerbose())
    return;
  tensor.printInfo(gradient ? "   Output gradient" : "   Output");
  // A gradient is printed with the mapping and scale of the output it belongs to.
  const HeTensorMetadata& md = node.getOutputMetadata();
  printTensorMetadata(MAPPING_TITLE, &md.tensorDimensionMapping, tensor.getShape(),
                      md.scaleFactor);
  if (printsValues(node))
    printValues(tensor, md);
}

void TensorCircuitUtils::printWeightsGradientsInfo(const TcNode& node)
{
  const auto& gradients = node.getGradients();
  if (!node.isVerbose() || gradients.empty())
    return;
  std::cout << gradients.size() << " Weight gradients:" << std::endl;
  const auto& weights = node.getWeights();
  const auto& mds = node.getWeightMetadata();
  for (size_t i = 0; i < gradients.size(); ++i) {
    TileTensor::printTtInfo(gradients[i], "   " + node.getWeightNames().at(i) + " gradient");
    // The mapping line takes its shape from the weight, not from the gradient, so a null weight
    // ends the entry here. A null gradient still gets its mapping line, but no values.
    if (!weights.at(i))
      continue;
    printTensorMetadata(MAPPING_TITLE, &mds.at(i).tensorDimensionMapping,
                        weights[i]->getShape(), mds[i].scaleFactor);
    if (printsValues(node) && gradients[i])
      printValues(*gradients[i], mds[i]);
  }
}

} // namespace norvanta
