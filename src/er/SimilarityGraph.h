#pragma once

#include "norvanta/base/Printable.h"

#include <map>

namespace norvanta {
namespace er {

/// The matches one party has found between its own records (side A) and the other
/// party's records (side B) over all iterations: a bipartite multigraph kept as two
/// mirrored adjacency maps with a count per edge. Not locked: update it from one
/// thread at a time.
class SimilarityGraph : public Printable
{
public:
  using Recs = std::map<int, std::map<int, int>>;

  explicit SimilarityGraph(int verbosity) : verbosity(verbosity) {}

  /// Records one match of own record a with other record b.
  void updateGraph(int a, int b);

  /// Adds one to the count of (key, partner) in `recs`.
  static void updateRecs(Recs& recs, int key, int partner);

  /// True when own record a has been matched.
  bool isMatched(int a) const { return recsA.count(a) > 0; }

  /// The unambiguous matches: every own record matched to exactly one other record
  /// that is matched to no other own record, with that partner and the count.
  Recs getResults() const;

  const Recs& getRecsA() const { return recsA; }
  const Recs& getRecsB() const { return recsB; }

  /// Prints one map, one line per key.
  void printRecs(const Recs& recs, std::ostream& out) const;

  /// Prints nothing at VERBOSITY_NONE; otherwise the title line and both maps.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  int verbosity;
  Recs recsA;
  Recs recsB;
};

} // namespace er
} // namespace norvanta
