/*
 * Encrypts an expanded AES key under HE and holds it in one of two exclusive forms: a single
 * ciphertext with the bits of the round keys, or a list of separately encrypted round keys.
 * heEncrypt produces either form, uncompress turns the first into the second, and loadImpl does
 * that by itself for a compressed key. The compressed flag tells which member holds the data, and
 * validateLegal checks that flag, members and key size agree before a key is moved, printed or
 * saved. Round keys are built for a chain index derived from the context's bootstrapping range.
 */
#include "norvanta/math/aes/AesKey.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/math/aes/AesConverter.h"
#include "norvanta/math/aes/impl/AesBitwiseKey.h"
#include "norvanta/math/aes/impl/AesUtils.h"

#include <stdexcept>

namespace norvanta {

namespace {

// The constant exists for its initialiser, which registers the loader during static initialisation
// under the same name that getClassNameImpl returns.
const bool registeredAesKey = Saveable::registerLoader<AesKey>("AesKey", VERBOSITY_NONE);

} // namespace

AesKey::AesKey(const HeContext& he, Verbosity verbosity) : he(he), verbosity(verbosity) {}

AesKey::~AesKey() = default;

// The key schedule is run in plain, so the HE side receives finished round keys. A 16-byte key
// counts as 128 bits and gives 11 round keys, a 32-byte key 256 bits and 15.
void AesKey::heEncrypt(const std::vector<uint8_t>& plainKey, bool compress)
{
  int newKeySize = 8 * static_cast<int>(plainKey.size());
  // Refuses an unsupported size with a message of its own before the table lookup below, whose
  // at() would throw a bare std::out_of_range.
  AesBitwiseKey::validateMasterKeySize(newKeySize);
  std::vector<std::vector<uint8_t>> expandedKeys = AesUtils::expandPlain(plainKey);
  int numRoundKeys = AesUtils::keySizeToNumRoundKeys.at(newKeySize);
  // Refused in words before anything changes: a user reaches both with a context made for
  // another purpose.
  const std::string call = callName("AesKey::heEncrypt");
  if (compress) {
    // For a 128-bit key this is 11 * 128 = 1408, so a context of 1024 slots is refused and one of
    // 2048 slots is accepted.
    size_t numBits = static_cast<size_t>(numRoundKeys) * AesUtils::numBitsInAesRoundKey;
    if (numBits > static_cast<size_t>(he.slotCount()))
      throw std::invalid_argument(
          call + " compressed puts the " + std::to_string(numBits) + " bits of the " +
          std::to_string(numRoundKeys) + " round keys of a " + std::to_string(newKeySize) +
          "-bit key in the slots of one ciphertext, and this context has " +
          std::to_string(he.slotCount()) + " slots: use a context of " +
          std::to_string(numBits) + " slots or more, or encrypt the key uncompressed");
  } else if (!he.getBootstrappable()) {
    throw std::invalid_argument(
        call + " uncompressed encrypts the round keys at the chain index where the AES "
               "decryption, which bootstraps, adds them, and this context is not "
               "bootstrappable: make it with " +
        callName("bootstrappable") + " set in its requirement, or encrypt the key compressed");
  }
  // The key size and flags are set here because encryptCompressed and encryptBits fill in
  // compressedBits and nothing else.
  keySize = newKeySize;
  initialized = true;
  compressed = compress;
  if (compress) {
    encryptCompressed(expandedKeys);
    return;
  }
  int ci = getChainIndexAtAddRoundKey();
  std::vector<std::shared_ptr<AesBitwiseKey>> keys(numRoundKeys);
  for (int n = 0; n < numRoundKeys; ++n) {
    keys[n] = std::make_shared<AesBitwiseKey>(he, verbosity);
    keys[n]->heEncrypt(expandedKeys[n], ci);
  }
  roundKeys = std::move(keys);
}

bool AesKey::isKeySize(uint64_t bits)
{
  // The bound is tested first because the cast narrows: 2^32 + 128 would turn into 128 as an int
  // and pass for a key size.
  return bits <= 256 && AesUtils::keySizeToNumRoundKeys.count(static_cast<int>(bits)) != 0;
}

int AesKey::getNumRoundKeys() const
{
  // An unset key has keySize -1, which is passed on as 0 so that the error does not speak of a
  // negative size.
  AesBitwiseKey::validateMasterKeySize(keySize < 0 ? 0 : keySize);
  return AesUtils::keySizeToNumRoundKeys.at(keySize);
}

int AesKey::getNumUsedTiles() const
{
  int extra = compressedBits != nullptr ? 1 : 0;
  if (roundKeys.empty())
    return extra;
  // Takes the first round key's count for the others too. Nothing is validated here, so an unset
  // key simply counts 0 tiles and a compressed one 1.
  return roundKeys[0]->getNumUsedTiles() * static_cast<int>(roundKeys.size()) + extra;
}

int AesKey::getChainIndexAtAddRoundKey() const
{
  // The converter is given the distance between the two bootstrapping indices and the lower one:
  // with 10 after bootstrapping and a minimum of 3 it gets 7 and 3.
  int minBs = he.getMinChainIndexForBootstrapping();
  return AesConverter::getChainIndexAtAddRoundKey(he.getChainIndexAfterBootstrapping() - minBs,
                                                  minBs);
}

void AesKey::setChainIndex(int chainIndex)
{
  validateLegal();
  if (compressed) {
    compressedBits->setChainIndex(chainIndex);
    return;
  }
  // Checked on the first key, so that a refused chain index changes no round key.
  if (he.getTraits().supportsExplicitChainIndices())
    he.validateChainIndex(chainIndex, roundKeys[0]->getChainIndex());
  for (auto& k : roundKeys)
    k->setChainIndex(chainIndex);
}

int AesKey::getChainIndex() const
{
  validateLegal();
  return compressed ? compressedBits->getChainIndex() : roundKeys[0]->getChainIndex();
}

void AesKey::uncompress()
{
  if (!compressed)
    throw std::runtime_error("AesKey::uncompress - this AES key is not compressed");
  int numRoundKeys = getNumRoundKeys();
  int ci = getChainIndexAtAddRoundKey();
  std::vector<std::shared_ptr<AesBitwiseKey>> keys(numRoundKeys);
  for (int n = 0; n < numRoundKeys; ++n) {
    keys[n] = std::make_shared<AesBitwiseKey>(he, VERBOSITY_NONE);
    // Round key n is the run of bits starting at 128 * n, so key 3 starts at bit 384. This relies
    // on encryptCompressed having joined the round keys in order and without gaps.
    keys[n]->initFromCompressed(*compressedBits, AesUtils::numBitsInAesRoundKey,
                                static_cast<size_t>(AesUtils::numBitsInAesRoundKey) * n, ci);
  }
  // The packed ciphertext is dropped only now, since each round key above was extracted from it.
  // Both members and the flag must change together, or validateLegal fails.
  roundKeys = std::move(keys);
  compressedBits = nullptr;
  compressed = false;
  validateLegal();
}

void AesKey::validateLegal() const
{
  always_assert(initialized);
  always_assert(keySize != -1);
  if (compressed) {
    // Exactly one form may be present: leftover round keys beside a compressed ciphertext are as
    // illegal as a ciphertext beside round keys.
    always_assert(roundKeys.empty());
    always_assert(compressedBits != nullptr);
    always_assert(!compressedBits->isEmpty());
    return;
  }
  always_assert(compressedBits == nullptr);
  always_assert(roundKeys.size() == static_cast<size_t>(getNumRoundKeys()));
  // Round keys are checked against the index computed from the context, the same one heEncrypt and
  // uncompress build them for.
  int ci = getChainIndexAtAddRoundKey();
  for (const auto& key : roundKeys) {
    always_assert(key != nullptr);
    key->validateRoundKey(ci);
  }
}

void AesKey::validatePrepared() const
{
  validateLegal();
  always_assert(!compressed);
}

void AesKey::encryptBits(const std::vector<bool>& bits)
{
  always_assert_msg(bits.size() <= static_cast<size_t>(he.slotCount()),
                    "bits.size()= " + std::to_string(bits.size()) +
                        " while he.slotCount()= " + std::to_string(he.slotCount()));
  // The bits become integers 0 and 1, one per slot, in the order given; that order is what
  // uncompress later uses to find a round key.
  std::vector<int> values(bits.begin(), bits.end());
  auto tile = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*tile, values, -1);
  compressedBits = tile;
}

std::vector<bool> AesKey::extractBits(const std::vector<uint8_t>& bytes)
{
  std::vector<bool> bits;
  bits.reserve(bytes.size() * 8);
  // Bits are emitted byte by byte, 8 per byte, so a 16-byte round key yields 128 consecutive
  // entries and byte i starts at entry 8 * i.
  for (uint8_t byte : bytes)
    for (int k = 0; k < 8; ++k)
      bits.push_back(AesUtils::getBitAt(byte, k, true));
  return bits;
}

void AesKey::encryptCompressed(const std::vector<std::vector<uint8_t>>& expandedKeys)
{
  std::vector<bool> bits;
  for (const auto& k : expandedKeys) {
    std::vector<bool> b = extractBits(k);
    bits.insert(bits.end(), b.begin(), b.end());
  }
  encryptBits(bits);
}

void AesKey::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  // Validation precedes the verbosity test, so an inconsistent key throws even when nothing would
  // be printed.
  validateLegal();
  if (verbosity <= VERBOSITY_LOW)
    return;
  out << "AES key " << title << ":" << std::endl;
  if (compressed) {
    // At most the chain index and the largest value: the bits themselves are the key.
    compressedBits->debugPrint("compressed bits", VERBOSITY_LOW, out);
    return;
  }
  for (size_t i = 0; i < roundKeys.size(); ++i)
    roundKeys[i]->debugPrint("round key #" + std::to_string(i), verbosity, out);
}

int32_t AesKey::getContextId() const { return he.getContextId(); }

std::string AesKey::getClassNameImpl() const { return "AesKey"; }

void AesKey::saveImpl(std::ostream& out) const
{
  validateLegal();
  BinIoUtils::writeBool(out, initialized);
  BinIoUtils::writeBool(out, compressed);
  BinIoUtils::writeInt32(out, keySize);
  // The count tells the two forms apart on loading: it is 0 for a compressed key, whose tile then
  // follows a true flag. loadImpl reads the fields in this same order, so both must change
  // together.
  BinIoUtils::writeSizeT(out, roundKeys.size());
  for (const auto& k : roundKeys)
    k->save(out);
  BinIoUtils::writeBool(out, compressedBits != nullptr);
  if (compressedBits != nullptr)
    compressedBits->save(out);
}

void AesKey::loadImpl(std::istream& in)
{
  // Read into a fresh key, so that a refused load leaves this one as it was.
  AesKey loaded(he, verbosity);
  loaded.initialized = BinIoUtils::readBool(in);
  loaded.compressed = BinIoUtils::readBool(in);
  loaded.keySize = BinIoUtils::readInt32(in);
  uint64_t numRoundKeys = BinIoUtils::readSizeTChecked(in, 100000);
  // getNumRoundKeys also refuses a key size read from the stream that AES does not have. A count
  // of 0 is let through for the compressed form; validateLegal below rejects it if the compressed
  // flag is not set.
  always_assert(numRoundKeys == static_cast<uint64_t>(loaded.getNumRoundKeys()) ||
                numRoundKeys == 0);
  for (uint64_t i = 0; i < numRoundKeys; ++i) {
    auto k = std::make_shared<AesBitwiseKey>(he, verbosity);
    k->load(in);
    loaded.roundKeys.push_back(k);
  }
  if (BinIoUtils::readBool(in)) {
    loaded.compressedBits = std::make_shared<CTile>(he);
    loaded.compressedBits->load(in);
  }
  loaded.validateLegal();
  if (loaded.compressed)
    loaded.uncompress();
  // From here on the loaded key is uncompressed, so its ciphertext pointer is empty and is not
  // carried over. The steps that can refuse the input are already behind.
  roundKeys = std::move(loaded.roundKeys);
  compressedBits = nullptr;
  initialized = loaded.initialized;
  compressed = loaded.compressed;
  keySize = loaded.keySize;
}

} // namespace norvanta
