#if defined(NORVANTA_HAVE_SEAL) || defined(NORVANTA_HAVE_LATTIGO)

// The evaluators under real encryption, on every real backend in the build:
// values within CKKS noise, and the levels consumed exactly as predicted.

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/evaluator/CTileReducer.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/evaluator/PlainPolyApprox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

using namespace norvanta;

namespace {

class FunctionEvaluatorBackendTest : public ::testing::TestWithParam<std::string>
{
protected:
  // One context per backend, shared by the tests: key generation dominates.
  static std::map<std::string, std::shared_ptr<HeContext>>& contexts()
  {
    static std::map<std::string, std::shared_ptr<HeContext>> map;
    return map;
  }

  std::shared_ptr<HeContext> he;
  std::unique_ptr<Encoder> enc;
  std::vector<double> xs;

  void SetUp() override
  {
    auto& ctx = contexts()[GetParam()];
    if (!ctx)
      ctx = HeContext::create(GetParam(), HeConfigRequirement::insecure(1024, 16, 40, 10));
    he = ctx;
    enc = std::make_unique<Encoder>(*he);
    for (int i = 0; i < he->slotCount(); ++i)
      xs.push_back(std::sin(0.37 * i));
  }

  CTile encrypt(const std::vector<double>& v) const
  {
    CTile c(*he);
    enc->encodeEncrypt(c, v);
    return c;
  }
};

} // namespace

TEST_P(FunctionEvaluatorBackendTest, FourSchemesMatchPlainEvaluationAndTheirPrediction)
{
  FunctionEvaluator fe(*he);
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> coef(-1, 1);
  const int top = he->getTopChainIndex();
  for (int degree : {1, 2, 3, 6, 8, 15, 21, 31, 63}) {
    std::vector<double> coefs(degree + 1);
    for (double& c : coefs)
      c = coef(gen);
    for (EvalType t : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY}) {
      CTile c = encrypt(xs);
      fe.polyEvalInPlace(c, coefs, t);
      EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(coefs, t), top - c.getChainIndex())
          << "degree " << degree << " type " << t;
      auto res = enc->decryptDecodeDouble(c);
      double worst = 0;
      for (size_t i = 0; i < xs.size(); ++i) {
        double expected = 0;
        for (int k = degree; k >= 0; --k)
          expected = expected * xs[i] + coefs[k];
        worst = std::max(worst, std::abs(expected - res[i]));
      }
      EXPECT_LT(worst, 1e-3) << "degree " << degree << " type " << t;
    }
  }
}

TEST_P(FunctionEvaluatorBackendTest, SignDegreeThreeAndLeveledProduct)
{
  FunctionEvaluator fe(*he);
  const int top = he->getTopChainIndex();
  CTile d3 = encrypt(xs);
  FunctionEvaluator::deg3PolyEvalInPlace(d3, {1, 2, 3, 4});
  EXPECT_EQ(top - 2, d3.getChainIndex());

  std::vector<double> vals(he->slotCount());
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = (i % 2 ? -1 : 1) * std::pow(2.0, -7.0 * (i % 64) / 63);
  CTile s = fe.sign(encrypt(vals), 3, 2, 1, false);
  EXPECT_EQ(top - 15, s.getChainIndex());
  auto res = enc->decryptDecodeDouble(s);
  for (size_t i = 0; i < vals.size(); ++i)
    EXPECT_NEAR(vals[i] > 0 ? 1 : -1, res[i], 1e-3) << vals[i];

  CTile product(*he);
  LeveledCTileReducer r(product, &CTile::multiply);
  for (int i = 0; i < 5; ++i)
    r.push(encrypt(std::vector<double>(he->slotCount(), 1.1)));
  r.flush();
  EXPECT_EQ(top - 3, product.getChainIndex());
  EXPECT_NEAR(std::pow(1.1, 5), enc->decryptDecodeDouble(product)[0], 1e-3);

  // A maximum under encryption.
  MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  mm.setSignParameters(3, 1);
  CTile mx(*he), ind(*he);
  std::vector<double> a(he->slotCount(), 0.25), b(he->slotCount(), -0.5);
  mm.max(mx, ind, encrypt(a), encrypt(b), 2, false);
  EXPECT_NEAR(0.25, enc->decryptDecodeDouble(mx)[0], 1e-2);
  EXPECT_NEAR(1, enc->decryptDecodeDouble(ind)[0], 1e-2);
}

// Deep compositions add ciphertexts that reach one chain index by different
// paths. Against the same composite on plain doubles, every backend's ReLU must
// be as close as SEAL's, whose scales are equal by construction.
TEST(FunctionEvaluatorBackends, ReluBySign15WithinTwiceSealsError)
{
  auto reluError = [](const std::string& backend) {
    auto he = HeContext::create(backend, HeConfigRequirement::insecure(1024, 16, 40, 10));
    const int n = he->slotCount();
    DoubleTensor plain({n});
    std::vector<double> xs(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      xs[static_cast<size_t>(i)] = plain.at(i) = 8 * std::sin(0.37 * i);
    PlainPolyApprox::reluBySign15(plain, 8);
    Encoder enc(*he);
    CTile c(*he);
    enc.encodeEncrypt(c, xs);
    FunctionEvaluator(*he).reluBySign15(c, 8);
    std::vector<double> got = enc.decryptDecodeDouble(c);
    double squares = 0;
    for (int i = 0; i < n; ++i) {
      const double d = got[static_cast<size_t>(i)] - plain.at(i);
      squares += d * d;
    }
    return std::sqrt(squares / n);
  };
  // The root-mean-square error over all slots: a scale mismatch moves every slot,
  // while the largest single error is the tail of the noise and varies fourfold
  // between draws. Twice SEAL's where it is built, and never below twice what SEAL
  // typically reaches (1.6e-6), so that one lucky SEAL draw does not hold the others
  // to a better draw than their own.
  double sealError = 1.6e-6;
#ifdef NORVANTA_HAVE_SEAL
  sealError = std::max(reluError("SEAL_CKKS"), sealError);
#endif
  const double bound = 2 * sealError;
  std::vector<std::string> others;
#ifdef NORVANTA_HAVE_LATTIGO
  others.push_back("Lattigo_CKKS");
#endif
#ifdef NORVANTA_HAVE_OPENFHE
  others.push_back("OpenFHE_CKKS");
#endif
  for (const std::string& backend : others)
    EXPECT_LT(reluError(backend), bound) << backend;
}

std::vector<std::string> realBackends()
{
  std::vector<std::string> names;
#ifdef NORVANTA_HAVE_SEAL
  names.push_back("SEAL_CKKS");
#endif
#ifdef NORVANTA_HAVE_LATTIGO
  names.push_back("Lattigo_CKKS");
#endif
  return names;
}

INSTANTIATE_TEST_SUITE_P(RealBackends, FunctionEvaluatorBackendTest,
                         ::testing::ValuesIn(realBackends()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.find('_'));
                         });

#endif
