/*
 * Counts how often records of two sides are matched, storing each pair in both directions so that
 * either side can be asked for its partners. The results keep just the pairs in which both records
 * have a single partner.
 */
#include "er/SimilarityGraph.h"

#include "norvanta/base/PrintUtils.h"

#include <iostream>
#include <set>

namespace norvanta {
namespace er {

void SimilarityGraph::updateGraph(int a, int b)
{
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Record #" << a << " is matched to record #" << b << std::endl;
  updateRecs(recsA, a, b);
  updateRecs(recsB, b, a);
}

// operator[] creates a missing partner with count 0, so the first match yields 1.
void SimilarityGraph::updateRecs(Recs& recs, int key, int partner) { ++recs[key][partner]; }

SimilarityGraph::Recs SimilarityGraph::getResults() const
{
  // Take matches (1,7), (2,7) and twice (3,8): 7 has two partners, so 1 and 2 are ambiguous and
  // dropped, while 3 stays with partner 8 at count 2.
  std::set<int> ambiguous;
  for (const auto& [b, partners] : recsB)
    if (partners.size() > 1)
      for (const auto& entry : partners)
        ambiguous.insert(entry.first);
  Recs res;
  for (const auto& [a, partners] : recsA) {
    if (ambiguous.count(a) > 0 || partners.size() > 1)
      continue;
    res[a] = partners;
  }
  return res;
}

void SimilarityGraph::printRecs(const Recs& recs, std::ostream& out) const
{
  for (const auto& [key, partners] : recs) {
    out << key << " = { ";
    for (const auto& [partner, count] : partners)
      out << " similarTo: " << partner << " score: " << count << ", ";
    out << " }" << std::endl;
  }
}

void SimilarityGraph::debugPrint(const std::string& title, Verbosity verbosity,
                                 std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Similarity Graph", title);
  out << std::endl;
  out << "recsA: " << std::endl;
  printRecs(recsA, out);
  out << "recsB: " << std::endl;
  printRecs(recsB, out);
}

} // namespace er
} // namespace norvanta
