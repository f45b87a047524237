#ifdef NORVANTA_HAVE_LATTIGO

// The encrypted walk of a small tree under real encryption: comparisons, scores and
// leaf outputs on lattigo, at the levels the evaluator predicts.

#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"
#include "norvanta/ai/decision_tree/DTreeLeaf.h"
#include "norvanta/ai/decision_tree/DTreeNode.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;

TEST(DTreeLattigoTest, ATreeSelectsItsLeavesUnderEncryption)
{
  auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(1024, 18, 40, 10));
  Encoder enc(*he);
  auto plain = [&](double v) {
    auto p = std::make_shared<PTile>(*he);
    enc.encode(*p, std::vector<double>(he->slotCount(), v));
    return p;
  };
  // root(x0 > 0.5) -> left leaf 0; right node(x1 > 0.3) -> leaves 1, 2.
  auto root = std::make_shared<DTreeNode>(*he, "x0", plain(0.5));
  root->createLeftChild(0, plain(4));
  auto right = root->createRightChild("x1", plain(0.3));
  right->createLeftChild(1, plain(-2));
  right->createRightChild(2, plain(7));

  const int n = he->slotCount();
  std::vector<double> x0(n), x1(n), expected(n);
  for (int i = 0; i < n; ++i) {
    // Values on a grid of 0.05 that never meets the thresholds.
    x0[i] = 0.025 + 0.05 * (i % 20);
    x1[i] = 0.025 + 0.05 * ((i / 20) % 20);
    expected[i] = !(x0[i] > 0.5) ? 4 : (x1[i] > 0.3 ? 7 : -2);
  }
  std::map<std::string, CTile> vars = {{"x0", CTile(*he)}, {"x1", CTile(*he)}};
  enc.encodeEncrypt(vars.at("x0"), x0);
  enc.encodeEncrypt(vars.at("x1"), x1);

  auto ev = std::make_shared<DTreeDefaultEvaluator>(*he, 1.0, 3, 2);
  const int top = he->getTopChainIndex();
  for (const auto& node : {root, right}) {
    node->setComparisonResult(ev->compare(vars.at(node->getVarName()), *node->getThreshold()));
    EXPECT_EQ(top - 15, node->getComparisonResult().getChainIndex());
  }
  auto scores = root->classify(vars, CTile(*he), false, ev);
  auto leaves = root->getAllLeaves();
  CTile sum(*he);
  for (const auto& [index, score] : scores) {
    const auto& leaf = leaves.at(index);
    CTile out = ev->computeLeafOutput(score, *leaf->getValue(), leaf->getDepth());
    // Depth 1: the tile alone; depth 2: the tile and the coefficient 1/2.
    EXPECT_EQ(top - 15 - leaf->getDepth(), out.getChainIndex()) << index;
    if (sum.isEmpty())
      sum = out;
    else
      sum.add(out);
  }
  const std::vector<double> got = enc.decryptDecodeDouble(sum);
  double worst = 0;
  for (int i = 0; i < n; ++i)
    worst = std::max(worst, std::abs(got[i] - expected[i]));
  EXPECT_LT(worst, 1e-3);
}

#endif
