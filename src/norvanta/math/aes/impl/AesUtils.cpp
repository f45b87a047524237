/*
 * Provides the plain arithmetic around homomorphic AES, plus the XOR of encrypted bits. The
 * S-boxes are computed once during static initialization and then serve both the plain key
 * schedule and the encrypted state. The GF(2^128) product, its table of powers and the counter
 * blocks supply what CTR and GCM need, all on 16-byte blocks with byte 0 most significant. A
 * separate path encrypts through OpenSSL to give reference results, and turns the errors of that
 * library into exceptions.
 */
#include "norvanta/math/aes/impl/AesUtils.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/base/AlwaysAssert.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// Multiplies in the AES field by shift and add: a runs through a, 2a, 4a and so on, and is added
// to p wherever b has a bit set.
uint8_t gf256Mult(uint8_t a, uint8_t b)
{
  uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1)
      p ^= a;
    // The top bit must be read before the shift drops it. It stands for x^8, which equals x^4 +
    // x^3 + x + 1, or 0x1b, so 0x80 doubled gives 0x1b.
    bool carry = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    if (carry)
      a ^= 0x1b;
    b >>= 1;
  }
  return p;
}

uint8_t rotl8(uint8_t x, int s)
{
  // x is widened to int, so the bits shifted past position 7 remain until the cast cuts them off.
  // Rotating 0x81 by 1 gives 0x102 | 0x01, which is cut to 0x03.
  return static_cast<uint8_t>((x << s) | (x >> (8 - s)));
}

// The S-box from its definition (multiplicative inverse, then the affine map), so that
// no table is typed in by hand.
std::vector<uint8_t> buildSbox()
{
  std::vector<uint8_t> s(256);
  for (int x = 0; x < 256; ++x) {
    // Zero has no inverse and keeps 0 here, so its entry is just the constant 0x63. For x = 1 the
    // inverse is 1, the rotations combine to 0x1f, and the entry is 0x7c.
    uint8_t inv = 0;
    if (x != 0)
      for (int y = 1; y < 256; ++y)
        if (gf256Mult(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
          inv = static_cast<uint8_t>(y);
          break;
        }
    s[x] = inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63;
  }
  return s;
}

std::vector<uint8_t> buildSboxInv(const std::vector<uint8_t>& s)
{
  std::vector<uint8_t> inv(256);
  // The S-box is a permutation, so each entry of the inverse is written exactly once.
  for (int x = 0; x < 256; ++x)
    inv[s[x]] = static_cast<uint8_t>(x);
  return inv;
}

// Owns the OpenSSL context, so that it is released on each exit from encryptUnderPlainAes,
// including the throws. It must not be copied, or the context would be freed twice.
struct CipherCtx
{
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

const std::map<int, int> AesUtils::keySizeToNumRoundKeys = {{128, 11}, {192, 13}, {256, 15}};
const std::vector<uint8_t> AesUtils::sbox = buildSbox();
// Must stay below sbox: statics in one source file are initialized in order of definition, and
// this one reads the finished table.
const std::vector<uint8_t> AesUtils::sboxInv = buildSboxInv(AesUtils::sbox);

bool AesUtils::getBitAt(uint8_t byte, size_t i, bool lsbFirst)
{
  always_assert(i < numBitsInByte);
  size_t pos = lsbFirst ? i : 7 - i;
  return (byte >> pos) & 1;
}

bool AesUtils::getBitAt(const std::vector<uint8_t>& block, size_t i, bool lsbFirst)
{
  always_assert(i < numBitsInAesBlock);
  return getBitAt(block.at(i / 8), i % 8, lsbFirst);
}

void AesUtils::subWord(std::vector<uint8_t>& word)
{
  for (size_t i = 0; i < 4; ++i)
    word.at(i) = sbox[word.at(i)];
}

void AesUtils::rotWord(std::vector<uint8_t>& word)
{
  uint8_t first = word.at(0);
  for (size_t i = 0; i < 3; ++i)
    word.at(i) = word.at(i + 1);
  word.at(3) = first;
}

std::vector<uint8_t> AesUtils::rcon(int i)
{
  always_assert(i > 0 && i < 11);
  // The constants are successive doublings of 1 in GF(2^8). The first eight fit a plain shift, up
  // to 0x80 for i = 8, and the next two have passed the reduction by 0x1b. expandPlain reaches i =
  // 10 only for 16-byte keys.
  uint8_t rc = i <= 8 ? static_cast<uint8_t>(1u << (i - 1)) : (i == 9 ? 0x1b : 0x36);
  return {rc, 0, 0, 0};
}

void AesUtils::xorInplace(std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
  // Both checked first so that a short operand changes nothing.
  a.at(numBytesInAesBlock - 1);
  b.at(numBytesInAesBlock - 1);
  for (size_t k = 0; k < numBytesInAesBlock; ++k)
    a[k] ^= b[k];
}

void AesUtils::shiftInplace(std::vector<uint8_t>& v)
{
  uint8_t carry = 0;
  for (uint8_t& byte : v) {
    // The lowest bit of each byte becomes the top bit of the next one, so {0x01, 0x00} turns into
    // {0x00, 0x80}. The lowest bit of the last byte is lost, which is why gfMult reads it first.
    uint8_t next = byte & 1;
    byte = static_cast<uint8_t>((byte >> 1) | (carry << 7));
    carry = next;
  }
}

AesUint128 AesUtils::aesBlockToBigInt(const std::vector<uint8_t>& block)
{
  AesUint128 v = 0;
  // Of a longer string only the last 16 bytes count, so 20 bytes start at index 4. A shorter one
  // is read as if zeros stood in front of it.
  size_t start = block.size() > numBytesInAesBlock ? block.size() - numBytesInAesBlock : 0;
  for (size_t i = start; i < block.size(); ++i)
    v = (v << 8) | AesUint128(block[i]);
  return v;
}

std::vector<uint8_t> AesUtils::bigIntToAesBlock(const AesUint128& value)
{
  std::vector<uint8_t> res(numBytesInAesBlock);
  AesUint128 v = value;
  for (int i = numBytesInAesBlock - 1; i >= 0; --i) {
    res[i] = static_cast<uint8_t>(static_cast<unsigned>(v & 0xff));
    v >>= 8;
  }
  return res;
}

// Works by shift and add: v runs through y, y*x, y*x^2 and so on, and is added to z for each set
// bit of x. Bit 0 is the top bit of byte 0 and stands for x^0, so multiplying by x is a shift to
// the right.
std::vector<uint8_t> AesUtils::gfMult(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y)
{
  x.at(numBytesInAesBlock - 1);
  std::vector<uint8_t> r(numBytesInAesBlock, 0);
  // The reduction x^128 = 1 + x + x^2 + x^7 in this bit order: bits 0, 1, 2 and 7 counted from the
  // top of byte 0 give 0xe1.
  r[0] = 0xe1;
  std::vector<uint8_t> z(numBytesInAesBlock, 0);
  std::vector<uint8_t> v(y.begin(), y.end());
  v.at(numBytesInAesBlock - 1);
  for (size_t i = 0; i < numBitsInAesBlock; ++i) {
    if (getBitAt(x, i, false))
      xorInplace(z, v);
    // Bit 127 is the coefficient that overflows to x^128, so it is taken before the shift discards
    // it and is then replaced by r.
    bool b = getBitAt(v, 127, false);
    shiftInplace(v);
    if (b)
      xorInplace(v, r);
  }
  return z;
}

std::vector<std::vector<uint8_t>> AesUtils::generateHTable(const std::vector<uint8_t>& h,
                                                           unsigned int n)
{
  if (n == 0)
    throw std::out_of_range("generateHTable needs at least one power, got n = 0");
  std::vector<std::vector<uint8_t>> res;
  res.reserve(n);
  res.push_back(h);
  // res[k] holds power k + 1 of h, so each round multiplies the latest entry by h once more. For n
  // = 1 the loop does not run and the table is h alone.
  for (unsigned int k = 0; k + 1 < n; ++k)
    res.push_back(gfMult(h, res[k]));
  return res;
}

void AesUtils::generateCounters(std::vector<std::vector<uint8_t>>& counters,
                                const std::vector<uint8_t>& iv, int numBlocks, bool forGcm)
{
  if (numBlocks < 0)
    throw std::invalid_argument("Cannot generate a negative number of counters: " +
                                std::to_string(numBlocks));
  // The list is built apart and moved at the end, so counters keeps its old content if something
  // throws, and iv may even be one of its entries.
  std::vector<std::vector<uint8_t>> res(numBlocks + (forGcm ? 1 : 0));
  AesUint128 c = aesBlockToBigInt(iv);
  // In GCM the IV block itself is reserved for the tag, so the data starts one later. With two
  // blocks and an IV ending in 1, CTR yields counters 1, 2 and GCM yields 2, 3, 1.
  if (forGcm)
    c += 1;
  for (auto& entry : res) {
    entry = bigIntToAesBlock(c);
    c += 1;
  }
  // The loop has filled this extra entry with the next counter, which is replaced by the IV.
  if (forGcm)
    res.back() = iv;
  counters = std::move(res);
}

std::vector<uint8_t> AesUtils::getEmptyIv()
{
  return {0x6e, 0x6f, 0x2d, 0x6e, 0x6f, 0x6e, 0x63, 0x65, 0x2d, 0x69, 0x76, 0x2e, 0, 0, 0, 1};
}

void AesUtils::validateAesBlocks(const std::vector<std::vector<uint8_t>>& blocks)
{
  if (blocks.empty())
    throw std::invalid_argument("No AES blocks were given");
  for (const auto& block : blocks)
    if (block.size() != numBytesInAesBlock)
      throw std::invalid_argument("AES block of size " + std::to_string(block.size()) +
                                  " bytes was given. Expecting each block to have" +
                                  std::to_string(numBytesInAesBlock) + " bytes");
}

void AesUtils::validateIv(const std::vector<uint8_t>& iv)
{
  // The size is checked first because the next check reads bytes 12 to 15 directly.
  if (iv.size() != numBytesInAesBlock)
    throw std::invalid_argument("The given IV is not of valid size. Given IV size= " +
                                std::to_string(iv.size()) +
                                ". Expected IV size= " + std::to_string(numBytesInAesBlock));
  if (iv[12] != 0 || iv[13] != 0 || iv[14] != 0 || iv[15] != 1)
    throw std::invalid_argument("The given IV is not valid. The 4 last bytes, which represent "
                                "the counter, must equal 0x00000001");
}

std::vector<std::vector<uint8_t>> AesUtils::expandPlain(const std::vector<uint8_t>& key)
{
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    throw std::invalid_argument("This plain key size is not supported. Plain key size: " +
                                std::to_string(key.size()));
  int numRoundKeys = keySizeToNumRoundKeys.at(8 * static_cast<int>(key.size()));
  // nk is the key length in words, 4, 6 or 8, and the schedule then has 44, 52 or 60 words.
  int nk = static_cast<int>(key.size()) / 4;
  int numWords = 4 * numRoundKeys;
  std::vector<std::vector<uint8_t>> w(numWords, std::vector<uint8_t>(4, 0));
  for (int i = 0; i < nk; ++i)
    for (int j = 0; j < 4; ++j)
      w[i][j] = key[4 * i + j];
  for (int i = nk; i < numWords; ++i) {
    // A copy, because the steps below change it while w[i - 1] is itself part of a round key.
    std::vector<uint8_t> temp = w[i - 1];
    if (i % nk == 0) {
      rotWord(temp);
      subWord(temp);
      std::vector<uint8_t> rc = rcon(i / nk);
      for (int j = 0; j < 4; ++j)
        temp[j] ^= rc[j];
    } else if (nk > 6 && i % nk == 4) {
      // Only 32-byte keys get this extra substitution halfway through each group of eight words.
      // There word 8 is rotated, substituted and given rcon(1), while word 12 is only substituted.
      subWord(temp);
    }
    for (int j = 0; j < 4; ++j)
      w[i][j] = w[i - nk][j] ^ temp[j];
  }
  std::vector<std::vector<uint8_t>> res(numRoundKeys, std::vector<uint8_t>(16));
  for (int r = 0; r < numRoundKeys; ++r)
    for (int j = 0; j < 16; ++j)
      res[r][j] = w[4 * r + j / 4][j % 4];
  // Round key r consists of words 4r to 4r + 3, so byte 6 of round key 1 is byte 2 of word 5.
  return res;
}

// Holds only for operands that are 0 or 1: equal bits give 0, and different ones give 1 or -1,
// which the square turns into 1. b is left as it is, and a receives the result.
void AesUtils::bitwiseXor(CTile& a, const CTile& b)
{
  a.sub(b);
  a.square();
}

void AesUtils::bitwiseXor(std::shared_ptr<CTile> a, std::shared_ptr<CTile> b)
{
  always_assert(a != nullptr && b != nullptr);
  bitwiseXor(*a, *b);
}

void AesUtils::bitwiseXor(CTile& a, std::shared_ptr<CTile> b)
{
  always_assert(b != nullptr);
  bitwiseXor(a, *b);
}

void AesUtils::bitwiseXor(std::shared_ptr<CTile> a, const CTile& b)
{
  always_assert(a != nullptr);
  bitwiseXor(*a, b);
}

void AesUtils::printAesBlock(const std::vector<uint8_t>& block, int index, std::ostream& out,
                             bool asMatrix, bool inBinary)
{
  // The text is collected here first, so the hex and fill settings do not leak into out, and
  // nothing is written if a short block makes the matrix branch throw.
  std::ostringstream ss;
  auto writeByte = [&](uint8_t b) {
    if (inBinary) {
      for (int k = 7; k >= 0; --k)
        ss << ((b >> k) & 1);
    } else {
      ss << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b) << std::dec;
    }
  };
  ss << index << ": ";
  if (!asMatrix) {
    for (uint8_t b : block)
      writeByte(b);
    ss << "\n";
  } else {
    ss << "\n";
    for (size_t r = 0; r < 4; ++r) {
      for (size_t c = 0; c < 4; ++c) {
        // The state is stored column by column, so row 1 shows bytes 1, 5, 9 and 13.
        writeByte(block.at(r + 4 * c));
        ss << " ";
      }
      ss << "\n";
    }
  }
  out << ss.str();
}

void AesUtils::handleErrors()
{
  std::string text;
  unsigned long code;
  // Each call removes the oldest error from the queue, so the loop gathers all of them and leaves
  // it empty. An empty queue still leads to a throw, so callers need no return after this call.
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    if (!text.empty())
      text += "; ";
    text += buf;
  }
  throw std::runtime_error("OpenSSL AES encryption failed" +
                           (text.empty() ? std::string() : ": " + text));
}

std::pair<std::vector<std::vector<uint8_t>>, std::vector<uint8_t>>
AesUtils::encryptUnderPlainAes(const std::vector<uint8_t>& key,
                               const std::vector<std::vector<uint8_t>>& plainMsg,
                               AesModeOfOperation mode, const std::vector<uint8_t>& iv)
{
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    throw std::invalid_argument("This plain key size is not supported. Plain key size: " +
                                std::to_string(key.size()));
  std::vector<uint8_t> plain;
  for (const auto& block : plainMsg) {
    always_assert(block.size() == numBytesInAesBlock);
    plain.insert(plain.end(), block.begin(), block.end());
  }
  always_assert(mode == AES_ECB || iv.size() == numBytesInAesBlock);

  CipherCtx c;
  if (c.ctx == nullptr)
    handleErrors();
  const EVP_CIPHER* cipher = nullptr;
  size_t k = key.size();
  switch (mode) {
  case AES_ECB:
    cipher = k == 16 ? EVP_aes_128_ecb() : k == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    break;
  case AES_CTR:
    cipher = k == 16 ? EVP_aes_128_ctr() : k == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
    break;
  case AES_GCM:
    cipher = k == 16 ? EVP_aes_128_gcm() : k == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
    break;
  default:
    throw std::invalid_argument("Unknown AES mode of operation: " + std::to_string(mode));
  }
  // For GCM, OpenSSL reads 12 IV bytes by default and sets the counter part to 1 itself, which
  // matches an IV accepted by validateIv. CTR uses all 16 bytes as the first counter block.
  if (EVP_EncryptInit_ex(c.ctx, cipher, nullptr, key.data(),
                         mode == AES_ECB ? nullptr : iv.data()) != 1)
    handleErrors();
  // With padding on, ECB would append a whole extra block to input that is already made of full
  // blocks.
  if (mode == AES_ECB)
    EVP_CIPHER_CTX_set_padding(c.ctx, 0);

  std::vector<uint8_t> cipherText(plain.size() + numBytesInAesBlock);
  int ciphertextLen = 0;
  for (size_t b = 0; b < plainMsg.size(); ++b) {
    int tmpLen = 0;
    if (EVP_EncryptUpdate(c.ctx, cipherText.data() + ciphertextLen, &tmpLen,
                          plain.data() + b * numBytesInAesBlock, numBytesInAesBlock) != 1)
      handleErrors();
    // Without padding, each full block that goes in comes straight out, so the output offset stays
    // in step with b.
    always_assert(tmpLen == numBytesInAesBlock);
    ciphertextLen += tmpLen;
  }
  always_assert(ciphertextLen == numBytesInAesBlock * static_cast<int>(plainMsg.size()));
  int finalLen = 0;
  if (EVP_EncryptFinal_ex(c.ctx, cipherText.data() + ciphertextLen, &finalLen) != 1)
    handleErrors();
  std::vector<uint8_t> tag(numBytesInAesBlock, 0);
  // The tag can be fetched only after the final call has completed the computation. No additional
  // authenticated data is passed in, so it covers the ciphertext alone.
  if (mode == AES_GCM &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, numBytesInAesBlock, tag.data()) != 1)
    handleErrors();

  std::vector<std::vector<uint8_t>> res(plainMsg.size());
  for (size_t b = 0; b < plainMsg.size(); ++b)
    res[b].assign(cipherText.begin() + b * numBytesInAesBlock,
                  cipherText.begin() + (b + 1) * numBytesInAesBlock);
  return {res, tag};
}

} // namespace norvanta
