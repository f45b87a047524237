/*
 * Checks when polynomial, sign and inverse evaluation bootstrap a tile that has too few chain
 * indexes left, using a simulator context that allows bootstrapping. The fixture encrypts eight
 * fixed values at a chosen chain index, and the tests place that index just above the minimum for
 * bootstrapping. General polynomials are expected to wait for the automatic setting, which a test
 * turns on midway, while the degree-three step is expected to bootstrap without it.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"

#include "math/HeTestContext.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;

// Bootstrapping decisions on a bootstrappable simulator.

namespace {

class FunctionEvaluatorBootstrapTest : public ::testing::Test
{
protected:
  // Declared before the encoder and evaluator built from it, so it is destroyed after them.
  std::shared_ptr<HeContext> he;
  std::unique_ptr<Encoder> enc;
  std::unique_ptr<FunctionEvaluator> fe;
  const std::vector<double> xs{0.5, -0.25, 0.75, -1, 0.1, 0.2, -0.6, 0.9};
  // Degree 8, with zeros at degrees 6 and 7.
  const std::vector<double> deep{0.5, 0.3, -0.2, 0.1, 0.05, 0.25, 0, 0, 0.5};

  void SetUp() override
  {
    HeConfigRequirement req = HeConfigRequirement::insecure(8, 14, 40, 10);
    req.bootstrappable = true;
    req.bootstrapConfig = BootstrapConfig();
    he = HeContext::create("Mockup_Mockup", req);
    enc = std::make_unique<Encoder>(*he);
    fe = std::make_unique<FunctionEvaluator>(*he);
  }

  CTile encrypt(int chainIndex) const
  {
    CTile c(*he);
    enc->encodeEncrypt(c, xs, chainIndex);
    return c;
  }

  double polyAt(const std::vector<double>& p, double x) const
  {
    double r = 0;
    for (auto it = p.rbegin(); it != p.rend(); ++it)
      r = r * x + *it;
    return r;
  }
};

} // namespace

TEST_F(FunctionEvaluatorBootstrapTest, PolynomialsBootstrapOnlyWhenAutomaticAndShort)
{
  const int minBs = he->getMinChainIndexForBootstrapping();
  const int low = minBs + 2;
  // Guards the premise: starting at low, the shallowest scheme would end below minBs. With low =
  // minBs + 2 this means a depth of at least 3.
  ASSERT_LT(low, FunctionEvaluator::getPolyEvalMulDepth(deep, MIN_DEPTH) + minBs);
  for (EvalType t : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY})
    EXPECT_FALSE(fe->polyEvalNeedBs(encrypt(low), deep, t)) << t;

  he->setAutomaticBootstrapping(true);
  for (EvalType t : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY}) {
    CTile c = encrypt(low);
    EXPECT_TRUE(fe->polyEvalNeedBs(c, deep, t)) << t;
    // A tile with enough levels needs none.
    EXPECT_FALSE(fe->polyEvalNeedBs(encrypt(-1), deep, t)) << t;

    CTile res(*he);
    fe->polyEval(res, c, deep, t);
    // The source keeps its low index even though the evaluation had to bootstrap, so the raised
    // tile is a different one.
    EXPECT_EQ(low, c.getChainIndex()) << t;
    auto v = enc->decryptDecodeDouble(res);
    for (size_t i = 0; i < xs.size(); ++i)
      EXPECT_NEAR(polyAt(deep, xs[i]), v[i], 1e-9) << t;
  }
}

TEST_F(FunctionEvaluatorBootstrapTest, FixedDepthStepsBootstrapAhead)
{
  const int minBs = he->getMinChainIndexForBootstrapping();
  // Bootstrappable without automatic bootstrapping: the fixed-depth steps still
  // bootstrap ahead.
  CTile c = encrypt(minBs + 1);
  FunctionEvaluator::deg3PolyEvalInPlace(c, {1, 2, 3, 4});
  // The cubic costs two indexes and the tile had one above the minimum, so the count starts from
  // the index bootstrapping restores.
  EXPECT_EQ(he->getChainIndexAfterBootstrapping() - 2, c.getChainIndex());

  he->setAutomaticBootstrapping(true);
  CTile s = encrypt(minBs + 2);
  fe->signInPlace(s, 2, 1, 1, false);
  auto v = enc->decryptDecodeDouble(s);
  // The margin is wide because the sign is itself an approximation, unlike the polynomials above,
  // which are held to 1e-9.
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(std::copysign(1.0, xs[i]), v[i], 0.05) << xs[i];

  CTile in(*he);
  enc->encodeEncrypt(in, std::vector<double>(8, 1.5), minBs + 3);
  fe->inversePositive(in, 1, 2, 8);
  EXPECT_NEAR(1 / 1.5, enc->decryptDecodeDouble(in)[0], 1e-3);
}
