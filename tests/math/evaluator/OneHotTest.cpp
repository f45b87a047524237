/*
 * Checks FunctionEvaluator in a simulated context against the same arithmetic on plain doubles.
 * One test asks for an indicator per listed value and compares it with the matching Lagrange basis
 * polynomial, the other multiplies growing lists of tile tensors. Both also check the chain index
 * spent, because a correct value that costs too much depth would break callers with a tight
 * budget.
 */
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "math/HeTestContext.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;

TEST(OneHotTest, IndicatorsOfListedValues)
{
  testutil::SimContext sim(8, 20);
  FunctionEvaluator fe(*sim.he);
  struct Case
  {
    std::vector<double> values;
    std::vector<double> slots;
  };
  const std::vector<Case> cases = {
      {{0, 1}, {0, 1, 1, 0, 0.5, 1, 0, 1}}, // 1 - x and x, also between the values
      {{1, 2, 3}, {1, 2, 3, 3, 2, 1, 2, 3}},
      {{-1, 0.5, 2, 4, 7}, {7, 4, 2, 0.5, -1, 2, 7, -1}},
      {{5}, {5, 5, 5, 5, 5, 5, 5, 5}},
  };
  for (const Case& c : cases) {
    const CTile src = sim.encrypt(c.slots);
    std::vector<CTile> res;
    fe.oneHot(res, src, c.values);
    ASSERT_EQ(res.size(), c.values.size());
    const int n = static_cast<int>(c.values.size());
    // A single value needs no multiplication, so no level may be spent. Five values may use at
    // most ceil(log2(5)) + 1 = 4.
    const int levels = n == 1 ? 0 : static_cast<int>(std::ceil(std::log2(n))) + 1;
    for (int i = 0; i < n; ++i) {
      std::vector<double> expected;
      for (double x : c.slots) {
        // Lagrange basis polynomial of value i: 1 at that value and 0 at the other listed ones.
        // For {0, 1} and x = 0.5 the first indicator is (0.5 - 1) / (0 - 1) = 0.5.
        double l = 1;
        for (int k = 0; k < n; ++k)
          if (k != i)
            l *= (x - c.values[k]) / (c.values[i] - c.values[k]);
        expected.push_back(l);
      }
      testutil::expectNear(expected, sim.decrypt(res[i]), 1e-9, "indicator " + std::to_string(i));
      EXPECT_LE(src.getChainIndex() - res[i].getChainIndex(), levels) << i;
    }
  }

  // Starts with two tiles so that an empty value list has to clear old results.
  std::vector<CTile> res(2, sim.encrypt({1}));
  fe.oneHot(res, sim.encrypt({1}), {});
  EXPECT_TRUE(res.empty());
  // The repeated 1 would give a zero denominator. The refusal must leave the old tile of 3 in
  // place.
  res.assign(1, sim.encrypt({3}));
  EXPECT_THROW(fe.oneHot(res, sim.encrypt({1}), {1, 2, 1}), std::invalid_argument);
  ASSERT_EQ(res.size(), 1u);
  testutil::expectNear({3}, sim.decrypt(res[0]), 1e-12);
}

TEST(OneHotTest, MultiplyManyProductTree)
{
  testutil::SimContext sim(8, 20);
  TTEncoder enc(*sim.he);
  std::vector<CTileTensor> factors;
  const std::vector<double> base = {2, 3, 0.5, 1.5, 1.25};
  for (double v : base) {
    CTileTensor t(*sim.he);
    DoubleTensor d({2});
    d.setVal(v);
    enc.encodeEncrypt(t, TTShape({8}), d);
    factors.push_back(t);
  }
  const int ci = factors[0].getChainIndex();
  for (int count = 1; count <= 5; ++count) {
    std::vector<CTileTensor> some(factors.begin(), factors.begin() + count);
    CTileTensor prod = FunctionEvaluator::multiplyMany(some);
    double expected = 1;
    for (int i = 0; i < count; ++i)
      expected *= base[i];
    DoubleTensor got = enc.decryptDecodeDouble(prod);
    EXPECT_NEAR(got.at(0), expected, 1e-9) << count;
    // Counts 1 to 5 must cost 0, 1, 2, 2 and 3 levels; a plain chain of products would cost 4 for
    // five factors.
    EXPECT_EQ(ci - prod.getChainIndex(), static_cast<int>(std::ceil(std::log2(count)))) << count;
  }
  EXPECT_THROW(FunctionEvaluator::multiplyMany(std::vector<CTileTensor>{}), std::invalid_argument);
  CTileTensor out(*sim.he);
  EXPECT_THROW(FunctionEvaluator::multiplyMany(out, factors, 2, 2), std::invalid_argument);
  EXPECT_THROW(FunctionEvaluator::multiplyMany(out, factors, 0, 6), std::invalid_argument);
}
