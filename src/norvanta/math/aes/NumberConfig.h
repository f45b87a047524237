#pragma once

#include "norvanta/base/SaveableBasic.h"

#include <cstddef>
#include <cstdint>

namespace norvanta {

enum NumberSize : int32_t
{
  SIZE_1_BIT = 0,
  SIZE_8_BIT = 1,
  SIZE_16_BIT = 2,
  SIZE_32_BIT = 3
};

enum NumberSigned : int32_t
{
  SIGNED = 0,
  UNSIGNED = 1
};

enum NumberType : int32_t
{
  BIT = 0,
  INTEGER = 1,
  FRACTION = 2
};

/// How one number is laid out inside AES blocks: a bit, an integer, or a fixed- or
/// floating-point fraction of 1, 8, 16 or 32 bits, signed or unsigned. Built by the
/// static factories, which establish the invariants; a small value type.
class NumberConfig : public SaveableBasic
{
public:
  /// All fields zero: a bit configuration (BIT, SIZE_1_BIT, SIGNED).
  NumberConfig() = default;
  NumberConfig(const NumberConfig&) = default;
  NumberConfig& operator=(const NumberConfig&) = default;
  ~NumberConfig() override;

  /// BIT, SIZE_1_BIT, UNSIGNED.
  static NumberConfig bit();

  /// @throws std::runtime_error "A single bit cannot represent an integer".
  static NumberConfig integer(NumberSize size, NumberSigned sign);

  /// A signed floating-point fraction.
  /// @throws std::runtime_error "Floating point is supported for 16 or 32 bits only".
  static NumberConfig floatingPoint(NumberSize size);

  /// @throws std::runtime_error "A single bit cannot represent a fixed point fraction", or
  ///         "A fixed point fraction with <m> magnitude bits cannot contain <f> fractional
  ///         part bits" when f exceeds the magnitude bits.
  static NumberConfig fixedPoint(NumberSize size, NumberSigned sign, size_t fractionalPartBits);

  bool isBit() const { return type == BIT; }
  bool isInteger() const { return type == INTEGER; }
  bool isFixedPoint() const { return type == FRACTION && fixedPointFraction; }
  bool isFloatingPoint() const { return type == FRACTION && !fixedPointFraction; }
  bool isSigned() const { return sign == SIGNED; }

  /// 1, 8, 16 or 32. @throws std::runtime_error "Unknown or unsupported number of bits".
  size_t getNumBits() const;

  size_t getFixedPointFracBits() const { return fractionalPartBits; }

  NumberType getType() const { return type; }
  NumberSize getSize() const { return size; }
  NumberSigned getSign() const { return sign; }

  /// Writes the 21-byte body; returns the bytes written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads a body. Enumerations and the factories' invariants are checked; a refused
  /// load leaves this object as it was.
  /// @throws std::runtime_error on a short stream, an unknown enumeration value or a
  ///         combination no factory makes.
  std::streamoff load(std::istream& in) override;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  bool operator==(const NumberConfig& other) const;
  bool operator!=(const NumberConfig& other) const { return !(*this == other); }

private:
  NumberType type = BIT;
  NumberSize size = SIZE_1_BIT;
  NumberSigned sign = SIGNED;
  bool fixedPointFraction = false;
  uint64_t fractionalPartBits = 0;

  // Throws when the fields break an invariant of the factories.
  void validateInvariants() const;
};

} // namespace norvanta
