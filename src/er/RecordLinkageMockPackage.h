#pragma once

#include "er/Hash256.h"
#include "er/RecordLinkageRule.h"

#include <map>
#include <set>

namespace norvanta {
namespace er {

/// What a mock manager hands the other within one process: plain hashes with the
/// record indices that produced them, and the rule it was made under. Not saved.
struct RecordLinkageMockPackage
{
  std::map<Hash256, std::set<int>> hashToRecords;
  RecordLinkageRule rule;
};

} // namespace er
} // namespace norvanta
