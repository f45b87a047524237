#pragma once

// Builds small circuits by hand for the editing and optimisation tests: nodes get
// ids from the circuit's own counter (so nodes that a pass adds never collide),
// chain indexes as given, and flush() makes the circuit ready as recording does.

#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/NodeKinds.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace norvanta::circuittest {

class CircuitBuilder
{
public:
  explicit CircuitBuilder(int slots = 16)
  {
    c.setHeConfigRequirement(HeConfigRequirement::insecure(slots, 6, 40, 10));
  }

  // A node of kind T reading `inputs`, with chain index `ci`.
  template <typename T>
  std::shared_ptr<T> add(std::vector<std::shared_ptr<circuit::Node>> inputs, int ci)
  {
    auto n = std::make_shared<T>(static_cast<uint64_t>(c.allocateNodeId()));
    for (const auto& in : inputs)
      n->addInputId(in->getId());
    n->setChainIndex(ci);
    c.addNode(n);
    return n;
  }
  std::shared_ptr<circuit::Node> read(int ci) { return add<circuit::InputCtxtNode>({}, ci); }
  std::shared_ptr<circuit::InputPtxtNode> set(std::vector<std::complex<double>> values, int ci)
  {
    auto n = std::make_shared<circuit::InputPtxtNode>(static_cast<uint64_t>(c.allocateNodeId()),
                                                      circuit::LeveledRawValues(values, ci));
    n->setChainIndex(ci);
    c.addNode(n);
    return n;
  }
  template <typename T, typename P>
  std::shared_ptr<T> addParam(std::vector<std::shared_ptr<circuit::Node>> inputs, int ci, P param)
  {
    auto n = add<T>(inputs, ci);
    n->param = param;
    return n;
  }
  std::shared_ptr<circuit::SelectorNode> selector(std::shared_ptr<circuit::Node> in, int index, int ci)
  {
    auto s = add<circuit::SelectorNode>({in}, ci);
    s->outputIndex = index;
    return s;
  }
  std::shared_ptr<circuit::Node> output(std::shared_ptr<circuit::Node> in)
  {
    return add<circuit::OutputNode>({in}, in->getChainIndex());
  }

  // What the recording context's flush does.
  circuit::Circuit& flush()
  {
    c.uniteNodeMaps();
    c.populateNodesToGroups();
    c.populateGroupsToNodes();
    c.buildEdges();
    return c;
  }

  circuit::Circuit c;
};

// Every node in id order with its gate, chain index, operands and consumers, and
// the group table: equal texts mean an unchanged graph.
inline std::string graphText(const circuit::Circuit& c)
{
  std::ostringstream out;
  for (const auto& n : c.getNodes()) {
    n->writeGateListString(out);
    out << " <-";
    for (const auto& in : n->getInputs())
      out << " " << in->getId();
    out << " ->";
    for (const auto& q : n->getConsumers())
      out << " " << q->getId();
    out << "\n";
  }
  for (const auto& [name, members] : c.getGroups()) {
    out << "group " << name << ":";
    for (uint64_t id : members)
      out << " " << id;
    out << "\n";
  }
  return out.str();
}

inline std::vector<uint64_t> idsOf(const std::vector<std::shared_ptr<circuit::Node>>& nodes)
{
  std::vector<uint64_t> res;
  for (const auto& n : nodes)
    res.push_back(n->getId());
  return res;
}

// Standard output of f.
template <typename F>
std::string stdoutOf(F&& f)
{
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

} // namespace norvanta::circuittest
