#pragma once

namespace norvanta {
namespace er {

/// How one field takes part in a record-linkage iteration: matched exactly, matched
/// approximately through MinHash bands, or not at all. The underlying type is fixed so
/// that an out-of-range value (as Python may construct) is a value the checks can
/// refuse, not undefined behaviour.
enum RecordLinkageRuleType : int
{
  RL_RULE_EQUAL = 0,
  RL_RULE_SIMILAR = 1,
  RL_RULE_NONE = 2,
};

} // namespace er
} // namespace norvanta
