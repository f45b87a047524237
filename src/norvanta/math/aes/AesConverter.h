#pragma once

#include "norvanta/base/Verbosity.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;
class CTile;
class AesKey;
class AesHTable;
class AesState;
class NumberConfig;

/// Decrypts AES blocks under HE (ECB, CTR, GCM) with an HE-encrypted AES key into encrypted
/// numbers: one AesState per batch of up to slotCount() blocks, block i in slot i.
///
/// The context and the key must outlive the converter. Results hold, per batch, the number
/// tiles that NumbersExtractor::extract makes of the 128 plaintext bit tiles.
class AesConverter
{
public:
  using Result = std::vector<std::vector<std::shared_ptr<CTile>>>;

  /// @throws std::runtime_error "AES converter requires bootstrappable HE context";
  ///         assert_error when the key is compressed or inconsistent;
  ///         std::invalid_argument for a key of another context.
  AesConverter(const HeContext& he, const AesKey& key, Verbosity verbosity = VERBOSITY_NONE,
               std::ostream& out = std::cout);

  /// ECB decryption (inverse cipher). Needs automatic bootstrapping.
  /// @throws std::invalid_argument for bad blocks; std::runtime_error "AES decryption in ECB
  ///         mode requires HE context with automatic bootstrapping".
  Result decryptAesEcb(const std::vector<std::vector<uint8_t>>& blocks,
                       const NumberConfig& config) const;

  /// CTR decryption with the IV as the first counter block.
  /// @throws std::invalid_argument for a bad IV or bad blocks, before any HE work.
  Result decryptAesCtr(const std::vector<uint8_t>& iv,
                       const std::vector<std::vector<uint8_t>>& blocks,
                       const NumberConfig& config) const;

  /// GCM decryption with the tag checked under encryption: authResult receives 1 in every
  /// slot for a matching tag and 0 otherwise, and every number is multiplied by it. A wrong
  /// tag is no error.
  /// @throws std::invalid_argument for a bad IV, bad blocks or a tag not of 16 bytes;
  ///         std::runtime_error when no hash-key table is set or it is too small.
  Result decryptAesGcm(CTile& authResult, const std::vector<uint8_t>& iv,
                       const std::vector<std::vector<uint8_t>>& blocks,
                       const std::vector<uint8_t>& tag, const NumberConfig& config) const;

  /// Shares the encrypted hash-key table used by GCM.
  /// @throws std::invalid_argument for a table of another context.
  void setHTable(std::shared_ptr<const AesHTable> hTable);
  bool isHTableSet() const { return hTable != nullptr; }

  int getNumUsedTiles() const;

  /// The chain index at which round keys meet the state, by the bootstrap gap.
  static int getChainIndexAtAddRoundKey(int bootstrapGap, int minBsChainIndex);

  std::vector<std::shared_ptr<CTile>> encryptAesBatchEcb(
      const std::vector<std::vector<uint8_t>>& blocks) const;
  std::vector<std::shared_ptr<CTile>> decryptAesBatchEcb(
      const std::vector<std::vector<uint8_t>>& blocks, const NumberConfig& config) const;
  std::vector<std::shared_ptr<CTile>> doDecryptAesBatchCtr(
      const std::vector<std::vector<uint8_t>>& blocks,
      const std::vector<std::vector<uint8_t>>& counters) const;
  void authenticateAesBlocks(CTile& authResult, const std::vector<std::vector<uint8_t>>& blocks,
                             const std::vector<uint8_t>& tag,
                             std::vector<std::shared_ptr<CTile>> encryptedIv, int ivSlot,
                             int targetChainIndex) const;

  int getCiToEncrypt() const;
  int getBootstrapGap() const;
  bool shouldManuallyHandleCi() const;
  bool isAboveMinBsCi(int chainIndex, int distance) const;
  void handleCiAfterSubBytes(AesState& state) const;
  void handleCiAfterMixColumns(AesState& state) const;
  void handleCiAfterAddRoundKey(AesState& state) const;
  void handleCiAtEnd(AesState& state) const;
  void handleCiCtrMode(CTile& tile) const;
  bool shouldParallelize() const;
  void printStepTitle(const std::string& title) const;

private:
  const HeContext& he;
  const AesKey& key;
  int32_t numRounds = -1;
  Verbosity verbosity;
  std::ostream& out;
  std::shared_ptr<const AesHTable> hTable;

  int minBs() const;
  void bootstrapTiles(std::vector<std::shared_ptr<CTile>>& tiles, int count, int stride) const;
};

} // namespace norvanta
