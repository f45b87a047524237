/*
 * Gives a recorded plaintext its identity and its saved form. Construction and loading each draw a
 * fresh id from the context, while cloning goes through the copy constructor and so keeps the
 * source's id. Saving and loading share one layout, the chain index, then the values, then the
 * m-tile flag, and must change together.
 */
#include "norvanta/circuit/recording/CircuitPlaintext.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/base/BinIoUtils.h"

#include <stdexcept>

namespace norvanta {

CircuitPlaintext::CircuitPlaintext(const CircuitContext& he) : TrackingPlaintext(he), context(he)
{
  setNewId();
}

CircuitPlaintext::~CircuitPlaintext() = default;

void CircuitPlaintext::setNewId() { id = context.allocateNodeId(); }

int64_t CircuitPlaintext::getEstimatedMemoryUsageBytes() const
{
  // The sizeof operand is never evaluated, so an empty vector gives 0; each complex value counts
  // 16 bytes, so 1024 values give 16384.
  return static_cast<int64_t>(rawVals.size() * sizeof(rawVals[0]));
}

std::shared_ptr<AbstractPlaintext> CircuitPlaintext::doClone() const
{
  return std::make_shared<CircuitPlaintext>(*this);
}

int CircuitPlaintext::slotCount() const { return context.slotCount(); }

void CircuitPlaintext::validateHoldsValues(const std::string& operation) const
{
  if (encodedWithMTile)
    throw std::runtime_error(operation +
                             " - the plaintext was encoded as an m-tile: it holds zeros in place "
                             "of its values, which only the circuit's tensor repository keeps");
}

std::streamoff CircuitPlaintext::save(std::ostream& out) const
{
  // Must precede the first write, so that a refusal leaves no partial record in the stream.
  validateHoldsValues("CircuitPlaintext::save");
  std::streampos start = out.tellp();
  TrackingPlaintext::save(out);
  BinIoUtils::writeComplexVector(out, rawVals);
  BinIoUtils::writeBool(out, encodedWithMTile);
  return out.tellp() - start;
}

std::streamoff CircuitPlaintext::load(std::istream& in)
{
  std::streampos start = in.tellg();
  int32_t loadedChainIndex = readChainIndex(in);
  std::vector<std::complex<double>> loaded = BinIoUtils::readComplexVector(in, slotCount());
  bool loadedMTile = BinIoUtils::readBool(in);
  // An m-tile plaintext stands for an ENCODE node of the circuit that recorded it;
  // a loaded one would have no node and would put zeros where its values belong.
  if (loadedMTile)
    throw std::runtime_error("CircuitPlaintext::load - the saved plaintext is marked as an "
                             "m-tile, whose values are not part of a saved plaintext");
  // Members change only from here on, after every read and the flag test have succeeded.
  commitLoadedChainIndex(loadedChainIndex);
  rawVals = std::move(loaded);
  encodedWithMTile = false;
  setNewId();
  return in.tellg() - start;
}

} // namespace norvanta
