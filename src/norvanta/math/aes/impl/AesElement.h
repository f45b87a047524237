#pragma once

#include "norvanta/base/SaveableBasic.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;
class CTile;

/// An AES quantity held bit by bit under HE: tiles[byte][bit] is one ciphertext tile whose
/// slot s holds (as 0 or 1) that bit of that byte of block s. Bit k is the bit of value 2^k
/// when lsbFirst, else of value 2^(7-k). Slots beyond numBlocks hold 0. Byte position b of a
/// 16-byte quantity is the state byte at row b mod 4, column b / 4.
///
/// The base of the AES state, the encrypted round keys and the GHASH operands.
class AesElement : public SaveableBasic
{
public:
  /// An unpacked element with no tiles.
  AesElement(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE,
             std::ostream& out = std::cout);
  /// Deep copies: the copy gets its own tiles.
  AesElement(const AesElement& other);
  AesElement& operator=(const AesElement& other);
  /// Moves take the other's tiles; the other keeps its scalars but no tiles.
  AesElement(AesElement&& other) noexcept;
  AesElement& operator=(AesElement&& other) noexcept;
  ~AesElement() override;

  /// Makes this element's tiles new copies of the other's tiles.
  void deepCopyFromOther(const AesElement& other);

  /// Packs block s into slot s of every bit tile and encrypts the tiles at chainIndex
  /// (-1: the top). Nothing changes when it throws.
  /// @throws std::runtime_error "This AES element has already been packed", or the
  ///         refusals of validateData, or for blocks longer than 32 bytes.
  void heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex, bool lsbFirst);

  /// @throws std::runtime_error when there are no blocks, more blocks than slots, an empty
  ///         first block, or blocks of unequal sizes.
  void validateData(const std::vector<std::vector<uint8_t>>& blocks) const;

  /// @throws std::runtime_error "This AES element has not been packed yet".
  /// @throws assert_error on missing, empty or (when asked) unaligned tiles.
  virtual void validate(bool validateSameChainIndex) const;

  /// Byte positions x 8.
  virtual int getNumUsedTiles() const;

  std::vector<std::shared_ptr<CTile>>& getByte(int row, int col);
  const std::vector<std::shared_ptr<CTile>>& getByte(int row, int col) const;
  std::shared_ptr<CTile> getBitByByte(int byteIndex, int bitIndex);
  std::shared_ptr<const CTile> getBitByByte(int byteIndex, int bitIndex) const;
  std::shared_ptr<CTile> getBitByRowCol(int row, int col, int bitIndex);
  std::shared_ptr<const CTile> getBitByRowCol(int row, int col, int bitIndex) const;
  /// All tile pointers, byte-major: entry 8 * byte + bit (shared with this element).
  std::vector<std::shared_ptr<CTile>> getFlattenedCTiles() const;
  std::shared_ptr<CTile> getBitFlattened(int index);
  std::shared_ptr<const CTile> getBitFlattened(int index) const;

  int getChainIndex() const;
  void setChainIndex(int chainIndex);
  /// Brings every tile to the smallest chain index among them.
  void alignChainIndexes();
  /// Whether the loops of this element may run on several threads (tiles not on a GPU).
  bool shouldParallelize() const;

  /// Bootstraps every tile (in pairs through bootstrapReal where the backend offers it).
  void bootstrap();
  /// Maps every bit value b to 3b^2 - 2b^3, pulling it towards 0 or 1.
  void reduceNoise();

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  void debugPrintInternal(const std::string& title) const;
  void debugPrintAesBlock(unsigned blockIndex, std::ostream& out, bool asMatrix,
                          bool inBinary) const;
  void debugPrintAesBlocks(std::ostream& out, bool asMatrix, bool inBinary) const;

  /// Saves a packed element whose tiles share one chain index.
  std::streamoff save(std::ostream& out) const override;
  /// Loads a saved element; a refused load changes nothing.
  /// @throws assert_error for 0 or more than 32 byte positions or not 8 bits per byte;
  ///         std::runtime_error for more blocks than slots or a short stream.
  std::streamoff load(std::istream& in) override;

  const HeContext& getHeContext() const { return he; }
  bool isPacked() const { return packed; }
  uint32_t getNumBlocks() const { return numBlocks; }
  bool isLsbFirst() const { return lsbFirst; }
  size_t getNumBytes() const { return tiles.size(); }

protected:
  const HeContext& he;
  bool packed = false;
  uint32_t numBlocks = 0;
  bool lsbFirst = true;
  std::vector<std::vector<std::shared_ptr<CTile>>> tiles;
  Verbosity verbosity;
  std::ostream* out;
  mutable std::optional<std::chrono::system_clock::time_point> lastPrintTime;

  /// Whether a detailed print may show the decrypted blocks. Key material is never printed.
  virtual bool allowsBlockDump() const { return true; }

  /// Runs body(i) for i in [0, n) on OpenMP threads when parallel, rethrowing the first
  /// failure on the calling thread.
  template <typename F>
  static void parallelFor(int n, bool parallel, F&& body);

  // Refuses an operand of another context before anything changes.
  void validateSameContext(const AesElement& other, const std::string& what) const;
};

} // namespace norvanta

#include "norvanta/base/OmpExceptionCatcher.h"

namespace norvanta {

template <typename F>
void AesElement::parallelFor(int n, bool parallel, F&& body)
{
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < n; ++i)
    catcher.run([&] { body(i); });
  catcher.rethrow();
}

} // namespace norvanta
