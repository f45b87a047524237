/*
 * Grows groups of element-wise nodes from polynomial activations and tags the roots and sinks of
 * the large ones in the circuit. run() builds the groups, computes the sinks of each, tags, and
 * then prints if the verbosity asks for it. buildGroups fills groupOfNode, which computeSinks and
 * printGroup read to tell consumers inside a group from those outside, so it has to run first. The
 * groups live only for the duration of run(); the tags and the two node-to-group tables remain.
 */
#include "norvanta/ai/tc/TransformerCircuitSemantics.h"

#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintUtils.h"

#include <algorithm>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace norvanta {

const std::string TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT = "tagLargeActivationRoot";
const std::string TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END = "tagLargeActivationEnd";

TransformerCircuitSemantics::TransformerCircuitSemantics(TensorCircuit& circuit,
                                                         Verbosity verbosity)
    : circuit(circuit), verbosity(verbosity)
{
}

bool TransformerCircuitSemantics::isElementwise(int /*nodeIndex*/, const TcNode& node) const
{
  return node.isElementwise();
}

// One pass in topological order, so the groups of a node's inputs are settled before the node is
// looked at. An element-wise node joins a group when all its inputs are in that group. Failing
// that, a POLY_NODE starts a group or becomes a further root of one, and other nodes stay at -1. A
// sum of a member of group 0 and a member of group 1 therefore belongs to neither.
std::vector<TransformerCircuitSemantics::Group> TransformerCircuitSemantics::buildGroups()
{
  const size_t n = static_cast<size_t>(circuit.getNumNodes());
  // -1 stands for no group. Assigning afresh also clears what an earlier run left.
  groupOfNode.assign(n, -1);
  groupOfActivatedNode.assign(n, -1);
  std::vector<Group> groups;
  for (int index : circuit.getTopologicalOrder()) {
    const TcNode& node = circuit.getNode(index);
    if (!isElementwise(index, node))
      continue;
    std::set<int32_t> inputGroups;
    for (const TcNode* input : node.getInputNodes())
      inputGroups.insert(groupOfNode.at(input->getIndexId()));
    // The set holds -1 for an ungrouped input, so a node with one grouped and one ungrouped input
    // has two entries and does not join. A polynomial whose input is already in a group joins here
    // as a plain member, not as a root.
    if (inputGroups.size() == 1 && *inputGroups.begin() != -1) {
      const int32_t g = *inputGroups.begin();
      groups[g].members.push_back(index);
      groupOfNode.at(index) = g;
      continue;
    }
    if (node.getType() != POLY_NODE)
      continue;
    const std::vector<TcNode*>& inputs = node.getInputNodes();
    always_assert(inputs.size() == 1);
    const int producer = inputs[0]->getIndexId();
    // A reference, so that setting activated below records the group for the producer. If node 5
    // feeds polynomials 6 and 8, node 6 opens a group and node 8 finds it here and becomes its
    // second root.
    int32_t& activated = groupOfActivatedNode.at(producer);
    if (activated == -1) {
      Group group;
      // Taken before the push, so that id equals the group's position in the vector, which the
      // indexing by group number relies on.
      group.id = static_cast<int32_t>(groups.size());
      group.roots = {index};
      group.members = {index};
      groups.push_back(group);
      activated = group.id;
    } else {
      groups[activated].roots.push_back(index);
      groups[activated].members.push_back(index);
    }
    groupOfNode.at(index) = activated;
  }
  return groups;
}

void TransformerCircuitSemantics::run()
{
  std::vector<Group> groups = buildGroups();
  for (Group& group : groups)
    computeSinks(group);
  markTags(groups);
  if (verbosity >= VERBOSITY_REGULAR) {
    std::cout << groups.size() << " Groups:" << std::endl;
    const size_t shown = std::min<size_t>(groups.size(), 10);
    for (size_t i = 0; i < shown; ++i)
      printGroup(groups[i]);
    std::cout << groups.size() << " Groups:" << std::endl;
  }
}

void TransformerCircuitSemantics::computeSinks(Group& group) const
{
  group.sinks.clear();
  group.isolatedSinks = true;
  for (int32_t member : group.members) {
    const std::vector<TcNode*>& consumers = circuit.getNode(member).getOutputNodes();
    // A member without consumers is not a sink and does not affect isolatedSinks.
    if (consumers.empty())
      continue;
    size_t outside = 0;
    for (const TcNode* consumer : consumers)
      if (groupOfNode.at(consumer->getIndexId()) != group.id)
        ++outside;
    if (outside == 0)
      continue;
    group.sinks.push_back(member);
    // Some consumers are inside and some outside. With three consumers of which one is outside,
    // the member is a sink but not an isolated one; with all three outside, isolatedSinks is left
    // as it was.
    if (outside < consumers.size())
      group.isolatedSinks = false;
  }
}

void TransformerCircuitSemantics::markTags(const std::vector<Group>& groups)
{
  int tagged = 0;
  int skipped = 0;
  int totalMembers = 0;
  for (const Group& group : groups) {
    // Groups below the minimum are passed over silently; the skipped count covers only groups that
    // are large enough but have a sink that is not isolated.
    if (group.members.size() < static_cast<size_t>(minTaggedMembers))
      continue;
    if (!group.isolatedSinks) {
      ++skipped;
      continue;
    }
    for (int32_t root : group.roots)
      circuit.getNode(root).addTag(TAG_LARGE_ACTIVATION_ROOT);
    for (int32_t sink : group.sinks)
      circuit.getNode(sink).addTag(TAG_LARGE_ACTIVATION_END);
    ++tagged;
    totalMembers += static_cast<int>(group.members.size());
  }
  if (verbosity < VERBOSITY_LOW)
    return;
  std::cout << "Tensor circuit semantics tagged " << tagged << " groups";
  if (tagged > 0) {
    // In the default format whatever another printer left set on std::cout.
    std::ostringstream average;
    // The cast keeps the fraction: two groups with 45 members together average 22.5, not 22.
    average << static_cast<double>(totalMembers) / tagged;
    std::cout << ", " << average.str() << " members per group.";
  }
  else
    std::cout << ".";
  std::cout << " Skipped " << skipped << " groups" << std::endl;
}

void TransformerCircuitSemantics::printGroup(const Group& group) const
{
  auto id = [this](int index) {
    return std::to_string(index) + " " + circuit.getNode(index).getName();
  };
  std::cout << "Group: " << group.members.size() << " members" << std::endl;
  std::cout << "\tIsolated-sinks=" << PrintUtils::boolToString(group.isolatedSinks) << std::endl;
  for (int32_t root : group.roots) {
    std::cout << "\tRoot: " << id(root) << std::endl;
    for (const TcNode* parent : circuit.getNode(root).getInputNodes())
      std::cout << "\t\tParent: " << id(parent->getIndexId()) << std::endl;
  }
  // Goes through the edges again instead of using group.sinks, so a member with two outside
  // consumers is listed twice, once under each.
  for (int32_t member : group.members)
    for (const TcNode* consumer : circuit.getNode(member).getOutputNodes())
      if (groupOfNode.at(consumer->getIndexId()) != group.id) {
        std::cout << "\tConsumer " << id(consumer->getIndexId()) << std::endl;
        std::cout << "\t\tOf: " << id(member) << std::endl;
      }
}

// Later numbers are ignored: "block2.layer11" gives 2.
int32_t TransformerCircuitSemantics::extractNumberFromLayerName(const std::string& layerName)
{
  static const std::regex digits("(\\d+)");
  std::smatch match;
  if (!std::regex_search(layerName, match, digits))
    throw std::runtime_error("Cannot find number in layer name: " + layerName);
  // std::stoi throws std::out_of_range beyond int's range, which is int32 here.
  return static_cast<int32_t>(std::stoi(match[1].str()));
}

} // namespace norvanta
