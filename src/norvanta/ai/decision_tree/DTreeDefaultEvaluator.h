#pragma once

#include "norvanta/ai/decision_tree/DTreeNodeEvaluator.h"

#include <cstdint>
#include <iosfwd>

namespace norvanta {

class HeContext;

/// The node evaluator of the encrypted trees: it compares by the function
/// evaluator's sign-based comparison and selects leaves by the Lagrange basis
/// polynomial of the point 0 over the possible path scores 0, 1, ..., depth.
///
/// The comparison is accurate down to a gap between the two compared values that
/// depends on gRep (each giant step resolves a smaller gap) and ends in a ripple
/// around 0 and 1 that depends on fRep; each step costs 3 levels. With maxDiff 1.0,
/// gRep 3 resolves a gap of 0.01 (0.80 instead of 1 at 2/600), gRep 4 a gap of 2/600;
/// fRep 1 leaves the result within 6.3e-3 of 0 or 1, fRep 2 within 5e-8.
///
/// Every operation refuses a tile of another context than the evaluator's with
/// std::invalid_argument before it computes anything. The evaluator has no mutable
/// state besides its parameters, which only load changes.
class DTreeDefaultEvaluator : public DTreeNodeEvaluator
{
public:
  /// Stores the parameters; the context must outlive the evaluator. They are checked
  /// where they are used: compare refuses what the function evaluator refuses.
  /// @param maxDiff upper bound on the absolute difference of two compared values.
  /// @param gRep repetitions of the giant-step sign polynomial.
  /// @param fRep repetitions of the baby-step sign polynomial.
  DTreeDefaultEvaluator(const HeContext& he, double maxDiff, int gRep, int fRep);
  ~DTreeDefaultEvaluator() override;

  /// FunctionEvaluator::compare(x, threshold, gRep, fRep, maxDiff): about 1 where
  /// x > threshold, about 0 where x < threshold, 0.5 where they are equal.
  /// @throws std::invalid_argument for a tile of another context, negative counts, both
  ///         counts 0, or maxDiff not finite and positive; or as the tile operations.
  CTile compare(const CTile& x, const Tile& threshold) const override;

  /// 1 - c, by a negation and an integer addition (no level).
  /// @throws std::invalid_argument for a tile of another context or an empty tile.
  CTile negateCompRes(const CTile& c) const override;

  /// score += c.
  /// @throws std::invalid_argument for a tile of another context; as CTile::add.
  void addScore(CTile& score, const CTile& c) const override;

  /// For depth 0 the leaf value encrypted (a ciphertext is copied), with no
  /// multiplication; otherwise leafValue * prod_{i=1..depth} (score - i) / (-i), at
  /// ceil(log2 n) levels, n = depth + 1, plus 1 when the coefficient (-1)^depth /
  /// depth! is not -1.
  /// @throws std::invalid_argument for a negative depth or a tile of another context;
  ///         as the tile operations (for instance when the levels run out).
  CTile computeLeafOutput(const CTile& score, const Tile& leafValue, int depth) const override;

  /// coefficient * (x - first) * (x - first - 1) * ... * (x - last), times t when
  /// multiplyByTile is set, multiplied as a balanced tree: the tile and a coefficient
  /// that is not 1 count as factors, a coefficient of -1 is a negation.
  /// @throws std::invalid_argument when first > last, for a tile of another context,
  ///         or a coefficient that is not finite; as the tile operations.
  CTile sequenceOfMuls(const CTile& x, int first, int last, const Tile& t, bool multiplyByTile,
                       double coefficient) const;

  /// Writes maxDiff (8-byte double), gRep and fRep (int32 each): 16 bytes.
  /// @throws std::runtime_error when the stream fails.
  void save(std::ostream& out) const override;

  /// Reads the form written by save; the context stays as constructed. A refused
  /// stream leaves the evaluator as it was.
  /// @throws std::runtime_error on a short read, a negative count, both counts 0, or
  ///         maxDiff not finite and positive.
  void load(std::istream& in) override;

  double getMaxDiff() const { return maxDiff; }
  int getGRep() const { return gRep; }
  int getFRep() const { return fRep; }
  const HeContext& getHeContext() const { return he; }

private:
  const HeContext& he;
  double maxDiff;
  int32_t gRep;
  int32_t fRep;

  void checkContext(const Tile& t, const char* operation) const;
  CTile sequenceOfMulsChecked(const CTile& x, int first, int last, const Tile& t,
                              bool multiplyByTile, double coefficient) const;
};

} // namespace norvanta
