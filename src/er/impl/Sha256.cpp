#include "er/impl/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace norvanta {
namespace er {
namespace impl {

namespace {

// Fetched once: an implicit fetch on every call would cost a provider lookup per
// shingle.
const EVP_MD* sha256Method()
{
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
  }();
  return md;
}

} // namespace

void sha256(const void* data, size_t size, uint8_t digest[32])
{
  unsigned int len = 0;
  const EVP_MD* md = sha256Method();
  if (md == nullptr || EVP_Digest(data, size, digest, &len, md, nullptr) != 1 || len != 32)
    throw std::runtime_error("Error calculating sha256");
}

} // namespace impl
} // namespace er
} // namespace norvanta
