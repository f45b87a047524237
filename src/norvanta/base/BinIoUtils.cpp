/*
 * Turns numbers, strings and vectors into a fixed little-endian byte form on iostreams and back.
 * Scalars go through writeValue and readValue to the endianness helpers and end in writeBytes and
 * readBytes; vectors of plain numbers travel as whole blocks on little-endian machines. Values
 * carry no tags, so a reader must make the same calls in the same order as the writer. The two
 * directions fail differently: a short read throws at once, while a short write normally only
 * marks the stream, so a writer has to call checkStream afterwards. Stored counts and lengths are
 * checked before the elements behind them are read.
 */
#include "norvanta/base/BinIoUtils.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <ios>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace norvanta {

namespace {

// Tested with a plain if, so both branches must compile on every platform even though only one
// runs.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Largest amount of string data a caller may ask to admit (10 GiB).
constexpr uint64_t kMaxDataBytes = 0x280000000ULL;

// Stored counts and lengths are untrusted: memory grows with what the stream actually
// delivers, one chunk at a time, so a forged count on a short stream cannot make us
// allocate gigabytes before the read fails.
constexpr std::size_t kChunkBytes = std::size_t(1) << 20;

// A saved form is many small fields: each passes straight to the stream's buffer
// when the stream is good and tied to nothing, since the sentry that read() and
// write() build per call would only check that. The stream's state then changes
// exactly as read() and write() change it.
bool direct(const std::ios& s) { return s.good() && s.rdbuf() && !s.tie(); }

// A failure of the buffer itself marks the stream bad, raised as read() and write() do.
[[noreturn]] void bufferFailed(std::ios& s)
{
  // Must be called from inside a catch block, and the exception is captured first because setstate
  // below may throw one of its own.
  const std::exception_ptr e = std::current_exception();
  // With badbit in the exception mask, setstate throws ios_base::failure; it is swallowed so that
  // the buffer's original exception can be rethrown instead.
  try {
    s.setstate(std::ios::badbit);
  } catch (const std::ios_base::failure&) {
  }
  // A caller who asked for exceptions on badbit gets the original one; otherwise the runtime_error
  // below reports the failure, so this function never returns.
  if (s.exceptions() & std::ios::badbit)
    std::rethrow_exception(e);
  throw std::runtime_error("the stream's buffer failed");
}

// The get and put areas of a stream's buffer, reached through pointers to their
// protected members: a field that lies whole in the area is copied with no virtual
// call, which for the many small fields of a saved form costs more than the copy.
struct BufferAreas : std::streambuf
{
  // Copies count bytes out of the get area and advances it, or returns false with nothing
  // consumed, so the caller can fall back to sgetn for the same bytes.
  static bool take(std::streambuf& b, char* data, std::size_t count)
  {
    // An empty field may come with null pointers, which memcpy must not see.
    if (count == 0)
      return true;
    // Naming the protected member through the derived class is allowed and yields a pointer to a
    // std::streambuf member, so it applies to any buffer; no BufferAreas object is ever created.
    char* const cur = (b.*&BufferAreas::gptr)();
    // A buffer without a get area has equal pointers, giving 0 available bytes and a false return.
    // With 3 bytes left and a 4-byte field, the result is also false and the 3 bytes stay in
    // place.
    if (static_cast<std::size_t>((b.*&BufferAreas::egptr)() - cur) < count)
      return false;
    std::memcpy(data, cur, count);
    (b.*&BufferAreas::gbump)(static_cast<int>(count));
    return true;
  }

  // The mirror of take for the put area: all count bytes are stored and the area advanced, or
  // nothing is written and sputn must do the work. The bytes stay in the buffer until it is
  // flushed.
  static bool put(std::streambuf& b, const char* data, std::size_t count)
  {
    if (count == 0)
      return true;
    char* const cur = (b.*&BufferAreas::pptr)();
    if (static_cast<std::size_t>((b.*&BufferAreas::epptr)() - cur) < count)
      return false;
    std::memcpy(cur, data, count);
    (b.*&BufferAreas::pbump)(static_cast<int>(count));
    return true;
  }
};

// Fields up to this size go through the areas; larger blocks through the buffer's own
// copy, which also handles a count beyond the range of gbump and pbump.
constexpr std::size_t kSmallField = 4096;

// Tries three routes in order: a copy from the get area, the buffer's sgetn, and the stream's own
// read(). Whichever is used, it returns only when all count bytes have arrived and throws
// otherwise.
void readBytes(std::istream& in, char* data, std::size_t count)
{
  std::streamsize got = 0;
  if (count <= kSmallField && direct(in) && BufferAreas::take(*in.rdbuf(), data, count))
    return;
  // Reached for a large block, or when the field straddles the end of the get area; sgetn then
  // refills the buffer as needed.
  if (direct(in)) {
    try {
      got = in.rdbuf()->sgetn(data, static_cast<std::streamsize>(count));
    } catch (...) {
      bufferFailed(in);
    }
    // read() sets the same two bits on a short read. If the stream's exception mask covers them,
    // setstate throws here and the message below is not built.
    if (static_cast<std::size_t>(got) != count)
      in.setstate(std::ios::eofbit | std::ios::failbit);
  } else {
    // Taken for a tied stream, which read() flushes first, and for one that has already failed,
    // where read() extracts nothing and the check below throws.
    in.read(data, static_cast<std::streamsize>(count));
    // gcount() is set by read() only; the direct routes above do not update it.
    got = in.gcount();
  }
  if (!in || static_cast<std::size_t>(got) != count)
    throw std::runtime_error("Input stream ended unexpectedly: expected " +
                             std::to_string(count) + " bytes, read " + std::to_string(got));
}

// Unlike readBytes, a short write does not throw by itself: it leaves badbit set, and later writes
// on that stream do nothing until checkStream reports it. Only an exception from the buffer is
// raised at once.
void writeBytes(std::ostream& out, const char* data, std::size_t count)
{
  // A unitbuf stream must be flushed after each output operation, which write() takes care of; the
  // direct routes would leave the bytes sitting in the buffer.
  if (!direct(out) || (out.flags() & std::ios::unitbuf)) {
    out.write(data, static_cast<std::streamsize>(count));
    return;
  }
  if (count <= kSmallField && BufferAreas::put(*out.rdbuf(), data, count))
    return;
  std::streamsize put = 0;
  try {
    put = out.rdbuf()->sputn(data, static_cast<std::streamsize>(count));
  } catch (...) {
    bufferFailed(out);
  }
  if (static_cast<std::size_t>(put) != count)
    out.setstate(std::ios::badbit);
}

// T must be a single number: on a big-endian machine its bytes are reversed as one unit, so a
// struct or a complex value would come out with its parts swapped.
template <typename T>
void writeValue(std::ostream& out, T val)
{
  writeEndiannessSafe(out, reinterpret_cast<const char*>(&val), sizeof(T));
}

// The value starts uninitialised, which is sound because readBytes either fills every byte or
// throws before it is returned.
template <typename T>
T readValue(std::istream& in)
{
  T val;
  readEndiannessSafe(in, reinterpret_cast<char*>(&val), sizeof(T));
  return val;
}

// Accepts up to 2147483647 elements. Callers run it before writing anything, so an oversized
// vector leaves the stream untouched.
int32_t checkedCount(std::size_t size)
{
  if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw std::invalid_argument("Cannot write a vector of " + std::to_string(size) +
                                " elements: the stored count is a 32-bit integer");
  return static_cast<int32_t>(size);
}

// Writes a vector whose elements are stored as the raw little-endian bytes of Scalar
// (T is Scalar or an array-compatible aggregate of Scalars, such as std::complex).
template <typename T, typename Scalar>
void writeRawVector(std::ostream& out, const std::vector<T>& v)
{
  // Guarantees that the scalar count computed for the big-endian loop is exact, for example 16 / 8
  // = 2 doubles per complex<double>.
  static_assert(sizeof(T) % sizeof(Scalar) == 0);
  writeValue<int32_t>(out, checkedCount(v.size()));
  if (kLittleEndian) {
    // An empty vector may have a null data pointer; the count is then 0 and only the 4-byte count
    // field reaches the stream.
    writeBytes(out, reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  } else {
    const Scalar* s = reinterpret_cast<const Scalar*>(v.data());
    // Each scalar is reversed on its own, which keeps the real part ahead of the imaginary part as
    // on little-endian machines.
    for (std::size_t i = 0; i < v.size() * (sizeof(T) / sizeof(Scalar)); ++i)
      writeValue<Scalar>(out, s[i]);
  }
}

// Reads the count and then the elements in chunks of about 1 MiB, so the vector grows only after
// the previous chunk has arrived. A stream that ends early throws, and no partial vector is
// returned.
template <typename T, typename Scalar>
std::vector<T> readRawVector(std::istream& in, int32_t maxCount)
{
  static_assert(sizeof(T) % sizeof(Scalar) == 0);
  // The lower bound of 0 rejects a negative count, which would otherwise become a huge size_t.
  const std::size_t count = BinIoUtils::readInt32Checked(in, 0, maxCount);
  std::vector<T> v;
  // The floor of 1 keeps the loop advancing even if one element were larger than a chunk.
  const std::size_t chunk = std::max<std::size_t>(1, kChunkBytes / sizeof(T));
  v.reserve(std::min(count, chunk));
  std::size_t done = 0;
  while (done < count) {
    // For 300000 doubles the chunk is 1048576 / 8 = 131072 elements, so the passes read 131072,
    // 131072 and 37856.
    const std::size_t n = std::min(count - done, chunk);
    v.resize(done + n);
    if (kLittleEndian) {
      readBytes(in, reinterpret_cast<char*>(v.data() + done), n * sizeof(T));
    } else {
      Scalar* s = reinterpret_cast<Scalar*>(v.data() + done);
      for (std::size_t i = 0; i < n * (sizeof(T) / sizeof(Scalar)); ++i)
        s[i] = readValue<Scalar>(in);
    }
    done += n;
  }
  return v;
}

} // namespace

// A big-endian machine sends the last byte first: the int32 value 1, held as 00 00 00 01, is
// written as 01 00 00 00. Therefore count must span exactly one number.
void writeEndiannessSafe(std::ostream& out, const char* data, std::size_t count)
{
  if (kLittleEndian) {
    writeBytes(out, data, count);
  } else {
    for (std::size_t i = count; i > 0; --i)
      writeBytes(out, data + i - 1, 1);
  }
}

// The whole range is reversed on a big-endian machine, so this too takes one number per call,
// never an array.
void readEndiannessSafe(std::istream& in, char* data, std::size_t count)
{
  readBytes(in, data, count);
  if (!kLittleEndian)
    std::reverse(data, data + count);
}

void BinIoUtils::writeBool(std::ostream& out, bool val)
{
  const char c = val ? 1 : 0;
  writeBytes(out, &c, 1);
}

bool BinIoUtils::readBool(std::istream& in)
{
  char c;
  readBytes(in, &c, 1);
  return c != 0;
}

void BinIoUtils::writeInt16(std::ostream& out, int16_t val) { writeValue(out, val); }
int16_t BinIoUtils::readInt16(std::istream& in) { return readValue<int16_t>(in); }

void BinIoUtils::writeInt32(std::ostream& out, int32_t val) { writeValue(out, val); }
int32_t BinIoUtils::readInt32(std::istream& in) { return readValue<int32_t>(in); }

void BinIoUtils::writeUint32(std::ostream& out, uint32_t val) { writeValue(out, val); }
uint32_t BinIoUtils::readUint32(std::istream& in) { return readValue<uint32_t>(in); }

// The explicit int32_t fixes the stored width at 4 bytes instead of letting it follow the type of
// the argument.
void BinIoUtils::writeDimInt(std::ostream& out, int val) { writeValue<int32_t>(out, val); }
int BinIoUtils::readDimInt(std::istream& in) { return readValue<int32_t>(in); }

// An absent value takes 1 byte and a present one 5, so the fields that follow have no fixed
// offset.
void BinIoUtils::writeOptionalDimInt(std::ostream& out, const std::optional<int>& val)
{
  writeBool(out, val.has_value());
  if (val.has_value())
    writeDimInt(out, *val);
}

std::optional<int> BinIoUtils::readOptionalDimInt(std::istream& in)
{
  if (!readBool(in))
    return std::nullopt;
  return readDimInt(in);
}

void BinIoUtils::writeInt64(std::ostream& out, int64_t val) { writeValue(out, val); }
int64_t BinIoUtils::readInt64(std::istream& in) { return readValue<int64_t>(in); }

void BinIoUtils::writeUint64(std::ostream& out, uint64_t val) { writeValue(out, val); }
uint64_t BinIoUtils::readUint64(std::istream& in) { return readValue<uint64_t>(in); }

// The parameter is uint64_t rather than size_t, so the stored width is 8 bytes on 32-bit platforms
// too.
void BinIoUtils::writeSizeT(std::ostream& out, uint64_t val) { writeValue(out, val); }
uint64_t BinIoUtils::readSizeT(std::istream& in) { return readValue<uint64_t>(in); }

void BinIoUtils::writeResultType(std::ostream& out, uint64_t val) { writeValue(out, val); }
uint64_t BinIoUtils::readResultType(std::istream& in) { return readValue<uint64_t>(in); }

void BinIoUtils::writeDouble(std::ostream& out, double val) { writeValue(out, val); }
double BinIoUtils::readDouble(std::istream& in) { return readValue<double>(in); }

// Where long double is wider than double, the extra precision is lost here and does not come back
// on reading.
void BinIoUtils::writeLongDouble(std::ostream& out, long double val)
{
  writeDouble(out, static_cast<double>(val));
}

long double BinIoUtils::readLongDouble(std::istream& in) { return readDouble(in); }

void BinIoUtils::writeComplex(std::ostream& out, const std::complex<double>& val)
{
  writeDouble(out, val.real());
  writeDouble(out, val.imag());
}

std::complex<double> BinIoUtils::readComplex(std::istream& in)
{
  // Two separate statements fix the order of the reads; as arguments of one function call their
  // order would be unspecified.
  const double re = readDouble(in);
  const double im = readDouble(in);
  return {re, im};
}

void BinIoUtils::writeComplexLongDouble(std::ostream& out, const std::complex<long double>& val)
{
  writeLongDouble(out, val.real());
  writeLongDouble(out, val.imag());
}

std::complex<long double> BinIoUtils::readComplexLongDouble(std::istream& in)
{
  const long double re = readLongDouble(in);
  const long double im = readLongDouble(in);
  return {re, im};
}

// "abc" is stored as the int32 4, the three letters and a NUL, 8 bytes in total. Embedded NULs
// survive, because the reader goes by the length.
void BinIoUtils::writeString(std::ostream& out, const std::string& val)
{
  // The comparison is >= because size() + 1 has to fit in an int32; the longest accepted string
  // has 2147483646 characters.
  if (val.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw std::invalid_argument("Cannot write a string of " + std::to_string(val.size()) +
                                " characters: the stored length is a 32-bit integer");
  writeInt32(out, static_cast<int32_t>(val.size() + 1));
  // c_str() ends with the NUL that terminates the stored form.
  writeBytes(out, val.c_str(), val.size() + 1);
}

std::string BinIoUtils::readString(std::istream& in, int64_t maxLen)
{
  // A negative maxLen other than -1 becomes a huge unsigned value in the cast and is rejected too.
  // This runs before any read, so a bad limit leaves the stream position unchanged.
  if (maxLen != -1 && static_cast<uint64_t>(maxLen) > kMaxDataBytes)
    throw std::runtime_error("Internal error. Maximum length too large");
  const int32_t len = readInt32(in);
  if (maxLen != -1 && len > maxLen)
    throw std::runtime_error(
        "Input stream is corrupt.\nAttempting to load from stream a string of size " +
        std::to_string(len) + " where the expected maximum at current position is " +
        std::to_string(maxLen));
  // The stored length counts the final NUL, so it is at least 1.
  if (len <= 0)
    throw std::runtime_error(
        "Input stream is corrupt.\nAttempting to load from stream a string of size " +
        std::to_string(len) + ", which is not a valid string length");
  const std::size_t total = static_cast<std::size_t>(len);
  std::string res;
  std::size_t done = 0;
  // Growing in chunks matters most when maxLen is -1: a stored length near 2 GiB on a short stream
  // then costs about one chunk beyond what was delivered.
  while (done < total) {
    const std::size_t n = std::min(total - done, kChunkBytes);
    res.resize(done + n, '\0');
    readBytes(in, &res[done], n);
    done += n;
  }
  // back() is valid because the length was checked to be at least 1. The NUL is then dropped, so a
  // stored length of 1 gives an empty string.
  if (res.back() != '\0')
    throw std::runtime_error("A saved text does not end with the NUL that its length counts: "
                             "the data is damaged");
  res.pop_back();
  return res;
}

void BinIoUtils::writeDoubleVector(std::ostream& out, const std::vector<double>& val)
{
  writeRawVector<double, double>(out, val);
}

std::vector<double> BinIoUtils::readDoubleVector(std::istream& in, int32_t maxCount)
{
  return readRawVector<double, double>(in, maxCount);
}

void BinIoUtils::writeComplexVector(std::ostream& out,
                                    const std::vector<std::complex<double>>& val)
{
  writeRawVector<std::complex<double>, double>(out, val);
}

std::vector<std::complex<double>> BinIoUtils::readComplexVector(std::istream& in,
                                                                int32_t maxCount)
{
  return readRawVector<std::complex<double>, double>(in, maxCount);
}

// Elements go out one by one because the long double layout in memory is not the stored one. The
// result has the same form as writeComplexVector: a count, then pairs of doubles.
void BinIoUtils::writeComplexLongDoubleVector(std::ostream& out,
                                              const std::vector<std::complex<long double>>& val)
{
  writeInt32(out, checkedCount(val.size()));
  for (const auto& z : val)
    writeComplexLongDouble(out, z);
}

std::vector<std::complex<long double>>
BinIoUtils::readComplexLongDoubleVector(std::istream& in, int32_t maxCount)
{
  // Read as doubles (the stored form) and widen once the whole vector has arrived.
  const std::vector<std::complex<double>> narrow =
      readRawVector<std::complex<double>, double>(in, maxCount);
  // Both the narrow and the wide vector are alive during this loop, so peak memory covers the two
  // together.
  std::vector<std::complex<long double>> res(narrow.size());
  for (std::size_t i = 0; i < narrow.size(); ++i)
    res[i] = {narrow[i].real(), narrow[i].imag()};
  return res;
}

void BinIoUtils::writeDimIntVector(std::ostream& out, const std::vector<int>& val)
{
  // The vector's memory is reinterpreted as int32_t, which requires int to have the same width.
  static_assert(sizeof(int) == sizeof(int32_t));
  writeRawVector<int, int32_t>(out, val);
}

std::vector<int> BinIoUtils::readDimIntVector(std::istream& in, int32_t maxCount)
{
  return readRawVector<int, int32_t>(in, maxCount);
}

void BinIoUtils::writeInt32Vector(std::ostream& out, const std::vector<int32_t>& val)
{
  writeRawVector<int32_t, int32_t>(out, val);
}

std::vector<int32_t> BinIoUtils::readInt32Vector(std::istream& in, int32_t maxCount)
{
  return readRawVector<int32_t, int32_t>(in, maxCount);
}

void BinIoUtils::writeUint64Vector(std::ostream& out, const std::vector<uint64_t>& val)
{
  writeRawVector<uint64_t, uint64_t>(out, val);
}

std::vector<uint64_t> BinIoUtils::readUint64Vector(std::istream& in, int32_t maxCount)
{
  return readRawVector<uint64_t, uint64_t>(in, maxCount);
}

void BinIoUtils::writeStringVector(std::ostream& out, const std::vector<std::string>& val)
{
  writeInt32(out, checkedCount(val.size()));
  for (const auto& s : val)
    writeString(out, s);
}

// Reads the count and then that many strings, after checking the caller's limits. Here maxLen must
// be positive, so the -1 for no limit that readString accepts is refused, and it counts the final
// NUL of each string.
std::vector<std::string> BinIoUtils::readStringVector(std::istream& in, int64_t maxCount,
                                                      int64_t maxLen)
{
  constexpr int64_t int32Max = std::numeric_limits<int32_t>::max();
  if (maxCount <= 0 || maxLen <= 0)
    throw std::runtime_error(
        "Internal error. Maximum number of elements and element length must be positive");
  // These bounds come before the multiplication below, which relies on them. A maxCount of 10240
  // with a maxLen of 1048576 gives exactly 10737418240 and still passes.
  if (maxCount > int32Max || maxLen > int32Max)
    throw std::runtime_error(
        "Internal error. Maximum number of elements and/or element length too large");
  // Both are below 2^31, so the product cannot overflow 64 bits.
  if (static_cast<uint64_t>(maxCount) * static_cast<uint64_t>(maxLen) > kMaxDataBytes)
    throw std::runtime_error("Internal error. Maximum amount of data too large");
  const int32_t count = readInt32(in);
  if (count < 0 || count > maxCount)
    throw std::runtime_error("Internal error. Number of elements exceeds maximum allowed");
  std::vector<std::string> res;
  // Only the first allocation is capped; push_back grows the vector further as strings actually
  // arrive.
  res.reserve(std::min<std::size_t>(count, kChunkBytes / sizeof(std::string)));
  for (int32_t i = 0; i < count; ++i)
    res.push_back(readString(in, maxLen));
  return res;
}

// The limit is inclusive: with maxVal 10, a stored 10 is returned and 11 throws.
uint64_t BinIoUtils::readSizeTChecked(std::istream& in, uint64_t maxVal)
{
  const uint64_t val = readSizeT(in);
  if (val > maxVal)
    throw std::runtime_error("A saved count or size (" + std::to_string(val) +
                             ") is larger than the largest allowed there (" +
                             std::to_string(maxVal) + "): the data is damaged");
  return val;
}

void BinIoUtils::checkStream(const std::ios& stream, const std::string& what)
{
  // Tests failbit and badbit but not eofbit, so a form that ends exactly at the end of the stream
  // passes.
  if (!stream)
    throw std::runtime_error(what + ": the stream failed (short, corrupt or unwritable data)");
}

// Both bounds are inclusive. The vector readers use this with a minimum of 0 to validate their
// counts before allocating, so loosening it would affect them as well.
int32_t BinIoUtils::readInt32Checked(std::istream& in, int32_t minVal, int32_t maxVal)
{
  const int32_t val = readInt32(in);
  if (val < minVal || val > maxVal)
    throw std::runtime_error("A saved value (" + std::to_string(val) +
                             ") lies outside its valid range [" + std::to_string(minVal) + ", " +
                             std::to_string(maxVal) + "]: the data is damaged");
  return val;
}

} // namespace norvanta
