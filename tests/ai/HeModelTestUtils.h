#pragma once

// The model tests' way to run the test model: a simulator for its profile, its
// predictions of the test samples, and their comparison.

#include "ai/TestLinear.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace norvanta::testutil {

// A clear-value simulator with the profile's requirement.
inline std::shared_ptr<HeContext> contextFor(const HeProfile& p)
{
  return HeContext::create("Mockup_Mockup", p.getHeConfigRequirement());
}

// The model's predictions of `rows` of linearSamples, encrypted and decrypted.
inline std::vector<double> predictSamples(const HeModel& model, int rows)
{
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(model.getHeContext());
  EncryptedData out(model.getHeContext());
  encoder.encodeEncrypt(in, {linearSamples(rows)});
  model.predict(out, in);
  const auto y = encoder.decryptDecodeOutput(out);
  std::vector<double> res;
  for (int r = 0; r < y->size(); ++r)
    res.push_back(y->at(r));
  return res;
}

// Two predictions agree to 1e-6, value by value.
inline void expectNear(const std::vector<double>& a, const std::vector<double>& b)
{
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_NEAR(a[i], b[i], 1e-6) << i;
}

} // namespace norvanta::testutil
