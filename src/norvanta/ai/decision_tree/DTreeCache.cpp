/*
 * Holds one comparison result per code, so that trees testing the same feature against the same
 * threshold pay for it once. Entries come in through addEntry or load, and forRun copies them for
 * a single prediction. In that copy the first calcComparisonResult for a code runs the evaluator
 * under the entry's mutex, and later calls get the same tile back. addEntry, load and forRun all
 * go through insertEntry, which sets up the mutex that calcComparisonResult locks.
 */
#include "norvanta/ai/decision_tree/DTreeCache.h"

#include "norvanta/ai/decision_tree/DTreeNodeEvaluator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/Tile.h"
#include "norvanta/base/BinIoUtils.h"

#include <stdexcept>
#include <utility>

namespace norvanta {

DTreeCache::DTreeCache(const HeContext& he, std::shared_ptr<DTreeNodeEvaluator> evaluator)
    : he(he), evaluator(std::move(evaluator))
{
  if (!this->evaluator)
    throw std::invalid_argument("DTreeCache: the evaluator must not be null");
}

DTreeCache::~DTreeCache() = default;

void DTreeCache::insertEntry(std::map<std::string, DTreeCacheEntry>& into,
                             const std::string& code, std::shared_ptr<Tile> threshold)
{
  // The first threshold under a code wins. A later one is dropped without being compared, so equal
  // codes have to mean equal thresholds.
  if (into.count(code) != 0)
    return;
  DTreeCacheEntry entry;
  entry.entryCode = code;
  entry.threshold = std::move(threshold);
  // calcComparisonResult dereferences this pointer unchecked, so an entry must not enter the map
  // without it.
  entry.mutex = std::make_shared<std::mutex>();
  into.emplace(code, std::move(entry));
}

void DTreeCache::addEntry(const std::string& entryCode, std::shared_ptr<Tile> threshold)
{
  if (!threshold)
    throw std::invalid_argument("DTreeCache::addEntry: the threshold of entry " + entryCode +
                                " must not be null");
  if (threshold->getContextId() != he.getContextId())
    throw std::invalid_argument("DTreeCache::addEntry: the threshold of entry " + entryCode +
                                " belongs to another context than the cache (" +
                                std::to_string(threshold->getContextId()) + " versus " +
                                std::to_string(he.getContextId()) + ")");
  insertEntry(entries, entryCode, std::move(threshold));
}

bool DTreeCache::hasEntry(const std::string& entryCode) const
{
  return entries.count(entryCode) != 0;
}

std::shared_ptr<CTile> DTreeCache::calcComparisonResult(const std::string& entryCode,
                                                        const CTile& x, bool& computed) const
{
  auto it = entries.find(entryCode);
  if (it == entries.end())
    throw std::invalid_argument("Internal error: entryCode " + entryCode + " does not exist");
  DTreeCacheEntry& entry = it->second;
  // The lookup above needs no lock because the set of entries is fixed during predictions. A
  // second thread asking for the same code waits here for the whole evaluation and then finds the
  // result.
  std::lock_guard<std::mutex> lock(*entry.mutex);
  if (entry.result) {
    computed = false;
    return entry.result;
  }
  // x counts only in the call that computes: later calls return the stored tile whatever x they
  // pass. A new batch therefore needs clearResults or a fresh forRun copy first.
  entry.result = std::make_shared<CTile>(evaluator->compare(x, *entry.threshold));
  computed = true;
  return entry.result;
}

void DTreeCache::clearResults()
{
  // Takes no entry mutex, so it must not overlap with calcComparisonResult. A caller that still
  // holds a result keeps its tile alive.
  for (auto& [code, entry] : entries)
    entry.result.reset();
}

std::shared_ptr<DTreeCache> DTreeCache::forRun() const
{
  auto run = std::make_shared<DTreeCache>(he, evaluator);
  // Reads only codes and thresholds, never results, so it needs no entry mutex. The threshold
  // tiles are shared with the copy, not duplicated.
  for (const auto& [code, entry] : entries)
    insertEntry(run->entries, code, entry.threshold);
  return run;
}

std::streamoff DTreeCache::save(std::ostream& out) const
{
  const auto start = out.tellp();
  BinIoUtils::writeSizeT(out, entries.size());
  for (const auto& [code, entry] : entries) {
    BinIoUtils::writeString(out, code);
    entry.threshold->save(out);
  }
  BinIoUtils::checkStream(out, "DTreeCache::save");
  return out.tellp() - start;
}

std::streamoff DTreeCache::load(std::istream& in)
{
  const auto start = in.tellg();
  const uint64_t n = BinIoUtils::readSizeTChecked(in, MAX_NUM_ENTRIES);
  // Filled aside and moved in only after the last entry was read, so an exception halfway leaves
  // the current entries untouched.
  std::map<std::string, DTreeCacheEntry> loaded;
  for (uint64_t i = 0; i < n; ++i) {
    // The stored length counts the final NUL.
    const std::string code = BinIoUtils::readString(in, MAX_CODE_LENGTH + 1);
    std::shared_ptr<Tile> threshold = Saveable::loadAndVerifyClass<Tile>(he, in, "Tile");
    insertEntry(loaded, code, std::move(threshold));
  }
  entries = std::move(loaded);
  return in.tellg() - start;
}

void DTreeCache::debugPrint(const std::string& title, Verbosity verbosity,
                            std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "DTreeCache. " << title << " " << entries.size() << " entries";
}

} // namespace norvanta
