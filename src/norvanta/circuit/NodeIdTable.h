#pragma once

#include "norvanta/circuit/Node.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace norvanta {
namespace circuit {

/// An int per node id for the optimisation passes. Ids are mostly drawn from one
/// counter, so they usually fill a range not much wider than the node count: then
/// the table is one array indexed by id, and a lookup costs no search and an entry
/// no allocation. Sparse ids go to a hash table sized for the node count.
class NodeIdTable
{
public:
  /// Sized for `numNodes` nodes whose ids lie below `idBound`.
  NodeIdTable(uint64_t idBound, size_t numNodes)
  {
    if (idBound <= 4 * static_cast<uint64_t>(numNodes) + 1025)
      dense.assign(std::max<uint64_t>(idBound, 1), ABSENT);
    else
      sparse.reserve(numNodes);
  }

  void set(uint64_t id, int value)
  {
    if (dense.empty())
      sparse[id] = value;
    else if (id < dense.size())
      dense[id] = value;
    else
      grow(id) = value;
  }

  /// The id's value, or `otherwise` for an id without one.
  int get(uint64_t id, int otherwise) const
  {
    if (!dense.empty())
      return id < dense.size() && dense[id] != ABSENT ? dense[id] : otherwise;
    const auto it = sparse.find(id);
    return it == sparse.end() ? otherwise : it->second;
  }

  /// @throws std::out_of_range for an id without a value, as std::map::at.
  int at(uint64_t id) const
  {
    if (!dense.empty()) {
      if (id < dense.size() && dense[id] != ABSENT)
        return dense[id];
      throw std::out_of_range("map::at");
    }
    return sparse.at(id);
  }

  void copyTo(std::map<unsigned long, int>& out) const
  {
    out.clear();
    for (size_t id = 0; id < dense.size(); ++id)
      if (dense[id] != ABSENT)
        out.emplace_hint(out.end(), id, dense[id]);
    for (const auto& [id, v] : sparse)
      out[id] = v;
  }

  void copyFrom(const std::map<unsigned long, int>& in)
  {
    for (const auto& [id, v] : in)
      set(id, v);
  }

private:
  static constexpr int ABSENT = std::numeric_limits<int>::min();

  // An id drawn after the table was sized (a node added by the pass itself).
  int& grow(uint64_t id)
  {
    if (id > 2 * dense.size() + 1024) {
      for (size_t i = 0; i < dense.size(); ++i)
        if (dense[i] != ABSENT)
          sparse[i] = dense[i];
      dense.clear();
      return sparse[id];
    }
    dense.resize(id + 1, ABSENT);
    return dense[id];
  }

  std::vector<int> dense;
  std::unordered_map<uint64_t, int> sparse;
};

} // namespace circuit
} // namespace norvanta
