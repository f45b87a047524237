#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>

namespace norvanta {

/// Gathers many small writes in memory and passes them to a target stream in large
/// blocks, one write per block. A saved form of many small fields reaches the
/// target as if written at once, whatever the target's own buffering costs per call.
///
/// Write to stream(); call finish() before the target is read again. A failed block
/// write leaves the target's state as that write left it and fails the gathering
/// stream too, which then ignores further writes, as the target would have.
class BlockWriter : private std::streambuf
{
public:
  /// Sees every run of bytes as it goes to the target, in order (a digest of them).
  using Observer = std::function<void(const char* data, size_t count)>;

  /// Blocks of `blockSize` bytes (at least one byte) for `target`. The gathering
  /// stream raises on the states the target raises on. `observer`, when given, sees
  /// each run of bytes written to the target, after the target took it.
  BlockWriter(std::ostream& target, size_t blockSize, Observer observer = {});
  ~BlockWriter() override;
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  std::ostream& stream() { return gathering; }
  /// Passes what is gathered to the target.
  void finish();

private:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int sync() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  bool writeBlock();
  // Writes to the target and shows what it took to the observer.
  bool pass(const char* data, std::streamsize count);

  std::ostream& target;
  Observer observer;
  size_t size;
  std::unique_ptr<char[]> block;
  std::streamoff written = 0;
  std::ostream gathering;
};

} // namespace norvanta
