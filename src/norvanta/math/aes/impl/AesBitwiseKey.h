#pragma once

#include "norvanta/math/aes/impl/AesElement.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norvanta {

/// One encrypted AES round key: 16 byte positions x 8 bit tiles, the same key in every
/// slot, lsbFirst. Its blocks are never decrypted for a print.
class AesBitwiseKey : public AesElement
{
public:
  AesBitwiseKey(const HeContext& he, Verbosity verbosity);
  ~AesBitwiseKey() override;

  /// Encrypts a 16-byte round key into every slot. @throws assert_error for another size.
  void heEncrypt(const std::vector<uint8_t>& key, int chainIndex);

  /// @throws assert_error unless 16 byte positions, valid and at chainIndex.
  void validateRoundKey(int chainIndex) const;

  /// @throws std::runtime_error "Unsupported AES key size: <n>-bit" unless 128, 192 or 256.
  static void validateMasterKeySize(size_t keySize);

  void validateMasterKey() const;

  /// Extracts keySize bits starting at slot startIndex of keyBits, each broadcast to all
  /// slots of its own tile, ending at chainIndex (bootstrapping when needed).
  void initFromCompressed(const CTile& keyBits, size_t keySize, size_t startIndex,
                          int chainIndex);

protected:
  bool allowsBlockDump() const override { return false; }
};

} // namespace norvanta
