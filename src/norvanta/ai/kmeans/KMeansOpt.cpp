/*
 * Groups rows of bits into clusters of limited size by repeated assignment and update. Each
 * iteration fills a table of distances from rows to centres, gives each row its nearest centre,
 * moves the most distant rows out of clusters above the cap, and rebuilds the centres by majority
 * vote. The order matters: the moves reuse the distances of the same iteration, and the vote
 * counts the rows as they stand after the moves.
 */
#include "norvanta/ai/kmeans/KMeansOpt.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/OmpExceptionCatcher.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace norvanta {

int KMeansOpt::distanceFunction(const int* a, const int* b, int length, int groupSize)
{
  return hammingWeightPerGroup(a, b, length, groupSize);
}

int KMeansOpt::hammingWeightPerGroup(const int* a, const int* b, int length, int groupSize)
{
  if (length < 0)
    throw std::length_error("KMeansOpt::hammingWeightPerGroup: negative length " + std::to_string(length));
  if (groupSize < 1)
    throw std::invalid_argument("KMeansOpt::hammingWeightPerGroup: group size " + std::to_string(groupSize) +
                                " is below 1");
  int count = 0;
  for (int start = 0; start < length; start += groupSize) {
    // The last group may be short: length 10 with groupSize 4 gives [0, 4), [4, 8) and [8, 10).
    const int end = std::min(length - start, groupSize) + start;
    for (int i = start; i < end; ++i) {
      // For the 0 and 1 values that kmeansHamming passes, the sum acts as an OR; values such as 1
      // and -1 would cancel. The break counts a group once however many ones it has.
      if (a[i] + b[i] != 0) {
        ++count;
        break;
      }
    }
  }
  return count;
}

int KMeansOpt::hammingDistance(const int* a, const int* b, int length)
{
  int count = 0;
  for (int i = 0; i < length; ++i)
    if (a[i] != b[i])
      ++count;
  return count;
}

void KMeansOpt::kmeansHamming(int k, const std::vector<float>& arr, int n, int d, int maxIter, int g,
                              int /*patience*/, std::vector<int>& labels, std::vector<int>& sizes)
{
  const std::string call = callName("KMeansOpt::kmeansHamming");
  if (k < 1 || k > n)
    throw std::invalid_argument(call + ": n_clusters " + std::to_string(k) +
                                " is outside [1, n_rows = " + std::to_string(n) + "]");
  if (g < 1)
    throw std::invalid_argument(call + ": group_size " + std::to_string(g) + " is below 1");
  if (d < 1)
    throw std::invalid_argument(call + ": n_cols " + std::to_string(d) + " is below 1");
  // Computed in 64 bits because the product can exceed an int: 50000 rows of 50000 columns are 2.5
  // billion cells.
  const int64_t cells = static_cast<int64_t>(n) * d;
  if (static_cast<int64_t>(arr.size()) < cells)
    throw std::invalid_argument(call + ": arr holds " + std::to_string(arr.size()) +
                                " values, fewer than n_rows * n_cols = " + std::to_string(cells));

  const size_t rowLen = static_cast<size_t>(d);
  std::vector<int> bits(static_cast<size_t>(cells));
  for (int64_t i = 0; i < cells; ++i)
    bits[static_cast<size_t>(i)] = arr[static_cast<size_t>(i)] != 0.0f ? 1 : 0; // NaN != 0

  // A shuffled list of row indices has no repeats, so its first k entries pick k different rows as
  // centres, though their contents may be equal. The list is used again below for empty clusters.
  std::vector<int> perm(static_cast<size_t>(n));
  std::iota(perm.begin(), perm.end(), 0);
  {
    std::random_device rd("default");
    std::mt19937 gen(rd());
    std::shuffle(perm.begin(), perm.end(), gen);
  }
  std::vector<int> centres(static_cast<size_t>(k) * rowLen);
  for (int j = 0; j < k; ++j)
    std::copy_n(&bits[perm[j] * rowLen], rowLen, &centres[j * rowLen]);

  labels.assign(static_cast<size_t>(n), 0);
  sizes.assign(static_cast<size_t>(n), 0);
  if (maxIter <= 0)
    return;

  std::vector<int> dist(static_cast<size_t>(n) * k);
  std::vector<int> newLabels(static_cast<size_t>(n));
  // Rounds n / k up: 10 rows in 3 clusters give 12 / 3 = 4. Hence k * cap is at least n and all
  // rows find a place.
  const int cap = (n + k - 1) / k;
  // Threads cost more than they save on a small matrix.
  const bool parallel = static_cast<int64_t>(n) * k * d >= (1 << 16);
  for (int t = 0;; ++t) {
    {
      // An exception must not leave an OpenMP loop body, so the catcher holds it until rethrow
      // after the loop. Each i writes only its own k entries of dist, so no lock is needed.
      OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (parallel)
      for (int i = 0; i < n; ++i)
        catcher.run([&] {
          for (int j = 0; j < k; ++j)
            dist[static_cast<size_t>(i) * k + j] =
                distanceFunction(&bits[i * rowLen], &centres[j * rowLen], d, g);
        });
      catcher.rethrow();
    }

    for (int i = 0; i < n; ++i) {
      const int* row = &dist[static_cast<size_t>(i) * k];
      // min_element returns the first smallest entry, so a tie goes to the lowest centre index.
      newLabels[i] = static_cast<int>(std::min_element(row, row + k) - row);
    }
    std::fill(sizes.begin(), sizes.end(), 0);
    for (int i = 0; i < n; ++i)
      ++sizes[newLabels[i]];

    // A cluster takes rows only while it is below the cap, so one already handled cannot rise
    // above the cap again.
    for (int j = 0; j < k; ++j) {
      std::vector<int> members;
      for (int i = 0; i < n; ++i)
        if (newLabels[i] == j)
          members.push_back(i);
      if (static_cast<int>(members.size()) <= cap)
        continue;
      // The number of rows that must leave: 7 members with a cap of 4 give 3. It is at least 1
      // here, so the heap is never empty.
      const size_t e = members.size() - static_cast<size_t>(cap);
      const auto distTo = [&](int row) { return dist[static_cast<size_t>(row) * k + j]; };
      // A heap of the e most distant rows seen so far, least distant on top.
      const auto lessDistantOnTop = [&](int a, int b) { return distTo(a) > distTo(b); };
      std::vector<int> heap(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(e));
      std::make_heap(heap.begin(), heap.end(), lessDistantOnTop);
      for (size_t m = e; m < members.size(); ++m) {
        if (distTo(members[m]) > distTo(heap.front())) {
          std::pop_heap(heap.begin(), heap.end(), lessDistantOnTop);
          heap.back() = members[m];
          std::push_heap(heap.begin(), heap.end(), lessDistantOnTop);
        }
      }
      // Under this comparator the sorted order starts with the most distant row, which therefore
      // has first choice of the free places.
      std::sort_heap(heap.begin(), heap.end(), lessDistantOnTop);
      for (int p : heap) {
        int best = -1;
        for (int c = 0; c < k; ++c) {
          // While one cluster is above the cap, the others together hold fewer than (k - 1) * cap
          // rows, so at least one of them has room.
          if (c == newLabels[p] || sizes[c] >= cap)
            continue;
          if (best < 0 || dist[static_cast<size_t>(p) * k + c] < dist[static_cast<size_t>(p) * k + best])
            best = c;
        }
        if (best >= 0) {
          --sizes[newLabels[p]];
          newLabels[p] = best;
          ++sizes[best];
        }
      }
    }

    {
      OmpExceptionCatcher catcher;
      // An empty cluster takes this row as its centre. The row changes with t and starts over
      // after n iterations.
      const int fallbackRow = perm[static_cast<size_t>(t % n)];
#pragma omp parallel for schedule(static) if (parallel)
      for (int j = 0; j < k; ++j)
        catcher.run([&] {
          int* centre = &centres[j * rowLen];
          std::vector<int> ones(rowLen, 0);
          int m = 0;
          for (int i = 0; i < n; ++i) {
            if (newLabels[i] != j)
              continue;
            ++m;
            const int* row = &bits[i * rowLen];
            for (size_t f = 0; f < rowLen; ++f)
              ones[f] += row[f];
          }
          if (m == 0) {
            std::copy_n(&bits[fallbackRow * rowLen], rowLen, centre);
            return;
          }
          // A bit needs more than half of the members: 3 of 4 and also 3 of 5, as 5 / 2 is 2. A
          // tie gives 0.
          for (size_t f = 0; f < rowLen; ++f)
            centre[f] = ones[f] > m / 2 ? 1 : 0;
        });
      catcher.rethrow();
    }

    // Labels equal to those of the previous iteration end the loop; the sizes already match them,
    // so both outputs agree.
    if (newLabels == labels)
      break;
    labels = newLabels;
    if (t + 1 == maxIter)
      break;
  }
}

} // namespace norvanta
