#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <sstream>
#include <string>

namespace norvanta {

/// The length-prefixed blobs of the lattigo backend's saved forms: a signed
/// little-endian length (32 bits in a ciphertext, 64 bits in a context, whose
/// key sets can pass 2 GB), then exactly that many bytes. The library's
/// unmarshal calls consume every remaining byte of their stream, so each blob is
/// read whole here and handed over in a stream of its own.
class LattigoBlobIo
{
public:
  /// Writes the bytes of `buffer` from its read position to its end, after
  /// their count as a signed 64-bit length; the read position is restored.
  /// @throws std::runtime_error if either stream fails.
  static void write(std::istream& buffer, std::ostream& out);

  /// Reads a blob written by write() and appends its bytes to `buffer`.
  /// Memory grows only with bytes that were actually read, whatever length the
  /// stream claims.
  /// @throws std::runtime_error for a negative length or a stream that ends
  ///         before the blob does.
  static void read(std::istream& in, std::ostream& buffer);

  /// Writes the length of `blob`, then its bytes.
  /// @throws std::runtime_error if the blob is 2^31 bytes or longer, or the
  ///         stream fails.
  static void writeBlob(std::ostream& out, const std::string& blob);

  /// Reads a blob written by writeBlob. Memory grows only with bytes that were
  /// actually read, whatever length the stream claims.
  /// @throws std::runtime_error for a negative length or a stream that ends
  ///         before the blob does.
  static std::string readBlob(std::istream& in);
};

} // namespace norvanta
