/*
 * Hashes a saved object's header and body as they pass through, so that a digest can be written
 * after the body or checked on loading. Each side wraps the caller's stream in a Buffer that
 * forwards to the underlying streambuf and feeds the bytes that got through to a Blake2b. The body
 * goes through stream() first; finish() or verify() comes last, because it uses the underlying
 * stream right where the body ended. A running hash cannot follow jumps, so both buffers track
 * seeks.
 */
#include "norvanta/hebase/utils/SavedDigest.h"
#include "norvanta/hebase/utils/PrintUtils.h"
#include "norvanta/hebase/utils/SaveableHeader.h"

#include <sstream>
#include <stdexcept>
#include <streambuf>

namespace norvanta {

namespace {

using traits = std::char_traits<char>;

// The digest starts with the header as it is stored.
void addHeader(Blake2b& hash, const SaveableHeader& header)
{
  std::ostringstream bytes;
  header.save(bytes);
  const std::string text = bytes.str();
  hash.update(text.data(), text.size());
}

// tellg and tellp arrive as a seek by 0 from the current position, which moves nothing and must
// not count as a seek.
bool isTell(std::streamoff off, std::ios_base::seekdir dir) { return off == 0 && dir == std::ios_base::cur; }

} // namespace

// Passes each byte on and adds it to the digest; no buffer of its own, so the
// underlying stream always holds everything written.
class SavedDigestWriter::Buffer : public std::streambuf
{
public:
  explicit Buffer(std::streambuf* target) : target(target) {}

  Blake2b hash;
  bool sought = false;

protected:
  int_type overflow(int_type c) override
  {
    // An eof argument carries no character to write; not_eof returns some other value, which
    // reports success.
    if (traits::eq_int_type(c, traits::eof()))
      return traits::not_eof(c);
    const char ch = traits::to_char_type(c);
    if (traits::eq_int_type(target->sputc(ch), traits::eof()))
      return traits::eof();
    hash.update(&ch, 1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    const std::streamsize done = target->sputn(s, n);
    // The target may take fewer than n bytes, and only those enter the digest: if it takes 3 of 8,
    // 3 are hashed.
    if (done > 0)
      hash.update(s, static_cast<size_t>(done));
    return done;
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    if (!isTell(off, dir))
      sought = true;
    return target->pubseekoff(off, dir, which);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    if (pos != target->pubseekoff(0, std::ios_base::cur, which))
      sought = true;
    return target->pubseekpos(pos, which);
  }

  int sync() override { return target->pubsync(); }

private:
  std::streambuf* target;
};

// The class declares buffer before body, so it exists when body takes its pointer and outlives
// body on destruction.
SavedDigestWriter::SavedDigestWriter(std::ostream& out, const SaveableHeader& header)
    : out(out), buffer(std::make_unique<Buffer>(out.rdbuf())), body(buffer.get())
{
  addHeader(buffer->hash, header);
}

// Defaulted here, where Buffer is a complete type, as unique_ptr needs to delete it.
SavedDigestWriter::~SavedDigestWriter() = default;

std::ostream& SavedDigestWriter::stream() { return body; }

void SavedDigestWriter::finish()
{
  if (!body)
    throw std::runtime_error("Saving failed: the body of the saved object could not be written");
  if (buffer->sought)
    throw std::runtime_error("Saving failed: the saver sought within the body of a digested saved object");
  const std::string digest = buffer->hash.finish();
  // Goes to out directly, past Buffer, because the hash is already finished and must not receive
  // the digest's own bytes.
  out.write(digest.data(), static_cast<std::streamsize>(digest.size()));
  if (!out)
    throw std::runtime_error("Saving failed: the digest of the saved object could not be written");
}

// Takes each byte from the underlying stream as it is read and adds it to the digest;
// no buffer of its own, so nothing past the body is taken.
class SavedDigestReader::Buffer : public std::streambuf
{
public:
  explicit Buffer(std::streambuf* source) : source(source) {}

  Blake2b hash;
  // Where the body was when a loader sought away from it (to measure what is left),
  // and whether it read anything before coming back.
  bool away = false;
  bool skipped = false;
  pos_type home;

protected:
  // A peek consumes nothing, so nothing is hashed here; uflow() hashes the byte once it is taken.
  int_type underflow() override { return source->sgetc(); }

  int_type uflow() override
  {
    const int_type c = source->sbumpc();
    if (!traits::eq_int_type(c, traits::eof())) {
      // Never cleared again: after a read while away, coming back home does not make verify()
      // pass.
      skipped = skipped || away;
      const char ch = traits::to_char_type(c);
      hash.update(&ch, 1);
    }
    return c;
  }

  std::streamsize xsgetn(char* s, std::streamsize n) override
  {
    const std::streamsize got = source->sgetn(s, n);
    if (got > 0) {
      skipped = skipped || away;
      hash.update(s, static_cast<size_t>(got));
    }
    return got;
  }

  std::streamsize showmanyc() override { return source->in_avail(); }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    if (isTell(off, dir))
      return source->pubseekoff(off, dir, which);
    leave(which);
    return arrive(source->pubseekoff(off, dir, which));
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    leave(which);
    return arrive(source->pubseekpos(pos, which));
  }

private:
  void leave(std::ios_base::openmode which)
  {
    // Only the first seek away records home, so several seeks in a row are still measured against
    // the place where the body was left.
    if (!away) {
      home = source->pubseekoff(0, std::ios_base::cur, which);
      away = true;
    }
  }

  pos_type arrive(pos_type where)
  {
    // With home at 40, a seek to the end at 100 leaves away set and a seek back to 40 clears it; a
    // failed seek returns -1 and leaves it set.
    if (where == home)
      away = false;
    return where;
  }

  std::streambuf* source;
};

SavedDigestReader::SavedDigestReader(std::istream& in, const SaveableHeader& header)
    : in(in), className(header.getClassName()), buffer(std::make_unique<Buffer>(in.rdbuf())),
      body(buffer.get())
{
  addHeader(buffer->hash, header);
}

SavedDigestReader::~SavedDigestReader() = default;

std::istream& SavedDigestReader::stream() { return body; }

void SavedDigestReader::verify()
{
  const std::string name = PrintUtils::escapeNonPrintable(className);
  // Checked before reading, since a loader that is still away has left the underlying stream
  // somewhere other than at the digest.
  if (buffer->away || buffer->skipped)
    throw std::runtime_error("Loading the saved " + name + " failed: its loader skipped part of its body, "
                             "which its digest covers");
  std::string stored(Blake2b::DIGEST_SIZE, '\0');
  in.read(stored.data(), static_cast<std::streamsize>(stored.size()));
  if (in.gcount() != static_cast<std::streamsize>(stored.size()))
    throw std::runtime_error("Loading the saved " + name + " failed: it ends before its digest");
  if (stored != buffer->hash.finish())
    throw std::runtime_error("Loading the saved " + name + " failed: its digest does not match its contents; "
                             "the saved object was changed after it was written (corrupt or altered)");
}

} // namespace norvanta
