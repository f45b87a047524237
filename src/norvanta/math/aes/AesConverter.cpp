/*
 * Runs the AES rounds homomorphically on bit tiles and turns the decrypted bits into encrypted
 * numbers. ECB walks the inverse rounds directly; CTR and GCM run the forward rounds on counter
 * blocks and XOR the resulting keystream with the plain ciphertext bits. GCM then authenticates
 * the ciphertext, reduces the comparison with the tag to one encrypted 0 or 1, and multiplies
 * every number by it. Between steps the handleCi methods keep the state's chain index high enough
 * for the next multiplication, bootstrapping by hand for certain bootstrap gaps and otherwise
 * relying on the context's automatic bootstrapping.
 */
#include "norvanta/math/aes/AesConverter.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/aes/AesHTable.h"
#include "norvanta/math/aes/AesKey.h"
#include "norvanta/math/aes/NumberConfig.h"
#include "norvanta/math/aes/impl/AesBitwiseHTable.h"
#include "norvanta/math/aes/impl/AesBitwiseKey.h"
#include "norvanta/math/aes/impl/AesState.h"
#include "norvanta/math/aes/impl/AesUtils.h"
#include "norvanta/math/aes/impl/NumbersExtractor.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

namespace {

// Runs body(0) to body(n - 1), on several threads if parallel is set. Iterations may run in any
// order, so each body must write only to its own data.
template <typename F>
void parallelFor(int n, bool parallel, F&& body)
{
  // An exception must not leave an OpenMP region, or the program terminates. The catcher holds it
  // inside the loop and rethrows it once all the threads have joined.
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < n; ++i)
    catcher.run([&] { body(i); });
  catcher.rethrow();
}

} // namespace

AesConverter::AesConverter(const HeContext& he, const AesKey& key, Verbosity verbosity,
                           std::ostream& out)
    : he(he), key(key), verbosity(verbosity), out(out)
{
  // All checks come before numRounds is set, so a constructed converter has a bootstrappable
  // context and a prepared key from that same context.
  if (!he.getBootstrappable())
    throw std::runtime_error("AES converter requires bootstrappable HE context");
  he.validateSameContext(key.getHeContext(), "AES key");
  key.validatePrepared();
  // One round key is used up before the first round, so 11 round keys give 10 rounds and the last
  // key has index numRounds.
  numRounds = key.getNumRoundKeys() - 1;
}

// The cases cover gaps 5 to 13, the same range that shouldManuallyHandleCi() accepts, so the two
// must change together. For example, gap 9 with minBs 3 gives 7, while gap 15 falls to the default
// and gives 18.
int AesConverter::getChainIndexAtAddRoundKey(int g, int minBs)
{
  switch (g) {
  case 5:
  case 6:
  case 7:
  case 9:
  case 10:
  case 11:
    return minBs + 4;
  case 8:
    return minBs + 8;
  case 12:
  case 13:
    return minBs + 10;
  default:
    return minBs + g;
  }
}

int AesConverter::minBs() const { return he.getMinChainIndexForBootstrapping(); }

// The number of chain indices a bootstrap gains: if bootstrapping needs index 3 and ends at 12,
// the gap is 9. The handleCi methods choose their steps by this value.
int AesConverter::getBootstrapGap() const
{
  return he.getChainIndexAfterBootstrapping() - minBs();
}

// Only gaps 5 to 13 have a hand-made schedule. Outside them the handleCi methods return at once,
// and encryptAesBatchEcb() insists on automatic bootstrapping instead.
bool AesConverter::shouldManuallyHandleCi() const
{
  int g = getBootstrapGap();
  return g >= 5 && g <= 13;
}

bool AesConverter::isAboveMinBsCi(int chainIndex, int distance) const
{
  return chainIndex - minBs() >= distance;
}

// Picks the chain index for encrypting the input from that of round key 0, and never goes above
// it. With gap 12, a key at minBs + 12 gives minBs + 10, one at minBs + 8 gives minBs + 7 and one
// at minBs + 5 gives minBs + 4. A key too low for the schedule fails the assertion.
int AesConverter::getCiToEncrypt() const
{
  int keyCi = key.getRoundKeys().at(0)->getChainIndex();
  if (!shouldManuallyHandleCi())
    return keyCi;
  int g = getBootstrapGap();
  int m = minBs();
  if (g == 8) {
    always_assert(isAboveMinBsCi(keyCi, 7));
    return isAboveMinBsCi(keyCi, 8) ? m + 8 : m + 7;
  }
  always_assert(isAboveMinBsCi(keyCi, 4));
  if (isAboveMinBsCi(keyCi, 10) && (g == 12 || g == 13))
    return m + 10;
  if (isAboveMinBsCi(keyCi, 7) && (g == 6 || g == 7 || g == 12 || g == 13))
    return m + 7;
  return m + 4;
}

// Here d is the distance to the lowest index that can still be bootstrapped, so d == 0 is the last
// chance to refresh. With gap 7 and d == 0 the state rises to minBs + 7, is lowered to minBs + 6
// and then has its noise reduced. With gap 7 and d == 3 nothing happens.
void AesConverter::handleCiAfterSubBytes(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  int g = getBootstrapGap();
  int c = state.getChainIndex();
  int d = c - minBs();
  // Gap 8 refreshes early, at distance 2, and drops one below the top; the general path below
  // would act only at distance 0.
  if (g == 8 && d == 2) {
    state.reduceNoise();
    state.bootstrap();
    state.setChainIndex(minBs() + 7);
    return;
  }
  // Whether this call refreshed the state to the top of the bootstrap range; it keeps its
  // value through the lowering below.
  bool top = false;
  if (d == 0) {
    state.bootstrap();
    top = state.getChainIndex() == minBs() + g;
  }
  // Gaps 10 and 11 are lowered on every call, even without a bootstrap, while gaps 7, 8 and 13 are
  // lowered only right after a refresh. The lowering comes before reduceNoise(), so the noise is
  // reduced at the index the next step starts from.
  if (g == 10 || ((g == 7 || g == 13) && top))
    state.setChainIndex(state.getChainIndex() - 1);
  if (g == 11 || (g == 8 && top))
    state.setChainIndex(state.getChainIndex() - 2);
  if (g == 5 || g == 9 || g == 10 || g == 11 ||
      ((g == 6 || g == 7 || g == 8 || g == 12 || g == 13) && top))
    state.reduceNoise();
}

// Follows the same pattern as handleCiAfterSubBytes() with other gap rules. Gap 5 is lowered by
// one on each call, and gaps 12 and 13 also reduce noise at d == 3 without a bootstrap. For
// example, gap 13 at d == 0 goes up to minBs + 13 and down to minBs + 12 before reduceNoise().
void AesConverter::handleCiAfterMixColumns(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  int g = getBootstrapGap();
  int d = state.getChainIndex() - minBs();
  if (g == 8 && d == 2) {
    state.reduceNoise();
    state.bootstrap();
    return;
  }
  // Whether this call refreshed the state to the top of the bootstrap range; it keeps its
  // value through the lowering below.
  bool top = false;
  if (d == 0) {
    state.bootstrap();
    top = state.getChainIndex() == minBs() + g;
  }
  if (g == 5 || ((g == 7 || g == 13) && top))
    state.setChainIndex(state.getChainIndex() - 1);
  if (((g == 6 || g == 7 || g == 8) && top) || ((g == 12 || g == 13) && (top || d == 3)))
    state.reduceNoise();
}

// Prepares the state for the SubBytes of the next round.
void AesConverter::handleCiAfterAddRoundKey(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  int g = getBootstrapGap();
  int d = state.getChainIndex() - minBs();
  // Whether this call refreshed the state to the top of the bootstrap range; it keeps its
  // value through the lowering below.
  bool top = false;
  if (d == 0) {
    state.bootstrap();
    top = state.getChainIndex() == minBs() + g;
  }
  if (g == 7 && top)
    state.setChainIndex(state.getChainIndex() - 1);
  else if (g == 8 && (d == 2 || top))
    state.reduceNoise();
  else if (g == 12 && top)
    state.reduceNoise();
  // The index is read again because the steps above may have changed it; a state left at minBs
  // would have nothing to spend in the next round.
  if (state.getChainIndex() == minBs())
    state.bootstrap();
}

// Bootstraps whatever the current index is, so that the last AddRoundKey and the callers' later
// work start from a refreshed state.
void AesConverter::handleCiAtEnd(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  state.bootstrap();
}

// Called just before the squaring in doDecryptAesBatchCtr(), which a tile at minBs could not
// afford without dropping below the bootstrappable range.
void AesConverter::handleCiCtrMode(CTile& tile) const
{
  if (!shouldManuallyHandleCi())
    return;
  if (tile.getChainIndex() == minBs())
    tile.bootstrap();
}

// On a GPU the tile loops stay on one thread.
bool AesConverter::shouldParallelize() const
{
  return he.getDefaultDevice().first != DEVICE_GPU;
}

void AesConverter::printStepTitle(const std::string& title) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (verbosity >= VERBOSITY_REGULAR)
    out << std::endl;
  out << "*** Starting AES " << title << " ***" << std::endl;
}

// Forward cipher: round key 0, then numRounds - 1 full rounds, then a last round without
// MixColumns, as AES defines it. With 11 round keys the loop runs for r = 1 to 9 and the last
// round uses key 10. The result has one tile per bit of the block, with block i in slot i.
std::vector<std::shared_ptr<CTile>> AesConverter::encryptAesBatchEcb(
    const std::vector<std::vector<uint8_t>>& blocks) const
{
  // Without a manual schedule nothing here would refresh the state, so the context has to do it.
  if (!shouldManuallyHandleCi() && !he.getAutomaticBootstrapping())
    throw std::runtime_error("AES converter requires HE context with automatic bootstrapping "
                             "for the given HE context");
  const auto& roundKeys = key.getRoundKeys();
  AesState state(he, true, verbosity, out);
  state.heEncrypt(blocks, getCiToEncrypt());
  state.addRoundKey(*roundKeys.at(0));
  for (int r = 1; r < numRounds; ++r) {
    printStepTitle("round " + std::to_string(r));
    state.subBytes();
    handleCiAfterSubBytes(state);
    state.shiftRows();
    state.mixColumns();
    handleCiAfterMixColumns(state);
    state.addRoundKey(*roundKeys.at(r));
    handleCiAfterAddRoundKey(state);
  }
  printStepTitle("round " + std::to_string(numRounds));
  state.subBytes();
  state.shiftRows();
  handleCiAtEnd(state);
  state.addRoundKey(*roundKeys.at(numRounds));
  state.reduceNoise();
  return state.getFlattenedCTiles();
}

// Inverse cipher, using the round keys from last to first. The inverse MixColumns comes after
// AddRoundKey, which lets the round keys be used as they are; swapping the two would need
// transformed keys. The handleCi methods play no part here, so automatic bootstrapping is required
// whatever the gap.
std::vector<std::shared_ptr<CTile>> AesConverter::decryptAesBatchEcb(
    const std::vector<std::vector<uint8_t>>& blocks, const NumberConfig& config) const
{
  NorvantaTimer::ScopedPush section("AesConverter::decryptAesBatchEcb");
  if (!he.getAutomaticBootstrapping())
    throw std::runtime_error(
        "AES decryption in ECB mode requires HE context with automatic bootstrapping");
  const auto& roundKeys = key.getRoundKeys();
  AesState state(he, false, verbosity, out);
  state.heEncrypt(blocks, -1);
  state.addRoundKey(*roundKeys.at(numRounds));
  for (int r = numRounds - 1; r >= 1; --r) {
    printStepTitle("round " + std::to_string(r));
    state.shiftRows();
    state.subBytes();
    state.addRoundKey(*roundKeys.at(r));
    state.mixColumns();
    state.reduceNoise();
  }
  printStepTitle("round 0");
  state.shiftRows();
  state.subBytes();
  state.addRoundKey(*roundKeys.at(0));
  state.reduceNoise();
  return NumbersExtractor::extract(state.getFlattenedCTiles(), config);
}

AesConverter::Result AesConverter::decryptAesEcb(const std::vector<std::vector<uint8_t>>& blocks,
                                                 const NumberConfig& config) const
{
  NorvantaTimer::ScopedPush section("AesConverter::decryptAesEcb");
  AesUtils::validateAesBlocks(blocks);
  // The result is dropped: if the configuration makes this call throw, it does so before the
  // costly HE work.
  config.getNumBits();
  if (!he.getAutomaticBootstrapping())
    throw std::runtime_error(
        "AES decryption in ECB mode requires HE context with automatic bootstrapping");
  size_t s = he.slotCount();
  // Rounds up, so 5 blocks with 4 slots make two batches, of 4 blocks and 1 block.
  int numBatches = MathUtils::integerDivisionCeil(static_cast<int>(blocks.size()),
                                                  static_cast<int>(s));
  Result res;
  for (int b = 0; b < numBatches; ++b)
    res.push_back(decryptAesBatchEcb(MathUtils::getBatch(blocks, b, s), config));
  return res;
}

AesConverter::Result AesConverter::decryptAesCtr(const std::vector<uint8_t>& iv,
                                                 const std::vector<std::vector<uint8_t>>& blocks,
                                                 const NumberConfig& config) const
{
  NorvantaTimer::ScopedPush section("AesConverter::decryptAesCtr");
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(blocks);
  config.getNumBits();
  std::vector<std::vector<uint8_t>> counters;
  // One counter per block, so the counter batches below line up slot by slot with the block
  // batches.
  AesUtils::generateCounters(counters, iv, static_cast<int>(blocks.size()), false);
  size_t s = he.slotCount();
  int numBatches = MathUtils::integerDivisionCeil(static_cast<int>(blocks.size()),
                                                  static_cast<int>(s));
  Result res;
  for (int b = 0; b < numBatches; ++b) {
    auto bits = doDecryptAesBatchCtr(MathUtils::getBatch(blocks, b, s),
                                     MathUtils::getBatch(counters, b, s));
    res.push_back(NumbersExtractor::extract(bits, config));
  }
  return res;
}

// Encrypts the counters with the forward cipher and XORs the plain ciphertext bits into the
// keystream tiles in place. There may be more counters than blocks: the extra slots then keep
// their plain encrypted counter bits, which decryptAesGcm() relies on.
std::vector<std::shared_ptr<CTile>> AesConverter::doDecryptAesBatchCtr(
    const std::vector<std::vector<uint8_t>>& blocks,
    const std::vector<std::vector<uint8_t>>& counters) const
{
  NorvantaTimer::ScopedPush section("AesConverter::doDecryptAesBatchCtr");
  Encoder enc(he);
  std::vector<std::shared_ptr<CTile>> ks = encryptAesBatchEcb(counters);
  int slots = he.slotCount();
  parallelFor(AesUtils::numBitsInAesBlock, shouldParallelize(), [&](int k) {
    // Tile k holds one bit of every block in the batch: k = 13 is bit 5 of byte 1.
    int j = k / 8, t = k % 8;
    // Slots without a block stay 0, and XOR with 0 leaves their keystream bit as it is.
    std::vector<int> values(slots, 0);
    for (size_t i = 0; i < blocks.size(); ++i)
      values[i] = AesUtils::getBitAt(blocks[i].at(j), t, true);
    PTile p(he);
    enc.encode(p, values, ks[k]->getChainIndex());
    ks[k]->subPlain(p);
    handleCiCtrMode(*ks[k]);
    // For bits, (a - b) squared equals a XOR b: 1 - 0 and 0 - 1 both square to 1, and equal bits
    // give 0. This costs one multiplication of ciphertexts.
    ks[k]->square();
  });
  return ks;
}

// A null table is accepted and clears the current one, after which decryptAesGcm() throws.
void AesConverter::setHTable(std::shared_ptr<const AesHTable> table)
{
  if (table != nullptr)
    he.validateSameContext(table->getHeContext(), "AES H table");
  hTable = std::move(table);
}

int AesConverter::getNumUsedTiles() const
{
  return key.getNumUsedTiles() + (hTable != nullptr ? hTable->getNumUsedTiles() : 0);
}

void AesConverter::bootstrapTiles(std::vector<std::shared_ptr<CTile>>& tiles, int count,
                                  int stride) const
{
  // Tiles i and i + stride for i = 0, 2 stride, 4 stride, ... < count - stride; with
  // stride 1 and count 128 that is every tile, in pairs (2j, 2j + 1).
  const BootstrapEvaluator& ev = he.getBootstrapEvaluator();
  // With this trait one call refreshes two tiles of real values together, which is why the tiles
  // are taken in pairs.
  bool real = he.getTraits().supportsBootstrapRealOptimization();
  std::vector<int> firsts;
  for (int i = 0; i < count - stride; i += 2 * stride)
    firsts.push_back(i);
  parallelFor(static_cast<int>(firsts.size()), shouldParallelize(), [&](int n) {
    int i = firsts[n];
    if (real) {
      ev.bootstrapReal(*tiles[i], *tiles[i + stride]);
    } else {
      tiles[i]->bootstrap();
      tiles[i + stride]->bootstrap();
    }
  });
}

// All arguments are checked before any HE work. The numbers are computed first and multiplied by
// the authentication result at the end, so a wrong tag turns them into zeros.
AesConverter::Result AesConverter::decryptAesGcm(CTile& authResult, const std::vector<uint8_t>& iv,
                                                 const std::vector<std::vector<uint8_t>>& blocks,
                                                 const std::vector<uint8_t>& tag,
                                                 const NumberConfig& config) const
{
  NorvantaTimer::ScopedPush section("AesConverter::decryptAesGcm");
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(blocks);
  int slots = he.slotCount();
  int n = static_cast<int>(blocks.size());
  int numBatches = MathUtils::integerDivisionCeil(n, slots);
  // The slot just after the last block in the last batch, where the encrypted IV is expected. With
  // 4 slots, 5 blocks give slot 1, while 8 blocks fill the last batch and give slot 0, which needs
  // a separate encryption.
  int ivSlot = n % slots;
  if (tag.size() != AesUtils::numBytesInAesBlock)
    throw std::invalid_argument("The given tag is not of valid size. Given tag size= " +
                                std::to_string(tag.size()) + ". Expected tag size= " +
                                std::to_string(AesUtils::numBytesInAesBlock));
  if (hTable == nullptr)
    throw std::runtime_error("AesConverter::decryptAesGcm - H table is not set.");
  // Authentication needs n + 1 powers, and a table of size n holds that many because its size
  // leaves out the length block.
  if (hTable->getSizeMaxAuthGroup() < static_cast<unsigned>(n))
    throw std::runtime_error("AesConverter::decryptAesGcm - H table too small to authenticated "
                             "the given number of blocks. H table size: " +
                             std::to_string(hTable->getSizeMaxAuthGroup()) +
                             ". Given number of blocks: " + std::to_string(n));
  he.validateSameContext(authResult.getHeContext(), "authentication result tile");
  config.getNumBits();

  std::vector<std::vector<uint8_t>> counters;
  AesUtils::generateCounters(counters, iv, n, true);
  Result res;
  std::vector<std::shared_ptr<CTile>> encryptedIv;
  for (int b = 0; b < numBatches; ++b) {
    auto bits = doDecryptAesBatchCtr(MathUtils::getBatch(blocks, b, slots),
                                     MathUtils::getBatch(counters, b, slots));
    if (b == numBatches - 1 && ivSlot != 0) {
      // Own copies: the extraction below may bootstrap its bit tiles in place, which would
      // leave the pre-counter tiles at another chain index than the rest.
      for (const auto& t : bits)
        encryptedIv.push_back(std::make_shared<CTile>(*t));
    }
    res.push_back(NumbersExtractor::extract(bits, config));
  }
  printStepTitle("authentication");
  if (ivSlot == 0)
    encryptedIv = encryptAesBatchEcb({iv});
  always_assert(encryptedIv.at(0) != nullptr);
  int encryptedIvCi = encryptedIv[0]->getChainIndex();
  for (const auto& tilePtr : encryptedIv)
    always_assert(tilePtr != nullptr && tilePtr->getChainIndex() == encryptedIvCi);
  // The XOR in authenticateAesBlocks() needs a multiplication, so tiles at the lowest index are
  // refreshed first. The loop above has shown that all of them share one index.
  if (encryptedIvCi == minBs())
    bootstrapTiles(encryptedIv, AesUtils::numBitsInAesBlock, 1);
  // The authentication result is brought to the index of the number tiles it will multiply.
  int targetChainIndex = res.at(0).at(0)->getChainIndex();
  authenticateAesBlocks(authResult, blocks, tag, encryptedIv, ivSlot, targetChainIndex);

  // Flattens the batch and tile loops into one list, so that parallelFor() can spread all the
  // tiles over the threads.
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t b = 0; b < res.size(); ++b)
    for (size_t t = 0; t < res[b].size(); ++t)
      pairs.emplace_back(b, t);
  parallelFor(static_cast<int>(pairs.size()), shouldParallelize(), [&](int i) {
    auto& tile = res[pairs[i].first][pairs[i].second];
    // A bit configuration hands back the decrypted tiles themselves; work on copies so that
    // no tile is multiplied twice.
    tile = std::make_shared<CTile>(*tile);
    tile->multiply(authResult);
  });
  if (verbosity >= VERBOSITY_REGULAR)
    out << "AES finished multiplying the AES-decrypted blocks by the authentication results, "
           "chain index: "
        << res.at(0).at(0)->getChainIndex() << std::endl;
  return res;
}

// Computes the GCM tag under encryption and compares it with the given one. Each block is
// multiplied by its power of H, the products are XORed across slots and batches, and the encrypted
// IV is added. What remains is one equality bit per tag bit, and their product is 1 only if all
// 128 match.
void AesConverter::authenticateAesBlocks(CTile& authResult,
                                         const std::vector<std::vector<uint8_t>>& blocks,
                                         const std::vector<uint8_t>& tag,
                                         std::vector<std::shared_ptr<CTile>> encryptedIv,
                                         int ivSlot, int targetChainIndex) const
{
  NorvantaTimer::ScopedPush section("AesConverter::authenticateAesBlocks");
  always_assert(hTable != nullptr);
  hTable->validateInit();
  hTable->validateLegal();
  int slots = he.slotCount();
  int n = static_cast<int>(blocks.size());
  int m = minBs();
  std::vector<std::vector<uint8_t>> auth(blocks);
  // The closing length block of GCM: no additional data, so the upper half is 0, and the lower
  // half is the ciphertext length in bits, for example 384 for 3 blocks.
  auth.push_back(AesUtils::bigIntToAesBlock(AesUint128(128) * AesUint128(n)));
  // The table starts at H^1, but GCM gives the first block the highest power. After the reversal
  // the length block meets H^1, the last ciphertext block H^2 and the first one H^(n + 1).
  std::reverse(auth.begin(), auth.end());
  int numAuthBatches = MathUtils::integerDivisionCeil(n + 1, slots);
  AesBitwiseHTable acc(he, VERBOSITY_NONE);
  for (int b = 0; b < numAuthBatches; ++b) {
    // The multiplication works in place, so it is done on a copy and the shared table keeps its
    // powers for the next call.
    AesBitwiseHTable htb(*hTable->getBatches().at(b));
    htb.gfMultInplace(MathUtils::getBatch(auth, b, slots));
    htb.debugPrint("finished multiplying batch of encrypted AES blocks by the corresponding H "
                   "table batch",
                   verbosity, out);
    htb.rotateAndXorInplace();
    htb.debugPrint("finished computing the XOR of the resulted products", verbosity, out);
    if (htb.getChainIndex() <= m + 1)
      htb.bootstrap();
    htb.reduceNoise();
    // There is always a batch 0, since the length block alone makes n + 1 at least 1, so acc never
    // keeps its initial empty value.
    if (b == 0) {
      acc = std::move(htb);
    } else {
      if (acc.getChainIndex() == m)
        acc.bootstrap();
      acc.xorInplace(htb);
    }
  }
  acc.xorInplace(encryptedIv);
  acc.debugPrint("finished computing the XOR of the result and the initialization vector (IV)",
                 verbosity, out);
  // XNOR with the plain tag gives 1 where the bits agree and 0 where they differ.
  acc.xnorInplace(tag);
  acc.debugPrint("finished generating indicator of whether the result and the tag are equal",
                 verbosity, out);
  if (acc.getChainIndex() <= m + 1)
    acc.bootstrap();
  acc.reduceNoise();

  std::vector<std::shared_ptr<CTile>> bits = acc.getFlattenedCTiles();
  int count = AesUtils::numBitsInAesBlock;
  // Multiplies the 128 bits as a tree in 7 levels, so the depth is 7 and not 127. At k = 4 the
  // tiles 0, 8, 16 and so on take in tiles 4, 12, 20 and so on; only multiples of k are still in
  // use, and these are the ones bootstrapTiles() refreshes.
  for (int k = 1; k < count; k *= 2) {
    if (bits[0]->getChainIndex() == m)
      bootstrapTiles(bits, count, k);
    std::vector<int> firsts;
    for (int i = 0; i < count - k; i += 2 * k)
      firsts.push_back(i);
    parallelFor(static_cast<int>(firsts.size()), shouldParallelize(),
                [&](int idx) { bits[firsts[idx]]->multiply(*bits[firsts[idx] + k]); });
  }
  authResult = *bits[0];
  if (authResult.getChainIndex() == m)
    authResult.bootstrap();
  // Only ivSlot holds a meaningful comparison, as the encrypted IV was there. The mask clears the
  // other slots and innerSum() copies the bit to all of them: with 4 slots and ivSlot 1, (x, 1, y,
  // z) becomes (0, 1, 0, 0) and then (1, 1, 1, 1).
  std::vector<int> mask(slots, 0);
  mask.at(ivSlot) = 1;
  PTile p(he);
  Encoder(he).encode(p, mask, authResult.getChainIndex());
  authResult.multiplyPlain(p);
  authResult.innerSum(1, slots, false);
  // Lowering an index is possible directly, but raising it takes a bootstrap, so this must come
  // before setChainIndex().
  if (authResult.getChainIndex() < targetChainIndex)
    authResult.bootstrap();
  authResult.setChainIndex(targetChainIndex);
}

} // namespace norvanta
