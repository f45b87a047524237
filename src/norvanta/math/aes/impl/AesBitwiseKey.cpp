/*
 * Fills an AES round key element, either by encrypting plain bytes into every slot or by cutting a
 * bit range out of one tile that holds key bits in separate slots. Both ways end with lsbFirst
 * tiles at a requested chain index, which validateRoundKey checks.
 */
#include "norvanta/math/aes/impl/AesBitwiseKey.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/aes/impl/AesUtils.h"

#include <stdexcept>

namespace norvanta {

AesBitwiseKey::AesBitwiseKey(const HeContext& he, Verbosity verbosity)
    : AesElement(he, verbosity, std::cout)
{}

AesBitwiseKey::~AesBitwiseKey() = default;

void AesBitwiseKey::heEncrypt(const std::vector<uint8_t>& key, int chainIndex)
{
  always_assert(key.size() == AesUtils::numBytesInAesRoundKey);
  std::vector<std::vector<uint8_t>> blocks(he.slotCount(), key);
  // Qualified because this class's heEncrypt hides the base overload. The base refuses an element
  // that is already packed.
  AesElement::heEncrypt(blocks, chainIndex, true);
}

void AesBitwiseKey::validateRoundKey(int chainIndex) const
{
  always_assert(tiles.size() == AesUtils::numBytesInAesRoundKey);
  validate(true);
  always_assert(getChainIndex() == chainIndex);
}

void AesBitwiseKey::validateMasterKeySize(size_t keySize)
{
  if (AesUtils::keySizeToNumRoundKeys.count(static_cast<int>(keySize)) == 0 ||
      keySize > 256)
    throw std::runtime_error("Unsupported AES key size: " + std::to_string(keySize) + "-bit");
}

void AesBitwiseKey::validateMasterKey() const
{
  // The size is derived from the tiles: 24 byte positions make 192. An element without tiles is
  // therefore refused as a 0-bit key before validate runs.
  validateMasterKeySize(tiles.size() * AesUtils::numBitsInByte);
  validate(true);
}

void AesBitwiseKey::initFromCompressed(const CTile& keyBits, size_t keySize, size_t startIndex,
                                       int chainIndex)
{
  always_assert(!keyBits.isEmpty());
  always_assert(keySize == AesUtils::numBitsInAesRoundKey ||
                AesUtils::keySizeToNumRoundKeys.count(keySize) > 0);
  always_assert(startIndex + keySize <= static_cast<size_t>(he.slotCount()));
  // The mask product costs one level, so extraction starts one above the target. Nothing lies
  // above the top, so for that target it runs just over the bootstrapping minimum and the
  // bootstrap below raises the result.
  int e = chainIndex == he.getTopChainIndex() ? he.getMinChainIndexForBootstrapping() + 1
                                              : chainIndex + 1;
  std::vector<std::vector<std::shared_ptr<CTile>>> newTiles(
      keySize / 8, std::vector<std::shared_ptr<CTile>>(AesUtils::numBitsInByte));
  Encoder enc(he);
  int slots = he.slotCount();
  parallelFor(static_cast<int>(keySize), true, [&](int i) {
    PTile mask(he);
    std::vector<int> v(slots, 0);
    // With startIndex 128 and i = 10, only slot 138 survives the mask, and its bit goes to tile
    // [1][2].
    v[startIndex + i] = 1;
    enc.encode(mask, v, e);
    auto t = std::make_shared<CTile>(keyBits);
    t->setChainIndex(e);
    t->multiplyPlain(mask);
    // All slots but one are 0 after the mask, so summing over the slots copies the bit into each
    // of them.
    t->innerSum(1, slots, false);
    newTiles[i / 8][i % 8] = t;
  });
  tiles = std::move(newTiles);
  packed = true;
  // Bootstrapping yields one fixed chain index, so this path accepts no other target.
  if (getChainIndex() < chainIndex) {
    always_assert(chainIndex == he.getChainIndexAfterBootstrapping());
    AesElement::bootstrap();
  }
  validateRoundKey(chainIndex);
}

} // namespace norvanta
