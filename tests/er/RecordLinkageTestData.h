#pragma once

#include "er/Preprocessor.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkageRule.h"

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace norvanta {
namespace er {
namespace testdata {

// Two parties' record files: `shared` people appear in both, the rest in one only.
// Party B writes the shared people with variations that the cleaning undoes (case,
// punctuation, blanks, nicknames); `zipChanged` of them have another zip code on
// B's side, so only the similar-name rule can find them, and `typos` of those have
// one letter of the last name changed as well. `missingDob` pairs of people that are
// in one party only, one on each side, share a zip code and have no date of birth:
// different people that nothing but the empty value would link. Columns: first,
// last, zip, dob. Line i of both texts is the same person for i below `shared`.
struct LinkageData
{
  std::string csvA;
  std::string csvB;
};

inline LinkageData makeLinkageData(int perParty, int shared, int zipChanged, int typos,
                                   unsigned seed, int missingDob = 0)
{
  // Full names with the nickname that party B may use for them.
  static const std::vector<std::pair<std::string, std::string>> firstNames = {
      {"Robert", "Bob"},     {"William", "Bill"},  {"Elizabeth", "Liz"}, {"Richard", "Dick"},
      {"James", "Jim"},      {"Margaret", "Peggy"}, {"Thomas", "Tom"},   {"Catherine", "Kate"},
      {"Michael", "Mike"},   {"Jennifer", "Jenny"}, {"Joseph", "Joe"},   {"Charles", "Charlie"},
      {"Patricia", "Patty"}, {"Edward", "Ed"},     {"Susan", "Sue"},     {"Daniel", "Dan"},
      {"Christopher", "Chris"}, {"Anthony", "Tony"}, {"Deborah", "Debbie"}, {"Steven", "Steve"},
      {"Olivia", ""},        {"Sophia", ""},       {"Noah", ""},         {"Grace", ""},
      {"Lucas", ""},         {"Chloe", ""},        {"Mason", ""},        {"Harper", ""},
      {"Amara", ""},         {"Dmitri", ""},       {"Ingrid", ""},       {"Kenji", ""},
      {"Leila", ""},         {"Mateo", ""},        {"Nadine", ""},       {"Oscar", ""},
      {"Priya", ""},         {"Quentin", ""},      {"Rosalind", ""},     {"Tobias", ""}};
  static const std::vector<std::string> syllables = {
      "ka", "lo", "mi", "ra", "ten", "vos", "bar", "del", "fin", "gor", "hal", "jun",
      "kel", "mor", "nes", "pol", "quin", "rus", "sal", "tor", "ul", "ven", "wex", "yar",
      "zel", "bre", "cro", "dra", "fle", "gri"};
  std::mt19937 gen(seed);
  // Enough different last names for every person of both parties.
  const int numSyllables = perParty * 2 <= 4000 ? 3 : 4;
  auto pick = [&](size_t n) { return static_cast<size_t>(gen() % n); };

  struct Person
  {
    size_t first;
    std::string last, zip, dob;
  };
  // Shingles wrap around, so a name and its rotations give the same shingles; keep
  // the different people's names apart by their least rotation.
  auto rotationClass = [](const std::string& name) {
    std::string least = name;
    for (size_t r = 1; r < name.size(); ++r)
      least = std::min(least, name.substr(r) + name.substr(0, r));
    return least;
  };
  std::set<std::string> usedLast;
  auto newPerson = [&] {
    Person p;
    p.first = pick(firstNames.size());
    do {
      p.last.clear();
      for (int s = 0; s < numSyllables; ++s)
        p.last += syllables[pick(syllables.size())];
    } while (!usedLast.insert(rotationClass(p.last)).second);
    p.last[0] = static_cast<char>(std::toupper(p.last[0]));
    p.zip = std::to_string(10000 + pick(90000));
    p.dob = std::to_string(1940 + pick(65)) + "-" + std::to_string(1 + pick(12)) + "-" +
            std::to_string(1 + pick(28));
    return p;
  };
  auto line = [](const std::string& first, const std::string& last, const Person& p) {
    return first + "," + last + "," + p.zip + "," + p.dob + "\n";
  };

  std::vector<std::string> linesA, linesB;
  for (int i = 0; i < shared; ++i) {
    Person p = newPerson();
    const auto& [full, nick] = firstNames[p.first];
    linesA.push_back(line(full, p.last, p));
    std::string first = full, last = p.last;
    switch (i % 4) {
    case 0: // case
      for (char& c : last)
        c = static_cast<char>(std::toupper(c));
      break;
    case 1: // punctuation and blanks
      last = " " + last + ".";
      first = first + ",";
      first = "\"" + first + "\"";
      break;
    case 2: // nickname where there is one
      if (!nick.empty())
        first = nick;
      break;
    default:
      first = "  " + first;
    }
    if (i < zipChanged) {
      p.zip = std::to_string(10000 + (std::stoi(p.zip) - 10000 + 1 + pick(1000)) % 90000);
      if (i < typos) {
        char& c = last[last.size() / 2 + 1];
        c = c == 'x' ? 'y' : 'x';
      }
    }
    linesB.push_back(line(first, last, p));
  }
  for (int i = shared; i < perParty; ++i) {
    Person a = newPerson(), b = newPerson();
    if (i - shared < missingDob) {
      b.zip = a.zip;
      a.dob.clear();
      b.dob.clear();
    }
    linesA.push_back(line(firstNames[a.first].first, a.last, a));
    linesB.push_back(line(firstNames[b.first].first, b.last, b));
  }
  LinkageData data;
  for (const std::string& l : linesA)
    data.csvA += l;
  for (const std::string& l : linesB)
    data.csvB += l;
  return data;
}

// The configuration of the four columns above, with `bands` bands of `rows` rows.
inline RecordLinkageConfig makeLinkageConfig(int bands = 12, int rows = 6)
{
  RecordLinkageConfig config;
  config.setRecordsFields({"first", "last", "zip", "dob"}, "first");
  config.setNumBandsAndSizeBands(bands, rows);
  return config;
}

// Matches on zip code and date of birth.
inline RecordLinkageRule equalRule(const RecordLinkageConfig& config)
{
  RecordLinkageRule rule(config);
  rule.setField("zip", RL_RULE_EQUAL, 0, 0);
  rule.setField("dob", RL_RULE_EQUAL, 0, 0);
  return rule;
}

// Matches on similar first and last names.
inline RecordLinkageRule similarRule(const RecordLinkageConfig& config)
{
  RecordLinkageRule rule(config);
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  rule.setField("last", RL_RULE_SIMILAR, 2, 3);
  return rule;
}

// The line of `csv` from which each record of `loaded` (read from `csv` and
// shuffled) came; the lines' raw fields must be unique.
inline std::vector<int> sourceLines(const Preprocessor& loaded, const std::string& csv,
                                    const RecordLinkageConfig& config)
{
  Preprocessor inOrder(config);
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line))
    inOrder.addRecordFromLine(line);
  std::map<std::vector<std::string>, int> lineOf;
  for (size_t k = 0; k < inOrder.getRawRecords().size(); ++k)
    lineOf[inOrder.getRawRecords()[k]] = static_cast<int>(k);
  std::vector<int> lines;
  for (const std::vector<std::string>& raw : loaded.getRawRecords())
    lines.push_back(lineOf.at(raw));
  return lines;
}

// The one-to-one results of `a` as pairs of source lines (line of A, line of B).
inline std::set<std::pair<int, int>> linkedLines(const RecordLinkageManager& a,
                                                 const RecordLinkageManager& b,
                                                 const LinkageData& data,
                                                 const RecordLinkageConfig& config)
{
  const std::vector<int> linesA = sourceLines(a.getPreprocessor(), data.csvA, config);
  const std::vector<int> linesB = sourceLines(b.getPreprocessor(), data.csvB, config);
  std::set<std::pair<int, int>> pairs;
  for (const auto& [ra, partners] : a.getSimilarityGraph().getResults())
    for (const auto& entry : partners)
      pairs.insert({linesA.at(ra), linesB.at(entry.first)});
  return pairs;
}

} // namespace testdata
} // namespace er
} // namespace norvanta
