#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace norvanta {

/// Writes the `count` bytes at `data` to `out` in little-endian order (the bytes are
/// copied unchanged on little-endian platforms, reversed on big-endian ones).
void writeEndiannessSafe(std::ostream& out, const char* data, std::size_t count);

/// Reads `count` bytes from `in` into `data`, undoing the little-endian order of the
/// stored form.
/// @throws std::runtime_error if the stream ends (or fails) before `count` bytes were
///         read; a short read is never returned as a partial or zero value.
void readEndiannessSafe(std::istream& in, char* data, std::size_t count);

/// The binary primitives of every saved form: fixed-width little-endian numbers,
/// one-byte booleans, length-prefixed strings and count-prefixed vectors, with no
/// framing between values.
///
/// Every reader throws std::runtime_error when the stream ends before the value is
/// complete. Every reader that allocates memory from a stored count or length takes
/// a maximum from its caller and checks it before allocating.
class BinIoUtils
{
public:
  BinIoUtils() = delete;

  /// Writes one byte: 1 for true, 0 for false.
  static void writeBool(std::ostream& out, bool val);
  /// Reads one byte; any non-zero byte is true.
  /// @throws std::runtime_error on a short read.
  static bool readBool(std::istream& in);

  /// Writes a 16-bit signed integer (2 bytes).
  static void writeInt16(std::ostream& out, int16_t val);
  /// Reads a 16-bit signed integer. @throws std::runtime_error on a short read.
  static int16_t readInt16(std::istream& in);

  /// Writes a 32-bit signed integer (4 bytes).
  static void writeInt32(std::ostream& out, int32_t val);
  /// Reads a 32-bit signed integer. @throws std::runtime_error on a short read.
  static int32_t readInt32(std::istream& in);

  /// Writes a 32-bit unsigned integer (4 bytes).
  static void writeUint32(std::ostream& out, uint32_t val);
  /// Reads a 32-bit unsigned integer. @throws std::runtime_error on a short read.
  static uint32_t readUint32(std::istream& in);

  /// Writes a dimension size as a 32-bit signed integer.
  static void writeDimInt(std::ostream& out, int val);
  /// Reads a dimension size. @throws std::runtime_error on a short read.
  static int readDimInt(std::istream& in);

  /// Writes a presence flag (bool) and, only when present, the 4-byte value.
  static void writeOptionalDimInt(std::ostream& out, const std::optional<int>& val);
  /// Reads an optional dimension size. @throws std::runtime_error on a short read.
  static std::optional<int> readOptionalDimInt(std::istream& in);

  /// Writes a 64-bit signed integer (8 bytes).
  static void writeInt64(std::ostream& out, int64_t val);
  /// Reads a 64-bit signed integer. @throws std::runtime_error on a short read.
  static int64_t readInt64(std::istream& in);

  /// Writes a 64-bit unsigned integer (8 bytes).
  static void writeUint64(std::ostream& out, uint64_t val);
  /// Reads a 64-bit unsigned integer. @throws std::runtime_error on a short read.
  static uint64_t readUint64(std::istream& in);

  /// Writes a size as an unsigned 64-bit integer.
  static void writeSizeT(std::ostream& out, uint64_t val);
  /// Reads a size. @throws std::runtime_error on a short read.
  static uint64_t readSizeT(std::istream& in);

  /// Writes a result-type code as an unsigned 64-bit integer.
  static void writeResultType(std::ostream& out, uint64_t val);
  /// Reads a result-type code. @throws std::runtime_error on a short read.
  static uint64_t readResultType(std::istream& in);

  /// Writes an IEEE-754 binary64 value (8 bytes).
  static void writeDouble(std::ostream& out, double val);
  /// Reads a double. @throws std::runtime_error on a short read.
  static double readDouble(std::istream& in);

  /// Writes a long double narrowed to an 8-byte double.
  static void writeLongDouble(std::ostream& out, long double val);
  /// Reads an 8-byte double and widens it. @throws std::runtime_error on a short read.
  static long double readLongDouble(std::istream& in);

  /// Writes the real part and then the imaginary part, 8 bytes each.
  static void writeComplex(std::ostream& out, const std::complex<double>& val);
  /// Reads a complex double. @throws std::runtime_error on a short read.
  static std::complex<double> readComplex(std::istream& in);

  /// Writes real and imaginary parts, each narrowed to an 8-byte double.
  static void writeComplexLongDouble(std::ostream& out, const std::complex<long double>& val);
  /// Reads a complex long double. @throws std::runtime_error on a short read.
  static std::complex<long double> readComplexLongDouble(std::istream& in);

  /// Writes an int32 equal to the length plus one, the characters, and one NUL.
  /// @throws std::invalid_argument if the string is too long for the stored form.
  static void writeString(std::ostream& out, const std::string& val);

  /// Reads a string written by writeString.
  /// @param maxLen The largest admitted length field (the length plus one), or -1
  ///        for no limit.
  /// @throws std::runtime_error "Internal error. Maximum length too large" if maxLen
  ///         is neither -1 nor in [0, 10737418240]; "Input stream is corrupt. ..."
  ///         naming both numbers if the stored length field exceeds maxLen or is not
  ///         positive; "A saved text does not end with the NUL ..." if the last stored byte is not NUL; or on a
  ///         short read.
  static std::string readString(std::istream& in, int64_t maxLen);

  /// Writes an int32 count and then each element (8 bytes each).
  static void writeDoubleVector(std::ostream& out, const std::vector<double>& val);
  /// Reads a vector written by writeDoubleVector.
  /// @throws std::runtime_error if the stored count is outside [0, maxCount] (the
  ///         readInt32Checked message) or on a short read.
  static std::vector<double> readDoubleVector(std::istream& in, int32_t maxCount);

  /// Writes an int32 count and then each element (real, imaginary; 16 bytes each).
  static void writeComplexVector(std::ostream& out, const std::vector<std::complex<double>>& val);
  /// Reads a vector written by writeComplexVector.
  /// @throws std::runtime_error as readDoubleVector.
  static std::vector<std::complex<double>> readComplexVector(std::istream& in,
                                                             int32_t maxCount);

  /// Writes an int32 count and then each element, each part narrowed to a double.
  static void writeComplexLongDoubleVector(std::ostream& out,
                                           const std::vector<std::complex<long double>>& val);
  /// Reads a vector written by writeComplexLongDoubleVector.
  /// @throws std::runtime_error as readDoubleVector.
  static std::vector<std::complex<long double>> readComplexLongDoubleVector(std::istream& in,
                                                                            int32_t maxCount);

  /// Writes an int32 count and then each dimension size (4 bytes each).
  static void writeDimIntVector(std::ostream& out, const std::vector<int>& val);
  /// Reads a vector written by writeDimIntVector.
  /// @throws std::runtime_error as readDoubleVector.
  static std::vector<int> readDimIntVector(std::istream& in, int32_t maxCount);

  /// Writes an int32 count and then each element (4 bytes each).
  static void writeInt32Vector(std::ostream& out, const std::vector<int32_t>& val);
  /// Reads a vector written by writeInt32Vector.
  /// @throws std::runtime_error as readDoubleVector.
  static std::vector<int32_t> readInt32Vector(std::istream& in, int32_t maxCount);

  /// Writes an int32 count and then each element (8 bytes each).
  static void writeUint64Vector(std::ostream& out, const std::vector<uint64_t>& val);
  /// Reads a vector written by writeUint64Vector.
  /// @throws std::runtime_error as readDoubleVector.
  static std::vector<uint64_t> readUint64Vector(std::istream& in, int32_t maxCount);

  /// Writes an int32 count and then each string in the form of writeString.
  static void writeStringVector(std::ostream& out, const std::vector<std::string>& val);
  /// Reads a vector written by writeStringVector; each string is read with
  /// readString(in, maxLen).
  /// @throws std::runtime_error if either maximum is not positive or above
  ///         2147483647, if their product exceeds 10737418240 (all before reading),
  ///         if the stored count is negative or above maxCount, or as readString.
  static std::vector<std::string> readStringVector(std::istream& in, int64_t maxCount,
                                                   int64_t maxLen);

  /// Reads an unsigned 64-bit size and checks it against an inclusive maximum.
  /// @throws std::runtime_error naming both values if it is larger, or on a short read.
  static uint64_t readSizeTChecked(std::istream& in, uint64_t maxVal);

  /// Checks that every read or write so far on `stream` succeeded, so that a form
  /// cut short never passes as complete.
  /// @throws std::runtime_error "<what>: the stream failed (short, corrupt or
  ///         unwritable data)" otherwise.
  static void checkStream(const std::ios& stream, const std::string& what);

  /// Reads an int32 and checks it against the inclusive range [minVal, maxVal].
  /// @throws std::runtime_error naming the value and the range if it falls outside,
  ///         or on a short read.
  static int32_t readInt32Checked(std::istream& in, int32_t minVal, int32_t maxVal);
};

} // namespace norvanta
