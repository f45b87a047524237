#pragma once

#include "norvanta/db/ComparisonType.h"
#include "norvanta/hebase/CTile.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace norvanta {

class HeContext;

/// Equality and order comparisons of two integers held bit by bit in ciphertexts.
///
/// A number of n bits is a bit vector: n tiles, tile i holding bit i of the number in
/// every slot (index 0 the least significant; signed numbers in two's complement with
/// the sign in bit n - 1), every slot 0 or 1. Every operation works slot-wise and
/// returns new ciphertexts: about 1 in the slots where the condition holds, about 0
/// elsewhere.
///
/// The second operand comes in one of two forms. In the plain form it holds the bits b
/// of the number; in the complemented form (the inverse optimisation) it holds b' = 1 - b
/// for every bit. isEqBitsPairs, isEqBits and isEqualNoOptimization take the plain form;
/// the operations whose names end in Inverse, createSuffixEquals, createSuffixEqualsRec
/// and bitwiseCompareOptimized take the complemented form. A form that does not match
/// gives 1 exactly where a is the bitwise complement of b.
///
/// Every operation that takes bit vectors checks first that both are non-empty, of equal
/// length and made of tiles of this object's context, and that an index range lies inside
/// them: std::invalid_argument otherwise. Errors of the ciphertext operations pass
/// through unchanged. The object holds nothing but its context, so several threads may
/// use it at once.
class SQLUtils
{
public:
  /// The memo of createSuffixEquals: the product over a bit range, by (first, last).
  using SuffixMemo = std::map<std::pair<int, int>, std::shared_ptr<CTile>>;

  /// An instance bound to `he`, which must outlive it.
  explicit SQLUtils(const HeContext& he);

  virtual ~SQLUtils();

  /// 1 - (a - b)^2: 1 where the bits are equal, 0 where they differ.
  /// @throws as the ciphertext operations do.
  CTile isEqBitsPairs(const CTile& a, const CTile& b);

  /// a - b': +1 or -1 where the bits are equal, 0 where they differ. No multiplication.
  /// @throws as the ciphertext operations do.
  std::shared_ptr<CTile> isEqBitsPairsInverse(const CTile& a, const CTile& bInv);

  /// The product of isEqBitsPairs over bits first ... last, as a balanced tree of depth
  /// ceil(log2 m) for m bits.
  /// @throws std::invalid_argument for unusable vectors or a range outside them.
  CTile isEqBits(const std::vector<CTile>& a, const std::vector<CTile>& b, int first, int last);

  /// The product of isEqBitsPairsInverse over bits first ... last, balanced as isEqBits.
  /// @throws std::invalid_argument for unusable vectors or a range outside them.
  std::shared_ptr<CTile> isEqBitsInverse(const std::vector<CTile>& a,
                                         const std::vector<CTile>& bInv, int first, int last);

  /// The equality indicator from the plain form: n squarings and n - 1 products,
  /// depth 1 + ceil(log2 n).
  /// @throws std::invalid_argument for unusable vectors.
  CTile isEqualNoOptimization(const std::vector<CTile>& a, const std::vector<CTile>& b);

  /// The equality indicator from the complemented form: n - 1 products and one
  /// squaring, depth ceil(log2 n) + 1.
  /// @throws std::invalid_argument for unusable vectors.
  CTile isEqualInverse(const std::vector<CTile>& a, const std::vector<CTile>& bInv);

  /// isEqualInverse when `inverse` is set, else isEqualNoOptimization.
  /// @throws std::invalid_argument for unusable vectors.
  CTile isEqual(const std::vector<CTile>& a, const std::vector<CTile>& b, bool inverse);

  /// The product of a_i - b'_i over bits first ... last, split at the largest power of
  /// two below the range's length and memoised in `memo` under (first, last).
  /// @throws std::invalid_argument for unusable vectors or a range outside them.
  CTile createSuffixEqualsRec(const std::vector<CTile>& a, const std::vector<CTile>& bInv,
                              int first, int last, SuffixMemo& memo);

  /// The n suffix equalities S, S[i] = product of a_j - b'_j over j = i ... n - 1: +1 or
  /// -1 where bits i to n - 1 are all equal, 0 elsewhere. Every sub-product is computed
  /// once.
  /// @throws std::invalid_argument for unusable vectors.
  std::vector<CTile> createSuffixEquals(const std::vector<CTile>& a,
                                        const std::vector<CTile>& bInv);

  /// The indicator of a `type` b, b given complemented; `isSigned` reads both as two's
  /// complement. Depth 2 + max(1, ceil(log2(n - 1))) for n >= 2, 2 for n = 1. IS_EQUAL
  /// gives isEqualInverse.
  /// @throws std::invalid_argument for unusable vectors or a type outside the enum.
  CTile bitwiseCompareOptimized(const std::vector<CTile>& a, const std::vector<CTile>& bInv,
                                ComparisonType type, bool isSigned);

  /// An approximation of 1 / c for values in (0, 2): (2 - c)(1 + t^2)(1 + t^4)... with
  /// t = 1 - c, one factor per iteration; 2 - c for iterations <= 0.
  /// @throws as the ciphertext operations do.
  CTile inverse(const CTile& c, int iterations);

private:
  const HeContext& he;

  void validateBitVectors(const std::vector<CTile>& a, const std::vector<CTile>& b,
                          const char* operation) const;
  void validateRange(const std::vector<CTile>& a, int first, int last,
                     const char* operation) const;
};

} // namespace norvanta
