/*
 * Simulates a ciphertext by keeping its slot values in the clear, as complex numbers with long
 * double parts. An operation with an operand checks it, matches chain indexes through the base
 * class, raises a counter, runs a kernel in place over rawVals, then reports the values to the
 * context and looks for overflow. The products without a Raw suffix add the relinearize and
 * rescale steps, after checking that the rescale is possible. Those two steps leave the values
 * alone. The kernels do not check lengths themselves and rely on checkedOperand for that.
 */
#include "norvanta/hebase/mockup/MockupCiphertext.h"
#include "norvanta/hebase/mockup/impl/ExtendedAdd.h"
#include "norvanta/hebase/mockup/impl/ExtendedBits.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/mockup/MockupPlaintext.h"
#include "norvanta/hebase/mockup/impl/ValueBuffers.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/Warnings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <sstream>

namespace norvanta {

namespace {

using Value = std::complex<long double>;
using Values = std::vector<Value>;

// The kernels below are single passes over contiguous arrays: the simulator must
// keep pace with a plain vectorised computation of the same size.

// A complex vector is an array of twice as many extended numbers.
void addKernel(Values& a, const Values& b)
{
  // The standard lays out a std::complex as its real part followed by its imaginary part, so three
  // slots are six consecutive numbers. The vector b must be at least as long as a.
  extended_add::addInPlace(reinterpret_cast<long double*>(a.data()),
                           reinterpret_cast<const long double*>(b.data()), 2 * a.size(), false);
}

void subKernel(Values& a, const Values& b)
{
  // The last argument turns the same routine into a subtraction, a minus b.
  extended_add::addInPlace(reinterpret_cast<long double*>(a.data()),
                           reinterpret_cast<const long double*>(b.data()), 2 * a.size(), true);
}

// The ordinary product; only when both parts come out NaN is it recomputed with
// the library's treatment of infinite factors (an infinite factor times a finite
// non-zero one is infinite, not NaN).
inline Value product(const Value& x, const Value& y)
{
  long double a = x.real(), b = x.imag(), c = y.real(), d = y.imag();
  // For (1+2i)(3+4i) this gives 3 - 8 = -5 and, on the next line, 4 + 6 = 10.
  long double re = a * c - b * d;
  long double im = a * d + b * c;
  // An example is (inf, inf) times (1, 0), where each part mixes an infinity with inf * 0. With
  // (inf, 0) times (1, 0) only the imaginary part is NaN, and the ordinary result is kept.
  if (std::isnan(re) && std::isnan(im))
    return x * y;
  return Value(re, im);
}

void multiplyKernel(Values& a, const Values& b)
{
  Value* pa = a.data();
  const Value* pb = b.data();
  const size_t n = a.size();
  // Each product is complete before it is stored, so b may be the same vector as a.
  for (size_t i = 0; i < n; ++i)
    pa[i] = product(pa[i], pb[i]);
}

void squareKernel(Values& a)
{
  Value* pa = a.data();
  const size_t n = a.size();
  for (size_t i = 0; i < n; ++i) {
    // Both parts are copied out first because the slot is overwritten below. For 3+4i the results
    // are r = 9 - 16 = -7 and m = 24.
    long double re = pa[i].real(), im = pa[i].imag();
    long double r = re * re - im * im;
    long double m = 2 * re * im;
    pa[i] = (std::isnan(r) && std::isnan(m)) ? pa[i] * pa[i] : Value(r, m);
  }
}

void scaleKernel(Values& a, long double k)
{
  Value* pa = a.data();
  const size_t n = a.size();
  // The parts are scaled separately. A full complex product with k + 0i would add terms of 0 times
  // the other part, which turn into NaN when that part is infinite.
  for (size_t i = 0; i < n; ++i)
    pa[i] = Value(k * pa[i].real(), k * pa[i].imag());
}

// Negation, conjugation and the product by i only change sign bits and swap
// parts, so they work on the encodings (ExtendedBits.h). The padding after each
// part stays as it was, as with a floating-point store.
void flipSigns(Values& a, bool real, bool imag)
{
  unsigned char* p = reinterpret_cast<unsigned char*>(a.data());
  const size_t n = a.size();
  // The step is the full size of a slot, and the imaginary part starts one long double into it.
  // Both distances include padding, so they must not be replaced by the length of the encoding.
  for (size_t i = 0; i < n; ++i, p += sizeof(Value)) {
    if (real)
      extended_bits::flipSign(p);
    if (imag)
      extended_bits::flipSign(p + sizeof(long double));
  }
}

// (re, im) becomes (-im, re).
void timesImaginaryUnit(Values& a)
{
  constexpr size_t BYTES = extended_bits::ENCODING_BYTES;
  unsigned char* p = reinterpret_cast<unsigned char*>(a.data());
  const size_t n = a.size();
  for (size_t i = 0; i < n; ++i, p += sizeof(Value)) {
    unsigned char re[BYTES];
    // The real part is set aside because the next copy overwrites it. (3, 4) becomes (4, 3) after
    // the swap and (-4, 3) after the sign flip, which is i times 3+4i.
    std::memcpy(re, p, BYTES);
    std::memcpy(p, p + sizeof(long double), BYTES);
    std::memcpy(p + sizeof(long double), re, BYTES);
    extended_bits::flipSign(p);
  }
}

} // namespace

// Moves the value of slot k to slot 0, with the first k values wrapping round to the end. The
// shorter end is saved, the longer one is shifted, and the saved part goes into the gap, so at
// most half of the values pass through the buffer.
void rotateLeft(std::vector<std::complex<long double>>& v, size_t k)
{
  // In place, through a small per-thread buffer for the shorter end: a fresh
  // vector per rotation would cost page faults on every call for large slot
  // counts.
  const size_t n = v.size();
  // The test for an empty vector must come first, since k % 0 is undefined. A multiple of n is a
  // full turn and changes nothing.
  if (n == 0 || k % n == 0)
    return;
  k %= n;
  // The buffer keeps its capacity between calls, and being per thread it needs no lock.
  thread_local std::vector<Value> scratch;
  Value* p = v.data();
  if (k <= n - k) {
    // With n = 8 and k = 3, values 0 to 2 are saved, values 3 to 7 move down to slots 0 to 4, and
    // the saved three fill slots 5 to 7.
    scratch.assign(p, p + k);
    // Source and destination can overlap here, which memcpy does not allow; the copy from the
    // buffer cannot overlap.
    std::memmove(static_cast<void*>(p), p + k, (n - k) * sizeof(Value));
    std::memcpy(static_cast<void*>(p + n - k), scratch.data(), k * sizeof(Value));
  } else {
    // With n = 8 and k = 6, r is 2: values 6 and 7 are saved, values 0 to 5 move up to slots 2 to
    // 7, and the saved two go to slots 0 and 1.
    const size_t r = n - k;
    scratch.assign(p + k, p + n);
    std::memmove(static_cast<void*>(p + r), p, k * sizeof(Value));
    std::memcpy(static_cast<void*>(p), scratch.data(), r * sizeof(Value));
  }
}

void rotateLeftModulo(std::vector<std::complex<long double>>& values, int offset)
{
  const size_t n = values.size();
  if (n == 0)
    return;
  // The remainder is taken in signed 64-bit arithmetic, because converting a negative offset to
  // size_t first would wrap it. With n = 8, offset -1 leaves -1 and then becomes 7: a left turn by
  // 7 is a right turn by 1.
  int64_t k = int64_t(offset) % int64_t(n);
  if (k < 0)
    k += int64_t(n);
  rotateLeft(values, size_t(k));
}

MockupCiphertext::MockupCiphertext(const MockupContext& he)
    : TrackingCiphertext(he), mockupContext(he)
{
}

MockupCiphertext::MockupCiphertext(const MockupCiphertext& src)
    : TrackingCiphertext(src), rawVals(value_buffers::copyOf(src.rawVals)), scale(src.scale),
      mockupContext(src.mockupContext)
{
}

// Inside the constructor src is an lvalue, so the base part is copied and only the values are
// moved. The source keeps its chain index without its values and must not be used as an operand
// afterwards.
MockupCiphertext::MockupCiphertext(MockupCiphertext&& src) noexcept
    : TrackingCiphertext(src), rawVals(std::move(src.rawVals)), scale(src.scale),
      mockupContext(src.mockupContext)
{
}

MockupCiphertext::~MockupCiphertext()
{
  // The storage goes to value_buffers, from which load takes its vectors.
  value_buffers::give(std::move(rawVals));
}

int64_t MockupCiphertext::getEstimatedMemoryUsageBytes() const
{
  // sizeof does not evaluate its operand, so rawVals[0] is fine for an empty vector. Where a long
  // double takes 16 bytes, 100 values give 3200.
  return static_cast<int64_t>(rawVals.size() * sizeof(rawVals[0]));
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::doClone() const
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::doClone");
  auto res = std::make_shared<MockupCiphertext>(*this);
  // A ciphertext at chain index -1 holds nothing, so cloning it is not counted as a copy.
  if (getChainIndex() != -1)
    increaseOpCounter(RunStats::C_COPY);
  return res;
}

std::streamoff MockupCiphertext::save(std::ostream& out) const
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::save");
  std::streampos start = out.tellp();
  TrackingCiphertext::save(out);
  BinIoUtils::writeDouble(out, scale);
  BinIoUtils::writeSizeT(out, rawVals.size());
  for (const Value& v : rawVals) {
    // The parts are narrowed to double, so a reloaded ciphertext can differ from the saved one in
    // the lowest bits.
    BinIoUtils::writeDouble(out, double(v.real()));
    BinIoUtils::writeDouble(out, double(v.imag()));
  }
  return out.tellp() - start;
}

std::streamoff MockupCiphertext::load(std::istream& in)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::load");
  std::streampos start = in.tellg();
  // Everything is read into locals and checked first. An exception during reading or checking
  // leaves the values and the scale as they were.
  int32_t loadedChainIndex = readChainIndex(in);
  double loadedScale = BinIoUtils::readDouble(in);
  uint64_t n = BinIoUtils::readSizeTChecked(in, static_cast<uint64_t>(slotCount()));
  // Every operation pairs the values slot by slot: a ciphertext holds one value
  // per slot or none at all.
  if (n != 0 && n != uint64_t(slotCount()))
    throw std::runtime_error("MockupCiphertext::load: the saved ciphertext holds " +
                             std::to_string(n) + " values, while the context has " +
                             std::to_string(slotCount()) + " slots");
  // Index -1 is accepted because it marks a ciphertext that holds nothing.
  if (loadedChainIndex < -1 || loadedChainIndex > he.getTopChainIndex())
    throw std::runtime_error("MockupCiphertext::load: the saved chain index " +
                             std::to_string(loadedChainIndex) + " is out of range [-1, " +
                             std::to_string(he.getTopChainIndex()) + "]");
  // The parts are gathered as the data arrives: a count near a large context's slot
  // count costs memory only for the values actually present.
  std::vector<double> parts;
  // The reservation stops at 32768 doubles, that is 16384 slots; for larger counts the vector
  // grows as values are read.
  parts.reserve(static_cast<size_t>(std::min<uint64_t>(2 * n, 1 << 15)));
  for (uint64_t i = 0; i < 2 * n; ++i)
    parts.push_back(BinIoUtils::readDouble(in));
  Values vals = value_buffers::take(n);
  unsigned char* out = reinterpret_cast<unsigned char*>(vals.data());
  for (uint64_t i = 0; i < n; ++i, out += sizeof(Value)) {
    // Even positions hold real parts and odd ones imaginary parts, in the order save writes them.
    extended_bits::fromDouble(parts[2 * i], out);
    extended_bits::fromDouble(parts[2 * i + 1], out + sizeof(long double));
  }
  // The object starts to change here, after the whole input has been read and checked.
  commitLoadedChainIndex(loadedChainIndex);
  scale = loadedScale;
  // The exchange installs the new values and returns the old vector, whose storage goes back to
  // value_buffers.
  value_buffers::give(std::exchange(rawVals, std::move(vals)));
  if (!rawVals.empty())
    report();
  return in.tellg() - start;
}

const MockupCiphertext& MockupCiphertext::checkedOperand(const AbstractCiphertext& other) const
{
  const auto& o = dynamic_cast<const MockupCiphertext&>(other);
  // The kernels run over the size of this ciphertext and index the operand without a check, so
  // unequal sizes would read out of bounds. Two empty operands pass.
  if (o.rawVals.size() != rawVals.size())
    throw std::invalid_argument("MockupCiphertext: the operands hold different numbers of "
                                "values: " +
                                std::to_string(rawVals.size()) + " and " +
                                std::to_string(o.rawVals.size()));
  return o;
}

const MockupPlaintext& MockupCiphertext::checkedOperand(const AbstractPlaintext& other) const
{
  const auto& o = dynamic_cast<const MockupPlaintext&>(other);
  if (o.getRawValues().size() != rawVals.size())
    throw std::invalid_argument("MockupCiphertext: the ciphertext holds " +
                                std::to_string(rawVals.size()) + " values and the plaintext " +
                                std::to_string(o.getRawValues().size()));
  return o;
}

// Returns the plaintext to compute with: the one given, or a replacement made to fit this
// ciphertext. The caller owns the holder and must keep it alive while it uses the returned
// reference, since the replacement may have no other owner.
const MockupPlaintext& MockupCiphertext::compatiblePlain(const AbstractPlaintext& other,
                                                         std::shared_ptr<AbstractPlaintext>& holder)
{
  // Checking the original first rejects a wrong type or size before the base class starts
  // matching; the replacement is then checked in the same way.
  checkedOperand(other);
  holder = validateAndMakeCompatible(other);
  return checkedOperand(holder ? *holder : other);
}

void MockupCiphertext::report() const
{
  mockupContext.updateSeenValues(rawVals, getChainIndex());
}

void MockupCiphertext::validateRescale() const
{
  // The step goes to the next lower chain index, so at index 0 this asks about -1. Contexts
  // without explicit chain indexes skip the check.
  if (he.getTraits().supportsExplicitChainIndices())
    he.validateChainIndex(chainIndex - 1, chainIndex);
}

void MockupCiphertext::addRaw(const AbstractCiphertext& other)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::addRaw");
  // The operand is checked before anything else, so a wrong type or size throws while the chain
  // index, the counters and the values are still unchanged. The other raw operations with a
  // ciphertext operand keep this order.
  const MockupCiphertext& o = checkedOperand(other);
  validateAndMakeCompatible(other);
  increaseOpCounter(RunStats::ADD_RAW);
  addKernel(rawVals, o.rawVals);
  report();
  checkOverflow(-1);
}

void MockupCiphertext::add(const AbstractCiphertext& other)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::add");
  addRaw(other);
  checkOverflow(-1);
}

void MockupCiphertext::subRaw(const AbstractCiphertext& other)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::subRaw");
  const MockupCiphertext& o = checkedOperand(other);
  validateAndMakeCompatible(other);
  increaseOpCounter(RunStats::SUB_RAW);
  subKernel(rawVals, o.rawVals);
  report();
  checkOverflow(-1);
}

void MockupCiphertext::sub(const AbstractCiphertext& other)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::sub");
  subRaw(other);
  checkOverflow(-1);
}

void MockupCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::multiplyRaw");
  const MockupCiphertext& o = checkedOperand(other);
  validateAndMakeCompatible(other);
  increaseOpCounter(RunStats::MULTIPLY_RAW);
  multiplyKernel(rawVals, o.rawVals);
  report();
  checkOverflow(-1);
}

void MockupCiphertext::multiply(const AbstractCiphertext& other)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::multiply");
  const MockupCiphertext& o = checkedOperand(other);
  // The rescale at the end must not fail after the values changed.
  if (he.getTraits().supportsExplicitChainIndices() &&
      (chainIndex == o.getChainIndex() || he.getTraits().automaticallyMatchChainIndicesReduce())) {
    // Matching brings the product to the lower index. With 4 and 6 the target is 4, so the check
    // asks about a step from 4 to 3.
    int target = std::min(chainIndex, o.getChainIndex());
    he.validateChainIndex(target - 1, target);
  }
  multiplyRaw(other);
  relinearize();
  rescale();
  checkOverflow(-1);
}

void MockupCiphertext::addPlainRaw(const AbstractPlaintext& other)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::addPlainRaw");
  // The holder must be declared in this scope: p may refer to the object it owns until the kernel
  // has finished.
  std::shared_ptr<AbstractPlaintext> holder;
  const MockupPlaintext& p = compatiblePlain(other, holder);
  increaseOpCounter(RunStats::ADD_PLAIN_RAW);
  addKernel(rawVals, p.getRawValues());
  report();
  checkOverflow(-1);
}

void MockupCiphertext::addPlain(const AbstractPlaintext& other)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::addPlain");
  addPlainRaw(other);
  checkOverflow(-1);
}

void MockupCiphertext::subPlainRaw(const AbstractPlaintext& other)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::subPlainRaw");
  std::shared_ptr<AbstractPlaintext> holder;
  const MockupPlaintext& p = compatiblePlain(other, holder);
  increaseOpCounter(RunStats::SUB_PLAIN_RAW);
  subKernel(rawVals, p.getRawValues());
  report();
  checkOverflow(-1);
}

void MockupCiphertext::subPlain(const AbstractPlaintext& other)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::subPlain");
  subPlainRaw(other);
  checkOverflow(-1);
}

void MockupCiphertext::multiplyPlainRaw(const AbstractPlaintext& other)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::multiplyPlainRaw");
  std::shared_ptr<AbstractPlaintext> holder;
  const MockupPlaintext& p = compatiblePlain(other, holder);
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
  multiplyKernel(rawVals, p.getRawValues());
  report();
  checkOverflow(-1);
}

void MockupCiphertext::multiplyPlain(const AbstractPlaintext& other)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::multiplyPlain");
  checkedOperand(other);
  // Matching a plaintext never moves this chain index, so the rescale at the end
  // can be checked before the values change.
  validateRescale();
  multiplyPlainRaw(other);
  rescale();
  checkOverflow(-1);
}

void MockupCiphertext::squareRaw()
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::squareRaw");
  increaseOpCounter(RunStats::SQUARE_RAW);
  squareKernel(rawVals);
  report();
  checkOverflow(-1);
}

void MockupCiphertext::square()
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::square");
  // rescale checks this again, but by then the values would already be squared.
  validateRescale();
  squareRaw();
  relinearize();
  rescale();
  checkOverflow(-1);
}

void MockupCiphertext::multiplyScalar(long scalar)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::multiplyScalar(int)");
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
  // No rescale follows, so the chain index stays, although the operation is counted as a plaintext
  // product.
  scaleKernel(rawVals, (long double)scalar);
  report();
  checkOverflow(-1);
}

void MockupCiphertext::multiplyByChangingScale(double factor)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::multiplyByChangingScale");
  // Only the values change here: no counter is raised and the chain index stays.
  scaleKernel(rawVals, factor);
  report();
  checkOverflow(-1);
}

void MockupCiphertext::multiplyImaginaryUnit()
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::multiplyImaginaryUnit()");
  increaseOpCounter(RunStats::MULTIPLY_IMAGINARY_UNIT);
  // No overflow check is needed: the parts are swapped and one changes sign, and the allowed range
  // is symmetric and the same for both parts. The same reasoning covers negate and conjugate.
  timesImaginaryUnit(rawVals);
  report();
}

void MockupCiphertext::negate()
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::negate");
  increaseOpCounter(RunStats::NEGATE);
  flipSigns(rawVals, true, true);
  report();
}

void MockupCiphertext::conjugateRaw()
{
  // Only the imaginary sign changes: (3, 4) becomes (3, -4).
  flipSigns(rawVals, false, true);
  report();
}

void MockupCiphertext::conjugate()
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::conjugate");
  conjugateRaw();
}

void MockupCiphertext::rotate(int offset)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::rotate");
  increaseRotationCounter(offset);
  // A positive offset turns left and a negative one right. The same values remain in other slots,
  // so there is nothing new to report or to test for overflow.
  rotateLeftModulo(rawVals, offset);
}

void MockupCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  NorvantaTimer::ScopedPush section("MockupCiphertext::innerSum");
  innerSumSteps(rot1, rot2, reverse);
}

void MockupCiphertext::relinearize()
{
  // Clear values have no key-dependent form to restore, so the step is counted and nothing else
  // happens.
  increaseOpCounter(RunStats::RELINEARIZE);
}

void MockupCiphertext::rescaleRaw()
{
  validateRescale();
  increaseOpCounter(RunStats::RESCALE_RAW);
  // The values are not divided, since they already are the true product; only the chain index
  // drops.
  reduceChainIndex();
}

void MockupCiphertext::rescale()
{
  rescaleRaw();
}

void MockupCiphertext::setChainIndex(int c)
{
  TrackingCiphertext::setChainIndex(c);
  // The report follows the change because it passes the current chain index along with the values.
  report();
}

void MockupCiphertext::checkOverflow(int power) const
{
  // The flag is tested before the scan, so the calls after each operation cost little while the
  // warning is off.
  if (!norvantaInternalFlags().mockupOverflowWarning())
    return;
  // The value -1 stands for the precision the context was configured with, so a bound of 2^-1
  // cannot be requested.
  if (power == -1)
    power = he.getHeConfigRequirement().integerPartPrecision;
  // The bound is 2^power, exact in extended precision for every power.
  const long double hi = std::ldexp(1.0L, power);
  const long double lo = -hi;
  // One warning per ciphertext, naming the first value out of range and their count.
  size_t outside = 0;
  Value first;
  // Each part is compared on its own, not the modulus, and the bound itself is allowed. With power
  // 3, (8, 8) passes and (8.5, 0) is counted. A NaN part fails every comparison and does not count
  // as outside.
  for (const Value& v : rawVals)
    if (v.real() < lo || v.real() > hi || v.imag() < lo || v.imag() > hi)
      if (outside++ == 0)
        first = v;
  if (outside == 0)
    return;
  std::ostringstream warning;
  warning << "MockupCiphertext overflow detected: " << outside << " of " << rawVals.size()
          << " values outside the supported range (-2^" << power << ", 2^" << power
          << "), the first " << first << ".";
  warn(WarningKind::PRECISION, "MockupCiphertext", warning.str());
}

} // namespace norvanta
