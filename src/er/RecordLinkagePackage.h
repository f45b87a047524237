#pragma once

#include "er/RecordLinkageRule.h"
#include "er/SerializedPoint.h"
#include "norvanta/base/SaveableBasic.h"

#include <map>
#include <set>

namespace norvanta {
namespace er {

/// What one party sends the other in one protocol step: each encrypted point with
/// the set of record indices (of the party that made the package) that produced it,
/// and the rule under which the package was made.
class RecordLinkagePackage : public SaveableBasic
{
public:
  using PointMap = std::map<SerializedPoint, std::set<int>>;

  /// An empty package made under a copy of `rule`.
  explicit RecordLinkagePackage(const RecordLinkageRule& rule) : rule(rule) {}

  PointMap& getPointToRecords() { return pointToRecords; }
  const PointMap& getPointToRecords() const { return pointToRecords; }
  const RecordLinkageRule& getRule() const { return rule; }

  /// Writes the entries in ascending point order (point, record count, records) and
  /// then the rule. Returns the number of bytes written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads what save writes, replacing the entries and the rule. A point stored
  /// twice keeps the second record set. Returns the number of bytes read.
  /// @throws std::runtime_error if the stream is short or corrupt: a count outside
  ///         [0, MAX_LOADED_COUNT], a negative record index, or a corrupt rule. The
  ///         package is then unchanged.
  std::streamoff load(std::istream& in) override;

  /// The title line (when not empty), the rule under "Current Rule", the number of
  /// entries, and from VERBOSITY_REGULAR on every point with its records.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Largest number of entries, and of records of one entry, that load accepts.
  static constexpr int32_t MAX_LOADED_COUNT = 1 << 28;

private:
  PointMap pointToRecords;
  RecordLinkageRule rule;
};

/// Equal entries in the same order and equal rules.
bool operator==(const RecordLinkagePackage& lhs, const RecordLinkagePackage& rhs);
bool operator!=(const RecordLinkagePackage& lhs, const RecordLinkagePackage& rhs);

} // namespace er
} // namespace norvanta
