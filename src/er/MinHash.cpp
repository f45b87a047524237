/*
 * Turns a record's shingles into weighted MinHash values, and these into one SHA-256 digest per
 * band, so that records agreeing on a whole band get equal digests. genBandHashes is the outer
 * step and calls genMinHashes, which hashes each shingle once and then applies one linear function
 * per permutation. The coefficients and the band layout come from the configuration. Digests of
 * two parties are comparable only if these and the arithmetic match exactly.
 */
#include "er/MinHash.h"

#include "er/impl/Sha256.h"
#include "norvanta/base/AlwaysAssert.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace norvanta {
namespace er {

MinHash::MinHash(const RecordLinkageConfig& config)
    : config(config), verbosity(config.getVerbosity())
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
}

// Takes the first four digest bytes as a big-endian signed 32-bit number and widens it with its
// sign: bytes 80 00 00 00 become 0xFFFFFFFF80000000. The upper bits enter the permutation product,
// so dropping the sign extension would change the results.
uint64_t MinHash::Sha256Hash32(const std::string& str) const
{
  uint8_t digest[32];
  impl::sha256(str.data(), str.size(), digest);
  const uint32_t word = uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 |
                        uint32_t(digest[2]) << 8 | uint32_t(digest[3]);
  const auto res = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(word)));
  if (verbosity == VERBOSITY_EXTRA_DETAILED)
    std::cout << "MinHash::Sha1Hash32" << std::endl << str << " -> " << res << std::endl;
  return res;
}

std::vector<uint64_t> MinHash::genMinHashes(const std::vector<std::string>& shingles) const
{
  const size_t numShingles = shingles.size();
  std::vector<uint64_t> hashes(numShingles);
  std::vector<int> weights(numShingles);
  for (size_t k = 0; k < numShingles; ++k) {
    // The first character of a shingle is its weight as a digit, so '3' gives 3. It is also part
    // of the hashed text, so the same characters under another weight hash differently.
    weights[k] = static_cast<int>(shingles[k][0]) - '0';
    hashes[k] = Sha256Hash32(shingles[k]);
  }

  const size_t numOfPermutations =
      static_cast<size_t>(config.getNumBands()) * static_cast<size_t>(config.getSizeBands());
  always_assert(config.minHashA.size() == numOfPermutations &&
                config.minHashB.size() == numOfPermutations);
  const std::vector<uint64_t>& coefA = config.getMinHashA();
  const std::vector<uint64_t>& coefB = config.getMinHashB();

  const float maxHashF = static_cast<float>(maxHash);
  std::vector<uint64_t> res(numOfPermutations);
  for (size_t i = 0; i < numOfPermutations; ++i) {
    const uint64_t a = coefA[i];
    const uint64_t b = coefB[i];
    // Without shingles the minimum stays at maxHash in every position, so all empty inputs share
    // the same band hashes.
    uint64_t minimum = maxHash;
    for (size_t k = 0; k < numShingles; ++k) {
      // The product and sum wrap modulo 2^64 before the remainder is taken; wider arithmetic would
      // give other values. The mask keeps v at or below maxHash.
      const uint64_t v = ((hashes[k] * a + b) % prime) & maxHash;
      const int w = weights[k];
      uint64_t candidate;
      if (w == 1) {
        candidate = v;
      } else if (w == 2) {
        // This is maxHash * (1 - sqrt(1 - v / maxHash)), the general formula below for w = 2. If
        // maxHash were 100, v = 36 would give x = 6400, a root of 80 and a candidate of 20. The
        // smaller value makes a heavier shingle win the minimum more often.
        const uint64_t x = maxHash * (maxHash - v);
        candidate = static_cast<uint64_t>(static_cast<double>(maxHash) -
                                          std::sqrt(static_cast<double>(x)));
      } else {
        // The precision of each step (single or double) is part of the result that
        // both parties must agree on.
        const float r = static_cast<float>(v) / maxHashF;
        // The candidate is maxHash * (1 - (1 - v / maxHash)^(1 / w)), distributed like the least
        // of w independent hashes. For w = 3 and v at 7/8 of maxHash, t is 0.125, its cube root
        // about 0.5, and the candidate about half of maxHash.
        const float t = 1.0f - r;
        const double e = std::pow(static_cast<double>(t), 1.0 / w);
        const float u = static_cast<float>(1.0 - e);
        const float c = maxHashF * u;
        // A weight outside 1..9 (a shingle not written by the preprocessor) can
        // give a value that no unsigned integer holds; it never wins the minimum.
        candidate = (c >= 0.0f && c <= maxHashF) ? static_cast<uint64_t>(c) : maxHash;
      }
      if (candidate < minimum)
        minimum = candidate;
    }
    res[i] = minimum;
  }
  if (verbosity == VERBOSITY_EXTRA_DETAILED)
    printAllMinHashes(res);
  return res;
}

std::vector<Hash256> MinHash::genBandHashes(const std::vector<std::string>& shingles) const
{
  const std::vector<uint64_t> values = genMinHashes(shingles);
  const int numBands = config.getNumBands();
  const int sizeBands = config.getSizeBands();
  std::vector<Hash256> res(numBands);
  std::vector<uint8_t> buffer(static_cast<size_t>(sizeBands) * 8);
  for (int j = 0; j < numBands; ++j) {
    for (int p = 0; p < sizeBands; ++p) {
      // Band j owns a run of sizeBands consecutive values: with bands of 4, band 2 at p = 1 reads
      // index 9.
      const uint64_t value = values[static_cast<size_t>(j) * sizeBands + p];
      // Bytes are laid out lowest first by shifting, so the digest does not depend on the
      // machine's byte order. The buffer is overwritten in full for each band.
      for (int byte = 0; byte < 8; ++byte)
        buffer[static_cast<size_t>(p) * 8 + byte] = static_cast<uint8_t>(value >> (8 * byte));
    }
    impl::sha256(buffer.data(), buffer.size(), res[j].data);
  }
  if (verbosity == VERBOSITY_EXTRA_DETAILED)
    printAllBandHashes(res);
  return res;
}

void MinHash::printAllMinHashes(const std::vector<uint64_t>& minHashes) const
{
  std::cout << "minHashes = " << std::endl << "{";
  for (size_t i = 0; i < minHashes.size(); ++i)
    std::cout << (i == 0 ? "" : ", ") << minHashes[i];
  std::cout << "}" << std::endl;
}

void MinHash::printAllBandHashes(const std::vector<Hash256>& bandHashes) const
{
  // The quotes around the list are printed here and in the closing line, the inner ones by the
  // separator, so an empty list prints as {''}.
  std::cout << "bandHashes = " << std::endl << "{'";
  for (size_t i = 0; i < bandHashes.size(); ++i)
    std::cout << (i == 0 ? "" : "','") << bandHashes[i].toHex();
  std::cout << "'}" << std::endl;
}

} // namespace er
} // namespace norvanta
