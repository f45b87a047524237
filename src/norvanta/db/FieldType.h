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

} // namespace norvanta
