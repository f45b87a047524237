#include "norvanta/hebase/utils/SavedDigest.h"
#include "norvanta/hebase/utils/BinIoUtils.h"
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

// The digest ends with the body's length as it is stored.
void addLength(Blake2b& hash, uint64_t length)
{
  std::ostringstream bytes;
  BinIoUtils::writeUint64(bytes, length);
  const std::string text = bytes.str();
  hash.update(text.data(), text.size());
}

bool isTell(std::streamoff off, std::ios_base::seekdir dir) { return off == 0 && dir == std::ios_base::cur; }

constexpr std::streamoff DIGEST_BYTES = static_cast<std::streamoff>(Blake2b::DIGEST_SIZE);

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

bool SavedDigestWriter::takesDigestedForm(std::ostream& out)
{
  return dynamic_cast<Buffer*>(out.rdbuf()) == nullptr && out.tellp() != std::streampos(-1);
}

SavedDigestWriter::SavedDigestWriter(std::ostream& out, const SaveableHeader& header)
    : out(out), lengthAt(out.tellp()), buffer(std::make_unique<Buffer>(out.rdbuf())), body(buffer.get())
{
  BinIoUtils::writeUint64(out, 0);
  addHeader(buffer->hash, header);
}

SavedDigestWriter::~SavedDigestWriter() = default;

std::ostream& SavedDigestWriter::stream() { return body; }

void SavedDigestWriter::finish()
{
  if (!body)
    throw std::runtime_error("Saving failed: the body of the saved object could not be written");
  if (buffer->sought)
    throw std::runtime_error("Saving failed: the saver sought within the body of a digested saved object");
  const std::streampos end = out.tellp();
  const uint64_t length = static_cast<uint64_t>(end - lengthAt) - sizeof(uint64_t);
  out.seekp(lengthAt);
  BinIoUtils::writeUint64(out, length);
  out.seekp(end);
  addLength(buffer->hash, length);
  const std::string digest = buffer->hash.finish();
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
  uint64_t taken = 0;
  // Where the body was when a loader sought away from it (to measure what is left),
  // and whether it read anything before coming back.
  bool away = false;
  bool skipped = false;
  pos_type home;

protected:
  int_type underflow() override { return source->sgetc(); }

  int_type uflow() override
  {
    const int_type c = source->sbumpc();
    if (!traits::eq_int_type(c, traits::eof())) {
      skipped = skipped || away;
      const char ch = traits::to_char_type(c);
      hash.update(&ch, 1);
      ++taken;
    }
    return c;
  }

  std::streamsize xsgetn(char* s, std::streamsize n) override
  {
    const std::streamsize got = source->sgetn(s, n);
    if (got > 0) {
      skipped = skipped || away;
      hash.update(s, static_cast<size_t>(got));
      taken += static_cast<uint64_t>(got);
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
    if (!away) {
      home = source->pubseekoff(0, std::ios_base::cur, which);
      away = true;
    }
  }

  pos_type arrive(pos_type where)
  {
    if (where == home)
      away = false;
    return where;
  }

  std::streambuf* source;
};

namespace {

// Reads the stored digest after the body and compares it with the one computed.
void compareDigest(std::istream& in, Blake2b& hash, uint64_t length, const std::string& name)
{
  std::string stored(Blake2b::DIGEST_SIZE, '\0');
  in.read(stored.data(), static_cast<std::streamsize>(stored.size()));
  if (in.gcount() != static_cast<std::streamsize>(stored.size()))
    throw std::runtime_error("Loading the saved " + name + " failed: it ends before its digest");
  addLength(hash, length);
  if (stored != hash.finish())
    throw std::runtime_error("Loading the saved " + name + " failed: its digest does not match its contents; "
                             "the saved object was changed after it was written (corrupt or altered)");
}

} // namespace

SavedDigestReader::SavedDigestReader(std::istream& in, const SaveableHeader& header)
    : in(in), className(PrintUtils::escapeNonPrintable(header.getClassName())),
      buffer(std::make_unique<Buffer>(in.rdbuf())), body(buffer.get())
{
  length = BinIoUtils::readUint64(in);
  BinIoUtils::checkStream(in, "Reading the length of a saved " + className);
  bodyAt = in.tellg();
  addHeader(buffer->hash, header);
  if (bodyAt == std::streampos(-1))
    return;
  in.seekg(0, std::ios_base::end);
  const std::streamoff left = in.tellg() - bodyAt;
  in.seekg(bodyAt);
  if (!in || left < DIGEST_BYTES || length > static_cast<uint64_t>(left - DIGEST_BYTES))
    throw std::runtime_error("Loading the saved " + className + " failed: its body of " + std::to_string(length) +
                             " bytes and its digest are longer than the " + std::to_string(left) + " bytes left");
  // The whole body is checked before any of it is loaded.
  std::string chunk(std::min<uint64_t>(length, 1 << 16), '\0');
  for (uint64_t rest = length; rest > 0;) {
    const std::streamsize n = static_cast<std::streamsize>(std::min<uint64_t>(rest, chunk.size()));
    in.read(chunk.data(), n);
    if (in.gcount() != n)
      throw std::runtime_error("Loading the saved " + className + " failed: it ends inside its body");
    buffer->hash.update(chunk.data(), static_cast<size_t>(n));
    rest -= static_cast<uint64_t>(n);
  }
  compareDigest(in, buffer->hash, length, className);
  in.seekg(bodyAt);
  checked = true;
}

SavedDigestReader::~SavedDigestReader() = default;

std::istream& SavedDigestReader::stream() { return checked ? in : body; }

void SavedDigestReader::finish()
{
  const std::string failed = "Loading the saved " + className + " failed: ";
  if (checked) {
    const std::streamoff read = in.tellg() - bodyAt;
    if (read != static_cast<std::streamoff>(length))
      throw std::runtime_error(failed + "its loader read " + std::to_string(read) + " bytes of its body of " +
                               std::to_string(length));
    in.seekg(DIGEST_BYTES, std::ios_base::cur);
    return;
  }
  if (buffer->away || buffer->skipped)
    throw std::runtime_error(failed + "its loader skipped part of its body, which its digest covers");
  if (buffer->taken != length)
    throw std::runtime_error(failed + "its loader read " + std::to_string(buffer->taken) + " bytes of its body of " +
                             std::to_string(length));
  compareDigest(in, buffer->hash, length, className);
}

} // namespace norvanta
