/*
 * Drives the private record linkage protocol from end to end and checks its results, its refusals
 * and its step order. Two managers stand for the two parties: each turns its records into a
 * package of points, applies its key to the other's package, and then both match on the doubly
 * keyed points. An iteration handles one rule, first the equal part and then the similar part, and
 * the links found stay in each manager's similarity graph for later iterations. The mock manager
 * runs the same linkage on bare hashes, and a plain double loop gives a further yardstick for the
 * large test.
 */
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkageMockManager.h"

#include "base/TestHelpers.h"
#include "RecordLinkageTestData.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::er;
using testutil::errorOf;

namespace {

// Middle part of the out-of-turn error text; the tests put the refused step in front of it and the
// expected step behind it.
const std::string OUT_OF_TURN = " - function called when not expected by the protocol. Expecting ";

RecordLinkageConfig makeConfig(int bands = 12, int rows = 6)
{
  return testdata::makeLinkageConfig(bands, rows);
}

using testdata::equalRule;
using testdata::similarRule;

// Loads CSV text without a header line, so the first line is already a record.
void loadRecords(RecordLinkageManager& m, const std::string& csv)
{
  std::istringstream in(csv);
  m.initRecordsFromStream(in);
}

// Carries a package to the other party the way a real transport would: saved,
// then loaded into a fresh package.
RecordLinkagePackage transport(const RecordLinkagePackage& package, const RecordLinkageRule& rule)
{
  // The one stream is written and then read back from its first byte, so the package passes
  // through its saved form and no object is shared.
  std::stringstream wire;
  package.save(wire);
  // The rule given here is merely a starting value: load replaces it with the rule stored in the
  // stream.
  RecordLinkagePackage received(rule);
  received.load(wire);
  return received;
}

// Plays one whole iteration for both parties. The caller needs no case for a rule that lacks an
// equal or a similar part, because the steps of a missing part are accepted and do nothing. Both
// managers must be between iterations, or setCurrentRule throws.
void runIteration(RecordLinkageManager& x, RecordLinkageManager& y, const RecordLinkageRule& rule)
{
  x.setCurrentRule(rule);
  y.setCurrentRule(rule);
  RecordLinkagePackage px = x.encryptFieldsForEqualRule();
  // Only y's package takes the trip through a stream; px is handed over as the object itself, so
  // both ways of passing a package are exercised.
  RecordLinkagePackage py = transport(y.encryptFieldsForEqualRule(), rule);
  // Each manager keys the package of the other party, in place. Matching has to wait for both
  // calls, since equal values give equal points only once both keys are on them.
  x.applySecretKeyToRecords(py);
  y.applySecretKeyToRecords(px);
  // The caller's own package comes first and the other party's second. The own package is the one
  // whose record indices refer to the caller's records.
  x.matchRecordsByEqualRule(px, py);
  y.matchRecordsByEqualRule(py, px);
  px = x.encryptFieldsForSimilarRule();
  py = transport(y.encryptFieldsForSimilarRule(), rule);
  x.applySecretKeyToRecords(py);
  y.applySecretKeyToRecords(px);
  x.matchRecordsBySimilarRule(px, py);
  y.matchRecordsBySimilarRule(py, px);
}

// Counterpart of runIteration without the key steps: mock packages hold hashes that can be
// compared directly, so each part is just encrypt and match.
void runMockIteration(RecordLinkageMockManager& x, RecordLinkageMockManager& y,
                      const RecordLinkageRule& rule)
{
  x.setCurrentRule(rule);
  y.setCurrentRule(rule);
  RecordLinkageMockPackage px = x.mockEncryptFieldsForEqualRule();
  RecordLinkageMockPackage py = y.mockEncryptFieldsForEqualRule();
  x.mockMatchRecordsByEqualRule(px, py);
  y.mockMatchRecordsByEqualRule(py, px);
  px = x.mockEncryptFieldsForSimilarRule();
  py = y.mockEncryptFieldsForSimilarRule();
  x.mockMatchRecordsBySimilarRule(px, py);
  y.mockMatchRecordsBySimilarRule(py, px);
}

// The linkage without any encryption or MinHash: exact equality of the equal
// fields, then a Jaccard similarity of at least `threshold` for the rest.
int referenceLinkage(const Preprocessor& a, const Preprocessor& b, const RecordLinkageConfig& config,
                     double threshold)
{
  // The equal pass fills this graph first, and the similar pass then adds links for records that
  // are still free, in the same order as the two rules of the large test.
  SimilarityGraph graph(0);
  const auto& ra = a.getRecords();
  const auto& rb = b.getRecords();
  // Column positions in a record, which is laid out as first, last, zip, dob.
  const int zip = 2, dob = 3;
  // Testing only a's values for emptiness is enough: the comparison that follows makes b's values
  // equal to them, hence non-empty too.
  for (size_t i = 0; i < ra.size(); ++i)
    for (size_t j = 0; j < rb.size(); ++j)
      if (!ra[i][dob].empty() && !ra[i][zip].empty() && ra[i][dob] == rb[j][dob] &&
          ra[i][zip] == rb[j][zip])
        graph.updateGraph(static_cast<int>(i), static_cast<int>(j));
  const RecordLinkageRule rule = similarRule(config);
  // The shingles of b are built once up front, because the loop below needs them again for each
  // free record of a.
  std::vector<std::vector<std::string>> sb(rb.size());
  for (size_t j = 0; j < rb.size(); ++j)
    sb[j] = b.breakToShinglesByRule(static_cast<int>(j), rule);
  // This is a copy, taken before the similar pass. Records of b linked by the equal pass are left
  // out below, while one linked during the similar pass stays a candidate for further records of
  // a.
  const auto matchedB = graph.getRecsB();
  for (size_t i = 0; i < ra.size(); ++i) {
    if (graph.isMatched(static_cast<int>(i)))
      continue;
    const auto sa = a.breakToShinglesByRule(static_cast<int>(i), rule);
    // Jaccard is the shared shingles divided by all distinct ones: two sets of 6 that share 4 have
    // a union of 8, giving 0.5, which just passes a threshold of 0.5.
    for (size_t j = 0; j < rb.size(); ++j)
      if (matchedB.count(static_cast<int>(j)) == 0 &&
          Preprocessor::Jaccard(sa, sb[j], VERBOSITY_NONE) >= threshold)
        graph.updateGraph(static_cast<int>(i), static_cast<int>(j));
  }
  return static_cast<int>(graph.getResults().size());
}

} // namespace

// Each config lacks one half, either the bands or the fields, and both must be refused by the
// constructor with the same message.
TEST(RecordLinkageManagerTest, IncompleteConfigCannotBuildAManager)
{
  RecordLinkageConfig noBands;
  noBands.setRecordsFields({"first"}, "first");
  RecordLinkageConfig noFields;
  noFields.setNumBandsAndSizeBands(2, 2);
  for (const RecordLinkageConfig* config : {&noBands, &noFields})
    EXPECT_EQ(errorOf<std::runtime_error>([&] { RecordLinkageManager m(*config); }),
              "RecordLinkageConfig is not fully initialized");
}

TEST(RecordLinkageManagerTest, StepsOutOfTurnFailWithTheExpectedStep)
{
  const RecordLinkageConfig config = makeConfig();
  RecordLinkageManager m(config);
  EXPECT_EQ(m.getNextExpectedFunctionName(), "setCurrentRule");
  // This package carries a rule with no field set, so it differs from the rule used below and
  // serves as the foreign package throughout the test.
  RecordLinkagePackage pkg(RecordLinkageRule{config});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { m.matchRecordsByEqualRule(pkg, pkg); }),
            "RecordLinkageManager::matchRecordsByEqualRule" + OUT_OF_TURN + "setCurrentRule");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { m.encryptFieldsForEqualRule(); }),
            "RecordLinkageManager::encryptFieldsForEqualRule" + OUT_OF_TURN + "setCurrentRule");

  // A rule with equal and similar fields walks through all seven states.
  RecordLinkageRule both = equalRule(config);
  // Adding a similar field to an equal rule gives the rule both parts, so no state is skipped.
  both.setField("last", RL_RULE_SIMILAR, 1, 3);
  m.setCurrentRule(both);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { m.setCurrentRule(both); }),
            "RecordLinkageManager::setCurrentRule - called at the middle of an iteration run.");
  // These calls pass the foreign package on purpose. The error must still be the out-of-turn one,
  // which shows that the state is checked before the rule of the package.
  const std::vector<std::pair<std::string, std::function<void()>>> wrongInState1 = {
      {"RecordLinkageManager::applySecretKeyToRecords", [&] { m.applySecretKeyToRecords(pkg); }},
      {"RecordLinkageManager::matchRecordsBySimilarRule",
       [&] { m.matchRecordsBySimilarRule(pkg, pkg); }},
      {"RecordLinkageManager::encryptFieldsForSimilarRule", [&] { m.encryptFieldsForSimilarRule(); }},
  };
  for (const auto& [prefix, call] : wrongInState1)
    EXPECT_EQ(errorOf<std::runtime_error>(call),
              prefix + OUT_OF_TURN + "encryptFieldsForEqualRule");
  RecordLinkagePackage own = m.encryptFieldsForEqualRule();
  EXPECT_EQ(m.getNextExpectedFunctionName(), "applySecretKeyToRecords");

  // A package of another rule is refused before the state moves: the step can be
  // retried with the right package.
  const std::string foreignRule =
      "The rule attached to the given RecordLinkagePackage doesn't match the current rule in "
      "this RecordLinkageManager object.";
  EXPECT_EQ(errorOf<std::runtime_error>([&] { m.applySecretKeyToRecords(pkg); }), foreignRule);
  EXPECT_EQ(m.getNextExpectedFunctionName(), "applySecretKeyToRecords");
  // Has the right rule but no points, so it can play the other party in both parts without
  // producing a link.
  RecordLinkagePackage other(both);
  m.applySecretKeyToRecords(other);
  // Here the foreign package is the first argument, while the similar step below gets it as the
  // second, so the rule check is seen to cover either position.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { m.matchRecordsByEqualRule(pkg, other); }),
            foreignRule);
  EXPECT_EQ(m.getNextExpectedFunctionName(), "matchRecordsByEqualRule");
  m.matchRecordsByEqualRule(own, other); // empty other package: no match, state moves on
  EXPECT_EQ(m.getNextExpectedFunctionName(), "encryptFieldsForSimilarRule");
  RecordLinkagePackage ownSimilar = m.encryptFieldsForSimilarRule();
  // The key step occurs twice in an iteration, once for each part, and the manager tells the two
  // apart by its state alone.
  m.applySecretKeyToRecords(other);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { m.matchRecordsBySimilarRule(ownSimilar, pkg); }),
            foreignRule);
  EXPECT_EQ(m.getNextExpectedFunctionName(), "matchRecordsBySimilarRule");
  m.matchRecordsBySimilarRule(ownSimilar, other);
  EXPECT_EQ(m.getNextExpectedFunctionName(), "setCurrentRule");
}

// Every step, mock steps included, announces itself above VERBOSITY_NONE, also when
// it is a no-op or called out of turn.
TEST(RecordLinkageManagerTest, StepsPrintTheirProgressLine)
{
  RecordLinkageConfig config = makeConfig();
  config.setVerbosity(VERBOSITY_LOW);
  RecordLinkageMockManager m(config);
  const RecordLinkageRule rule = equalRule(config);
  RecordLinkagePackage pkg(rule);
  RecordLinkageMockPackage mockPkg{{}, rule};
  // Swallows whatever setCurrentRule prints, so that the captures in the loop hold the output of
  // one step each.
  testing::internal::CaptureStdout();
  m.setCurrentRule(rule);
  testing::internal::GetCapturedStdout();
  // The order matters. The real equal steps carry the state forward, the mock steps between them
  // run against a state that has already moved on, and the similar steps come after the iteration
  // has ended because the rule has no similar part.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"encryptFieldsForEqualRule", [&] { m.encryptFieldsForEqualRule(); }},
      {"mockEncryptFieldsForEqualRule", [&] { m.mockEncryptFieldsForEqualRule(); }},
      {"applySecretKeyToRecords", [&] { m.applySecretKeyToRecords(pkg); }},
      {"matchRecordsByEqualRule", [&] { m.matchRecordsByEqualRule(pkg, pkg); }},
      {"mockMatchRecordsByEqualRule", [&] { m.mockMatchRecordsByEqualRule(mockPkg, mockPkg); }},
      {"encryptFieldsForSimilarRule", [&] { m.encryptFieldsForSimilarRule(); }},
      {"mockEncryptFieldsForSimilarRule", [&] { m.mockEncryptFieldsForSimilarRule(); }},
      {"matchRecordsBySimilarRule", [&] { m.matchRecordsBySimilarRule(pkg, pkg); }},
      {"mockMatchRecordsBySimilarRule", [&] { m.mockMatchRecordsBySimilarRule(mockPkg, mockPkg); }},
  };
  for (const auto& [name, call] : steps) {
    testing::internal::CaptureStdout();
    // A refusal is acceptable here, since only the output counts. The progress line must therefore
    // be printed before the state check throws, and nothing else may be printed with it.
    try {
      call();
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Running " + name + "...\n\n");
  }
  EXPECT_EQ(m.getNextExpectedFunctionName(), "setCurrentRule");
}

TEST(RecordLinkageManagerTest, StepsOfAMissingPartAreNoOps)
{
  const RecordLinkageConfig config = makeConfig();
  RecordLinkageManager m(config);
  loadRecords(m, "Bob,Smith,12345,1980-1-1\n");
  const RecordLinkageRule similar = similarRule(config);
  // With no equal fields the state goes straight to the similar part. The equal steps called next
  // must leave it there.
  m.setCurrentRule(similar);
  EXPECT_EQ(m.getNextExpectedFunctionName(), "encryptFieldsForSimilarRule");
  RecordLinkagePackage none = m.encryptFieldsForEqualRule();
  EXPECT_TRUE(none.getPointToRecords().empty());
  EXPECT_EQ(none.getRule(), similar);
  m.applySecretKeyToRecords(none);
  m.matchRecordsByEqualRule(none, none);
  EXPECT_EQ(m.getNextExpectedFunctionName(), "encryptFieldsForSimilarRule");

  RecordLinkageManager e(config);
  const RecordLinkageRule equal = equalRule(config);
  e.setCurrentRule(equal);
  RecordLinkagePackage p = e.encryptFieldsForEqualRule();
  e.applySecretKeyToRecords(p);
  // With no similar fields, matching the equal part already ends the iteration.
  e.matchRecordsByEqualRule(p, p);
  EXPECT_EQ(e.getNextExpectedFunctionName(), "setCurrentRule");
  // The similar steps are accepted even though setCurrentRule is expected next, as the last rule
  // is still known and has no part for them to work on.
  EXPECT_TRUE(e.encryptFieldsForSimilarRule().getPointToRecords().empty());
  e.applySecretKeyToRecords(p);
  e.matchRecordsBySimilarRule(p, p);
  // This call is a check in itself: it would throw if the no-op steps had left the manager in the
  // middle of an iteration.
  e.setCurrentRule(equal);
}

TEST(RecordLinkageManagerTest, RefusedPointsAndForeignIndicesChangeNothing)
{
  const RecordLinkageConfig config = makeConfig();
  RecordLinkageManager x(config), y(config);
  loadRecords(x, "Bob,Smith,12345,1980-1-1\nAnn,Lee,54321,1990-2-2\n");
  loadRecords(y, "Bob,Smith,12345,1980-1-1\n");
  const RecordLinkageRule rule = equalRule(config);
  x.setCurrentRule(rule);
  y.setCurrentRule(rule);
  RecordLinkagePackage px = x.encryptFieldsForEqualRule();
  ASSERT_EQ(px.getPointToRecords().size(), 2u);
  // The result is not needed; the call moves y on to the step that takes the other party's
  // package.
  y.encryptFieldsForEqualRule();

  // One garbled point among good ones: refused, package as it came.
  RecordLinkagePackage tampered = px;
  // Points are map keys and cannot be edited in place, so a key is copied, spoiled with a
  // character that is no hexadecimal digit, and inserted as an additional entry.
  SerializedPoint bad = tampered.getPointToRecords().begin()->first;
  bad.data[64] = 'Z';
  tampered.getPointToRecords()[bad] = {7};
  // Snapshot for the comparison after the throw. Had the good points been keyed one by one in
  // place, the package would be half converted and no retry could put it right.
  const RecordLinkagePackage before = tampered;
  EXPECT_THROW(y.applySecretKeyToRecords(tampered), std::invalid_argument);
  EXPECT_EQ(tampered, before);

  // The other party returns our package with a record index we do not have.
  RecordLinkageManager z(config);
  loadRecords(z, "Bob,Smith,12345,1980-1-1\n");
  z.setCurrentRule(rule);
  RecordLinkagePackage pz = z.encryptFieldsForEqualRule();
  z.applySecretKeyToRecords(px);
  RecordLinkagePackage forged = pz;
  // Manager z holds one record, so 0 is its only valid index and 5 lies outside its records.
  forged.getPointToRecords().begin()->second = {5};
  EXPECT_THROW(z.matchRecordsByEqualRule(forged, px), std::runtime_error);
  EXPECT_FALSE(z.getSimilarityGraph().isMatched(5));
  // The state has not moved, so z can still match with a proper package.
  EXPECT_EQ(z.getNextExpectedFunctionName(), "matchRecordsByEqualRule");
}

// A record matched under one rule sends no point under later rules, whether their
// part is equal or similar; the others go on being linked.
TEST(RecordLinkageManagerTest, MatchedRecordsTakeNoPartInLaterIterations)
{
  const RecordLinkageConfig config = makeConfig();
  RecordLinkageManager x(config), y(config);
  loadRecords(x, "Bob,Smith,12345,1980-1-1\nAnn,Lee,54321,1990-2-2\nEve,Ray,11111,1970-3-3\n");
  loadRecords(y, "Bob,Smith,12345,1980-1-1\nAnn,Lee,99999,1990-2-2\n");
  // Links Bob alone: Ann has the same date of birth on both sides, but her zip codes 54321 and
  // 99999 differ.
  runIteration(x, y, equalRule(config));
  ASSERT_EQ(x.getNumMatchedRecords(false), std::make_pair(1, 0));
  // The expected senders are found by first name, so the test does not rely on the position a
  // record gets when it is loaded.
  std::set<int> unmatched;
  for (int i = 0; i < x.getNumOfRecords(); ++i)
    if (x.getPreprocessor().getRawRecords()[i][0] != "Bob")
      unmatched.insert(i);

  // Collects the record indices named under any point of a package; a record listed under several
  // points counts once.
  auto senders = [](const RecordLinkagePackage& p) {
    std::set<int> res;
    for (const auto& entry : p.getPointToRecords())
      res.insert(entry.second.begin(), entry.second.end());
    return res;
  };
  RecordLinkageRule byLast(config);
  byLast.setField("last", RL_RULE_EQUAL, 0, 0);
  RecordLinkageRule similarFirst(config);
  similarFirst.setField("first", RL_RULE_SIMILAR, 1, 2);
  // Here x runs alone, against an empty package, so what it sends can be inspected without new
  // links arising.
  for (const RecordLinkageRule& rule : {byLast, similarFirst}) {
    x.setCurrentRule(rule);
    const bool equalPart = rule.hasEqualFields();
    RecordLinkagePackage px =
        equalPart ? x.encryptFieldsForEqualRule() : x.encryptFieldsForSimilarRule();
    EXPECT_EQ(senders(px), unmatched);
    RecordLinkagePackage none(rule);
    // The iteration has to be carried through to its match step, otherwise the next setCurrentRule
    // would be refused.
    x.applySecretKeyToRecords(none);
    if (equalPart)
      x.matchRecordsByEqualRule(px, none);
    else
      x.matchRecordsBySimilarRule(px, none);
  }
  // With both parties present, Ann is now linked by her last name and joins Bob, which makes two.
  // Eve has no counterpart in y.
  runIteration(x, y, byLast);
  EXPECT_EQ(x.getNumMatchedRecords(false), std::make_pair(2, 0));
}

TEST(RecordLinkageManagerTest, IdenticalRecordsShareAPointAndAreBlocked)
{
  const RecordLinkageConfig config = makeConfig();
  RecordLinkageManager x(config), y(config);
  // Bob and Robert agree on zip and date of birth, so both fit y's Bob and no unique partner
  // exists.
  loadRecords(x, "Bob,Smith,12345,1980-1-1\nRobert,Smyth,12345,1980-1-1\n"
                 "Ann,Lee,54321,1990-2-2\n");
  loadRecords(y, "Bob,Smith,12345,1980-1-1\nAnn,Leigh,54321,1990-2-2\n");
  const RecordLinkageRule rule = equalRule(config);
  x.setCurrentRule(rule);
  y.setCurrentRule(rule);
  RecordLinkagePackage px = x.encryptFieldsForEqualRule();
  RecordLinkagePackage py = y.encryptFieldsForEqualRule();
  EXPECT_EQ(px.getPointToRecords().size(), 2u); // two records share one point
  x.applySecretKeyToRecords(py);
  y.applySecretKeyToRecords(px);
  x.matchRecordsByEqualRule(px, py);
  y.matchRecordsByEqualRule(py, px);
  // For x, Ann is matched while Bob and Robert are blocked. Passing true counts the blocked
  // records among the matched ones, so 1 becomes 1 + 2 = 3 while the second number stays 2. In y a
  // single record is blocked, so blocked counts can differ between the parties.
  EXPECT_EQ(x.getNumMatchedRecords(false), std::make_pair(1, 2));
  EXPECT_EQ(x.getNumMatchedRecords(true), std::make_pair(3, 2));
  EXPECT_EQ(y.getNumMatchedRecords(false), std::make_pair(1, 1));

  // googletest allows one stdout capture at a time, so each must be fetched before the next one
  // starts.
  testing::internal::CaptureStdout();
  x.reportMatchedRecords(false);
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_EQ(report, "1 matching records.\n2 blocked records.\n" + std::string(70, '=') +
                        "\nRecord: Ann, Lee, 54321, 1990-2-2\n\n\n");
  testing::internal::CaptureStdout();
  // The managers change places here: y reports, and x supplies the records of the other side.
  y.reportMatchedRecordsAlongWithOtherSideRecords(x, true);
  const std::string withOther = testing::internal::GetCapturedStdout();
  EXPECT_NE(withOther.find("*BLOCKED* RecordA ["), std::string::npos);
  EXPECT_NE(withOther.find("RecordB [" ), std::string::npos);
  EXPECT_NE(withOther.find("Number of matching bands: 1"), std::string::npos);

  RecordLinkageManager empty(config);
  testing::internal::CaptureStdout();
  EXPECT_EQ(empty.reportMatchedRecords(false), std::make_pair(0, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "No matching records.\nNo blocked records.\n" + std::string(70, '=') + "\n\n");
}

// A refused load leaves either manager without records; a good load then works.
TEST(RecordLinkageManagerTest, ARefusedLoadLeavesTheManagerAsItWas)
{
  const RecordLinkageConfig config = makeConfig();
  RecordLinkageManager plain(config);
  RecordLinkageMockManager mock(config);
  for (RecordLinkageManager* m : {&plain, static_cast<RecordLinkageManager*>(&mock)}) {
    // The first line is valid and the second opens a quote that is not closed: "Ann," takes four
    // columns, so the quote stands in column 5 and starts field 2. The valid record must not be
    // kept either.
    std::istringstream bad("Bob,Smith,12345,1980-1-1\nAnn,\"Lee,54321,1990-2-2\n");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { m->initRecordsFromStream(bad); }),
              "Unterminated quote in field 2 (opened at column 5) on line 2.");
    EXPECT_EQ(m->getNumOfRecords(), 0);
    loadRecords(*m, "Bob,Smith,12345,1980-1-1\n");
    EXPECT_EQ(m->getNumOfRecords(), 1);
  }
  mock.setCurrentRule(equalRule(config));
  // One hash for one record: nothing of the refused load has reached the mock's hashing.
  EXPECT_EQ(mock.mockEncryptFieldsForEqualRule().hashToRecords.size(), 1u);
}

// The values of an equal rule cannot run into each other (dob 45 and zip 123 are
// not dob 4 and zip 5123), and an empty value links nobody, whether the other
// values are equal or not; a record left out of an equal rule for an empty value is
// still linked by a later similar rule. The mock manager hashes the same keys.
TEST(RecordLinkageManagerTest, EqualRulesLinkOnlyWholeNonEmptyValues)
{
  const RecordLinkageConfig config = makeConfig();
  // Run together, dob and zip read 45123 for both Bob (45, 123) and Kim (4, 5123). Ann and Eve
  // lack both values, Cy and Al share a zip but lack a date of birth, and Gus lacks the zip in
  // this file alone. That leaves Dee as the one proper equal match.
  const std::string csvA = "Bob,Smith,123,45\nAnn,Lee,,\nCy,Moe,54321,\n"
                           "Dee,Fox,777,1990-1-1\nGus,Hale,,1980-2-2\n";
  const std::string csvB = "Kim,Zed,5123,4\nEve,Ray,,\nAl,Bo,54321,\n"
                           "Dee,Fox,777,1990-1-1\nGus,Hale,555,1980-2-2\n";
  using Links = std::set<std::pair<std::string, std::string>>;
  // Turns links between record indices into pairs of first names, with x's name first. The outer
  // key indexes x's records and the inner one y's.
  auto links = [](const RecordLinkageManager& x, const RecordLinkageManager& y) {
    Links res;
    for (const auto& [a, partners] : x.getSimilarityGraph().getResults())
      for (const auto& entry : partners)
        res.insert({x.getPreprocessor().getRawRecords()[a][0],
                    y.getPreprocessor().getRawRecords()[entry.first][0]});
    return res;
  };
  const Links byEqual = {{"Dee", "Dee"}};
  const Links bySimilar = {{"Dee", "Dee"}, {"Gus", "Gus"}};

  RecordLinkageManager x(config), y(config);
  loadRecords(x, csvA);
  loadRecords(y, csvB);
  runIteration(x, y, equalRule(config));
  EXPECT_EQ(links(x, y), byEqual);
  EXPECT_EQ(x.getNumMatchedRecords(true), std::make_pair(1, 0));
  // The graph keeps Dee's link from the iteration before and gains Gus, whose names are the same
  // in both files.
  runIteration(x, y, similarRule(config));
  EXPECT_EQ(links(x, y), bySimilar);
  // Swapping the parties gives the same set because linked records here bear the same first name
  // on both sides.
  EXPECT_EQ(links(y, x), bySimilar);

  RecordLinkageMockManager mx(config), my(config);
  loadRecords(mx, csvA);
  loadRecords(my, csvB);
  runMockIteration(mx, my, equalRule(config));
  EXPECT_EQ(links(mx, my), byEqual);
  EXPECT_EQ(mx.getNumMatchedRecords(true), std::make_pair(1, 0));
  runMockIteration(mx, my, similarRule(config));
  EXPECT_EQ(links(mx, my), bySimilar);
}

// Two parties of 500 records each, 300 of them shared with variations, and 20
// pairs of different people linked by nothing but a missing date of birth: the
// private linkage finds the same pairs as the mock linkage, as many as a plain
// reference linkage, and nearly only true ones.
TEST(RecordLinkageManagerTest, EncryptedLinkageMatchesMockAndReference)
{
  const RecordLinkageConfig config = makeConfig();
  const testdata::LinkageData data = testdata::makeLinkageData(500, 300, 60, 20, 12345, 20);
  // The equal rule runs first, so the similar rule works on the records it left over, just as
  // referenceLinkage does.
  const std::vector<RecordLinkageRule> rules = {equalRule(config), similarRule(config)};

  RecordLinkageManager a(config), b(config);
  loadRecords(a, data.csvA);
  loadRecords(b, data.csvB);
  ASSERT_EQ(a.getNumOfRecords(), 500);
  for (const RecordLinkageRule& rule : rules)
    runIteration(a, b, rule);

  // Fresh mock managers read the same CSV data under the same config, so any difference in the
  // results must come from the protocol and not from the input.
  RecordLinkageMockManager ma(config), mb(config);
  loadRecords(ma, data.csvA);
  loadRecords(mb, data.csvB);
  for (const RecordLinkageRule& rule : rules)
    runMockIteration(ma, mb, rule);

  const int reference = referenceLinkage(a.getPreprocessor(), b.getPreprocessor(), config, 0.5);
  const auto [matched, blocked] = a.getNumMatchedRecords(false);
  // Compared without any tolerance: encryption may hide the values but must not change which
  // records are linked.
  EXPECT_EQ(a.getNumMatchedRecords(false), ma.getNumMatchedRecords(false));
  EXPECT_EQ(b.getNumMatchedRecords(false), mb.getNumMatchedRecords(false));
  // A match pairs one record of each side, so both parties must count the same number, which does
  // not hold for blocked records.
  EXPECT_EQ(b.getNumMatchedRecords(false).first, matched);
  // MinHash bands find similar names only with some probability and now and then
  // link a pair of different people, which blocks both: a few percent either way.
  EXPECT_NEAR(matched, reference, 15) << "blocked " << blocked;
  // The tolerance is 5 percent of the 300 shared people, so 285 to 315 matches pass.
  EXPECT_NEAR(matched, 300, 15);
  EXPECT_LE(blocked, 10);

  const auto pairs = testdata::linkedLines(a, b, data, config);
  EXPECT_EQ(pairs, testdata::linkedLines(ma, mb, data, config));
  int truePairs = 0;
  for (const auto& [lineA, lineB] : pairs)
    truePairs += lineA == lineB && lineA < 300;
  // Allows three wrong links at most: with 290 pairs, at least 287 must be true.
  EXPECT_GE(truePairs, static_cast<int>(pairs.size()) - 3);
}
