#pragma once

#include "norvanta/base/ParallelIteration.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace norvanta {

/// The bytes that the tiles of a dry run would hold at once on the context it
/// imitates, and the most they held. Each ciphertext and plaintext of the dry run
/// reports the chain index it holds (-1 while it holds nothing) as it changes;
/// its size is the measured one at that chain index less the dry run's chain-index
/// offset.
///
/// The offset is known only once the model has run (the lowest chain index it
/// reached), while the peak must be taken as the run goes. So the account is kept
/// for every offset the run may end with, from lowestOffset to highestOffset: a
/// few dozen additions per change of a tile.
///
/// The dry run runs a model's parallel loops an iteration at a time, while a run of T
/// threads holds T iterations' tiles at once. As the observer of the marked iterations
/// (ParallelIteration) it keeps, for the loops of each size, the most bytes that one
/// outermost iteration added while it ran; concurrentPeak adds what the other threads'
/// iterations hold beside the peak.
///
/// Thread-safe: tiles change from the worker threads of a model's parallel loops.
class LiveTileMemory : public ParallelIteration::Observer
{
public:
  /// The two kinds of tile, as sizes index them.
  enum Kind : int
  {
    CIPHERTEXT = 0,
    PLAINTEXT = 1,
  };

  /// An empty account. sizes[kind][c] is the bytes of one tile of `kind` at chain
  /// index c of the imitated context, -1 where not measured.
  /// @throws std::invalid_argument unless 0 <= lowestOffset <= highestOffset.
  LiveTileMemory(std::vector<int64_t> ciphertextSizes, std::vector<int64_t> plaintextSizes,
                 int lowestOffset, int highestOffset);

  /// Records that a tile of `kind` moved from chain index `from` to `to`; -1 on
  /// either side means it held nothing (a tile made or dropped).
  void move(Kind kind, int from, int to);

  /// The bytes held now, with the offset given; -1 when a tile held now has no
  /// measured size or the offset is outside the kept range.
  int64_t live(int offset) const;

  /// The most bytes held at once since the start or the last restart, as live.
  int64_t peak(int offset) const;

  /// peak(offset), and for `threads` threads what the other threads' iterations hold
  /// beside it: for the loops of each size n, (min(threads, n) - 1) times the most
  /// bytes one of their iterations added while it ran (its kept results counted too,
  /// so that the figure errs high), the largest of these; -1 where peak is.
  int64_t concurrentPeak(int offset, int threads) const;

  /// As concurrentPeak, for a backend whose memory pool keeps what a tile held, by the
  /// tile's size, for the rest of the process (SEAL): in place of peak(offset), the most
  /// tiles of each kind held at once at each chain index, each index's own high-water
  /// mark, summed over the kinds and indexes; beside it what the other threads'
  /// iterations hold, as concurrentPeak counts it. -1 where a tile held had no measured
  /// size, or the offset is outside the kept range.
  int64_t pooledPeak(int offset, int threads) const;

  /// The most iterations of one marked parallel loop seen since the start or the last
  /// restart, of the outermost loops only (an inner loop runs on its outer iteration's
  /// thread); 0 when the run marked none. A run of T threads works on at most
  /// min(T, widestLoop()) items at once there.
  int widestLoop() const;

  /// Starts the peak anew from the bytes held now, and forgets the iterations seen.
  /// pooledPeak, a pool's, counts from the start all the same.
  void restartPeak();

  void iterationBegins(int loopSize) override;
  void iterationEnds() override;

private:
  int64_t sizeOf(Kind kind, int relativeChainIndex) const;

  std::vector<int64_t> sizes[2];
  int lowestOffset;
  mutable std::mutex mutex;
  // Per offset: bytes now, most bytes, and how many tiles held now have no size.
  std::vector<int64_t> liveBytes;
  std::vector<int64_t> peakBytes;
  std::vector<int64_t> unsized;
  std::vector<bool> peakUnsized;
  // Tiles by kind and chain index (a size of the pool): how many are held now and the
  // most held at once.
  using Level = std::pair<int, int>;
  struct Count
  {
    int64_t now = 0;
    int64_t most = 0;
  };
  std::map<Level, Count> levels;
  // The iterations begun and not ended, outermost first: the bytes held when each
  // began and the most held since, per offset.
  struct Iteration
  {
    int loopSize;
    std::vector<int64_t> start;
    std::vector<int64_t> most;
  };
  std::vector<Iteration> iterations;
  // Per loop size: the most bytes per offset that one outermost iteration added.
  std::map<int, std::vector<int64_t>> added;

  // What the other threads' iterations hold beside the peak at offset index i (under
  // the mutex).
  int64_t besidePeak(size_t i, int threads) const;
};

} // namespace norvanta
