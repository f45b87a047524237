/*
 * Turns reports of tiles changing chain index into byte totals, held in parallel vectors where
 * slot i stands for offset lowestOffset + i. After construction only move() changes the live
 * totals, and in the same locked step it raises the peaks, the per-level counts and the marks of
 * running iterations. The queries answer -1 when a size they need is missing. Iterations form a
 * stack, so their begins and ends must nest.
 */
#include "norvanta/hebase/counting/LiveTileMemory.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace norvanta {

LiveTileMemory::LiveTileMemory(std::vector<int64_t> ciphertextSizes,
                               std::vector<int64_t> plaintextSizes, int lowestOffset,
                               int highestOffset)
    : sizes{std::move(ciphertextSizes), std::move(plaintextSizes)}, lowestOffset(lowestOffset)
{
  if (lowestOffset < 0 || highestOffset < lowestOffset)
    throw std::invalid_argument("LiveTileMemory: offsets must satisfy 0 <= " +
                                std::to_string(lowestOffset) + " <= " +
                                std::to_string(highestOffset));
  // Both ends are included: offsets 2 to 5 need 4 slots.
  const size_t n = static_cast<size_t>(highestOffset - lowestOffset + 1);
  liveBytes.assign(n, 0);
  peakBytes.assign(n, 0);
  unsized.assign(n, 0);
  peakUnsized.assign(n, false);
}

int64_t LiveTileMemory::sizeOf(Kind kind, int relativeChainIndex) const
{
  // A tile below an offset cannot exist once the run ends with that offset: the
  // offset is the lowest chain index reached. Its account is never read.
  if (relativeChainIndex < 0)
    return 0;
  const std::vector<int64_t>& list = sizes[kind];
  // An index past the end of the list gives the same -1 as an unmeasured entry, and callers test
  // for both with s < 0.
  if (static_cast<size_t>(relativeChainIndex) >= list.size())
    return -1;
  return list[static_cast<size_t>(relativeChainIndex)];
}

void LiveTileMemory::move(Kind kind, int from, int to)
{
  if (from == to)
    return;
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [at, change] : {std::make_pair(from, -1), std::make_pair(to, 1)})
    if (at >= 0) {
      // Levels are keyed by the dry run's own index, without an offset, and `most` never falls. A
      // tile going from 7 to 5 lowers `now` at 7 but leaves the mark there.
      Count& c = levels[{kind, at}];
      c.now += change;
      c.most = std::max(c.most, c.now);
    }
  for (size_t i = 0; i < liveBytes.size(); ++i) {
    const int offset = lowestOffset + static_cast<int>(i);
    if (from >= 0) {
      // For offset 2, a move from 7 to 5 subtracts the size at 5 and adds the size at 3. The sizes
      // never change, so a tile leaves by the same branch, sized or unsized, by which it came in.
      const int64_t s = sizeOf(kind, from - offset);
      if (s < 0)
        --unsized[i];
      else
        liveBytes[i] -= s;
    }
    if (to >= 0) {
      const int64_t s = sizeOf(kind, to - offset);
      if (s < 0) {
        ++unsized[i];
        peakUnsized[i] = true;
      } else {
        liveBytes[i] += s;
      }
    }
    // Taken after both sides are applied, so a tile that moves is not counted at its old and new
    // size together.
    peakBytes[i] = std::max(peakBytes[i], liveBytes[i]);
    for (Iteration& it : iterations)
      it.most[i] = std::max(it.most[i], liveBytes[i]);
  }
}

int64_t LiveTileMemory::live(int offset) const
{
  std::lock_guard<std::mutex> lock(mutex);
  const int i = offset - lowestOffset;
  if (i < 0 || static_cast<size_t>(i) >= liveBytes.size() || unsized[static_cast<size_t>(i)] != 0)
    return -1;
  return liveBytes[static_cast<size_t>(i)];
}

int64_t LiveTileMemory::peak(int offset) const
{
  std::lock_guard<std::mutex> lock(mutex);
  const int i = offset - lowestOffset;
  // One unsized tile makes the peak unknown until restartPeak, even after that tile is dropped.
  if (i < 0 || static_cast<size_t>(i) >= peakBytes.size() || peakUnsized[static_cast<size_t>(i)])
    return -1;
  return peakBytes[static_cast<size_t>(i)];
}

int64_t LiveTileMemory::besidePeak(size_t i, int threads) const
{
  int64_t beside = 0;
  for (const auto& [loopSize, bytes] : added) {
    // The thread that sets the peak is left out: 8 threads on a loop of 3 give 2 others, and 1
    // thread gives 0.
    const int64_t others = std::max(0, std::min(threads, loopSize) - 1);
    beside = std::max(beside, others * bytes[i]);
  }
  return beside;
}

int64_t LiveTileMemory::concurrentPeak(int offset, int threads) const
{
  // peak() locks the same non-recursive mutex, so it must return before the lock below is taken.
  // Its -1 also covers offsets out of range, which keeps the index given to besidePeak valid.
  const int64_t alone = peak(offset);
  if (alone < 0)
    return alone;
  std::lock_guard<std::mutex> lock(mutex);
  return alone + besidePeak(static_cast<size_t>(offset - lowestOffset), threads);
}

int64_t LiveTileMemory::pooledPeak(int offset, int threads) const
{
  std::lock_guard<std::mutex> lock(mutex);
  const int i = offset - lowestOffset;
  if (i < 0 || static_cast<size_t>(i) >= liveBytes.size())
    return -1;
  int64_t held = 0;
  for (const auto& [at, c] : levels) {
    if (c.most == 0)
      continue;
    const int64_t s = sizeOf(static_cast<Kind>(at.first), at.second - offset);
    if (s < 0)
      return -1;
    // Each level is charged at its own mark: three ciphertexts that all drop from 7 to 5 count as
    // three at 7 plus three at 5, although only three existed at once.
    held += c.most * s;
  }
  return held + besidePeak(static_cast<size_t>(i), threads);
}

int LiveTileMemory::widestLoop() const
{
  std::lock_guard<std::mutex> lock(mutex);
  // The map is ordered by loop size, so its last key is the largest.
  return added.empty() ? 0 : added.rbegin()->first;
}

void LiveTileMemory::restartPeak()
{
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < liveBytes.size(); ++i) {
    peakBytes[i] = liveBytes[i];
    // An unsized tile that is still held keeps the new peak unknown as well.
    peakUnsized[i] = unsized[i] != 0;
  }
  added.clear();
}

void LiveTileMemory::iterationBegins(int loopSize)
{
  std::lock_guard<std::mutex> lock(mutex);
  // `most` starts equal to `start`, so what an iteration added can never come out negative.
  iterations.push_back(Iteration{loopSize, liveBytes, liveBytes});
}

void LiveTileMemory::iterationEnds()
{
  std::lock_guard<std::mutex> lock(mutex);
  if (iterations.empty())
    return;
  // An iteration inside another runs on the thread that runs the outer one: only the
  // outermost run beside each other.
  if (iterations.size() == 1) {
    const Iteration& it = iterations.back();
    std::vector<int64_t>& bytes = added[it.loopSize];
    bytes.resize(liveBytes.size(), 0);
    // An iteration that began at 100 bytes and reached 160 added 60; the largest such figure per
    // offset is kept for this loop size.
    for (size_t i = 0; i < liveBytes.size(); ++i)
      bytes[i] = std::max(bytes[i], it.most[i] - it.start[i]);
  }
  iterations.pop_back();
}

} // namespace norvanta
