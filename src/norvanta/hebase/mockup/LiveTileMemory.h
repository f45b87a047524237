#pragma once

#include <cstdint>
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
/// Thread-safe: tiles change from the worker threads of a model's parallel loops.
class LiveTileMemory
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

  /// Starts the peak anew from the bytes held now.
  void restartPeak();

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
};

} // namespace norvanta
