// Private record linkage of 10,000 records per party, encrypted and mock (plain
// hashes), and the speed of the point operation that dominates it: applying a
// party's secret to the other party's point text (parse, check, multiply, write).
// The point operation is printed beside `openssl speed ecdhp256` on this machine,
// one variable-point multiplication per operation in both.
#include "er/Encryptor.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkageMockManager.h"

#include "../tests/er/RecordLinkageTestData.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <omp.h>

using namespace norvanta;
using namespace norvanta::er;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Operations per second of `openssl speed ecdhp256`, or 0 when it cannot be run.
double opensslEcdhPerSecond()
{
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      popen("openssl speed -seconds 3 ecdhp256 2>/dev/null", "r"), pclose);
  if (!pipe)
    return 0;
  char line[512];
  double rate = 0;
  while (fgets(line, sizeof(line), pipe.get()) != nullptr) {
    const std::string text(line);
    if (text.find("ecdh (nistp256)") == std::string::npos)
      continue;
    std::istringstream in(text.substr(text.find(')') + 1));
    std::string seconds;
    in >> seconds >> rate;
  }
  return rate;
}

} // namespace

int main()
{
  const int perParty = 10000;
  const RecordLinkageConfig config = testdata::makeLinkageConfig(12, 6);
  const testdata::LinkageData data =
      testdata::makeLinkageData(perParty, 6000, 1200, 400, 2024);
  const std::vector<RecordLinkageRule> rules = {testdata::equalRule(config),
                                                testdata::similarRule(config)};
  std::cout << "threads: " << omp_get_max_threads() << std::endl;

  // Point operations, one thread.
  {
    const Encryptor alice(config), bob(config);
    const int n = 20000;
    std::vector<SerializedPoint> points(n);
    for (int i = 0; i < n; ++i)
      points[i] = alice.encryptHashToPoint(alice.sha256(std::to_string(i)));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
      points[i] = bob.applyKeyToPoint(points[i]);
    const double ours = n / secondsSince(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
      points[i] = alice.encryptHashToPoint(alice.sha256(std::to_string(i)));
    const double sideA = n / secondsSince(start);
    const double reference = opensslEcdhPerSecond();
    std::cout << "point key application (1 thread): " << ours << " op/s" << std::endl;
    std::cout << "hash to point, side A (1 thread): " << sideA << " op/s" << std::endl;
    if (reference > 0)
      std::cout << "openssl speed ecdhp256: " << reference << " op/s, ratio " << ours / reference
                << std::endl;
    else
      std::cout << "openssl speed ecdhp256: could not be run" << std::endl;
  }

  // Encrypted linkage.
  {
    RecordLinkageManager a(config), b(config);
    std::istringstream inA(data.csvA), inB(data.csvB);
    a.initRecordsFromStream(inA);
    b.initRecordsFromStream(inB);
    const auto start = std::chrono::steady_clock::now();
    for (const RecordLinkageRule& rule : rules) {
      a.setCurrentRule(rule);
      b.setCurrentRule(rule);
      RecordLinkagePackage pa = a.encryptFieldsForEqualRule();
      RecordLinkagePackage pb = b.encryptFieldsForEqualRule();
      a.applySecretKeyToRecords(pb);
      b.applySecretKeyToRecords(pa);
      a.matchRecordsByEqualRule(pa, pb);
      b.matchRecordsByEqualRule(pb, pa);
      pa = a.encryptFieldsForSimilarRule();
      pb = b.encryptFieldsForSimilarRule();
      a.applySecretKeyToRecords(pb);
      b.applySecretKeyToRecords(pa);
      a.matchRecordsBySimilarRule(pa, pb);
      b.matchRecordsBySimilarRule(pb, pa);
    }
    const double encrypted = secondsSince(start);
    const auto [matched, blocked] = a.getNumMatchedRecords(false);

    RecordLinkageMockManager ma(config), mb(config);
    std::istringstream mInA(data.csvA), mInB(data.csvB);
    ma.initRecordsFromStream(mInA);
    mb.initRecordsFromStream(mInB);
    const auto mockStart = std::chrono::steady_clock::now();
    for (const RecordLinkageRule& rule : rules) {
      ma.setCurrentRule(rule);
      mb.setCurrentRule(rule);
      RecordLinkageMockPackage pa = ma.mockEncryptFieldsForEqualRule();
      RecordLinkageMockPackage pb = mb.mockEncryptFieldsForEqualRule();
      ma.mockMatchRecordsByEqualRule(pa, pb);
      mb.mockMatchRecordsByEqualRule(pb, pa);
      pa = ma.mockEncryptFieldsForSimilarRule();
      pb = mb.mockEncryptFieldsForSimilarRule();
      ma.mockMatchRecordsBySimilarRule(pa, pb);
      mb.mockMatchRecordsBySimilarRule(pb, pa);
    }
    const double mock = secondsSince(mockStart);
    const auto mockCounts = ma.getNumMatchedRecords(false);

    std::cout << "linkage of " << perParty << " records per party (6000 shared):" << std::endl;
    std::cout << "  encrypted: " << encrypted << " s, " << matched << " matched, " << blocked
              << " blocked" << std::endl;
    std::cout << "  mock:      " << mock << " s, " << mockCounts.first << " matched, "
              << mockCounts.second << " blocked" << std::endl;
    std::cout << "  encrypted / mock time ratio: " << encrypted / mock << std::endl;
  }
  return 0;
}
