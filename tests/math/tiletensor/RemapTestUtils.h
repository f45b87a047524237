/*
 * Helpers that decrypt a ciphertext tile tensor, either as one tensor of values or tile by tile,
 * and compare the result with expected numbers. Each decrypting helper builds its encoder from the
 * context of the tensor it is given, so callers need not pass one.
 */
#pragma once

// Helpers shared by the layout-operation tests.

#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PermutationUtils.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace norvanta::testutil {

inline DoubleTensor decrypted(const CTileTensor& c)
{
  return TTEncoder(c.getHeContext()).decryptDecodeDouble(c);
}

// The element at coordinates (storage order: first dimension fastest).
inline double valueAt(const DoubleTensor& t, const std::vector<int>& cords)
{
  // The true selects first dimension fastest: in a 3x5 tensor, coordinates {1, 2} give 1 + 2 * 3 =
  // 7.
  return t.at(PermutationUtils::cordsToFlat(t.getShape(), cords, true));
}

// An empty result means that nothing was thrown.
inline std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The shape is taken by value, so the caller's own stays incomplete.
inline TTShape completed(TTShape s, const std::vector<int>& sizes)
{
  s.setOriginalSizes(sizes);
  return s;
}

// The decrypted slots of every tile, in flat tile order.
inline std::vector<std::vector<double>> tilesOf(const CTileTensor& t)
{
  Encoder enc(t.getHeContext());
  std::vector<std::vector<double>> res;
  for (int i = 0; i < t.getNumUsedTiles(); ++i)
    res.push_back(enc.decryptDecodeDouble(t.getTileByFlatIndex(i)));
  return res;
}

// Expected values may cover only the first slots; the rest go unchecked.
inline void expectNearSlots(const std::vector<double>& expected, const std::vector<double>& actual,
                            double eps)
{
  ASSERT_LE(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(expected[i], actual[i], eps) << "at slot " << i;
}

} // namespace norvanta::testutil
