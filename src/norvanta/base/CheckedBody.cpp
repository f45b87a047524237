/*
 * Frames a body with a marker, its length and a CRC-32 for each of its blocks, and hands a framed
 * body to its reader only once every block matches. On writing, the bytes pass through a
 * BlockWriter whose observer feeds BlockDigests, so digests and length are known when the body
 * ends. On reading, readTable comes first because it gives the block size, digestsOf then
 * recomputes the digests, Refusals compares them, and the caller's function runs last. Both
 * directions have one route for streams that can seek and one that gathers the body in memory.
 */
#include "norvanta/base/CheckedBody.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/BlockWriter.h"
#include "norvanta/base/Progress.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <vector>

namespace norvanta {

namespace {

constexpr uint32_t POLY = 0xEDB88320u;

// Slicing by eight: eight bytes per step through eight tables, made by the compiler.
struct CrcTables
{
  uint32_t t[8][256];
};

// Entry n of t[0] is the CRC register after byte n alone; entry n of t[s] is the register after
// byte n and s zero bytes. Each table is derived from the one before it and from t[0], so t[0]
// must be filled first.
constexpr CrcTables makeTables()
{
  CrcTables r{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k)
      c = (c >> 1) ^ (POLY & (0u - (c & 1u)));
    r.t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n)
    for (int s = 1; s < 8; ++s)
      r.t[s][n] = (r.t[s - 1][n] >> 8) ^ r.t[0][r.t[s - 1][n] & 0xFF];
  return r;
}

constexpr CrcTables TABLES = makeTables();

// a * b modulo the CRC polynomial, both in the reflected form of the CRC itself.
uint32_t multModP(uint32_t a, uint32_t b)
{
  // Bit 31 stands for x^0 and bit 0 for x^31, so m walks up the powers in a while b is multiplied
  // by x at each step. The loop ends at the last set bit of a, so a must not be zero; b may be.
  uint32_t m = 1u << 31;
  uint32_t p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0)
        break;
    }
    m >>= 1;
    // A set bit 0 is x^31, which the shift turns into x^32; POLY is what x^32 leaves after
    // reduction.
    b = (b & 1) ? (b >> 1) ^ POLY : b >> 1;
  }
  return p;
}

// x^(8 n) modulo the polynomial: what appending n zero bytes multiplies a CRC by.
uint32_t xPowBytes(uint64_t n)
{
  // x^(2^k) for k = 0..63, each the square of the one before.
  static const std::vector<uint32_t> squares = [] {
    std::vector<uint32_t> s(64);
    uint32_t p = 1u << 30; // x^1
    for (uint32_t& v : s) {
      v = p;
      p = multModP(p, p);
    }
    return s;
  }();
  uint32_t p = 1u << 31; // x^0
  // A byte is 8 = 2^3 bits, so bit 0 of n selects squares[3]. For n = 5, bits 0 and 2 give
  // squares[3] * squares[5] = x^8 * x^32 = x^40. n = 0 leaves x^0, the factor that changes
  // nothing.
  for (unsigned k = 3; n != 0; n >>= 1, ++k)
    if (n & 1)
      p = multModP(squares[k & 63], p);
  return p;
}

constexpr std::size_t CHUNK = 1 << 16;

// The digests of a body's blocks as its bytes go by. Whenever MAX_BLOCKS blocks are full,
// pairs are combined and the block size doubles, so that the table stays small however
// long the body is, and no byte is seen twice.
class BlockDigests
{
public:
  // current and fill carry over between calls, so the digests do not depend on how the body is cut
  // into calls.
  void add(const char* data, std::size_t count)
  {
    total += count;
    while (count > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(count, blockBytes - fill));
      current = CheckedBody::crc32(data, take, current);
      fill += take;
      data += take;
      count -= take;
      if (fill == blockBytes) {
        digests.push_back(current);
        current = 0;
        fill = 0;
        // Halving is only reached at the end of a block, so the digests it pairs all cover full
        // blocks of one size, and their number, MAX_BLOCKS, is even. At 4096 blocks of 256 bytes
        // (1 MiB) the table becomes 2048 blocks of 512.
        if (digests.size() == CheckedBody::MAX_BLOCKS)
          halve();
      }
    }
  }

  // Closes the last, shorter block.
  void finish()
  {
    // add leaves at most MAX_BLOCKS - 1 full blocks, so this one cannot push the table past the
    // limit. An empty body, or one that ends on a block boundary, adds nothing here.
    if (fill > 0)
      digests.push_back(current);
    current = 0;
    fill = 0;
  }

  uint64_t blockBytes = CheckedBody::MIN_BLOCK_BYTES;
  uint64_t total = 0;
  std::vector<uint32_t> digests;

private:
  void halve()
  {
    // Entry i is written after entries 2i and 2i + 1 are read, so the work can be done in place.
    // blockBytes must still be the old size here.
    for (std::size_t i = 0; i < digests.size() / 2; ++i)
      digests[i] = CheckedBody::crc32Combine(digests[2 * i], digests[2 * i + 1], blockBytes);
    digests.resize(digests.size() / 2);
    blockBytes *= 2;
  }

  uint32_t current = 0;
  uint64_t fill = 0;
};

void writeDigests(std::ostream& out, const BlockDigests& d)
{
  if (d.blockBytes > UINT32_MAX)
    throw std::runtime_error("A checked body of " + std::to_string(d.total) +
                             " bytes is too long to save");
  BinIoUtils::writeUint32(out, static_cast<uint32_t>(d.blockBytes));
  BinIoUtils::writeUint32(out, static_cast<uint32_t>(d.digests.size()));
  for (const uint32_t v : d.digests)
    BinIoUtils::writeUint32(out, v);
}

// Whether the stream can go back to `at`, where it is.
bool canSeekOut(std::ostream& out, std::streampos at)
{
  return at != std::streampos(-1) && out.rdbuf() != nullptr &&
         out.rdbuf()->pubseekpos(at, std::ios::out) == at;
}

// A body gathered in memory, read as a stream that can tell and move its position.
class ViewBuf : public std::streambuf
{
public:
  // The buffer only points into the caller's bytes: they must outlive it and stay where they are.
  ViewBuf(char* begin, std::size_t size) { setg(begin, begin, begin + size); }

protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    if (!(which & std::ios_base::in))
      return pos_type(off_type(-1));
    const off_type base = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::cur ? gptr() - eback()
                                                      : egptr() - eback();
    return seekpos(pos_type(base + off), which);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    const off_type p = off_type(pos);
    // p equal to the size is allowed: it is the position after the last byte, where tellg has to
    // succeed once a body is read to its end.
    if (!(which & std::ios_base::in) || p < 0 || p > egptr() - eback())
      return pos_type(off_type(-1));
    setg(eback(), eback() + p, egptr());
    return pos;
  }
};

// The refusals of a body read at stream position `bodyAt` (-1: a stream that cannot tell
// its position, whose bytes are then counted from the body's start).
class Refusals
{
public:
  Refusals(const std::string& object, std::streamoff bodyAt) : object(object), bodyAt(bodyAt) {}

  [[noreturn]] void damaged(const std::string& why) const
  {
    throw std::runtime_error("The saved " + object + " is damaged: " + why);
  }

  [[noreturn]] void cut(const std::string& why) const
  {
    throw std::runtime_error("The saved " + object + " is damaged or cut short: " + why);
  }

  // Bytes from..to (inclusive) of the body, as the reader can find them.
  std::string bytes(uint64_t from, uint64_t to) const
  {
    if (bodyAt < 0)
      return "bytes " + std::to_string(from) + " to " + std::to_string(to) + " of its body";
    const uint64_t base = static_cast<uint64_t>(bodyAt);
    return "bytes " + std::to_string(base + from) + " to " + std::to_string(base + to);
  }

  // Checks the table's shape against a body of `length` bytes.
  void checkTable(uint64_t length, uint32_t blockBytes, uint32_t count) const
  {
    const bool power = blockBytes >= CheckedBody::MIN_BLOCK_BYTES && (blockBytes & (blockBytes - 1)) == 0;
    // Testing the size first also keeps a block size of 0 from reaching the division. 1000 bytes
    // in blocks of 256 need (1000 + 255) / 256 = 4 digests, an empty body none. compare relies on
    // this count to index both lists alike.
    if (!power || count > CheckedBody::MAX_BLOCKS || count != (length + blockBytes - 1) / blockBytes)
      damaged("its digest table (" + std::to_string(count) + " blocks of " +
              std::to_string(blockBytes) + " bytes) does not fit its body of " +
              std::to_string(length) + " bytes");
  }

  // Compares the digests of the body's blocks with the saved ones.
  void compare(const std::vector<uint32_t>& computed, const std::vector<uint32_t>& saved,
               uint64_t blockBytes, uint64_t length) const
  {
    std::size_t bad = 0;
    std::size_t first = 0;
    for (std::size_t i = saved.size(); i-- > 0;)
      if (computed[i] != saved[i]) {
        ++bad;
        first = i;
      }
    if (bad == 0)
      return;
    const uint64_t from = first * blockBytes;
    const uint64_t to = std::min(length, from + blockBytes) - 1;
    damaged(bytes(from, to) + " no longer match their digest" +
            (bad > 1 ? " (nor do " + std::to_string(bad - 1) + " later blocks of " +
                           std::to_string(blockBytes) + " bytes)"
                     : std::string()) +
            ": they or the digest changed after it was saved");
  }

private:
  const std::string& object;
  std::streamoff bodyAt;
};

// The digests of `length` bytes of `in` in blocks of `blockBytes`, read in chunks.
std::vector<uint32_t> digestsOf(std::istream& in, uint64_t length, uint64_t blockBytes,
                                const Refusals& refuse)
{
  std::vector<uint32_t> res;
  std::vector<char> chunk(static_cast<std::size_t>(std::min<uint64_t>(length, CHUNK)));
  uint32_t current = 0;
  uint64_t fill = 0;
  for (uint64_t done = 0; done < length;) {
    // A model's body is read twice, the first time only for this: a Ctrl-C stops it.
    checkInterrupt();
    // No read crosses the end of a block or of the body, so each digest closes exactly on its
    // block's last byte and nothing after the body is consumed.
    const std::size_t want = static_cast<std::size_t>(
        std::min<uint64_t>({length - done, blockBytes - fill, chunk.size()}));
    in.read(chunk.data(), static_cast<std::streamsize>(want));
    if (static_cast<std::size_t>(in.gcount()) != want)
      refuse.cut("its body of " + std::to_string(length) + " bytes ends after " +
                 std::to_string(done + static_cast<uint64_t>(in.gcount())));
    current = CheckedBody::crc32(chunk.data(), want, current);
    fill += want;
    done += want;
    if (fill == blockBytes || done == length) {
      res.push_back(current);
      current = 0;
      fill = 0;
    }
  }
  return res;
}

std::vector<uint32_t> readTable(std::istream& in, uint64_t length, const Refusals& refuse,
                                uint32_t& blockBytes, uint64_t roomAfterTableHead)
{
  try {
    blockBytes = BinIoUtils::readUint32(in);
    const uint32_t count = BinIoUtils::readUint32(in);
    refuse.checkTable(length, blockBytes, count);
    if (uint64_t(count) * 4 > roomAfterTableHead)
      refuse.cut("its digest table of " + std::to_string(count) + " blocks ends early");
    std::vector<uint32_t> res(count);
    for (uint32_t& v : res)
      v = BinIoUtils::readUint32(in);
    return res;
  } catch (const std::runtime_error&) {
    // The refusals thrown above are runtime_error too and arrive here with the stream still good,
    // so they pass on unchanged; only a failed read is reworded as a cut.
    if (!in)
      refuse.cut("the stream ends within its digest table");
    throw;
  }
}

} // namespace

uint32_t CheckedBody::crc32(const void* data, size_t size, uint32_t crc)
{
  const auto* p = static_cast<const unsigned char*>(data);
  const auto& t = TABLES.t;
  // The inversion undoes the one made on return, so a CRC passed in resumes as the register it
  // came from, and 0 becomes the all-ones start value.
  crc = ~crc;
  for (; size >= 8; size -= 8, p += 8) {
    // Joining bytes by shifts gives the same result on any byte order. Byte 0 has seven bytes
    // after it in this step and uses t[7]; byte 7 has none and uses t[0].
    const uint32_t one = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                uint32_t(p[3]) << 24);
    const uint32_t two =
        uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
    crc = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^
          t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
  }
  for (; size > 0; --size, ++p)
    crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
  return ~crc;
}

uint32_t CheckedBody::crc32Combine(uint32_t first, uint32_t second, uint64_t secondLength)
{
  // Appending secondLength bytes multiplies the first CRC by that power of x; the inversions at
  // start and end cancel out in the XOR. The power goes first because multModP needs a non-zero
  // first argument, and a CRC can be 0.
  return multModP(xPowBytes(secondLength), first) ^ second;
}

bool CheckedBody::startsAt(std::istream& in)
{
  return in.peek() == static_cast<int>(MARKER & 0xFF);
}

void CheckedBody::write(std::ostream& out, const std::function<void(std::ostream&)>& body)
{
  BinIoUtils::writeUint32(out, MARKER);
  BlockDigests digests;
  const auto observe = [&digests](const char* data, size_t count) { digests.add(data, count); };
  const std::streampos lengthAt = out.tellp();
  if (canSeekOut(out, lengthAt)) {
    BinIoUtils::writeInt64(out, 0);
    {
      BlockWriter writer(out, CHUNK, observe);
      body(writer.stream());
      writer.finish();
      BinIoUtils::checkStream(writer.stream(), "Writing a checked body");
    }
    BinIoUtils::checkStream(out, "Writing a checked body");
    // The length is filled in after the writer has finished, since digests.total counts what the
    // observer has seen. Returning to `end` makes the table follow the body.
    const std::streampos end = out.tellp();
    out.seekp(lengthAt);
    BinIoUtils::writeInt64(out, static_cast<int64_t>(digests.total));
    out.seekp(end);
  } else {
    std::stringstream gathered(std::ios::in | std::ios::out | std::ios::binary);
    {
      BlockWriter writer(gathered, CHUNK, observe);
      body(writer.stream());
      writer.finish();
      BinIoUtils::checkStream(writer.stream(), "Writing a checked body");
    }
    BinIoUtils::writeInt64(out, static_cast<int64_t>(digests.total));
    std::vector<char> chunk(CHUNK);
    for (uint64_t left = digests.total; left > 0;) {
      const auto n = static_cast<std::streamsize>(std::min<uint64_t>(left, CHUNK));
      gathered.read(chunk.data(), n);
      out.write(chunk.data(), n);
      left -= static_cast<uint64_t>(n);
    }
  }
  // Must come before writeDigests, or the last, shorter block would have no digest: 1000 bytes
  // give three full blocks of 256 and one of 232.
  digests.finish();
  writeDigests(out, digests);
  BinIoUtils::checkStream(out, "Writing a checked body");
}

void CheckedBody::read(std::istream& in, const std::string& object,
                       const std::function<void(std::istream&)>& body)
{
  const std::streamoff markerAt = in.tellg();
  const Refusals opening(object, markerAt);
  uint32_t marker = 0;
  int64_t length = 0;
  try {
    marker = BinIoUtils::readUint32(in);
    if (marker != MARKER)
      opening.damaged("its body does not open with the mark of a checked body");
    length = BinIoUtils::readInt64(in);
  } catch (const std::runtime_error&) {
    if (!in)
      opening.cut("the stream ends within the head of its body");
    throw;
  }
  if (length < 0)
    opening.damaged("its length field says " + std::to_string(length) + " bytes");
  const uint64_t size = static_cast<uint64_t>(length);
  const std::streamoff bodyAt = in.tellg();
  std::streambuf& buf = *in.rdbuf();
  // Finding the end moves the read position, so each later step seeks to where it starts. -1 here
  // selects the gathering route below.
  const std::streamoff endAt =
      bodyAt < 0 ? -1 : std::streamoff(buf.pubseekoff(0, std::ios::end, std::ios::in));
  const Refusals refuse(object, bodyAt);
  if (endAt >= 0) {
    // Checked where the bytes lie, then read where they lie: nothing is held twice.
    in.seekg(bodyAt);
    const uint64_t room = static_cast<uint64_t>(endAt - bodyAt);
    if (size > room)
      refuse.cut("its body should hold " + std::to_string(size) + " bytes, and only " +
                 std::to_string(room) + " follow");
    // 8 is the table's head, two uint32. The test of size against room above keeps this unsigned
    // subtraction from wrapping.
    if (room - size < 8)
      refuse.cut("the stream ends within the digest table after its body");
    in.seekg(bodyAt + static_cast<std::streamoff>(size));
    uint32_t blockBytes = 0;
    const std::vector<uint32_t> saved = readTable(in, size, refuse, blockBytes, room - size - 8);
    const std::streampos tableEnd = in.tellg();
    in.seekg(bodyAt);
    refuse.compare(digestsOf(in, size, blockBytes, refuse), saved, blockBytes, size);
    in.seekg(bodyAt);
    body(in);
    // Comes before tellg, which gives -1 on a failed stream and would report a meaningless
    // position.
    if (!in)
      refuse.damaged("its fields could not be read whole");
    const std::streamoff after = in.tellg();
    if (after != bodyAt + static_cast<std::streamoff>(size))
      refuse.damaged("its fields end at byte " + std::to_string(after - bodyAt) + " of its " +
                     std::to_string(size) + " bytes");
    in.seekg(tableEnd);
    return;
  }
  // A stream that cannot go back: the body is gathered, growing only with bytes that
  // are there, and read from memory.
  std::string bytes;
  for (uint64_t done = 0; done < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(size - done, CHUNK));
    bytes.resize(static_cast<std::size_t>(done) + want);
    in.read(&bytes[static_cast<std::size_t>(done)], static_cast<std::streamsize>(want));
    if (static_cast<std::size_t>(in.gcount()) != want)
      refuse.cut("its body should hold " + std::to_string(size) + " bytes, and only " +
                 std::to_string(done + static_cast<uint64_t>(in.gcount())) + " follow");
    done += want;
  }
  uint32_t blockBytes = 0;
  // The room left is unknown here, so the limit is set out of reach and a short table shows as a
  // failed read instead.
  const std::vector<uint32_t> saved = readTable(in, size, refuse, blockBytes, UINT64_MAX);
  ViewBuf view(bytes.data(), bytes.size());
  std::istream gathered(&view);
  refuse.compare(digestsOf(gathered, size, blockBytes, refuse), saved, blockBytes, size);
  gathered.seekg(0);
  body(gathered);
  if (!gathered)
    refuse.damaged("its fields could not be read whole");
  const std::streamoff after = gathered.tellg();
  if (after != static_cast<std::streamoff>(size))
    refuse.damaged("its fields end at byte " + std::to_string(after) + " of its " +
                   std::to_string(size) + " bytes");
}

} // namespace norvanta
