#pragma once

#include "norvanta/circuit/Circuit.h"
#include "norvanta/hebase/CircuitRecorder.h"
#include "norvanta/hebase/counting/TrackingContext.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class CTile;
class CTileTensor;
class CircuitCiphertext;
class CircuitPlaintext;
class DoubleTensor;
class ComplexTensor;
class TTShape;

namespace circuit {
class BinaryPtxtNode;
}

/// The recording context: an HE context that computes nothing. It stands in for
/// a real context while a computation runs once; every operation on its
/// ciphertexts, plaintexts, encoders and bootstrap evaluators appends a node to
/// the circuit it owns, and `flush` turns that recording into a ready circuit.
///
/// Calling order: construct; `imitate` (or `init`, which refuses a requirement
/// whose security level is not 0); record from any number of
/// threads, labelling the inputs once they are encrypted and the outputs once
/// they are computed; `flush` once; copy the circuit out with getCircuit().
///
/// The context is constructed directly: it is not in the registry of backends,
/// so loading a saved context never yields one.
class CircuitContext : public TrackingContext, public CircuitRecorder
{
public:
  /// An uninitialised context with an empty circuit and the traits "isCircuit",
  /// "supportsComplexNumbers", "supportsExplicitChainIndices",
  /// "supportsCKKSBootstrapping", "supportsBootstrapRealOptimization" and
  /// "supportsModulusChainReporting".
  CircuitContext();
  ~CircuitContext() override;

  // ----------------------------------------------------------- initialisation

  /// Makes this context behave like `he` (traits, requirement with security level
  /// 0, default device) and initialises it. Names, scale, keys, modulus chain and
  /// measures of `he` are not taken over. A refused imitation leaves this context
  /// as it was, traits included.
  /// @throws std::runtime_error "HE context has not been initialized yet" when `he`
  ///         is not initialised, or as init does (e.g. when this context is already
  ///         initialised).
  void imitate(const HeContext& he);

  /// True exactly for a requirement of security level 0.
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;

  // -------------------------------------------------------------- factories

  /// A new, empty CircuitCiphertext; draws no id.
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;

  /// A new CircuitPlaintext; draws a node id.
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;

  /// A new CircuitEncoder with default scale 1.0.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;

  /// A new CircuitBootstrapEvaluator for `config`.
  /// @throws std::invalid_argument if `config` names a target chain index other
  ///         than this context's.
  /// @throws std::runtime_error if the context is not initialised.
  /// @throws assert_error if the context is not bootstrappable.
  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override;

  // ---------------------------------------------------------------- queries

  /// Always true.
  bool hasSecretKey() const override { return true; }

  /// The requirement's number of slots.
  int slotCount() const override;

  /// The requirement's multiplication depth.
  int getTopChainIndex() const override;

  /// Always 0.
  int getSecurityLevel() const override { return 0; }

  /// The base's signature lines, then, once initialised, "Slots = <n>".
  void printSignature(std::ostream& out) const override;

  /// A copy of the modulus chain set by setModulusChain (empty until then).
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;

  /// Keeps a copy of `chain`.
  /// @throws std::invalid_argument if `chain` is null.
  void setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& chain) override;

  /// Writes nothing: a recording context has no key material.
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;

  /// Reads nothing.
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;

  /// "Circuit".
  std::string getLibraryName() const override;

  /// "Circuit".
  std::string getSchemeName() const override;

  /// The scheme name, "_DEG" and twice the slot count.
  std::string getSignature() const override;

  /// A new, uninitialised recording context with an empty circuit.
  std::shared_ptr<HeContext> clone() const override;

  /// The default scale, whatever the chain index.
  double getAccurateScale(int chainIndex) const override;

  /// The bootstrap configuration's target chain index.
  /// @throws std::runtime_error if not initialised.
  /// @throws assert_error "getBootstrappable()" if not bootstrappable.
  int getChainIndexAfterBootstrapping() const override;


  /// Always true.
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  // -------------------------------------------------------------- recording

  /// Makes `res` a fresh encrypted tile tensor of its own context with the tile shape
  /// of `other`, every element 1.0 (on a recording context: input ciphertexts of ones).
  /// @throws as TTEncoder::encodeEncrypt does.
  static void imitate(CTileTensor& res, const CTileTensor& other);

  /// Registers the tile shape of `c` under `label` and labels tile i of its flat tile
  /// order label + "-tensor-" + (i + 1). Tiles before a refused one stay labelled.
  /// @throws as labelCtxt of a tile does.
  void labelCtxt(const CTileTensor& c, const std::string& label);

  /// Names the input or computed ciphertext of `c` `label` in the circuit.
  /// @throws std::bad_cast if `c` is not a tile of a recording context.
  /// @throws std::runtime_error "Can't label a CTile of a different context", or
  ///         as circuit::Circuit::setLabelCtxt does.
  void labelCtxt(const CTile& c, const std::string& label);

  /// Records `c` as an input ciphertext of the circuit (a READ node and its values
  /// as an unlabelled input).
  /// @throws std::runtime_error as circuit::Circuit::addInputNode does.
  void logInputNode(const CircuitCiphertext& c) const;

  /// Appends a node without a plaintext operand.
  /// @throws std::runtime_error "logOperator: Adding a plaintext node." for a node
  ///         with a plaintext operand (nothing is added), or as
  ///         circuit::Circuit::addNode does.
  void logOperator(std::shared_ptr<circuit::Node> node) const;

  /// Appends a node whose second operand is `p`, then, unless `p` was encoded as
  /// an m-tile, a SET node holding `p`'s values under `p`'s id (kept only the first
  /// time that id is offered).
  /// @throws std::runtime_error as circuit::Circuit::addNode does.
  void logPlaintextOperator(std::shared_ptr<circuit::BinaryPtxtNode> node,
                            const CircuitPlaintext& p) const;

  /// Appends a node with several outputs and, for output i, a SELECTOR node of id
  /// outputIds[i] over it.
  /// @throws std::runtime_error as circuit::Circuit::addNode does.
  void logMultiOutputsOperator(std::shared_ptr<circuit::Node> node,
                               const std::vector<uint64_t>& outputIds) const;

  /// Ends the recording: unites the shards, fills the group tables and builds the
  /// edges, which makes the circuit ready.
  /// @throws assert_error "!circuit.isCircuitReady()" when called a second time.
  /// @throws std::runtime_error as circuit::Circuit::buildEdges does.
  void flush();

  /// Keeps `tensor` packed by `shape` in the circuit's tensor repository under
  /// `id`; an id already there keeps its tensor.
  void addToTensorRepository(int id, const DoubleTensor& tensor, const TTShape& shape) const;

  /// As above, for a complex tensor.
  void addToTensorRepository(int id, const ComplexTensor& tensor, const TTShape& shape) const;

  /// A new tensor id of the circuit's tensor repository (1, 2, ...).
  int allocateTensorId() const override;

  /// A new node id of the circuit (1, 2, ...): every recorded node and every
  /// recording ciphertext and plaintext takes its id from here.
  uint64_t allocateNodeId() const;

  /// The circuit being recorded (ready after flush).
  circuit::Circuit& getCircuit() { return circuit; }

  /// The circuit being recorded (ready after flush).
  const circuit::Circuit& getCircuit() const { return circuit; }

  /// This context: it records.
  const CircuitRecorder* getCircuitRecorder() const override { return this; }

  /// The circuit being recorded.
  circuit::Circuit& getRecordedCircuit() const override { return circuit; }

  /// CircuitEncoder::encodeWithMTile of `encoder`.
  /// @throws std::bad_cast for an encoder that is not a CircuitEncoder; otherwise as
  ///         CircuitEncoder::encodeWithMTile.
  void encodeWithMTile(const AbstractEncoder& encoder, AbstractPlaintext& p, int valsId,
                       const DoubleTensor& vals, const TTShape& shape, int tileFlatIndex,
                       int chainIndex) const override;

  /// As above, for a complex tensor.
  void encodeWithMTile(const AbstractEncoder& encoder, AbstractPlaintext& p, int valsId,
                       const ComplexTensor& vals, const TTShape& shape, int tileFlatIndex,
                       int chainIndex) const override;

protected:
  /// The work of init: initialises from `req` and copies `req` as given into the
  /// circuit; a bootstrappable requirement also creates the bootstrap evaluator. A
  /// refused init leaves the context and its circuit as they were.
  /// @throws std::runtime_error "Given configuration requirement is not feasible"
  ///         unless the security level is 0; "targetChainIndex must be specified"
  ///         for a bootstrappable requirement without a target chain index; or as
  ///         HeContext::initImpl does.
  /// @throws std::invalid_argument "CircuitContext requires a positive number of
  ///         slots and a non-negative multiplication depth. ...", or as
  ///         HeContext::initImpl does.
  void initImpl(const HeConfigRequirement& req) override;

  /// As TrackingContext's, but the target is the configuration's own, which init
  /// requires.
  /// @throws std::invalid_argument as TrackingContext's.
  /// @throws std::runtime_error if `req` names no target chain index.
  BootstrapConfig getBootstrapChainIndexesImpl(const HeConfigRequirement& req) const override;

  /// The tracking context's saved form; the circuit is not part of it.
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;

  /// Reads the tracking context's saved form, then recreates the bootstrap
  /// evaluator of a bootstrappable requirement.
  void loadImpl(std::istream& in) override;

private:
  std::vector<uint64_t> modulusChain;
  // Recording appends to the circuit through const operations of the objects that
  // refer to this context; the circuit synchronises its own tables.
  mutable circuit::Circuit circuit;
};

} // namespace norvanta
