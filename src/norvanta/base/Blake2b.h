#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace norvanta {

/// The BLAKE2b digest (64 bytes) of a byte sequence given piece by piece: the
/// integrity check of the files the library reads back from its own caches.
class Blake2b
{
public:
  static constexpr size_t DIGEST_SIZE = 64;

  Blake2b();
  ~Blake2b();
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;

  /// Adds `size` bytes at `data`.
  /// @throws std::logic_error after finish().
  void update(const void* data, size_t size);

  /// The digest of everything added, DIGEST_SIZE raw bytes; ends the digest.
  /// @throws std::logic_error when called twice.
  std::string finish();

private:
  struct State;
  std::unique_ptr<State> state;
};

} // namespace norvanta
