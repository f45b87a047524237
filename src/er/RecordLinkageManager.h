#pragma once

#include "er/Encryptor.h"
#include "er/MinHash.h"
#include "er/Preprocessor.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"
#include "er/SerializedPoint.h"
#include "er/SimilarityGraph.h"
#include "norvanta/base/OmpExceptionCatcher.h"

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {
namespace er {

/// One party's side of a two-party private record linkage. Both parties build a
/// manager over equal configurations and load their records; then, for every rule,
/// each turns the rule's fields into points encrypted under its own secret, the
/// parties exchange packages, each applies its secret to the other's package and
/// sends it back, and each compares the doubly encrypted points. Matches accumulate
/// in the similarity graph; records matched once take no part in later rules.
///
/// The order of the steps is enforced: a step called out of turn throws and changes
/// nothing. Carrying packages between the parties is the caller's business;
/// authenticating that channel is the application's job. A manager is used from one
/// thread at a time.
class RecordLinkageManager
{
public:
  /// Builds the preprocessor (which reads the nickname table), the encryptor (which
  /// draws this party's secret), the MinHash and an empty graph. `config` must
  /// outlive the manager and stay unchanged while it is used.
  /// @throws std::runtime_error "RecordLinkageConfig is not fully initialized" for an
  ///         incomplete configuration (before any secret is drawn), or as the
  ///         preprocessor's construction.
  explicit RecordLinkageManager(const RecordLinkageConfig& config);

  virtual ~RecordLinkageManager();

  RecordLinkageManager(const RecordLinkageManager&) = delete;
  RecordLinkageManager& operator=(const RecordLinkageManager&) = delete;

  /// Reads up to `numRecords` records (-1: all) of a CSV file and sizes the
  /// per-record lists.
  /// @throws std::runtime_error as Preprocessor::initFromFile.
  virtual void initRecordsFromFile(const std::string& path, int numRecords = -1);

  /// Reads up to `numRecords` records (-1: all) of a CSV stream and sizes the
  /// per-record lists.
  /// @throws std::runtime_error as Preprocessor::initFromStream.
  virtual void initRecordsFromStream(std::istream& in, int numRecords = -1);

  /// The number of loaded records.
  int getNumOfRecords() const;

  /// Starts an iteration under `rule`.
  /// @throws std::runtime_error "RecordLinkageManager::setCurrentRule - called at the
  ///         middle of an iteration run." when an iteration is running;
  ///         std::invalid_argument if a field of the rule is not a field of this
  ///         manager's configuration. The manager is then unchanged.
  void setCurrentRule(const RecordLinkageRule& rule);

  /// The name of the step that the protocol expects next.
  /// @throws std::runtime_error if the state is corrupt.
  std::string getNextExpectedFunctionName() const;

  /// @throws std::runtime_error "The rule attached to the given RecordLinkagePackage
  ///         doesn't match the current rule in this RecordLinkageManager object." when
  ///         the package's rule differs from the current rule.
  void validatePackageRule(const RecordLinkagePackage& package) const;

  /// Encrypts, for every record not yet matched, the equal fields of the current
  /// rule (each value with its length, so that values cannot run into each other),
  /// and returns the package to send to the other party. A record with an empty
  /// value in one of these fields is left out of the package and so of the whole
  /// rule. A no-op returning an empty package when the rule has no equal fields.
  /// @throws std::runtime_error when called out of turn (the message ends with the
  ///         expected step), or if hashing or encryption fails.
  RecordLinkagePackage encryptFieldsForEqualRule();

  /// Applies this party's secret to every point of the other party's package, in
  /// place; the package then goes back to the other party.
  /// @throws std::runtime_error when called out of turn, or for a package made under
  ///         another rule; std::invalid_argument if a point text is not a finite
  ///         point of the curve. The package is then unchanged.
  void applySecretKeyToRecords(RecordLinkagePackage& packageOther);

  /// Matches this party's package (returned with the other party's secret applied)
  /// against the other party's package (with this party's secret applied) on the
  /// equal fields.
  /// @throws std::runtime_error when called out of turn, for a package made under
  ///         another rule, or for a package holding a record index that is not one
  ///         of ours (own package) or is negative (other package).
  void matchRecordsByEqualRule(const RecordLinkagePackage& packageOwn,
                               const RecordLinkagePackage& packageOther);

  /// Encrypts the MinHash band hashes of the similar fields of every eligible record
  /// (not matched, and matched on the equal fields when the rule has any); a record
  /// whose similar fields give no shingles is left out.
  /// @throws std::runtime_error when called out of turn, or if hashing or
  ///         encryption fails.
  RecordLinkagePackage encryptFieldsForSimilarRule();

  /// Matches the band points of the two packages; each shared band point adds one
  /// to the pair's count.
  /// @throws std::runtime_error as matchRecordsByEqualRule.
  void matchRecordsBySimilarRule(const RecordLinkagePackage& packageOwn,
                                 const RecordLinkagePackage& packageOther);

  /// (matched, blocked): the number of unambiguous one-to-one matches (or, with
  /// `reportBlocked`, of all matched own records) and the number of own records
  /// matched ambiguously.
  std::pair<int, int> getNumMatchedRecords(bool reportBlocked = false) const;

  /// Prints the counts and the matched records to standard output; returns them as
  /// getNumMatchedRecords does.
  std::pair<int, int> reportMatchedRecords(bool reportBlocked = false) const;

  /// Prints every matched record beside its partners in the other party's manager
  /// (both in one process, for debugging) with their Jaccard similarity and number
  /// of matching bands.
  /// @throws std::out_of_range if `other` does not hold a partner's record.
  std::pair<int, int> reportMatchedRecordsAlongWithOtherSideRecords(
      const RecordLinkageManager& other, bool reportBlocked = false) const;

  const SimilarityGraph& getSimilarityGraph() const { return similarityGraph; }
  const Preprocessor& getPreprocessor() const { return preprocessor; }

protected:
  /// Sizes the per-record lists to the number of loaded records.
  void init();

  /// Opens step `step` of class `className`: prints its progress line, then checks
  /// the protocol state. Returns false when the step is a no-op (`noOp`); throws the
  /// out-of-turn error when the state is not `expected`; otherwise returns true. The
  /// state is left alone: a step moves it only once its checks and work are done, so
  /// that a refused call leaves the manager where it was.
  bool stepDue(const std::string& className, const std::string& step, bool noOp,
               int expected) const;

  /// True when the steps of the equal part are no-ops: the rule has no equal fields
  /// and its similar part is due.
  bool equalPartSkipped() const { return state == 4 && !currentRule.hasEqualFields(); }

  /// True when the steps of the similar part are no-ops: the rule has no similar
  /// fields and the iteration is over.
  bool similarPartSkipped() const { return state == 0 && !currentRule.hasSimilarFields(); }

  /// The text hashed for record i under the rule's equal fields: each value,
  /// in ascending order of field name, preceded by its length and ":". False (and
  /// no key) when one of the values is empty: the record takes no part in the
  /// equal part, nor so in the rest of the rule.
  bool equalFieldsKey(int i, std::string& key) const;

  /// Per record: 1 when it has not been matched yet.
  std::vector<char> unmatchedRecords() const;

  /// Per record: 1 when it takes part in the similar-rule step.
  std::vector<char> similarEligibility() const;

  /// Runs body(i) for every record i whose mark is set, in a static parallel loop.
  /// The body may clear its own record's mark. The first exception of any record is
  /// rethrown after the loop.
  template <typename F>
  static void forMarkedRecords(std::vector<char>& marks, F body);

  /// Throws unless every index of `own` is one of our records and every index of
  /// `other` is non-negative.
  template <typename Map>
  void checkIndices(const Map& own, const Map& other, const std::string& step) const;

  /// The equal part of a match step over two maps from key to record indices.
  template <typename Map>
  void matchEqual(const Map& own, const Map& other);

  /// The similar part of a match step over two maps from key to record indices.
  template <typename Map>
  void matchSimilar(const Map& own, const Map& other);

  /// The checks of a match step: both packages carry the current rule, and their
  /// record indices are acceptable (checkIndices); prints them at high verbosity.
  void checkPackages(const RecordLinkagePackage& packageOwn,
                     const RecordLinkagePackage& packageOther, const std::string& step) const;

  /// Cuts record i into shingles under the current rule, into recordShingles[i];
  /// false when it has none (such a record takes no part in the similar part).
  bool shingleRecord(int i);

  void printMatchLine(int a, const char* rule, const std::set<int>& matches) const;

  std::pair<int, int> countResults(const SimilarityGraph::Recs& results) const;

  Verbosity verbosity;
  const RecordLinkageConfig& config;
  Preprocessor preprocessor;
  Encryptor encryptor;
  MinHash minHash;
  SimilarityGraph similarityGraph;
  std::vector<std::vector<std::string>> recordShingles;
  int state = 0;
  RecordLinkageRule currentRule;
  std::vector<std::vector<SerializedPoint>> encryptedPoints;
  std::vector<std::set<int>> equalRuleMatches;
};

template <typename F>
void RecordLinkageManager::forMarkedRecords(std::vector<char>& marks, F body)
{
  const int n = static_cast<int>(marks.size());
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; ++i)
    if (marks[i])
      catcher.run([&] { body(i); });
  catcher.rethrow();
}

template <typename Map>
void RecordLinkageManager::checkIndices(const Map& own, const Map& other,
                                        const std::string& step) const
{
  const int numRecords = getNumOfRecords();
  for (const auto& entry : own)
    for (int a : entry.second)
      if (a < 0 || a >= numRecords)
        throw std::runtime_error(step + " - the own package holds the record index " +
                                 std::to_string(a) + ", outside [0, " +
                                 std::to_string(numRecords) + ")");
  for (const auto& entry : other)
    for (int b : entry.second)
      if (b < 0)
        throw std::runtime_error(step + " - the other package holds the negative record index " +
                                 std::to_string(b));
}

template <typename Map>
void RecordLinkageManager::matchEqual(const Map& own, const Map& other)
{
  if (!currentRule.hasSimilarFields()) {
    for (const auto& [key, ownRecords] : own) {
      const auto it = other.find(key);
      if (it == other.end())
        continue;
      for (int a : ownRecords)
        for (int b : it->second)
          similarityGraph.updateGraph(a, b);
    }
    return;
  }
  for (std::set<int>& matches : equalRuleMatches)
    matches.clear();
  for (const auto& [key, ownRecords] : own) {
    const auto it = other.find(key);
    if (it == other.end())
      continue;
    for (int a : ownRecords) {
      equalRuleMatches.at(a) = it->second;
      if (verbosity > VERBOSITY_REGULAR)
        printMatchLine(a, "equal", it->second);
    }
  }
}

template <typename Map>
void RecordLinkageManager::matchSimilar(const Map& own, const Map& other)
{
  for (const auto& [key, ownRecords] : own) {
    const auto it = other.find(key);
    if (it == other.end())
      continue;
    const std::set<int>& candidates = it->second;
    for (int a : ownRecords) {
      if (currentRule.hasEqualFields()) {
        const std::set<int>& equalMatches = equalRuleMatches.at(a);
        if (verbosity > VERBOSITY_REGULAR) {
          printMatchLine(a, "equal", equalMatches);
          printMatchLine(a, "similar", candidates);
        }
        for (int b : candidates)
          if (equalMatches.count(b) > 0)
            similarityGraph.updateGraph(a, b);
      } else {
        for (int b : candidates)
          similarityGraph.updateGraph(a, b);
      }
    }
  }
  if (verbosity > VERBOSITY_REGULAR)
    similarityGraph.debugPrint("Current Similarity Graph", verbosity, std::cout);
}

} // namespace er
} // namespace norvanta
