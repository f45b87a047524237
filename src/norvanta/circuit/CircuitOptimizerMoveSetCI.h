#pragma once

#include "norvanta/circuit/CircuitOptimizer.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;

namespace circuit {

class NodeIdTable;

/// Carries every value at the lowest chain index the rest of the circuit needs.
/// An upward pass (consumers first) works out what each node needs of its inputs,
/// removes every SET_CI node and every bootstrap whose consumers need no more than
/// the chain index bootstrapping starts from; a downward pass gives every node its
/// new chain index, lowers the chain index at which plain inputs and ENCODE nodes
/// encode, and inserts a SET_CI node before each consumer of a ciphertext that
/// needs less than its producer delivers.
///
/// A plaintext is never followed by a SET_CI node (that node works on ciphertexts
/// only): a plain input read at several needs is encoded at the highest of them and
/// its consumers lower it themselves.
class CircuitOptimizerMoveSetCI : public CircuitOptimizer
{
public:
  /// Counts of one run by name ("removed SET_CI", "reduced CI", ...), in name order.
  class NamedCounters
  {
  public:
    void add(const std::string& name, int amount) { counts[name] += amount; }
    const std::map<std::string, int>& getCounts() const { return counts; }

  private:
    std::map<std::string, int> counts;
  };

  /// minChainIndexForBootstrapping is he's when he is bootstrappable, else 0.
  CircuitOptimizerMoveSetCI(const HeContext& he, Verbosity verbosity);

  /// @throws assert_error "circuit.isCircuitReady()" before anything changes;
  ///         std::runtime_error "Unexpected rise of CI ", "Unexpected rise in chain
  ///         index due to optimization", "expecting InputPtxtNode", "expecting
  ///         EncodeNode", "expecting InputCtxtNode", and the editing errors. A throw
  ///         after the first change leaves the circuit partly rewritten.
  void optimize(Circuit& circuit) override;

  void upwardPass(Circuit& circuit, std::map<unsigned long, int>& needs,
                  std::map<unsigned long, int>& depths, NamedCounters& counters);
  void downwardPass(Circuit& circuit, std::map<unsigned long, int>& needs,
                    std::map<unsigned long, int>& depths, NamedCounters& counters);
  /// Inserts a new SET_CI node to chainIndex between producer and consumer; it takes
  /// the consumer's execution index and the producer's device and groups.
  std::shared_ptr<Node> addSetCINode(Circuit& circuit, std::shared_ptr<Node>& producer,
                                     std::shared_ptr<Node>& consumer, int chainIndex);

  int getMinChainIndexForBootstrapping() const { return minChainIndexForBootstrapping; }

private:
  // With `lowestNeeds`, upward also notes the lowest need among each node's consumers,
  // which downward then takes instead of reading the consumers again.
  void upward(Circuit& circuit, NodeIdTable& needs, NodeIdTable& depths, NamedCounters& counters,
              NodeIdTable* lowestNeeds = nullptr);
  void downward(Circuit& circuit, const NodeIdTable& needs, const NodeIdTable& depths,
                NamedCounters& counters, const NodeIdTable* lowestNeeds = nullptr);

  int minChainIndexForBootstrapping = 0;
};

} // namespace circuit
} // namespace norvanta
