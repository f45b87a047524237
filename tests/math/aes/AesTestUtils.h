#pragma once

// Small simulator contexts and helpers for the transciphering tests.

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/aes/impl/AesElement.h"

#include <omp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norvanta::testutil {

// The simulator's operations are tiny: on a shared, loaded machine many OpenMP threads
// cost far more in hand-overs than they save, so these tests use two.
inline const bool aesTestThreadsLimited = [] {
  omp_set_num_threads(2);
  return true;
}();

inline std::vector<uint8_t> hexBytes(const std::string& hex)
{
  std::vector<uint8_t> res;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    res.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return res;
}

inline std::string toHex(const std::vector<uint8_t>& bytes)
{
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// A bootstrappable clear-value simulator: bootstrapping takes a tile from minBs to
// minBs + gap.
inline std::shared_ptr<HeContext> aesSimContext(int slots, int gap, int minBs = 3,
                                                bool automatic = true, int depth = 30)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = automatic;
  BootstrapConfig bs;
  bs.minChainIndexForBootstrapping = minBs;
  bs.targetChainIndex = minBs + gap;
  req.bootstrapConfig = bs;
  return HeContext::create("Mockup_Mockup", req);
}

// Decrypts the bits of an element back into its blocks (16 bytes each).
inline std::vector<std::vector<uint8_t>> decryptBlocks(const HeContext& he,
                                                       const std::vector<std::shared_ptr<CTile>>& bits,
                                                       size_t numBlocks, bool lsbFirst = true)
{
  Encoder enc(he);
  std::vector<std::vector<uint8_t>> blocks(numBlocks, std::vector<uint8_t>(bits.size() / 8, 0));
  for (size_t i = 0; i < bits.size(); ++i) {
    std::vector<double> v = enc.decryptDecodeDouble(*bits[i]);
    for (size_t s = 0; s < numBlocks; ++s)
      if (v[s] > 0.5)
        blocks[s][i / 8] |= static_cast<uint8_t>(1u << (lsbFirst ? i % 8 : 7 - i % 8));
  }
  return blocks;
}

} // namespace norvanta::testutil
