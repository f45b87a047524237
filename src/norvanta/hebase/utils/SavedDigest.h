#pragma once

#include "norvanta/hebase/utils/Blake2b.h"

#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace norvanta {

class SaveableHeader;

/// Writes the body of a saved object of the digested form and closes it with the
/// BLAKE2b digest (Blake2b::DIGEST_SIZE bytes) of the header's bytes and the body's.
/// The body is written through stream(), which passes every byte on to the underlying
/// stream as it comes; a saver may ask where it is, but not seek.
class SavedDigestWriter
{
public:
  SavedDigestWriter(std::ostream& out, const SaveableHeader& header);
  ~SavedDigestWriter();
  SavedDigestWriter(const SavedDigestWriter&) = delete;
  SavedDigestWriter& operator=(const SavedDigestWriter&) = delete;

  std::ostream& stream();

  /// Writes the digest after the body.
  /// @throws std::runtime_error when writing the body or the digest failed, or the
  ///         saver sought within the body.
  void finish();

private:
  class Buffer;
  std::ostream& out;
  std::unique_ptr<Buffer> buffer;
  std::ostream body;
};

/// Reads the body of a saved object of the digested form through stream(), which
/// takes every byte from the underlying stream as it is read (nothing is read ahead),
/// and checks the digest that follows it. A loader may measure what is left (seek to
/// the end and back) but not skip or read again.
class SavedDigestReader
{
public:
  SavedDigestReader(std::istream& in, const SaveableHeader& header);
  ~SavedDigestReader();
  SavedDigestReader(const SavedDigestReader&) = delete;
  SavedDigestReader& operator=(const SavedDigestReader&) = delete;

  std::istream& stream();

  /// Reads the stored digest and compares it with that of what was read.
  /// @throws std::runtime_error naming the class when the saved object ends before its
  ///         digest, or the digests differ: the saved object was changed after it was
  ///         written.
  void verify();

private:
  class Buffer;
  std::istream& in;
  std::string className;
  std::unique_ptr<Buffer> buffer;
  std::istream body;
};

} // namespace norvanta
