/*
 * Converts an encrypted tensor from one tile layout to another, by a method chosen by name.
 * Initialisation rejects unusable settings and records the output layout that consumers will read,
 * and the forward pass dispatches on the same name to the matching layout operation. Valid-shape
 * compression is the exception: its output mapping becomes known during a forward pass and is
 * recorded then. The inputs are shared and const, so results are built in new tensors.
 */
#include "norvanta/ai/tc/nodes/RepackNode.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/evaluator/MatrixEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <iostream>
#include <stdexcept>

namespace norvanta {

// These strings are stored by save and compared exactly after load, so changing one makes
// stepInitHe refuse nodes saved with the old spelling.
const std::string RepackNode::REPACK_METHOD_MERGE_DIMS = "merge_dims";
const std::string RepackNode::REPACK_METHOD_REMAP = "remap";
const std::string RepackNode::REPACK_METHOD_COMPRESS = "compress";
const std::string RepackNode::REPACK_METHOD_COMPRESS_VALID_SHAPE = "compress valid shape";
const std::string RepackNode::REPACK_METHOD_COMPRESS_COMPLEX = "compress complex";
const std::string RepackNode::REPACK_METHOD_REINTERPRET = "reinterpret";

RepackNode::~RepackNode() = default;

std::streamoff RepackNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeString(out, method);
  BinIoUtils::writeBool(out, inverse);
  BinIoUtils::writeInt32(out, dim1);
  BinIoUtils::writeInt32(out, dim2);
  targetMapping.save(out);
  targetShape.save(out);
  uncompressedShape.save(out);
  return out.tellp() - start;
}

std::streamoff RepackNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // As the base fields are committed after the last read, and the rest are read into locals, a
  // failure in the mapping or shapes leaves the node intact. The reads must follow the order of
  // the writes in save.
  const std::function<void()> commitBase = readBaseRecord(in);
  // Only the length is limited here; an unknown name loads and is refused later by stepInitHe.
  std::string m = BinIoUtils::readString(in, maxMethodLength);
  const bool inv = BinIoUtils::readBool(in);
  const int32_t d1 = BinIoUtils::readInt32(in);
  const int32_t d2 = BinIoUtils::readInt32(in);
  TensorDimensionMapping mapping;
  mapping.load(in);
  TTShape target, uncompressed;
  target.load(in);
  uncompressed.load(in);
  commitBase();
  method = std::move(m);
  inverse = inv;
  dim1 = d1;
  dim2 = d2;
  targetMapping = mapping;
  targetShape = target;
  uncompressedShape = uncompressed;
  return in.tellg() - start;
}

// Declared as not returning, which lets forwardHe end with this call instead of a return
// statement.
void RepackNode::refuseMethod() const
{
  throw std::runtime_error("Repack method " + method + " not supported yet");
}

void RepackNode::stepInitHe()
{
  const bool known = method == REPACK_METHOD_COMPRESS || method == REPACK_METHOD_REMAP ||
                     method == REPACK_METHOD_REINTERPRET ||
                     method == REPACK_METHOD_COMPRESS_VALID_SHAPE ||
                     method == REPACK_METHOD_COMPRESS_COMPLEX || method == REPACK_METHOD_MERGE_DIMS;
  // Both checks come before the base step, so a refused configuration has not yet altered the
  // node's output description.
  if (!known)
    refuseMethod();
  // These two methods go to a stored target mapping or shape and have no reverse branch in
  // forwardHe.
  if ((method == REPACK_METHOD_REMAP || method == REPACK_METHOD_REINTERPRET) && inverse)
    throw std::runtime_error("Repack method " + method + " does not support inverse");
  AuxiliaryNode::stepInitHe();
  // Compressing (inverse false) yields tiles that no longer match the plain shape, and
  // uncompressing yields tiles that do. The mapping set by the base step stays.
  if (method == REPACK_METHOD_COMPRESS)
    setOutputMatchesPlainShape(inverse);
  else if (method == REPACK_METHOD_REMAP || method == REPACK_METHOD_REINTERPRET)
    outputMetadata.tensorDimensionMapping = targetMapping;
  else if (method == REPACK_METHOD_MERGE_DIMS)
    outputMetadata.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({0, 2, 1});
}

std::shared_ptr<const CTileTensor> RepackNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  if (isVerbose())
    std::cout << "   Repacking: method=" << method << ", inverse=" << (inverse ? "true" : "false")
              << std::endl;
  if (method == REPACK_METHOD_COMPRESS)
    return forwardHeCompress(inputs);
  if (method == REPACK_METHOD_COMPRESS_VALID_SHAPE)
    return forwardHeCompressValidShape(inputs);
  if (method == REPACK_METHOD_COMPRESS_COMPLEX)
    return forwardHeCompressByComplexPacking(inputs);
  if (method == REPACK_METHOD_REMAP)
    return forwardHeRemap(inputs);
  if (method == REPACK_METHOD_REINTERPRET) {
    auto res = std::make_shared<CTileTensor>(*inputs.at(0));
    // Changes how the copied tiles are described, without passing through the evaluator. It is
    // done on the copy so that other users of the input keep their shape.
    res->internalChangeMetadata(targetShape);
    return res;
  }
  if (method == REPACK_METHOD_MERGE_DIMS) {
    auto res = std::make_shared<CTileTensor>(*inputs.at(0));
    TTRemapOps::mergeLogicalDimensions(*res, 0, 1);
    return res;
  }
  // Reached when the method was set to an unknown name after, or without, stepInitHe.
  refuseMethod();
}

// Compressing works from the input alone, whereas the reverse has to be told which shape to
// restore, so uncompressedShape must be set before an inverse pass.
std::shared_ptr<CTileTensor> RepackNode::forwardHeCompress(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  const CTileTensor& input = *inputs.at(0);
  return std::make_shared<CTileTensor>(inverse
                                           ? TTRemapOps::getUncompress(input, uncompressedShape)
                                           : TTRemapOps::getCompress(input));
}

std::shared_ptr<CTileTensor> RepackNode::forwardHeCompressValidShape(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  const CTileTensor& input = *inputs.at(0);
  // The compressed layout is known only from the tensor, so a pass records it in the
  // node's output description, as the consumers read it from there. Only the packing's
  // simulation finds it changed: the passes of a prepared network find it recorded and
  // write nothing, so that they run side by side.
  TensorDimensionMapping m = getInputMapping();
  std::shared_ptr<CTileTensor> res;
  if (!inverse) {
    // m goes in as the input's mapping and comes back as the result's, which is what the
    // comparison below relies on.
    res = std::make_shared<CTileTensor>(TTRemapOps::getCompressWithValidShape(input, m));
  } else {
    res = std::make_shared<CTileTensor>(input);
    // The reverse direction is steered by targetShape and targetMapping, so both must be set for
    // it.
    TTRemapOps::decompressWithValidShapeInPlace(*res, m, targetShape, targetMapping);
  }
  if (!(outputMetadata.tensorDimensionMapping == m))
    const_cast<HeTensorMetadata&>(outputMetadata).tensorDimensionMapping = m;
  return res;
}

// Complex packing puts real values into the imaginary parts of slots, and here acts along dim1.
// The inverse must be given the same dim1 to separate them again.
std::shared_ptr<CTileTensor> RepackNode::forwardHeCompressByComplexPacking(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  auto res = std::make_shared<CTileTensor>(*inputs.at(0));
  if (inverse)
    TTRemapOps::uncompressComplexPackedDimension(*res, dim1, false);
  else
    TTRemapOps::compressDimensionByComplexPacking(*res, dim1, false);
  return res;
}

// Recognises a remap that the matrix evaluator can perform as a transposition. Every test must
// hold; a false answer merely sends the remap down the general route.
bool RepackNode::isTransposition(const CTileTensor& input, double ratio) const
{
  const TensorDimensionMapping& in = getInputMapping();
  const TensorDimensionMapping& out = outputMetadata.tensorDimensionMapping;
  // General mappings are ruled out before the permutation between the two is computed.
  if (in.isGeneral() || out.isGeneral())
    return false;
  // The permutation {1, 0, 2} swaps the first two packed dimensions and leaves the third in place.
  if (out.computePackedDimsConvertingPermutation(in) != std::vector<int>{1, 0, 2})
    return false;
  // The transposition route does not apply the ratio, so it is allowed only when the scale stays
  // the same to within 1e-10.
  if (!MathUtils::isEqual(ratio, 1.0, 1e-10))
    return false;
  if (!MatrixEvaluator::applicableTtShape(input.getShape()))
    return false;
  // Compares the incomplete tile sizes and interleaving of the actual input with the target's, as
  // this route never passes targetShape to the evaluator.
  return input.getShape().getIncompleteTileSizesAndInterleaved() ==
         targetShape.getIncompleteTileSizesAndInterleaved();
}

std::shared_ptr<CTileTensor> RepackNode::forwardHeRemap(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  const std::shared_ptr<const CTileTensor>& input = inputs.at(0);
  // The factor by which stored values must grow: going from input scale 2 to output scale 6 gives
  // 3. The general route below hands it to the remap, so layout and scale change together.
  const double ratio = getOutputScaleFactor() / getInputScaleFactor(0);
  if (isTransposition(*input, ratio)) {
    const bool verbose = isVerbose();
    if (verbose)
      std::cout << "\tDiagonal transposing" << std::endl;
    // Bootstrapping may yield a different tensor, so the evaluator is set up from src, not from
    // input.
    std::shared_ptr<const CTileTensor> src =
        TensorCircuitUtils::bootstrapIfNeeded(input, 1, verbose);
    MatrixEvaluator evaluator(getHeContext(), src->getShape().getTileSizes(), true);
    // Starts as an empty tensor on the context and is filled by transpose.
    auto res = std::make_shared<CTileTensor>(getHeContext());
    evaluator.transpose(*src, *res);
    return res;
  }
  return std::make_shared<CTileTensor>(TTRemapOps::getModifyMappingAndShape(
      *input, getInputMapping(), outputMetadata.tensorDimensionMapping, targetShape, false, ratio,
      getNeuralNetConfig().getExtraLowMemory()));
}

} // namespace norvanta
