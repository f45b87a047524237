/*
 * Wraps one backend plaintext as a tile and forwards nearly all work to it. What the wrapper adds
 * is ownership (a copy clones the plaintext, a move hands it over), checks on arguments before the
 * backend sees them, and the choice of device after a load. Arithmetic with a ciphertext tile goes
 * the other way: the plaintext passes itself to the target, which does the computing. Methods that
 * reach the plaintext dereference it without a null test, so a moved-from tile must be assigned to
 * before further use.
 */
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/HeUtils.h"

namespace norvanta {

namespace {

// Initialised with the program's static objects, which registers the loader before it is needed.
// The text must equal what getClassNameImpl returns and what loadPTile verifies.
const bool registeredPTile = Saveable::registerLoader<PTile>("PTile");

} // namespace

PTile::PTile(const HeContext& he) : impl(he.createAbstractPlain()) {}

// Copying the shared pointer alone would leave two tiles changing one plaintext, hence the clone.
PTile::PTile(const PTile& src) : Tile(), impl(src.impl->doClone()) {}

PTile::PTile(PTile&& src) noexcept : Tile(), impl(std::move(src.impl)) {}

PTile& PTile::operator=(const PTile& other)
{
  // The clone is complete before the old plaintext is released, so a clone that throws leaves this
  // tile as it was.
  if (this != &other)
    impl = other.impl->doClone();
  return *this;
}

PTile& PTile::operator=(PTile&& other) noexcept
{
  if (this != &other)
    impl = std::move(other.impl);
  return *this;
}

PTile::~PTile() = default;

void PTile::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  impl->debugPrint(title, verbosity, out);
}

int32_t PTile::getContextId() const { return impl->getContext().getContextId(); }

std::unique_ptr<Tile> PTile::clone() const { return std::make_unique<PTile>(*this); }

std::shared_ptr<Tile> PTile::cloneSharedPtr() const { return std::make_shared<PTile>(*this); }

int64_t PTile::getEstimatedMemoryUsageBytes() const { return impl->getEstimatedMemoryUsageBytes(); }

void PTile::reduceChainIndex() { impl->reduceChainIndex(); }

void PTile::setChainIndex(int chainIndex) { impl->setChainIndex(chainIndex); }

int PTile::getChainIndex() const { return impl->getChainIndex(); }

void PTile::setScale(double scale)
{
  HeUtils::validateScale(scale);
  impl->setScale(scale);
}

double PTile::getScale() const { return impl->getScale(); }

void PTile::toDevice(DeviceType type, int deviceId)
{
  validateDeviceType(type);
  impl->toDevice(type, deviceId);
}

Device PTile::getCurrentDevice() const { return impl->getCurrentDevice(); }

int PTile::slotCount() const { return impl->slotCount(); }

bool PTile::isEncrypted() const { return false; }

// This and the five methods below let a caller holding only a Tile reach the target's plaintext
// variant by virtual call, without a cast.
void PTile::addTo(CTile& target) const { target.addPlain(*this); }

void PTile::addToRaw(CTile& target) const { target.addPlainRaw(*this); }

void PTile::subFrom(CTile& target) const { target.subPlain(*this); }

void PTile::subFromRaw(CTile& target) const { target.subPlainRaw(*this); }

void PTile::multiplyToRaw(CTile& target) const { target.multiplyPlainRaw(*this); }

void PTile::multiplyTo(CTile& target) const { target.multiplyPlain(*this); }

void PTile::rotate(int offset)
{
  // With 8 slots, an offset of 11 becomes 3, while 16 becomes 0 and the backend is not called;
  // such a rotation succeeds even where the backend cannot rotate plaintexts.
  int r = Tile::mod(offset, slotCount());
  if (r != 0)
    impl->rotate(r);
}

void PTile::add(const PTile& other)
{
  // Must precede the backend call: a foreign operand is refused while this tile is still
  // unchanged.
  impl->getContext().validateSameContext(other.impl->getContext(), "operand");
  impl->add(*other.impl);
}

void PTile::multiplyPlain(const PTile& other)
{
  impl->getContext().validateSameContext(other.impl->getContext(), "operand");
  impl->multiplyPlain(*other.impl);
}

bool PTile::isAllZeroes() const { return impl->isAllZeroes(); }

void PTile::reencode(PTile& dest, int chainIndex) const { impl->reencode(*dest.impl, chainIndex); }

void PTile::saveImpl(std::ostream& out) const { impl->save(out); }

void PTile::loadImpl(std::istream& in)
{
  impl->load(in);
  // The tile ends up on the context's default device, whichever device it was on before the load.
  Device device = impl->getContext().getDefaultDevice();
  impl->toDevice(device.first, device.second);
}

std::string PTile::getClassNameImpl() const { return "PTile"; }

std::shared_ptr<PTile> loadPTile(const HeContext& he, std::istream& in)
{
  return Saveable::loadAndVerifyClass<PTile>(he, in, "PTile");
}

std::shared_ptr<PTile> loadPTileFromFile(const HeContext& he, const std::string& path)
{
  return FileUtils::loadWholeFile(path, "plaintext tile",
                                  [&](std::istream& in) { return loadPTile(he, in); });
}

} // namespace norvanta
