#pragma once

#include <cstddef>
#include <vector>

// Flat indices of multi-dimensional arrays, first dimension fastest: the order in
// which a tile tensor keeps its tiles and a plain tensor its elements.
namespace norvanta::flatindex {

/// The strides (1, s0, s0 s1, ...) of an array of `sizes`; a negative size counts as 0.
template <typename T = int>
std::vector<T> stridesOf(const std::vector<int>& sizes)
{
  std::vector<T> strides(sizes.size());
  T s = 1;
  for (size_t d = 0; d < sizes.size(); ++d) {
    strides[d] = s;
    s *= static_cast<T>(sizes[d] > 0 ? sizes[d] : 0);
  }
  return strides;
}

/// The number of elements of an array of `sizes`, in a type that holds any product of
/// int sizes that a tensor's checks then refuse.
inline long long elementCount(const std::vector<int>& sizes)
{
  long long count = 1;
  for (int s : sizes)
    count *= s;
  return count;
}

/// The flat index of `coords`, which has an entry for every dimension of `sizes`.
inline int flatIndex(const std::vector<int>& sizes, const std::vector<int>& coords)
{
  int index = 0;
  int stride = 1;
  for (size_t d = 0; d < sizes.size(); ++d) {
    index += coords[d] * stride;
    stride *= sizes[d];
  }
  return index;
}

/// As flatIndex, with the coordinate along a dimension of size 1 taken as 0: where an
/// operand broadcast along its dimensions of size 1 keeps the element of `coords`.
inline int broadcastFlatIndex(const std::vector<int>& sizes, const std::vector<int>& coords)
{
  int index = 0;
  int stride = 1;
  for (size_t d = 0; d < sizes.size(); ++d) {
    index += (sizes[d] > 1 ? coords[d] : 0) * stride;
    stride *= sizes[d];
  }
  return index;
}

/// The coordinates of a flat index: the inverse of flatIndex.
inline std::vector<int> coordsOf(int index, const std::vector<int>& sizes)
{
  std::vector<int> coords(sizes.size());
  for (size_t d = 0; d < sizes.size(); ++d) {
    coords[d] = index % sizes[d];
    index /= sizes[d];
  }
  return coords;
}

/// Walks every index of an array of `sizes` (at least one dimension, first dimension
/// fastest) and keeps two offsets, sum index[d] stepsA[d] and sum index[d] stepsB[d],
/// each array's storage position of that index. Calls f(offsetA, offsetB) once per run
/// of sizes[0] consecutive indices along dimension 0, with the offsets of the run's
/// first index; the caller walks the run itself, so the inner loop has no carry.
template <typename Size, typename F>
void forEachRun(const std::vector<Size>& sizes, const std::vector<long long>& stepsA,
                const std::vector<long long>& stepsB, F f)
{
  const size_t n = sizes.size();
  long long total = 1;
  for (Size s : sizes)
    total *= s;
  if (total == 0 || n == 0)
    return;
  std::vector<Size> index(n, 0);
  long long a = 0;
  long long b = 0;
  for (long long done = 0; done < total; done += sizes[0]) {
    f(a, b);
    for (size_t d = 1; d < n; ++d) {
      if (++index[d] < sizes[d]) {
        a += stepsA[d];
        b += stepsB[d];
        break;
      }
      index[d] = 0;
      a -= stepsA[d] * (sizes[d] - 1);
      b -= stepsB[d] * (sizes[d] - 1);
    }
  }
}

} // namespace norvanta::flatindex
