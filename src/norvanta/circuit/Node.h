#pragma once

#include "norvanta/base/Device.h"
#include "norvanta/hebase/HeOperations.h"
#include "norvanta/base/Saveable.h"
#include "norvanta/base/Verbosity.h"

#include <iostream>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class Tile;
class CTile;
class PTile;

namespace circuit {

class Runner;

/// What kind of operands a node takes; other code compares the numbers.
enum NodeInputType : int
{
  BINARY_CTXT = 1,
  BINARY_PTXT = 2,
  UNARY = 3,
  INPUT = 4,
  BOOTSTRAP_REAL = 5,
  BARRIER = 6,
};

/// The kinds of the library's nodes: the gates of the catalogue of HE operations.
using NodeKind = heop::Gate;

/// The input type of the gates that take `operands`.
constexpr NodeInputType inputTypeOf(heop::Operands operands)
{
  switch (operands) {
  case heop::NO_OPERAND:
    return INPUT;
  case heop::ONE_OPERAND:
    return UNARY;
  case heop::TWO_CIPHERTEXTS:
    return BINARY_CTXT;
  case heop::CIPHERTEXT_AND_PLAINTEXT:
    return BINARY_PTXT;
  case heop::CIPHERTEXT_PAIR:
    return BOOTSTRAP_REAL;
  case heop::ANY_OPERANDS:
    return BARRIER;
  }
  return BARRIER;
}

/// Run states of a node; the numbers are what is stored and compared.
enum NodeState : int32_t
{
  NODE_WAITING = 1,
  NODE_RIPENED = 2,
  NODE_READY = 4,
  NODE_RETIRED = 5,
};

/// The device type stored in a node whose recorded operation ran on no known device.
constexpr int32_t NO_DEVICE_TYPE = 2;

/// One recorded HE operation or input of a circuit. A node knows its operands by the
/// ids of their producers (inputIds); a ready circuit adds the edges (producer and
/// consumer references). Nodes are always owned by std::shared_ptr. Saved without an
/// HE context (context id -1); edges, groups, run state and tiles are not saved.
class Node : public Saveable
{
public:
  /// Profiling times of the last run, wall-clock nanoseconds since the epoch; 0
  /// means the moment has not come.
  struct Timestamps
  {
    int64_t ripened = 0;
    int64_t finishedFetchingPhase = 0;
    int64_t startedExecuting = 0;
    int64_t finishedExecuting = 0;
    int64_t retired = 0;
    /// Origin of the profiling times; set at start-up and when a run starts.
    static int64_t startTime;
  };

  /// Fields as after construction: executionIndex is the id's low 32 bits, chain
  /// index -1 (no value), device type 2 with id 0, era -1, state WAITING.
  explicit Node(const uint64_t& id);
  /// As Node(id), with id and executionIndex left for loadImpl.
  Node();
  /// Copies identity, operands, metadata, worker, window, groups, era and
  /// timestamps; the copy has no edges and no run-time information.
  Node(const Node& other);
  /// As the copy, taking over inputIds and groups; the source's edges are cleared.
  Node(Node&& other);
  Node& operator=(const Node&) = delete;
  ~Node() override;

  int32_t getContextId() const override { return -1; }

  /// The kind's row in the catalogue of HE operations; none for a kind defined
  /// outside the library, which is known by its gate-list name alone.
  virtual std::optional<NodeKind> getKind() const { return std::nullopt; }
  /// The kind's gate-list name ("ADD", "ROTATE", ...).
  virtual const char* getGateListName() const = 0;
  virtual bool isCommutative() const { return false; }
  virtual NodeInputType getNodeInputType() const = 0;
  /// A new node of the same kind made by its copy constructor.
  virtual std::shared_ptr<Node> clone() const = 0;

  /// Runs the node's computation on its input tiles.
  /// @throws std::runtime_error "executeOp not implemented" where running needs the
  ///         run machinery that is not in the library yet.
  virtual void executeOp() = 0;
  /// For each input id, one blank and the id; kinds append their parameter.
  virtual void printGateListParameters(std::ostream& out) const;
  /// Arms the node for a run: WAITING, one empty input slot per operand, one empty
  /// output, both counters from the edges. Kinds that need the run's context or
  /// runner take them here.
  virtual void prepareForCircuitRun(const Runner& runner);
  /// Re-arms a non-persistent node after a run (persistent producers count as
  /// ready); a persistent node keeps its state and outputs.
  virtual void clearAfterCircuitRun();
  /// Brings the operands (the first, changed in place, last), computes in place on
  /// the first, publishes it as the output, releases the other operands and
  /// becomes READY. An error leaves the node RIPENED and never READY.
  /// @throws the errors of bringing (Node::bring...) and of the computation.
  virtual void execute();
  /// One line: gate name, id and parameters; at VERBOSITY_DETAILED the timestamps
  /// of at least 1000 ns instead of a line break.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Appends an operand.
  /// @throws std::runtime_error "Node::validateNoEdgesInformation failed" when the
  ///         node has edges; nothing is added.
  void addInputId(const uint64_t& inputId);
  /// Appends a consumer entry (once per consuming operand; no check). The entry does
  /// not own the consumer: producers own their consumers' inputs, not the reverse,
  /// so a graph held by no circuit is freed.
  void addConsumer(const std::shared_ptr<Node>& consumer);
  /// Removes the first consumer entry with that id; nothing when there is none.
  void removeConsumer(uint64_t consumerId);
  /// Moves the first operand of `consumer` that is `oldInput` to `newInput`.
  /// @throws std::runtime_error the messages of validateEdgesInformation, or
  ///         "Node::replaceInputs - given oldInputId is not an input of this node.";
  ///         nothing changes in either case.
  static void replaceInputs(std::shared_ptr<Node> consumer, std::shared_ptr<Node> oldInput,
                            std::shared_ptr<Node> newInput);
  /// Empties the producer and consumer references; inputIds stay.
  void clearEdges();
  /// Takes over executionIndex, groups, device and chain index of `other`.
  void copyMetadata(const std::shared_ptr<Node>& other);

  /// @throws std::runtime_error "Node::validateNoEdgesInformation failed".
  void validateNoEdgesInformation() const;
  /// @throws std::runtime_error "This node has no edges information. Edges
  ///         information is expected at this step." or "Inconsistent edge information".
  void validateEdgesInformation() const;
  /// @throws std::runtime_error "Node::validateNoRuntimeInformation failed".
  void validateNoRuntimeInformation() const;

  /// "<gate> (<id>) [CI=<chain index>]" and the parameters; no line break.
  void writeGateListString(std::ostream& out) const;

  /// The single output tile (possibly empty).
  /// @throws std::runtime_error "Node::getOutput - node has more than a single
  ///         output." unless outputs has exactly one entry.
  std::shared_ptr<Tile> getOutput() const;
  /// A copy of the outputs of a node with several.
  /// @throws std::runtime_error "Node::getOutputs - node has <n> output." otherwise.
  std::vector<std::shared_ptr<Tile>> getOutputs() const;
  /// One producer became ready: decrements numInputsNotReady and, on reaching 0,
  /// makes the node RIPENED and records the time.
  void reduceInputs();
  /// Tells every consumer entry that this node is ready.
  void updateConsumers() const;
  /// READY, then updateConsumers.
  void setReady();
  /// One consumer no longer needs the output; the last one releases the outputs
  /// (RETIRED) unless the node is persistent.
  void reduceConsumer();

  /// Fills the input slots: operands 1.. shared or copied, then operand 0 exclusive.
  void bringInputs();
  /// An operand that is only read: the producer's tile shared when both run on one
  /// worker or this is the last consumer, a copy otherwise; moved to this worker.
  /// @throws std::runtime_error "Node::bringInputShareOrCopy - input node is not
  ///         ready."; std::bad_optional_access without workers; assert_error
  ///         "res != nullptr".
  std::shared_ptr<Tile> bringInputShareOrCopy(int i) const;
  /// The operand changed in place: taken over from its last consumer's producer
  /// unless the producer is persistent, copied otherwise; moved to this worker
  /// (except for "TO_WORKER"); the producer is told.
  /// @throws std::runtime_error "Node::bringExclusiveInputCopy - input node is not
  ///         ready."; assert_error "res != nullptr".
  std::shared_ptr<Tile> bringExclusiveInputCopy(int i) const;
  /// Output i of the single producer, shared and moved to this worker; the producer
  /// is told.
  /// @throws std::runtime_error "Node::bringInputFromOutputsVector - the node has
  ///         multiple input nodes." or "... - input node is not ready."; as
  ///         getOutputs; std::out_of_range for i.
  std::shared_ptr<Tile> bringInputFromOutputsVector(int i) const;

  /// The 148-character header of the per-node profiling CSV.
  static std::string getProfilingCsvHeader();
  /// This node's row, without a line break.
  /// @throws std::bad_optional_access without an assigned worker.
  std::string getProfilingCsvData() const;
  /// (finishedExecuting - startedExecuting) / 1000: microseconds of the last run.
  int64_t getExecutionTime() const;

  // Plain accessors.
  uint64_t getId() const { return id; }
  int32_t getExecutionIndex() const { return executionIndex; }
  void setExecutionIndex(int32_t v) { executionIndex = v; }
  bool getIsPersistent() const { return isPersistent; }
  void setIsPersistent(bool v) { isPersistent = v; }
  int32_t getChainIndex() const { return chainIndex; }
  void setChainIndex(int32_t v) { chainIndex = v; }
  const Device& getDevice() const { return device; }
  void setDevice(const Device& d) { device = d; }
  const std::vector<uint64_t>& getInputIds() const { return inputIds; }
  const std::optional<Device>& getAssignedWorker() const { return assignedWorker; }
  void setAssignedWorker(const std::optional<Device>& w) { assignedWorker = w; }
  const std::pair<int64_t, int64_t>& getExpectedExecutionWindow() const
  {
    return expectedExecutionWindow;
  }
  void setExpectedExecutionWindow(int64_t start, int64_t end)
  {
    expectedExecutionWindow = {start, end};
  }
  const std::vector<std::shared_ptr<Node>>& getInputs() const { return inputNodes; }
  void addInputNode(const std::shared_ptr<Node>& n) { inputNodes.push_back(n); }
  /// Makes room for a producer entry per input id and for `numConsumers` consumer
  /// entries in all, so that linking a whole circuit sizes each list once.
  void reserveEdges(size_t numConsumers)
  {
    inputNodes.reserve(inputIds.size());
    consumers.reserve(numConsumers);
  }
  /// The consumers still alive, in entry order.
  std::vector<std::shared_ptr<Node>> getConsumers() const;
  /// Calls f with each consumer still alive, in entry order, without building a list.
  template <typename F>
  void forEachConsumer(F&& f) const
  {
    for (const auto& c : consumers)
      if (std::shared_ptr<Node> n = c.lock())
        f(std::move(n));
  }
  const std::vector<std::string>& getGroups() const { return groups; }
  std::vector<std::string>& getGroupsRef() { return groups; }
  int32_t getEra() const { return era; }
  void setEra(int32_t e) { era = e; }
  int32_t getState() const { return state.load(); }
  Timestamps& getTimestamps() { return timestamps; }
  const Timestamps& getTimestamps() const { return timestamps; }
  int32_t getNumInputsNotReady() const { return numInputsNotReady.load(); }
  void setNumInputsNotReady(int32_t v) { numInputsNotReady.store(v); }
  int32_t getNumRemainingConsumers() const { return numRemainingConsumers.load(); }
  std::vector<std::shared_ptr<Tile>>& getInputTiles() { return inputs; }
  std::vector<std::shared_ptr<Tile>>& getOutputTiles() { return outputs; }

  /// Current wall-clock time in nanoseconds since the epoch.
  static int64_t nowNanos();

  /// The node's place in the order its circuit keeps for the optimisation passes
  /// (Circuit::getNodesInEditingOrder); -1 outside that order. Not copied or saved.
  int64_t getOrderPosition() const { return orderPosition; }
  void setOrderPosition(int64_t p) { orderPosition = p; }
  /// How many times replaceInputs connected a consumer to an input placed after it
  /// in the kept order, over all circuits: a kept order seen before a change of
  /// this count may no longer list producers first.
  static uint64_t getOrderBreaks();

protected:
  /// The base part: 61 bytes plus 8 per input id, 8 more with a worker.
  void saveImpl(std::ostream& out) const override;
  /// Reads the base part into locals and only then replaces the node's values.
  /// @throws std::runtime_error "Node::validateNoRuntimeInformation failed" before
  ///         reading, on a short read, or for more than 100000 input ids.
  void loadImpl(std::istream& in) override;

  void setState(NodeState s) { state.exchange(s); }

private:
  uint64_t id = 0;
  // Beside the id and the object's start, so that a walk of the kept order reads one
  // cache line per node.
  int64_t orderPosition = -1;
  int32_t executionIndex = 0;
  bool isPersistent = false;
  // No value until the creator sets it; the set-chain-index pass reads it.
  int32_t chainIndex = -1;
  Device device{static_cast<DeviceType>(NO_DEVICE_TYPE), 0};
  std::vector<uint64_t> inputIds;
  std::optional<Device> assignedWorker;
  std::pair<int64_t, int64_t> expectedExecutionWindow{-1, -1};
  std::vector<std::shared_ptr<Node>> inputNodes;
  std::vector<std::weak_ptr<Node>> consumers;
  std::vector<std::string> groups;
  int32_t era = -1;
  std::atomic<int32_t> state{NODE_WAITING};
  Timestamps timestamps;
  std::atomic<int32_t> numInputsNotReady{0};
  std::atomic<int32_t> numRemainingConsumers{0};
  std::vector<std::shared_ptr<Tile>> inputs;
  std::vector<std::shared_ptr<Tile>> outputs;
};

/// Base of the kinds that take node inputs.
class NonInputNode : public Node
{
public:
  using Node::Node;
};

/// One ciphertext operand.
class UnaryNode : public NonInputNode
{
public:
  using NonInputNode::NonInputNode;
  NodeInputType getNodeInputType() const override { return UNARY; }
  /// Asserts one input tile, takes it as a CTile and calls executeUnaryOp.
  /// @throws assert_error "inputs.size() == 1"; std::bad_cast for another tile kind.
  void executeOp() override;
  virtual void executeUnaryOp(CTile& tile) = 0;
};

/// Two ciphertext operands.
class BinaryCtxtNode : public NonInputNode
{
public:
  using NonInputNode::NonInputNode;
  NodeInputType getNodeInputType() const override { return BINARY_CTXT; }
  /// @throws assert_error "inputs.size() == 2"; std::bad_cast for another tile kind.
  void executeOp() override;
  virtual void executeBinaryOp(CTile& first, const CTile& second) = 0;
};

/// A ciphertext operand, then a plaintext operand.
class BinaryPtxtNode : public NonInputNode
{
public:
  using NonInputNode::NonInputNode;
  NodeInputType getNodeInputType() const override { return BINARY_PTXT; }
  /// @throws assert_error "inputs.size() == 2"; std::bad_cast for other tile kinds.
  void executeOp() override;
  virtual void executeBinaryOp(CTile& first, const PTile& second) = 0;
};

} // namespace circuit
} // namespace norvanta
