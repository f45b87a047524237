/*
 * Wraps a backend message object obtained from the context and forwards value setting, printing,
 * device moves and slot counting to it. The rest of the tile interface, including arithmetic,
 * chain index, scale, cloning and serialization, throws std::runtime_error. Code holding one of
 * these through a Tile reference must therefore not treat it as a general tile.
 */
#include "norvanta/hebase/MTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/impl/AbstractMessage.h"

#include <stdexcept>

namespace norvanta {

namespace {

// Being noreturn lets the stubs with a return type call this without a return statement.
[[noreturn]] void notImplemented()
{
  throw std::runtime_error("not implemented");
}

// The loader is registered so that a saved MTile is recognised by name; since an MTile
// has no saved body, loading ends with "not implemented".
const bool registeredMTile = Saveable::registerLoader<MTile>("MTile");

} // namespace

MTile::MTile(const HeContext& he) : message(he.createAbstractMessage()) {}

// Delegation creates the message first, since set needs it; the n slots then start at zero.
MTile::MTile(const HeContext& he, std::size_t n) : MTile(he)
{
  set(std::vector<std::complex<double>>(n, 0));
}

MTile::~MTile() = default;

void MTile::set(const std::vector<std::complex<double>>& vals)
{
  message->set(vals);
}

void MTile::set(std::size_t i, std::complex<double> v)
{
  // Only this single-slot overload checks its input here; the vector overload passes its values
  // straight to the message. With 8 slots, index 7 is accepted and 8 throws.
  if (i >= static_cast<std::size_t>(slotCount()))
    throw std::invalid_argument("MTile::set - invalid index");
  message->set(i, v);
}

void MTile::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  message->debugPrint(title, verbosity, out);
}

void MTile::toDevice(DeviceType type, int deviceId)
{
  message->toDevice(type, deviceId);
}

Device MTile::getCurrentDevice() const
{
  return message->getCurrentDevice();
}

int MTile::slotCount() const
{
  return message->slotCount();
}

// From here on each override fails at the call, leaving the message and any CTile argument
// untouched.
int32_t MTile::getContextId() const { notImplemented(); }
std::unique_ptr<Tile> MTile::clone() const { notImplemented(); }
std::shared_ptr<Tile> MTile::cloneSharedPtr() const { notImplemented(); }
int64_t MTile::getEstimatedMemoryUsageBytes() const { notImplemented(); }
void MTile::reduceChainIndex() { notImplemented(); }
void MTile::setChainIndex(int) { notImplemented(); }
int MTile::getChainIndex() const { notImplemented(); }
void MTile::setScale(double) { notImplemented(); }
double MTile::getScale() const { notImplemented(); }
void MTile::addTo(CTile&) const { notImplemented(); }
void MTile::addToRaw(CTile&) const { notImplemented(); }
void MTile::subFrom(CTile&) const { notImplemented(); }
void MTile::subFromRaw(CTile&) const { notImplemented(); }
void MTile::multiplyToRaw(CTile&) const { notImplemented(); }
void MTile::multiplyTo(CTile&) const { notImplemented(); }
void MTile::rotate(int) { notImplemented(); }
void MTile::saveImpl(std::ostream&) const { notImplemented(); }
void MTile::loadImpl(std::istream&) { notImplemented(); }

} // namespace norvanta
