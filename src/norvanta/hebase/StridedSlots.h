#pragma once

#include <cstddef>
#include <cstdlib>
#include <vector>

namespace norvanta {

/// The real values of one plaintext's slots read straight from a larger array, such as
/// the rows of a tensor, so that an encoder can convert them where they lie instead of
/// first copying them into a vector of their own.
///
/// Each block fills count[0] x count[1] slots: slot `slot + i0 slotStep[0] + i1
/// slotStep[1]` takes element `element + i0 elementStep[0] + i1 elementStep[1]` of
/// `values`. The blocks cover no slot twice; slots outside every block are zero. The
/// caller keeps `values` alive and within bounds for every block.
struct StridedSlots
{
  struct Block
  {
    int slot, element;
    int slotStep[2], elementStep[2], count[2];
  };

  const double* values = nullptr;
  std::vector<Block> blocks;
  /// The number of slots filled, those outside every block included.
  int slots = 0;
  /// The number of slots inside the blocks.
  long usedSlots = 0;

  /// Calls put(out + s, values + e) for every slot s of the blocks and its element e.
  template <typename T, typename Put>
  void forEachUsed(T* out, Put&& put) const
  {
    forEachIn(blocks, out, values, put);
  }

  /// Calls put(out + s, in + e) for every slot s of `blocks` and its element e, a block
  /// at a time: eight indices of the second dimension at once keep both the slots' and
  /// the elements' few cache lines in use while the first dimension runs, whichever of
  /// them is strided.
  template <typename T, typename S, typename Put>
  static void forEachIn(const std::vector<Block>& blocks, T* out, const S* in, Put&& put)
  {
    constexpr int WIDTH = 8;
    for (const Block& b : blocks) {
      const std::ptrdiff_t s0 = b.slotStep[0], s1 = b.slotStep[1];
      const std::ptrdiff_t e0 = b.elementStep[0], e1 = b.elementStep[1];
      // Where one dimension runs along both the slots and the elements, it is the inner
      // loop, and both sides are read and written in order.
      // A target wider than its source, such as the simulator's 32-byte slots, is
      // written in order whatever the source's order: a row of its slots can fill a
      // page, and rows visited at once would each be a page of their own.
      const bool wide = sizeof(T) > sizeof(S);
      const bool inOrder0 =
          std::abs(s0) <= std::abs(s1) && (wide || std::abs(e0) <= std::abs(e1));
      const bool inOrder1 = std::abs(s1) < std::abs(s0) && (wide || std::abs(e1) < std::abs(e0));
      if (inOrder0 || inOrder1) {
        const int outer = inOrder0 ? 1 : 0;
        const std::ptrdiff_t so = b.slotStep[outer], eo = b.elementStep[outer];
        const std::ptrdiff_t si = b.slotStep[1 - outer], ei = b.elementStep[1 - outer];
        for (int k = 0; k < b.count[outer]; ++k) {
          T* o = out + b.slot + k * so;
          const S* e = in + b.element + k * eo;
          for (int i = 0; i < b.count[1 - outer]; ++i, o += si, e += ei)
            put(o, e);
        }
        continue;
      }
      int j = 0;
      // Whole groups with a fixed count, which the compiler unrolls.
      for (; j + WIDTH <= b.count[1]; j += WIDTH)
        for (int i0 = 0; i0 < b.count[0]; ++i0) {
          T* o = out + b.slot + i0 * s0 + j * s1;
          const S* e = in + b.element + i0 * e0 + j * e1;
          for (int u = 0; u < WIDTH; ++u, o += s1, e += e1)
            put(o, e);
        }
      for (int i0 = 0; i0 < b.count[0]; ++i0)
        for (int i1 = j; i1 < b.count[1]; ++i1)
          put(out + b.slot + i0 * s0 + i1 * s1, in + b.element + i0 * e0 + i1 * e1);
    }
  }

  /// The slot values as a vector of `slots` doubles.
  void gather(std::vector<double>& out) const
  {
    // Slots that the blocks fill whole are not zeroed first.
    if (usedSlots == slots)
      out.resize(static_cast<std::size_t>(slots));
    else
      out.assign(static_cast<std::size_t>(slots), 0.0);
    forEachUsed(out.data(), [](double* o, const double* in) { *o = *in; });
  }
};

} // namespace norvanta
