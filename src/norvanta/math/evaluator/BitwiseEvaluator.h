#pragma once

#include "norvanta/hebase/CTile.h"
#include "norvanta/base/Verbosity.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;
class AbstractBitwiseEvaluator;

/// Integer and logical operations on bit-encoded ciphertext tiles: a thin facade over
/// the backend evaluator that the context provides, converting between tiles and the
/// backend's ciphertexts. No context of this library provides one, so construction
/// fails everywhere; callers test the trait supportsBitwiseOperations first.
/// compareBitArrays needs no backend: it compares integers held as arrays of 0/1 tiles
/// with ordinary tile arithmetic. Copies share the backend evaluator; the context must
/// outlive the facade.
class BitwiseEvaluator
{
public:
  /// @throws std::runtime_error "This HeContext cannot provide BitwiseEvaluator" from a
  ///         context without a backend evaluator; "Can't create BitwiseEvaluator with an
  ///         HeContext that does not support bitwise operations. Such a context included
  ///         in full norvanta version." when the trait is false.
  explicit BitwiseEvaluator(const HeContext& he);

  // Each forwards to the backend operation of the same name and wraps its new
  // ciphertext in a new tile of the context; the backend reports its own failures.
  CTile getMSB(const CTile& c) const;
  CTile getFlippedMSB(const CTile& c) const;
  CTile hamming(const CTile& c, int p1, int p2) const;
  CTile isEqual(const CTile& a, const CTile& b) const;
  CTile multiply(const CTile& a, const CTile& b, int p) const;
  CTile add(const CTile& a, const CTile& b, int p) const;
  CTile sub(const CTile& a, const CTile& b, int p) const;
  CTile multiplyBit(const CTile& a, const CTile& b) const;
  CTile bitwiseXor(const CTile& a, const CTile& b) const;
  CTile bitwiseXnor(const CTile& a, const CTile& b) const;
  CTile bitwiseOr(const CTile& a, const CTile& b) const;
  CTile max(const CTile& a, const CTile& b) const;
  CTile min(const CTile& a, const CTile& b) const;
  CTile isGreater(const CTile& a, const CTile& b) const;
  CTile isLess(const CTile& a, const CTile& b) const;
  CTile isGreaterEqual(const CTile& a, const CTile& b) const;
  CTile isLessEqual(const CTile& a, const CTile& b) const;

  void setIsSigned(CTile& c, bool isSigned) const;
  bool getIsSigned(const CTile& c) const;
  void setNumBits(CTile& c, int numBits) const;
  int getNumBits(const CTile& c) const;
  int getDefaultNumBits() const;
  double getScale(const CTile& c) const;
  void debugPrintWithBinary(const CTile& c, const std::string& title, Verbosity verbosity,
                            std::ostream& out) const;

  /// One tile per ciphertext of the backend's split, in its order.
  std::vector<CTile> split(const CTile& c) const;
  /// The backend's combine of the tiles' ciphertexts, in order.
  CTile combine(const std::vector<CTile>& bits, int p1, int p2, int p3) const;

  /// Slot by slot, isEqualOut = 1 where the integers of a and b are equal and isLessOut
  /// = 1 where a's is less, from arrays of 0/1 tiles with the least significant bit
  /// first; 3n - 2 products, depth 1 + ceil(log2 n).
  /// @throws std::runtime_error "Bit arrays need to be of the same size in this
  ///         comparison"; std::invalid_argument for empty arrays, a null tile or tiles of
  ///         different contexts. All before any tile operation; the outputs change only
  ///         on success.
  static void compareBitArrays(const std::vector<std::shared_ptr<CTile>>& a,
                               const std::vector<std::shared_ptr<CTile>>& b, CTile& isEqualOut,
                               CTile& isLessOut);

private:
  const HeContext& he;
  std::shared_ptr<AbstractBitwiseEvaluator> evaluator;

  CTile wrap(std::shared_ptr<AbstractCiphertext> c) const;
};

} // namespace norvanta
