/*
 * Moves serialised objects through streams as a length followed by that many bytes. write and read
 * pair up on a 64-bit length and copy from stream to stream, while writeBlob and readBlob pair up
 * on a 32-bit length and a string, so a blob must be read by the partner of its writer. Both
 * readers check the length before taking any bytes and throw when the stream ends early.
 */
#include "norvanta/hebase/lattigo/LattigoBlobIo.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/Progress.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace norvanta {

namespace {
// Blobs are copied in chunks of this size.
constexpr int64_t CHUNK = int64_t(1) << 20;
} // namespace

void LattigoBlobIo::writeBlob(std::ostream& out, const std::string& blob)
{
  // The largest length the prefix can hold is 2^31 - 1; one byte more would not survive the cast
  // below as a positive number.
  if (blob.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::runtime_error("A lattigo object of " + std::to_string(blob.size()) +
                             " bytes is too large to save");
  BinIoUtils::writeInt32(out, static_cast<int32_t>(blob.size()));
  out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
  BinIoUtils::checkStream(out, "Writing a lattigo object");
}

void LattigoBlobIo::write(std::istream& buffer, std::ostream& out)
{
  // The length goes out before the bytes, so the buffer is measured by seeking to its end and
  // back, which needs a seekable stream. Read from position 10 of 110 bytes, n is 100.
  std::streampos start = buffer.tellg();
  buffer.seekg(0, std::ios::end);
  std::streampos end = buffer.tellg();
  buffer.seekg(start);
  BinIoUtils::checkStream(buffer, "Measuring a lattigo object");
  int64_t n = static_cast<int64_t>(end - start);
  BinIoUtils::writeInt64(out, n);
  // Copied chunk by chunk: a key set can be gigabytes.
  std::vector<char> slice(std::min<int64_t>(n, CHUNK));
  for (int64_t left = n; left > 0;) {
    std::streamsize k = static_cast<std::streamsize>(std::min<int64_t>(left, CHUNK));
    buffer.read(slice.data(), k);
    if (buffer.gcount() != k)
      throw std::runtime_error("A lattigo object could not be read back for saving");
    out.write(slice.data(), k);
    left -= k;
  }
  // A seek fails while the stream is in a failed state, so the flags are reset before returning to
  // the start.
  buffer.clear();
  buffer.seekg(start);
  BinIoUtils::checkStream(out, "Writing a lattigo object");
}

void LattigoBlobIo::read(std::istream& in, std::ostream& buffer)
{
  int64_t length = BinIoUtils::readInt64(in);
  BinIoUtils::checkStream(in, "Reading the length of a lattigo object");
  if (length < 0)
    throw std::runtime_error("Invalid length of a lattigo object: " + std::to_string(length));
  std::vector<char> slice;
  for (int64_t done = 0; done < length;) {
    // A key set's row is hundreds of megabytes, seconds of reading: a Ctrl-C stops it
    // between chunks, the buffer being the caller's own until the row is whole.
    checkInterrupt();
    std::streamsize k = static_cast<std::streamsize>(std::min<int64_t>(length - done, CHUNK));
    slice.resize(static_cast<size_t>(k));
    in.read(slice.data(), k);
    if (in.gcount() != k)
      throw std::runtime_error("A lattigo object ends after " +
                               std::to_string(done + static_cast<int64_t>(in.gcount())) +
                               " of its " + std::to_string(length) + " bytes");
    // Chunks appended before a later failure stay in the buffer, so a caller that catches the
    // exception holds a partial object.
    buffer.write(slice.data(), k);
    done += k;
  }
  BinIoUtils::checkStream(buffer, "Reading a lattigo object");
}

std::string LattigoBlobIo::readBlob(std::istream& in)
{
  int32_t length = BinIoUtils::readInt32(in);
  BinIoUtils::checkStream(in, "Reading the length of a lattigo object");
  if (length < 0)
    throw std::runtime_error("Invalid length of a lattigo object: " + std::to_string(length));
  // Read in bounded chunks: a corrupt length must not allocate what the stream
  // does not hold.
  constexpr size_t chunk = size_t(1) << 20;
  std::string blob;
  size_t remaining = static_cast<size_t>(length);
  // A length of 0 skips the loop and yields an empty string, which is how LattigoCiphertext::save
  // stores a null ciphertext.
  while (remaining > 0) {
    size_t n = std::min(chunk, remaining);
    size_t old = blob.size();
    blob.resize(old + n);
    in.read(&blob[old], static_cast<std::streamsize>(n));
    if (static_cast<size_t>(in.gcount()) != n)
      throw std::runtime_error("A lattigo object ends after " +
                               std::to_string(old + static_cast<size_t>(in.gcount())) +
                               " of its " + std::to_string(length) + " bytes");
    remaining -= n;
  }
  return blob;
}

} // namespace norvanta
