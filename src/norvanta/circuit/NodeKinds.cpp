#include "norvanta/circuit/NodeKinds.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/utils/BinIoUtils.h"

#include <limits>
#include <ostream>
#include <stdexcept>

namespace norvanta {
namespace circuit {

namespace {

[[noreturn]] void notImplemented(const char* what)
{
  throw std::runtime_error(std::string(what) + " not implemented");
}

void writeParam(std::ostream& out, const Device& d)
{
  BinIoUtils::writeInt32(out, d.first);
  BinIoUtils::writeInt32(out, d.second);
}
void writeParam(std::ostream& out, int v) { BinIoUtils::writeInt32(out, v); }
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
void writeParam(std::ostream& out, long v) { BinIoUtils::writeInt32(out, static_cast<int32_t>(v)); }
void writeParam(std::ostream& out, double v) { BinIoUtils::writeDouble(out, v); }
void writeParam(std::ostream& out, const std::complex<double>& v) { BinIoUtils::writeComplex(out, v); }

void readParam(std::istream& in, Device& d)
{
  const int32_t t = BinIoUtils::readInt32(in);
  const int32_t id = BinIoUtils::readInt32(in);
  d = Device(static_cast<DeviceType>(t), id);
}
void readParam(std::istream& in, int& v) { v = BinIoUtils::readInt32(in); }
void readParam(std::istream& in, long& v) { v = BinIoUtils::readInt32(in); }
void readParam(std::istream& in, double& v) { v = BinIoUtils::readDouble(in); }
void readParam(std::istream& in, std::complex<double>& v) { v = BinIoUtils::readComplex(in); }

void printParam(std::ostream& out, const Device& d)
{
  out << " " << (d.first == DEVICE_CPU ? "CPU" : "GPU") << d.second;
}
void printParam(std::ostream& out, int v) { out << " " << v; }
void printParam(std::ostream& out, long v) { out << " " << v; }
void printParam(std::ostream& out, double v) { out << " " << v; }
// The complex scalar kinds print only their input ids.
void printParam(std::ostream&, const std::complex<double>&) {}

template <typename T>
void registerKind()
{
  T probe;
  Saveable::internalRegisterSaveableNoContext(
      probe.getClassNameImpl(), [](const SaveableHeader& header, std::istream& in) {
        auto node = std::make_shared<T>();
        node->loadAfterLoadingHeader(in, header);
        return std::static_pointer_cast<Saveable>(node);
      });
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
  checkParam(param);
  Node::saveImpl(out);
  writeParam(out, param);
}

template <typename T>
void GenericUnaryNode<T>::loadImpl(std::istream& in)
{
  // The base part is read first; a short parameter leaves the node to be discarded.
  Node::loadImpl(in);
  T v{};
  readParam(in, v);
  param = v;
}

template class GenericUnaryNode<Device>;
template class GenericUnaryNode<int>;
template class GenericUnaryNode<long>;
template class GenericUnaryNode<double>;
template class GenericUnaryNode<std::complex<double>>;

void InputCtxtNode::initOutput(std::shared_ptr<CTile> tile)
{
  auto& outs = getOutputTiles();
  outs.clear();
  outs.push_back(std::move(tile));
}

InputPtxtNode::InputPtxtNode(const uint64_t& id, const LeveledRawValues& values)
    : Node(id), rawValues(values)
{
  rawValues.compress();
}

void InputPtxtNode::executeOp() { notImplemented("executeOp"); }

void InputPtxtNode::saveImpl(std::ostream& out) const
{
  Node::saveImpl(out);
  rawValues.save(out);
}

void InputPtxtNode::loadImpl(std::istream& in)
{
  Node::loadImpl(in);
  LeveledRawValues v;
  v.load(in);
  rawValues = v;
}

ExtractMTileNode::ExtractMTileNode(const uint64_t& id, int tensorId, int tileFlatIndex)
    : Node(id), tensorId(tensorId), tileFlatIndex(tileFlatIndex)
{
}

void ExtractMTileNode::executeOp() { notImplemented("executeOp"); }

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
  const int32_t t = BinIoUtils::readInt32(in);
  tileFlatIndex = BinIoUtils::readInt32(in);
  tensorId = t;
}

EncodeNode::EncodeNode(const uint64_t& id, const uint64_t& inputId, int encodeChainIndex)
    : NonInputNode(id), encodeChainIndex(encodeChainIndex)
{
  addInputId(inputId);
}

void EncodeNode::executeOp() { notImplemented("executeOp"); }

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

void OutputNode::executeUnaryOp(CTile&) {}

void BootstrapNode::executeUnaryOp(CTile&) { notImplemented("executeOp"); }

void ToDeviceNode::executeOp() { notImplemented("executeOp"); }
void ToDeviceNode::executeUnaryOp(CTile&) { notImplemented("ToDeviceNode::executeUnaryOp"); }
void ToWorkerNode::executeOp() { notImplemented("executeOp"); }
void ToWorkerNode::executeUnaryOp(CTile&) { notImplemented("ToWorkerNode::executeUnaryOp"); }

void FromWorkerNode::executeOp() { notImplemented("executeOp"); }

void FromWorkerNode::saveImpl(std::ostream& out) const
{
  Node::saveImpl(out);
  BinIoUtils::writeUint64(out, senderNodeId);
}

void FromWorkerNode::loadImpl(std::istream& in)
{
  Node::loadImpl(in);
  senderNodeId = BinIoUtils::readUint64(in);
}

void BootstrapRealNode::executeOp() { notImplemented("executeOp"); }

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

void SubNode::executeBinaryOp(CTile& first, const CTile& second) { first.sub(second); }
void SubRawNode::executeBinaryOp(CTile& first, const CTile& second) { first.subRaw(second); }
void AddNode::executeBinaryOp(CTile& first, const CTile& second) { first.add(second); }
void AddRawNode::executeBinaryOp(CTile& first, const CTile& second) { first.addRaw(second); }
void MulNode::executeBinaryOp(CTile& first, const CTile& second) { first.multiply(second); }
void MulRawNode::executeBinaryOp(CTile& first, const CTile& second) { first.multiplyRaw(second); }
void SubPlainNode::executeBinaryOp(CTile& first, const PTile& second) { first.subPlain(second); }
void SubPlainRawNode::executeBinaryOp(CTile& first, const PTile& second) { first.subPlainRaw(second); }
void AddPlainNode::executeBinaryOp(CTile& first, const PTile& second) { first.addPlain(second); }
void AddPlainRawNode::executeBinaryOp(CTile& first, const PTile& second) { first.addPlainRaw(second); }
void MulPlainNode::executeBinaryOp(CTile& first, const PTile& second) { first.multiplyPlain(second); }
void MulPlainRawNode::executeBinaryOp(CTile& first, const PTile& second) { first.multiplyPlainRaw(second); }
void SquareNode::executeUnaryOp(CTile& tile) { tile.square(); }
void SquareRawNode::executeUnaryOp(CTile& tile) { tile.squareRaw(); }
void RelinNode::executeUnaryOp(CTile& tile) { tile.relinearize(); }
void RescNode::executeUnaryOp(CTile& tile) { tile.rescale(); }
void RescRawNode::executeUnaryOp(CTile& tile) { tile.rescaleRaw(); }
void NegNode::executeUnaryOp(CTile& tile) { tile.negate(); }
void ConjNode::executeUnaryOp(CTile& tile) { tile.conjugate(); }
void ConjRawNode::executeUnaryOp(CTile& tile) { tile.conjugateRaw(); }
void SetCINode::executeUnaryOp(CTile& tile) { tile.setChainIndex(param); }
void RotateNode::executeUnaryOp(CTile& tile) { tile.rotate(param); }
void AddScalarIntNode::executeUnaryOp(CTile& tile) { tile.addScalar(param); }
void AddScalarDoubleNode::executeUnaryOp(CTile& tile) { tile.addScalar(param); }
void AddScalarComplexNode::executeUnaryOp(CTile& tile) { tile.addScalar(param); }
void MultiplyScalarIntNode::executeUnaryOp(CTile& tile) { tile.multiplyScalar(param); }
void MultiplyScalarDoubleNode::executeUnaryOp(CTile& tile) { tile.multiplyScalar(param); }
void MultiplyScalarComplexNode::executeUnaryOp(CTile& tile) { tile.multiplyScalar(param); }
void MultiplyImaginaryUnitNode::executeUnaryOp(CTile& tile) { tile.multiplyImaginaryUnit(); }
void NullifyImaginaryPartNode::executeUnaryOp(CTile& tile) { tile.nullifyImaginaryPart(); }

const std::vector<std::string>& getNodeKindClassNames()
{
  static const std::vector<std::string> names{
      "InputCtxtNode",
      "InputPtxtNode",
      "ExtractMTileNode",
      "EncodeNode",
      "BarrierNode",
      "SubNode",
      "SubRawNode",
      "AddNode",
      "AddRawNode",
      "MulNode",
      "MulRawNode",
      "SubPlainNode",
      "SubPlainRawNode",
      "AddPlainNode",
      "AddPlainRawNode",
      "MulPlainNode",
      "MulPlainRawNode",
      "OutputNode",
      "SquareNode",
      "SquareRawNode",
      "RelinNode",
      "RescNode",
      "RescRawNode",
      "NegNode",
      "ConjNode",
      "ConjRawNode",
      "BootstrapNode",
      "ToDeviceNode",
      "ToWorkerNode",
      "FromWorkerNode",
      "SetCINode",
      "BootstrapRealNode",
      "RotateNode",
      "AddScalarIntNode",
      "AddScalarDoubleNode",
      "AddScalarComplexNode",
      "MultiplyScalarIntNode",
      "MultiplyScalarDoubleNode",
      "MultiplyScalarComplexNode",
      "MultiplyImaginaryUnitNode",
      "NullifyImaginaryPartNode",
      "SelectorNode"};
  return names;
}

namespace {

bool registerAllKinds()
{
  registerKind<InputCtxtNode>();
  registerKind<InputPtxtNode>();
  registerKind<ExtractMTileNode>();
  registerKind<EncodeNode>();
  registerKind<BarrierNode>();
  registerKind<SubNode>();
  registerKind<SubRawNode>();
  registerKind<AddNode>();
  registerKind<AddRawNode>();
  registerKind<MulNode>();
  registerKind<MulRawNode>();
  registerKind<SubPlainNode>();
  registerKind<SubPlainRawNode>();
  registerKind<AddPlainNode>();
  registerKind<AddPlainRawNode>();
  registerKind<MulPlainNode>();
  registerKind<MulPlainRawNode>();
  registerKind<OutputNode>();
  registerKind<SquareNode>();
  registerKind<SquareRawNode>();
  registerKind<RelinNode>();
  registerKind<RescNode>();
  registerKind<RescRawNode>();
  registerKind<NegNode>();
  registerKind<ConjNode>();
  registerKind<ConjRawNode>();
  registerKind<BootstrapNode>();
  registerKind<ToDeviceNode>();
  registerKind<ToWorkerNode>();
  registerKind<FromWorkerNode>();
  registerKind<SetCINode>();
  registerKind<BootstrapRealNode>();
  registerKind<RotateNode>();
  registerKind<AddScalarIntNode>();
  registerKind<AddScalarDoubleNode>();
  registerKind<AddScalarComplexNode>();
  registerKind<MultiplyScalarIntNode>();
  registerKind<MultiplyScalarDoubleNode>();
  registerKind<MultiplyScalarComplexNode>();
  registerKind<MultiplyImaginaryUnitNode>();
  registerKind<NullifyImaginaryPartNode>();
  registerKind<SelectorNode>();
  Node::Timestamps::startTime = Node::nowNanos();
  return true;
}

const bool kindsRegistered = registerAllKinds();

} // namespace

} // namespace circuit
} // namespace norvanta
