#pragma once

#include "norvanta/base/Verbosity.h"

#include <cstdint>
#include <string>
#include <vector>

namespace norvanta {

class TcNode;
class TensorCircuit;

/// Finds, in a transformer circuit, the regions of element-wise nodes that hang off a
/// polynomial activation, and tags large, cleanly bounded ones so that the activations
/// can keep their data compressed across the whole region.
class TransformerCircuitSemantics
{
public:
  /// The first node of a large activation: its input is split before evaluation.
  static const std::string TAG_LARGE_ACTIVATION_ROOT;
  /// The last node of a large activation: its output is merged back.
  static const std::string TAG_LARGE_ACTIVATION_END;

  /// Regions smaller than this many members are not worth compressing.
  static constexpr int minTaggedMembers = 21;

  /// A region of element-wise nodes started by one or more activations of one producer.
  struct Group
  {
    /// The activations that start the group, in the order they were met.
    std::vector<int32_t> roots;
    /// Every node of the group, roots included, in topological order.
    std::vector<int32_t> members;
    /// The members that have at least one consumer outside the group.
    std::vector<int32_t> sinks;
    /// The group's position in the list of groups.
    int32_t id = -1;
    /// No sink also feeds a member of the group.
    bool isolatedSinks = false;
  };

  /// verbosity 1 and above prints the tagging summary, 2 and above the groups too.
  TransformerCircuitSemantics(TensorCircuit& circuit, Verbosity verbosity);

  /// Groups the element-wise nodes, finds their sinks and tags the large isolated groups.
  /// @throws assert_error for an element-wise node with an unexpected number of inputs;
  ///         std::out_of_range for a weighted element-wise node without a weight shape.
  ///         Tags set before such a failure stay.
  void run();

  /// Whether the node's output has its input's shape and each output element depends
  /// only on the input elements at the same position, as its kind answers
  /// (TcNode::isElementwise).
  /// @throws assert_error "parents.size() == 1" / "parents.size() == 2";
  ///         std::out_of_range for a constant operand without a weight shape.
  bool isElementwise(int nodeIndex, const TcNode& node) const;
  /// Fills the group's sinks and isolatedSinks.
  void computeSinks(Group& group) const;
  /// Tags the roots and sinks of the groups of at least minTaggedMembers members whose
  /// sinks are isolated, and prints the summary.
  void markTags(const std::vector<Group>& groups);
  void printGroup(const Group& group) const;

  /// The first run of decimal digits in a layer name ("encoder.layer.11.output" gives 11).
  /// @throws std::runtime_error "Cannot find number in layer name: <name>";
  ///         std::out_of_range for digits beyond int32.
  static int32_t extractNumberFromLayerName(const std::string& layerName);

  const std::vector<int32_t>& getGroupOfNode() const { return groupOfNode; }
  const std::vector<int32_t>& getGroupOfActivatedNode() const { return groupOfActivatedNode; }

private:
  std::vector<Group> buildGroups();

  std::vector<int32_t> groupOfNode;
  std::vector<int32_t> groupOfActivatedNode;
  TensorCircuit& circuit;
  Verbosity verbosity;
};

} // namespace norvanta
