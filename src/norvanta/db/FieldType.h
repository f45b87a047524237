#pragma once

namespace norvanta {

/// The kind of an encrypted field, stored as an int32 in saved forms.
enum FieldType
{
  /// One tile per bit of the column's bit count; tile k holds bit k (k = 0 the least
  /// significant) of each row's integer, as 0.0 or 1.0.
  HYBRID_BITWISE = 0,
  /// One tile: one real value per row.
  NUM = 1,
  /// One tile: an encrypted 0/1 comparison outcome per row.
  INDICATORS = 2,
  /// One tile: 1.0 in the slots that hold real rows of the batch, 0.0 in the padding.
  MASK = 3,
};

/// How a bit-encoded column's n bits are read as an integer: as n-bit two's complement
/// (-2^(n-1) ... 2^(n-1) - 1), as unsigned (0 ... 2^n - 1), or either way when every value
/// lies in 0 ... 2^(n-1) - 1, where both agree. Stored as an int32 in saved tables.
enum class BitReading
{
  EITHER = 0,
  SIGNED = 1,
  UNSIGNED = 2,
};

} // namespace norvanta
