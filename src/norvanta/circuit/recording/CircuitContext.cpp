/*
 * Implements an HE context whose operations end up as nodes of an owned circuit instead of being
 * computed. Initialisation, either direct or by imitating another context, fixes the slot count,
 * depth and bootstrap target on which the factories' products then rely. Those products report
 * back through the const log methods, which append to the one shared circuit under ids drawn from
 * it. Values of whole tensors go to the circuit's tensor repository and are referred to by tensor
 * id. The closing call is flush, which turns what was recorded into a connected circuit.
 */
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/circuit/recording/CircuitCiphertext.h"
#include "norvanta/circuit/recording/CircuitEncoder.h"
#include "norvanta/circuit/recording/CircuitPlaintext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/TensorIterator.h"
#include "norvanta/circuit/recording/CircuitBootstrapEvaluator.h"

#include <stdexcept>

namespace norvanta {

CircuitContext::CircuitContext()
{
  // These settings serve a context that is initialised directly; imitate replaces them with the
  // traits of the other context and then forces a few back.
  traits.setIsCircuit(true);
  traits.setSupportsComplexNumbers(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsCKKSBootstrapping(true);
  traits.setSupportsBootstrapRealOptimization(true);
  traits.setSupportsModulusChainReporting(true);
}

CircuitContext::~CircuitContext() = default;

// ----------------------------------------------------------- initialisation

void CircuitContext::initImpl(const HeConfigRequirement& req)
{
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Given configuration requirement is not feasible");
  validateSimulatable(req, "CircuitContext");
  // Refused before anything is stored, so the context stays uninitialised: its
  // bootstrap nodes would otherwise carry a target chain index of -1.
  if (req.bootstrappable &&
      (!req.bootstrapConfig.has_value() || req.bootstrapConfig->targetChainIndex == -1))
    throw std::runtime_error("targetChainIndex must be specified");

  // init puts the base's state back on a throw; the circuit's requirement is ours.
  HeConfigRequirement oldCircuitReq = circuit.getHeConfigRequirement();
  // The base init is inside the try although the circuit changes only after it: putting back an
  // untouched requirement does no harm, while a failure in initBootstrap needs the restore.
  try {
    HeContext::initImpl(req);
    // The requirement as given, not the completed one that the base stores.
    circuit.setHeConfigRequirement(req);
    // Comes last because a recording bootstrap evaluator can be built only for an initialised
    // context.
    if (req.bootstrappable)
      initBootstrap();
  } catch (...) {
    circuit.setHeConfigRequirement(oldCircuitReq);
    // A bare throw passes on the original exception, so callers still see its own type and
    // message.
    throw;
  }
}

// The requirement is taken by value and only its security level is changed, since
// isConfigRequirementFeasible would refuse any other. A source with level 128 and 8192 slots, for
// example, gives a recording with level 0 and the same 8192 slots.
void CircuitContext::imitate(const HeContext& he)
{
  // Refuses an uninitialised source before anything in this context changes.
  he.validateInit();
  HeConfigRequirement req = he.getHeConfigRequirement();
  req.securityLevel = 0;
  Device device = he.getDefaultDevice();

  // The snapshot is needed because the traits change before init has had a chance to refuse, for
  // instance because this context is already initialised.
  HeTraits oldTraits = traits;
  // The imitated traits decide what the recorded computation does (chain-index
  // matching, complex support, bootstrapping), so they are taken over before init.
  imitateTraits(he.getTraits());
  // These describe what this object is, not what the source can do, so they must follow
  // imitateTraits; set earlier, they could be overwritten by the source's values.
  traits.setIsCircuit(true);
  traits.setIsMockup(false);
  traits.setIsDebugEmpty(false);
  // getAccurateScale gives the default scale for every chain index, so there is no scale per level
  // to report.
  traits.setSupportsScaleReporting(false);
  try {
    init(req);
  } catch (...) {
    traits = oldTraits;
    throw;
  }
  // Reached only when init has succeeded, so a refused imitation leaves the default device alone.
  setDefaultDevice(device.first, device.second, false);
}

bool CircuitContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  return req.securityLevel == 0;
}

// -------------------------------------------------------------- factories

std::shared_ptr<AbstractCiphertext> CircuitContext::createAbstractCipher() const
{
  // The ciphertext is not part of the circuit yet: CircuitEncoder::encrypt later gives it values
  // and an id and records it.
  return std::make_shared<CircuitCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> CircuitContext::createAbstractPlain() const
{
  // The id drawn here is replaced at the next encode, so node ids in a finished recording may have
  // gaps.
  return std::make_shared<CircuitPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> CircuitContext::getEncoder() const
{
  // Each call makes a separate encoder, so a default scale set on one does not carry over to the
  // next.
  return std::make_shared<CircuitEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
CircuitContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  return std::make_shared<CircuitBootstrapEvaluator>(*this, config);
}

// ---------------------------------------------------------------- queries

int CircuitContext::slotCount() const { return heConfigRequirement.numSlots; }

// CircuitEncoder resolves a requested chain index of -1 to this value: with a multiplication depth
// of 5, an m-tile encoded at -1 is recorded at 5.
int CircuitContext::getTopChainIndex() const { return heConfigRequirement.multiplicationDepth; }

void CircuitContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (isInitialized())
    out << "Slots = " << slotCount() << std::endl;
  out.flush();
}

std::shared_ptr<std::vector<uint64_t>> CircuitContext::getModulusChain() const
{
  return std::make_shared<std::vector<uint64_t>>(modulusChain);
}

void CircuitContext::setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& chain)
{
  if (!chain)
    throw std::invalid_argument("CircuitContext::setModulusChain - the given chain is null");
  // Copies the contents instead of sharing the pointer, so later edits to the caller's vector do
  // not reach this context.
  modulusChain = *chain;
}

// The stream is left untouched here and in loadSecretKey, so a save and a load stay in step.
// hasSecretKey still answers true because decrypting a recording only copies stored values and
// needs no key.
void CircuitContext::saveSecretKey(std::ostream&, bool) {}

void CircuitContext::loadSecretKey(std::istream&, bool) {}

std::string CircuitContext::getLibraryName() const { return CIRCUIT_LIBRARY_NAME; }

std::string CircuitContext::getSchemeName() const { return CIRCUIT_SCHEME_NAME; }

std::string CircuitContext::getSignature() const
{
  // The ring degree is twice the slot count, in 32-bit arithmetic as the other
  // signatures compute it (wrapping instead of overflowing).
  int32_t degree = static_cast<int32_t>(static_cast<uint32_t>(slotCount()) * 2u);
  // With 8192 slots the suffix is _DEG16384. With 2^30 slots the doubled value 2^31 wraps to
  // -2147483648, and the suffix shows the minus sign.
  return getSchemeName() + "_DEG" + std::to_string(degree);
}

std::shared_ptr<HeContext> CircuitContext::clone() const
{
  // Nothing of this context is carried over, neither requirement, imitated traits, modulus chain
  // nor recorded nodes; the caller must run init or imitate on the result.
  return std::make_shared<CircuitContext>();
}

double CircuitContext::getAccurateScale(int) const { return getDefaultScale(); }

int CircuitContext::getChainIndexAfterBootstrapping() const
{
  // Checked before the assertion, so that an uninitialised context is reported as such and not as
  // one that cannot bootstrap.
  validateInit();
  always_assert(getBootstrappable());
  // Cannot be -1 for a context set up through initImpl, which refuses a bootstrappable requirement
  // without a target.
  return getBootstrapConfig().targetChainIndex;
}

BootstrapConfig CircuitContext::getBootstrapChainIndexesImpl(const HeConfigRequirement& req) const
{
  // The base fills in the whole result and raises its own refusals first; only the target is
  // replaced below. A configuration naming target 12 gives 12, whatever the base derived.
  BootstrapConfig res = TrackingContext::getBootstrapChainIndexesImpl(req);
  // A recording has no chain of its own to derive a target from: init refuses one
  // without it, and so does this.
  if (!req.bootstrapConfig.has_value() || req.bootstrapConfig->targetChainIndex == -1)
    throw std::runtime_error(getContextFileHeaderCode() +
                             " cannot bootstrap without the target chain index in the "
                             "bootstrap configuration");
  res.targetChainIndex = req.bootstrapConfig->targetChainIndex;
  return res;
}

bool CircuitContext::publicFunctionsSupported(const PublicFunctions&) const { return true; }

// -------------------------------------------------------------- recording

void CircuitContext::imitate(CTileTensor& res, const CTileTensor& other)
{
  const TTShape shape = other.getShape();
  // Built on the context of res, so encoding and encryption happen there; the other tensor
  // contributes its shape but neither its values nor its context.
  TTEncoder encoder(res.getHeContext(), NONE);
  DoubleTensor ones;
  ones.init(shape.getOriginalSizes(false), 1.0);
  encoder.encodeEncrypt(res, shape, ones, -1);
}

void CircuitContext::labelCtxt(const CTileTensor& c, const std::string& label)
{
  circuit.setTensorMetadata(label, c.getShape());
  TensorIterator it = c.getExternalIterator();
  // The body runs before the first call of next, so the tile at the starting position is labelled
  // too. With label "x", position 0 becomes "x-tensor-1" and position 2 becomes "x-tensor-3".
  do {
    const int pos = it.getPos();
    labelCtxt(c.getTileByFlatIndex(pos), circuit::Circuit::getTileTensorTileLabel(label, pos));
  } while (it.next());
}

void CircuitContext::labelCtxt(const CTile& c, const std::string& label)
{
  const auto& cipher = dynamic_cast<const CircuitCiphertext&>(c.getCiphertext());
  // Node ids are counted per circuit, so id 7 of another context could name an unrelated node
  // here. Comparing addresses rules that out even for contexts with equal configurations.
  if (&cipher.getCircuitContext() != this)
    throw std::runtime_error("Can't label a CTile of a different context");
  circuit.setLabelCtxt(label, cipher.getId());
}

void CircuitContext::logInputNode(const CircuitCiphertext& c) const
{
  // Reads the ciphertext as it stands now, so its id, chain index, device and values must be set
  // before the call, as CircuitEncoder::encrypt does.
  circuit.addInputNode(c.getId(), c.getRecordedChainIndex(), c.getCurrentDevice(),
                       c.getValues());
}

void CircuitContext::logOperator(std::shared_ptr<circuit::Node> node) const
{
  // Such a node needs its plaintext's values in the circuit as well, which only
  // logPlaintextOperator takes care of.
  if (node->getNodeInputType() == circuit::BINARY_PTXT)
    throw std::runtime_error("logOperator: Adding a plaintext node.");
  circuit.addNode(std::move(node));
}

void CircuitContext::logPlaintextOperator(std::shared_ptr<circuit::BinaryPtxtNode> node,
                                          const CircuitPlaintext& p) const
{
  // The operator may go in before the node of its operand because edges are built later, in flush.
  circuit.addNode(std::move(node));
  // The ENCODE node of an m-tile plaintext is in the circuit already.
  if (p.isEncodedWithMTile())
    return;
  // A plaintext used again is offered under the same id; the circuit keeps the
  // node stored first, so its values are recorded once.
  auto input = std::make_shared<circuit::InputPtxtNode>(
      p.getId(), circuit::LeveledRawValues(p.getRawValues(), p.getChainIndex()));
  input->setChainIndex(p.getChainIndex());
  input->setDevice(p.getCurrentDevice());
  circuit.addNode(std::move(input));
}

void CircuitContext::logMultiOutputsOperator(std::shared_ptr<circuit::Node> node,
                                             const std::vector<uint64_t>& outputIds) const
{
  // These are read now because the node pointer is moved into the circuit below and is empty
  // afterwards.
  const uint64_t producer = node->getId();
  const int32_t chainIndex = node->getChainIndex();
  const Device device = node->getDevice();
  circuit.addNode(std::move(node));
  // The position in outputIds is the output number: producer 20 with ids {21, 22} gives selector
  // 21 for output 0 and selector 22 for output 1, both with 20 as input. An empty list records the
  // producer alone.
  for (size_t i = 0; i < outputIds.size(); ++i) {
    auto selector = std::make_shared<circuit::SelectorNode>(outputIds[i]);
    selector->outputIndex = static_cast<int32_t>(i);
    selector->addInputId(producer);
    selector->setChainIndex(chainIndex);
    selector->setDevice(device);
    circuit.addNode(std::move(selector));
  }
}

void CircuitContext::flush()
{
  // The shards are united first so that the group tables and edges cover the whole recording; all
  // threads must have finished logging by then.
  circuit.uniteNodeMaps();
  circuit.populateNodesToGroups();
  circuit.populateGroupsToNodes();
  always_assert(!circuit.isCircuitReady());
  circuit.buildEdges();
}

void CircuitContext::addToTensorRepository(int id, const DoubleTensor& tensor,
                                           const TTShape& shape) const
{
  circuit.getTensorRepository()->add(id, tensor, shape);
}

void CircuitContext::addToTensorRepository(int id, const ComplexTensor& tensor,
                                           const TTShape& shape) const
{
  circuit.getTensorRepository()->add(id, tensor, shape);
}

int CircuitContext::allocateTensorId() const
{
  // Tensor ids and node ids are separate sequences, so tensor 3 and node 3 have nothing to do with
  // each other.
  return circuit.getTensorRepository()->allocateTensorId();
}

void CircuitContext::encodeWithMTile(const AbstractEncoder& encoder, AbstractPlaintext& p,
                                     int valsId, const DoubleTensor& vals, const TTShape& shape,
                                     int tileFlatIndex, int chainIndex) const
{
  // The encoder works on the context it was built with, so the repository entry and the nodes go
  // into that context's circuit.
  dynamic_cast<const CircuitEncoder&>(encoder).encodeWithMTile(p, valsId, vals, shape,
                                                               tileFlatIndex, chainIndex);
}

void CircuitContext::encodeWithMTile(const AbstractEncoder& encoder, AbstractPlaintext& p,
                                     int valsId, const ComplexTensor& vals, const TTShape& shape,
                                     int tileFlatIndex, int chainIndex) const
{
  dynamic_cast<const CircuitEncoder&>(encoder).encodeWithMTile(p, valsId, vals, shape,
                                                               tileFlatIndex, chainIndex);
}

uint64_t CircuitContext::allocateNodeId() const
{
  // Sign-extended, as every node id of a recording is.
  return static_cast<uint64_t>(static_cast<int64_t>(circuit.allocateNodeId()));
}

// ----------------------------------------------------------------- saving

void CircuitContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  TrackingContext::saveImpl(out, pf);
}

void CircuitContext::loadImpl(std::istream& in)
{
  TrackingContext::loadImpl(in);
  // Must follow the base load, which brings back the requirement that the evaluator depends on.
  initBootstrapEvaluator();
}

} // namespace norvanta
