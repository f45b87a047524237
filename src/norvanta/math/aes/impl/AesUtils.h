#pragma once

#include <boost/multiprecision/cpp_int.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

namespace norvanta {

class CTile;

/// Modes of the plain reference AES encryption.
enum AesModeOfOperation
{
  AES_ECB = 0,
  AES_CTR = 1,
  AES_GCM = 2
};

/// A 128-bit unsigned integer with wrap-around arithmetic: the AES counter blocks.
using AesUint128 = boost::multiprecision::number<
    boost::multiprecision::cpp_int_backend<128, 128, boost::multiprecision::unsigned_magnitude,
                                           boost::multiprecision::unchecked, void>,
    boost::multiprecision::et_off>;

/// Static helpers of AES transciphering: sizes, S-boxes, the plain key schedule,
/// GF(2^128) arithmetic of GCM, counters, input validation, the XOR of two encrypted
/// bits, a block printer and a plain reference encryption.
///
/// A block is 16 bytes, byte 0 first; read as the AES state, byte index = row + 4 * col.
class AesUtils
{
public:
  static constexpr int numBitsInByte = 8;
  static constexpr int numBytesInAesBlock = 16;
  static constexpr int numBytesInAesRow = 4;
  static constexpr int numBytesInAesRoundKey = 16;
  static constexpr int numBitsInAesBlock = 128;
  static constexpr int numBitsInAesRoundKey = 128;
  /// The largest number of byte positions of one bitwise AES element.
  static constexpr int maxNumBytesInElement = 32;

  /// Key size in bits to number of round keys: 128 -> 11, 192 -> 13, 256 -> 15.
  static const std::map<int, int> keySizeToNumRoundKeys;
  /// The S-box and its inverse.
  static const std::vector<uint8_t> sbox;
  static const std::vector<uint8_t> sboxInv;

  /// Bit i (0..7) of a byte; lsbFirst: i = 0 is 0x01, else i = 0 is 0x80.
  /// @throws assert_error "i < numBitsInByte".
  static bool getBitAt(uint8_t byte, size_t i, bool lsbFirst);

  /// Bit i (0..127) of a byte string: bit i mod 8 of byte i / 8.
  /// @throws assert_error "i < numBitsInAesBlock"; std::out_of_range for a short string.
  static bool getBitAt(const std::vector<uint8_t>& block, size_t i, bool lsbFirst);

  /// Replaces the first 4 bytes by their S-box values. @throws std::out_of_range.
  static void subWord(std::vector<uint8_t>& word);

  /// Rotates the first 4 bytes left by one. @throws std::out_of_range.
  static void rotWord(std::vector<uint8_t>& word);

  /// The round-constant word (rc, 0, 0, 0), 1 <= i <= 10. @throws assert_error "i > 0 && i < 11".
  static std::vector<uint8_t> rcon(int i);

  /// a[k] ^= b[k] for k = 0..15. @throws std::out_of_range when either is shorter.
  static void xorInplace(std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

  /// Shifts the byte string right by one bit, byte 0 most significant.
  static void shiftInplace(std::vector<uint8_t>& v);

  /// The last 16 bytes read as a big-endian number; 0 for an empty string.
  static AesUint128 aesBlockToBigInt(const std::vector<uint8_t>& block);

  /// The value as 16 big-endian bytes.
  static std::vector<uint8_t> bigIntToAesBlock(const AesUint128& value);

  /// x * y in GF(2^128) with GCM's bit order. @throws std::out_of_range for short blocks.
  static std::vector<uint8_t> gfMult(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y);

  /// h, h^2, ..., h^n. @throws std::out_of_range for n = 0.
  static std::vector<std::vector<uint8_t>> generateHTable(const std::vector<uint8_t>& h,
                                                          unsigned int n);

  /// Counter blocks: IV, IV + 1, ... (CTR), or IV + 1, ..., IV + n, IV (GCM), each the whole
  /// 128-bit block incremented with wrap-around.
  /// @throws std::invalid_argument for a negative block count.
  static void generateCounters(std::vector<std::vector<uint8_t>>& counters,
                               const std::vector<uint8_t>& iv, int numBlocks, bool forGcm);

  /// An IV (fixed nonce, counter 00 00 00 01) for cost-measuring dry runs only: encrypting
  /// real data under it reuses one nonce for every message and breaks CTR and GCM.
  static std::vector<uint8_t> getEmptyIv();

  /// @throws std::invalid_argument "No AES blocks were given" or "AES block of size <n> bytes
  ///         was given. Expecting each block to have16 bytes".
  static void validateAesBlocks(const std::vector<std::vector<uint8_t>>& blocks);

  /// @throws std::invalid_argument for a size other than 16 or a counter part other than
  ///         00 00 00 01.
  static void validateIv(const std::vector<uint8_t>& iv);

  /// The 11, 13 or 15 round keys of a 16-, 24- or 32-byte key (FIPS-197 KeyExpansion).
  /// @throws std::invalid_argument "This plain key size is not supported. Plain key size: <n>".
  static std::vector<std::vector<uint8_t>> expandPlain(const std::vector<uint8_t>& key);

  /// a <- (a - b)^2, the XOR of two encrypted bits; one squaring.
  static void bitwiseXor(CTile& a, const CTile& b);
  /// @throws assert_error "a != nullptr && b != nullptr".
  static void bitwiseXor(std::shared_ptr<CTile> a, std::shared_ptr<CTile> b);
  /// @throws assert_error "b != nullptr".
  static void bitwiseXor(CTile& a, std::shared_ptr<CTile> b);
  /// @throws assert_error "a != nullptr".
  static void bitwiseXor(std::shared_ptr<CTile> a, const CTile& b);

  /// Writes "<index>: " and the block, in hex or binary, on one line or as a 4x4 matrix.
  static void printAesBlock(const std::vector<uint8_t>& block, int index, std::ostream& out,
                            bool asMatrix, bool inBinary);

  /// Plain reference encryption through OpenSSL: the ciphertext blocks and the 16-byte tag
  /// (the tag is meaningful in GCM mode only; zeros otherwise).
  /// @throws std::invalid_argument for a key that is not 16, 24 or 32 bytes.
  /// @throws assert_error for a block that is not 16 bytes, or a short IV outside ECB.
  /// @throws std::runtime_error with OpenSSL's error text when OpenSSL fails.
  static std::pair<std::vector<std::vector<uint8_t>>, std::vector<uint8_t>>
  encryptUnderPlainAes(const std::vector<uint8_t>& key,
                       const std::vector<std::vector<uint8_t>>& blocks, AesModeOfOperation mode,
                       const std::vector<uint8_t>& iv);

  /// Throws std::runtime_error with OpenSSL's queued error text (and clears the queue).
  [[noreturn]] static void handleErrors();
};

} // namespace norvanta
