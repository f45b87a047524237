#pragma once

#include "norvanta/hebase/utils/Blake2b.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace norvanta {

class SaveableHeader;

/// The digested form of a saved object: after its header, the length of its body
/// (uint64), the body, and the BLAKE2b digest (Blake2b::DIGEST_SIZE bytes) of the
/// header's bytes, the body's and the length's. Only an object saved on its own takes
/// this form: objects saved inside its body are covered by its digest and take the
/// first form. The length is filled in after the body, so the stream must seek.

/// Writes the length and the body of a saved object of the digested form, and closes
/// it with the digest. The body is written through stream(), which passes every byte
/// on to the underlying stream as it comes; a saver may ask where it is, but not seek.
class SavedDigestWriter
{
public:
  /// True when an object saved into out is to take the digested form: out can seek
  /// and is not the body of a digested object.
  static bool takesDigestedForm(std::ostream& out);

  /// Writes the place of the length.
  SavedDigestWriter(std::ostream& out, const SaveableHeader& header);
  ~SavedDigestWriter();
  SavedDigestWriter(const SavedDigestWriter&) = delete;
  SavedDigestWriter& operator=(const SavedDigestWriter&) = delete;

  std::ostream& stream();

  /// Fills in the length and writes the digest after the body.
  /// @throws std::runtime_error when writing the body or the digest failed, or the
  ///         saver sought within the body.
  void finish();

private:
  class Buffer;
  std::ostream& out;
  std::streampos lengthAt;
  std::unique_ptr<Buffer> buffer;
  std::ostream body;
};

/// Reads the length of a saved object of the digested form and checks its digest
/// before its body is loaded, where the stream can seek: a refused object leaves its
/// target as it was. Where it cannot, the body is read through stream(), which takes
/// every byte from the underlying stream as it is read (nothing is read ahead), and the
/// digest is checked after it; a loader may then measure what is left (seek to the end
/// and back) but not skip or read again.
class SavedDigestReader
{
public:
  /// Reads the length, and where the stream can seek checks the digest and returns to
  /// the start of the body.
  /// @throws std::runtime_error as verify, or for a length beyond the bytes left.
  SavedDigestReader(std::istream& in, const SaveableHeader& header);
  ~SavedDigestReader();
  SavedDigestReader(const SavedDigestReader&) = delete;
  SavedDigestReader& operator=(const SavedDigestReader&) = delete;

  std::istream& stream();

  /// Checks that the loader read the body to its length, checks the digest if it was
  /// not checked before, and leaves the stream after it.
  /// @throws std::runtime_error naming the class when the saved object ends before its
  ///         digest, the digests differ (the saved object was changed after it was
  ///         written), or the loader read another length than the body's.
  void finish();

private:
  class Buffer;
  std::istream& in;
  std::string className;
  uint64_t length = 0;
  std::streampos bodyAt;
  bool checked = false;
  std::unique_ptr<Buffer> buffer;
  std::istream body;
};

} // namespace norvanta
