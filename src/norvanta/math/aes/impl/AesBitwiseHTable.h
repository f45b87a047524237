#pragma once

#include "norvanta/math/aes/impl/AesElement.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace norvanta {

/// A GHASH operand as bit tiles in GCM bit order (lsbFirst false): flattened bit i is the
/// coefficient of x^i of the GF(2^128) value in each slot. Never decrypted for a print.
class AesBitwiseHTable : public AesElement
{
public:
  AesBitwiseHTable(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);
  ~AesBitwiseHTable() override;
  AesBitwiseHTable(const AesBitwiseHTable&) = default;
  AesBitwiseHTable& operator=(const AesBitwiseHTable&) = default;
  AesBitwiseHTable(AesBitwiseHTable&&) = default;
  AesBitwiseHTable& operator=(AesBitwiseHTable&&) = default;

  /// Bit i <- bit i XOR other's bit i. @throws std::invalid_argument for another context.
  void xorInplace(const AesBitwiseHTable& other);
  /// XOR with 128 tiles in the lsbFirst order of an AES state.
  void xorInplace(const std::vector<std::shared_ptr<CTile>>& tiles);
  /// Bit i <- 1 where it equals bit i of the plain bytes (GCM order), else 0.
  void xnorInplace(const std::vector<uint8_t>& bytes);
  /// Every slot becomes the XOR of all slots (power-of-two slot counts).
  void rotateAndXorInplace();
  /// Slot s <- blocks[s] * slot s in GF(2^128); slots without a block become 0.
  void gfMultInplace(const std::vector<std::vector<uint8_t>>& blocks);

protected:
  bool allowsBlockDump() const override { return false; }

private:
  // Cleans and bootstraps when the chain index sits at the minimum plus 2.
  void refreshIfLow();
};

} // namespace norvanta
