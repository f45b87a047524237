#include "norvanta/base/Blake2xbStream.h"

#include <blake2.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace norvanta {

namespace {

constexpr size_t OUT_BYTES = 64;

void storeLe(uint8_t* dst, uint64_t value, size_t bytes)
{
  for (size_t i = 0; i < bytes; ++i)
    dst[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The 64-byte BLAKE2b parameter block, laid out byte by byte so that it does
// not depend on how the library's struct names the XOF-length field.
blake2b_param makeParam(uint8_t digestLength, uint8_t keyLength, uint8_t fanout,
                        uint8_t depth, uint32_t leafLength, uint32_t nodeOffset,
                        uint32_t xofLength, uint8_t innerLength)
{
  static_assert(sizeof(blake2b_param) == 64, "unexpected BLAKE2b parameter block size");
  uint8_t raw[64] = {};
  raw[0] = digestLength;
  raw[1] = keyLength;
  raw[2] = fanout;
  raw[3] = depth;
  storeLe(raw + 4, leafLength, 4);
  storeLe(raw + 8, nodeOffset, 4);
  storeLe(raw + 12, xofLength, 4);
  raw[16] = 0; // node depth
  raw[17] = innerLength;
  blake2b_param p;
  std::memcpy(&p, raw, sizeof(p));
  return p;
}

void check(int rc)
{
  if (rc != 0)
    throw std::runtime_error("BLAKE2b failed with code " + std::to_string(rc));
}

// BLAKE2xb of the message under the key, with output length outLen (a
// multiple of 64 here): a keyed root hash whose parameter block carries the
// XOF length, then one unkeyed leaf hash of the root per 64 output bytes.
void blake2xb(uint8_t* out, size_t outLen, const uint8_t* in, size_t inLen,
              const uint8_t* key, size_t keyLen)
{
  const uint32_t xofLength = static_cast<uint32_t>(outLen);
  blake2b_state s;
  blake2b_param p = makeParam(OUT_BYTES, static_cast<uint8_t>(keyLen), 1, 1, 0, 0, xofLength, 0);
  check(blake2b_init_param(&s, &p));
  uint8_t block[128] = {};
  std::memcpy(block, key, keyLen);
  check(blake2b_update(&s, block, sizeof(block)));
  check(blake2b_update(&s, in, inLen));
  uint8_t root[OUT_BYTES];
  check(blake2b_final(&s, root, OUT_BYTES));

  for (uint32_t i = 0; outLen > 0; ++i) {
    size_t blockSize = std::min(outLen, OUT_BYTES);
    blake2b_state c;
    blake2b_param leaf = makeParam(static_cast<uint8_t>(blockSize), 0, 0, 0, OUT_BYTES, i,
                                   xofLength, OUT_BYTES);
    check(blake2b_init_param(&c, &leaf));
    check(blake2b_update(&c, root, OUT_BYTES));
    check(blake2b_final(&c, out + static_cast<size_t>(i) * OUT_BYTES, blockSize));
    outLen -= blockSize;
  }
  // The root and key block are secrets derived from the seed.
  std::memset(root, 0, sizeof(root));
  std::memset(block, 0, sizeof(block));
}

} // namespace

Blake2xbStream::Blake2xbStream(const std::array<uint64_t, 8>& seed)
    : buffer_(BLOCK_SIZE), head_(BLOCK_SIZE)
{
  for (size_t i = 0; i < seed.size(); ++i)
    storeLe(key_.data() + 8 * i, seed[i], 8);
}

Blake2xbStream::~Blake2xbStream()
{
  std::fill(key_.begin(), key_.end(), 0);
  std::fill(buffer_.begin(), buffer_.end(), 0);
}

void Blake2xbStream::refill()
{
  uint8_t counter[8];
  storeLe(counter, counter_, 8);
  blake2xb(buffer_.data(), BLOCK_SIZE, counter, sizeof(counter), key_.data(), key_.size());
  ++counter_;
  head_ = 0;
}

void Blake2xbStream::generate(uint8_t* out, size_t n)
{
  std::lock_guard<std::mutex> lock(mutex_);
  while (n > 0) {
    if (head_ == BLOCK_SIZE)
      refill();
    size_t take = std::min(n, BLOCK_SIZE - head_);
    std::memcpy(out, buffer_.data() + head_, take);
    head_ += take;
    out += take;
    n -= take;
  }
}

} // namespace norvanta
