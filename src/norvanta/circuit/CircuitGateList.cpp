// The text views of a circuit: gate list, statistics and times per era.
#include "norvanta/circuit/Circuit.h"

#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/base/NorvantaTimer.h"

#include <ostream>

namespace norvanta {
namespace circuit {

// Writes one record per line in a fixed order: PARAM, LABEL, META_SHAPE, the nodes in topological
// order, then GROUP. Each record starts with its keyword, except the node lines, whose text comes
// from the node itself.
void Circuit::writeGateList(std::ostream& out, bool truncateParams) const
{
  int params = 0;
  for (const auto& [id, values] : unlabeledInputs) {
    out << "PARAM " << id;
    values.print(out);
    out << std::endl;
    // The counter moves only when truncateParams is set, because && skips the increment otherwise.
    // With five inputs, the third pass prints its PARAM line, then "..." and leaves the loop.
    if (truncateParams && ++params == 3) {
      out << "..." << std::endl;
      break;
    }
  }
  for (const auto& [label, id] : labelToId)
    out << "LABEL " << id << " " << label << std::endl;
  for (const auto& [label, shape] : tensorShapes) {
    out << "META_SHAPE " << label << " ";
    shape.debugPrint("", VERBOSITY_REGULAR, out);
    out << std::endl;
  }
  for (const auto& node : getNodesInTopologicalOrder()) {
    node->writeGateListString(out);
    out << std::endl;
  }
  for (const auto& [name, members] : groups) {
    out << "GROUP \"" << name << "\"";
    for (uint64_t id : members)
      out << " " << id;
    out << std::endl;
  }
}

void Circuit::printStats(std::ostream& out) const
{
  const auto nodes = getNodes();
  int complexCount = 0, realCount = 0, packedCount = 0, mtileCount = 0;
  for (const auto& n : nodes) {
    const std::optional<NodeKind> kind = n->getKind();
    if (kind == NodeKind::SET) {
      // The cast is unchecked: it relies on every node of kind SET being an InputPtxtNode.
      const int type = static_cast<const InputPtxtNode&>(*n).rawValues.getType();
      if (type == RAW_VALUES_COMPLEX)
        ++complexCount;
      else if (type == RAW_VALUES_REAL_8DUP64)
        ++packedCount;
      else
        ++realCount;
    }
    if (kind == NodeKind::EXTRACT_MTILE)
      ++mtileCount;
  }
  out << "Circuit stats: " << std::endl;
  out << "Number of nodes         : " << nodes.size() << std::endl;
  out << "Input PTiles complex    : " << complexCount << std::endl;
  out << "Input PTiles real       : " << realCount << std::endl;
  out << "Input PTiles real 8dup64: " << packedCount << std::endl;
  out << "Input MTiles            : " << mtileCount << std::endl;
}

// Nodes are first sorted into eras, then each era is summed per gate name. Nodes whose era is -1
// are left out, and an era without nodes prints nothing.
void Circuit::outputTimeStatsPerEra(std::ostream& out) const
{
  std::map<int32_t, std::vector<uint64_t>> byEra;
  for (const auto& n : getNodes())
    if (n->getEra() != -1)
      byEra[n->getEra()].push_back(n->getId());
  for (const auto& [index, ids] : byEra) {
    // The stored era number is an index into eras; at() throws std::out_of_range for one beyond
    // the list.
    const EraInfo& era = *eras.at(static_cast<size_t>(index));
    // Per gate name: the number of nodes, then their summed execution time. Two nodes of one gate
    // taking 5 and 7 give the pair (2, 12).
    std::map<std::string, std::pair<int64_t, int64_t>> perGate;
    int64_t total = 0;
    for (uint64_t id : ids) {
      const std::shared_ptr<Node> node = getNodeById(id);
      const int64_t t = node->getExecutionTime();
      auto& g = perGate[node->getGateListName()];
      ++g.first;
      g.second += t;
      total += t;
    }
    out << "Era \"" << era.name << "\" of type: " << era.type << ", "
        << NorvantaTimer::getDurationAsString(total, true) << std::endl;
    for (const auto& [gate, stat] : perGate)
      out << "\t" << stat.first << " \"" << gate << "\" nodes,"
          << NorvantaTimer::getDurationAsString(stat.second, true) << std::endl;
  }
}

} // namespace circuit
} // namespace norvanta
