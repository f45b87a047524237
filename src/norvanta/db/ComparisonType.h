#pragma once

namespace norvanta {

/// The relation that a table filter tests between a row's value x of a bit-encoded
/// column and a compare value v, both read as integers of the column's bit count in the
/// column's reading (BitReading): two's complement or unsigned.
enum ComparisonType
{
  IS_EQUAL = 0,         ///< x = v
  IS_GREATER = 1,       ///< x > v
  IS_SMALLER = 2,       ///< x < v
  IS_GREATER_EQUAL = 3, ///< x >= v
  IS_SMALLER_EQUAL = 4, ///< x <= v
};

} // namespace norvanta
