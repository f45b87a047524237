/*
 * Describes how a number is represented: its type, width, sign and, for fixed point, its
 * fractional bits. The static factories hold the rules for legal combinations, and
 * validateInvariants reuses them by rebuilding a configuration and comparing. load depends on this
 * to refuse bad input before it changes the object, while save writes the same fields in the same
 * order.
 */
#include "norvanta/math/aes/NumberConfig.h"
#include "norvanta/base/BinIoUtils.h"

#include <iostream>
#include <stdexcept>
#include <string>

namespace norvanta {

NumberConfig::~NumberConfig() = default;

// A bit has one accepted form, the unsigned one. A loaded bit marked SIGNED passes the range
// checks in validateInvariants but differs from this result and is refused.
NumberConfig NumberConfig::bit()
{
  NumberConfig c;
  c.type = BIT;
  c.size = SIZE_1_BIT;
  c.sign = UNSIGNED;
  return c;
}

NumberConfig NumberConfig::integer(NumberSize size, NumberSigned sign)
{
  if (size == SIZE_1_BIT)
    throw std::runtime_error("A single bit cannot represent an integer");
  NumberConfig c;
  c.type = INTEGER;
  c.size = size;
  c.sign = sign;
  // Called for its exception: a size outside the enumeration throws here, and the returned width
  // is not needed.
  c.getNumBits();
  return c;
}

NumberConfig NumberConfig::floatingPoint(NumberSize size)
{
  if (size != SIZE_16_BIT && size != SIZE_32_BIT)
    throw std::runtime_error("Floating point is supported for 16 or 32 bits only");
  NumberConfig c;
  c.type = FRACTION;
  c.size = size;
  // Floating point has no unsigned form, so the sign is fixed here and not offered as a parameter.
  c.sign = SIGNED;
  return c;
}

NumberConfig NumberConfig::fixedPoint(NumberSize size, NumberSigned sign,
                                      size_t fractionalPartBits)
{
  if (size == SIZE_1_BIT)
    throw std::runtime_error("A single bit cannot represent a fixed point fraction");
  NumberConfig c;
  c.type = FRACTION;
  c.size = size;
  c.sign = sign;
  // Fixed and floating point share the type FRACTION, and this flag is what separates them.
  c.fixedPointFraction = true;
  // The sign bit cannot hold fraction digits: a signed 16-bit number has 15 magnitude bits, so 15
  // fractional bits are accepted and 16 refused, while an unsigned one may use 16.
  size_t magnitudeBits = c.getNumBits() - (sign == SIGNED ? 1 : 0);
  if (fractionalPartBits > magnitudeBits)
    throw std::runtime_error("A fixed point fraction with " + std::to_string(magnitudeBits) +
                             " magnitude bits cannot contain " +
                             std::to_string(fractionalPartBits) + " fractional part bits");
  c.fractionalPartBits = fractionalPartBits;
  return c;
}

size_t NumberConfig::getNumBits() const
{
  switch (size) {
  case SIZE_1_BIT:
    return 1;
  case SIZE_8_BIT:
    return 8;
  case SIZE_16_BIT:
    return 16;
  case SIZE_32_BIT:
    return 32;
  }
  // Reached when size holds a value outside the enumeration, as a cast from a stored integer can
  // produce.
  throw std::runtime_error("Unknown or unsupported number of bits");
}

void NumberConfig::validateInvariants() const
{
  // The three range checks come first because the enum fields may come straight from a stream, and
  // the factories below are chosen by them.
  if (type < BIT || type > FRACTION)
    throw std::runtime_error("Unknown number type: " + std::to_string(type));
  if (size < SIZE_1_BIT || size > SIZE_32_BIT)
    throw std::runtime_error("Unknown or unsupported number of bits");
  if (sign != SIGNED && sign != UNSIGNED)
    throw std::runtime_error("Unknown number sign: " + std::to_string(sign));
  // Rebuilding through the factory checks the same rules as a fresh configuration.
  NumberConfig expected;
  if (type == BIT)
    expected = bit();
  else if (type == INTEGER)
    expected = integer(size, sign);
  else if (fixedPointFraction)
    expected = NumberConfig::fixedPoint(size, sign, fractionalPartBits);
  else
    expected = floatingPoint(size);
  if (expected != *this)
    throw std::runtime_error("Saved number configuration is inconsistent");
}

std::streamoff NumberConfig::save(std::ostream& out) const
{
  // The return value is the distance between the stream positions before and after writing.
  std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, type);
  BinIoUtils::writeInt32(out, size);
  BinIoUtils::writeInt32(out, sign);
  BinIoUtils::writeBool(out, fixedPointFraction);
  BinIoUtils::writeSizeT(out, fractionalPartBits);
  return out.tellp() - start;
}

std::streamoff NumberConfig::load(std::istream& in)
{
  std::streampos start = in.tellg();
  NumberConfig loaded;
  loaded.type = static_cast<NumberType>(BinIoUtils::readInt32(in));
  loaded.size = static_cast<NumberSize>(BinIoUtils::readInt32(in));
  loaded.sign = static_cast<NumberSigned>(BinIoUtils::readInt32(in));
  loaded.fixedPointFraction = BinIoUtils::readBool(in);
  loaded.fractionalPartBits = BinIoUtils::readSizeTChecked(in, 100000);
  // Reading into a separate object and validating it before the assignment keeps this
  // configuration unchanged when the input is refused.
  loaded.validateInvariants();
  *this = loaded;
  return in.tellg() - start;
}

void NumberConfig::debugPrint(const std::string& title, Verbosity verbosity,
                              std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "NumberConfig " << title << ": ";
  // A bit is printed without sign or width, as both are fixed for it.
  if (isBit())
    out << "bit";
  else
    out << (isSigned() ? "signed " : "unsigned ")
        << (isInteger() ? "integer" : isFixedPoint() ? "fixed point" : "floating point")
        << " of " << getNumBits() << " bits";
  if (isFixedPoint())
    out << " with " << fractionalPartBits << " fractional bits";
  out << std::endl;
}

bool NumberConfig::operator==(const NumberConfig& other) const
{
  // Compares the five fields that save writes. validateInvariants relies on this to notice
  // inconsistencies, so a new field belongs here as well as in save and load.
  return type == other.type && size == other.size && sign == other.sign &&
         fixedPointFraction == other.fixedPointFraction && fractionalPartBits == other.fractionalPartBits;
}

} // namespace norvanta
