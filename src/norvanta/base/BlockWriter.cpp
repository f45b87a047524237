#include "norvanta/base/BlockWriter.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace norvanta {

BlockWriter::BlockWriter(std::ostream& target, size_t blockSize, Observer observer)
    : target(target), observer(std::move(observer)), size(std::max<size_t>(blockSize, 1)),
      // Not zeroed: a block is written before it is read, and untouched pages of a
      // large block cost nothing.
      block(new char[size]), gathering(this)
{
  setp(block.get(), block.get() + size);
  gathering.exceptions(target.exceptions());
}

BlockWriter::~BlockWriter() = default;

bool BlockWriter::pass(const char* data, std::streamsize count)
{
  target.write(data, count);
  if (!target)
    return false;
  if (observer)
    observer(data, static_cast<size_t>(count));
  written += count;
  return true;
}

bool BlockWriter::writeBlock()
{
  const std::streamsize n = pptr() - pbase();
  if (n == 0)
    return static_cast<bool>(target);
  const bool ok = pass(pbase(), n);
  setp(block.get(), block.get() + size);
  return ok;
}

BlockWriter::int_type BlockWriter::overflow(int_type c)
{
  if (!writeBlock())
    return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize BlockWriter::xsputn(const char* data, std::streamsize count)
{
  if (count <= epptr() - pptr()) {
    std::memcpy(pptr(), data, static_cast<size_t>(count));
    pbump(static_cast<int>(count));
    return count;
  }
  if (!writeBlock())
    return 0;
  // A field as large as a block goes straight through.
  if (static_cast<size_t>(count) >= size)
    return pass(data, count) ? count : 0;
  std::memcpy(pptr(), data, static_cast<size_t>(count));
  pbump(static_cast<int>(count));
  return count;
}

int BlockWriter::sync() { return writeBlock() ? 0 : -1; }

BlockWriter::pos_type BlockWriter::seekoff(off_type off, std::ios_base::seekdir dir,
                                           std::ios_base::openmode which)
{
  // Only the position is told; the gathered bytes cannot be moved over.
  if (off != 0 || dir != std::ios_base::cur || !(which & std::ios_base::out))
    return pos_type(off_type(-1));
  return pos_type(written + (pptr() - pbase()));
}

void BlockWriter::finish()
{
  if (gathering.good())
    gathering.flush();
}

} // namespace norvanta
