/*
 * Gives evaluator tests a context and encoder that belong together, so plain doubles can be
 * encrypted, worked on, decrypted and compared slot by slot with a tolerance.
 */
#pragma once

// A small clear-value simulator context and helpers for the evaluator tests.

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace norvanta::testutil {

struct SimContext
{
  // Declared before enc because enc is built from *he; in the opposite order the pointer would be
  // read before it is set.
  std::shared_ptr<HeContext> he;
  std::unique_ptr<Encoder> enc;

  explicit SimContext(int slots = 8, int depth = 30)
      : he(HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, depth, 40, 10))),
        enc(std::make_unique<Encoder>(*he))
  {}

  // `vals` repeated over the slots.
  CTile encrypt(const std::vector<double>& vals, int chainIndex = -1) const
  {
    std::vector<double> full(he->slotCount());
    // vals must not be empty, since the index is taken modulo its size; {1, 2} over 8 slots
    // becomes 1, 2, 1, 2 and so on.
    for (size_t i = 0; i < full.size(); ++i)
      full[i] = vals[i % vals.size()];
    CTile c(*he);
    enc->encodeEncrypt(c, full, chainIndex);
    return c;
  }

  std::vector<double> decrypt(const CTile& c, size_t n = 0) const
  {
    auto v = enc->decryptDecodeDouble(c);
    // Zero means every slot, and an n above the slot count is not padded.
    if (n > 0 && n < v.size())
      v.resize(n);
    return v;
  }
};

// Checks every value of `actual` against `expected` within `eps` (absolute).
inline void expectNear(const std::vector<double>& expected, const std::vector<double>& actual,
                       double eps, const std::string& what = "")
{
  ASSERT_LE(expected.size(), actual.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(expected[i], actual[i], eps) << what << " at slot " << i;
}

} // namespace norvanta::testutil
