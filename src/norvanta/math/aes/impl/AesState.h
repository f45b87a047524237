#pragma once

#include "norvanta/hebase/CTile.h"
#include "norvanta/math/aes/impl/AesElement.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace norvanta {

class AesBitwiseKey;

/// The AES state bit by bit under HE: 16 byte positions x 8 bit tiles, block s in slot s,
/// with the four round transformations for one direction (forward or inverse cipher).
/// Bits are XORed as (a - b)^2 and ANDed as a * b.
class AesState : public AesElement
{
public:
  AesState(const HeContext& he, bool encrypt, Verbosity verbosity = VERBOSITY_NONE,
           std::ostream& out = std::cout);
  AesState(const AesState& other);
  ~AesState() override;

  /// Packs block s into slot s (lsbFirst) at chainIndex (-1: the top).
  /// @throws std::runtime_error "No data was given to encrypt in AES state", "AES state
  ///         should have blocks of size 16 bytes each. Received a block of size <n> bytes",
  ///         or the refusals of AesElement::heEncrypt.
  void heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex);

  void validate(bool validateSameChainIndex) const override;
  /// 128 bit tiles plus the zero and one tiles.
  int getNumUsedTiles() const override;

  /// @throws std::runtime_error always: a state is never saved or loaded.
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  /// XOR with a round key; 128 squarings, one level below the lower operand.
  /// @throws std::invalid_argument for a key of another context, before any change.
  void addRoundKey(const AesBitwiseKey& key);
  /// The S-box (or its inverse) on every byte; 4432 multiplications, three levels.
  void subBytes();
  /// ShiftRows (or InvShiftRows); pointer moves only.
  void shiftRows();
  /// MixColumns (three levels) or InvMixColumns (six levels).
  void mixColumns();

  void shift(bool byRow, bool left, int index);
  void multByX();
  void xorAllBitsByOffsets(const AesState& other, const std::vector<int>& offsets);
  std::vector<std::vector<std::shared_ptr<CTile>>> calcFourBitIndicators(bool lowHalf) const;
  std::vector<std::shared_ptr<CTile>> getLiterals(size_t byteIndex, bool lowHalf) const;

  static int getLiteralCoeffInIndicator(size_t literalIndex, size_t indicatorIndex,
                                        size_t numBits);
  static uint8_t getBits0to3(uint8_t value) { return value & 0x0F; }
  static uint8_t getBits4to7(uint8_t value) { return (value >> 4) & 0x0F; }
  static std::shared_ptr<CTile> getMultiply(std::shared_ptr<CTile> a, std::shared_ptr<CTile> b);

  bool isEncrypt() const { return encrypt; }

private:
  int32_t numByteValues = 256;
  bool encrypt;
  CTile zeroTile;
  std::shared_ptr<CTile> oneTile;
};

} // namespace norvanta
