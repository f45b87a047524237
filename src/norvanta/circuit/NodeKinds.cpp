/*
 * Supplies what the node kinds add to Node: their computations, the saved and printed form of
 * their parameters, and their registration with the loader. prepareForCircuitRun must come before
 * execute, because several kinds store there the raw pointers to the context, runner or tensor
 * repository that their computation dereferences. Kinds that change their first operand in place
 * leave fetching and publishing to Node::execute, while sources, encoding, barriers, selection and
 * the paired bootstrap have their own execute and end it with setReady. The operation kinds are
 * generated from the rows of a macro catalogue, and compile-time checks tie every gate to one
 * class with a fitting base.
 */
#include "norvanta/circuit/NodeKinds.h"

#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/circuit/TensorRepository.h"
#include "norvanta/circuit/WorkerCommunicator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/hebase/MTile.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/BinIoUtils.h"

#include <array>
#include <iterator>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <type_traits>

namespace norvanta {
namespace circuit {

namespace {

[[noreturn]] void notImplemented(const char* what)
{
  throw std::runtime_error(std::string(what) + " not implemented");
}

[[noreturn]] void noCommunication()
{
  throw std::runtime_error("Multi-process communication currently not supported");
}

// A new encoder whose tiles go to the node's worker device.
Encoder encoderOn(const HeContext& he, const Node& node)
{
  Encoder enc(he);
  // Encoding needs an assigned worker: value() throws std::bad_optional_access without one.
  const Device& d = node.getAssignedWorker().value();
  enc.setDefaultDevice(d.first, d.second);
  return enc;
}

void writeParam(std::ostream& out, const Device& d)
{
  // Type first, then id, 4 bytes each; readParam for a Device relies on this order.
  BinIoUtils::writeInt32(out, d.first);
  BinIoUtils::writeInt32(out, d.second);
}
void writeParam(std::ostream& out, int v) { BinIoUtils::writeInt32(out, v); }
// An int, double, Device or complex parameter matches this template exactly and passes unchecked.
// For a long the plain function below is preferred, so that type alone gets the range check.
template <typename T>
void checkParam(const T&)
{
}
void checkParam(long v)
{
  // The saved form holds 4 bytes; a wider multiplier is refused, never cut.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("MultiplyScalarIntNode::saveImpl - the multiplier " +
                             std::to_string(v) + " does not fit the saved 32-bit form.");
}
// The cast loses nothing as long as checkParam has accepted the value, which
// GenericUnaryNode::saveImpl sees to before it writes.
void writeParam(std::ostream& out, long v) { BinIoUtils::writeInt32(out, static_cast<int32_t>(v)); }
void writeParam(std::ostream& out, double v) { BinIoUtils::writeDouble(out, v); }
void writeParam(std::ostream& out, const std::complex<double>& v) { BinIoUtils::writeComplex(out, v); }

void readParam(std::istream& in, Device& d)
{
  // Two separate statements fix the reading order; as arguments of one call the two reads could be
  // evaluated in either order and swap type and id.
  const int32_t t = BinIoUtils::readInt32(in);
  const int32_t id = BinIoUtils::readInt32(in);
  d = Device(static_cast<DeviceType>(t), id);
}
void readParam(std::istream& in, int& v) { v = BinIoUtils::readInt32(in); }
// Reads the 4 saved bytes and widens them with their sign, so a saved -3 comes back as -3.
void readParam(std::istream& in, long& v) { v = BinIoUtils::readInt32(in); }
void readParam(std::istream& in, double& v) { v = BinIoUtils::readDouble(in); }
void readParam(std::istream& in, std::complex<double>& v) { v = BinIoUtils::readComplex(in); }

void printParam(std::ostream& out, const Device& d)
{
  out << " " << (d.first == DEVICE_CPU ? "CPU" : "GPU") << d.second;
}
void printParam(std::ostream& out, int v) { out << " " << v; }
void printParam(std::ostream& out, long v) { out << " " << v; }
// At a stream's default precision this shows six significant digits, so 0.123456789 prints as
// 0.123457; two different parameters can look alike in the gate list.
void printParam(std::ostream& out, double v) { out << " " << v; }
// The complex scalar kinds print only their input ids.
void printParam(std::ostream&, const std::complex<double>&) {}

template <typename T>
void registerKind()
{
  // The name is asked of an instance, so every registered kind needs a default constructor.
  T probe;
  Saveable::registerLoaderNoContext<T>(probe.getClassNameImpl());
}

} // namespace

template <typename T>
void GenericUnaryNode<T>::printGateListParameters(std::ostream& out) const
{
  Node::printGateListParameters(out);
  printParam(out, param);
}

template <typename T>
void GenericUnaryNode<T>::saveImpl(std::ostream& out) const
{
  // Checked before the base part is written, so a refused multiplier such as 3000000000 puts
  // nothing of this node into the stream.
  checkParam(param);
  Node::saveImpl(out);
  writeParam(out, param);
}

template <typename T>
void GenericUnaryNode<T>::loadImpl(std::istream& in)
{
  // The base part is read first; a short parameter leaves the node to be discarded.
  Node::loadImpl(in);
  // Read into a local first, so param changes only once the whole value has been read.
  T v{};
  readParam(in, v);
  param = v;
}

// The member bodies live in this source file, so other files can link only against the types
// instantiated here. A further parameter type needs a line here and its own writeParam, readParam
// and printParam.
template class GenericUnaryNode<Device>;
template class GenericUnaryNode<int>;
template class GenericUnaryNode<long>;
template class GenericUnaryNode<double>;
template class GenericUnaryNode<std::complex<double>>;

// Node::prepareForCircuitRun replaces the outputs with one empty slot, so a tile put in before
// that call is lost.
void InputCtxtNode::initOutput(std::shared_ptr<CTile> tile)
{
  auto& outs = getOutputTiles();
  outs.clear();
  outs.push_back(std::move(tile));
}

InputPtxtNode::InputPtxtNode(const uint64_t& id, const LeveledRawValues& values)
    : Node(id), rawValues(values)
{
  // Works on the node's own copy; the caller's values stay as they were.
  rawValues.compress();
}

// The tile is already in place through initOutput, so all that is left is to tell the consumers.
// Node::execute would fail here, as there is no operand 0 to bring.
void InputCtxtNode::execute() { setReady(); }

void InputPtxtNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  // A plain pointer that does not keep the context alive; the context has to outlive the node's
  // execution. The same holds for the other kinds that store it.
  he = &runner.getContext();
}

void InputPtxtNode::executeOp()
{
  Encoder enc = encoderOn(*he, *this);
  auto tile = std::make_shared<PTile>(*he);
  const int ci = rawValues.getChainIndex();
  // The values are encoded in the form they are held in, at the chain index stored with them; the
  // packed form is expanded first. An unknown type throws before the output slot is touched, so
  // the node does not become READY.
  switch (rawValues.getType()) {
  case RAW_VALUES_COMPLEX:
    enc.encode(*tile, rawValues.getComplexVals(), ci);
    break;
  case RAW_VALUES_REAL:
    enc.encode(*tile, rawValues.getDoubleVals(), ci);
    break;
  case RAW_VALUES_REAL_8DUP64:
    enc.encode(*tile, rawValues.unpack8dup64(), ci);
    break;
  default:
    throw std::runtime_error("Bad raw values type");
  }
  getOutputTiles().assign(1, tile);
}

void InputPtxtNode::execute()
{
  executeOp();
  setReady();
}

void InputPtxtNode::saveImpl(std::ostream& out) const
{
  Node::saveImpl(out);
  rawValues.save(out);
}

void InputPtxtNode::loadImpl(std::istream& in)
{
  Node::loadImpl(in);
  // Loaded into a local, so rawValues is replaced only after the load has succeeded.
  LeveledRawValues v;
  v.load(in);
  rawValues = v;
}

ExtractMTileNode::ExtractMTileNode(const uint64_t& id, int tensorId, int tileFlatIndex)
    : Node(id), tensorId(tensorId), tileFlatIndex(tileFlatIndex)
{
}

void ExtractMTileNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  he = &runner.getContext();
  // Not owned by the node: the circuit must keep its repository alive, and not exchange it, until
  // the node has run.
  repository = runner.getCircuit().getTensorRepository().get();
}

namespace {

// Whether the entry is complex, asked before extracting: real extraction refuses a
// complex entry.
bool isComplexEntry(const TensorRepository& repo, int tensorId)
{
  return repo.getEntry(tensorId).complexTensor.size() > 0;
}

std::vector<std::complex<double>> tileValues(const TensorRepository& repo, int tensorId, int tile)
{
  std::vector<std::complex<double>> res;
  if (isComplexEntry(repo, tensorId)) {
    repo.extractTileValues(res, tensorId, tile);
    return res;
  }
  std::vector<double> real;
  repo.extractTileValues(real, tensorId, tile);
  // Widens each real value with a zero imaginary part, 2.5 becoming (2.5, 0), so that callers
  // handle one element type for both kinds of entry.
  res.assign(real.begin(), real.end());
  return res;
}

} // namespace

void ExtractMTileNode::executeOp()
{
  // Builds a new tile from the repository at each execution; nothing is taken from operands, which
  // is why execute below skips the fetching done by Node::execute.
  auto tile = std::make_shared<MTile>(*he);
  tile->set(tileValues(*repository, tensorId, tileFlatIndex));
  getOutputTiles().assign(1, tile);
}

void ExtractMTileNode::execute()
{
  executeOp();
  setReady();
}

std::vector<double> ExtractMTileNode::getRawValues(const Circuit& circuit) const
{
  std::vector<double> res;
  const TensorRepository& repo = *circuit.getTensorRepository();
  // A complex entry yields an empty vector, not an error. Callers that must handle both kinds use
  // getRawValuesComplex.
  if (!isComplexEntry(repo, tensorId))
    repo.extractTileValues(res, tensorId, tileFlatIndex);
  return res;
}

std::vector<std::complex<double>> ExtractMTileNode::getRawValuesComplex(const Circuit& circuit) const
{
  return tileValues(*circuit.getTensorRepository(), tensorId, tileFlatIndex);
}

size_t ExtractMTileNode::getSignature(const Circuit& circuit, int chainIndex) const
{
  const TensorRepository& repo = *circuit.getTensorRepository();
  size_t hash;
  // Real entries are hashed as doubles and not through tileValues, which would widen them to
  // complex and hash a different sequence.
  if (isComplexEntry(repo, tensorId)) {
    std::vector<std::complex<double>> vals;
    repo.extractTileValues(vals, tensorId, tileFlatIndex);
    hash = LeveledRawValues::getSignature(vals);
  } else {
    std::vector<double> vals;
    repo.extractTileValues(vals, tensorId, tileFlatIndex);
    hash = LeveledRawValues::getSignature(vals);
  }
  // Mixes in the chain index, so that the signature depends on the level as well as on the values.
  // The cast is exact, since a double represents every 32-bit int.
  LeveledRawValues::updateHash(hash, static_cast<double>(chainIndex));
  return hash;
}

void ExtractMTileNode::printGateListParameters(std::ostream& out) const
{
  Node::printGateListParameters(out);
  out << " Tensor ID: " << tensorId << ", Tile flat index: " << tileFlatIndex;
}

void ExtractMTileNode::saveImpl(std::ostream& out) const
{
  Node::saveImpl(out);
  BinIoUtils::writeInt32(out, tensorId);
  BinIoUtils::writeInt32(out, tileFlatIndex);
}

void ExtractMTileNode::loadImpl(std::istream& in)
{
  Node::loadImpl(in);
  // The tensor id waits in a local until the tile index has been read too, so a failing second
  // read leaves both members as they were.
  const int32_t t = BinIoUtils::readInt32(in);
  tileFlatIndex = BinIoUtils::readInt32(in);
  tensorId = t;
}

EncodeNode::EncodeNode(const uint64_t& id, const uint64_t& inputId, int encodeChainIndex)
    : NonInputNode(id), encodeChainIndex(encodeChainIndex)
{
  addInputId(inputId);
}

void EncodeNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  he = &runner.getContext();
}

void EncodeNode::executeOp()
{
  auto& in = getInputTiles();
  always_assert(in.size() == 1);
  // Throws std::bad_cast when the operand is not an MTile. The operand is only read and the result
  // is a new PTile, so the in-place scheme of Node::execute does not fit this kind.
  const MTile& values = dynamic_cast<const MTile&>(*in[0]);
  Encoder enc = encoderOn(*he, *this);
  auto tile = std::make_shared<PTile>(*he);
  enc.encode(*tile, values.getMessage(), encodeChainIndex);
  getOutputTiles().assign(1, tile);
}

void EncodeNode::execute()
{
  always_assert(getInputs().size() == 1);
  Node& producer = *getInputs()[0];
  if (producer.getState() != NODE_READY)
    throw std::runtime_error("EncodeNode::execute - input node not ready.");
  // Shares the producer's tile without a copy, which is enough because encoding does not change
  // it.
  getInputTiles().assign(1, producer.getOutput());
  always_assert(getInputs().at(0)->getNumRemainingConsumers() > 0);
  // Moving changes the shared tile itself, so it is done only when no other consumer remains. With
  // two consumers left, the values are encoded from the device they are on.
  if (producer.getNumRemainingConsumers() == 1) {
    const Device& d = getAssignedWorker().value();
    getInputTiles()[0]->toDevice(d.first, d.second);
  }
  executeOp();
  // Dropping this reference first lets the tile be freed as soon as the producer, told on the next
  // line, clears its outputs.
  getInputTiles()[0] = nullptr;
  producer.reduceConsumer();
  setReady();
}

// Reads no tile and publishes none: the node exists for the order it imposes. It still has to
// lower each producer's count, or those producers would never release their outputs.
void BarrierNode::execute()
{
  getInputTiles().clear();
  // Goes by operand, not by distinct producer, so a node listed twice is reduced twice, matching
  // its two consumer entries.
  for (size_t i = 0; i < getInputIds().size(); ++i) {
    Node& producer = *getInputs().at(i);
    if (producer.getState() != NODE_READY)
      throw std::runtime_error("BarrierNode::execute - input node not ready.");
    producer.reduceConsumer();
  }
  setReady();
}

void SelectorNode::execute()
{
  // Shares one tile of a producer with several outputs, such as the two of BootstrapRealNode. For
  // those, outputIndex may be 0 or 1; 2 throws std::out_of_range, and so does -1, which turns into
  // a huge unsigned index.
  std::shared_ptr<Tile> tile = bringInputFromOutputsVector(outputIndex);
  getOutputTiles().assign(1, tile);
  setReady();
}

void EncodeNode::saveImpl(std::ostream& out) const
{
  Node::saveImpl(out);
  BinIoUtils::writeInt32(out, encodeChainIndex);
}

void EncodeNode::loadImpl(std::istream& in)
{
  Node::loadImpl(in);
  encodeChainIndex = BinIoUtils::readInt32(in);
}

// The operand's tile passes through unchanged and becomes the output.
void OutputNode::executeUnaryOp(CTile&) {}

void BootstrapNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  he = &runner.getContext();
}

void BootstrapNode::executeUnaryOp(CTile& tile)
{
  // A configuration of the node's own takes precedence and gets an evaluator built for this one
  // call; otherwise the tile bootstraps itself.
  if (bootstrapConfig) {
    BootstrapEvaluator evaluator(*he, *bootstrapConfig);
    evaluator.bootstrap(tile);
  } else {
    tile.bootstrap();
  }
}

// Replaces UnaryNode::executeOp, whose cast to CTile would refuse other tiles, so any kind of tile
// can be moved. Node::execute has first brought the operand to the assigned worker; the device in
// param then decides where the result ends up.
void ToDeviceNode::executeOp()
{
  auto& in = getInputTiles();
  always_assert(in.size() == 1);
  in[0]->toDevice(param.first, param.second);
}
// executeOp above does not come through here; the body exists because the base declares the
// function pure virtual.
void ToDeviceNode::executeUnaryOp(CTile&) { notImplemented("ToDeviceNode::executeUnaryOp"); }

void ToWorkerNode::prepareForCircuitRun(const Runner& r)
{
  Node::prepareForCircuitRun(r);
  runner = &r;
}

void ToWorkerNode::executeOp()
{
  auto& in = getInputTiles();
  always_assert(in.size() == 1);
  // A missing runner is treated like a runner without a communicator, so both end in the same
  // error instead of a null dereference.
  const WorkerCommunicator* comm = runner ? runner->getCommunicator() : nullptr;
  if (comm == nullptr)
    noCommunication();
  // The message is tagged with the low 32 bits of this node's id, so id 4294967303 gives tag 7.
  // FromWorkerNode::execute cuts senderNodeId in the same way; changing one side alone would leave
  // the receiver waiting for another tag.
  comm->sendTile(*in[0], static_cast<int>(static_cast<uint32_t>(getId())), param);
}
void ToWorkerNode::executeUnaryOp(CTile&) { notImplemented("ToWorkerNode::executeUnaryOp"); }

void FromWorkerNode::prepareForCircuitRun(const Runner& r)
{
  Node::prepareForCircuitRun(r);
  he = &r.getContext();
  runner = &r;
}

// Receiving happens in execute, because there is no operand tile for an executeOp to work on.
void FromWorkerNode::executeOp() { notImplemented("FromWorkerNode::executeOp"); }

void FromWorkerNode::execute()
{
  // With no operands to fetch, the phase ends at once, and the wait in recvTile falls after it in
  // the profile.
  getTimestamps().finishedFetchingPhase = nowNanos();
  const WorkerCommunicator* comm = runner ? runner->getCommunicator() : nullptr;
  if (comm == nullptr)
    noCommunication();
  std::shared_ptr<Tile> tile;
  comm->recvTile(*he, tile, static_cast<int>(static_cast<uint32_t>(senderNodeId)));
  getOutputTiles().assign(1, tile);
  setReady();
}

void FromWorkerNode::saveImpl(std::ostream& out) const
{
  Node::saveImpl(out);
  // Saved in full 64 bits; the cut to 32 bits applies to the message tag alone.
  BinIoUtils::writeUint64(out, senderNodeId);
}

void FromWorkerNode::loadImpl(std::istream& in)
{
  Node::loadImpl(in);
  senderNodeId = BinIoUtils::readUint64(in);
}

void BootstrapRealNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  he = &runner.getContext();
}

void BootstrapRealNode::executeOp()
{
  auto& out = getOutputTiles();
  // The tiles come from the output slots and not from the input slots: execute below puts both
  // operands there, and each is bootstrapped in place to become one of the two outputs.
  CTile& first = dynamic_cast<CTile&>(*out.at(0));
  CTile& second = dynamic_cast<CTile&>(*out.at(1));
  if (bootstrapConfig) {
    BootstrapEvaluator(*he, *bootstrapConfig).bootstrapReal(first, second);
  } else {
    // Without a configuration of its own the node bootstraps as the context is
    // configured, as BOOTSTRAP does.
    he->getBootstrapEvaluator().bootstrapReal(first, second);
  }
}

void BootstrapRealNode::execute()
{
  auto& out = getOutputTiles();
  // Arming leaves a single output slot, and this kind publishes two.
  out.resize(2);
  out[0] = bringExclusiveInputCopy(0);
  // Both operands are changed, so both are brought for exclusive use. If one non-persistent
  // producer with no other consumers feeds both, its count is 2: the first call gets a copy and
  // lowers it to 1, the second takes over the original, so the two outputs are never the same
  // tile. Each call also tells the producer, so no release step follows the computation.
  out[1] = bringExclusiveInputCopy(1);
  executeOp();
  setReady();
}

void SelectorNode::saveImpl(std::ostream& out) const
{
  Node::saveImpl(out);
  BinIoUtils::writeInt32(out, outputIndex);
}

void SelectorNode::loadImpl(std::istream& in)
{
  Node::loadImpl(in);
  outputIndex = BinIoUtils::readInt32(in);
}

// The four macros below are the possible shapes of an operation. In each the first ciphertext is
// changed in place, which is what Node::execute then publishes.
#define NORVANTA_CIRCUIT_EXECUTE_CIPHERTEXT(Kind, name)                                 \
  void Kind::executeBinaryOp(CTile& first, const CTile& second) { first.name(second); }
#define NORVANTA_CIRCUIT_EXECUTE_PLAINTEXT(Kind, name)                                  \
  void Kind::executeBinaryOp(CTile& first, const PTile& second) { first.name(second); }
// The one shape that passes param on, so a class used with it must have that member.
#define NORVANTA_CIRCUIT_EXECUTE_OFFSET(Kind, name)                                     \
  void Kind::executeUnaryOp(CTile& tile) { tile.name(param); }
#define NORVANTA_CIRCUIT_EXECUTE_NOTHING(Kind, name)                                    \
  void Kind::executeUnaryOp(CTile& tile) { tile.name(); }
// The row's argument word is pasted onto the macro name and so picks the shape: a row with OFFSET
// defines executeUnaryOp calling tile.name(param). A new argument word in the catalogue does not
// compile until a macro for it stands above.
#define NORVANTA_CIRCUIT_EXECUTE(name, gate, argument, node)                            \
  NORVANTA_CIRCUIT_EXECUTE_##argument(node, name)
NORVANTA_HE_CIPHERTEXT_OPERATIONS(NORVANTA_CIRCUIT_EXECUTE)
#undef NORVANTA_CIRCUIT_EXECUTE
#undef NORVANTA_CIRCUIT_EXECUTE_CIPHERTEXT
#undef NORVANTA_CIRCUIT_EXECUTE_PLAINTEXT
#undef NORVANTA_CIRCUIT_EXECUTE_OFFSET
#undef NORVANTA_CIRCUIT_EXECUTE_NOTHING

void SetCINode::executeUnaryOp(CTile& tile) { tile.setChainIndex(param); }
void AddScalarIntNode::executeUnaryOp(CTile& tile) { tile.addScalar(param); }
void AddScalarDoubleNode::executeUnaryOp(CTile& tile) { tile.addScalar(param); }
void AddScalarComplexNode::executeUnaryOp(CTile& tile) { tile.addScalar(param); }
void MultiplyScalarIntNode::executeUnaryOp(CTile& tile) { tile.multiplyScalar(param); }
void MultiplyScalarDoubleNode::executeUnaryOp(CTile& tile) { tile.multiplyScalar(param); }
void MultiplyScalarComplexNode::executeUnaryOp(CTile& tile) { tile.multiplyScalar(param); }
void MultiplyImaginaryUnitNode::executeUnaryOp(CTile& tile) { tile.multiplyImaginaryUnit(); }
void NullifyImaginaryPartNode::executeUnaryOp(CTile& tile) { tile.nullifyImaginaryPart(); }

namespace {

// The class of every gate of the catalogue that is not a ciphertext operation; those of
// the operations come from their rows (NORVANTA_HE_CIPHERTEXT_OPERATIONS).
#define NORVANTA_CIRCUIT_OTHER_NODE_CLASSES(X) \
  X(InputCtxtNode)                           \
  X(InputPtxtNode)                           \
  X(ExtractMTileNode)                        \
  X(EncodeNode)                              \
  X(BarrierNode)                             \
  X(OutputNode)                              \
  X(BootstrapNode)                           \
  X(ToDeviceNode)                            \
  X(ToWorkerNode)                            \
  X(FromWorkerNode)                          \
  X(SetCINode)                               \
  X(BootstrapRealNode)                       \
  X(AddScalarIntNode)                        \
  X(AddScalarDoubleNode)                     \
  X(AddScalarComplexNode)                    \
  X(MultiplyScalarIntNode)                   \
  X(MultiplyScalarDoubleNode)                \
  X(MultiplyScalarComplexNode)               \
  X(MultiplyImaginaryUnitNode)               \
  X(NullifyImaginaryPartNode)                \
  X(SelectorNode)
// Every class: X(Class) for each, through OPERATION(name, gate, argument, Class) for those
// of the operations.
#define NORVANTA_CIRCUIT_NODE_CLASSES(X, OPERATION)                                     \
  NORVANTA_CIRCUIT_OTHER_NODE_CLASSES(X)                                                \
  NORVANTA_HE_CIPHERTEXT_OPERATIONS(OPERATION)

// A class whose base computes on other operands than its row says would run the
// wrong computation; a gate without its class would not load.
template <typename T>
constexpr bool baseMatchesOperands()
{
  // For example, a gate taking a plaintext but built on BinaryCtxtNode would compile, then throw
  // std::bad_cast in a run when its second tile is cast to CTile. Gates with any other operands
  // must use neither binary base, since those assert two input tiles.
  switch (heop::row(T::KIND).operands) {
  case heop::TWO_CIPHERTEXTS:
    return std::is_base_of_v<BinaryCtxtNode, T>;
  case heop::CIPHERTEXT_AND_PLAINTEXT:
    return std::is_base_of_v<BinaryPtxtNode, T>;
  default:
    return !std::is_base_of_v<BinaryCtxtNode, T> && !std::is_base_of_v<BinaryPtxtNode, T>;
  }
}

struct KindClass
{
  NodeKind kind;
  const char* name;
};

// One entry per class, with the name taken from the class's own spelling, so renaming a class
// changes the string as well.
constexpr KindClass KIND_CLASSES[] = {
#define NORVANTA_CIRCUIT_KIND_CLASS(T) KindClass{T::KIND, #T},
#define NORVANTA_CIRCUIT_OPERATION_KIND_CLASS(name, gate, argument, T) NORVANTA_CIRCUIT_KIND_CLASS(T)
    NORVANTA_CIRCUIT_NODE_CLASSES(NORVANTA_CIRCUIT_KIND_CLASS, NORVANTA_CIRCUIT_OPERATION_KIND_CLASS)
#undef NORVANTA_CIRCUIT_OPERATION_KIND_CLASS
#undef NORVANTA_CIRCUIT_KIND_CLASS
};

// The class names in the catalogue's order; empty when a gate has no class or two.
constexpr std::array<const char*, heop::GATE_COUNT> classNamesByGate()
{
  std::array<const char*, heop::GATE_COUNT> names{};
  // Equal counts together with the duplicate test below prove that no gate is left out. With three
  // gates and classes for 0, 1 and 1 the counts agree, but the second 1 finds its slot filled and
  // the result is empty.
  if (std::size(KIND_CLASSES) != size_t(heop::GATE_COUNT))
    return {};
  for (const KindClass& c : KIND_CLASSES) {
    const int g = static_cast<int>(c.kind);
    if (names[g] != nullptr)
      return {};
    names[g] = c.name;
  }
  return names;
}

constexpr std::array<const char*, heop::GATE_COUNT> CLASS_NAMES = classNamesByGate();

// Looking at entry 0 is enough: a failed check returns all null pointers, a successful one fills
// every entry.
static_assert(CLASS_NAMES[0] != nullptr, "every gate of the catalogue has one node class");
#define NORVANTA_CIRCUIT_CHECK_BASE(T)                                                 \
  static_assert(baseMatchesOperands<T>(), #T " computes on other operands than its gate takes");
#define NORVANTA_CIRCUIT_OPERATION_CHECK_BASE(name, gate, argument, T) NORVANTA_CIRCUIT_CHECK_BASE(T)
// Expands to one assertion per class, so a mismatch stops the build with the name of the class.
NORVANTA_CIRCUIT_NODE_CLASSES(NORVANTA_CIRCUIT_CHECK_BASE, NORVANTA_CIRCUIT_OPERATION_CHECK_BASE)
#undef NORVANTA_CIRCUIT_OPERATION_CHECK_BASE
#undef NORVANTA_CIRCUIT_CHECK_BASE

} // namespace

const std::vector<std::string>& getNodeKindClassNames()
{
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. A name's index is the number of its gate. The assertion on CLASS_NAMES matters here,
  // because a std::string must not be made from a null pointer.
  static const std::vector<std::string> names(CLASS_NAMES.begin(), CLASS_NAMES.end());
  return names;
}

namespace {

bool registerAllKinds()
{
#define NORVANTA_CIRCUIT_REGISTER(T) registerKind<T>();
#define NORVANTA_CIRCUIT_OPERATION_REGISTER(name, gate, argument, T) NORVANTA_CIRCUIT_REGISTER(T)
  // Uses the same class list as the compile-time checks, so a class added there is checked and
  // made loadable in one step.
  NORVANTA_CIRCUIT_NODE_CLASSES(NORVANTA_CIRCUIT_REGISTER, NORVANTA_CIRCUIT_OPERATION_REGISTER)
#undef NORVANTA_CIRCUIT_OPERATION_REGISTER
#undef NORVANTA_CIRCUIT_REGISTER
  Node::Timestamps::startTime = Node::nowNanos();
  return true;
}

// Initialising this constant is what runs the registration, during static initialisation; its
// value serves no other purpose. Code that loads nodes from another file's static initialiser may
// run earlier and find no kinds, as the order between source files is not fixed.
const bool kindsRegistered = registerAllKinds();

#undef NORVANTA_CIRCUIT_NODE_CLASSES
#undef NORVANTA_CIRCUIT_OTHER_NODE_CLASSES

} // namespace

} // namespace circuit
} // namespace norvanta
