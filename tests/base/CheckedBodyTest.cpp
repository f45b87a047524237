/*
 * Writes bodies through CheckedBody, reads them back and expects either the same bytes or a
 * refusal that says what is wrong. checked() makes the saved form and readBack() turns the outcome
 * into one string, so a test can compare a body or a message in the same way. Damage is made by
 * flipping bits, cutting the end off, or reading a different number of bytes than was written.
 * OneWayBuf repeats the work on streams without seeking.
 */
#include "norvanta/base/CheckedBody.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <streambuf>
#include <string>

namespace norvanta {
namespace {

// Bytes that look like nothing in particular, the same in every run.
std::string noise(std::size_t n, unsigned seed = 7)
{
  // The standard fixes the output of std::mt19937, so a seed gives the same bytes on every
  // platform.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>(gen() & 0xFF);
  return s;
}

void readExactly(std::istream& in, char* data, std::size_t n)
{
  // read() only sets failbit when the data runs out, so the count is checked and a short read made
  // to throw.
  in.read(data, static_cast<std::streamsize>(n));
  if (static_cast<std::size_t>(in.gcount()) != n)
    throw std::runtime_error("short");
}

std::string checked(const std::string& body)
{
  std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
  CheckedBody::write(out, [&](std::ostream& s) { s.write(body.data(), static_cast<std::streamsize>(body.size())); });
  return out.str();
}

// The body read back from `saved`, or the refusal.
std::string readBack(std::istream& in, std::size_t bodySize)
{
  // The body has its full size before the reader runs, as readExactly() writes straight into it.
  // Only std::runtime_error counts as a refusal; another type of exception would escape and fail
  // the test.
  std::string body(bodySize, '\0');
  try {
    CheckedBody::read(in, "thing", [&](std::istream& s) {
      readExactly(s, body.data(), body.size());
    });
  } catch (const std::runtime_error& e) {
    return std::string("refused: ") + e.what();
  }
  return body;
}

std::string readBack(const std::string& saved, std::size_t bodySize)
{
  std::istringstream in(saved, std::ios::binary);
  return readBack(in, bodySize);
}

// A stream buffer over bytes that cannot tell or move its position, as a pipe.
class OneWayBuf : public std::streambuf
{
public:
  explicit OneWayBuf(std::string bytes = "") : bytes(std::move(bytes))
  {
    // The parameter has the same name as the member and has been moved from, so `this->` is needed
    // for the read area to point into the member.
    setg(this->bytes.data(), this->bytes.data(), this->bytes.data() + this->bytes.size());
  }
  std::string written;

protected:
  int_type overflow(int_type c) override
  {
    // A call with eof carries no character to store; not_eof() then returns a value that still
    // means success.
    if (!traits_type::eq_int_type(c, traits_type::eof()))
      written.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    written.append(s, static_cast<std::size_t>(n));
    return n;
  }

private:
  // Has to stay unchanged after construction, since the read area points into it.
  std::string bytes;
};

TEST(CheckedBodyTest, TheDigestIsTheCrc32OfZipAndPng)
{
  // 0xCBF43926 is the well-known CRC-32 check value for the digits "123456789".
  EXPECT_EQ(0xCBF43926u, CheckedBody::crc32("123456789", 9));
  EXPECT_EQ(0u, CheckedBody::crc32("", 0));
  const std::string s = noise(1000);
  // Cuts at 0 and 1000 leave one side empty, which must not change the digest of the whole.
  for (std::size_t cut : {0u, 1u, 7u, 8u, 9u, 500u, 999u, 1000u}) {
    // Two ways to the digest of the whole: carry on from `first` over the rest of the bytes, or
    // join two digests made apart. The second way needs no bytes, only the length of the second
    // part.
    const uint32_t first = CheckedBody::crc32(s.data(), cut);
    const uint32_t second = CheckedBody::crc32(s.data() + cut, s.size() - cut);
    EXPECT_EQ(CheckedBody::crc32(s.data(), s.size()),
              CheckedBody::crc32(s.data() + cut, s.size() - cut, first)) << cut;
    EXPECT_EQ(CheckedBody::crc32(s.data(), s.size()),
              CheckedBody::crc32Combine(first, second, s.size() - cut)) << cut;
  }
}

TEST(CheckedBodyTest, BodiesOfEveryLengthComeBackWhole)
{
  // Up to MAX_BLOCKS blocks of the smallest size, then doubled blocks, twice.
  const std::size_t mib = 1 << 20;
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(255), std::size_t(256),
                        std::size_t(257), mib, mib + 1, 3 * mib + 5}) {
    const std::string body = noise(n, static_cast<unsigned>(n));
    const std::string saved = checked(body);
    EXPECT_EQ(body, readBack(saved, n)) << n;

    // Through streams that cannot move, both ways: the same bytes.
    OneWayBuf sink;
    std::ostream out(&sink);
    CheckedBody::write(out, [&](std::ostream& s) { s.write(body.data(), static_cast<std::streamsize>(n)); });
    // The saved bytes must not depend on whether the target can seek.
    EXPECT_EQ(saved, sink.written) << n;
    OneWayBuf source(saved);
    std::istream in(&source);
    EXPECT_EQ(body, readBack(in, n)) << n;
  }
}

TEST(CheckedBodyTest, ABodyInsideAnotherComesBackWhole)
{
  const std::string inner = noise(700, 1);
  const std::string outer = noise(300, 2);
  std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
  // The inner body goes to the stream the outer one hands out, so its marker, length and digests
  // are part of the outer body and covered by the outer digests. Reading has to nest in the same
  // way and order.
  CheckedBody::write(out, [&](std::ostream& s) {
    s.write(outer.data(), static_cast<std::streamsize>(outer.size()));
    CheckedBody::write(s, [&](std::ostream& t) { t.write(inner.data(), static_cast<std::streamsize>(inner.size())); });
  });
  std::string gotOuter(outer.size(), '\0');
  std::string gotInner(inner.size(), '\0');
  CheckedBody::read(out, "outer", [&](std::istream& s) {
    readExactly(s, gotOuter.data(), gotOuter.size());
    CheckedBody::read(s, "inner", [&](std::istream& t) {
      readExactly(t, gotInner.data(), gotInner.size());
    });
  });
  EXPECT_EQ(outer, gotOuter);
  EXPECT_EQ(inner, gotInner);
}

// Marker and length before the body.
constexpr std::size_t HEAD = 4 + 8;

TEST(CheckedBodyTest, EveryOneBitChangeIsRefusedAndABodyByteNamesItsBlock)
{
  const std::size_t n = 600;
  const std::string body = noise(n);
  const std::string good = checked(body);
  // 600 bytes make blocks of 256, 256 and 88, so there are three digests of 4 bytes. With the 12
  // bytes of head and 8 more, the form is 632 bytes long.
  ASSERT_EQ(HEAD + n + 8 + 3 * 4, good.size());
  for (std::size_t byte = 0; byte < good.size(); ++byte)
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = good;
      bad[byte] = static_cast<char>(bad[byte] ^ (1 << bit));
      const std::string got = readBack(bad, n);
      // rfind() from position 0 can match only at the start, so this tests the prefix. It holds
      // for a flipped bit in the head and the digests too.
      ASSERT_EQ(0u, got.rfind("refused: The saved thing is damaged", 0))
          << "byte " << byte << " bit " << bit << ": " << got;
      if (byte >= HEAD && byte < HEAD + n) {
        // Positions count from the start of the saved form, while blocks count from the end of the
        // head. Byte 300 is body byte 288, in block 1, so the message says 268 to 523. The last
        // block is short and ends at 611.
        const std::size_t from = HEAD + (byte - HEAD) / 256 * 256;
        const std::size_t to = std::min(from + 256, HEAD + n) - 1;
        EXPECT_NE(std::string::npos, got.find("bytes " + std::to_string(from) + " to " +
                                              std::to_string(to) + " no longer match their digest"))
            << got;
      }
    }
}

TEST(CheckedBodyTest, EveryCutIsRefused)
{
  const std::size_t n = 600;
  const std::string good = checked(noise(n));
  for (std::size_t length = 0; length < good.size(); ++length) {
    const std::string got = readBack(good.substr(0, length), n);
    EXPECT_EQ(0u, got.rfind("refused: The saved thing is damaged", 0)) << length << ": " << got;
    // Without seeking, the length of what is left cannot be looked up first, so the cut has to
    // show while reading.
    OneWayBuf source(good.substr(0, length));
    std::istream in(&source);
    const std::string oneWay = readBack(in, n);
    EXPECT_EQ(0u, oneWay.rfind("refused: The saved thing is damaged", 0)) << length << ": " << oneWay;
  }
}

TEST(CheckedBodyTest, AReaderThatReadsLessOrMoreThanTheBodyIsRefused)
{
  const std::string saved = checked(noise(100));
  // The refusal gives where the reader stopped against the stored length. For 101 bytes it also
  // replaces the "short" that readExactly() throws.
  EXPECT_EQ("refused: The saved thing is damaged: its fields end at byte 99 of its 100 bytes",
            readBack(saved, 99));
  EXPECT_EQ("refused: The saved thing is damaged: its fields end at byte 101 of its 100 bytes",
            readBack(saved, 101));
}

TEST(CheckedBodyTest, TheFirstBytePeeksTheForm)
{
  std::istringstream checkedForm(checked("x"));
  EXPECT_TRUE(CheckedBody::startsAt(checkedForm));
  // The look ahead consumes nothing, so a caller can still choose how to read the stream.
  EXPECT_EQ(0, checkedForm.tellg());
  std::istringstream other("ATVN");
  EXPECT_FALSE(CheckedBody::startsAt(other));
}

} // namespace
} // namespace norvanta
