#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace norvanta {
namespace circuit {

class Node;

/// The nodes of a circuit by id, listed in ascending id order. Ids are drawn from
/// one counter, so they fill a range not much wider than the node count: those
/// nodes sit in one array indexed by id, where an entry costs 16 bytes and no
/// allocation, a lookup no search, and a walk in id order no pointer chasing. Ids
/// far above that range (set by hand or read from a file) go to an ordered map;
/// every id in the map lies above the array, so the walk lists the array first.
class NodeTable
{
public:
  using Slot = std::shared_ptr<Node>;

  /// A walk in ascending id order; yields (id, node) pairs.
  class const_iterator
  {
  public:
    using value_type = std::pair<uint64_t, const Slot&>;
    using reference = value_type;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    struct pointer
    {
      value_type v;
      const value_type* operator->() const { return &v; }
    };

    reference operator*() const
    {
      if (pos < table->dense.size())
        return {pos, table->dense[pos]};
      return {sparseIt->first, sparseIt->second};
    }
    pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++()
    {
      if (pos < table->dense.size()) {
        ++pos;
        skipEmpty();
      } else {
        ++sparseIt;
      }
      return *this;
    }
    bool operator==(const const_iterator& o) const
    {
      return pos == o.pos && (pos < table->dense.size() || sparseIt == o.sparseIt);
    }
    bool operator!=(const const_iterator& o) const { return !(*this == o); }

  private:
    friend class NodeTable;
    const_iterator(const NodeTable* t, size_t p, std::map<uint64_t, Slot>::const_iterator s)
        : table(t), pos(p), sparseIt(s)
    {
      skipEmpty();
    }
    void skipEmpty()
    {
      while (pos < table->dense.size() && !table->dense[pos])
        ++pos;
    }

    const NodeTable* table;
    size_t pos;
    std::map<uint64_t, Slot>::const_iterator sparseIt;
  };

  const_iterator begin() const { return const_iterator(this, 0, sparse.begin()); }
  const_iterator end() const { return const_iterator(this, dense.size(), sparse.end()); }

  size_t size() const { return count; }
  bool empty() const { return count == 0; }

  /// The node of the id, or null.
  const Slot* find(uint64_t id) const
  {
    if (id < dense.size())
      return dense[id] ? &dense[id] : nullptr;
    const auto it = sparse.find(id);
    return it == sparse.end() ? nullptr : &it->second;
  }

  /// @throws std::out_of_range "map::at" for an id without a node.
  const Slot& at(uint64_t id) const
  {
    if (const Slot* s = find(id))
      return *s;
    throw std::out_of_range("map::at");
  }

  /// Adds the node unless the id has one; false when it had. A null node is not
  /// stored.
  bool emplace(uint64_t id, Slot node)
  {
    if (!node)
      return false;
    if (id >= dense.size() && id <= denseLimit()) {
      // Its room grows geometrically, so that ids drawn one by one cost amortised
      // constant time, but the array only as far as the id: room not yet used is
      // memory the system has not handed over yet. The map's entries that the array
      // now covers move into it.
      if (id >= dense.capacity())
        dense.reserve(std::max<uint64_t>(
            id + 1, std::min<uint64_t>(dense.capacity() * 2, denseLimit() + 1)));
      dense.resize(id + 1);
      while (!sparse.empty() && sparse.begin()->first < dense.size()) {
        dense[sparse.begin()->first] = std::move(sparse.begin()->second);
        sparse.erase(sparse.begin());
      }
    }
    if (id < dense.size()) {
      if (dense[id])
        return false;
      dense[id] = std::move(node);
    } else if (!sparse.emplace(id, std::move(node)).second) {
      return false;
    }
    ++count;
    return true;
  }

  /// Removes the id's node; false when there was none.
  bool erase(uint64_t id)
  {
    if (id < dense.size()) {
      if (!dense[id])
        return false;
      dense[id].reset();
    } else if (sparse.erase(id) == 0) {
      return false;
    }
    --count;
    return true;
  }

  /// The largest id with a node; the table must not be empty.
  uint64_t lastId() const
  {
    if (!sparse.empty())
      return sparse.rbegin()->first;
    size_t i = dense.size();
    while (i > 0 && !dense[i - 1])
      --i;
    return i - 1;
  }

  /// Makes room for ids up to `highest` in the array when they fit its density rule,
  /// and for a quarter more drawn later (room not used costs no memory).
  void reserveIds(uint64_t highest, size_t numNodes)
  {
    if (highest <= 2 * numNodes + 1024 && highest >= dense.size())
      dense.reserve(highest + 1 + highest / 4);
  }

  void clear()
  {
    dense.clear();
    dense.shrink_to_fit();
    sparse.clear();
    count = 0;
  }
  void swap(NodeTable& other)
  {
    dense.swap(other.dense);
    sparse.swap(other.sparse);
    std::swap(count, other.count);
  }

private:
  // The array stays at most about twice as long as there are nodes, plus some room.
  uint64_t denseLimit() const { return 2 * static_cast<uint64_t>(count) + 1024; }

  std::vector<Slot> dense;
  std::map<uint64_t, Slot> sparse;
  size_t count = 0;
};

} // namespace circuit
} // namespace norvanta
