/*
 * Holds a simulated plaintext's slot values in clear, with an all-zeroes flag that must agree with
 * them. Replacing, adding or loading values recomputes the flag. Loading and changing the chain
 * index also report the values to the context. Buffers pass through value_buffers when a plaintext
 * is copied, refilled or destroyed.
 */
#include "norvanta/hebase/mockup/MockupPlaintext.h"
#include "norvanta/hebase/mockup/MockupCiphertext.h"
#include "norvanta/hebase/mockup/impl/ExtendedAdd.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/mockup/impl/ValueBuffers.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"

#include <stdexcept>
#include <utility>

namespace norvanta {

MockupPlaintext::MockupPlaintext(const MockupContext& he)
    : TrackingPlaintext(he), mockupContext(he)
{
}

MockupPlaintext::MockupPlaintext(const MockupPlaintext& src)
    : TrackingPlaintext(src), rawVals(value_buffers::copyOf(src.rawVals)), scale(src.scale),
      allZeroes(src.allZeroes), mockupContext(src.mockupContext)
{
}

MockupPlaintext::~MockupPlaintext()
{
  value_buffers::give(std::move(rawVals));
}

bool MockupPlaintext::allWithinZero(const std::vector<std::complex<long double>>& values)
{
  constexpr long double eps2 = 1e-20L; // 1e-10 on the modulus
  // The negated comparison makes a NaN count as non-zero. A value of 6e-11 in both parts gives
  // 7.2e-21 and passes, while 1e-10 in both gives 2e-20 and fails. An empty vector yields true.
  for (const auto& v : values)
    if (!(v.real() * v.real() + v.imag() * v.imag() <= eps2))
      return false;
  return true;
}

void MockupPlaintext::setRawValues(std::vector<std::complex<long double>> values)
{
  // The old buffer is given back, and the flag is computed afterwards because it reads the new
  // rawVals.
  value_buffers::give(std::exchange(rawVals, std::move(values)));
  allZeroes = allWithinZero(rawVals);
}

int64_t MockupPlaintext::getEstimatedMemoryUsageBytes() const
{
  return static_cast<int64_t>(rawVals.size() * sizeof(rawVals[0]));
}

std::shared_ptr<AbstractPlaintext> MockupPlaintext::doClone() const
{
  return std::make_shared<MockupPlaintext>(*this);
}

std::streamoff MockupPlaintext::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  TrackingPlaintext::save(out);
  BinIoUtils::writeDouble(out, scale);
  BinIoUtils::writeComplexLongDoubleVector(out, rawVals);
  return out.tellp() - start;
}

std::streamoff MockupPlaintext::load(std::istream& in)
{
  std::streampos start = in.tellg();
  // Every field is read into a local first. Members change only after the range check has passed,
  // so a short read or a bad index leaves this plaintext as it was.
  int32_t loadedChainIndex = readChainIndex(in);
  double loadedScale = BinIoUtils::readDouble(in);
  std::vector<std::complex<long double>> vals =
      BinIoUtils::readComplexLongDoubleVector(in, slotCount());
  if (loadedChainIndex < -1 || loadedChainIndex > he.getTopChainIndex())
    throw std::runtime_error("MockupPlaintext::load: the saved chain index " +
                             std::to_string(loadedChainIndex) + " is out of range [-1, " +
                             std::to_string(he.getTopChainIndex()) + "]");
  commitLoadedChainIndex(loadedChainIndex);
  scale = loadedScale;
  setRawValues(std::move(vals));
  // Comes after the commit, so that the values are reported at the loaded chain index.
  mockupContext.updateSeenValues(rawVals, getChainIndex());
  return in.tellg() - start;
}

void MockupPlaintext::add(const AbstractPlaintext& other)
{
  NorvantaTimer::ScopedPush section("MockupPlaintext::add");
  const auto& o = dynamic_cast<const MockupPlaintext&>(other);
  if (o.rawVals.size() != rawVals.size())
    throw std::invalid_argument("MockupPlaintext::add: the plaintexts hold different numbers of "
                                "values: " +
                                std::to_string(rawVals.size()) + " and " +
                                std::to_string(o.rawVals.size()));
  // A std::complex array can be read as alternating real and imaginary parts, so the length is
  // twice the slot count: 4 slots are added as 8 numbers.
  extended_add::addInPlace(reinterpret_cast<long double*>(rawVals.data()),
                           reinterpret_cast<const long double*>(o.rawVals.data()),
                           2 * rawVals.size(), false);
  // Addition can move the flag either way, for instance 1 plus -1 becomes zero, so it is derived
  // again from the sums.
  allZeroes = allWithinZero(rawVals);
}

void MockupPlaintext::setChainIndex(int c)
{
  // The base call goes first so that the values are reported at the new index, and not at all if
  // it throws.
  TrackingPlaintext::setChainIndex(c);
  mockupContext.updateSeenValues(rawVals, getChainIndex());
}

void MockupPlaintext::rotate(int offset)
{
  NorvantaTimer::ScopedPush section("MockupPlaintext::rotate");
  // Rotation only reorders the values, so allZeroes stays valid without being recomputed.
  rotateLeftModulo(rawVals, offset);
}

} // namespace norvanta
