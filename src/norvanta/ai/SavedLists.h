#pragma once

#include "norvanta/base/BinIoUtils.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

namespace norvanta {

/// Counted lists of header-less saved values inside the saved forms of the model
/// framework: a uint64 count, then each element's own form.
class SavedLists
{
public:
  /// Largest count a saved list may announce.
  static constexpr uint64_t maxCount = 100000;

  /// The bytes between the read position and the end of a seekable stream; `bound`
  /// alone when the stream cannot tell.
  /// @throws std::runtime_error when the stream's length cannot be read back.
  static uint64_t bytesLeft(std::istream& in, uint64_t bound);

  /// A list count, bounded by maxCount and by the bytes left, so that a forged count
  /// allocates nothing: every saved element takes at least one byte.
  /// @throws std::runtime_error on a short read or a count above either bound.
  static uint64_t readCount(std::istream& in)
  {
    return BinIoUtils::readSizeTChecked(in, bytesLeft(in, maxCount));
  }

  template <typename T>
  static std::vector<T> read(std::istream& in)
  {
    std::vector<T> res(readCount(in));
    for (T& t : res)
      t.load(in);
    return res;
  }

  template <typename T>
  static void write(std::ostream& out, const std::vector<T>& list)
  {
    BinIoUtils::writeSizeT(out, list.size());
    for (const T& t : list)
      t.save(out);
  }
};

} // namespace norvanta
