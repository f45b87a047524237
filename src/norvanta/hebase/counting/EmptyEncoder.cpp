/*
 * Performs the encoder's operations for a dry run by charging them to the context's counters at a
 * chain index and device, and then passing only those two attributes on to the result. The value
 * vectors are never looked at, so their length and content have no effect here. Encoding starts on
 * the default device, while encryption and decryption keep the device of their source.
 */
#include "norvanta/hebase/counting/EmptyEncoder.h"
#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/counting/TrackingCiphertext.h"

namespace norvanta {

EmptyEncoder::EmptyEncoder(const EmptyContext& he) : he(he) {}

EmptyEncoder::~EmptyEncoder() = default;

void EmptyEncoder::encode(AbstractPlaintext& res, const std::vector<double>&, int chainIndex) const
{
  Device d = getDefaultDevice();
  // Counted before `res` is touched, so if counting throws, the plaintext keeps its old chain
  // index and device.
  he.increaseOpCounter(RunStats::ENCODE, chainIndex, d.first, 1);
  res.setChainIndex(chainIndex);
  res.toDevice(d.first, d.second);
}

void EmptyEncoder::encode(AbstractPlaintext& res, const std::vector<std::complex<double>>&,
                          int chainIndex) const
{
  Device d = getDefaultDevice();
  he.increaseOpCounter(RunStats::ENCODE, chainIndex, d.first, 1);
  res.setChainIndex(chainIndex);
  res.toDevice(d.first, d.second);
}

std::vector<double> EmptyEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  he.increaseOpCounter(RunStats::DECODE_DOUBLE, src.getChainIndex(), src.getCurrentDevice().first,
                       1);
  // Sized by the context's slot count, so callers can index every slot although no values were
  // kept.
  return std::vector<double>(size_t(he.slotCount()), 0.0);
}

std::vector<std::complex<double>> EmptyEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  he.increaseOpCounter(RunStats::DECODE_DOUBLE, src.getChainIndex(), src.getCurrentDevice().first,
                       1);
  return std::vector<std::complex<double>>(size_t(he.slotCount()));
}

void EmptyEncoder::encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const
{
  Device d = src.getCurrentDevice();
  he.increaseOpCounter(RunStats::ENCRYPT, src.getChainIndex(), d.first, 1);
  // An encryption replaces whatever the ciphertext held, so it may move up the
  // chain as well as down.
  if (auto* tracked = dynamic_cast<TrackingCiphertext*>(&dest))
    tracked->setChainIndexUnchecked(-1);
  // The checked setter still runs after the reset, so the new index is validated and recorded.
  // Without the reset, a `dest` at 3 receiving a `src` at 10 would be refused as a move up.
  dest.setChainIndex(src.getChainIndex());
  dest.toDevice(d.first, d.second);
}

void EmptyEncoder::decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const
{
  Device d = src.getCurrentDevice();
  // Charged at the ciphertext's index and device, since `dest` may still hold those of an earlier
  // use.
  he.increaseOpCounter(RunStats::DECRYPT, src.getChainIndex(), d.first, 1);
  dest.setChainIndex(src.getChainIndex());
  dest.toDevice(d.first, d.second);
}

const HeContext& EmptyEncoder::getHeContext() const
{
  return he;
}

} // namespace norvanta
