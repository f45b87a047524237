/*
 * Carries a ciphertext's chain index and device through a simulated run and charges operations to
 * the counting context at those values. Index changes pass through storeChainIndex, which reports
 * them to the live-tile account if there is one; setChainIndex adds validation and statistics,
 * while loading and operand matching store directly. Copying and destruction report too, so each
 * copy counts as a tile of its own. Operand matching may lower this object but leaves the other
 * operand alone.
 */
#include "norvanta/hebase/counting/TrackingCiphertext.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/counting/TrackingContext.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

// The account is fetched once, here. A ciphertext made before the context has one keeps a null
// pointer for life, as do its copies. Nothing is reported yet, since index -1 means it holds
// nothing.
TrackingCiphertext::TrackingCiphertext(const TrackingContext& he)
    : AbstractCiphertext(he), trackingContext(he), liveTiles(he.getLiveTileMemory())
{
}

TrackingCiphertext::TrackingCiphertext(const TrackingCiphertext& src)
    : AbstractCiphertext(src), chainIndex(src.chainIndex), device(src.device),
      trackingContext(src.trackingContext), liveTiles(src.liveTiles)
{
  // The copy takes its index in the initialiser list, bypassing storeChainIndex, so it must
  // announce itself as a new tile.
  if (liveTiles)
    liveTiles->move(LiveTileMemory::CIPHERTEXT, -1, chainIndex);
}

TrackingCiphertext::~TrackingCiphertext()
{
  if (liveTiles)
    liveTiles->move(LiveTileMemory::CIPHERTEXT, chainIndex, -1);
}

void TrackingCiphertext::storeChainIndex(int32_t c)
{
  // Reported before the assignment, because the old value is the `from` side of the move.
  if (liveTiles)
    liveTiles->move(LiveTileMemory::CIPHERTEXT, chainIndex, c);
  chainIndex = c;
}

std::streamoff TrackingCiphertext::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, chainIndex);
  increaseOpCounter(RunStats::C_SAVE);
  return out.tellp() - start;
}

int32_t TrackingCiphertext::readChainIndex(std::istream& in)
{
  return BinIoUtils::readInt32(in);
}

void TrackingCiphertext::commitLoadedChainIndex(int32_t loaded)
{
  storeChainIndex(loaded);
  // Index and device are both settled before counting, as the counter reads the two from this
  // object.
  device = trackingContext.loadedDevice(device);
  increaseOpCounter(RunStats::C_LOAD);
}

std::streamoff TrackingCiphertext::load(std::istream& in)
{
  std::streampos start = in.tellg();
  commitLoadedChainIndex(readChainIndex(in));
  return in.tellg() - start;
}

void TrackingCiphertext::toDevice(DeviceType type, int deviceId)
{
  device = Device(type, deviceId);
}

Device TrackingCiphertext::getCurrentDevice() const
{
  return device;
}

void TrackingCiphertext::setChainIndex(int c)
{
  if (!he.getTraits().supportsExplicitChainIndices())
    return;
  // Validated against the current index before anything is stored, so a refusal leaves the
  // ciphertext, the account and the statistics unchanged.
  he.validateChainIndex(c, chainIndex);
  storeChainIndex(c);
  trackingContext.addChainIndex(c);
}

int TrackingCiphertext::getChainIndex() const
{
  return he.getTraits().supportsExplicitChainIndices() ? chainIndex : -1;
}

int TrackingCiphertext::slotCount() const
{
  return he.slotCount();
}

void TrackingCiphertext::increaseOpCounter(RunStats::OperationType op) const
{
  trackingContext.increaseOpCounter(op, getChainIndex(), device.first, 1);
}

void TrackingCiphertext::increaseRotationCounter(int offset) const
{
  trackingContext.increaseRotationCounter(offset, getChainIndex(), device.first);
}

void TrackingCiphertext::validateAndMakeCompatible(const AbstractCiphertext& other)
{
  Device otherDevice = other.getCurrentDevice();
  if (otherDevice != device)
    throw std::runtime_error(
        "Operands are not in the same device (CPU / GPU). This ciphertext is on " +
        PrintUtils::deviceToString(device) + " while the other ciphertext is on " +
        PrintUtils::deviceToString(otherDevice));
  int mine = getChainIndex();
  int theirs = other.getChainIndex();
  // Without explicit chain indices getChainIndex gives -1 for tracked operands, so they match here
  // and are never refused.
  if (mine == theirs)
    return;
  if (!he.getTraits().automaticallyMatchChainIndicesReduce())
    throw std::invalid_argument("TrackingCiphertext: mismatching chain indexes. This ciphertext: " +
                                std::to_string(mine) +
                                ", other ciphertext: " + std::to_string(theirs));
  // Only this side can be lowered: 9 against 6 becomes 6, while 6 against 9 stays at 6 and `other`
  // remains at 9.
  storeChainIndex(std::min(chainIndex, theirs));
}

std::shared_ptr<AbstractPlaintext>
TrackingCiphertext::validateAndMakeCompatible(const AbstractPlaintext& p)
{
  Device plainDevice = p.getCurrentDevice();
  if (plainDevice != device)
    throw std::runtime_error(
        "Operands are not in the same device (CPU / GPU). This ciphertext is on " +
        PrintUtils::deviceToString(device) + " while the plaintext is on " +
        PrintUtils::deviceToString(plainDevice));
  int c = getChainIndex();
  int q = p.getChainIndex();
  if (c == q)
    return nullptr;
  const HeTraits& traits = he.getTraits();
  // With the ciphertext at 9 and the plaintext at 6, a fresh plaintext is encoded at 9, so the
  // ciphertext loses no levels and `p` is not altered.
  if (c > q && traits.automaticallyMatchChainIndicesIncreasePTile()) {
    std::shared_ptr<AbstractPlaintext> res = he.createAbstractPlain();
    p.reencode(*res, c);
    return res;
  }
  if (c < q && traits.automaticallyMatchChainIndicesReduce()) {
    // The ciphertext is already the lower side: 6 against 9 stays at 6, and null tells the caller
    // to use `p` as it is.
    storeChainIndex(std::min(chainIndex, q));
    return nullptr;
  }
  // Reached when the trait for the given direction is absent; a ciphertext above its plaintext is
  // refused even where reducing is allowed.
  throw std::invalid_argument("TrackingCiphertext: mismatching chain indexes. This ciphertext: " +
                              std::to_string(c) + ", other plaintext: " + std::to_string(q));
}

} // namespace norvanta
