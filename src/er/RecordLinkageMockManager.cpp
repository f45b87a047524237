/*
 * Runs the linkage protocol on plain hashes, in up to two halves per iteration: equal fields
 * (state 1, then 3) and similar fields (state 4, then 6). In each half an encrypt call turns the
 * records still in play into a map from hash to record indices, and a match call takes this
 * party's map and the other's. That order is enforced by stepDue together with the inherited state
 * member, which each call sets to the next step after its work is done.
 */
#include "er/RecordLinkageMockManager.h"

#include "norvanta/base/NorvantaTimer.h"

#include <iostream>
#include <stdexcept>

namespace norvanta {
namespace er {

namespace {

const std::string MOCK_CLASS_NAME = "RecordLinkageMockManager";

} // namespace

RecordLinkageMockManager::RecordLinkageMockManager(const RecordLinkageConfig& config)
    : RecordLinkageManager(config)
{
}

void RecordLinkageMockManager::initRecordsFromFile(const std::string& path, int numRecords)
{
  RecordLinkageManager::initRecordsFromFile(path, numRecords);
  // The base load must come first because getNumOfRecords supplies the size here; assign also
  // drops hashes left from an earlier load.
  recordHashes.assign(getNumOfRecords(), std::vector<Hash256>());
}

void RecordLinkageMockManager::initRecordsFromStream(std::istream& in, int numRecords)
{
  RecordLinkageManager::initRecordsFromStream(in, numRecords);
  recordHashes.assign(getNumOfRecords(), std::vector<Hash256>());
}

RecordLinkageMockPackage RecordLinkageMockManager::mockEncryptFieldsForEqualRule()
{
  NorvantaTimer::ScopedPush timer("RecordLinkageMockManager::mockEncryptFieldsForEqualRule");
  RecordLinkageMockPackage package{{}, currentRule};
  // The mock has no key step: the equal part goes from 1 straight to 3.
  if (!stepDue(MOCK_CLASS_NAME, "mockEncryptFieldsForEqualRule", equalPartSkipped(), 1))
    return package;

  std::vector<char> active = unmatchedRecords();
  // Each call writes slot i of recordHashes and may clear active[i]; the shared map is left to the
  // loop below, so no call depends on another.
  forMarkedRecords(active, [&](int i) {
    std::string key;
    if (equalFieldsKey(i, key))
      recordHashes[i] = {encryptor.sha256(key)};
    else
      active[i] = 0;
  });
  // The flag must be tested before reading element 0: a record dropped above keeps whatever list
  // it had, which may be empty or hold band hashes of an earlier iteration.
  for (int i = 0; i < getNumOfRecords(); ++i)
    if (active[i])
      package.hashToRecords[recordHashes[i][0]].insert(i);
  state = 3;
  return package;
}

void RecordLinkageMockManager::mockMatchRecordsByEqualRule(
    const RecordLinkageMockPackage& packageOwn, const RecordLinkageMockPackage& packageOther)
{
  NorvantaTimer::ScopedPush timer("RecordLinkageMockManager::mockMatchRecordsByEqualRule");
  if (!stepDue(MOCK_CLASS_NAME, "mockMatchRecordsByEqualRule", equalPartSkipped(), 3))
    return;
  checkIndices(packageOwn.hashToRecords, packageOther.hashToRecords,
               "RecordLinkageMockManager::mockMatchRecordsByEqualRule");
  matchEqual(packageOwn.hashToRecords, packageOther.hashToRecords);
  // Without similar groups the iteration ends here at 0; otherwise 4 lets the similar half begin.
  state = currentRule.hasSimilarFields() ? 4 : 0;
}

RecordLinkageMockPackage RecordLinkageMockManager::mockEncryptFieldsForSimilarRule()
{
  NorvantaTimer::ScopedPush timer("RecordLinkageMockManager::mockEncryptFieldsForSimilarRule");
  RecordLinkageMockPackage package{{}, currentRule};
  // The mock has no key step: the similar part goes from 4 straight to 6.
  if (!stepDue(MOCK_CLASS_NAME, "mockEncryptFieldsForSimilarRule", similarPartSkipped(), 4))
    return package;

  std::vector<char> eligible = similarEligibility();
  forMarkedRecords(eligible, [&](int i) {
    if (shingleRecord(i))
      recordHashes[i] = minHash.genBandHashes(recordShingles[i]);
    else
      eligible[i] = 0;
  });
  // A record is filed under each of its band hashes, so one with hashes h1, h2, h1 appears under
  // two keys, once in each set.
  for (int i = 0; i < getNumOfRecords(); ++i)
    if (eligible[i])
      for (const Hash256& h : recordHashes[i])
        package.hashToRecords[h].insert(i);
  state = 6;
  return package;
}

void RecordLinkageMockManager::mockMatchRecordsBySimilarRule(
    const RecordLinkageMockPackage& packageOwn, const RecordLinkageMockPackage& packageOther)
{
  NorvantaTimer::ScopedPush timer("RecordLinkageMockManager::mockMatchRecordsBySimilarRule");
  if (!stepDue(MOCK_CLASS_NAME, "mockMatchRecordsBySimilarRule", similarPartSkipped(), 6))
    return;
  // The indices are checked before matching, so a refused package throws while state is still 6.
  checkIndices(packageOwn.hashToRecords, packageOther.hashToRecords,
               "RecordLinkageMockManager::mockMatchRecordsBySimilarRule");
  matchSimilar(packageOwn.hashToRecords, packageOther.hashToRecords);
  state = 0;
}

} // namespace er
} // namespace norvanta
