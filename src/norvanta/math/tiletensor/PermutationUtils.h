#pragma once

#include "norvanta/math/tiletensor/TTPermutator.h"

#include <map>
#include <vector>

namespace norvanta {

/// Static operations on slot permutations: reversing and composing flat permutations,
/// numbering coordinates, and the identity permutation of a shape.
class PermutationUtils
{
public:
  PermutationUtils() = delete;

  /// The same pairs in the same order, each with target and source exchanged (the
  /// inverse of a one-to-one permutation).
  static FlatPermutation getReversedPermutation(const FlatPermutation& perm);

  /// The permutation that has the effect of first, then second, in the order of second.
  /// A pair of second whose source no pair of first targets is dropped; of two pairs of
  /// first with one target, the later one counts. An empty first gives second.
  /// @throws std::out_of_range for a negative tile or slot index.
  static FlatPermutation composePermutations(const FlatPermutation& first,
                                             const FlatPermutation& second);

  /// The flat number of cords over dimSizes: first dimension fastest when
  /// firstDimFastest, else last dimension fastest. Coordinates beyond dimSizes are
  /// ignored.
  /// @throws assert_error "cords.at(dim) < dimSizes.at(dim)"; std::invalid_argument for a
  ///         negative coordinate; std::out_of_range for too few coordinates.
  static int cordsToFlat(const std::vector<int>& dimSizes, const std::vector<int>& cords,
                         bool firstDimFastest);

  /// Every coordinate tuple of dimSizes mapped to itself.
  static std::map<std::vector<int>, std::vector<int>> getIdentityPermutation(
      const std::vector<int>& dimSizes);
};

} // namespace norvanta
