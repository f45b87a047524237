#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace norvanta {

/// A deterministic byte stream from BLAKE2xb keyed by a 512-bit seed: blocks
/// of 4096 bytes, block c being BLAKE2xb(message = c as 8 little-endian bytes,
/// key = the seed words as little-endian bytes, output length 4096). This is
/// the construction of SEAL's Blake2xb generator, so one seed gives one stream
/// whether or not SEAL is in the build.
class Blake2xbStream
{
public:
  static constexpr size_t BLOCK_SIZE = 4096;

  /// Starts the stream of seed at its first byte.
  explicit Blake2xbStream(const std::array<uint64_t, 8>& seed);

  ~Blake2xbStream();

  Blake2xbStream(const Blake2xbStream&) = delete;
  Blake2xbStream& operator=(const Blake2xbStream&) = delete;

  /// Copies the next n bytes of the stream to out.
  /// @throws std::runtime_error when the hash function fails.
  void generate(uint8_t* out, size_t n);

private:
  void refill();

  std::array<uint8_t, 64> key_;
  std::vector<uint8_t> buffer_;
  size_t head_;
  uint64_t counter_ = 0;
  std::mutex mutex_;
};

} // namespace norvanta
