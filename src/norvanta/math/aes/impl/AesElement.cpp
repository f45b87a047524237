/*
 * Stores blocks bit-sliced in encrypted tiles and provides the packing, level management, noise
 * cleaning, printing and serialization that derived AES quantities build on. heEncrypt or load
 * fills the tiles and sets packed; most other methods call validate first and throw on an element
 * that is not filled. Tiles are held by shared pointers, so accessors hand out live tiles, while
 * copying an element duplicates them. Operations on the whole element need all tiles at one chain
 * index, which alignChainIndexes restores after uneven work.
 */
#include "norvanta/math/aes/impl/AesElement.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/MemoryUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/aes/impl/AesUtils.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norvanta {

// The context and the stream are referenced, not owned, so both must outlive the element.
AesElement::AesElement(const HeContext& he, Verbosity verbosity, std::ostream& out)
    : he(he), verbosity(verbosity), out(&out)
{}

AesElement::AesElement(const AesElement& other)
    : he(other.he), packed(other.packed), numBlocks(other.numBlocks), lsbFirst(other.lsbFirst),
      verbosity(other.verbosity), out(other.out)
{
  // The member initializers leave tiles empty; sharing the pointers instead would let in-place
  // operations on the copy change the original. lastPrintTime is not copied, so the copy starts
  // its own timing.
  deepCopyFromOther(other);
}

// The context is a reference and cannot be rebound, so the target keeps its own, along with its
// output stream and last print time.
AesElement& AesElement::operator=(const AesElement& other)
{
  if (this == &other)
    return *this;
  packed = other.packed;
  numBlocks = other.numBlocks;
  lsbFirst = other.lsbFirst;
  verbosity = other.verbosity;
  deepCopyFromOther(other);
  return *this;
}

AesElement::AesElement(AesElement&& other) noexcept
    : he(other.he), packed(other.packed), numBlocks(other.numBlocks), lsbFirst(other.lsbFirst),
      tiles(std::move(other.tiles)), verbosity(other.verbosity), out(other.out)
{
  // The source may still say it is packed, but with no tiles validate refuses it.
  other.tiles.clear();
}

AesElement& AesElement::operator=(AesElement&& other) noexcept
{
  // Without this test a self-move would reach the clear below and lose the tiles.
  if (this == &other)
    return *this;
  packed = other.packed;
  numBlocks = other.numBlocks;
  lsbFirst = other.lsbFirst;
  verbosity = other.verbosity;
  tiles = std::move(other.tiles);
  other.tiles.clear();
  return *this;
}

AesElement::~AesElement() = default;

void AesElement::deepCopyFromOther(const AesElement& other)
{
  // Built aside and moved in at the end, so a failing tile copy leaves the current tiles in place.
  // Null entries stay null.
  std::vector<std::vector<std::shared_ptr<CTile>>> copy(other.tiles.size());
  for (size_t b = 0; b < other.tiles.size(); ++b) {
    copy[b].resize(other.tiles[b].size());
    for (size_t k = 0; k < other.tiles[b].size(); ++k)
      if (other.tiles[b][k] != nullptr)
        copy[b][k] = std::make_shared<CTile>(*other.tiles[b][k]);
  }
  tiles = std::move(copy);
}

void AesElement::validateData(const std::vector<std::vector<uint8_t>>& blocks) const
{
  if (blocks.empty())
    throw std::runtime_error("No data was given to encrypt in AES element");
  if (blocks.size() > static_cast<size_t>(he.slotCount()))
    throw std::runtime_error(
        "Number of AES blocks exceeds the maximal number (determined by the number of slots of "
        "the HeContext). Number of given AES blocks= " +
        std::to_string(blocks.size()) +
        ". Maximal possible number of AES blocks= " + std::to_string(he.slotCount()));
  // Testing the first block is enough, since the loop below holds the others to its size.
  if (blocks[0].empty())
    throw std::runtime_error("An empty AES block was given");
  for (const auto& block : blocks)
    if (block.size() != blocks[0].size())
      throw std::runtime_error(
          "All AES blocks should be of the same size. Received first block of size " +
          std::to_string(blocks[0].size()) + " bytes and another block exists with size " +
          std::to_string(block.size()) + " bytes");
}

void AesElement::heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex,
                           bool lsbFirstArg)
{
  // Packing happens once per element; a second call is refused rather than replacing the tiles.
  if (packed)
    throw std::runtime_error("This AES element has already been packed");
  validateData(blocks);
  size_t n = blocks[0].size();
  if (n > static_cast<size_t>(AesUtils::maxNumBytesInElement))
    throw std::runtime_error("An AES element holds at most " +
                             std::to_string(AesUtils::maxNumBytesInElement) +
                             " byte positions; blocks of " + std::to_string(n) +
                             " bytes were given");
  Encoder enc(he);
  if (chainIndex != -1)
    he.validateChainIndex(chainIndex);

  int slots = he.slotCount();
  // Transposes from block order to bit order: bits[8 * b + k][s] is bit k of byte b of block s.
  // Byte value 5 at b = 2 sets entries 16 and 18 when lsbFirst, otherwise 23 and 21. Slots without
  // a block keep the initial 0.
  std::vector<std::vector<int>> bits(n * AesUtils::numBitsInByte, std::vector<int>(slots, 0));
  for (size_t b = 0; b < n; ++b)
    for (int k = 0; k < AesUtils::numBitsInByte; ++k)
      for (size_t s = 0; s < blocks.size(); ++s)
        bits[b * AesUtils::numBitsInByte + k][s] = AesUtils::getBitAt(blocks[s][b], k, lsbFirstArg);

  std::vector<std::vector<std::shared_ptr<CTile>>> newTiles(
      n, std::vector<std::shared_ptr<CTile>>(AesUtils::numBitsInByte));
  // Each iteration writes its own preallocated entry, so the threads need no lock.
  parallelFor(static_cast<int>(n) * AesUtils::numBitsInByte, true, [&](int i) {
    auto tile = std::make_shared<CTile>(he);
    enc.encodeEncrypt(*tile, bits[i], chainIndex);
    newTiles[i / AesUtils::numBitsInByte][i % AesUtils::numBitsInByte] = tile;
  });

  // Members change only after every tile has been encrypted, so a failure above leaves the element
  // unpacked.
  tiles = std::move(newTiles);
  lsbFirst = lsbFirstArg;
  numBlocks = static_cast<uint32_t>(blocks.size());
  packed = true;
  debugPrintInternal("encrypted under FHE");
}

void AesElement::validate(bool validateSameChainIndex) const
{
  if (!packed)
    throw std::runtime_error("This AES element has not been packed yet");
  always_assert(!tiles.empty());
  always_assert(tiles.at(0).size() == AesUtils::numBitsInByte);
  // The first tile supplies the reference chain index. It may be null or empty here, so -1 stands
  // in and the loop below then asserts on that tile.
  int chainIndex = tiles[0][0] != nullptr && !tiles[0][0]->isEmpty() ? tiles[0][0]->getChainIndex()
                                                                     : -1;
  for (const auto& vec : tiles) {
    always_assert(vec.size() == AesUtils::numBitsInByte);
    for (const auto& ptr : vec) {
      always_assert(ptr != nullptr);
      always_assert(!ptr->isEmpty());
      always_assert(!validateSameChainIndex || ptr->getChainIndex() == chainIndex);
    }
  }
}

int AesElement::getNumUsedTiles() const
{
  validate(true);
  return static_cast<int>(tiles.size()) * AesUtils::numBitsInByte;
}

std::vector<std::shared_ptr<CTile>>& AesElement::getByte(int row, int col)
{
  // Column-major: row 2, column 1 is position 6. Only the resulting position is bounds-checked, so
  // row 5, column 0 quietly means position 5.
  return tiles.at(row + AesUtils::numBytesInAesRow * col);
}

const std::vector<std::shared_ptr<CTile>>& AesElement::getByte(int row, int col) const
{
  return tiles.at(row + AesUtils::numBytesInAesRow * col);
}

std::shared_ptr<CTile> AesElement::getBitByByte(int byteIndex, int bitIndex)
{
  return tiles.at(byteIndex).at(bitIndex);
}

std::shared_ptr<const CTile> AesElement::getBitByByte(int byteIndex, int bitIndex) const
{
  return tiles.at(byteIndex).at(bitIndex);
}

std::shared_ptr<CTile> AesElement::getBitByRowCol(int row, int col, int bitIndex)
{
  return getByte(row, col).at(bitIndex);
}

std::shared_ptr<const CTile> AesElement::getBitByRowCol(int row, int col, int bitIndex) const
{
  return getByte(row, col).at(bitIndex);
}

std::vector<std::shared_ptr<CTile>> AesElement::getFlattenedCTiles() const
{
  // Differing chain indexes are accepted. Reordering the returned list does not reorder the
  // element, but changing a tile through it does.
  validate(false);
  std::vector<std::shared_ptr<CTile>> res;
  res.reserve(tiles.size() * AesUtils::numBitsInByte);
  for (const auto& vec : tiles)
    for (const auto& ptr : vec)
      res.push_back(ptr);
  return res;
}

std::shared_ptr<CTile> AesElement::getBitFlattened(int index)
{
  // Each call validates the element and rebuilds the whole list, so loops should take
  // getFlattenedCTiles once.
  return getFlattenedCTiles().at(index);
}

std::shared_ptr<const CTile> AesElement::getBitFlattened(int index) const
{
  return getFlattenedCTiles().at(index);
}

int AesElement::getChainIndex() const
{
  // One number can speak for the element only if all tiles agree, so this asserts when they
  // differ; call alignChainIndexes first after uneven operations.
  validate(true);
  return tiles[0][0]->getChainIndex();
}

void AesElement::setChainIndex(int chainIndex)
{
  validate(true);
  int current = tiles[0][0]->getChainIndex();
  // Checked once here so that a refused chain index leaves every tile as it was.
  if (he.getTraits().supportsExplicitChainIndices())
    he.validateChainIndex(chainIndex, current);
  for (auto& vec : tiles)
    for (auto& ptr : vec)
      ptr->setChainIndex(chainIndex);
}

void AesElement::alignChainIndexes()
{
  always_assert(getBitByByte(0, 0) != nullptr);
  // The tiles may differ here, so the indexes are read tile by tile instead of through
  // getChainIndex, which would assert. Indexes 7, 7 and 5 all become 5, because lowering needs no
  // bootstrap.
  int minCi = getBitByByte(0, 0)->getChainIndex();
  int maxCi = minCi;
  for (auto& vec : tiles)
    for (auto& bit : vec) {
      always_assert(bit != nullptr);
      minCi = std::min(minCi, bit->getChainIndex());
      maxCi = std::max(maxCi, bit->getChainIndex());
    }
  if (minCi == maxCi)
    return;
  for (auto& vec : tiles)
    for (auto& bit : vec) {
      always_assert(bit != nullptr);
      bit->setChainIndex(minCi);
    }
}

bool AesElement::shouldParallelize() const
{
  validate(false);
  // The first tile's device stands for all of them, so the tiles of an element are expected to sit
  // on the same device.
  return tiles[0][0]->getCurrentDevice().first != DEVICE_GPU;
}

void AesElement::bootstrap()
{
  validate(true);
  const BootstrapEvaluator& ev = he.getBootstrapEvaluator();
  bool parallel = shouldParallelize();
  int numBytes = static_cast<int>(tiles.size());
  if (he.getTraits().supportsBootstrapRealOptimization()) {
    // Four pairs per byte, each pair within one byte: i = 13 gives b = 3 and j = 1, hence bits 2
    // and 3 of byte 3. No tile belongs to two pairs, so the iterations are independent.
    parallelFor(numBytes * 4, parallel, [&](int i) {
      int b = i / 4, j = i % 4;
      ev.bootstrapReal(*tiles[b][2 * j], *tiles[b][2 * j + 1]);
    });
  } else {
    parallelFor(numBytes * AesUtils::numBitsInByte, parallel, [&](int i) {
      tiles[i / AesUtils::numBitsInByte][i % AesUtils::numBitsInByte]->bootstrap();
    });
  }
  debugPrintInternal("finished bootstrap");
}

void AesElement::reduceNoise()
{
  NorvantaTimer::ScopedPush section("AesElement::reduceNoise");
  validate(true);
  // The loop below runs over exactly 128 bits, so an element with fewer than 16 byte positions is
  // refused.
  always_assert(tiles.size() >= static_cast<size_t>(AesUtils::numBytesInAesBlock));
  Encoder enc(he);
  CTile three(he);
  // Encrypted at the element's own chain index so that the subtractions start from matching
  // operands. The threads only read it, each taking its own copy.
  enc.encodeEncrypt(three, 3, getChainIndex());
  parallelFor(AesUtils::numBitsInAesBlock, shouldParallelize(), [&](int i) {
    std::shared_ptr<CTile> x = getBitByByte(i / 8, i % 8);
    CTile t(three);
    // Two subtractions form 3 - 2x without a multiplication, and they must come before x is
    // squared in place. The result is x^2 * (3 - 2x): 0.9 becomes 0.81 * 1.2 = 0.972 and 0.1
    // becomes 0.01 * 2.8 = 0.028.
    t.sub(*x);
    t.sub(*x);
    x->square();
    x->multiply(t);
  });
  debugPrintInternal("finished reduceNoise");
}

void AesElement::debugPrint(const std::string& title, Verbosity verbosity,
                            std::ostream& out) const
{
  // Runs before the verbosity test, so even a silent call throws on an unpacked element or
  // unaligned tiles.
  validate(true);
  if (verbosity <= VERBOSITY_LOW)
    return;
  if (verbosity > VERBOSITY_REGULAR)
    out << std::endl;
  out << "AES " << title << ", chain index: " << getChainIndex() << std::endl;
  if (verbosity == VERBOSITY_REGULAR)
    return;
  auto now = std::chrono::system_clock::now();
  if (lastPrintTime.has_value())
    out << "Time since last print (s): "
        << std::chrono::duration_cast<std::chrono::seconds>(now - *lastPrintTime).count()
        << std::endl;
  // Mutable, so that this const method can measure the time to the next detailed print.
  lastPrintTime = now;
  out << "Memory used (MB): " << MemoryUtils::getUsedRam() << std::endl;
  if (he.hasSecretKey()) {
    Encoder enc(he);
    double sum = 0, maxNoise = 0;
    for (const auto& vec : tiles)
      for (const auto& ptr : vec)
        for (double v : enc.decryptDecodeDouble(*ptr)) {
          // Noise is the distance to the nearest integer: 0.97 counts as 0.03. A value near 2 also
          // shows little noise, so a low figure does not prove that the slots hold bits.
          double noise = std::fabs(v - std::round(v));
          sum += noise;
          maxNoise = std::max(maxNoise, noise);
        }
    out << "Average noise: "
        << sum / (static_cast<double>(tiles.size()) * AesUtils::numBitsInByte * he.slotCount())
        << std::endl;
    out << "Max noise: " << maxNoise << std::endl;
  }
  // Classes holding key material override allowsBlockDump, which stops their blocks from being
  // decrypted for output at any verbosity.
  if (verbosity == VERBOSITY_DETAILED || !allowsBlockDump())
    return;
  out << "AES blocks (hex):" << std::endl;
  debugPrintAesBlocks(out, false, false);
}

void AesElement::debugPrintInternal(const std::string& title) const
{
  // Uses the verbosity and stream given at construction; the packing, bootstrap and noise steps
  // report through here.
  debugPrint(title, verbosity, *out);
}

void AesElement::debugPrintAesBlock(unsigned blockIndex, std::ostream& out, bool asMatrix,
                                    bool inBinary) const
{
  validate(false);
  Encoder enc(he);
  std::vector<uint8_t> block(AesUtils::numBytesInAesBlock, 0);
  for (int b = 0; b < AesUtils::numBytesInAesBlock; ++b)
    for (int k = 0; k < AesUtils::numBitsInByte; ++k) {
      // Decrypts a whole tile to read one slot, 128 tiles per block, so debugPrintAesBlocks is
      // cheaper for several blocks. A blockIndex beyond the slots throws std::out_of_range.
      int v = enc.decryptDecodeInt(*tiles.at(b).at(k)).at(blockIndex);
      // Undoes the bit order chosen at packing: k = 1 shifts by 1 when lsbFirst, otherwise by 6.
      // Each bit has its own position, so XOR simply sets it.
      block[b] ^= static_cast<uint8_t>(v << (lsbFirst ? k : 7 - k));
    }
  AesUtils::printAesBlock(block, static_cast<int>(blockIndex), out, asMatrix, inBinary);
}

void AesElement::debugPrintAesBlocks(std::ostream& out, bool asMatrix, bool inBinary) const
{
  validate(false);
  Encoder enc(he);
  std::vector<std::vector<int>> values(AesUtils::numBitsInAesBlock);
  // Each tile is decrypted once and kept, so the cost is 128 decryptions however many blocks are
  // printed. Only the first 16 byte positions are shown, and fewer throw.
  for (int i = 0; i < AesUtils::numBitsInAesBlock; ++i)
    values[i] = enc.decryptDecodeInt(*tiles.at(i / 8).at(i % 8));
  for (unsigned s = 0; s < numBlocks; ++s) {
    std::vector<uint8_t> block(AesUtils::numBytesInAesBlock, 0);
    for (int b = 0; b < AesUtils::numBytesInAesBlock; ++b)
      for (int k = 0; k < AesUtils::numBitsInByte; ++k)
        block[b] ^= static_cast<uint8_t>(values[b * 8 + k].at(s) << (lsbFirst ? k : 7 - k));
    AesUtils::printAesBlock(block, static_cast<int>(s), out, asMatrix, inBinary);
  }
}

std::streamoff AesElement::save(std::ostream& out) const
{
  validate(true);
  std::streampos start = out.tellp();
  // load reads these fields in the same order and with the same widths, so both must change
  // together. The tiles follow byte by byte, bit by bit.
  BinIoUtils::writeBool(out, packed);
  BinIoUtils::writeUint32(out, numBlocks);
  BinIoUtils::writeBool(out, lsbFirst);
  BinIoUtils::writeDimInt(out, static_cast<int>(tiles.size()));
  BinIoUtils::writeDimInt(out, static_cast<int>(tiles.at(0).size()));
  for (const auto& vec : tiles)
    for (const auto& ptr : vec)
      ptr->save(out);
  return out.tellp() - start;
}

std::streamoff AesElement::load(std::istream& in)
{
  std::streampos start = in.tellg();
  bool newPacked = BinIoUtils::readBool(in);
  uint32_t newNumBlocks = BinIoUtils::readUint32(in);
  bool newLsbFirst = BinIoUtils::readBool(in);
  int bytesSize = BinIoUtils::readDimInt(in);
  int bitsSize = BinIoUtils::readDimInt(in);
  // The dimensions are checked before they size the tile table, so a corrupt header cannot cause a
  // huge allocation.
  always_assert(bytesSize <= AesUtils::maxNumBytesInElement);
  always_assert(bytesSize > 0);
  always_assert(bitsSize == AesUtils::numBitsInByte);
  if (newNumBlocks > static_cast<uint32_t>(he.slotCount()))
    throw std::runtime_error("A saved AES element holds " + std::to_string(newNumBlocks) +
                             " blocks, more than the " + std::to_string(he.slotCount()) +
                             " slots of the context");
  // Read into a fresh element, so that a refused load changes nothing here.
  AesElement loaded(he, verbosity, *out);
  loaded.packed = newPacked;
  loaded.numBlocks = newNumBlocks;
  loaded.lsbFirst = newLsbFirst;
  loaded.tiles.assign(bytesSize, std::vector<std::shared_ptr<CTile>>(bitsSize));
  for (auto& vec : loaded.tiles)
    for (auto& ptr : vec) {
      ptr = std::make_shared<CTile>(he);
      ptr->load(in);
    }
  // Also refuses a stream whose packed flag is false, or whose tiles sit at different chain
  // indexes.
  loaded.validate(true);
  // From here on there are only plain assignments and a vector move, so the element cannot end up
  // half loaded.
  packed = loaded.packed;
  numBlocks = loaded.numBlocks;
  lsbFirst = loaded.lsbFirst;
  tiles = std::move(loaded.tiles);
  return in.tellg() - start;
}

void AesElement::validateSameContext(const AesElement& other, const std::string& what) const
{
  he.validateSameContext(other.he, what);
}

} // namespace norvanta
