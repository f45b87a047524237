/*
 * Stands between callers and the backend encoder: arguments are checked here, then the work is
 * handed to the implementation obtained from the context. A typical call checks its values, passes
 * the tile through source() or target(), and resolves the chain index with validateChainIndex()
 * before the backend is entered. Tiles to be read must hold something, while tiles to be written
 * may be empty. The comparison methods first check the length of the expected values, and the
 * error statistics are computed here from decrypted values rather than in the backend.
 */
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/StridedSlots.h"
#include "norvanta/hebase/impl/AbstractMessage.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/hebase/MTile.h"

#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

namespace norvanta {

// Keeps a reference to the context, not a copy, so the context must outlive this encoder.
Encoder::Encoder(const HeContext& he) : he(he), impl(he.getEncoder())
{
  // The context's default device is read once, at construction; setDefaultDevice() changes this
  // encoder's device afterwards.
  Device device = he.getDefaultDevice();
  impl->setDefaultDevice(device.first, device.second);
}

Encoder::~Encoder() = default;

void Encoder::setDefaultDevice(DeviceType type, int deviceId)
{
  // The type is checked first, so a refused one leaves the encoder's device as it was.
  validateDeviceType(type);
  impl->setDefaultDevice(type, deviceId);
}

Device Encoder::getDefaultDevice() const { return impl->getDefaultDevice(); }

void Encoder::setDefaultScale(double scale)
{
  HeUtils::validateScale(scale);
  impl->setDefaultScale(scale);
}

double Encoder::getDefaultScale(int chainIndex) const
{
  // The index is resolved first, so with explicit chain indices -1 asks for the scale at the top
  // of the chain.
  return impl->getDefaultScale(validateChainIndex(chainIndex));
}

void Encoder::restoreDefaultScale() { impl->restoreDefaultScale(); }

void Encoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  impl->setDecryptAddedNoiseEnabled(enabled);
}

bool Encoder::getDecryptAddedNoiseEnabled() const { return impl->getDecryptAddedNoiseEnabled(); }

void Encoder::setDecryptAddedNoisePrecision(int precision)
{
  impl->setDecryptAddedNoisePrecision(precision);
}

int Encoder::getDecryptAddedNoisePrecision() const
{
  return impl->getDecryptAddedNoisePrecision();
}

int Encoder::validateChainIndex(int chainIndex) const
{
  // Backends without explicit indices get -1 whatever the caller passed, so an out-of-range value
  // is no error there.
  if (!he.getTraits().supportsExplicitChainIndices())
    return -1;
  int top = he.getTopChainIndex();
  // With top 5, -1 becomes 5, 0 to 5 stay as they are, and -2 or 6 throws.
  if (chainIndex >= -1 && chainIndex <= top)
    return chainIndex == -1 ? top : chainIndex;
  throw std::invalid_argument("Illegal chain index value " + std::to_string(chainIndex) +
                              " where max=" + std::to_string(top));
}

// Resolves a tile that is about to be read. The context is compared before emptiness, so an empty
// tile of another context is reported as foreign, not as empty.
const AbstractPlaintext& Encoder::source(const PTile& t) const
{
  he.validateInit();
  const AbstractPlaintext& p = t.getPlaintext();
  he.validateSameContext(p.getContext(), "plaintext tile");
  if (p.isEmpty())
    throw std::invalid_argument("The plaintext tile is empty: it holds no plaintext yet");
  return p;
}

// Resolves a tile that is about to be written. Emptiness is not checked, because a fresh tile is a
// normal destination.
AbstractPlaintext& Encoder::target(PTile& t) const
{
  he.validateInit();
  AbstractPlaintext& p = t.getPlaintext();
  he.validateSameContext(p.getContext(), "plaintext tile");
  return p;
}

const AbstractCiphertext& Encoder::source(const CTile& t) const
{
  he.validateInit();
  const AbstractCiphertext& c = t.getCiphertext();
  he.validateSameContext(c.getContext(), "ciphertext tile");
  if (c.isEmpty())
    throw std::invalid_argument("The ciphertext tile is empty: it holds no ciphertext yet");
  return c;
}

AbstractCiphertext& Encoder::target(CTile& t) const
{
  he.validateInit();
  AbstractCiphertext& c = t.getCiphertext();
  he.validateSameContext(c.getContext(), "ciphertext tile");
  return c;
}

// The size is compared with the slot count before the values are scanned, so an oversized vector
// is refused without a pass over its elements.
template <typename T>
void Encoder::validateValues(const std::vector<T>& values) const
{
  he.validateInit();
  HeUtils::validateFitsSlots(values.size(), he.slotCount());
  // Integers cannot be NaN or infinite, so their scan is dropped at compile time.
  // std::complex<double> is neither floating point nor integral to the type traits; the second
  // condition is what brings it in.
  if constexpr (std::is_floating_point_v<T> || !std::is_integral_v<T>)
    HeUtils::validateFinite(values);
}

// An integer needs no finiteness check, unlike the double and complex forms. C++ leaves the
// evaluation order of the call's arguments open, so when both the tile and the chain index are
// wrong, either error may be the one thrown; both checks still finish before the backend is
// entered.
void Encoder::encode(PTile& dest, long value, int chainIndex) const
{
  impl->encode(target(dest), value, validateChainIndex(chainIndex));
}

void Encoder::encode(PTile& dest, int value, int chainIndex) const
{
  impl->encode(target(dest), value, validateChainIndex(chainIndex));
}

void Encoder::encode(PTile& dest, double value, int chainIndex) const
{
  HeUtils::validateFinite(value);
  impl->encode(target(dest), value, validateChainIndex(chainIndex));
}

void Encoder::encode(PTile& dest, const std::complex<double>& value, int chainIndex) const
{
  HeUtils::validateFinite(value);
  impl->encode(target(dest), value, validateChainIndex(chainIndex));
}

void Encoder::encode(PTile& dest, const std::vector<int>& values, int chainIndex) const
{
  // A separate statement, so a bad vector is reported ahead of a bad tile or chain index.
  validateValues(values);
  impl->encode(target(dest), values, validateChainIndex(chainIndex));
}

void Encoder::encode(PTile& dest, const std::vector<long>& values, int chainIndex) const
{
  validateValues(values);
  impl->encode(target(dest), values, validateChainIndex(chainIndex));
}

void Encoder::encode(PTile& dest, const std::vector<double>& values, int chainIndex) const
{
  validateValues(values);
  impl->encode(target(dest), values, validateChainIndex(chainIndex));
}

void Encoder::encode(PTile& dest, const std::vector<std::complex<double>>& values,
                     int chainIndex) const
{
  validateValues(values);
  impl->encode(target(dest), values, validateChainIndex(chainIndex));
}

void Encoder::encodeStrided(PTile& dest, const StridedSlots& source, int chainIndex) const
{
  // The slot count is needed on the next line, so initialisation is checked now instead of waiting
  // for target(). The parameter named source hides the source() helpers inside this method.
  he.validateInit();
  HeUtils::validateFitsSlots(static_cast<size_t>(source.slots), he.slotCount());
  impl->encodeStrided(target(dest), source, validateChainIndex(chainIndex));
}

void Encoder::encode(PTile& dest, const AbstractMessage& message, int chainIndex) const
{
  impl->encode(target(dest), message, validateChainIndex(chainIndex));
}

void Encoder::encode(PTile& dest, const MTile& src, int chainIndex) const
{
  // Goes through the message overload, which checks the tile and the chain index.
  encode(dest, src.getMessage(), chainIndex);
}

void Encoder::encrypt(CTile& dest, const PTile& src) const
{
  // Resolved in its own statement, so an empty or foreign source is reported before the
  // destination is examined.
  const AbstractPlaintext& p = source(src);
  impl->encrypt(target(dest), p);
}

void Encoder::encodeEncrypt(CTile& dest, long value, int chainIndex) const
{
  // Encoding and encryption are one backend call with no plaintext tile in between, so a caller
  // who wants to reuse the encoded form should use encode() and encrypt() instead.
  impl->encodeEncrypt(target(dest), value, validateChainIndex(chainIndex));
}

void Encoder::encodeEncrypt(CTile& dest, int value, int chainIndex) const
{
  impl->encodeEncrypt(target(dest), value, validateChainIndex(chainIndex));
}

void Encoder::encodeEncrypt(CTile& dest, double value, int chainIndex) const
{
  HeUtils::validateFinite(value);
  impl->encodeEncrypt(target(dest), value, validateChainIndex(chainIndex));
}

void Encoder::encodeEncrypt(CTile& dest, const std::complex<double>& value, int chainIndex) const
{
  HeUtils::validateFinite(value);
  impl->encodeEncrypt(target(dest), value, validateChainIndex(chainIndex));
}

void Encoder::encodeEncrypt(CTile& dest, const std::vector<int>& values, int chainIndex) const
{
  // The same check as in the encode() vector forms, so both families accept the same lengths and
  // values at this level.
  validateValues(values);
  impl->encodeEncrypt(target(dest), values, validateChainIndex(chainIndex));
}

void Encoder::encodeEncrypt(CTile& dest, const std::vector<long>& values, int chainIndex) const
{
  validateValues(values);
  impl->encodeEncrypt(target(dest), values, validateChainIndex(chainIndex));
}

void Encoder::encodeEncrypt(CTile& dest, const std::vector<double>& values, int chainIndex) const
{
  validateValues(values);
  impl->encodeEncrypt(target(dest), values, validateChainIndex(chainIndex));
}

void Encoder::encodeEncrypt(CTile& dest, const std::vector<std::complex<double>>& values,
                            int chainIndex) const
{
  validateValues(values);
  impl->encodeEncrypt(target(dest), values, validateChainIndex(chainIndex));
}

void Encoder::encodeEncrypt(CTile& dest, const AbstractMessage& message, int chainIndex) const
{
  impl->encodeEncrypt(target(dest), message, validateChainIndex(chainIndex));
}

void Encoder::encodeEncrypt(CTile& dest, const MTile& src, int chainIndex) const
{
  encodeEncrypt(dest, src.getMessage(), chainIndex);
}

void Encoder::decrypt(PTile& dest, const CTile& src) const
{
  const AbstractCiphertext& c = source(src);
  impl->decrypt(target(dest), c);
}

std::vector<int> Encoder::decodeInt(const PTile& src) const
{
  // An empty tile is refused by source(), so decoding a tile that was never filled throws before
  // the backend is called.
  return impl->decodeInt(source(src));
}

std::vector<long> Encoder::decodeLong(const PTile& src) const
{
  return impl->decodeLong(source(src));
}

std::vector<double> Encoder::decodeDouble(const PTile& src) const
{
  return impl->decodeDouble(source(src));
}

std::vector<std::complex<double>> Encoder::decodeComplex(const PTile& src) const
{
  return impl->decodeComplex(source(src));
}

std::vector<int> Encoder::decryptDecodeInt(const CTile& src) const
{
  return impl->decryptDecodeInt(source(src));
}

std::vector<long> Encoder::decryptDecodeLong(const CTile& src) const
{
  return impl->decryptDecodeLong(source(src));
}

std::vector<double> Encoder::decryptDecodeDouble(const CTile& src) const
{
  return impl->decryptDecodeDouble(source(src));
}

std::vector<std::complex<double>> Encoder::decryptDecodeComplex(const CTile& src) const
{
  return impl->decryptDecodeComplex(source(src));
}

void Encoder::encryptTile(CTile& dest, const Tile& src) const
{
  // typeid compares the exact dynamic type, so an object of a class derived from CTile would not
  // match and would end at the assertion below. The exact match is also what makes the static_cast
  // valid.
  if (typeid(src) == typeid(CTile)) {
    // A tile that is already a ciphertext is assigned as it is; no encryption takes place on this
    // path.
    dest = static_cast<const CTile&>(src);
    return;
  }
  always_assert(typeid(src) == typeid(PTile));
  encrypt(dest, static_cast<const PTile&>(src));
}

std::vector<double> Encoder::decryptDecodeTileDouble(const Tile& t) const
{
  // Only this branch decrypts and so needs the secret key; a plaintext tile is just decoded.
  if (typeid(t) == typeid(CTile))
    return decryptDecodeDouble(static_cast<const CTile&>(t));
  always_assert(typeid(t) == typeid(PTile));
  return decodeDouble(static_cast<const PTile&>(t));
}

void Encoder::validateExpectedSize(size_t size) const
{
  int slots = he.slotCount();
  // The clamp matters because a negative count cast to size_t would become a huge number and make
  // every vector look too short.
  if (size < static_cast<size_t>(std::max(slots, 0)))
    throw std::invalid_argument("The expected values hold " + std::to_string(size) +
                                " values, fewer than the " + std::to_string(slots) +
                                " slots of the context");
}

double Encoder::assertEquals(const CTile& c, const std::string& title,
                             const std::vector<int>& expected, double eps, bool relative) const
{
  // Only too few values are refused here; a longer vector goes on to the backend's comparison.
  validateExpectedSize(expected.size());
  return impl->assertEquals(c.getCiphertext(), title, expected, eps, relative);
}

double Encoder::assertEquals(const CTile& c, const std::string& title,
                             const std::vector<long>& expected, double eps, bool relative) const
{
  validateExpectedSize(expected.size());
  return impl->assertEquals(c.getCiphertext(), title, expected, eps, relative);
}

double Encoder::assertEquals(const CTile& c, const std::string& title,
                             const std::vector<double>& expected, double eps,
                             bool relative) const
{
  validateExpectedSize(expected.size());
  return impl->assertEquals(c.getCiphertext(), title, expected, eps, relative);
}

double Encoder::assertEquals(const CTile& c, const std::string& title,
                             const std::vector<std::complex<double>>& expected, double eps,
                             bool relative) const
{
  validateExpectedSize(expected.size());
  return impl->assertEquals(c.getCiphertext(), title, expected, eps, relative);
}

void Encoder::printErrorStats(CTile& c, std::vector<double> expected, std::ostream& out,
                              bool asCsv) const
{
  validateExpectedSize(expected.size());
  std::vector<std::complex<double>> decoded = decryptDecodeComplex(c);
  int n = he.slotCount();
  // The loop below indexes decoded up to n, so a short result must stop here. A negative n also
  // ends here, as the cast turns it into a huge number.
  if (decoded.size() < static_cast<size_t>(n))
    throw std::runtime_error("Decrypted " + std::to_string(decoded.size()) +
                             " values, fewer than the " + std::to_string(n) +
                             " slots of the context");
  // Zero slots would mean dividing by zero in the means and reading element 0 of empty vectors.
  if (n <= 0)
    throw std::runtime_error("printErrorStats: the context has no slots");

  std::vector<double> a(n), diffs(n), pcts(n);
  double sumDiff = 0, sumSq = 0, sumPct = 0, sumPctSq = 0;
  int maxDiffIdx = 0, maxPctIdx = 0;
  // A NaN counts as larger than any number, so a broken slot is what gets reported.
  auto larger = [](double x, double y) {
    // A NaN beats a number but not another NaN, so the first NaN slot is kept; a later number
    // cannot replace it, since comparing with NaN gives false.
    return std::isnan(x) ? !std::isnan(y) : x > y;
  };
  for (int i = 0; i < n; ++i) {
    // Only the real part takes part in the statistics; the imaginary part is dropped.
    a[i] = decoded[i].real();
    double d = a[i] - expected[i];
    double diff = std::abs(d);
    // The percentage is relative to the decrypted value, not the expected one: actual 2 and
    // expected 1.5 give 25. For an actual value of zero the difference itself is scaled, so 0
    // against 0.5 gives 50.
    double pct = a[i] != 0 ? std::abs(d * 100 / a[i]) : diff * 100;
    diffs[i] = diff;
    pcts[i] = pct;
    sumDiff += diff;
    sumSq += d * d;
    sumPct += pct;
    sumPctSq += pct * pct;
    // On a tie the earlier slot stays. diffs[i] must already be stored, since for i = 0 the
    // comparison reads that same element.
    if (larger(diff, diffs[maxDiffIdx]))
      maxDiffIdx = i;
    if (larger(pct, pcts[maxPctIdx]))
      maxPctIdx = i;
  }
  double mean = sumDiff / n;
  // Population deviation of the absolute differences, as mean of squares minus square of mean:
  // differences 1 and 3 give mean 2, mean square 5 and deviation 1. Rounding can push the
  // subtraction slightly below zero, and std::abs keeps the root from becoming NaN.
  double stddev = std::sqrt(std::abs(sumSq / n - mean * mean));
  double meanPct = sumPct / n;
  double stdPct = std::sqrt(std::abs(sumPctSq / n - meanPct * meanPct));

  if (asCsv) {
    out << diffs[maxDiffIdx] << ", " << mean << ", " << stddev;
    return;
  }
  // This line and the next may describe different slots: a difference of 1 on an actual value of
  // 100 is 1%, while 0.05 on 0.1 is 50%.
  out << "Max diff  : expected=" << expected[maxDiffIdx] << " actual=" << a[maxDiffIdx]
      << " diff=" << diffs[maxDiffIdx] << " diff%=" << pcts[maxDiffIdx] << "%" << std::endl;
  out << "Max diff% : expected=" << expected[maxPctIdx] << " actual=" << a[maxPctIdx]
      << " diff=" << std::abs(expected[maxPctIdx] - a[maxPctIdx]) << " diff%=" << pcts[maxPctIdx]
      << "%" << std::endl;
  out << "Mean diff :" << " diff=" << mean << " diff%= " << meanPct << std::endl;
  out << "STD diff  :" << " diff=" << stddev << " diff%= " << stdPct << std::endl;
}

} // namespace norvanta
