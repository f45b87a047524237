#pragma once

#include "er/Hash256.h"
#include "er/RecordLinkageConfig.h"
#include "er/SerializedPoint.h"

#include <string>
#include <vector>

// OpenSSL's types, declared here so that this header needs no OpenSSL header.
typedef struct ec_point_st EC_POINT;
typedef struct bignum_st BIGNUM;
typedef struct bignum_ctx BN_CTX;

namespace norvanta {
namespace er {

/// One party's secret scalar on P-256 and the commutative encryption of hashes with
/// it: side A maps a hash h to the point (h * k) G under this party's secret k;
/// side B multiplies the other party's point by k. Both orders give the same doubly
/// encrypted point, so the parties compare such points without learning each
/// other's values.
///
/// The secret is drawn afresh by every construction and is never saved, printed or
/// exported. All operations but construction are const and may run concurrently
/// from OpenMP threads: each uses a big-number scratch context of its own thread.
class Encryptor
{
public:
  /// Draws a fresh secret in [1, n - 1], n the group order, from OpenSSL's private
  /// random generator.
  /// @throws std::runtime_error "RecordLinkageConfig is not fully initialized" if the
  ///         configuration is incomplete, or if OpenSSL fails.
  explicit Encryptor(const RecordLinkageConfig& config);

  ~Encryptor();

  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  /// The SHA-256 digest of the bytes of `str`.
  /// @throws std::runtime_error "Error calculating sha256" if the digest fails.
  Hash256 sha256(const std::string& str) const;

  /// The hash read as an unsigned big-endian integer; the caller frees the result
  /// with BN_free.
  /// @throws std::runtime_error if OpenSSL fails.
  BIGNUM* hashToBignum(const Hash256& hash) const;

  /// A new point (h * k mod n) G for hash value h and secret k; the caller frees it
  /// with EC_POINT_free.
  /// @throws std::runtime_error if OpenSSL fails, or if h * k is a multiple of the
  ///         group order (the point at infinity has no text form).
  EC_POINT* encryptHashSideA(const Hash256& hash) const;

  /// Multiplies `point` by the secret, in place.
  /// @throws std::invalid_argument if the point is null, at infinity or not on the
  ///         curve; std::runtime_error if OpenSSL fails. The point is then unchanged.
  void encryptPointSideB(EC_POINT* point) const;

  /// Writes the 130-character text of `point`: the hybrid octet encoding, each octet
  /// as two uppercase hexadecimal digits.
  /// @throws std::invalid_argument for the point at infinity; std::runtime_error if
  ///         OpenSSL fails.
  void serializePoint(SerializedPoint& out, const EC_POINT* point) const;

  /// Sets `point` from a 130-character text. The text comes from the other party,
  /// so it is refused unless it holds exactly 130 hexadecimal digits that decode to
  /// a point on the curve other than the point at infinity.
  /// @throws std::invalid_argument if the text is refused; the point is then
  ///         unchanged.
  void deserializePoint(EC_POINT* point, const SerializedPoint& in) const;

  /// A new point on the configuration's group; the caller frees it with
  /// EC_POINT_free.
  /// @throws std::runtime_error if OpenSSL fails.
  EC_POINT* newPoint() const;

  /// Frees a point made by newPoint or encryptHashSideA (EC_POINT_free).
  static void freePoint(EC_POINT* point);

  /// Side A of the hash, as text: encryptHashSideA followed by serializePoint.
  /// @throws as those two operations.
  SerializedPoint encryptHashToPoint(const Hash256& hash) const;

  /// Side B of the other party's point text: deserializePoint, encryptPointSideB and
  /// serializePoint.
  /// @throws std::invalid_argument if the text is refused by deserializePoint;
  ///         std::runtime_error if OpenSSL fails.
  SerializedPoint applyKeyToPoint(const SerializedPoint& in) const;

  const RecordLinkageConfig& getConfig() const { return config; }

private:
  class ContextLease;

  const RecordLinkageConfig& config;
  BIGNUM* privateKey = nullptr;
  std::vector<BN_CTX*> bnCtxs;
};

} // namespace er
} // namespace norvanta
