#pragma once

// A node evaluator for the tree tests: it counts its comparisons, can be told to
// fail, and otherwise computes as the default evaluator.

#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"

#include <atomic>
#include <stdexcept>

namespace norvanta::testutil {

class CountingEvaluator : public DTreeDefaultEvaluator
{
public:
  explicit CountingEvaluator(const HeContext& he) : DTreeDefaultEvaluator(he, 1.0, 4, 2) {}

  CTile compare(const CTile& x, const Tile& threshold) const override
  {
    ++comparisons;
    if (fail)
      throw std::runtime_error("comparison failed");
    // The difference is enough to tell which threshold was used.
    CTile res(x);
    res.subTile(threshold);
    return res;
  }

  mutable std::atomic<int> comparisons{0};
  std::atomic<bool> fail{false};
};

} // namespace norvanta::testutil
