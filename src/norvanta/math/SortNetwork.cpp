/*
 * Assembles compare-and-swap networks, either by appending stages read from text or by generating
 * Batcher's merge sort. Both ways first collect the stages while tracking the largest position,
 * then build the masks of every stage for that common size. The masks must come last because a
 * later stage can raise the size that earlier ones need.
 */
#include "norvanta/math/SortNetwork.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/MathUtils.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace norvanta {

void SortNetwork::loadFromTxt(std::istream& in)
{
  // Everything is read and the masks built on copies first, so that a bad line
  // leaves the network as it was.
  std::vector<SortNetworkStage> newStages = stages;
  int newLargest = largestEntry;
  SortNetworkStage stage;
  while (SortNetworkStage::loadFromTxt(stage, in)) {
    newStages.push_back(stage);
    newLargest = std::max(newLargest, stage.computeLargestEntry());
  }
  // Stages that were already present are rebuilt too, since all masks must share the new length.
  for (SortNetworkStage& s : newStages)
    s.computeMasks(newLargest);
  stages = std::move(newStages);
  largestEntry = newLargest;
}

void SortNetwork::loadFromTxt(const std::string& fileName)
{
  std::ifstream in = FileUtils::openIfstream(fileName, std::ios_base::in, std::ios_base::badbit);
  loadFromTxt(in);
}

SortNetwork SortNetwork::createBatcherSort(int logN)
{
  if (logN <= 0)
    throw std::invalid_argument("createBatcherSort requires logN to be positive. The given logN is " +
                                std::to_string(logN) + ". ");
  if (logN > 30)
    throw std::invalid_argument("createBatcherSort supports logN up to 30. The given logN is " +
                                std::to_string(logN) + ". ");
  const int n = static_cast<int>(MathUtils::integerPow2(logN));
  SortNetwork net;
  // Each p merges sorted runs of length p into runs of 2p. For n = 4 the stages are dist 1 with
  // entries {1, 3}, dist 2 with {1, 2}, and dist 1 with {2}.
  for (int p = 1; p < n; p *= 2)
    for (int k = p; k >= 1; k /= 2) {
      SortNetworkStage stage;
      stage.dist = k;
      // j starts at 0 when k equals p and at k in the later, finer passes.
      for (int j = k % p; j < n - k; j += 2 * k)
        for (int i = 0; i < std::min(k, n - j - k); ++i)
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
            stage.entries.push_back(i + j + 1);
            net.largestEntry = std::max(net.largestEntry, i + j + k + 1);
          }
      if (!stage.entries.empty())
        net.stages.push_back(stage);
    }
  for (SortNetworkStage& s : net.stages)
    s.computeMasks(net.largestEntry);
  return net;
}

} // namespace norvanta
