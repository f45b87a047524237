/*
 * Compares run bindings field by field, draws the random number that marks a run, and turns bytes
 * into the digest a binding carries, with a short hex form for messages.
 */
#include "norvanta/hebase/impl/RunBinding.h"

#include <blake2.h>

#include <random>
#include <stdexcept>

namespace norvanta {

bool RunBinding::operator==(const RunBinding& other) const
{
  return runId == other.runId && groupContextId == other.groupContextId && madeBy == other.madeBy &&
         madeForRound == other.madeForRound && ciphertextDigest == other.ciphertextDigest;
}

uint64_t drawRunId()
{
  std::random_device rd;
  uint64_t id = 0;
  // Zero is reserved for a run id not yet known, so drawing it means drawing again.
  while (id == 0)
    id = (static_cast<uint64_t>(rd()) << 32) ^ static_cast<uint64_t>(rd());
  return id;
}

RunBinding::Digest digestOf(const std::string& bytes)
{
  RunBinding::Digest digest{};
  blake2b_state state;
  if (blake2b_init(&state, digest.size()) != 0 ||
      blake2b_update(&state, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) != 0 ||
      blake2b_final(&state, digest.data(), digest.size()) != 0)
    throw std::runtime_error("digestOf - BLAKE2b failed");
  return digest;
}

std::string digestPrefix(const RunBinding::Digest& digest)
{
  static const char* const hex = "0123456789abcdef";
  std::string res;
  for (size_t i = 0; i < 8; ++i) {
    // High nibble first: 0x3c gives 3, then 12, which is the letter c.
    res += hex[digest[i] >> 4];
    res += hex[digest[i] & 15];
  }
  return res;
}

} // namespace norvanta
