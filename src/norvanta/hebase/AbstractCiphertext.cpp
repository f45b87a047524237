/*
 * Supplies default bodies for a backend ciphertext, composed of the backend's own add, multiply
 * and rotate operations. Scalar operations encode the scalar into a plaintext matched to the
 * ciphertext's device and chain index, then hand it to addPlain, multiplyPlain or
 * multiplyPlainRaw. Slot sums rotate a clone and add it back, because those operations work in
 * place. Other bodies stand for optional features: some do nothing or return a fixed answer,
 * others throw until a backend overrides them.
 */
#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/impl/SummaryPrint.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintUtils.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace norvanta {

namespace {

// Encodes a scalar into a fresh plaintext at the ciphertext's chain index, with a
// fresh encoder on the ciphertext's device, so no other user's encoder changes.
template <typename T>
std::shared_ptr<AbstractPlaintext> encodeScalar(const HeContext& he, const AbstractCiphertext& c,
                                                const T& value)
{
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  Device device = c.getCurrentDevice();
  enc->setDefaultDevice(device.first, device.second);
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  enc->encode(*p, value, c.getChainIndex());
  return p;
}

} // namespace

AbstractCiphertext::~AbstractCiphertext() = default;

void AbstractCiphertext::validateComplexSupport() const
{
  if (!he.getTraits().supportsComplexNumbers())
    throw std::runtime_error("HeContext does not support operations with complex numbers.");
}

void AbstractCiphertext::addScalar(int scalar)
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::addScalar(int)");
  addPlain(*encodeScalar(he, *this, static_cast<long>(scalar)));
}

void AbstractCiphertext::addScalar(double scalar)
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::addScalar(double)");
  addPlain(*encodeScalar(he, *this, scalar));
}

void AbstractCiphertext::addScalar(const std::complex<double>& scalar)
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::addScalar(complex)");
  validateComplexSupport();
  addPlain(*encodeScalar(he, *this, scalar));
}

void AbstractCiphertext::multiplyScalar(long scalar)
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::multiplyScalar(int64)");
  multiplyPlain(*encodeScalar(he, *this, scalar));
}

void AbstractCiphertext::multiplyScalar(int scalar)
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::multiplyScalar(int)");
  multiplyScalar(static_cast<long>(scalar));
}

void AbstractCiphertext::multiplyScalar(double scalar)
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::multiplyScalar(double)");
  multiplyPlain(*encodeScalar(he, *this, scalar));
}

void AbstractCiphertext::multiplyScalar(const std::complex<double>& scalar)
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::multiplyScalar(complex)");
  validateComplexSupport();
  multiplyPlain(*encodeScalar(he, *this, scalar));
}

// Leaves any rescaling to the caller, unlike multiplyScalar, which goes through multiplyPlain.
void AbstractCiphertext::multiplyScalarRaw(double scalar)
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::multiplyScalar(double)");
  multiplyPlainRaw(*encodeScalar(he, *this, scalar));
}

void AbstractCiphertext::multiplyScalarRaw(const std::complex<double>& scalar)
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::multiplyScalar(complex)");
  validateComplexSupport();
  multiplyPlainRaw(*encodeScalar(he, *this, scalar));
}

void AbstractCiphertext::multiplyImaginaryUnit()
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::multiplyImaginaryUnit");
  validateComplexSupport();
  std::vector<std::complex<double>> units(he.slotCount(), std::complex<double>(0, 1));
  multiplyPlain(*encodeScalar(he, *this, units));
}

// Adds the conjugate and halves: (3 + 4i) + (3 - 4i) = 6, and 6 * 0.5 = 3. The conjugate is taken
// on a clone because the original is still needed for the sum. The halving includes any rescaling
// the scheme needs.
void AbstractCiphertext::nullifyImaginaryPart()
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::nullifyImaginaryPart");
  validateComplexSupport();
  std::shared_ptr<AbstractCiphertext> conj = doClone();
  conj->conjugate();
  add(*conj);
  multiplyScalar(0.5);
}

void AbstractCiphertext::rescaleRaw() { rescale(); }

uint64_t AbstractCiphertext::getSize() const
{
  throw std::runtime_error("getSize operation not implemented for this class of ciphertext");
}

void AbstractCiphertext::innerSum(int n) { innerSum(1, n, false); }

void AbstractCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::innerSum");
  innerSumSteps(rot1, rot2, reverse);
}

void AbstractCiphertext::forEachDoublingRotation(int rot1, int rot2, bool reverse,
                                                 const std::function<void(int)>& step)
{
  // A first offset of 0 would never grow by doubling, so the loop below would not end.
  if (rot1 < 1 || rot2 < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  // k is 64-bit so that doubling past INT_MAX ends the loop instead of wrapping.
  for (int64_t k = rot1; k < rot2; k *= 2)
    step(reverse ? -static_cast<int>(k) : static_cast<int>(k));
}

// Each step doubles the number of terms summed. With rot1 = 1 and rot2 = 8 the rotations are 1, 2
// and 4, covering offsets 0 to 7; rot2 = 6 gives the same three rotations, so eight terms too.
// With rot2 <= rot1 nothing changes.
void AbstractCiphertext::innerSumSteps(int rot1, int rot2, bool reverse)
{
  forEachDoublingRotation(rot1, rot2, reverse, [this](int k) {
    std::shared_ptr<AbstractCiphertext> copy = doClone();
    copy->rotate(k);
    add(*copy);
  });
}

// Goes with getCurrentDevice below, which reports the CPU: a backend that moves data must override
// both, or encodeScalar would prepare plaintexts for the wrong device.
void AbstractCiphertext::toDevice(DeviceType, int) {}

Device AbstractCiphertext::getCurrentDevice() const { return Device(DEVICE_CPU, 0); }

void AbstractCiphertext::remod(int)
{
  throw std::runtime_error("remod operation not implemented for this class of ciphertext");
}

// Replaces the ciphertext by the sum of its rotations by 0 to n - 1, reading n from its second
// highest bit down, with d the number of terms so far. For n = 6 (binary 110) d goes 1, 2, 3, 6,
// with rotations by 1, 1 and 3.
void AbstractCiphertext::sumExpBySquaringLeftToRight(int n)
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::sumExpBySquaringLeftToRight");
  if (n == 0) {
    std::cout << "sumExpBySquaringLeftToRight() finished with " << 0 << " rotations" << std::endl;
    return;
  }
  std::vector<int> digits;
  for (int v = n; v > 0; v >>= 1)
    digits.push_back(v & 1);
  // An n of 1 has a single digit and a negative n none, so both leave the ciphertext as it is.
  if (digits.size() < 2)
    return;
  std::shared_ptr<AbstractCiphertext> saved = doClone();
  int d = 1;
  for (int i = static_cast<int>(digits.size()) - 2; i >= 0; --i) {
    std::shared_ptr<AbstractCiphertext> copy = doClone();
    copy->rotate(d);
    add(*copy);
    d *= 2;
    if (digits[i] == 1) {
      // Shifts the offsets 0 to d - 1 up by one, which frees offset 0 for the saved original term.
      rotate(1);
      add(*saved);
      d += 1;
    }
  }
}

// Computes the same sum from the lowest bit of n up: this object holds the first p terms, p a
// power of two, and rest gathers the terms owed for the one bits passed. For n = 6, rest takes 2
// terms at p = 2, this object grows to 4, and rest, rotated by 4, supplies offsets 4 and 5.
void AbstractCiphertext::sumExpBySquaringRightToLeft(int n)
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::sumExpBySquaringRightToLeft");
  // The loop ends only when a shift brings n to exactly 1, which a starting value of 1 or less
  // never reaches.
  if (n <= 1)
    return;
  int p = 1;
  std::shared_ptr<AbstractCiphertext> rest;
  while (true) {
    if (n & 1) {
      if (rest == nullptr) {
        rest = doClone();
      } else {
        rest->rotate(p);
        std::shared_ptr<AbstractCiphertext> sum = doClone();
        sum->add(*rest);
        rest = sum;
      }
    }
    std::shared_ptr<AbstractCiphertext> copy = doClone();
    copy->rotate(p);
    add(*copy);
    p *= 2;
    n >>= 1;
    if (n == 1)
      break;
  }
  if (rest != nullptr) {
    rest->rotate(p);
    add(*rest);
  }
}

// Changes only the recorded scale: as a decoded value is the data divided by the scale, halving
// the scale doubles the value. No plaintext is encoded or multiplied.
void AbstractCiphertext::multiplyByChangingScale(double factor)
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::multiplyByChangingScale");
  setScale(getScale() / factor);
}

bool AbstractCiphertext::isTransparent() const { return false; }

void AbstractCiphertext::encryptZeroIfTransparent()
{
  // Runs after every addition: no timing section unless there is work to do.
  if (!isTransparent())
    return;
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::encryptZeroIfTransparent");
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  Device device = getCurrentDevice();
  enc->setDefaultDevice(device.first, device.second);
  // The zero must match this ciphertext's scale, as addRaw performs the addition alone.
  enc->setDefaultScale(getScale());
  std::shared_ptr<AbstractCiphertext> zero = he.createAbstractCipher();
  enc->encodeEncrypt(*zero, 0, getChainIndex());
  addRaw(*zero);
}

int64_t AbstractCiphertext::getEstimatedMemoryUsageBytes() const { return -1; }

void AbstractCiphertext::reduceChainIndex() { setChainIndex(getChainIndex() - 1); }

void AbstractCiphertext::setChainIndex(const AbstractCiphertext& other)
{
  setChainIndex(other.getChainIndex());
}

void AbstractCiphertext::debugPrint(const std::string& title, Verbosity verbosity,
                                    std::ostream& out) const
{
  NorvantaTimer::ScopedPush timer("AbstractCiphertext::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;
  const HeTraits& traits = he.getTraits();
  PrintUtils::printTitle(out, "CTile", title);
  bool anyItem = printChainIndexScaleDevice(out, traits, *this);
  if (he.isMultiParty() && !traits.isMockup()) {
    out << " MULTI KEY" << std::endl;
    return;
  }
  if (!he.hasSecretKey() && !traits.isMockup()) {
    out << " NO SECRET KEY" << std::endl;
    return;
  }
  std::vector<std::complex<double>> vals = he.getEncoder()->decryptDecodeComplex(*this);
  // std::max keeps its first argument when the second is NaN, so a NaN slot does not show in the
  // maximum.
  double maxAbs = 0;
  for (const auto& v : vals)
    maxAbs = std::max(maxAbs, std::abs(v));
  printBitUsage(out, traits, anyItem, [&] { return getScale() * maxAbs; });
  out << " max value=";
  PrintUtils::printDouble(out, maxAbs);
  if (traits.isMockup())
    out << " (MOCKUP)";
  out << std::endl;
  if (verbosity == VERBOSITY_LOW)
    return;
  PrintUtils::printComplexArray(out, vals);
  out << std::endl;
}

} // namespace norvanta
