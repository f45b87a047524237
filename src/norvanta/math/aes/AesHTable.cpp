/*
 * Builds, checks, saves and loads the encrypted powers of the GCM hash key, split into batches of
 * one power per slot. The number of batches always follows from the table size and the slot count,
 * so it is recomputed rather than stored, and validateLegal() compares it with what is held.
 * Building and loading fill a local list first and replace the members only at the end, so the
 * size, the batches and the initialized flag change together.
 */
#include "norvanta/math/aes/AesHTable.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/aes/impl/AesBitwiseHTable.h"
#include "norvanta/math/aes/impl/AesBitwiseKey.h"
#include "norvanta/math/aes/impl/AesUtils.h"

#include <stdexcept>

namespace norvanta {

namespace {

// Initialized at program start for its side effect, which registers the class name with Saveable's
// loaders; the value itself is not read. The name must equal getClassNameImpl().
const bool registeredAesHTable = Saveable::registerLoader<AesHTable>("AesHTable", VERBOSITY_NONE);

} // namespace

AesHTable::AesHTable(const HeContext& he, Verbosity verbosity) : he(he), verbosity(verbosity) {}

AesHTable::~AesHTable() = default;

int AesHTable::requiredNumBatches(uint64_t size, int slots)
{
  // Rounds (size + 1) / slots up; the extra power is for the GCM length block. With 4 slots, 3
  // blocks need one batch but 4 blocks need two. The 64-bit type keeps the sum from overflowing.
  uint64_t n = (size + 1 + slots - 1) / slots;
  if (n > static_cast<uint64_t>(maxNumBatches))
    throw std::invalid_argument("An H table for " + std::to_string(size) +
                                " blocks would need " + std::to_string(n) +
                                " batches, more than the " + std::to_string(maxNumBatches) +
                                " allowed");
  return static_cast<int>(n);
}

void AesHTable::heEncrypt(const std::vector<uint8_t>& plainKey, unsigned int size)
{
  AesBitwiseKey::validateMasterKeySize(8 * plainKey.size());
  int slots = he.slotCount();
  // Size 0 stands for slotCount() blocks, which takes two batches because of the extra power: 4
  // slots give 5 powers.
  uint32_t newSize = size == 0 ? static_cast<uint32_t>(slots) : size;
  // saveImpl() writes the size as a signed 32-bit value, so a larger one could not be read back.
  if (newSize > static_cast<uint32_t>(INT32_MAX))
    throw std::invalid_argument("H table size " + std::to_string(newSize) + " is too large");
  int numBatches = requiredNumBatches(newSize, slots);
  std::vector<uint8_t> zero(AesUtils::numBytesInAesBlock, 0);
  // The hash key is the AES encryption of the all-zero block. It is computed in the clear, and
  // only its powers are encrypted below.
  std::vector<uint8_t> h = AesUtils::encryptUnderPlainAes(plainKey, {zero}, AES_ECB, zero).first[0];
  std::vector<std::vector<uint8_t>> powers = AesUtils::generateHTable(h, newSize + 1);
  std::vector<std::shared_ptr<AesBitwiseHTable>> batches(numBatches);
  for (int b = 0; b < numBatches; ++b) {
    size_t start = static_cast<size_t>(b) * slots;
    // The last batch may be short: with 4 slots and 6 powers, batch 1 covers powers 4 and 5,
    // counted from zero.
    size_t end = std::min(powers.size(), start + slots);
    std::vector<std::vector<uint8_t>> batch(powers.begin() + start, powers.begin() + end);
    batches[b] = std::make_shared<AesBitwiseHTable>(he, verbosity);
    batches[b]->heEncrypt(batch, he.getTopChainIndex(), false);
  }
  hTableBatches = std::move(batches);
  sizeMaxAuthGroup = newSize;
  initialized = true;
}

int AesHTable::getRequiredNumBatches() const
{
  return MathUtils::integerDivisionCeil(static_cast<int>(sizeMaxAuthGroup) + 1, he.slotCount());
}

void AesHTable::validateInit() const
{
  always_assert(initialized);
}

// An uninitialized table is legal only if it is completely empty. An initialized one must have
// exactly the number of batches its size calls for, none of them null and each valid by its own
// check.
void AesHTable::validateLegal() const
{
  if (!initialized) {
    always_assert(sizeMaxAuthGroup == 0 && hTableBatches.empty());
    return;
  }
  always_assert_msg(hTableBatches.size() == static_cast<size_t>(getRequiredNumBatches()),
                    "hTableBatches.size()= " + std::to_string(hTableBatches.size()) +
                        " while sizeMaxAuthGroup= " + std::to_string(sizeMaxAuthGroup) +
                        " and he.slotCount()= " + std::to_string(he.slotCount()));
  for (const auto& hTableBatch : hTableBatches) {
    always_assert(hTableBatch != nullptr);
    hTableBatch->validate(true);
  }
}

void AesHTable::setChainIndex(int chainIndex)
{
  validateInit();
  validateLegal();
  // Batch 0 stands for the whole table in this range check, as it does in getChainIndex().
  if (he.getTraits().supportsExplicitChainIndices())
    he.validateChainIndex(chainIndex, hTableBatches[0]->getChainIndex());
  for (auto& b : hTableBatches)
    b->setChainIndex(chainIndex);
}

int AesHTable::getChainIndex() const
{
  validateInit();
  validateLegal();
  return hTableBatches[0]->getChainIndex();
}

int AesHTable::getNumUsedTiles() const
{
  validateLegal();
  if (!initialized)
    return 0;
  return hTableBatches[0]->getNumUsedTiles() * static_cast<int>(hTableBatches.size());
}

void AesHTable::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  // Runs before the verbosity test, so an inconsistent table is reported even when nothing is
  // printed.
  validateLegal();
  if (verbosity < VERBOSITY_REGULAR)
    return;
  out << "AES H table " << title << ":" << std::endl;
  if (!initialized) {
    out << "Not initialized" << std::endl;
    return;
  }
  out << "Maximal number of AES blocks that can be authenticated: " << sizeMaxAuthGroup
      << std::endl;
  for (size_t i = 0; i < hTableBatches.size(); ++i)
    hTableBatches[i]->debugPrint("H table batch #" + std::to_string(i), verbosity, out);
}

int32_t AesHTable::getContextId() const { return he.getContextId(); }

std::string AesHTable::getClassNameImpl() const { return "AesHTable"; }

// Writes the flag, then the size, then the batches without a count. loadImpl() must read in the
// same order and derives the count from the size and its own context's slot count.
void AesHTable::saveImpl(std::ostream& out) const
{
  validateLegal();
  BinIoUtils::writeBool(out, initialized);
  if (!initialized)
    return;
  BinIoUtils::writeInt32(out, static_cast<int32_t>(sizeMaxAuthGroup));
  for (const auto& b : hTableBatches)
    b->save(out);
}

void AesHTable::loadImpl(std::istream& in)
{
  bool newInitialized = BinIoUtils::readBool(in);
  if (!newInitialized) {
    hTableBatches.clear();
    sizeMaxAuthGroup = 0;
    initialized = false;
    return;
  }
  int32_t size = BinIoUtils::readInt32(in);
  if (size < 0)
    throw std::runtime_error("A saved H table has a negative size: " + std::to_string(size));
  // Throws for an oversized table before the list is allocated, so a corrupt size cannot claim
  // huge memory.
  int numBatches = requiredNumBatches(static_cast<uint64_t>(size), he.slotCount());
  std::vector<std::shared_ptr<AesBitwiseHTable>> batches(numBatches);
  for (auto& b : batches) {
    b = std::make_shared<AesBitwiseHTable>(he, verbosity);
    b->load(in);
    b->validate(true);
  }
  // Reached only when every batch has been read and validated.
  hTableBatches = std::move(batches);
  sizeMaxAuthGroup = static_cast<uint32_t>(size);
  initialized = true;
}

} // namespace norvanta
