#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace norvanta {

/// A saved body with a digest of every byte, checked before any of it is read: the form
/// of the saved objects whose changed bytes would otherwise load as other plausible values
/// (profiles, models and their encoders). A one-bit change anywhere, or a cut, is refused
/// naming the object and the bytes it falls in; the reader of the body never sees them.
///
/// Stored form: uint32 MARKER ("CHK1"), int64 body length L, the L bytes of the body,
/// uint32 block size B (a power of two from MIN_BLOCK_BYTES), uint32 block count
/// (L / B rounded up), and the CRC-32 of each block of B bytes (the last one shorter).
/// The block size doubles with the body, so that the digests stay within MAX_BLOCKS.
class CheckedBody
{
public:
  /// The bytes that open every checked body, "CHK1" as stored. Its first byte is no
  /// saved object's first: a class whose earlier bodies began with a saved object tells
  /// the two forms apart by the first byte alone.
  static constexpr uint32_t MARKER = 0x314B4843;
  static constexpr uint32_t MIN_BLOCK_BYTES = 256;
  static constexpr uint32_t MAX_BLOCKS = 4096;

  /// Writes the body that `body` writes to the stream it is given, framed and digested
  /// as above. The body goes straight to `out` where `out` can move back to fill in the
  /// length; elsewhere (a stream in memory that cannot seek, another checked body being
  /// written) it is gathered in memory first.
  /// @throws std::runtime_error when the stream fails, or what `body` throws.
  static void write(std::ostream& out, const std::function<void(std::ostream&)>& body);

  /// Checks the framing and every digest of a body that write saved, then hands the
  /// body to `body`, which must read all of it and nothing after. `object` names what
  /// is read in the refusals ("model encoder"). Positions in them count from the start
  /// of the stream, so that they are offsets in a file read whole.
  /// @throws std::runtime_error "The saved <object> is damaged: ..." for a marker,
  ///         length or digest table that does not fit, "... bytes <a> to <b> no longer
  ///         match their digest ..." for the first block whose digest differs, "... its fields
  ///         end at byte <x> of its <L> bytes" when `body` reads less or more than L
  ///         bytes; "The saved <object> is damaged or cut short: ..." for a stream that
  ///         ends early; or what `body` throws.
  static void read(std::istream& in, const std::string& object,
                   const std::function<void(std::istream&)>& body);

  /// Whether the next byte of `in` is the first byte of MARKER; consumes nothing.
  static bool startsAt(std::istream& in);

  /// The CRC-32 of zip and PNG over `size` bytes at `data`, continuing `crc` (the
  /// CRC-32 of the bytes before them, 0 for none). It finds every one-bit change and
  /// every burst of up to 32 bits, including the ones that leave each field a plausible
  /// value.
  static uint32_t crc32(const void* data, size_t size, uint32_t crc = 0);

  /// The CRC-32 of two runs of bytes one after the other, from the CRC-32 of each
  /// and the length of the second.
  static uint32_t crc32Combine(uint32_t first, uint32_t second, uint64_t secondLength);
};

} // namespace norvanta
