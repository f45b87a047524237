#pragma once

#include "norvanta/math/SortNetworkStage.h"

#include <istream>
#include <string>
#include <vector>

namespace norvanta {

/// A sorting network: stages of compare-and-swap gates applied in order over the
/// positions 1..largestEntry. Read from text (one stage per line) or generated as
/// Batcher's odd-even merge sort.
class SortNetwork
{
public:
  /// Reads stages until the end of the stream, appends them and recomputes the masks
  /// of every stage for the new largest entry.
  /// @throws std::runtime_error for a badly formatted line; the network is unchanged then.
  void loadFromTxt(std::istream& in);

  /// As above from a file.
  /// @throws std::runtime_error "Failed to open file <path>" or as above.
  void loadFromTxt(const std::string& fileName);

  /// Batcher's odd-even merge sort for 2^logN positions.
  /// @throws std::invalid_argument "createBatcherSort requires logN to be positive. ..."
  ///         for logN <= 0, and for logN above 30 (positions are ints).
  static SortNetwork createBatcherSort(int logN);

  const std::vector<SortNetworkStage>& getStages() const { return stages; }
  int getLargestEntry() const { return largestEntry; }

private:
  int largestEntry = 0;
  std::vector<SortNetworkStage> stages;
};

} // namespace norvanta
