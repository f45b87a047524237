#pragma once

#include "norvanta/circuit/LeveledRawValues.h"
#include "norvanta/circuit/Node.h"
#include "norvanta/hebase/BootstrapConfig.h"

#include <complex>
#include <memory>
#include <optional>

namespace norvanta {

class HeContext;

namespace circuit {

class TensorRepository;
class Circuit;

/// A unary node with one parameter of type T (Device, int, long, double or
/// std::complex<double>). The parameter is saved after the base part and printed
/// in the gate list as the kind requires.
template <typename T>
class GenericUnaryNode : public UnaryNode
{
public:
  using UnaryNode::UnaryNode;
  T param{};

  void printGateListParameters(std::ostream& out) const override;

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

extern template class GenericUnaryNode<Device>;
extern template class GenericUnaryNode<int>;
extern template class GenericUnaryNode<long>;
extern template class GenericUnaryNode<double>;
extern template class GenericUnaryNode<std::complex<double>>;

using DeviceUnaryNode = GenericUnaryNode<Device>;
using IntUnaryNode = GenericUnaryNode<int>;
using LongUnaryNode = GenericUnaryNode<long>;
using DoubleUnaryNode = GenericUnaryNode<double>;
using ComplexUnaryNode = GenericUnaryNode<std::complex<double>>;

/// Non-polymorphic second base of the bootstrap kinds. The configuration is kept by
/// clone but not saved: a loaded bootstrap node bootstraps as its context does.
class BaseBootstrapNode
{
public:
  std::optional<BootstrapConfig> bootstrapConfig;

protected:
  /// The context of the current run; set when a run is prepared.
  const HeContext* he = nullptr;
};

// Declares the kind's row of the catalogue (its gate), its class name and its clone;
// the gate-list name, the input type and the commutativity come from the row. Each
// kind is a final class.
#define NORVANTA_CIRCUIT_NODE_NAMES(Kind, Gate)                                        \
  static constexpr NodeKind KIND = NodeKind::Gate;                                     \
  std::string getClassNameImpl() const override { return #Kind; }                    \
  std::optional<NodeKind> getKind() const override { return KIND; }                  \
  const char* getGateListName() const override { return heop::gateName(KIND); }      \
  NodeInputType getNodeInputType() const override                                    \
  {                                                                                    \
    return inputTypeOf(heop::row(KIND).operands);                                      \
  }                                                                                    \
  bool isCommutative() const override                                                \
  {                                                                                    \
    return heop::row(KIND).order == heop::COMMUTATIVE;                                 \
  }                                                                                    \
  std::shared_ptr<Node> clone() const override { return std::make_shared<Kind>(*this); }

#define NORVANTA_CIRCUIT_BINARY_KIND(Kind, Base, Gate, Second)                         \
  class Kind final : public Base                                                       \
  {                                                                                    \
  public:                                                                              \
    using Base::Base;                                                                  \
    NORVANTA_CIRCUIT_NODE_NAMES(Kind, Gate)                                            \
    void executeBinaryOp(CTile& first, const Second& second) override;                 \
  };

#define NORVANTA_CIRCUIT_UNARY_KIND(Kind, Base, Gate)                                  \
  class Kind final : public Base                                                       \
  {                                                                                    \
  public:                                                                              \
    using Base::Base;                                                                  \
    NORVANTA_CIRCUIT_NODE_NAMES(Kind, Gate)                                            \
    void executeUnaryOp(CTile& tile) override;                                         \
  };

/// "READ": an input ciphertext; the runner gives it its tile with initOutput.
class InputCtxtNode final : public Node
{
public:
  using Node::Node;
  NORVANTA_CIRCUIT_NODE_NAMES(InputCtxtNode, READ)
  /// Does nothing: the tile arrives through initOutput.
  void executeOp() override {}
  /// Becomes READY with the tile given by initOutput.
  void execute() override;
  /// Makes `tile` the node's only output.
  void initOutput(std::shared_ptr<CTile> tile);
};

/// "SET": plain values encoded when the node runs.
class InputPtxtNode final : public Node
{
public:
  InputPtxtNode() = default;
  /// Keeps its own copy of the values and compresses it at once.
  /// @throws as LeveledRawValues::compress.
  InputPtxtNode(const uint64_t& id, const LeveledRawValues& rawValues);
  NORVANTA_CIRCUIT_NODE_NAMES(InputPtxtNode, SET)
  void prepareForCircuitRun(const Runner& runner) override;
  /// Encodes the raw values at their chain index on the assigned worker's device.
  /// @throws std::runtime_error "Bad raw values type"; std::bad_optional_access
  ///         without an assigned worker.
  void executeOp() override;
  /// executeOp, then READY.
  void execute() override;
  LeveledRawValues rawValues;

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  const HeContext* he = nullptr;
};

/// "EXTRACT_MTILE": the raw values of one tile of a tensor of the repository.
class ExtractMTileNode final : public Node
{
public:
  ExtractMTileNode() = default;
  ExtractMTileNode(const uint64_t& id, int tensorId, int tileFlatIndex);
  NORVANTA_CIRCUIT_NODE_NAMES(ExtractMTileNode, EXTRACT_MTILE)
  void prepareForCircuitRun(const Runner& runner) override;
  /// Outputs an MTile of the tile's values (real entries with imaginary part 0).
  /// @throws the repository's errors for an unknown tensor or tile.
  void executeOp() override;
  /// executeOp, then READY.
  void execute() override;
  /// The tile's real values (empty for a complex entry).
  std::vector<double> getRawValues(const Circuit& circuit) const;
  /// The tile's values as complex numbers, of a real or a complex entry.
  std::vector<std::complex<double>> getRawValuesComplex(const Circuit& circuit) const;
  /// A hash of the tile's values in their stored form and of the chain index.
  size_t getSignature(const Circuit& circuit, int chainIndex) const;
  void printGateListParameters(std::ostream& out) const override;
  int32_t tensorId = 0;
  int32_t tileFlatIndex = 0;

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  const HeContext* he = nullptr;
  const TensorRepository* repository = nullptr;
};

/// "ENCODE": encodes the raw values of its one input at a chain index.
class EncodeNode final : public NonInputNode
{
public:
  EncodeNode() = default;
  EncodeNode(const uint64_t& id, const uint64_t& inputId, int encodeChainIndex);
  NORVANTA_CIRCUIT_NODE_NAMES(EncodeNode, ENCODE)
  void prepareForCircuitRun(const Runner& runner) override;
  /// Encodes the MTile input at encodeChainIndex on the assigned worker's device.
  /// @throws assert_error "inputs.size() == 1"; std::bad_cast for another tile kind.
  void executeOp() override;
  /// Shares the producer's MTile (moving it only when this is its last consumer),
  /// encodes it, releases the producer and becomes READY.
  /// @throws std::runtime_error "EncodeNode::execute - input node not ready.".
  void execute() override;
  int32_t encodeChainIndex = 0;

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  const HeContext* he = nullptr;
};

/// "BARRIER": any number of inputs, no computation.
class BarrierNode final : public NonInputNode
{
public:
  using NonInputNode::NonInputNode;
  NORVANTA_CIRCUIT_NODE_NAMES(BarrierNode, BARRIER)
  void executeOp() override {}
  /// Releases every producer and becomes READY without an output tile.
  /// @throws std::runtime_error "BarrierNode::execute - input node not ready.".
  void execute() override;
};

// The node classes of the ciphertext operations, one per row of
// NORVANTA_HE_CIPHERTEXT_OPERATIONS (hebase/HeOperations.h): each runs its operation on
// its tile, with the other operand, or the offset it holds as its parameter.
#define NORVANTA_CIRCUIT_OPERATION_KIND_CIPHERTEXT(Kind, Gate)                         \
  NORVANTA_CIRCUIT_BINARY_KIND(Kind, BinaryCtxtNode, Gate, CTile)
#define NORVANTA_CIRCUIT_OPERATION_KIND_PLAINTEXT(Kind, Gate)                          \
  NORVANTA_CIRCUIT_BINARY_KIND(Kind, BinaryPtxtNode, Gate, PTile)
#define NORVANTA_CIRCUIT_OPERATION_KIND_OFFSET(Kind, Gate)                             \
  NORVANTA_CIRCUIT_UNARY_KIND(Kind, IntUnaryNode, Gate)
#define NORVANTA_CIRCUIT_OPERATION_KIND_NOTHING(Kind, Gate)                            \
  NORVANTA_CIRCUIT_UNARY_KIND(Kind, UnaryNode, Gate)
#define NORVANTA_CIRCUIT_OPERATION_KIND(name, gate, argument, node)                    \
  NORVANTA_CIRCUIT_OPERATION_KIND_##argument(node, gate)
NORVANTA_HE_CIPHERTEXT_OPERATIONS(NORVANTA_CIRCUIT_OPERATION_KIND)
#undef NORVANTA_CIRCUIT_OPERATION_KIND
#undef NORVANTA_CIRCUIT_OPERATION_KIND_CIPHERTEXT
#undef NORVANTA_CIRCUIT_OPERATION_KIND_PLAINTEXT
#undef NORVANTA_CIRCUIT_OPERATION_KIND_OFFSET
#undef NORVANTA_CIRCUIT_OPERATION_KIND_NOTHING
NORVANTA_CIRCUIT_UNARY_KIND(OutputNode, UnaryNode, OUTPUT)

/// "BOOTSTRAP": refreshes one ciphertext.
class BootstrapNode final : public UnaryNode, public BaseBootstrapNode
{
public:
  using UnaryNode::UnaryNode;
  NORVANTA_CIRCUIT_NODE_NAMES(BootstrapNode, BOOTSTRAP)
  void prepareForCircuitRun(const Runner& runner) override;
  /// With a configuration through a bootstrap evaluator of it, else CTile::bootstrap.
  void executeUnaryOp(CTile& tile) override;
};

/// "TO_DEVICE": moves its tile to the device `param`.
class ToDeviceNode final : public DeviceUnaryNode
{
public:
  using DeviceUnaryNode::DeviceUnaryNode;
  NORVANTA_CIRCUIT_NODE_NAMES(ToDeviceNode, TO_DEVICE)
  void executeOp() override;
  /// Never reached: the work is done in executeOp.
  void executeUnaryOp(CTile& tile) override;
};

/// "TO_WORKER": sends its tile to the worker of device `param`.
class ToWorkerNode final : public DeviceUnaryNode
{
public:
  using DeviceUnaryNode::DeviceUnaryNode;
  NORVANTA_CIRCUIT_NODE_NAMES(ToWorkerNode, TO_WORKER)
  void prepareForCircuitRun(const Runner& runner) override;
  /// Sends the tile to the worker `param` through the runner's communicator.
  /// @throws std::runtime_error "Multi-process communication currently not
  ///         supported" (also without a communicator).
  void executeOp() override;
  /// Never reached: the work is done in executeOp.
  void executeUnaryOp(CTile& tile) override;

private:
  const Runner* runner = nullptr;
};

/// "FROM_WORKER": receives the tile that the ToWorkerNode senderNodeId sends.
class FromWorkerNode final : public Node
{
public:
  using Node::Node;
  NORVANTA_CIRCUIT_NODE_NAMES(FromWorkerNode, FROM_WORKER)
  void prepareForCircuitRun(const Runner& runner) override;
  /// @throws std::runtime_error "FromWorkerNode::executeOp not implemented".
  void executeOp() override;
  /// Receives the tile of senderNodeId through the runner's communicator.
  /// @throws std::runtime_error "Multi-process communication currently not
  ///         supported" (also without a communicator).
  void execute() override;
  uint64_t senderNodeId = 0;

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  const HeContext* he = nullptr;
  const Runner* runner = nullptr;
};

NORVANTA_CIRCUIT_UNARY_KIND(SetCINode, IntUnaryNode, SET_CI)

/// "BOOTSTRAPREAL": two ciphertexts holding real values bootstrapped together.
class BootstrapRealNode final : public Node, public BaseBootstrapNode
{
public:
  using Node::Node;
  NORVANTA_CIRCUIT_NODE_NAMES(BootstrapRealNode, BOOTSTRAPREAL)
  void prepareForCircuitRun(const Runner& runner) override;
  /// Bootstraps both outputs together, with the configuration or, without one, as
  /// the context is configured.
  void executeOp() override;
  /// Brings both operands exclusively into the two outputs, bootstraps, READY.
  void execute() override;
};

NORVANTA_CIRCUIT_UNARY_KIND(AddScalarIntNode, IntUnaryNode, ADD_SCALAR_INT)
NORVANTA_CIRCUIT_UNARY_KIND(AddScalarDoubleNode, DoubleUnaryNode, ADD_SCALAR_DOUBLE)
NORVANTA_CIRCUIT_UNARY_KIND(AddScalarComplexNode, ComplexUnaryNode,
                            ADD_SCALAR_COMPLEX)
/// Holds a 64-bit multiplier; the saved form keeps 4 bytes, so saving refuses a
/// multiplier outside the int32 range rather than changing it.
NORVANTA_CIRCUIT_UNARY_KIND(MultiplyScalarIntNode, LongUnaryNode, MUL_SCALAR_INT)
NORVANTA_CIRCUIT_UNARY_KIND(MultiplyScalarDoubleNode, DoubleUnaryNode,
                            MUL_SCALAR_DOUBLE)
NORVANTA_CIRCUIT_UNARY_KIND(MultiplyScalarComplexNode, ComplexUnaryNode,
                            MUL_SCALAR_COMPLEX)
NORVANTA_CIRCUIT_UNARY_KIND(MultiplyImaginaryUnitNode, UnaryNode, MUL_IMAGINARY_UNIT)
NORVANTA_CIRCUIT_UNARY_KIND(NullifyImaginaryPartNode, UnaryNode, NULLIFY_IMAGINARY_PART)

/// "SELECTOR": passes on one of its input node's outputs.
class SelectorNode final : public Node
{
public:
  using Node::Node;
  NORVANTA_CIRCUIT_NODE_NAMES(SelectorNode, SELECTOR)
  void executeOp() override {}
  /// Passes on output outputIndex of its producer.
  /// @throws as Node::bringInputFromOutputsVector (std::out_of_range for the index).
  void execute() override;
  int32_t outputIndex = 0;

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

#undef NORVANTA_CIRCUIT_BINARY_KIND
#undef NORVANTA_CIRCUIT_UNARY_KIND
#undef NORVANTA_CIRCUIT_NODE_NAMES

/// The class names of the node kinds, one per gate, in the catalogue's order.
const std::vector<std::string>& getNodeKindClassNames();

} // namespace circuit
} // namespace norvanta
