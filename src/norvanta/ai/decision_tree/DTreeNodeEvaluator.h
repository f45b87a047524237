#pragma once

#include "norvanta/hebase/CTile.h"

#include <iosfwd>

namespace norvanta {

class Tile;

/// The arithmetic of encrypted tree evaluation. Encrypted trees never branch: every
/// inner node compares its encrypted feature with its threshold, the comparison
/// results and their complements add up along each path to a score per leaf that is
/// 0 only for the leaf the sample reaches, and each leaf turns its score into its
/// value or 0. Implementations hold no mutable state, so the const operations may be
/// called from several threads at once.
class DTreeNodeEvaluator
{
public:
  virtual ~DTreeNodeEvaluator();

  /// A new tile holding about 1 where x exceeds the threshold and about 0 where it is
  /// below.
  virtual CTile compare(const CTile& x, const Tile& threshold) const = 0;

  /// A new tile holding 1 - c.
  virtual CTile negateCompRes(const CTile& c) const = 0;

  /// Adds c into score.
  virtual void addScore(CTile& score, const CTile& c) const = 0;

  /// A new tile equal to leafValue where score is 0 and 0 where score is any integer
  /// from 1 to depth.
  virtual CTile computeLeafOutput(const CTile& score, const Tile& leafValue,
                                  int depth) const = 0;

  /// Writes the evaluator's parameters (no header, no type tag).
  virtual void save(std::ostream& out) const = 0;

  /// Reads the parameters written by save.
  virtual void load(std::istream& in) = 0;
};

} // namespace norvanta
