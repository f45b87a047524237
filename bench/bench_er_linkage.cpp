// Private record linkage of 10,000 records per party, encrypted and mock (plain
// hashes), and the speed of the point operation that dominates it: applying a
// party's secret to the other party's point text (parse, check, multiply, write).
// The point operation is printed beside `openssl speed ecdhp256` on this machine,
// one variable-point multiplication per operation in both. The pairs found are
// scored against the pairs planted in the synthetic data (precision and recall);
// the data hold 200 pairs of different people with the same zip code and no date of
// birth, which the equal rule must not link.
//
// With --equal-iteration DIR it writes the two parties' records to DIR/a.csv and
// DIR/b.csv, runs one equal-rule iteration over them and prints its seconds on the
// last line: the C++ side of bench_er_linkage_python.py.
#include "er/Encryptor.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkageMockManager.h"

#include "../tests/er/RecordLinkageTestData.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <omp.h>

using namespace norvanta;
using namespace norvanta::er;
using testdata::equalRule;
using testdata::similarRule;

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

// Loads the two parties' records into the mock managers and runs `rules`; returns
// the seconds taken by the rules.
double runMock(RecordLinkageMockManager& ma, RecordLinkageMockManager& mb,
               const testdata::LinkageData& data, const std::vector<RecordLinkageRule>& rules)
{
  std::istringstream inA(data.csvA), inB(data.csvB);
  ma.initRecordsFromStream(inA);
  mb.initRecordsFromStream(inB);
  const auto start = std::chrono::steady_clock::now();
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
  return secondsSince(start);
}

// Precision and recall of the found pairs of source lines against the planted ones
// (line i of both parties for i below `shared`).
void printScores(const char* name, const std::set<std::pair<int, int>>& pairs, int shared)
{
  int truePairs = 0;
  for (const auto& [lineA, lineB] : pairs)
    truePairs += lineA == lineB && lineA < shared;
  const double precision = pairs.empty() ? 0 : static_cast<double>(truePairs) / pairs.size();
  const double recall = static_cast<double>(truePairs) / shared;
  std::cout << "  " << name << " pairs: " << pairs.size() << ", precision " << precision
            << ", recall " << recall << ", F1 "
            << (truePairs == 0 ? 0 : 2 * precision * recall / (precision + recall))
            << std::endl;
}

// Writes the records to dir/a.csv and dir/b.csv, runs one equal-rule iteration over
// them as the Python side does, and prints the seconds it took.
int equalIteration(const std::string& dir, const testdata::LinkageData& data,
                   const RecordLinkageConfig& config)
{
  const std::string pathA = dir + "/a.csv", pathB = dir + "/b.csv";
  std::ofstream(pathA) << data.csvA;
  std::ofstream(pathB) << data.csvB;
  RecordLinkageManager a(config), b(config);
  a.initRecordsFromFile(pathA, -1);
  b.initRecordsFromFile(pathB, -1);
  const RecordLinkageRule rule = equalRule(config);
  const auto start = std::chrono::steady_clock::now();
  a.setCurrentRule(rule);
  b.setCurrentRule(rule);
  RecordLinkagePackage pa = a.encryptFieldsForEqualRule();
  RecordLinkagePackage pb = b.encryptFieldsForEqualRule();
  a.applySecretKeyToRecords(pb);
  b.applySecretKeyToRecords(pa);
  a.matchRecordsByEqualRule(pa, pb);
  b.matchRecordsByEqualRule(pb, pa);
  RecordLinkagePackage sa = a.encryptFieldsForSimilarRule();
  RecordLinkagePackage sb = b.encryptFieldsForSimilarRule();
  a.applySecretKeyToRecords(sb);
  b.applySecretKeyToRecords(sa);
  a.matchRecordsBySimilarRule(sa, sb);
  b.matchRecordsBySimilarRule(sb, sa);
  const double seconds = secondsSince(start);
  std::cout << "matched " << a.getNumMatchedRecords(false).first << std::endl;
  std::cout << seconds << std::endl;
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  const int perParty = 10000;
  const RecordLinkageConfig config = testdata::makeLinkageConfig(12, 6);
  const int shared = 6000;
  const testdata::LinkageData data =
      testdata::makeLinkageData(perParty, shared, 1200, 400, 2024, 200);
  if (argc == 3 && std::strcmp(argv[1], "--equal-iteration") == 0)
    return equalIteration(argv[2], data, config);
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
    const double mock = runMock(ma, mb, data, rules);
    const auto mockCounts = ma.getNumMatchedRecords(false);

    std::cout << "linkage of " << perParty << " records per party (" << shared
              << " shared):" << std::endl;
    std::cout << "  encrypted: " << encrypted << " s, " << matched << " matched, " << blocked
              << " blocked" << std::endl;
    std::cout << "  mock:      " << mock << " s, " << mockCounts.first << " matched, "
              << mockCounts.second << " blocked" << std::endl;
    std::cout << "  encrypted / mock time ratio: " << encrypted / mock << std::endl;
    const auto pairs = testdata::linkedLines(a, b, data, config);
    const auto mockPairs = testdata::linkedLines(ma, mb, data, config);
    printScores("encrypted", pairs, shared);
    printScores("mock", mockPairs, shared);
    std::cout << "  encrypted and mock pairs identical: " << (pairs == mockPairs ? "yes" : "no")
              << std::endl;
  }

  // The similar rule on names alone links different people with alike names; a
  // cascade that asks one equal field beside the names keeps them apart.
  {
    RecordLinkageRule dobAndNames = similarRule(config), zipAndNames = similarRule(config);
    dobAndNames.setField("dob", RL_RULE_EQUAL, 0, 0);
    zipAndNames.setField("zip", RL_RULE_EQUAL, 0, 0);
    RecordLinkageMockManager ma(config), mb(config);
    runMock(ma, mb, data, {equalRule(config), dobAndNames, zipAndNames});
    std::cout << "cascade zip and dob; dob and similar names; zip and similar names:" << std::endl;
    printScores("mock", testdata::linkedLines(ma, mb, data, config), shared);
  }
  return 0;
}
