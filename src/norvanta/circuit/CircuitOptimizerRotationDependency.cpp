/*
 * Rewires the rotations that hang off one node so that some of them rotate another rotation of the
 * group by a short step instead of the node itself. The optimizing pass finds nodes with enough
 * rotating consumers, collects those rotations by offset and asks for a plan that gives each
 * offset a source offset and a step. Plans come from breadth-first searches over the supported
 * steps and are kept under the text of the offset set. The slot count must be set before any of
 * this, since the offsets are reduced modulo it and the steps are derived from it.
 */
#include "norvanta/circuit/CircuitOptimizerRotationDependency.h"

#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/NodeIdTable.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MathUtils.h"

#include <bitset>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace norvanta {
namespace circuit {

// With 8 slots the set becomes 1, -1, 2, -2 and 4; -4 stays out because 8 - 4 = 4 is already in.
void CircuitOptimizerRotationDependency::setSupportedOffsets()
{
  if (!supportedOffsets.empty())
    return;
  if (slotCount == 0)
    throw std::runtime_error("Expecting slotCount field to be set by optimize()");
  // An offset is left out when its equivalent modulo the slot count is in already.
  for (int64_t b = 1; b < slotCount; b *= 2) {
    // The 64-bit counter may double past the int32 range before the loop ends, but a value that
    // gets here is below slotCount, so the cast loses nothing.
    const int32_t p = static_cast<int32_t>(b);
    if (!supportedOffsets.count(p) && !supportedOffsets.count(p - slotCount))
      supportedOffsets.insert(p);
    if (!supportedOffsets.count(-p) && !supportedOffsets.count(slotCount - p))
      supportedOffsets.insert(-p);
  }
  plannedSlotCount = slotCount;
}

std::string CircuitOptimizerRotationDependency::getRotationSetSignature(
    std::map<int, std::shared_ptr<Node>>& rotations) const
{
  // Appended by hand: a text stream per rotated node costs more than its planning.
  std::string out;
  bool first = true, open = false;
  int runStart = 0, last = 0;
  // Writes the pending run, if there is one. For 1, 2, 3, 8 the arrival of 8 writes "1-3", and the
  // call after the loop writes ",8".
  auto close = [&] {
    if (!open)
      return;
    if (!first)
      out += ',';
    out += std::to_string(runStart);
    if (last != runStart) {
      out += '-';
      out += std::to_string(last);
    }
    first = false;
  };
  for (const auto& entry : rotations) {
    const int k = entry.first;
    if (k == 0)
      continue;
    if (open && k == last + 1) {
      last = k;
      continue;
    }
    close();
    runStart = last = k;
    open = true;
  }
  close();
  // No run was written when the map is empty or holds only key 0.
  return first ? "0" : out;
}

void CircuitOptimizerRotationDependency::searchForDependencyPathsStartingAt(
    int start, std::set<int>& remaining, std::map<int, RotationInfo>& dependencies)
{
  std::set<int> frontier{start};
  while (!frontier.empty()) {
    std::set<int> next;
    for (int f : frontier)
      for (int s : supportedOffsets) {
        const int t = MathUtils::mod(f + s, slotCount);
        auto it = remaining.find(t);
        if (it == remaining.end())
          continue;
        // The first source found wins, and erasing the offset keeps it from being reached again,
        // so the chains cannot form a loop. With 16 slots and offsets 1, 2 and 3, the first round
        // from 0 reaches 1 and 2, and the second reaches 3 from 1 by step 2.
        dependencies[t] = RotationInfo{f, s};
        next.insert(t);
        remaining.erase(it);
      }
    frontier = std::move(next);
  }
}

std::map<int, CircuitOptimizerRotationDependency::RotationInfo>&
CircuitOptimizerRotationDependency::createRotationDependencyMap(
    std::map<int, std::shared_ptr<Node>>& rotations)
{
  const std::string signature = getRotationSetSignature(rotations);
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Computing rotation dependency for " << signature << std::endl;
  auto cached = rotationDependencyMaps.find(signature);
  if (cached != rotationDependencyMaps.end())
    return cached->second;
  setSupportedOffsets();
  std::set<int> remaining;
  for (const auto& entry : rotations)
    remaining.insert(entry.first);
  // Offset 0 is the unrotated node, planned from the start whether or not the set holds it; that
  // is why the signature can leave it out.
  std::map<int, RotationInfo> plan{{0, RotationInfo{0, 0}}};
  remaining.erase(0);
  searchForDependencyPathsStartingAt(0, remaining, plan);
  while (!remaining.empty()) {
    // The smallest offset nothing reaches is rotated directly and seeds a search.
    const int k = *remaining.begin();
    plan[k] = RotationInfo{0, k};
    remaining.erase(remaining.begin());
    if (remaining.empty())
      break;
    // Searching from k alone is enough: the earlier searches ended with no remaining offset one
    // step away from those they reached. With 16 slots and offsets 5, 6 and 7, nothing is reached
    // from 0, so 5 is rotated directly and then gives 6 by step 1 and 7 by step 2.
    searchForDependencyPathsStartingAt(k, remaining, plan);
  }
  return rotationDependencyMaps.emplace(signature, std::move(plan)).first->second;
}

void CircuitOptimizerRotationDependency::printRotationDependencyMap()
{
  // Shows the low ten bits only, so offsets 1 and 1025 look alike here and differ in the decimal
  // number beside them.
  auto bits = [](int v) { return std::bitset<10>(static_cast<unsigned>(v) & 0x3ffu).to_string(); };
  std::cout << "Rotation dependency map:" << std::endl;
  for (const auto& [signature, plan] : rotationDependencyMaps) {
    std::cout << "Rotation dependency map for " << signature << ":" << std::endl;
    for (const auto& [key, info] : plan) {
      if (info.sourceOffset != 0 && info.step == 0)
        continue;
      std::cout << bits(key) << "(" << std::setw(2) << key << ") = ";
      if (info.sourceOffset == 0)
        std::cout << bits(0) << "(" << std::setw(2) << 0 << ")";
      else
        std::cout << bits(info.sourceOffset) << "(" << std::setw(2) << info.sourceOffset << ")"
                  << (info.step > 0 ? "<<" : ">>") << std::abs(info.step);
      std::cout << std::endl;
    }
  }
}

void CircuitOptimizerRotationDependency::optimize(Circuit& circuit)
{
  NorvantaTimer::ScopedPush timer("CircuitOptimizerRotationDependency::optimize");
  slotCount = circuit.getHeConfigRequirement().numSlots;
  always_assert(circuit.isCircuitReady());
  // Offsets and plans belong to one slot count; a circuit of another one starts afresh.
  if (plannedSlotCount != 0 && plannedSlotCount != slotCount) {
    // Both must go: setSupportedOffsets returns at once on a non-empty set, and a signature does
    // not name the slot count its plan was made for.
    supportedOffsets.clear();
    rotationDependencyMaps.clear();
    plannedSlotCount = 0;
  }
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Circuit optimization: Rotation dependencies" << std::endl;

  // Only a node that feeds a rotation can feed three: those are marked first through
  // the rotations alone, and a rotation that takes others over is marked when it does,
  // so that the other nodes are passed by without reading their consumers.
  NodeIdTable feedsRotations(getNodeIdBound(circuit), static_cast<size_t>(circuit.getNumNodes()));
  forEachNodeInEditingOrder(circuit, false, [&](const std::shared_ptr<Node>& r) {
    for (const auto& in : r->getInputs())
      feedsRotations.set(in->getId(), 1);
  }, {NodeKind::ROTATE});
  int added = 0;
  forEachNodeInEditingOrder(circuit, false, [&](const std::shared_ptr<Node>& n) {
    if (feedsRotations.get(n->getId(), 0) == 0)
      return;
    // Counted before anything is allocated: few nodes feed three rotations.
    int rotating = 0;
    n->forEachConsumer([&](std::shared_ptr<Node>&& c) {
      rotating += c->getKind() == NodeKind::ROTATE ? 1 : 0;
    });
    if (rotating <= 2)
      return;
    std::map<int, std::shared_ptr<Node>> rotations;
    // Keys are reduced offsets, so with 16 slots the rotations by -1 and 15 share key 15. The
    // later one takes the entry, and the other keeps its input and offset.
    for (const auto& c : n->getConsumers())
      if (const auto* r = dynamic_cast<const RotateNode*>(c.get()))
        rotations[MathUtils::mod(r->param, slotCount)] = c;
    if (rotations.size() <= 2)
      return;
    std::map<int, RotationInfo>& plan = createRotationDependencyMap(rotations);
    // Lets a source offset of 0 find n itself. It also displaces a rotation by a multiple of the
    // slot count, which is then left as it was.
    rotations[0] = n;
    for (auto& [k, node] : rotations) {
      if (k == 0)
        continue;
      auto r = std::dynamic_pointer_cast<RotateNode>(node);
      if (!r)
        throw std::runtime_error("Expecting rotation node");
      const RotationInfo& info = plan.at(k);
      auto source = rotations.find(info.sourceOffset);
      if (source == rotations.end())
        throw std::runtime_error("can't find dependent rotation by " +
                                 std::to_string(info.sourceOffset));
      const std::shared_ptr<Node> s = source->second;
      // A rotation planned directly from n keeps its own param, even where the plan holds an
      // equivalent step such as -1 for 15.
      if (s == n)
        continue;
      if (verbosity >= VERBOSITY_DETAILED)
        std::cout << "Changing rotation input: ROTATE (" << r->getId() << ")/" << k
                  << " = ROTATE (" << s->getId() << ")/" << info.sourceOffset << " << "
                  << info.step << std::endl;
      ++added;
      Node::replaceInputs(r, n, s);
      feedsRotations.set(s->getId(), 1);
      // The rotation by 3 becomes a rotation by 2 of the rotation by 1. Its result is still n
      // rotated by k, so it does not matter whether its source is rewritten before or after it.
      r->param = info.step;
    }
  });
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Circuit optimization: Rotation dependencies - added " << added
              << " dependencies" << std::endl;
}

} // namespace circuit
} // namespace norvanta
