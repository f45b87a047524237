/*
 * Funnels the many encode, decode and compare overloads into a few basic operations. Scalars are
 * repeated over the slots and integers widened to double, ending at the vector overloads of
 * encode; encodeEncrypt then encrypts through a temporary plaintext. Reading back runs the other
 * way: decrypt, decode to double or complex, and round for integer results. The assertEquals
 * overloads decrypt to complex and share one comparison. Settings such as the default scale throw
 * here, so an encoder that has them must override them.
 */
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/StridedSlots.h"
#include "norvanta/hebase/impl/VectorMessage.h"
#include "norvanta/base/ValueMismatch.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// Goes through double, so a long beyond 2^53 in magnitude may lose its low bits: 9007199254740993
// becomes 9007199254740992.
template <typename T>
std::vector<double> toDoubles(const std::vector<T>& values)
{
  return std::vector<double>(values.begin(), values.end());
}

template <typename T>
std::vector<std::complex<double>> toComplex(const std::vector<T>& values)
{
  std::vector<std::complex<double>> res;
  res.reserve(values.size());
  for (const T& v : values)
    res.emplace_back(static_cast<double>(v), 0.0);
  return res;
}

// Rounds each value to the nearest I; a slot that does not round into I's range
// (NaN included) is refused rather than wrapped around.
template <typename I>
std::vector<I> roundTo(const std::vector<double>& values, const char* typeName)
{
  // Both bounds are powers of two, exact in a double; written so that NaN fails.
  const double low = -std::ldexp(1.0, std::numeric_limits<I>::digits) - 0.5;
  // For a 32-bit int, 2147483647.4 still rounds to 2147483647 and passes, while 2147483647.5 would
  // round up out of range and is refused. For a 64-bit integer the 0.5 is lost in the double and
  // the bound is 2^63 itself, the first value above the range.
  const double high = std::ldexp(1.0, std::numeric_limits<I>::digits) - 0.5;
  std::vector<I> res;
  res.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    double v = values[i];
    if (!(v > low && v < high)) {
      std::ostringstream s;
      s << "The value " << v << " in slot " << i << " does not fit in " << typeName;
      throw std::invalid_argument(s.str());
    }
    // llround takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The range check must
    // come first, as neither llround nor the cast gives a dependable result for a value out of
    // range.
    res.push_back(static_cast<I>(std::llround(v)));
  }
  return res;
}

std::vector<long> roundToLong(const std::vector<double>& values)
{
  return roundTo<long>(values, "a 64-bit integer");
}

std::vector<int> roundToInt(const std::vector<double>& values)
{
  return roundTo<int>(values, "a 32-bit integer");
}

} // namespace

AbstractEncoder::~AbstractEncoder() = default;

// Compares slot by slot up to the length of expected; further actual slots are ignored, and an
// empty expected list returns 0.
double AbstractEncoder::assertEqualsHelper(const std::string& title,
                                           const std::vector<std::complex<double>>& actual,
                                           const std::vector<std::complex<double>>& expected,
                                           double eps, bool relative) const
{
  if (expected.size() > actual.size())
    throw std::runtime_error("Size of expected values vector is bigger than size of cipher");
  double maxDiff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    double diff = std::abs(actual[i] - expected[i]);
    // The relative error is measured against the actual value, or the expected one when the actual
    // is exactly 0. Actual 2 and expected 2.1 give 0.1 / 2 = 0.05; actual 0 and expected 3 give 3
    // / 3 = 1.
    double denom = actual[i] == 0.0 ? std::abs(expected[i]) : std::abs(actual[i]);
    // Equal values agree whatever their magnitude; 0 / 0 must not make them differ.
    double rel = diff == 0.0 ? 0.0 : diff / denom;
    // Written so that a NaN difference fails.
    bool ok = relative ? (rel <= eps) : (diff <= eps);
    if (!ok)
      ValueMismatch::reportSlot(title, relative, i, expected[i], actual[i], diff, rel, eps);
    // The absolute difference is what gets returned in relative mode too, so the result is not to
    // be compared with a relative eps.
    maxDiff = std::max(maxDiff, diff);
  }
  return maxDiff;
}

void AbstractEncoder::setDefaultDevice(DeviceType type, int deviceId)
{
  defaultDeviceType = type;
  defaultDeviceId = deviceId;
}

// AbstractCiphertext::encryptZeroIfTransparent calls this, so a backend that reports transparent
// ciphertexts needs an encoder that overrides it.
void AbstractEncoder::setDefaultScale(double)
{
  throw std::runtime_error("setDefaultScale is not supported by this encoder");
}

double AbstractEncoder::getDefaultScale(int) const
{
  throw std::runtime_error("getDefaultScale is not supported by this encoder");
}

void AbstractEncoder::restoreDefaultScale()
{
  throw std::runtime_error("restoreDefaultScale is not supported by this encoder");
}

// Turning the noise off is accepted since it is already off here, so a caller may disable it on an
// encoder without the feature.
void AbstractEncoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  if (enabled)
    throw std::runtime_error("Enabling decrypt added noise not supported");
}

bool AbstractEncoder::getDecryptAddedNoiseEnabled() const { return false; }

void AbstractEncoder::setDecryptAddedNoisePrecision(int)
{
  throw std::runtime_error("Decrypt added noise precision not supported");
}

int AbstractEncoder::getDecryptAddedNoisePrecision() const
{
  throw std::runtime_error("Decrypt added noise precision not supported");
}

// Takes the slot count from the plaintext before anything is encoded in it, so a newly created
// plaintext must already report it.
void AbstractEncoder::encode(AbstractPlaintext& res, long value, int chainIndex) const
{
  encode(res, std::vector<double>(res.slotCount(), static_cast<double>(value)), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& res, int value, int chainIndex) const
{
  encode(res, static_cast<long>(value), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& res, double value, int chainIndex) const
{
  encode(res, std::vector<double>(res.slotCount(), value), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& res, const std::complex<double>& value,
                             int chainIndex) const
{
  encode(res, std::vector<std::complex<double>>(res.slotCount(), value), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& res, const std::vector<int>& values,
                             int chainIndex) const
{
  encode(res, toDoubles(values), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& res, const std::vector<long>& values,
                             int chainIndex) const
{
  encode(res, toDoubles(values), chainIndex);
}

// Accepts only a VectorMessage; for another message type the reference cast throws std::bad_cast.
void AbstractEncoder::encode(AbstractPlaintext& res, const AbstractMessage& message,
                             int chainIndex) const
{
  const VectorMessage& vm = dynamic_cast<const VectorMessage&>(message);
  encode(res, vm.getValues(), chainIndex);
}

void AbstractEncoder::encodeStrided(AbstractPlaintext& res, const StridedSlots& source,
                                    int chainIndex) const
{
  // One buffer per thread, kept between calls to save allocations. The encode it is passed to must
  // not call encodeStrided on the same thread, since that would overwrite the values while they
  // are being read.
  thread_local std::vector<double> values;
  source.gather(values);
  HeUtils::validateFinite(values);
  encode(res, values, chainIndex);
}

// Rounds rather than truncates because decoded values may be slightly off: 2.9999 gives 3, not 2.
// Throws std::invalid_argument if a slot does not fit.
std::vector<int> AbstractEncoder::decodeInt(const AbstractPlaintext& src) const
{
  return roundToInt(decodeDouble(src));
}

std::vector<long> AbstractEncoder::decodeLong(const AbstractPlaintext& src) const
{
  return roundToLong(decodeDouble(src));
}

namespace {

// T selects the encode overload. The plaintext comes from the encoder's own context and is dropped
// after encryption. As encode runs first, a value it refuses leaves res untouched.
template <typename T>
void encodeThenEncrypt(const AbstractEncoder& enc, AbstractCiphertext& res, const T& value,
                       int chainIndex)
{
  std::shared_ptr<AbstractPlaintext> p = enc.getHeContext().createAbstractPlain();
  enc.encode(*p, value, chainIndex);
  enc.encrypt(res, *p);
}

} // namespace

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, long value, int chainIndex) const
{
  encodeThenEncrypt(*this, res, value, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, int value, int chainIndex) const
{
  encodeThenEncrypt(*this, res, static_cast<long>(value), chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, double value, int chainIndex) const
{
  encodeThenEncrypt(*this, res, value, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, const std::complex<double>& value,
                                    int chainIndex) const
{
  encodeThenEncrypt(*this, res, value, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, const std::vector<int>& values,
                                    int chainIndex) const
{
  encodeEncrypt(res, toDoubles(values), chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, const std::vector<long>& values,
                                    int chainIndex) const
{
  encodeEncrypt(res, toDoubles(values), chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, const std::vector<double>& values,
                                    int chainIndex) const
{
  encodeThenEncrypt(*this, res, values, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res,
                                    const std::vector<std::complex<double>>& values,
                                    int chainIndex) const
{
  encodeThenEncrypt(*this, res, values, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, const AbstractMessage& message,
                                    int chainIndex) const
{
  encodeThenEncrypt(*this, res, message, chainIndex);
}

// Relies on decrypted slots being close to integers: an error above 0.5 yields a different integer
// without an exception. From the rounding, only a value outside the int range, or NaN, throws.
std::vector<int> AbstractEncoder::decryptDecodeInt(const AbstractCiphertext& src) const
{
  return roundToInt(decryptDecodeDouble(src));
}

std::vector<long> AbstractEncoder::decryptDecodeLong(const AbstractCiphertext& src) const
{
  return roundToLong(decryptDecodeDouble(src));
}

std::vector<double> AbstractEncoder::decryptDecodeDouble(const AbstractCiphertext& src) const
{
  std::shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();
  decrypt(*p, src);
  return decodeDouble(*p);
}

// Keeps the imaginary parts, which the assertEquals overloads below and
// AbstractCiphertext::debugPrint take into account.
std::vector<std::complex<double>>
AbstractEncoder::decryptDecodeComplex(const AbstractCiphertext& src) const
{
  std::shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();
  decrypt(*p, src);
  return decodeComplex(*p);
}

// Compares against complex numbers with imaginary part 0, so an imaginary residue counts as error:
// expected 3 against decrypted 3 + 0.1i differs by 0.1, although the real parts agree.
double AbstractEncoder::assertEquals(const AbstractCiphertext& c, const std::string& title,
                                     const std::vector<int>& expected, double eps,
                                     bool relative) const
{
  return assertEqualsHelper(title, decryptDecodeComplex(c), toComplex(expected), eps, relative);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c, const std::string& title,
                                     const std::vector<long>& expected, double eps,
                                     bool relative) const
{
  return assertEqualsHelper(title, decryptDecodeComplex(c), toComplex(expected), eps, relative);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c, const std::string& title,
                                     const std::vector<double>& expected, double eps,
                                     bool relative) const
{
  return assertEqualsHelper(title, decryptDecodeComplex(c), toComplex(expected), eps, relative);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c, const std::string& title,
                                     const std::vector<std::complex<double>>& expected,
                                     double eps, bool relative) const
{
  return assertEqualsHelper(title, decryptDecodeComplex(c), expected, eps, relative);
}

} // namespace norvanta
