/*
 * Supplies the backend-independent part of a plaintext. Operations a backend may leave out either
 * throw, as the slot arithmetic does, or answer with a neutral default, as the device and memory
 * queries do. The rest is composed from the virtual interface: the chain-index helpers go through
 * setChainIndex(int), while re-encoding and printing decode through an encoder obtained from the
 * context.
 */
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/impl/SummaryPrint.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintUtils.h"

#include <cmath>
#include <complex>
#include <stdexcept>

namespace norvanta {

AbstractPlaintext::~AbstractPlaintext() = default;

void AbstractPlaintext::add(const AbstractPlaintext&)
{
  throw std::runtime_error("not implemented");
}

void AbstractPlaintext::toDevice(DeviceType, int) {}

Device AbstractPlaintext::getCurrentDevice() const { return Device(DEVICE_CPU, 0); }

bool AbstractPlaintext::isAllZeroes() const { throw std::runtime_error("not implemented"); }

bool AbstractPlaintext::isEmpty() const { return false; }

int64_t AbstractPlaintext::getEstimatedMemoryUsageBytes() const { return -1; }

void AbstractPlaintext::multiplyPlain(const AbstractPlaintext&)
{
  throw std::runtime_error("not implemented yet.");
}

void AbstractPlaintext::rotate(int) { throw std::runtime_error("not implemented yet."); }

void AbstractPlaintext::reduceChainIndex() { setChainIndex(getChainIndex() - 1); }

void AbstractPlaintext::setChainIndex(const AbstractPlaintext& other)
{
  setChainIndex(other.getChainIndex());
}

void AbstractPlaintext::reencode(AbstractPlaintext& dest, int chainIndex) const
{
  // A fresh encoder, so changing its device affects no other user.
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  // The encoder is pointed at the device this data lives on before it is used, so the new encoding
  // is directed there too and not to the encoder's own default.
  Device device = getCurrentDevice();
  enc->setDefaultDevice(device.first, device.second);
  if (he.getTraits().supportsComplexNumbers())
    enc->encode(dest, enc->decodeComplex(*this), chainIndex);
  else
    enc->encode(dest, enc->decodeDouble(*this), chainIndex);
}

void AbstractPlaintext::debugPrint(const std::string& title, Verbosity verbosity,
                                   std::ostream& out) const
{
  NorvantaTimer::ScopedPush timer("AbstractPlaintext::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;
  const HeTraits& traits = he.getTraits();
  PrintUtils::printTitle(out, "PTile", title);
  bool anyItem = printChainIndexScaleDevice(out, traits, *this);
  std::vector<std::complex<double>> vals = he.getEncoder()->decodeComplex(*this);
  // Starting at 0 makes an empty slot vector report a maximum of 0.
  double maxAbs = 0;
  for (const auto& v : vals)
    maxAbs = std::max(maxAbs, std::abs(v));
  // The product is passed as a callable, so printBitUsage decides whether it is computed at all.
  printBitUsage(out, traits, anyItem, [&] { return getScale() * maxAbs; });
  out << " max value=" << maxAbs << std::endl;
  if (verbosity == VERBOSITY_LOW)
    return;
  PrintUtils::printComplexArray(out, vals);
  out << std::endl;
}

} // namespace norvanta
