/*
 * Runs one party's steps of a two-party private matching of records as a small state machine. For
 * each rule, fields are hashed into points under this party's secret, the caller carries the
 * packages across, applySecretKeyToRecords adds the second secret, and a match step looks for
 * points found in both packages. The comparison relies on a point coming out the same whichever
 * secret was applied first. Equal fields are handled before similar ones, and equalRuleMatches
 * carries the candidates from the first part to the second. Matches gather in similarityGraph,
 * which also decides which records later rules skip.
 */
#include "er/RecordLinkageManager.h"

#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/CallNames.h"

#include <stdexcept>

namespace norvanta {
namespace er {

namespace {

const std::string CLASS_NAME = "RecordLinkageManager";
const std::string OUT_OF_TURN = " - function called when not expected by the protocol. Expecting ";

// For display: values are joined without quoting, so a value that itself holds a comma cannot be
// told apart from two values.
std::string joinFields(const std::vector<std::string>& fields)
{
  std::string res;
  for (size_t i = 0; i < fields.size(); ++i)
    res += (i == 0 ? "" : ", ") + fields[i];
  return res;
}

} // namespace

// Members are built in the order in which the class declares them, so a failure in the
// preprocessor comes before the encryptor exists. The verbosity is copied here, while the
// configuration is kept by reference and read again by later steps.
RecordLinkageManager::RecordLinkageManager(const RecordLinkageConfig& config)
    : verbosity(config.getVerbosity()),
      config(config),
      preprocessor(config),
      encryptor(config),
      minHash(config),
      similarityGraph(config.getVerbosity()),
      currentRule(config)
{
}

RecordLinkageManager::~RecordLinkageManager() = default;

void RecordLinkageManager::initRecordsFromFile(const std::string& path, int numRecords)
{
  NorvantaTimer::ScopedPush timer("RecordLinkageManager::initRecordsFromFile");
  preprocessor.initFromFile(path, numRecords);
  init();
}

void RecordLinkageManager::initRecordsFromStream(std::istream& in, int numRecords)
{
  NorvantaTimer::ScopedPush timer("RecordLinkageManager::initRecordsFromStream");
  preprocessor.initFromStream(in, numRecords);
  init();
}

void RecordLinkageManager::init()
{
  const size_t n = preprocessor.getRecords().size();
  // Every record gets its slots up front, so the parallel loops write to separate elements and
  // never resize a list. An unset band number is -1, which would turn into a huge unsigned size
  // without the lower limit of 0.
  encryptedPoints.assign(n, std::vector<SerializedPoint>(std::max(0, config.getNumBands())));
  equalRuleMatches.assign(n, std::set<int>());
  recordShingles.assign(n, std::vector<std::string>());
}

int RecordLinkageManager::getNumOfRecords() const
{
  return static_cast<int>(preprocessor.getRecords().size());
}

void RecordLinkageManager::setCurrentRule(const RecordLinkageRule& rule)
{
  if (verbosity > VERBOSITY_NONE)
    rule.debugPrint("Setting rule", VERBOSITY_REGULAR, std::cout);
  if (state != 0)
    throw std::runtime_error(
        "RecordLinkageManager::setCurrentRule - called at the middle of an iteration run.");
  // Every field of the rule is looked up in our records; refuse a rule over other
  // fields now rather than in the middle of a step.
  std::vector<std::string> fields(rule.getEqualFields().begin(), rule.getEqualFields().end());
  for (const FieldsConfig& group : rule.getFieldsConfigs())
    fields.insert(fields.end(), group.fields.begin(), group.fields.end());
  for (const std::string& field : fields)
    if (!preprocessor.hasField(field))
      throw std::invalid_argument(callName("RecordLinkageManager::setCurrentRule") +
                                  " - the rule's field " + field +
                                  " is not a field of this manager's configuration");
  // Reached after all checks have passed, so a refused rule leaves both the old rule and the state
  // in place.
  currentRule = rule;
  // A rule with equal fields passes through states 1, 2 and 3 first. One without them starts at 4,
  // where the steps of the equal part do nothing.
  state = rule.hasEqualFields() ? 1 : 4;
}

std::string RecordLinkageManager::getNextExpectedFunctionName() const
{
  // State 0 lies between rules, 1 to 3 are the equal part and 4 to 6 the similar part. States 2
  // and 5 name the same function, which works out from the state which part it serves. A new state
  // needs a case here, or the out-of-turn message itself fails with the error below.
  switch (state) {
  case 0:
    return "setCurrentRule";
  case 1:
    return "encryptFieldsForEqualRule";
  case 2:
    return "applySecretKeyToRecords";
  case 3:
    return "matchRecordsByEqualRule";
  case 4:
    return "encryptFieldsForSimilarRule";
  case 5:
    return "applySecretKeyToRecords";
  case 6:
    return "matchRecordsBySimilarRule";
  default:
    throw std::runtime_error(
        "RecordLinkageManager::getNextExpectedFunctionName - current state does not exist");
  }
}

bool RecordLinkageManager::stepDue(const std::string& className, const std::string& step,
                                   bool noOp, int expected) const
{
  if (verbosity > VERBOSITY_NONE)
    std::cout << "Running " << step << "..." << std::endl << std::endl;
  // Must come before the state check. A step of a skipped part arrives while the state is 4 or 0,
  // so the comparison would refuse it: matchRecordsByEqualRule expects 3 but meets 4 when the rule
  // has no equal fields. Thanks to this, a caller can run the same sequence of steps for either
  // kind of rule.
  if (noOp)
    return false;
  if (state != expected)
    throw std::runtime_error(className + "::" + step + OUT_OF_TURN +
                             getNextExpectedFunctionName());
  return true;
}

void RecordLinkageManager::validatePackageRule(const RecordLinkagePackage& package) const
{
  if (package.getRule() != currentRule)
    throw std::runtime_error("The rule attached to the given RecordLinkagePackage doesn't "
                             "match the current rule in this RecordLinkageManager object.");
}

// Both parties must build exactly the same text for the same values, so a change to the order or
// format of the parts has to reach both. When the result is false, key may already hold the values
// gathered before the empty one and must not be used.
bool RecordLinkageManager::equalFieldsKey(int i, std::string& key) const
{
  const std::vector<std::string>& record = preprocessor.getRecords()[i];
  key.clear();
  for (const std::string& field : currentRule.getEqualFields()) {
    const std::string& value = record.at(preprocessor.getFieldIndex(field));
    // A missing value says nothing about the person: two records both missing it
    // must not be linked through it.
    if (value.empty())
      return false;
    // Each value goes with its length, so that different lists of values never give
    // the same text: {"345", "12"} and {"3451", "2"}, both "34512" when joined
    // plainly, give "3:3452:12" and "4:34511:2".
    key += std::to_string(value.size());
    // The colon ends the digits of the length, so a value that starts with a digit cannot run into
    // them: "5" gives "1:5", not "15".
    key += ':';
    key += value;
  }
  return true;
}

std::vector<char> RecordLinkageManager::unmatchedRecords() const
{
  const int n = getNumOfRecords();
  // One char per record rather than vector<bool>: the parallel loops clear marks of different
  // records at the same time, and packed bits would make neighbouring records share memory.
  std::vector<char> unmatched(n, 0);
  for (int i = 0; i < n; ++i)
    unmatched[i] = !similarityGraph.isMatched(i);
  return unmatched;
}

std::vector<char> RecordLinkageManager::similarEligibility() const
{
  const int n = getNumOfRecords();
  std::vector<char> eligible(n, 0);
  // equalRuleMatches is consulted when the current rule has equal fields, since matchEqual has
  // then refilled it for this rule. Otherwise it may still hold the candidates of an earlier rule.
  // A record left out of the equal part has an empty set and so drops out here too.
  for (int i = 0; i < n; ++i)
    eligible[i] = !similarityGraph.isMatched(i) &&
                  (!currentRule.hasEqualFields() || !equalRuleMatches[i].empty());
  return eligible;
}

void RecordLinkageManager::printMatchLine(int a, const char* rule,
                                          const std::set<int>& matches) const
{
  std::cout << "Matches of record #" << a << " by '" << rule << "' rule: ";
  bool first = true;
  for (int b : matches) {
    std::cout << (first ? "" : ", ") << b;
    first = false;
  }
  std::cout << std::endl;
}

RecordLinkagePackage RecordLinkageManager::encryptFieldsForEqualRule()
{
  NorvantaTimer::ScopedPush timer("RecordLinkageManager::encryptFieldsForEqualRule");
  RecordLinkagePackage package(currentRule);
  if (!stepDue(CLASS_NAME, "encryptFieldsForEqualRule", equalPartSkipped(), 1))
    return package;

  std::vector<char> active = unmatchedRecords();
  forMarkedRecords(active, [&](int i) {
    std::string key;
    if (!equalFieldsKey(i, key)) {
      // Clearing the mark also keeps the record out of the loop that fills the package. Its slot 0
      // may still hold a point from an earlier step, which would otherwise be sent.
      active[i] = 0;
      return;
    }
    // The equal part needs one point per record and borrows slot 0, which the similar part later
    // overwrites with the point of the first band.
    encryptedPoints[i][0] = encryptor.encryptHashToPoint(encryptor.sha256(key));
  });
  // The package's map is shared by all records, so it is filled serially after the parallel loop.
  // Records with the same point end up in one entry: if records 2 and 5 agree on the equal fields,
  // their point maps to {2, 5}.
  for (int i = 0; i < getNumOfRecords(); ++i)
    if (active[i])
      package.getPointToRecords()[encryptedPoints[i][0]].insert(i);
  // Set last, so that an exception during hashing or encryption leaves the state at 1 and the step
  // can be called again.
  state = 2;
  if (verbosity > VERBOSITY_REGULAR)
    package.debugPrint("Resulted package", verbosity, std::cout);
  return package;
}

void RecordLinkageManager::applySecretKeyToRecords(RecordLinkagePackage& packageOther)
{
  NorvantaTimer::ScopedPush timer("RecordLinkageManager::applySecretKeyToRecords");
  // Accepted in the equal part (2 -> 3) and in the similar part (5 -> 6).
  const int expected = state == 5 ? 5 : 2;
  if (!stepDue(CLASS_NAME, "applySecretKeyToRecords", equalPartSkipped() || similarPartSkipped(),
               expected))
    return;
  validatePackageRule(packageOther);
  if (verbosity > VERBOSITY_REGULAR)
    packageOther.debugPrint("Given package before processing", verbosity, std::cout);

  RecordLinkagePackage::PointMap& map = packageOther.getPointToRecords();
  std::vector<std::pair<SerializedPoint, SerializedPoint>> pairs;
  pairs.reserve(map.size());
  // The points are copied into a vector in map order, because the parallel loop needs access by
  // index.
  for (const auto& entry : map)
    pairs.emplace_back(entry.first, SerializedPoint());
  const long numPairs = static_cast<long>(pairs.size());
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  // An exception must not leave an OpenMP loop, or the program would be terminated. The catcher
  // holds it until the loop has ended.
  for (long i = 0; i < numPairs; ++i)
    catcher.run([&] { pairs[i].second = encryptor.applyKeyToPoint(pairs[i].first); });
  // A refused point leaves the package as it came.
  catcher.rethrow();

  RecordLinkagePackage::PointMap result;
  // This iterator moves in step with pairs, which was filled from the same map in the same order.
  // The map must therefore stay unmodified until the loop is done, or record lists would be
  // attached to the wrong points.
  auto it = map.begin();
  for (const auto& pair : pairs) {
    // Inserting rather than assigning joins the record lists if two entries arrive at the same new
    // point.
    std::set<int>& records = result[pair.second];
    records.insert(it->second.begin(), it->second.end());
    ++it;
  }
  map = std::move(result);
  state = expected + 1;
  if (verbosity > VERBOSITY_REGULAR)
    packageOther.debugPrint("Given package after processing", verbosity, std::cout);
}

void RecordLinkageManager::matchRecordsByEqualRule(const RecordLinkagePackage& packageOwn,
                                                   const RecordLinkagePackage& packageOther)
{
  NorvantaTimer::ScopedPush timer("RecordLinkageManager::matchRecordsByEqualRule");
  if (!stepDue(CLASS_NAME, "matchRecordsByEqualRule", equalPartSkipped(), 3))
    return;
  checkPackages(packageOwn, packageOther, "RecordLinkageManager::matchRecordsByEqualRule");
  matchEqual(packageOwn.getPointToRecords(), packageOther.getPointToRecords());
  // Without similar fields the rule ends here, and matchEqual has already put its pairs into the
  // graph. With them, matchEqual has just stored candidates, and the graph is updated in the
  // similar part.
  state = currentRule.hasSimilarFields() ? 4 : 0;
}

RecordLinkagePackage RecordLinkageManager::encryptFieldsForSimilarRule()
{
  NorvantaTimer::ScopedPush timer("RecordLinkageManager::encryptFieldsForSimilarRule");
  RecordLinkagePackage package(currentRule);
  if (!stepDue(CLASS_NAME, "encryptFieldsForSimilarRule", similarPartSkipped(), 4))
    return package;

  const int numBands = config.getNumBands();
  std::vector<char> eligible = similarEligibility();
  forMarkedRecords(eligible, [&](int i) {
    if (!shingleRecord(i)) {
      eligible[i] = 0;
      return;
    }
    const std::vector<Hash256> bands = minHash.genBandHashes(recordShingles[i]);
    // The slots were sized by init from the same band number, which is why the configuration must
    // not change after the records are loaded.
    for (int b = 0; b < numBands; ++b)
      encryptedPoints[i][b] = encryptor.encryptHashToPoint(bands[b]);
  });
  // With 3 bands a record's index is entered under up to 3 points. If two of them also occur in
  // the other package for record b, matchSimilar calls updateGraph twice for that pair, and this
  // gives the count of matching bands.
  for (int i = 0; i < getNumOfRecords(); ++i)
    if (eligible[i])
      for (int b = 0; b < numBands; ++b)
        package.getPointToRecords()[encryptedPoints[i][b]].insert(i);
  state = 5;
  if (verbosity > VERBOSITY_REGULAR)
    package.debugPrint("Resulted package", verbosity, std::cout);
  return package;
}

void RecordLinkageManager::matchRecordsBySimilarRule(const RecordLinkagePackage& packageOwn,
                                                     const RecordLinkagePackage& packageOther)
{
  NorvantaTimer::ScopedPush timer("RecordLinkageManager::matchRecordsBySimilarRule");
  if (!stepDue(CLASS_NAME, "matchRecordsBySimilarRule", similarPartSkipped(), 6))
    return;
  checkPackages(packageOwn, packageOther, "RecordLinkageManager::matchRecordsBySimilarRule");
  matchSimilar(packageOwn.getPointToRecords(), packageOther.getPointToRecords());
  state = 0;
}

void RecordLinkageManager::checkPackages(const RecordLinkagePackage& packageOwn,
                                         const RecordLinkagePackage& packageOther,
                                         const std::string& step) const
{
  validatePackageRule(packageOwn);
  validatePackageRule(packageOther);
  // Our own package has been with the other party, so its indices are checked before they are used
  // as positions in equalRuleMatches. The other party's number of records is not known here, so
  // its indices can be checked for sign alone.
  checkIndices(packageOwn.getPointToRecords(), packageOther.getPointToRecords(), step);
  if (verbosity > VERBOSITY_REGULAR) {
    packageOwn.debugPrint("Package Own", verbosity, std::cout);
    packageOther.debugPrint("Package Other", verbosity, std::cout);
  }
}

bool RecordLinkageManager::shingleRecord(int i)
{
  // The shingles are kept after the step because the side-by-side report computes the Jaccard
  // similarity from them. Parallel calls are for different records and so write to different
  // elements.
  recordShingles[i] = preprocessor.breakToShinglesByRule(i, currentRule);
  // Records without shingles would all share the same band hashes and so match
  // each other; they are left out.
  return !recordShingles[i].empty();
}

std::pair<int, int> RecordLinkageManager::countResults(const SimilarityGraph::Recs& results) const
{
  // Blocked records are the matched own records that did not make it into the unambiguous results:
  // 10 matched records with 7 results give (7, 3).
  const int blocked =
      static_cast<int>(similarityGraph.getRecsA().size()) - static_cast<int>(results.size());
  return {static_cast<int>(results.size()), blocked};
}

std::pair<int, int> RecordLinkageManager::getNumMatchedRecords(bool reportBlocked) const
{
  NorvantaTimer::ScopedPush timer("RecordLinkageManager::getNumMatchedRecords");
  const auto [matched, blocked] = countResults(similarityGraph.getResults());
  // With 10 matched records of which 3 are blocked, this returns (10, 3), while the plain form
  // returns (7, 3).
  if (reportBlocked)
    return {static_cast<int>(similarityGraph.getRecsA().size()), blocked};
  return {matched, blocked};
}

namespace {

// Prints the two count lines and returns the results to report.
SimilarityGraph::Recs printCounts(const SimilarityGraph& graph, int matched, int blocked,
                                  bool reportBlocked)
{
  // The printed count is that of the unambiguous matches even when blocked records are reported as
  // well, so it can be smaller than the number of records listed afterwards.
  std::cout << (matched == 0 ? std::string("No") : std::to_string(matched))
            << " matching records." << std::endl;
  std::cout << (blocked == 0 ? std::string("No") : std::to_string(blocked))
            << " blocked records." << std::endl;
  return reportBlocked ? graph.getRecsA() : graph.getResults();
}

} // namespace

std::pair<int, int> RecordLinkageManager::reportMatchedRecords(bool reportBlocked) const
{
  NorvantaTimer::ScopedPush timer("RecordLinkageManager::reportMatchedRecords");
  if (verbosity > VERBOSITY_NONE) {
    std::cout << "Running reportMatchedRecords..." << std::endl;
    if (verbosity > VERBOSITY_REGULAR)
      similarityGraph.debugPrint("Similarity Graph", verbosity, std::cout);
  }
  const auto [matched, blocked] = countResults(similarityGraph.getResults());
  const SimilarityGraph::Recs results =
      printCounts(similarityGraph, matched, blocked, reportBlocked);
  std::cout << std::string(70, '=') << std::endl;
  for (const auto& entry : results)
    std::cout << "Record: " << joinFields(preprocessor.getRawRecords().at(entry.first))
              << std::endl
              << std::endl;
  std::cout << std::endl << std::flush;
  // The first number is how many records were listed, so it includes the blocked ones when they
  // were asked for.
  return {static_cast<int>(results.size()), blocked};
}

std::pair<int, int> RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords(
    const RecordLinkageManager& other, bool reportBlocked) const
{
  NorvantaTimer::ScopedPush timer("RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords");
  const auto [matched, blocked] = countResults(similarityGraph.getResults());
  const SimilarityGraph::Recs results =
      printCounts(similarityGraph, matched, blocked, reportBlocked);
  for (const auto& [a, partners] : results) {
    std::cout << std::string(70, '=') << std::endl;
    std::cout << (partners.size() > 1 ? "*BLOCKED* " : "") << "RecordA [" << a
              << "]: " << joinFields(preprocessor.getRawRecords().at(a)) << std::endl;
    for (const auto& [b, count] : partners) {
      std::cout << "RecordB [" << b << "]: " << joinFields(other.preprocessor.getRawRecords().at(b))
                << std::endl
                << std::endl;
      // The similarity comes from the shingles that each manager kept from the last similar step
      // its record took part in, not from the raw values printed above. Index b refers to the
      // other manager's records, so `other` has to be the one whose packages were matched.
      std::cout << "Jaccard: "
                << Preprocessor::Jaccard(recordShingles.at(a), other.recordShingles.at(b),
                                         VERBOSITY_NONE)
                << std::endl;
      std::cout << "Number of matching bands: " << count << std::endl << std::endl;
    }
  }
  std::cout << std::flush;
  return {static_cast<int>(results.size()), blocked};
}

} // namespace er
} // namespace norvanta
