/*
 * Holds the chain index and device of a simulated plaintext and reports its operations to the
 * tracking context. Copying, destruction and index changes also update the shared live-tile
 * account when there is one, with -1 as the index of a plaintext that does not exist yet or any
 * more.
 */
#include "norvanta/hebase/counting/TrackingPlaintext.h"
#include "norvanta/hebase/counting/TrackingContext.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"

namespace norvanta {

// The account is taken once, here; a plaintext keeps reporting to it even if the context later
// switches to another.
TrackingPlaintext::TrackingPlaintext(const TrackingContext& he)
    : AbstractPlaintext(he), trackingContext(he), liveTiles(he.getLiveTileMemory())
{
}

TrackingPlaintext::TrackingPlaintext(const TrackingPlaintext& src)
    : AbstractPlaintext(src), chainIndex(src.chainIndex), device(src.device),
      trackingContext(src.trackingContext), liveTiles(src.liveTiles)
{
  if (liveTiles)
    liveTiles->move(LiveTileMemory::PLAINTEXT, -1, chainIndex);
}

TrackingPlaintext::~TrackingPlaintext()
{
  // Undoes the entry at the current index, which balances the moves made by the copy constructor
  // and storeChainIndex.
  if (liveTiles)
    liveTiles->move(LiveTileMemory::PLAINTEXT, chainIndex, -1);
}

void TrackingPlaintext::storeChainIndex(int32_t c)
{
  // Must run before the assignment, since it needs the old index: going from 3 to 5 moves the
  // entry from 3 to 5.
  if (liveTiles)
    liveTiles->move(LiveTileMemory::PLAINTEXT, chainIndex, c);
  chainIndex = c;
}

std::streamoff TrackingPlaintext::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, chainIndex);
  increaseOpCounter(RunStats::P_SAVE);
  return out.tellp() - start;
}

int32_t TrackingPlaintext::readChainIndex(std::istream& in)
{
  return BinIoUtils::readInt32(in);
}

void TrackingPlaintext::commitLoadedChainIndex(int32_t loaded)
{
  // Index and device are both settled before counting, because increaseOpCounter reads them.
  storeChainIndex(loaded);
  device = trackingContext.loadedDevice(device);
  increaseOpCounter(RunStats::P_LOAD);
}

std::streamoff TrackingPlaintext::load(std::istream& in)
{
  std::streampos start = in.tellg();
  commitLoadedChainIndex(readChainIndex(in));
  return in.tellg() - start;
}

void TrackingPlaintext::toDevice(DeviceType type, int deviceId)
{
  device = Device(type, deviceId);
}

Device TrackingPlaintext::getCurrentDevice() const
{
  return device;
}

void TrackingPlaintext::setChainIndex(int c)
{
  if (!he.getTraits().supportsExplicitChainIndices())
    return;
  // Validated before storing, so a refused index changes neither the plaintext nor the account.
  he.validateChainIndex(c, -1);
  storeChainIndex(c);
  trackingContext.addChainIndex(c);
}

int TrackingPlaintext::getChainIndex() const
{
  return he.getTraits().supportsExplicitChainIndices() ? chainIndex : -1;
}

int TrackingPlaintext::slotCount() const
{
  return he.slotCount();
}

void TrackingPlaintext::increaseOpCounter(RunStats::OperationType op) const
{
  trackingContext.increaseOpCounter(op, getChainIndex(), device.first, 1);
}

} // namespace norvanta
