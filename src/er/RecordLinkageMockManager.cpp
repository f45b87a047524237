#include "er/RecordLinkageMockManager.h"

#include "norvanta/hebase/utils/OmpExceptionCatcher.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"

#include <iostream>
#include <stdexcept>

namespace norvanta {
namespace er {

RecordLinkageMockManager::RecordLinkageMockManager(const RecordLinkageConfig& config)
    : RecordLinkageManager(config)
{
}

void RecordLinkageMockManager::initRecordsFromFile(const std::string& path, int numRecords)
{
  RecordLinkageManager::initRecordsFromFile(path, numRecords);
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
  if (verbosity > VERBOSITY_NONE)
    std::cout << "Running mockEncryptFieldsForEqualRule..." << std::endl << std::endl;
  RecordLinkageMockPackage package{{}, currentRule};
  if (state == 4 && !currentRule.hasEqualFields())
    return package;
  if (state != 1)
    throwOutOfTurn("RecordLinkageMockManager::mockEncryptFieldsForEqualRule");
  state = 3;

  const int n = getNumOfRecords();
  std::vector<char> active(n);
  for (int i = 0; i < n; ++i)
    active[i] = !similarityGraph.isMatched(i);
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; ++i) {
    if (!active[i])
      continue;
    catcher.run([&] { recordHashes[i] = {encryptor.sha256(equalFieldsText(i))}; });
  }
  catcher.rethrow();
  for (int i = 0; i < n; ++i)
    if (active[i])
      package.hashToRecords[recordHashes[i][0]].insert(i);
  return package;
}

void RecordLinkageMockManager::mockMatchRecordsByEqualRule(
    const RecordLinkageMockPackage& packageOwn, const RecordLinkageMockPackage& packageOther)
{
  NorvantaTimer::ScopedPush timer("RecordLinkageMockManager::mockMatchRecordsByEqualRule");
  if (verbosity > VERBOSITY_NONE)
    std::cout << "Running mockMatchRecordsByEqualRule..." << std::endl << std::endl;
  if (state == 4 && !currentRule.hasEqualFields())
    return;
  if (state != 3)
    throwOutOfTurn("RecordLinkageMockManager::mockMatchRecordsByEqualRule");
  state = currentRule.hasSimilarFields() ? 4 : 0;
  checkIndices(packageOwn.hashToRecords, packageOther.hashToRecords,
               "RecordLinkageMockManager::mockMatchRecordsByEqualRule");
  matchEqual(packageOwn.hashToRecords, packageOther.hashToRecords);
}

RecordLinkageMockPackage RecordLinkageMockManager::mockEncryptFieldsForSimilarRule()
{
  NorvantaTimer::ScopedPush timer("RecordLinkageMockManager::mockEncryptFieldsForSimilarRule");
  if (verbosity > VERBOSITY_NONE)
    std::cout << "Running mockEncryptFieldsForSimilarRule..." << std::endl << std::endl;
  RecordLinkageMockPackage package{{}, currentRule};
  if (state == 0 && !currentRule.hasSimilarFields())
    return package;
  if (state != 4)
    throwOutOfTurn("RecordLinkageMockManager::mockEncryptFieldsForSimilarRule");
  state = 6;

  const int n = getNumOfRecords();
  std::vector<char> eligible = similarEligibility();
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; ++i) {
    if (!eligible[i])
      continue;
    catcher.run([&] {
      recordShingles[i] = preprocessor.breakToShinglesByRule(i, currentRule);
      // Records without shingles would all share the same band hashes.
      if (recordShingles[i].empty()) {
        eligible[i] = 0;
        return;
      }
      recordHashes[i] = minHash.genBandHashes(recordShingles[i]);
    });
  }
  catcher.rethrow();
  for (int i = 0; i < n; ++i)
    if (eligible[i])
      for (const Hash256& h : recordHashes[i])
        package.hashToRecords[h].insert(i);
  return package;
}

void RecordLinkageMockManager::mockMatchRecordsBySimilarRule(
    const RecordLinkageMockPackage& packageOwn, const RecordLinkageMockPackage& packageOther)
{
  NorvantaTimer::ScopedPush timer("RecordLinkageMockManager::mockMatchRecordsBySimilarRule");
  if (verbosity > VERBOSITY_NONE)
    std::cout << "Running mockMatchRecordsBySimilarRule..." << std::endl << std::endl;
  if (state == 0 && !currentRule.hasSimilarFields())
    return;
  if (state != 6)
    throwOutOfTurn("RecordLinkageMockManager::mockMatchRecordsBySimilarRule");
  state = 0;
  checkIndices(packageOwn.hashToRecords, packageOther.hashToRecords,
               "RecordLinkageMockManager::mockMatchRecordsBySimilarRule");
  matchSimilar(packageOwn.hashToRecords, packageOther.hashToRecords);
}

} // namespace er
} // namespace norvanta
