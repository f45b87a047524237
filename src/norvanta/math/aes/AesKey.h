#pragma once

#include "norvanta/base/Saveable.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace norvanta {

class HeContext;
class CTile;
class AesBitwiseKey;

/// An AES key (128, 192 or 256 bits) encrypted under HE for AES transciphering: its round
/// keys, expanded in plain by the key owner, as bitwise encrypted round keys (uncompressed),
/// or all their bits in the slots of one ciphertext (compressed, small to send). A loaded
/// key is always uncompressed, ready for the AES converter. Key material is never printed.
class AesKey : public Saveable
{
public:
  AesKey(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);
  ~AesKey() override;

  /// Expands and encrypts a plain key, compressed or not. Meant for a fresh key.
  /// @throws std::runtime_error "Unsupported AES key size: <bits>-bit";
  ///         std::invalid_argument naming the bits and the slots when the context has too
  ///         few slots for the compressed form, and for the uncompressed form on a context
  ///         that is not bootstrappable; each before anything changes.
  void heEncrypt(const std::vector<uint8_t>& plainKey, bool compress);

  /// Whether an AES key has this many bits (128, 192 or 256).
  static bool isKeySize(uint64_t bits);

  /// 11, 13 or 15. @throws std::runtime_error for an unsupported key size.
  int getNumRoundKeys() const;
  const HeContext& getHeContext() const { return he; }
  int getNumUsedTiles() const;

  /// The chain index at which the round keys meet the AES state.
  int getChainIndexAtAddRoundKey() const;

  void setChainIndex(int chainIndex);
  int getChainIndex() const;

  /// Unpacks the compressed form into round keys under HE.
  /// @throws std::runtime_error "AesKey::uncompress - this AES key is not compressed".
  void uncompress();

  /// @throws assert_error when the key is not initialised or not consistent.
  void validateLegal() const;
  /// validateLegal, and not compressed.
  void validatePrepared() const;

  void encryptBits(const std::vector<bool>& bits);
  static std::vector<bool> extractBits(const std::vector<uint8_t>& bytes);
  void encryptCompressed(const std::vector<std::vector<uint8_t>>& expandedKeys);

  bool isCompressed() const { return compressed; }
  bool isInitialized() const { return initialized; }
  int getKeySize() const { return keySize; }
  const std::vector<std::shared_ptr<AesBitwiseKey>>& getRoundKeys() const { return roundKeys; }
  std::shared_ptr<const CTile> getCompressedBits() const { return compressedBits; }

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override;

protected:
  void saveImpl(std::ostream& out) const override;
  /// A refused load leaves the key as it was.
  void loadImpl(std::istream& in) override;

private:
  const HeContext& he;
  std::vector<std::shared_ptr<AesBitwiseKey>> roundKeys;
  std::shared_ptr<CTile> compressedBits;
  bool initialized = false;
  bool compressed = true;
  int32_t keySize = -1;
  Verbosity verbosity;
};

} // namespace norvanta
