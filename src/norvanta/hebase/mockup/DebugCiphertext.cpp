/*
 * Applies each operation to two ciphertexts of different contexts and checks that they still
 * decrypt to the same values. A call goes through `pair` or `onBothSides`, which change `c1`, then
 * `c2`, then enter `verifyAndLog`; that appends to the log and lets `assertSimilar` decrypt and
 * compare. A mismatch surfaces as an exception after both sides have changed, so nothing is rolled
 * back. `remod` and the two copy methods bypass this path: they neither log nor compare. Both
 * sides belong to this object alone after a copy, while the context is held by reference and
 * supplies the encoders and the threshold.
 */
#include "norvanta/hebase/mockup/DebugCiphertext.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/mockup/DebugContext.h"
#include "norvanta/hebase/mockup/DebugPlaintext.h"
#include "norvanta/base/PrintUtils.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace norvanta {

namespace {

// A cast to a reference throws std::bad_cast for an operand of another class, so callers use it
// before touching either side.
const DebugPlaintext& castPlain(const AbstractPlaintext& p)
{
  return dynamic_cast<const DebugPlaintext&>(p);
}

// log2 for the bit statistics of a debug print: a zero (or NaN) argument counts
// as 0 bits instead of minus infinity.
double safeLog2(double v)
{
  // Arguments between 0 and 1 still give negative results: 0.25 gives -2.
  return v > 0 ? std::log2(v) : 0.0;
}

// Conversion toward zero to a 32-bit integer, clamped to its range.
int32_t truncInt(double t)
{
  // NaN has to be caught first: it fails both range tests below and would reach the cast, whose
  // result is undefined for it.
  if (std::isnan(t))
    return 0;
  // Converting a double outside the target's range is undefined behaviour, so both ends are
  // clamped before the cast.
  if (t >= double(INT32_MAX))
    return INT32_MAX;
  if (t <= double(INT32_MIN))
    return INT32_MIN;
  return int32_t(t);
}

// Negative bit counts become 0, so an error below one unit is not credited as extra precision:
// -2.0 gives 0, 7.9 gives 7.
int32_t truncPositive(double t)
{
  return std::max<int32_t>(0, truncInt(t));
}

} // namespace

DebugCiphertext::DebugCiphertext(const DebugContext& he, std::shared_ptr<AbstractCiphertext> c1,
                                 std::shared_ptr<AbstractCiphertext> c2)
    : AbstractCiphertext(he), debugContext(he), c1(std::move(c1)), c2(std::move(c2))
{
  // `this->` matters: the parameters hide the members of the same name and have already been moved
  // from, so testing them would see null every time.
  if (!this->c1 || !this->c2)
    throw std::invalid_argument("DebugCiphertext: both inner ciphertexts must be given");
}

// Both sides are cloned, not shared, since operations work in place and would otherwise alter the
// source as well.
DebugCiphertext::DebugCiphertext(const DebugCiphertext& src)
    : AbstractCiphertext(src), debugContext(src.debugContext), c1(src.c1->doClone()),
      c2(src.c2->doClone())
{
}

DebugCiphertext::~DebugCiphertext() = default;

const DebugCiphertext& DebugCiphertext::cast(const AbstractCiphertext& other)
{
  return dynamic_cast<const DebugCiphertext&>(other);
}

int64_t DebugCiphertext::getEstimatedMemoryUsageBytes() const
{
  const int64_t a = c1->getEstimatedMemoryUsageBytes();
  const int64_t b = c2->getEstimatedMemoryUsageBytes();
  // A negative estimate means unknown and must not enter the sum: -1 and 100 would otherwise pass
  // for 99 bytes.
  return a < 0 || b < 0 ? -1 : a + b;
}

std::shared_ptr<AbstractCiphertext> DebugCiphertext::doClone() const
{
  return std::make_shared<DebugCiphertext>(*this);
}

std::streamoff DebugCiphertext::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  // Nothing separates the two parts, so `load` has to read them in this same order.
  c1->save(out);
  c2->save(out);
  return out.tellp() - start;
}

std::streamoff DebugCiphertext::load(std::istream& in)
{
  std::streampos start = in.tellg();
  c1->load(in);
  c2->load(in);
  // The comparison waits until both sides are read. The existing log is kept, and "load" becomes
  // its next entry.
  verifyAndLog("load");
  return in.tellg() - start;
}

// The entry is logged only once both calls have returned. If `op` throws on `c2`, `c1` is already
// changed and the log does not show the attempt.
template <typename Op>
void DebugCiphertext::onBothSides(const std::string& entry, Op op)
{
  op(*c1);
  op(*c2);
  verifyAndLog(entry);
}

// Each ciphertext operation runs on both sides, each side receiving the operand's member
// of its own context, and is logged under its name (a rotation with its offset).
void DebugCiphertext::pair(const char* entry, void (AbstractCiphertext::*op)(const AbstractCiphertext&),
                           const AbstractCiphertext& other)
{
  // Resolved before the first call, so a refused operand leaves both sides as they were. When
  // `other` is this same object, each inner ciphertext receives itself as operand.
  const DebugCiphertext& o = cast(other);
  ((*c1).*op)(*o.c1);
  ((*c2).*op)(*o.c2);
  verifyAndLog(entry);
}

void DebugCiphertext::pair(const char* entry, void (AbstractCiphertext::*op)(const AbstractPlaintext&),
                           const AbstractPlaintext& other)
{
  const DebugPlaintext& o = castPlain(other);
  ((*c1).*op)(*o.getP1());
  ((*c2).*op)(*o.getP2());
  verifyAndLog(entry);
}

void DebugCiphertext::pair(const char* entry, void (AbstractCiphertext::*op)(int), int offset)
{
  // The offset becomes part of the entry, so an operation named "op" with offset -4 is logged as
  // "op -4".
  onBothSides(std::string(entry) + " " + std::to_string(offset),
              [&](AbstractCiphertext& c) { (c.*op)(offset); });
}

void DebugCiphertext::pair(const char* entry, void (AbstractCiphertext::*op)())
{
  onBothSides(entry, [&](AbstractCiphertext& c) { (c.*op)(); });
}

// Defines one override per listed operation. The stringized name becomes the log entry, and the
// type of the member pointer, together with the argument, selects the `pair` overload.
// NORVANTA_HE_ARGUMENTS has to bring its own leading comma, as none is written before it; `gate`
// and `node` are not used here.
#define NORVANTA_DEBUG_PAIRED(name, gate, argument, node)                              \
  void DebugCiphertext::name NORVANTA_HE_PARAMETERS(argument)                          \
  {                                                                                    \
    pair(#name, &AbstractCiphertext::name NORVANTA_HE_ARGUMENTS(argument));            \
  }
NORVANTA_HE_CIPHERTEXT_OPERATIONS(NORVANTA_DEBUG_PAIRED)
#undef NORVANTA_DEBUG_PAIRED

void DebugCiphertext::addScalar(int scalar)
{
  onBothSides("addScalar", [&](AbstractCiphertext& c) { c.addScalar(scalar); });
}

void DebugCiphertext::addScalar(double scalar)
{
  onBothSides("addScalar", [&](AbstractCiphertext& c) { c.addScalar(scalar); });
}

void DebugCiphertext::multiplyScalar(long scalar)
{
  // The suffix tells this overload from the floating-point one in the log.
  onBothSides("multiplyScalar-int", [&](AbstractCiphertext& c) { c.multiplyScalar(scalar); });
}

void DebugCiphertext::multiplyScalar(double scalar)
{
  onBothSides("multiplyScalar-double", [&](AbstractCiphertext& c) { c.multiplyScalar(scalar); });
}

void DebugCiphertext::multiplyByChangingScale(double factor)
{
  onBothSides("multiplyByChangingScale",
              [&](AbstractCiphertext& c) { c.multiplyByChangingScale(factor); });
}

void DebugCiphertext::setChainIndex(int chainIndex)
{
  onBothSides("setChainIndex", [&](AbstractCiphertext& c) { c.setChainIndex(chainIndex); });
}

void DebugCiphertext::setScale(double scale)
{
  // snprintf cuts the text to the buffer, which shortens only the log entry of a huge scale; both
  // sides receive the full value. A scale of 1048576 is logged as "set scale 1048576.000000".
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%f", scale);
  onBothSides(std::string("set scale ") + buf, [&](AbstractCiphertext& c) { c.setScale(scale); });
}

double DebugCiphertext::getScale() const
{
  return c1->getScale();
}

int DebugCiphertext::getChainIndex() const
{
  return c1->getChainIndex();
}

int DebugCiphertext::slotCount() const
{
  return debugContext.slotCount();
}

bool DebugCiphertext::isEmpty() const
{
  return c1->isEmpty();
}

bool DebugCiphertext::isTransparent() const
{
  return c1->isTransparent();
}

void DebugCiphertext::remod(int chainIndex)
{
  // `c2` keeps its chain index, so the sides may differ in it afterwards. `getChainIndex` reports
  // that of `c1`, and `copyFirstToSecond` re-encrypts `c2` at that index.
  c1->remod(chainIndex);
}

void DebugCiphertext::addToLog(const std::string& entry)
{
  log += entry;
  log += "\n";
}

void DebugCiphertext::verifyAndLog(const std::string& name)
{
  // Logging comes first so that the failing operation is the last line of the log in the report.
  addToLog(name);
  assertSimilar("After operation " + name);
}

void DebugCiphertext::assertSimilar(const std::string& title) const
{
  const double eps = debugContext.getEps();
  // Leaving before any decryption also spares its cost. A threshold of 0 still compares and
  // demands exact equality.
  if (eps < 0)
    return;
  if (!debugContext.getH1().hasSecretKey() || !debugContext.getH2().hasSecretKey()) {
    std::cout << "Warn: contexts don't have a secret key" << std::endl;
    return;
  }
  std::shared_ptr<AbstractEncoder> e1 = debugContext.getH1().getEncoder();
  std::shared_ptr<AbstractEncoder> e2 = debugContext.getH2().getEncoder();
  e1->setDecryptAddedNoiseEnabled(false);
  std::vector<double> x = e1->decryptDecodeDouble(*c1);
  std::vector<double> y = e2->decryptDecodeDouble(*c2);
  // Must precede the loops, which index `y` by the length of `x`.
  if (x.size() != y.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  // Printed ahead of the check, so the profile of a failing comparison is shown too.
  if (debugContext.isVerbose()) {
    std::cout << title << std::endl;
    std::vector<double> diff(x.size());
    for (size_t i = 0; i < x.size(); ++i)
      diff[i] = x[i] - y[i];
    PrintUtils::printDoubleArrayProfile(std::cout, "c1", x);
    PrintUtils::printDoubleArrayProfile(std::cout, "c2", y);
    PrintUtils::printDoubleArrayProfile(std::cout, "diff", diff);
  }
  for (size_t i = 0; i < x.size(); ++i) {
    // A difference equal to the threshold passes. With eps 1e-5, the values 1.00002 and 1.0 differ
    // by about 2e-5 and fail. The throw ends the loop, so later slots go unreported.
    double d = std::abs(x[i] - y[i]);
    // A NaN on one side is a departure, never a match.
    if (!(std::isnan(d) || d > eps))
      continue;
    std::cout << "DebugCiphertext verification error:" << std::endl;
    {
      // The inner prints may change the stream's number format; the report's
      // numbers are written in the default one.
      std::ios_base::fmtflags flags = std::cout.flags();
      std::streamsize precision = std::cout.precision();
      c1->debugPrint("c1", VERBOSITY_REGULAR, std::cout);
      c2->debugPrint("c2", VERBOSITY_REGULAR, std::cout);
      std::cout.flags(flags);
      std::cout.precision(precision);
    }
    std::cout << std::endl;
    std::cout << "Operation log (beta):" << std::endl;
    std::cout << log << std::endl;
    std::cout << "Slot: " << i << std::endl;
    std::cout << "c1 value: " << x[i] << std::endl;
    std::cout << "c2 value: " << y[i] << std::endl;
    std::cout << "Difference: " << d << std::endl;
    std::cout << "Difference threshold: " << eps << std::endl;
    throw std::runtime_error("DebugCiphertext verification error");
  }
}

// Measures without judging: the threshold is not consulted and nothing is logged. Differences of
// 0.1 and 0.3 over two slots give 0.2.
double DebugCiphertext::getMeanAbsoluteError() const
{
  std::shared_ptr<AbstractEncoder> e1 = debugContext.getH1().getEncoder();
  std::shared_ptr<AbstractEncoder> e2 = debugContext.getH2().getEncoder();
  std::vector<double> x = e1->decryptDecodeDouble(*c1);
  std::vector<double> y = e2->decryptDecodeDouble(*c2);
  if (x.size() != y.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  double sum = 0;
  for (size_t i = 0; i < x.size(); ++i)
    sum += std::abs(x[i] - y[i]);
  return sum / double(x.size());
}

void DebugCiphertext::copyFirstToSecond()
{
  std::shared_ptr<AbstractEncoder> e1 = debugContext.getH1().getEncoder();
  std::shared_ptr<AbstractEncoder> e2 = debugContext.getH2().getEncoder();
  int ci = c1->getChainIndex();
  // Complex decoding carries the imaginary parts across too, although `assertSimilar` looks at
  // real values only. The object behind `c2` is overwritten in place, so holders of its pointer
  // see the new content.
  std::vector<std::complex<double>> values = e1->decryptDecodeComplex(*c1);
  e2->encodeEncrypt(*c2, values, ci);
}

void DebugCiphertext::copySecondToFirst()
{
  std::shared_ptr<AbstractEncoder> e1 = debugContext.getH1().getEncoder();
  std::shared_ptr<AbstractEncoder> e2 = debugContext.getH2().getEncoder();
  // `encodeEncrypt` is given no scale, so the one to keep is set as the encoder's default. It and
  // the chain index must be read before `c1` is overwritten.
  if (debugContext.getTraits().supportsScaledEncoding())
    e1->setDefaultScale(c1->getScale());
  int ci = c1->getChainIndex();
  std::vector<std::complex<double>> values = e2->decryptDecodeComplex(*c2);
  e1->encodeEncrypt(*c1, values, ci);
}

void DebugCiphertext::debugPrint(const std::string& title, Verbosity verbosity,
                                 std::ostream& out) const
{
  PrintUtils::printTitle(out, "DebugCiphertext", title);
  // Kept so that the means below appear in the caller's number format, whatever the inner prints
  // leave behind.
  std::ios_base::fmtflags flags = out.flags();
  std::streamsize precision = out.precision();
  c1->debugPrint("c1: " + title, verbosity, out);
  c2->debugPrint("c2: " + title, verbosity, out);
  out.flags(flags);
  out.precision(precision);
  std::shared_ptr<AbstractEncoder> e1 = debugContext.getH1().getEncoder();
  std::shared_ptr<AbstractEncoder> e2 = debugContext.getH2().getEncoder();
  std::vector<std::complex<double>> z1 = e1->decryptDecodeComplex(*c1);
  std::vector<std::complex<double>> z2 = e2->decryptDecodeComplex(*c2);
  const int n = slotCount();
  // Longer decodings are accepted; just the first `n` values of each side enter the means.
  if (z1.size() < size_t(n) || z2.size() < size_t(n))
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  const bool scaled = debugContext.getH1().getTraits().supportsScaledEncoding();
  // Bits are counted on values multiplied by the scale, which is how a scaled encoding holds them.
  const double s = scaled ? c1->getScale() : 1.0;
  double sumC = 0, sumR = 0, sumI = 0;
  double uC = 0, gC = 0, uR = 0, gR = 0, uI = 0, gI = 0;
  for (int i = 0; i < n; ++i) {
    double r1 = z1[i].real(), m1 = z1[i].imag(), r2 = z2[i].real(), m2 = z2[i].imag();
    double dC = std::abs(z1[i] - z2[i]);
    double dR = std::abs(r1 - r2);
    double dI = std::abs(m1 - m2);
    sumC += dC;
    sumR += dR;
    sumI += dI;
    if (scaled) {
      // Used bits are the size of the scaled value, good bits what remains after subtracting those
      // of the scaled error. With scale 2^40, a value of 1.0 uses 40 bits; an error of 2^-30
      // scales to 2^10 and takes 10, leaving 30 good. A zero error takes none, so good equals
      // used.
      int32_t usedC = truncInt(safeLog2(std::abs(z1[i]) * s));
      int32_t usedR = truncInt(safeLog2(std::abs(r1) * s));
      int32_t usedI = truncPositive(safeLog2(std::abs(m1) * s));
      uC += usedC;
      gC += double(usedC) - truncPositive(safeLog2(dC * s));
      uR += usedR;
      gR += double(usedR) - truncPositive(safeLog2(dR * s));
      uI += usedI;
      gI += double(usedI) - truncPositive(safeLog2(dI * s));
    }
  }
  out << "Mean abs error complex/real/imag        (" << title << "): " << sumC / n << "/"
      << sumR / n << "/" << sumI / n << std::endl;
  if (scaled)
    out << "Mean (used/good) bits complex/real/imag (" << title << "): (" << uC / n << "/"
        << gC / n << ")/(" << uR / n << "/" << gR / n << ")/(" << uI / n << "/" << gI / n << ")"
        << std::endl;
}

} // namespace norvanta
