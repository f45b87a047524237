/*
 * Represents a plaintext whose slots all hold one number, and builds the real PTile only for the
 * operation that needs it. Arithmetic encodes at the target ciphertext's chain index, while save
 * and encryptTile use the tile's own index. The encoded tile is dropped after each use, which
 * trades repeated encoding time for memory.
 */
#include "norvanta/ai/decision_tree/DTreeConstantTile.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/PTile.h"

#include <ostream>
#include <stdexcept>
#include <vector>

namespace norvanta {

DTreeConstantTile::DTreeConstantTile(const HeContext& he, double value, int chainIndex)
    : he(he), value(value), chainIndex(chainIndex)
{
  // Checked once here; value has no setter, so encode can rely on a finite number.
  HeUtils::validateFinite(value);
}

DTreeConstantTile::~DTreeConstantTile() = default;

// Encodes at the index passed in and leaves the tile's own chainIndex alone. Nothing is cached, so
// each call pays for a full encoding.
std::shared_ptr<PTile> DTreeConstantTile::encode(int at) const
{
  auto res = std::make_shared<PTile>(he);
  Encoder(he).encode(*res, std::vector<double>(static_cast<size_t>(he.slotCount()), value), at);
  return res;
}

void DTreeConstantTile::encryptTile(CTile& dest, const Tile& src)
{
  const Encoder enc(dest.getHeContext());
  // The type is tested by cast because getClassNameImpl answers "PTile" for a constant and cannot
  // tell the two apart.
  if (const auto* c = dynamic_cast<const DTreeConstantTile*>(&src))
    enc.encryptTile(dest, *c->encode(c->getChainIndex()));
  else
    enc.encryptTile(dest, src);
}

// The PTile writes itself, so the stream holds an ordinary plaintext tile and no trace of this
// class.
std::streamoff DTreeConstantTile::save(std::ostream& out) const { return encode(chainIndex)->save(out); }

std::streamoff DTreeConstantTile::load(std::istream&)
{
  throw std::runtime_error("DTreeConstantTile::load: the saved form of a constant tile loads as a PTile");
}

void DTreeConstantTile::saveImpl(std::ostream& out) const { save(out); }

void DTreeConstantTile::loadImpl(std::istream& in) { load(in); }

void DTreeConstantTile::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "DTreeConstantTile" << (title.empty() ? "" : " " + title) << ": " << value << " in every slot, chain index "
      << chainIndex << std::endl;
}

std::string DTreeConstantTile::getClassNameImpl() const { return "PTile"; }

int32_t DTreeConstantTile::getContextId() const { return he.getContextId(); }

// The copy takes over the number, the index and the reference to the same context, so the context
// has to outlive every clone.
std::unique_ptr<Tile> DTreeConstantTile::clone() const { return std::make_unique<DTreeConstantTile>(*this); }

std::shared_ptr<Tile> DTreeConstantTile::cloneSharedPtr() const
{
  return std::make_shared<DTreeConstantTile>(*this);
}

int64_t DTreeConstantTile::getEstimatedMemoryUsageBytes() const { return sizeof(*this); }

void DTreeConstantTile::reduceChainIndex() { setChainIndex(chainIndex - 1); }

void DTreeConstantTile::setChainIndex(int c)
{
  // Validated before the assignment, so a refused index leaves the old one in place.
  // reduceChainIndex comes through here and gets the same check.
  he.validateChainIndex(c, -1);
  chainIndex = c;
}

void DTreeConstantTile::setScale(double)
{
  throw std::runtime_error("DTreeConstantTile::setScale: a constant tile's scale is that of its encoding");
}

double DTreeConstantTile::getScale() const
{
  throw std::runtime_error("DTreeConstantTile::getScale: a constant tile's scale is that of its encoding");
}

// A move to the CPU changes nothing, and the device id is ignored.
void DTreeConstantTile::toDevice(DeviceType type, int)
{
  if (type != DEVICE_CPU)
    throw std::runtime_error("DTreeConstantTile::toDevice: a constant tile stays on the CPU");
}

Device DTreeConstantTile::getCurrentDevice() const { return Device(DEVICE_CPU, 0); }

int DTreeConstantTile::slotCount() const { return he.slotCount(); }

// Here and in the operations below the target decides the index: a constant at chain index 5 added
// to a ciphertext at 3 is encoded at 3, and its own index stays 5.
void DTreeConstantTile::addTo(CTile& target) const { encode(target.getChainIndex())->addTo(target); }

void DTreeConstantTile::addToRaw(CTile& target) const { encode(target.getChainIndex())->addToRaw(target); }

void DTreeConstantTile::subFrom(CTile& target) const { encode(target.getChainIndex())->subFrom(target); }

void DTreeConstantTile::subFromRaw(CTile& target) const { encode(target.getChainIndex())->subFromRaw(target); }

void DTreeConstantTile::multiplyToRaw(CTile& target) const
{
  // The PTile is a temporary that is released when the statement ends, so multiplying several
  // targets by one constant encodes it once per target.
  encode(target.getChainIndex())->multiplyToRaw(target);
}

void DTreeConstantTile::multiplyTo(CTile& target) const { encode(target.getChainIndex())->multiplyTo(target); }

} // namespace norvanta
