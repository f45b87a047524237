#pragma once

#include "norvanta/ai/decision_tree/DTreeCacheEntry.h"
#include "norvanta/base/SaveableBasic.h"

#include <iosfwd>
#include <map>
#include <memory>
#include <string>

namespace norvanta {

class CTile;
class DTreeNodeEvaluator;
class HeContext;
class Tile;

/// The comparisons that the trees of one ensemble share. Every shared (feature,
/// threshold) test is registered once under its code with its threshold; during a
/// prediction the first node that needs it computes the comparison and every later
/// node with the same code receives the same result, until clearResults.
///
/// Threads: calcComparisonResult may be called from many threads at once; each entry
/// has its own mutex, so different entries are computed in parallel and one entry
/// once. The set of entries changes only by addEntry, clearResults and load, which run
/// on one thread outside predictions; a prediction keeps its results in a cache of its
/// own (forRun).
class DTreeCache : public SaveableBasic
{
public:
  /// The largest number of entries, and of characters of a code, that load accepts.
  static constexpr uint64_t MAX_NUM_ENTRIES = 100000;
  static constexpr int64_t MAX_CODE_LENGTH = 10240;

  /// An empty cache whose comparisons the evaluator computes.
  /// @throws std::invalid_argument for a null evaluator.
  DTreeCache(const HeContext& he, std::shared_ptr<DTreeNodeEvaluator> evaluator);
  ~DTreeCache() override;

  /// Registers a test under its code with an empty result; a code already present
  /// keeps its entry and nothing changes.
  /// @throws std::invalid_argument for a null threshold or one of another context.
  void addEntry(const std::string& entryCode, std::shared_ptr<Tile> threshold);

  /// Whether the code is registered.
  bool hasEntry(const std::string& entryCode) const;

  /// The entry's comparison of x with its threshold, computed on the first call after
  /// the results were cleared (computed is then set to true) and shared by every later
  /// call (computed set to false). An error of the evaluator leaves the entry without
  /// a result and computed unchanged, so a later call computes again.
  /// @throws std::invalid_argument "Internal error: entryCode <code> does not exist"
  ///         for a code that is not registered; as the evaluator's compare.
  std::shared_ptr<CTile> calcComparisonResult(const std::string& entryCode, const CTile& x,
                                              bool& computed) const;

  /// Drops every result; the entries and their thresholds stay.
  void clearResults();

  /// A cache of the same entries and thresholds without results, with mutexes of its
  /// own: the shared comparisons of one prediction, so that predictions from several
  /// threads write nothing that another reads.
  std::shared_ptr<DTreeCache> forRun() const;

  /// The number of entries.
  size_t size() const { return entries.size(); }

  /// The entries by code (for inspection).
  const std::map<std::string, DTreeCacheEntry>& getEntries() const { return entries; }

  /// Writes the entry count (size_t) and per entry, in ascending code order, the code
  /// and the threshold's complete saved object; results are not saved. Returns the
  /// number of bytes written.
  /// @throws std::runtime_error when the stream fails or a threshold cannot be saved.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the form written by save into this cache, replacing its entries; every
  /// loaded entry starts without a result. Returns the number of bytes read. A refused
  /// stream leaves the cache as it was.
  /// @throws std::runtime_error on a short read, more than MAX_NUM_ENTRIES entries, a
  ///         code longer than MAX_CODE_LENGTH, a saved object that is not a tile
  ///         ("Expected input to contain an object of type Tile. Instead found <name>"),
  ///         or as Saveable::load.
  std::streamoff load(std::istream& in) override;

  /// At any verbosity but VERBOSITY_NONE: "DTreeCache. ", the title, " ", the number of
  /// entries and " entries", without a line end.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  const HeContext& he;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  // Results are filled under each entry's own mutex from const predictions.
  mutable std::map<std::string, DTreeCacheEntry> entries;

  static void insertEntry(std::map<std::string, DTreeCacheEntry>& into, const std::string& code,
                          std::shared_ptr<Tile> threshold);
};

} // namespace norvanta
