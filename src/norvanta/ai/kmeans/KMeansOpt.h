#pragma once

#include <vector>

namespace norvanta {

/// A plain, balanced k-means over bit vectors. Each row of a matrix is read as bits
/// (non-zero, NaN included, is 1); the distance of a row to a centre is the number of
/// groups of group_size consecutive columns in which either has a one, so rows that
/// touch the same groups of columns (say, the same tiles) end up together. Every
/// cluster is capped at ceil(n_rows / n_clusters) rows. The initial centres are rows
/// drawn at random from the system's random device, so results differ from call to
/// call. The class has no state.
class KMeansOpt
{
public:
  /// Clusters the n_rows rows of arr (row-major, n_cols columns). On return
  /// clusterLabels holds n_rows labels in 0..n_clusters-1 and clusterSizes n_rows
  /// entries whose first n_clusters are the sizes of the clusters and the rest 0. The
  /// iterations stop when an iteration leaves every label unchanged, or after
  /// max_iter; max_iter 0 or less gives all zeros. patience has no effect.
  /// @throws std::invalid_argument, before any work and with both outputs unchanged,
  ///         for n_clusters outside 1..n_rows, group_size or n_cols below 1, or arr
  ///         shorter than n_rows * n_cols.
  static void kmeansHamming(int nClusters, const std::vector<float>& arr, int nRows, int nCols, int maxIter,
                            int groupSize, int patience, std::vector<int>& clusterLabels,
                            std::vector<int>& clusterSizes);

  /// The distance used by kmeansHamming: hammingWeightPerGroup.
  static int distanceFunction(const int* a, const int* b, int length, int groupSize);
  /// The number of groups [start, min(start + groupSize, length)) in which a_i + b_i is
  /// non-zero somewhere; 0 for length 0.
  /// @throws std::length_error for a negative length; std::invalid_argument for a
  ///         group size below 1.
  static int hammingWeightPerGroup(const int* a, const int* b, int length, int groupSize);
  /// The number of positions below length where a and b differ; 0 for length <= 0.
  static int hammingDistance(const int* a, const int* b, int length);
};

} // namespace norvanta
