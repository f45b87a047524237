/*
 * Writes and reads the base part of a node as a flat binary record in which the order of the
 * fields is the format, so save and readBaseRecord have to list the same fields in the same order.
 * Reading has two phases: readBaseRecord parses the stream into a NodeRecord and returns a
 * function that moves it into the node. An exception while parsing therefore leaves the node's
 * members as they were. load runs both phases in one go.
 */
#include "norvanta/ai/tc/TcNode.h"

#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/tiletensor/TileTensor.h"

#include <istream>
#include <ostream>
#include <stdexcept>

namespace norvanta {

// The result is the difference of two stream positions, so it is the number of bytes written only
// on a stream that can report its position.
std::streamoff TcNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeInt32(out, plainCircuitIndex);
  // Each list is preceded by its count, from which the reader sizes its container before it reads
  // the elements.
  BinIoUtils::writeSizeT(out, inputShapes.size());
  for (const PlainShape& s : inputShapes)
    s.save(out);
  outputShape.save(out);
  outputMetadata.save(out);
  BinIoUtils::writeBool(out, outputMatchesPlainShape);
  BinIoUtils::writeDoubleVector(out, inputScaleFactors);
  BinIoUtils::writeInt32(out, perFeatureScalesPropagation);
  BinIoUtils::writeDoubleVector(out, inputPerFeatureScaleFactors);
  BinIoUtils::writeDoubleVector(out, outputPerFeatureScaleFactors);
  BinIoUtils::writeSizeT(out, tags.size());
  for (const std::string& t : tags)
    BinIoUtils::writeString(out, t);
  BinIoUtils::writeStringVector(out, weightNames);
  BinIoUtils::writeSizeT(out, plainWeightShapes.size());
  for (const std::vector<int>& s : plainWeightShapes)
    BinIoUtils::writeDimIntVector(out, s);
  BinIoUtils::writeSizeT(out, plainWeights.size());
  for (const DoubleTensor& t : plainWeights)
    t.save(out);
  BinIoUtils::writeSizeT(out, preprocessedPlainWeights.size());
  for (const DoubleTensor& t : preprocessedPlainWeights)
    t.save(out);
  BinIoUtils::writeSizeT(out, weights.size());
  for (const std::shared_ptr<TileTensor>& w : weights) {
    // An empty slot is saved as a false flag with no body, so the weights after it keep their
    // index when read back.
    BinIoUtils::writeBool(out, w != nullptr);
    if (w)
      w->save(out);
  }
  BinIoUtils::writeSizeT(out, weightMetadata.size());
  for (const HeTensorMetadata& md : weightMetadata)
    md.save(out);
  // A stream's failure state stays set until it is cleared, so one check after the last field also
  // covers the writes before it.
  BinIoUtils::checkStream(out, "Saving a tensor-circuit node");
  return out.tellp() - start;
}

namespace {

// The base record as read, committed to the node only when all of it was valid.
struct NodeRecord
{
  std::string name;
  // The defaults here do not reach the node, because readBaseRecord reads every field before it
  // returns the commit.
  int32_t plainCircuitIndex = -1;
  std::vector<PlainShape> inputShapes;
  PlainShape outputShape;
  HeTensorMetadata outputMetadata;
  bool outputMatchesPlainShape = true;
  std::vector<double> inputScaleFactors;
  PerFeatureScalesPropagation perFeatureScalesPropagation = NO_PROPAGATION;
  std::vector<double> inputPerFeatureScaleFactors;
  std::vector<double> outputPerFeatureScaleFactors;
  std::set<std::string> tags;
  std::vector<std::string> weightNames;
  std::vector<std::vector<int>> plainWeightShapes;
  std::vector<DoubleTensor> plainWeights;
  std::vector<DoubleTensor> preprocessedPlainWeights;
  std::vector<std::shared_ptr<TileTensor>> weights;
  std::vector<HeTensorMetadata> weightMetadata;
};

std::vector<DoubleTensor> readTensors(std::istream& in, uint64_t maxCount)
{
  // The count is read against its limit before the vector is sized from it.
  const uint64_t n = BinIoUtils::readSizeTChecked(in, maxCount);
  std::vector<DoubleTensor> res(n);
  for (DoubleTensor& t : res)
    t.load(in);
  return res;
}

} // namespace

std::streamoff TcNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // The second pair of parentheses runs the returned commit, so the node changes only once the
  // whole base record has been parsed.
  readBaseRecord(in)();
  return in.tellg() - start;
}

// Until the caller runs the returned function the node is unchanged, so more data can be read
// first and everything committed together. The function holds a plain pointer to this node and
// must run while the node is alive. It is meant for one call, since it moves the fields out of the
// record.
std::function<void()> TcNode::readBaseRecord(std::istream& in)
{
  // std::function needs a callable that can be copied. Sharing the record keeps such copies cheap
  // and keeps the data alive after this method returns.
  auto record = std::make_shared<NodeRecord>();
  NodeRecord& r = *record;
  // String limits count the stored length field, which is the length plus one.
  r.name = BinIoUtils::readString(in, maxNameLength + 1);
  r.plainCircuitIndex = BinIoUtils::readInt32(in);
  r.inputShapes.resize(BinIoUtils::readSizeTChecked(in, maxInputShapes));
  for (PlainShape& s : r.inputShapes)
    s.load(in);
  r.outputShape.load(in);
  r.outputMetadata.load(in);
  r.outputMatchesPlainShape = BinIoUtils::readBool(in);
  r.inputScaleFactors = BinIoUtils::readDoubleVector(in, maxScaleFactors);
  // The number is read with the enum's values as its bounds before the cast, so that the cast
  // yields a declared range of values.
  r.perFeatureScalesPropagation = static_cast<PerFeatureScalesPropagation>(
      BinIoUtils::readInt32Checked(in, FORWARD_PROPAGATION, NO_PROPAGATION));
  r.inputPerFeatureScaleFactors = BinIoUtils::readDoubleVector(in, maxScaleFactors);
  r.outputPerFeatureScaleFactors = BinIoUtils::readDoubleVector(in, maxScaleFactors);
  const uint64_t numTags = BinIoUtils::readSizeTChecked(in, maxTags);
  // The loop runs by the stored count and not by the size of the set, since a repeated tag is
  // consumed from the stream but kept once.
  for (uint64_t i = 0; i < numTags; ++i)
    r.tags.insert(BinIoUtils::readString(in, maxNameLength + 1));
  r.weightNames = BinIoUtils::readStringVector(in, maxWeightNames, maxWeightNameLength + 1);
  r.plainWeightShapes.resize(BinIoUtils::readSizeTChecked(in, maxWeightShapes));
  for (std::vector<int>& s : r.plainWeightShapes)
    s = BinIoUtils::readDimIntVector(in, maxWeightShapeDims);
  r.plainWeights = readTensors(in, maxPlainWeights);
  r.preprocessedPlainWeights = readTensors(in, maxPlainWeights);
  r.weights.resize(BinIoUtils::readSizeTChecked(in, maxWeightTensors));
  for (std::shared_ptr<TileTensor>& w : r.weights) {
    if (!BinIoUtils::readBool(in))
      continue;
    // A lazy-load path inside a saved tile tensor is marked as coming from saved data
    // by the tile tensor's loader, so it is never written and read only under the
    // temporary or cache directory.
    std::shared_ptr<Saveable> obj = Saveable::load(getTensorCircuit().getHeContext(), in);
    // The loader may return any Saveable, and the cast gives null for one that is not a tile
    // tensor. The throw comes before the commit, so the node keeps its earlier weights.
    w = std::dynamic_pointer_cast<TileTensor>(obj);
    if (!w)
      throw std::runtime_error(
          "Expected input to contain an object of type TileTensor. Instead found " +
          obj->getClassNameImpl());
  }
  r.weightMetadata.resize(BinIoUtils::readSizeTChecked(in, maxWeightMetadata));
  for (HeTensorMetadata& md : r.weightMetadata)
    md.load(in);

  return [this, record] {
    NodeRecord& r = *record;
    name = std::move(r.name);
    plainCircuitIndex = r.plainCircuitIndex;
    inputShapes = std::move(r.inputShapes);
    outputShape = std::move(r.outputShape);
    outputMetadata = std::move(r.outputMetadata);
    outputMatchesPlainShape = r.outputMatchesPlainShape;
    inputScaleFactors = std::move(r.inputScaleFactors);
    perFeatureScalesPropagation = r.perFeatureScalesPropagation;
    inputPerFeatureScaleFactors = std::move(r.inputPerFeatureScaleFactors);
    outputPerFeatureScaleFactors = std::move(r.outputPerFeatureScaleFactors);
    tags = std::move(r.tags);
    weightNames = std::move(r.weightNames);
    plainWeightShapes = std::move(r.plainWeightShapes);
    plainWeights = std::move(r.plainWeights);
    preprocessedPlainWeights = std::move(r.preprocessedPlainWeights);
    weights = std::move(r.weights);
    weightMetadata = std::move(r.weightMetadata);
    // Gradients and the cached output belong to the replaced weights and are not in the record.
    // With the gradient lists empty, the weight updates return at once until a reset builds new
    // ones.
    plainGradients.clear();
    gradients.clear();
    outputCache.set(nullptr);
  };
}

} // namespace norvanta
