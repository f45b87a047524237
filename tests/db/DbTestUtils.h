#pragma once

// Small clear-value simulators, bit vectors and CSV tables shared by the table tests.

#include "norvanta/db/Table.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/mockup/MockupContext.h"

#include "math/HeTestContext.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace norvanta::testutil {

// A clear-value simulator of `slots` slots, deep enough for the filtered queries of
// 16-bit columns.
inline std::unique_ptr<MockupContext> dbContext(int slots, int depth = 10)
{
  auto he = std::make_unique<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

inline CTile encryptSlots(const HeContext& he, const std::vector<double>& values)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, values);
  return c;
}

inline std::vector<double> decryptSlots(const CTile& c)
{
  return Encoder(c.getHeContext()).decryptDecodeDouble(c);
}

// The bit vector of n bits whose slot s holds numbers[s] (its low n bits), each bit
// complemented when `complemented`.
inline std::vector<CTile> bitVector(const HeContext& he, const std::vector<int>& numbers, int n,
                                    bool complemented = false)
{
  std::vector<CTile> res;
  for (int k = 0; k < n; ++k) {
    std::vector<double> slots;
    for (int x : numbers) {
      const int bit = (static_cast<unsigned>(x) >> k) & 1u;
      slots.push_back(complemented ? 1 - bit : bit);
    }
    res.push_back(encryptSlots(he, slots));
  }
  return res;
}

inline std::unique_ptr<Table> tableFromCsv(const HeContext& he, const std::string& csv,
                                           bool oneSlotRes = false, bool inverse = true)
{
  std::istringstream in(csv);
  return std::make_unique<Table>(he, in, oneSlotRes, inverse);
}

// The message of the character string that f throws, or "<no throw>".
template <typename F>
std::string thrownString(F&& f)
{
  try {
    f();
  } catch (const char* s) {
    return s;
  }
  return "<no throw>";
}

} // namespace norvanta::testutil
