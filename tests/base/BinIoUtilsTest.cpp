/*
 * Fixes the byte layout of the binary stream format and how its readers treat damaged data. Values
 * are written to a string stream, the bytes are compared, and the same bytes are read back in the
 * same order, since the stream carries no type tags. Strings and vectors start with a 32-bit
 * count, which the readers check against a limit from the caller. The failure tests forge such
 * counts with int32Bytes() and compare the error text.
 */
#include "norvanta/base/BinIoUtils.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace norvanta;
using testutil::bytes;
using testutil::errorOf;

namespace {

// Gives the four stored bytes of a count, so that a test can put a false length before data of its
// choice.
std::string int32Bytes(int32_t v)
{
  std::ostringstream out;
  BinIoUtils::writeInt32(out, v);
  return out.str();
}

} // namespace

TEST(BinIoUtilsTest, FixedWidthValuesAreLittleEndianAndRoundTrip)
{
  std::ostringstream out;
  BinIoUtils::writeInt16(out, -2);
  BinIoUtils::writeInt32(out, 0x01020304);
  BinIoUtils::writeUint32(out, 0xA1B2C3D4u);
  BinIoUtils::writeInt64(out, std::numeric_limits<int64_t>::min());
  BinIoUtils::writeUint64(out, 0x0102030405060708ULL);
  BinIoUtils::writeSizeT(out, 42);
  BinIoUtils::writeResultType(out, 7);
  BinIoUtils::writeDouble(out, -1.5);
  BinIoUtils::writeBool(out, true);
  BinIoUtils::writeBool(out, false);
  BinIoUtils::writeDimInt(out, -3);
  BinIoUtils::writeComplex(out, {1.25, -2.5});
  const std::string s = out.str();
  // The widths add up to 72 bytes, so there is no padding or tag between values.
  ASSERT_EQ(s.size(), 2u + 4 + 4 + 8 + 8 + 8 + 8 + 8 + 1 + 1 + 4 + 16);
  // In two's complement -2 is 0xFFFE, stored low byte first as FE FF; the 32-bit value follows at
  // once.
  EXPECT_EQ(s.substr(0, 6), bytes({0xFE, 0xFF, 0x04, 0x03, 0x02, 0x01}));
  // Offset 10 is 2 + 4 + 4. The smallest int64 has only its top bit set, which lands in the last
  // byte.
  EXPECT_EQ(s.substr(10, 8), bytes({0, 0, 0, 0, 0, 0, 0, 0x80}));
  EXPECT_EQ(s.substr(18, 8), bytes({8, 7, 6, 5, 4, 3, 2, 1}));

  std::istringstream in(s);
  EXPECT_EQ(BinIoUtils::readInt16(in), -2);
  EXPECT_EQ(BinIoUtils::readInt32(in), 0x01020304);
  EXPECT_EQ(BinIoUtils::readUint32(in), 0xA1B2C3D4u);
  EXPECT_EQ(BinIoUtils::readInt64(in), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(BinIoUtils::readUint64(in), 0x0102030405060708ULL);
  EXPECT_EQ(BinIoUtils::readSizeT(in), 42u);
  EXPECT_EQ(BinIoUtils::readResultType(in), 7u);
  EXPECT_EQ(BinIoUtils::readDouble(in), -1.5);
  EXPECT_TRUE(BinIoUtils::readBool(in));
  EXPECT_FALSE(BinIoUtils::readBool(in));
  EXPECT_EQ(BinIoUtils::readDimInt(in), -3);
  EXPECT_EQ(BinIoUtils::readComplex(in), std::complex<double>(1.25, -2.5));
}

TEST(BinIoUtilsTest, AnyNonZeroByteReadsAsTrue)
{
  // The writer's true is not the only accepted form: a reader that compared with 1 would fail
  // here.
  std::istringstream in(bytes({0x7F}));
  EXPECT_TRUE(BinIoUtils::readBool(in));
}

TEST(BinIoUtilsTest, OptionalDimIntStoresPresenceByte)
{
  std::ostringstream out;
  BinIoUtils::writeOptionalDimInt(out, std::nullopt);
  BinIoUtils::writeOptionalDimInt(out, 5);
  // An absent value takes one byte, 0; a present one takes five, the flag 1 and then the integer.
  EXPECT_EQ(out.str(), bytes({0, 1, 5, 0, 0, 0}));
  std::istringstream in(out.str());
  EXPECT_FALSE(BinIoUtils::readOptionalDimInt(in).has_value());
  EXPECT_EQ(BinIoUtils::readOptionalDimInt(in), std::optional<int>(5));
}

TEST(BinIoUtilsTest, LongDoublesAreStoredAsDoubles)
{
  // The added epsilon is too small for a double, so storing the value drops it and 1.0 comes back.
  const long double v = 1.0L + std::numeric_limits<long double>::epsilon();
  std::ostringstream out;
  BinIoUtils::writeLongDouble(out, v);
  BinIoUtils::writeComplexLongDouble(out, {v, -v});
  // 8 bytes for the single value and 16 for the two parts of the complex one.
  EXPECT_EQ(out.str().size(), 24u);
  std::istringstream in(out.str());
  EXPECT_EQ(BinIoUtils::readLongDouble(in), static_cast<long double>(static_cast<double>(v)));
  EXPECT_EQ(BinIoUtils::readComplexLongDouble(in), std::complex<long double>(1.0L, -1.0L));
}

TEST(BinIoUtilsTest, StringFormAndRoundTrip)
{
  std::ostringstream out;
  BinIoUtils::writeString(out, "");
  // The stored length counts the closing NUL, so an empty string has length 1 followed by that
  // NUL.
  EXPECT_EQ(out.str(), bytes({1, 0, 0, 0, 0}));
  // The explicit size keeps the inner NUL, which shows that reading goes by the stored length and
  // not by the first NUL.
  const std::string withNul("a\0b", 3);
  BinIoUtils::writeString(out, withNul);
  std::istringstream in(out.str());
  EXPECT_EQ(BinIoUtils::readString(in, 10), "");
  // A limit of -1 means no limit.
  EXPECT_EQ(BinIoUtils::readString(in, -1), withNul);
}

TEST(BinIoUtilsTest, StringLimitAppliesToLengthPlusOne)
{
  std::ostringstream out;
  BinIoUtils::writeString(out, std::string(99, 'x'));
  std::istringstream ok(out.str());
  // 99 characters and the NUL make exactly 100, which the limit still admits; one character more
  // is reported as 101.
  EXPECT_EQ(BinIoUtils::readString(ok, 100), std::string(99, 'x'));

  std::ostringstream longer;
  BinIoUtils::writeString(longer, std::string(100, 'x'));
  std::istringstream bad(longer.str());
  EXPECT_EQ(errorOf([&] { BinIoUtils::readString(bad, 100); }),
            "Input stream is corrupt.\nAttempting to load from stream a string of size 101 "
            "where the expected maximum at current position is 100");
}

TEST(BinIoUtilsTest, MalformedStringsAreRefused)
{
  // The length of 3 is satisfied, but the third byte is 'c' where the NUL belongs.
  std::istringstream noNul(int32Bytes(3) + "abc");
  EXPECT_EQ(errorOf([&] { BinIoUtils::readString(noNul, 10); }), "A saved text does not end with the NUL that its length counts: the data is damaged");

  // Even an empty string has length 1, so 0 is as invalid as a negative length. The eight bytes
  // that follow rule out a short stream as the cause.
  for (int32_t len : {0, -1, std::numeric_limits<int32_t>::min()}) {
    std::istringstream in(int32Bytes(len) + std::string(8, '\0'));
    EXPECT_EQ(errorOf([&] { BinIoUtils::readString(in, -1); }),
              "Input stream is corrupt.\nAttempting to load from stream a string of size " +
                  std::to_string(len) + ", which is not a valid string length");
  }

  std::istringstream any(int32Bytes(1) + std::string(1, '\0'));
  // The limit itself is refused when it does not fit the 32-bit length; -2 is refused with the
  // same text, as -1 is the one negative value with a meaning.
  EXPECT_EQ(errorOf([&] { BinIoUtils::readString(any, 0x280000001LL); }),
            "Internal error. Maximum length too large");
  EXPECT_EQ(errorOf([&] { BinIoUtils::readString(any, -2); }),
            "Internal error. Maximum length too large");
  EXPECT_EQ(any.tellg(), 0) << "limits are checked before reading";
}

TEST(BinIoUtilsTest, ShortReadsThrowInsteadOfReturningZero)
{
  std::ostringstream full;
  BinIoUtils::writeDouble(full, 3.0);
  // Three bytes are too few for an int32 as well as for a double.
  const std::string threeBytes = full.str().substr(0, 3);
  std::istringstream a(threeBytes);
  EXPECT_THROW(BinIoUtils::readInt32(a), std::runtime_error);
  std::istringstream b(threeBytes);
  EXPECT_THROW(BinIoUtils::readDouble(b), std::runtime_error);
  std::istringstream c("");
  EXPECT_THROW(BinIoUtils::readBool(c), std::runtime_error);
  // A string or vector that claims more than the stream holds: no huge allocation,
  // a clean error.
  std::istringstream d(int32Bytes(2000000000) + "abc");
  EXPECT_THROW(BinIoUtils::readString(d, -1), std::runtime_error);
  std::istringstream e(int32Bytes(2000000000) + std::string(16, '\0'));
  // The limit is the largest int32, so the count of 2000000000 passes the check and only the short
  // stream can cause the error.
  EXPECT_THROW(BinIoUtils::readComplexVector(e, std::numeric_limits<int32_t>::max()),
               std::runtime_error);
}

TEST(BinIoUtilsTest, VectorsRoundTrip)
{
  const std::vector<double> d{1.5, -2, 1e300};
  const std::vector<std::complex<double>> c{{1, 2}, {-3, 4.5}};
  const std::vector<std::complex<long double>> cl{{1, 2}, {-3, 0.25}};
  const std::vector<int> dims{3, -1, 0};
  const std::vector<int32_t> i32{std::numeric_limits<int32_t>::min(), 7};
  const std::vector<uint64_t> u64{0, ~0ULL};
  const std::vector<std::string> strs{"", "ab", "xyz"};
  std::ostringstream out;
  BinIoUtils::writeDoubleVector(out, d);
  BinIoUtils::writeComplexVector(out, c);
  BinIoUtils::writeComplexLongDoubleVector(out, cl);
  BinIoUtils::writeDimIntVector(out, dims);
  BinIoUtils::writeInt32Vector(out, i32);
  BinIoUtils::writeUint64Vector(out, u64);
  BinIoUtils::writeStringVector(out, strs);
  BinIoUtils::writeDoubleVector(out, {});
  // The count 3 takes four bytes; 1.5 is 0x3FF8000000000000, so its last two stored bytes are F8
  // 3F.
  EXPECT_EQ(out.str().substr(0, 12), int32Bytes(3) + bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));

  std::istringstream in(out.str());
  // The limit is inclusive: three elements are read with a limit of 3, and an empty vector below
  // with a limit of 0.
  EXPECT_EQ(BinIoUtils::readDoubleVector(in, 3), d);
  EXPECT_EQ(BinIoUtils::readComplexVector(in, 10), c);
  EXPECT_EQ(BinIoUtils::readComplexLongDoubleVector(in, 10), cl);
  EXPECT_EQ(BinIoUtils::readDimIntVector(in, 10), dims);
  EXPECT_EQ(BinIoUtils::readInt32Vector(in, 10), i32);
  EXPECT_EQ(BinIoUtils::readUint64Vector(in, 10), u64);
  EXPECT_EQ(BinIoUtils::readStringVector(in, 10, 10), strs);
  EXPECT_TRUE(BinIoUtils::readDoubleVector(in, 0).empty());
  // Nothing is left over, so the readers consumed exactly what the writers produced.
  EXPECT_EQ(in.peek(), EOF);
}

TEST(BinIoUtilsTest, CheckedReadsAndVectorCounts)
{
  // Both ends of the range are valid values.
  for (int32_t v : {0, 5}) {
    std::istringstream in(int32Bytes(v));
    EXPECT_EQ(BinIoUtils::readInt32Checked(in, 0, 5), v);
  }
  std::istringstream low(int32Bytes(-1));
  EXPECT_EQ(errorOf([&] { BinIoUtils::readInt32Checked(low, 0, 5); }),
            "A saved value (-1) lies outside its valid range [0, 5]: the data is damaged");
  std::istringstream high(int32Bytes(6));
  EXPECT_THROW(BinIoUtils::readInt32Checked(high, 0, 5), std::runtime_error);

  // The 48 bytes are enough for six doubles, so the refusal comes from the count and not from
  // missing data.
  std::istringstream vec(int32Bytes(6) + std::string(48, '\0'));
  EXPECT_EQ(errorOf([&] { BinIoUtils::readDoubleVector(vec, 5); }),
            "A saved value (6) lies outside its valid range [0, 5]: the data is damaged");

  std::ostringstream sz;
  BinIoUtils::writeSizeT(sz, 11);
  std::istringstream okSize(sz.str());
  EXPECT_EQ(BinIoUtils::readSizeTChecked(okSize, 11), 11u);
  // The first read consumed its stream, so the failing case needs a fresh one.
  std::istringstream bigSize(sz.str());
  EXPECT_EQ(errorOf([&] { BinIoUtils::readSizeTChecked(bigSize, 10); }),
            "A saved count or size (11) is larger than the largest allowed there (10): the "
            "data is damaged");
}

TEST(BinIoUtilsTest, StringVectorLimitsAreCheckedBeforeReading)
{
  struct Case
  {
    int64_t maxCount, maxLen;
    const char* error;
  };
  // Unlike the other vector reads, a count limit of 0 is refused, and -1 does not mean unlimited.
  // 2147483648 is one more than an int32 holds. In the last case both limits fit, but their
  // product of 10^11 is too large.
  const Case cases[] = {
      {0, 10, "Internal error. Maximum number of elements and element length must be positive"},
      {10, -1, "Internal error. Maximum number of elements and element length must be positive"},
      {2147483648LL, 1,
       "Internal error. Maximum number of elements and/or element length too large"},
      {100000, 1000000, "Internal error. Maximum amount of data too large"},
  };
  for (const Case& c : cases) {
    std::istringstream in(int32Bytes(0));
    EXPECT_EQ(errorOf([&] { BinIoUtils::readStringVector(in, c.maxCount, c.maxLen); }), c.error);
    // The stream has not moved, so a caller's wrong limits do not use up any data.
    EXPECT_EQ(in.tellg(), 0);
  }
  // A negative count and one above the limit of 2 give the same message.
  for (int32_t count : {-1, 3}) {
    std::istringstream in(int32Bytes(count));
    EXPECT_EQ(errorOf([&] { BinIoUtils::readStringVector(in, 2, 10); }),
              "Internal error. Number of elements exceeds maximum allowed");
  }
}
