#pragma once

#include "er/Hash256.h"
#include "er/RecordLinkageConfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace norvanta {
namespace er {

/// Weighted MinHash with banding: a record's shingles become numBands band hashes,
/// so that records with similar shingle sets are likely to share a band hash. The
/// permutation coefficients come from the shared configuration, and every step is
/// fixed to the bit, so both parties get equal band hashes for equal shingles.
/// Not modified after construction; safe to call from several threads at once.
class MinHash
{
public:
  /// Keeps a reference to `config`, which must outlive this object.
  /// @throws std::runtime_error "RecordLinkageConfig is not fully initialized" if the
  ///         configuration is incomplete.
  explicit MinHash(const RecordLinkageConfig& config);

  /// The first four bytes of the SHA-256 digest of `str`, big-endian, read as a
  /// signed 32-bit number and widened with its sign to 64 bits.
  /// @throws std::runtime_error "Error calculating sha256" if the digest fails.
  uint64_t Sha256Hash32(const std::string& str) const;

  /// One MinHash value per permutation (numBands * sizeBands values); every value is
  /// 2^32 - 1 when there are no shingles. The first character of each shingle is
  /// its weight digit.
  /// @throws assert_error if the configuration's coefficient lists do not hold
  ///         numBands * sizeBands values; std::runtime_error if a digest fails.
  std::vector<uint64_t> genMinHashes(const std::vector<std::string>& shingles) const;

  /// One band hash per band: the SHA-256 digest of the band's MinHash values as
  /// little-endian 8-byte words.
  /// @throws as genMinHashes.
  std::vector<Hash256> genBandHashes(const std::vector<std::string>& shingles) const;

  /// Prints the MinHash values to standard output.
  void printAllMinHashes(const std::vector<uint64_t>& minHashes) const;

  /// Prints the band hashes to standard output.
  void printAllBandHashes(const std::vector<Hash256>& bandHashes) const;

private:
  const RecordLinkageConfig& config;
  int verbosity;
  const uint64_t prime = 0x1fffffffffffffffULL;
  const uint64_t maxHash = 0xffffffffULL;
};

} // namespace er
} // namespace norvanta
