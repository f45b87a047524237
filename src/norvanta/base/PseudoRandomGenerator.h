#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace norvanta {

/// A deterministic byte stream from a cryptographic generator (BLAKE2xb)
/// seeded by up to 512 bits. One seed gives the same stream in every build.
/// Copies share the generator and so share its stream. Concurrent use of one
/// generator must be serialised by the caller.
class PseudoRandomGenerator
{
public:
  /// Seeds with 64 bytes from the system's cryptographic random source.
  /// @throws std::runtime_error when the system random source fails.
  PseudoRandomGenerator();

  /// Seeds with the given words, in order, the missing ones up to 8 being 0.
  /// @throws std::invalid_argument "seed must be at most 8 elements long" for
  ///         more than 8 words.
  explicit PseudoRandomGenerator(const std::vector<uint64_t>& seed);

  /// Fills buffer with the next n bytes of the stream.
  void generate(uint8_t* buffer, size_t n);

  /// The next 8 bytes of the stream, the first byte as the least significant.
  uint64_t generate();

  /// Fills buffer with n bytes from the system's cryptographic random source.
  /// @throws std::runtime_error when that source fails.
  static void systemRandomBytes(uint8_t* buffer, size_t n);

  /// True when the stream comes from SEAL's generator, false when from the
  /// library's own BLAKE2xb over libb2 (the two give identical streams).
  static bool usesSeal();

  class Impl;

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace norvanta
