/*
 * Records homomorphic operations as circuit nodes while only ids, chain index and device change on
 * the ciphertext. The gate methods are generated from an operation table and go through record to
 * binaryOp, unaryOp or unaryOpWithParam; the scalar, device and chain index methods call the unary
 * helpers directly. These build the node with newNode, complete it and log it in the shared
 * CircuitContext. Operand checks run before newNode, since that is where the ciphertext takes its
 * new id. Loading starts a fresh input node instead.
 */
#include "norvanta/circuit/recording/CircuitCiphertext.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/circuit/recording/CircuitPlaintext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"

#include <stdexcept>

namespace norvanta {

namespace {

// The most values a loaded ciphertext may carry.
constexpr int MAX_LOADED_VALUES = 100000;

} // namespace

// Each public operation opens a timing section named after it; the names are
// built once, so recording an operation allocates nothing for its section.
#define NORVANTA_CIRCUIT_SECTION(name)                                                  \
  static const std::string sectionName_("CircuitCiphertext::" name);                   \
  NorvantaTimer::ScopedPush section_(sectionName_)

CircuitCiphertext::CircuitCiphertext(const CircuitContext& he)
    : TrackingCiphertext(he), context(he)
{
}

CircuitCiphertext::~CircuitCiphertext() = default;

uint64_t& CircuitCiphertext::setNewId()
{
  // Overwrites the old id, so a caller that needs it as an input must have read it before.
  id = context.allocateNodeId();
  return id;
}

int64_t CircuitCiphertext::getEstimatedMemoryUsageBytes() const
{
  // Counts elements only, 16 bytes for each complex value: 3 values give 48, an empty ciphertext
  // 0. sizeof does not evaluate values[0], so an empty vector is fine.
  return static_cast<int64_t>(values.size() * sizeof(values[0]));
}

std::shared_ptr<AbstractCiphertext> CircuitCiphertext::doClone() const
{
  NORVANTA_CIRCUIT_SECTION("doClone");
  return std::make_shared<CircuitCiphertext>(*this);
}

std::streamoff CircuitCiphertext::save(std::ostream& out) const
{
  NORVANTA_CIRCUIT_SECTION("save");
  std::streampos start = out.tellp();
  // The base part goes first because load reads the chain index before the values.
  TrackingCiphertext::save(out);
  BinIoUtils::writeComplexVector(out, values);
  return out.tellp() - start;
}

std::streamoff CircuitCiphertext::load(std::istream& in)
{
  NORVANTA_CIRCUIT_SECTION("load");
  std::streampos start = in.tellg();
  // Both parts are read into locals first, so a short or oversized stream throws while the
  // ciphertext still has its old state.
  int32_t loadedChainIndex = readChainIndex(in);
  std::vector<std::complex<double>> loaded = BinIoUtils::readComplexVector(in, MAX_LOADED_VALUES);
  commitLoadedChainIndex(loadedChainIndex);
  values = std::move(loaded);
  setNewId();
  // Logged last, because the context receives the ciphertext itself and must see the loaded values
  // under the new id.
  context.logInputNode(*this);
  return in.tellg() - start;
}

// ------------------------------------------------------------- recording

const CircuitCiphertext& CircuitCiphertext::operand(const AbstractCiphertext& other) const
{
  const auto& o = dynamic_cast<const CircuitCiphertext&>(other);
  // Contexts are compared by address: a node's inputs are bare ids, which mean something only
  // within the circuit that issued them.
  if (&o.context != &context)
    throw std::invalid_argument("CircuitCiphertext: the other ciphertext belongs to another "
                                "CircuitContext; ciphertexts of different contexts cannot be "
                                "combined");
  return o;
}

const CircuitPlaintext& CircuitCiphertext::operand(const AbstractPlaintext& other) const
{
  const auto& o = dynamic_cast<const CircuitPlaintext&>(other);
  if (&o.getCircuitContext() != &context)
    throw std::invalid_argument("CircuitCiphertext: the plaintext belongs to another "
                                "CircuitContext than the ciphertext");
  return o;
}

// Builds the node for this ciphertext's next state and moves the ciphertext onto it. previousId is
// taken by value, so callers can pass the id member even though setNewId overwrites it. The caller
// still has to add further inputs or a parameter and log the node.
template <typename Kind>
std::shared_ptr<Kind> CircuitCiphertext::newNode(uint64_t previousId, bool consumesChainIndex)
{
  setNewId();
  auto node = std::make_shared<Kind>(id);
  node->addInputId(previousId);
  // Lowered before it is copied to the node, so both agree: a consuming operation at 5 leaves
  // ciphertext and node at 4.
  if (consumesChainIndex)
    storeChainIndex(chainIndex - 1);
  node->setChainIndex(chainIndex);
  node->setDevice(device);
  return node;
}

template <typename Kind>
void CircuitCiphertext::binaryOp(const AbstractCiphertext& other, bool consumesChainIndex)
{
  const CircuitCiphertext& o = operand(other);
  // May lower this ciphertext's chain index to match the other, so it runs before the ids are read
  // and before newNode copies the index.
  validateAndMakeCompatible(other);
  // Both ids are read before the new one is drawn, so x.multiply(x) records
  // [id, id].
  const uint64_t first = id;
  const uint64_t second = o.id;
  std::shared_ptr<Kind> node = newNode<Kind>(first, consumesChainIndex);
  node->addInputId(second);
  context.logOperator(std::move(node));
}

template <typename Kind>
void CircuitCiphertext::binaryOp(const AbstractPlaintext& other, bool consumesChainIndex)
{
  // Called only for its checks: a plaintext of another backend or context is refused before the
  // compatibility step can change or re-encode anything.
  operand(other);
  // Held until the node is logged: it may be a plaintext re-encoded at this
  // chain index, which then is the node's operand.
  std::shared_ptr<AbstractPlaintext> reencoded = validateAndMakeCompatible(other);
  // An empty pointer means the given plaintext already fits; otherwise the re-encoded one supplies
  // the input id and is what gets logged.
  const CircuitPlaintext& p = operand(reencoded ? *reencoded : other);
  std::shared_ptr<Kind> node = newNode<Kind>(id, consumesChainIndex);
  node->addInputId(p.getId());
  context.logPlaintextOperator(std::move(node), p);
}

template <typename Kind>
void CircuitCiphertext::unaryOp(bool consumesChainIndex)
{
  context.logOperator(newNode<Kind>(id, consumesChainIndex));
}

template <typename Kind, typename P>
void CircuitCiphertext::unaryOpWithParam(P param, bool consumesChainIndex)
{
  std::shared_ptr<Kind> node = newNode<Kind>(id, consumesChainIndex);
  // Set before logging, because the node is moved into the context there.
  node->param = param;
  context.logOperator(std::move(node));
}

// Each ciphertext operation records one node of its gate's class (HeOperations.h), one
// chain index lower when the gate rescales.
template <typename Kind>
void CircuitCiphertext::record(const AbstractCiphertext& other)
{
  // The gate itself tells whether it rescales, so the four record overloads need no chain index
  // rule of their own.
  binaryOp<Kind>(other, heop::lowersChainIndex(Kind::KIND));
}

template <typename Kind>
void CircuitCiphertext::record(const AbstractPlaintext& other)
{
  binaryOp<Kind>(other, heop::lowersChainIndex(Kind::KIND));
}

template <typename Kind>
void CircuitCiphertext::record(int offset)
{
  unaryOpWithParam<Kind>(offset, heop::lowersChainIndex(Kind::KIND));
}

template <typename Kind>
void CircuitCiphertext::record()
{
  unaryOp<Kind>(heop::lowersChainIndex(Kind::KIND));
}

// Defines one method for each row of the operation table. The static_assert stops the build when a
// row pairs a gate with a node class of another kind.
#define NORVANTA_CIRCUIT_RECORD(name, gate, argument, node)                            \
  void CircuitCiphertext::name NORVANTA_HE_PARAMETERS(argument)                        \
  {                                                                                    \
    static_assert(circuit::node::KIND == heop::Gate::gate);                            \
    NORVANTA_CIRCUIT_SECTION(#name);                                                   \
    record<circuit::node>(NORVANTA_HE_RECORD_ARGUMENTS_##argument);                    \
  }
// These are picked by pasting the row's argument kind onto the name, and they select the record
// overload: an operand, an int offset, or nothing for record(). The words other and offset must
// match the parameter names that NORVANTA_HE_PARAMETERS declares.
#define NORVANTA_HE_RECORD_ARGUMENTS_CIPHERTEXT other
#define NORVANTA_HE_RECORD_ARGUMENTS_PLAINTEXT other
#define NORVANTA_HE_RECORD_ARGUMENTS_OFFSET offset
#define NORVANTA_HE_RECORD_ARGUMENTS_NOTHING
NORVANTA_HE_CIPHERTEXT_OPERATIONS(NORVANTA_CIRCUIT_RECORD)
#undef NORVANTA_CIRCUIT_RECORD
#undef NORVANTA_HE_RECORD_ARGUMENTS_CIPHERTEXT
#undef NORVANTA_HE_RECORD_ARGUMENTS_PLAINTEXT
#undef NORVANTA_HE_RECORD_ARGUMENTS_OFFSET
#undef NORVANTA_HE_RECORD_ARGUMENTS_NOTHING

void CircuitCiphertext::addScalar(int scalar)
{
  NORVANTA_CIRCUIT_SECTION("addScalar");
  unaryOpWithParam<circuit::AddScalarIntNode>(scalar, false);
}

void CircuitCiphertext::addScalar(double scalar)
{
  NORVANTA_CIRCUIT_SECTION("addScalar");
  unaryOpWithParam<circuit::AddScalarDoubleNode>(scalar, false);
}

void CircuitCiphertext::multiplyScalar(long scalar)
{
  NORVANTA_CIRCUIT_SECTION("multiplyScalar");
  // An integer factor keeps the chain index, while the double overload uses one up: at 5,
  // multiplying by 3L stays at 5 and by 3.0 goes to 4. The type of the argument thus changes the
  // recorded circuit.
  unaryOpWithParam<circuit::MultiplyScalarIntNode>(scalar, false);
}

void CircuitCiphertext::multiplyScalar(double scalar)
{
  NORVANTA_CIRCUIT_SECTION("multiplyScalar");
  unaryOpWithParam<circuit::MultiplyScalarDoubleNode>(scalar, true);
}

void CircuitCiphertext::multiplyImaginaryUnit()
{
  NORVANTA_CIRCUIT_SECTION("multiplyImaginaryUnit");
  unaryOp<circuit::MultiplyImaginaryUnitNode>(false);
}

void CircuitCiphertext::nullifyImaginaryPart()
{
  NORVANTA_CIRCUIT_SECTION("nullifyImaginaryPart");
  // Unlike multiplyImaginaryUnit, this uses up one chain index.
  unaryOp<circuit::NullifyImaginaryPartNode>(true);
}

void CircuitCiphertext::toDevice(DeviceType type, int deviceId)
{
  NORVANTA_CIRCUIT_SECTION("toDevice");
  // The base moves first, so newNode copies the new device and the node describes where its output
  // lives.
  TrackingCiphertext::toDevice(type, deviceId);
  unaryOpWithParam<circuit::ToDeviceNode>(Device(type, deviceId), false);
}

void CircuitCiphertext::setChainIndex(int c)
{
  NORVANTA_CIRCUIT_SECTION("setChainIndex");
  // The base validates and stores the index first, so a refused value throws before a node exists.
  // The node then carries the new index, and false keeps it from dropping again: going from 7 to 4
  // records 4, not 3.
  TrackingCiphertext::setChainIndex(c);
  unaryOpWithParam<circuit::SetCINode>(c, false);
}

#undef NORVANTA_CIRCUIT_SECTION

} // namespace norvanta
