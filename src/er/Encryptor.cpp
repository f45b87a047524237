/*
 * Holds a secret scalar and multiplies P-256 points by it, with conversions between points and
 * hexadecimal text. A hash travels through hashToBignum and encryptHashSideA to serializePoint; a
 * point text from the other party travels through deserializePoint, encryptPointSideB and
 * serializePoint. The const operations share the key and the group without changing them, and take
 * scratch space through ContextLease. OpenSSL failures surface as std::runtime_error, refused
 * points and texts as std::invalid_argument.
 */
#include "er/Encryptor.h"

#include "er/impl/Sha256.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <omp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace norvanta {
namespace er {

namespace {

// Two characters stand for one octet: 130 characters make 65 octets, which is one form octet
// followed by the 32-octet x and y coordinates.
constexpr int OCTETS = SerializedPoint::SIZE / 2;

[[noreturn]] void opensslFailure(const char* what)
{
  throw std::runtime_error(std::string("Encryptor - OpenSSL failed to ") + what);
}

struct PointDeleter
{
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointDeleter>;

// Wipes the number before freeing it, because these pointers hold the secret key or scalars
// derived from it.
struct BignumDeleter
{
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;

// Returns 0 to 15 for a digit of either case, and -1 for other characters, which deserializePoint
// relies on to refuse a text.
int hexValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

} // namespace

// The calling thread's scratch context. Contexts are made per OpenMP thread number
// at construction; a thread whose number has no context (the thread count grew
// since) or that runs in a nested region (where thread numbers repeat across
// teams) gets a context of its own for the call instead.
class Encryptor::ContextLease
{
public:
  explicit ContextLease(const Encryptor& enc)
  {
    const int tid = omp_get_thread_num();
    // Level 0 is serial code and level 1 the outermost parallel region; there the thread number
    // identifies one thread of the team and can index the shared list.
    if (omp_get_level() <= 1 && tid >= 0 && static_cast<size_t>(tid) < enc.bnCtxs.size()) {
      ctx = enc.bnCtxs[tid];
    } else {
      ctx = BN_CTX_new();
      owned = true;
      if (ctx == nullptr)
        opensslFailure("create a big-number context");
    }
  }
  ~ContextLease()
  {
    // A borrowed context still belongs to the Encryptor, which frees it in its destructor; freeing
    // it here would leave a dangling entry in bnCtxs.
    if (owned)
      BN_CTX_free(ctx);
  }
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;

  BN_CTX* get() const { return ctx; }

private:
  BN_CTX* ctx = nullptr;
  bool owned = false;
};

// The key stays in a smart pointer until nothing more can throw, because the destructor does not
// run for an object whose constructor fails. The configuration is kept by reference and must
// outlive this object.
Encryptor::Encryptor(const RecordLinkageConfig& config) : config(config)
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
  const BIGNUM* order = EC_GROUP_get0_order(config.getEcGroup());
  BignumPtr key(BN_secure_new());
  if (order == nullptr || key == nullptr)
    opensslFailure("prepare the secret key");
  // BN_priv_rand_range draws from 0 to order - 1. Zero is drawn again, since it would send every
  // point to infinity.
  do {
    if (BN_priv_rand_range(key.get(), order) != 1)
      opensslFailure("draw the secret key");
  } while (BN_is_zero(key.get()));

  const int numContexts = std::max(1, omp_get_max_threads());
  bnCtxs.reserve(numContexts);
  for (int i = 0; i < numContexts; ++i) {
    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) {
      // The vector holds raw pointers and would not free the contexts made so far, so they are
      // released by hand before the throw.
      for (BN_CTX* c : bnCtxs)
        BN_CTX_free(c);
      opensslFailure("create a big-number context");
    }
    bnCtxs.push_back(ctx);
  }
  // From here on the destructor is responsible for wiping and freeing the key.
  privateKey = key.release();
}

Encryptor::~Encryptor()
{
  BN_clear_free(privateKey);
  for (BN_CTX* ctx : bnCtxs)
    BN_CTX_free(ctx);
}

Hash256 Encryptor::sha256(const std::string& str) const
{
  Hash256 res;
  impl::sha256(str.data(), str.size(), res.data);
  return res;
}

BIGNUM* Encryptor::hashToBignum(const Hash256& hash) const
{
  BIGNUM* res = BN_bin2bn(hash.data, sizeof(hash.data), nullptr);
  if (res == nullptr)
    opensslFailure("convert a hash to a number");
  return res;
}

EC_POINT* Encryptor::newPoint() const
{
  EC_POINT* p = EC_POINT_new(config.getEcGroup());
  if (p == nullptr)
    opensslFailure("create a point");
  return p;
}

void Encryptor::freePoint(EC_POINT* point) { EC_POINT_free(point); }

EC_POINT* Encryptor::encryptHashSideA(const Hash256& hash) const
{
  ContextLease ctx(*this);
  const EC_GROUP* group = config.getEcGroup();
  // The same number holds the hash first and then, after the multiplication below, the reduced
  // scalar; it is wiped on leaving the method.
  BignumPtr s(hashToBignum(hash));
  // Reducing h * k modulo the order gives the same point as the full product and
  // keeps the scalar within the range the constant-time multiplication expects.
  if (BN_mod_mul(s.get(), s.get(), privateKey, EC_GROUP_get0_order(group), ctx.get()) != 1)
    opensslFailure("multiply the hash by the secret");
  // The order is prime and the key lies between 1 and order - 1, so this happens only when the
  // hash itself is a multiple of the order, zero included.
  if (BN_is_zero(s.get()))
    throw std::runtime_error("Encryptor::encryptHashSideA - the hash maps to the point at "
                             "infinity, which has no text form");
  PointPtr p(newPoint());
  // With the point arguments null, EC_POINT_mul computes the scalar times the group's generator.
  if (EC_POINT_mul(group, p.get(), s.get(), nullptr, nullptr, ctx.get()) != 1)
    opensslFailure("multiply the generator");
  return p.release();
}

// P-256 has cofactor 1, so a finite point that is on the curve is also in the prime-order group,
// and the curve check is enough.
void Encryptor::encryptPointSideB(EC_POINT* point) const
{
  ContextLease ctx(*this);
  const EC_GROUP* group = config.getEcGroup();
  // Multiplying an arbitrary point by our secret and handing it back would leak the
  // secret, so only points of the curve's prime-order group are accepted.
  if (point == nullptr || EC_POINT_is_at_infinity(group, point) ||
      EC_POINT_is_on_curve(group, point, ctx.get()) != 1)
    throw std::invalid_argument(
        "Encryptor::encryptPointSideB - the point is not a finite point of the curve");
  // The product goes into a separate point and is copied back last, so that a failed
  // multiplication leaves the caller's point as it was.
  PointPtr res(newPoint());
  if (EC_POINT_mul(group, res.get(), nullptr, point, privateKey, ctx.get()) != 1 ||
      EC_POINT_copy(point, res.get()) != 1)
    opensslFailure("multiply a point by the secret");
}

void Encryptor::serializePoint(SerializedPoint& out, const EC_POINT* point) const
{
  ContextLease ctx(*this);
  const EC_GROUP* group = config.getEcGroup();
  if (point == nullptr || EC_POINT_is_at_infinity(group, point))
    throw std::invalid_argument(
        "Encryptor::serializePoint - the point at infinity has no text form");
  unsigned char octets[OCTETS];
  // The call returns the number of octets written, or 0 on failure, so comparing with the full
  // length catches both an error and an unexpected size.
  if (EC_POINT_point2oct(group, point, POINT_CONVERSION_HYBRID, octets, OCTETS, ctx.get()) !=
      static_cast<size_t>(OCTETS))
    opensslFailure("encode a point");
  static const char digits[] = "0123456789ABCDEF";
  // The high half of the octet comes first: 0x4A becomes "4A".
  for (int i = 0; i < OCTETS; ++i) {
    out.data[2 * i] = digits[octets[i] >> 4];
    out.data[2 * i + 1] = digits[octets[i] & 0xf];
  }
}

void Encryptor::deserializePoint(EC_POINT* point, const SerializedPoint& in) const
{
  if (point == nullptr)
    throw std::invalid_argument("Encryptor::deserializePoint - null target point");
  unsigned char octets[OCTETS];
  for (int i = 0; i < OCTETS; ++i) {
    // Digits of either case are accepted although serializePoint writes uppercase. "4a" gives 4
    // and 10, hence 4 * 16 + 10 = 74. If both characters of a pair are bad, the position reported
    // is that of the first.
    const int hi = hexValue(in.data[2 * i]);
    const int lo = hexValue(in.data[2 * i + 1]);
    if (hi < 0 || lo < 0)
      throw std::invalid_argument(
          "Encryptor::deserializePoint - the point text holds a character that is not a "
          "hexadecimal digit at position " +
          std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    octets[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  ContextLease ctx(*this);
  const EC_GROUP* group = config.getEcGroup();
  // Parse into a fresh point so that a refused text leaves the target as it was.
  PointPtr parsed(newPoint());
  if (EC_POINT_oct2point(group, parsed.get(), octets, OCTETS, ctx.get()) != 1)
    throw std::invalid_argument(
        "Encryptor::deserializePoint - the point text does not encode a point of the curve");
  if (EC_POINT_is_at_infinity(group, parsed.get()) ||
      EC_POINT_is_on_curve(group, parsed.get(), ctx.get()) != 1)
    throw std::invalid_argument(
        "Encryptor::deserializePoint - the point text does not encode a finite point of the "
        "curve");
  if (EC_POINT_copy(point, parsed.get()) != 1)
    opensslFailure("copy a point");
}

SerializedPoint Encryptor::encryptHashToPoint(const Hash256& hash) const
{
  // encryptHashSideA hands over ownership of a raw pointer; wrapping it at once frees the point
  // even if serializePoint throws.
  PointPtr p(encryptHashSideA(hash));
  SerializedPoint res;
  serializePoint(res, p.get());
  return res;
}

SerializedPoint Encryptor::applyKeyToPoint(const SerializedPoint& in) const
{
  PointPtr p(newPoint());
  // This must come before the multiplication: it refuses malformed text before the secret is used.
  deserializePoint(p.get(), in);
  encryptPointSideB(p.get());
  SerializedPoint res;
  serializePoint(res, p.get());
  return res;
}

} // namespace er
} // namespace norvanta
