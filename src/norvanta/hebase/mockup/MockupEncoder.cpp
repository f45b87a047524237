/*
 * Moves values between vectors of doubles, MockupPlaintext and MockupCiphertext in clear, one
 * complex long double per slot. Both encode paths fill a buffer covering every slot and end in
 * store, which checks the magnitudes, moves the buffer into the plaintext and reports it to the
 * context. Encryption and decryption copy the values with their chain index and scale, and
 * decryption also applies the context's wrapping. Buffers come from value_buffers and go back to
 * it when a value is refused or a ciphertext's values are replaced.
 */
#include "norvanta/hebase/mockup/MockupEncoder.h"
#include "norvanta/hebase/mockup/impl/ExtendedBits.h"
#include "norvanta/hebase/mockup/MockupCiphertext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/mockup/MockupPlaintext.h"
#include "norvanta/hebase/mockup/impl/ValueBuffers.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/StridedSlots.h"
#include "norvanta/base/AlwaysAssert.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace norvanta {

MockupEncoder::MockupEncoder(const MockupContext& he) : he(he), defaultScale(he.getDefaultScale())
{
}

MockupEncoder::~MockupEncoder() = default;

template <typename T>
void MockupEncoder::encodeImpl(AbstractPlaintext& res, const std::vector<T>& values,
                               int chainIndex) const
{
  auto& p = dynamic_cast<MockupPlaintext&>(res);
  // Checked before anything is replaced, so a refused encode leaves p intact; the
  // failure names the invariant that the padded values must meet.
  if (values.size() > size_t(p.slotCount()))
    always_assert_fail("p.rawVals.size() == p.slotCount()", __FILE__, __LINE__, "encode");
  // Widened through the encodings into a kept vector: the floating-point unit's
  // 80-bit stores would cost more than the rest of the encoding.
  const size_t slots = size_t(p.slotCount());
  // The buffer's initial contents do not matter: the loop writes the first count slots and the
  // memset after it writes the rest.
  std::vector<std::complex<long double>> vals = value_buffers::take(slots);
  unsigned char* out = reinterpret_cast<unsigned char*>(vals.data());
  const T* in = values.data();
  const size_t count = values.size();
  // The pointer out advances one whole slot per value, so it ends at the first padding slot. With
  // 3 values and 8 slots, the memset then clears the last 5.
  for (size_t i = 0; i < count; ++i, out += sizeof(std::complex<long double>)) {
    // A real input gets a zero imaginary part here, which lets one loop serve both encode
    // overloads.
    const std::complex<double> v(in[i]);
    extended_bits::fromDouble(v.real(), out);
    extended_bits::fromDouble(v.imag(), out + sizeof(long double));
  }
  // All bits zero is +0 in both parts.
  std::memset(static_cast<void*>(out), 0, (slots - count) * sizeof(vals[0]));
  store(p, std::move(vals), chainIndex);
}

void MockupEncoder::store(MockupPlaintext& p, std::vector<std::complex<long double>>&& vals,
                          int chainIndex) const
{
  // A real backend's encoder refuses a value that its modulus at the chain index cannot
  // hold with its sign, in these words.
  try {
    // The check runs before p is touched, so a refusal leaves the plaintext as it was; the handler
    // only returns the buffer before rethrowing.
    HeUtils::validateEncodable(he.getHeConfigRequirement(), MockupContext::maxMagnitude(vals),
                               chainIndex);
  } catch (...) {
    value_buffers::give(std::move(vals));
    throw;
  }
  p.setRawValues(std::move(vals));
  p.setChainIndexUnchecked(chainIndex);
  p.setScale(defaultScale);
  Device d = getDefaultDevice();
  p.toDevice(d.first, d.second);
  // Must follow the setters above, because the values and the chain index reported here are read
  // back from p.
  he.updateSeenValues(p.getRawValues(), p.getChainIndex());
  p.increaseOpCounter(RunStats::ENCODE);
  he.addChainIndex(p.getChainIndex());
}

void MockupEncoder::encodeStrided(AbstractPlaintext& res, const StridedSlots& source,
                                  int chainIndex) const
{
  auto& p = dynamic_cast<MockupPlaintext&>(res);
  if (source.slots > p.slotCount())
    always_assert_fail("p.rawVals.size() == p.slotCount()", __FILE__, __LINE__, "encode");
  // Converted from the source straight into the slots, with no vector of doubles
  // between; a value that is not finite is refused by the gathering form, in its words.
  const size_t slots = size_t(p.slotCount());
  std::vector<std::complex<long double>> vals = value_buffers::take(slots);
  // Slots the source does not use must read as zero. When it uses all of them, the loop below
  // overwrites the whole buffer and clearing it first would be wasted work.
  if (source.usedSlots != long(slots))
    std::memset(static_cast<void*>(vals.data()), 0, slots * sizeof(vals[0]));
  uint64_t notFinite = 0;
  source.forEachUsed(vals.data(), [&](std::complex<long double>* o, const double* in) {
    uint64_t bits;
    std::memcpy(&bits, in, sizeof(bits));
    // A double whose exponent bits are all ones is an infinity or a NaN. The result is gathered
    // over all values and tested once after the loop: 1.0 has exponent bits 0x3ff and adds 0,
    // while infinity has 0x7ff and sets the flag.
    notFinite |= uint64_t((bits & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL);
    unsigned char* part = reinterpret_cast<unsigned char*>(o);
    extended_bits::fromDouble(*in, part);
    // The source is real, and the buffer may not have been cleared above, so the imaginary half is
    // zeroed explicitly.
    std::memset(part + sizeof(long double), 0, sizeof(long double));
  });
  if (notFinite) {
    value_buffers::give(std::move(vals));
    // Nothing has been stored in res yet, so the base form starts from the plaintext as the caller
    // passed it.
    AbstractEncoder::encodeStrided(res, source, chainIndex);
    return;
  }
  store(p, std::move(vals), chainIndex);
}

void MockupEncoder::encode(AbstractPlaintext& res, const std::vector<double>& values,
                           int chainIndex) const
{
  encodeImpl(res, values, chainIndex);
}

void MockupEncoder::encode(AbstractPlaintext& res,
                           const std::vector<std::complex<double>>& values, int chainIndex) const
{
  encodeImpl(res, values, chainIndex);
}

std::vector<double> MockupEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  const auto& p = dynamic_cast<const MockupPlaintext&>(src);
  p.increaseOpCounter(RunStats::DECODE_DOUBLE);
  const auto& vals = p.getRawValues();
  std::vector<double> res(vals.size());
  // Narrowing to double rounds away the extra precision of the slots, and the imaginary parts are
  // dropped.
  for (size_t i = 0; i < vals.size(); ++i)
    res[i] = double(vals[i].real());
  return res;
}

std::vector<std::complex<double>> MockupEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  const auto& p = dynamic_cast<const MockupPlaintext&>(src);
  p.increaseOpCounter(RunStats::DECODE_DOUBLE);
  const auto& vals = p.getRawValues();
  std::vector<std::complex<double>> res(vals.size());
  for (size_t i = 0; i < vals.size(); ++i)
    res[i] = std::complex<double>(double(vals[i].real()), double(vals[i].imag()));
  return res;
}

void MockupEncoder::encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const
{
  auto& c = dynamic_cast<MockupCiphertext&>(dest);
  const auto& p = dynamic_cast<const MockupPlaintext&>(src);
  // The exchange installs the copy and yields the ciphertext's former buffer, which is handed back
  // for reuse.
  value_buffers::give(std::exchange(c.rawVals, value_buffers::copyOf(p.getRawValues())));
  c.setChainIndexUnchecked(p.chainIndex);
  c.scale = p.getScale();
  Device d = getDefaultDevice();
  c.toDevice(d.first, d.second);
  he.updateSeenValues(c.rawVals, c.getChainIndex());
  c.increaseOpCounter(RunStats::ENCRYPT);
}

void MockupEncoder::decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const
{
  auto& p = dynamic_cast<MockupPlaintext&>(dest);
  const auto& c = dynamic_cast<const MockupCiphertext&>(src);
  std::vector<std::complex<long double>> values = value_buffers::copyOf(c.rawVals);
  // Wrapping changes a local copy, so the ciphertext keeps its values, and an exception here
  // leaves dest untouched.
  he.wrapAsDecrypted(values, c.chainIndex, "MockupEncoder::decrypt");
  p.setRawValues(std::move(values));
  p.setChainIndexUnchecked(c.chainIndex);
  p.setScale(c.scale);
  Device d = getDefaultDevice();
  p.toDevice(d.first, d.second);
  // Counted on the ciphertext, as in encrypt, although here it is the source.
  c.increaseOpCounter(RunStats::DECRYPT);
}

const HeContext& MockupEncoder::getHeContext() const
{
  return he;
}

} // namespace norvanta
