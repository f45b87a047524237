#pragma once

#include "er/Hash256.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkageMockPackage.h"

#include <vector>

namespace norvanta {
namespace er {

/// A record-linkage manager that runs the same iterations without encryption: the
/// parties exchange the plain hashes of their records, so there is no key step. For
/// testing and measuring the protocol; it offers no privacy.
class RecordLinkageMockManager : public RecordLinkageManager
{
public:
  /// As RecordLinkageManager's constructor.
  explicit RecordLinkageMockManager(const RecordLinkageConfig& config);

  /// As the base class, and sizes the per-record hash lists.
  void initRecordsFromFile(const std::string& path, int numRecords = -1) override;

  /// As the base class, and sizes the per-record hash lists.
  void initRecordsFromStream(std::istream& in, int numRecords = -1) override;

  /// Hashes the equal fields of every record not yet matched, as
  /// encryptFieldsForEqualRule does without the encryption (a record with an empty
  /// value in one of them is left out). A no-op returning an empty package when the
  /// rule has no equal fields.
  /// @throws std::runtime_error when called out of turn (the message ends with the
  ///         expected step), or if hashing fails.
  RecordLinkageMockPackage mockEncryptFieldsForEqualRule();

  /// Matches the two packages on the equal fields; the packages' rules are not
  /// checked.
  /// @throws std::runtime_error when called out of turn, or for a package holding a
  ///         record index that is not one of ours (own) or is negative (other).
  void mockMatchRecordsByEqualRule(const RecordLinkageMockPackage& packageOwn,
                                   const RecordLinkageMockPackage& packageOther);

  /// Computes the band hashes of every eligible record; a record whose similar
  /// fields give no shingles is left out.
  /// @throws std::runtime_error when called out of turn, or if hashing fails.
  RecordLinkageMockPackage mockEncryptFieldsForSimilarRule();

  /// Matches the two packages' band hashes.
  /// @throws std::runtime_error as mockMatchRecordsByEqualRule.
  void mockMatchRecordsBySimilarRule(const RecordLinkageMockPackage& packageOwn,
                                     const RecordLinkageMockPackage& packageOther);

private:
  std::vector<std::vector<Hash256>> recordHashes;
};

} // namespace er
} // namespace norvanta
