/*
 * Wraps one SEAL CKKS ciphertext and carries out arithmetic, rescaling, level changes, rotation,
 * saving and printing on it in place. Operands pass through other() or plainOperand(), which
 * insist on the same context object, and then go to the context's SEAL evaluator. The Raw
 * multiplications leave the product's size and scale as SEAL gives them, while multiply(),
 * square() and multiplyPlain() go on to restore them. The level is never stored: getChainIndex()
 * derives it from the parameter id inside the ciphertext. In accurate scaling mode the operations
 * try to keep the scale equal to the context's value for the current chain index.
 */
#include "norvanta/hebase/seal/SealCkksCiphertext.h"
#include "norvanta/hebase/seal/impl/SealCheckedPool.h"
#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/hebase/seal/SealCkksEncoder.h"
#include "norvanta/hebase/seal/SealCkksPlaintext.h"
#include "norvanta/hebase/seal/impl/SealIo.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintOptions.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/MathUtils.h"

#include <seal/util/ntt.h>
#include <seal/util/uintarithsmallmod.h>

#include <cmath>
#include <exception>

namespace norvanta {

namespace {

// The spacing of doubles at 1.0, 2^-52. followsAccurateScaling() multiplies it by the larger
// scale, so it acts as a relative tolerance of about one rounding step.
constexpr double SCALE_EPS = 2.220446049250313e-16;

// Section names, built once: they are opened on every operation.
const std::string S_ADD_RAW = "SealCkksCipher::addRaw";
const std::string S_ADD = "SealCkksCipher::add";
const std::string S_SEAL_SUB = "SEAL::sub";
const std::string S_SUB = "SealCkksCipher::sub";
const std::string S_ADD_PLAIN_RAW = "SealCkksCipher::addPlainRaw";
const std::string S_ADD_PLAIN = "SealCkksCipher::addPlain";
const std::string S_SUB_PLAIN_RAW = "SealCkksCipher::subPlainRaw";
const std::string S_SUB_PLAIN = "SealCkksCipher::subPlain";
const std::string S_NEGATE = "SealCkksCipher::negate";
const std::string S_SEAL_MULTIPLY = "SEAL::multiply";
const std::string S_MULTIPLY = "SealCkksCipher::multiply";
const std::string S_SEAL_SQUARE = "SEAL::square";
const std::string S_SQUARE = "SealCkksCipher::square";
const std::string S_MULTIPLY_PLAIN_RAW = "SealCkksCipher::multiplyPlainRaw";
const std::string S_MULTIPLY_PLAIN = "SealCkksCipher::multiplyPlain";
const std::string S_RELINEARIZE = "SEAL::relinearize";
const std::string S_RESCALE_RAW = "SEAL::rescaleRaw";
const std::string S_RESCALE = "SEAL::rescale";
const std::string S_MUL_SCALAR_DOUBLE = "SealCkksCipher::multiplyScalar(double)";
const std::string S_MUL_SCALAR_INT = "SealCkksCipher::multiplyScalar(int)";
const std::string S_MUL_ONE = "SealCkksCiphertext::multiplyByOneWithScale";
const std::string S_CLONE = "SealCkksCipher::doClone";
const std::string S_SET_CHAIN_INDEX = "SealCkksCipher::setChainIndex(int)";
const std::string S_MOD_SWITCH = "SEAL::mod_switch_to";
const std::string S_ROTATE = "SealCkksCipher::rotate";
const std::string S_SEAL_ROTATE = "SEAL::rotate";
const std::string S_CONJUGATE = "SEAL::conjugate";
const std::string S_SAVE = "SealCkksCipher::save";
const std::string S_LOAD = "SealCkksCipher::load";
const std::string S_TRANSPARENT = "SealCkksCiphertext::isTransparent";
const std::string S_DEBUG_PRINT = "SealCkksCiphertext::debugPrint";

using Section = NorvantaTimer::ScopedPush;

// Tells whether every polynomial after the first is zero, in which case the first one holds the
// message without any masking. An empty ciphertext or one with a single polynomial counts as
// transparent too. The search stops at the first nonzero word.
bool isTransparentCipher(const seal::Ciphertext& c)
{
  if (c.dyn_array().size() == 0 || c.size() < 2)
    return true;
  // With degree 8192 and 3 primes a polynomial takes 24576 words, so a ciphertext of size 2 is
  // tested from word 24576 up to word 49151.
  size_t polyWords = c.poly_modulus_degree() * c.coeff_modulus_size();
  const uint64_t* begin = c.data() + polyWords;
  const uint64_t* end = c.data() + c.size() * polyWords;
  return std::all_of(begin, end, [](uint64_t w) { return w == 0; });
}

} // namespace

// Starts with no polynomials, so isEmpty() holds until a ciphertext is loaded or written into it.
SealCkksCiphertext::SealCkksCiphertext(const SealCkksContext& he)
    : AbstractCiphertext(he), sealHe(he),
      cipher(std::make_unique<seal::Ciphertext>(seal::MemoryManager::GetPool()))
{
}

// Copies the polynomials into memory of their own, so later in-place operations on either object
// leave the other unchanged. doClone() relies on this.
SealCkksCiphertext::SealCkksCiphertext(const SealCkksCiphertext& src)
    : AbstractCiphertext(src), sealHe(src.sealHe),
      cipher(std::make_unique<seal::Ciphertext>(*src.cipher, seal::MemoryManager::GetPool()))
{
}

SealCkksCiphertext::~SealCkksCiphertext() = default;

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::doClone() const
{
  Section section(S_CLONE);
  return std::make_shared<SealCkksCiphertext>(*this);
}

// Casts the operand and checks its context. A ciphertext of another backend fails with
// std::bad_cast. Contexts are compared by address, so two contexts built from equal parameters
// still count as different.
const SealCkksCiphertext& SealCkksCiphertext::other(const AbstractCiphertext& c) const
{
  const auto& o = dynamic_cast<const SealCkksCiphertext&>(c);
  if (&o.sealHe != &sealHe)
    throw std::invalid_argument("The other ciphertext belongs to another SEAL context; "
                                "ciphertexts of different contexts cannot be combined");
  return o;
}

const seal::Plaintext& SealCkksCiphertext::plainOperand(const AbstractPlaintext& p) const
{
  const auto& o = dynamic_cast<const SealCkksPlaintext&>(p);
  if (&o.getSealContext() != &sealHe)
    throw std::invalid_argument("The plaintext belongs to another SEAL context than the "
                                "ciphertext");
  return o.getPlaintext();
}

// ---------------------------------------------------------- additive

// The additive operations are as cheap as a few reads of the clock: each is one
// timing section, never a section nested in another.

void SealCkksCiphertext::addRaw(const AbstractCiphertext& c)
{
  Section section(S_ADD_RAW);
  sealHe.getEvaluator().add_inplace(*cipher, other(c).getCiphertext());
}

// Does the same work as addRaw() and differs only in the timing section; the sub and plaintext
// pairs below follow the same pattern. SEAL needs both operands at the same level and with
// matching scales and throws std::invalid_argument otherwise, since nothing here aligns them.
void SealCkksCiphertext::add(const AbstractCiphertext& c)
{
  Section section(S_ADD);
  sealHe.getEvaluator().add_inplace(*cipher, other(c).getCiphertext());
}

void SealCkksCiphertext::subRaw(const AbstractCiphertext& c)
{
  Section section(S_SEAL_SUB);
  sealHe.getEvaluator().sub_inplace(*cipher, other(c).getCiphertext());
}

void SealCkksCiphertext::sub(const AbstractCiphertext& c)
{
  Section section(S_SUB);
  sealHe.getEvaluator().sub_inplace(*cipher, other(c).getCiphertext());
}

void SealCkksCiphertext::addPlainRaw(const AbstractPlaintext& p)
{
  Section section(S_ADD_PLAIN_RAW);
  sealHe.getEvaluator().add_plain_inplace(*cipher, plainOperand(p));
}

void SealCkksCiphertext::addPlain(const AbstractPlaintext& p)
{
  Section section(S_ADD_PLAIN);
  sealHe.getEvaluator().add_plain_inplace(*cipher, plainOperand(p));
}

void SealCkksCiphertext::subPlainRaw(const AbstractPlaintext& p)
{
  Section section(S_SUB_PLAIN_RAW);
  sealHe.getEvaluator().sub_plain_inplace(*cipher, plainOperand(p));
}

void SealCkksCiphertext::subPlain(const AbstractPlaintext& p)
{
  Section section(S_SUB_PLAIN);
  sealHe.getEvaluator().sub_plain_inplace(*cipher, plainOperand(p));
}

void SealCkksCiphertext::negate()
{
  Section section(S_NEGATE);
  sealHe.getEvaluator().negate_inplace(*cipher);
}

// ---------------------------------------------------- multiplicative

void SealCkksCiphertext::multiplyRaw(const AbstractCiphertext& c)
{
  Section section(S_SEAL_MULTIPLY);
  const SealCkksCiphertext& o = other(c);
  try {
    sealHe.getEvaluator().multiply_inplace(*cipher, o.getCiphertext(),
                                           seal::MemoryManager::GetPool());
  } catch (const std::invalid_argument& e) {
    // SEAL reports only that the scale is out of bounds, which is what happens when the product's
    // scale no longer fits the single prime left at chain index 0. That case gets a clearer
    // message; any other failure, or the same one with both operands above 0, is passed on
    // unchanged. If both are at 0, 'this' is named.
    if (std::string(e.what()) != "scale out of bounds")
      throw;
    bool thisAtZero = getChainIndex() == 0;
    if (!thisAtZero && o.getChainIndex() != 0)
      throw;
    throw std::invalid_argument(std::string("SealCkksCiphertext::multiplyRaw - ") +
                                (thisAtZero ? "'this'" : "'other'") +
                                " ciphertext is at chain index 0. Can't multiply ciphertexts "
                                "once they reach chain index 0.");
  }
}

// Ends one chain index lower with two polynomials. Relinearizing first means the rescale has two
// polynomials to process, not three.
void SealCkksCiphertext::multiply(const AbstractCiphertext& c)
{
  Section section(S_MULTIPLY);
  multiplyRaw(c);
  relinearize();
  rescale();
}

void SealCkksCiphertext::squareRaw()
{
  Section section(S_SEAL_SQUARE);
  sealHe.getEvaluator().square_inplace(*cipher, seal::MemoryManager::GetPool());
}

void SealCkksCiphertext::square()
{
  Section section(S_SQUARE);
  squareRaw();
  relinearize();
  rescale();
}

void SealCkksCiphertext::multiplyPlainRaw(const AbstractPlaintext& p)
{
  Section section(S_MULTIPLY_PLAIN_RAW);
  sealHe.getEvaluator().multiply_plain_inplace(*cipher, plainOperand(p),
                                               seal::MemoryManager::GetPool());
}

void SealCkksCiphertext::multiplyPlain(const AbstractPlaintext& p)
{
  Section section(S_MULTIPLY_PLAIN);
  multiplyPlainRaw(p);
  rescale();
}

// Brings a product of three polynomials back to two by key switching. Chain index and scale stay
// as they are. Rotation and remod() both need the smaller form.
void SealCkksCiphertext::relinearize()
{
  Section section(S_RELINEARIZE);
  sealHe.getEvaluator().relinearize_inplace(*cipher, sealHe.getRelinKeys(),
                                            seal::MemoryManager::GetPool());
}

// Drops the last prime of the current level and divides the scale by that prime's exact value.
// SEAL throws at chain index 0, where no prime is left to drop.
void SealCkksCiphertext::rescaleRaw()
{
  Section section(S_RESCALE_RAW);
  sealHe.getEvaluator().rescale_to_next_inplace(*cipher, seal::MemoryManager::GetPool());
}

// Rescales and then tidies the scale. In accurate mode a result within rounding of the context's
// scale is set to it exactly, and any other scale is kept. Otherwise the prime is treated as a
// power of two: a scale of 2^80 and a prime counted as 40 bits give 2^40.
void SealCkksCiphertext::rescale()
{
  Section section(S_RESCALE);
  // Both values are read before rescaleRaw(), which lowers the chain index and overwrites the
  // scale. The bit count needed below is that of the dropped prime, so it belongs to the old
  // index.
  int c = getChainIndex();
  double s = getScale();
  rescaleRaw();
  if (sealHe.getUseAccurateScaling()) {
    if (followsAccurateScaling())
      alignWithAccurateScaling();
  } else {
    setScale(s / std::pow(2.0, sealHe.getBitCountAtChainIndex(c)));
  }
}

// Encodes x at the encoder's default scale and at this chain index, since SEAL needs the plaintext
// at the ciphertext's level. The closing rescale uses up one chain index, so this fails at chain
// index 0.
void SealCkksCiphertext::multiplyScalar(double x)
{
  Section section(S_MUL_SCALAR_DOUBLE);
  auto encoder = sealHe.getEncoder();
  auto plain = sealHe.createAbstractPlain();
  encoder->encode(*plain, x, getChainIndex());
  multiplyPlain(*plain);
}

void SealCkksCiphertext::multiplyScalar(long n)
{
  Section section(S_MUL_SCALAR_INT);
  // Within this range |n| is a power of two or the sum of two powers of two. 7 = 4 + 2 + 1 would
  // need a second addition. Zero has no such form and takes the plaintext path.
  if (n >= -4 && n <= 6 && n != 0) {
    // Doublings and one addition: no plaintext, no level and no scale change.
    if (n < 0) {
      negate();
      n = -n;
    }
    // Splits n into its highest power of two e and the rest r: 6 gives e = 4 and r = 2, while 4
    // gives e = 4 and r = 0.
    uint64_t e = MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(n));
    uint64_t r = static_cast<uint64_t>(n) - e;
    seal::Ciphertext t(seal::MemoryManager::GetPool());
    // Before each step the ciphertext holds h times the input. For n = 6, h = 1 doubles it to 2x;
    // at h = 2 this equals r, so 2x is kept in t before doubling to 4x; adding t gives 6x. The
    // copy must come before the doubling, or t would hold 2r times the input.
    for (uint64_t h = 1; h < e; h *= 2) {
      if (h == r)
        t = *cipher;
      add(*this);
    }
    if (r > 0)
      sealHe.getEvaluator().add_inplace(*cipher, t);
    return;
  }
  auto encoder = sealHe.getEncoder();
  auto plain = sealHe.createAbstractPlain();
  // At scale 1 the integer is encoded as it stands and the product keeps the ciphertext's scale.
  // That is why multiplyPlainRaw() suffices and no chain index is spent.
  encoder->setDefaultScale(1.0);
  encoder->encode(*plain, static_cast<double>(n), getChainIndex());
  multiplyPlainRaw(*plain);
}

// Compares the scale with the context's value for the current chain index, relative to the larger
// of the two and to at least 1. It may be called only in accurate scaling mode.
bool SealCkksCiphertext::followsAccurateScaling() const
{
  always_assert(sealHe.getUseAccurateScaling());
  double a = sealHe.getAccurateScale(getChainIndex());
  double s = getScale();
  return std::abs(s - a) < SCALE_EPS * std::max({1.0, std::abs(s), std::abs(a)});
}

// Overwrites the recorded scale without touching the polynomials. The decoded values shift by the
// ratio of the old scale to the new one, so it suits scales that already agree up to rounding.
void SealCkksCiphertext::alignWithAccurateScaling()
{
  always_assert(sealHe.getUseAccurateScaling());
  setScale(sealHe.getAccurateScale(getChainIndex()));
}

// Leaves the encrypted values as they are and multiplies the scale by x, without a rescale.
// setChainIndex(int) uses it to steer the scale before dropping a prime.
void SealCkksCiphertext::multiplyByOneWithScale(double x)
{
  Section section(S_MUL_ONE);
  always_assert(sealHe.getUseAccurateScaling());
  auto encoder = sealHe.getEncoder();
  auto plain = sealHe.createAbstractPlain();
  encoder->setDefaultScale(x);
  encoder->encode(*plain, 1L, getChainIndex());
  multiplyPlainRaw(*plain);
}

// ------------------------------------------------------------- accessors

void SealCkksCiphertext::setScale(double scale) { cipher->scale() = scale; }

double SealCkksCiphertext::getScale() const { return cipher->scale(); }

uint64_t SealCkksCiphertext::getSize() const { return cipher->size(); }

bool SealCkksCiphertext::isEmpty() const { return cipher->size() == 0; }

int SealCkksCiphertext::slotCount() const { return sealHe.slotCount(); }

// Raises a ciphertext from the single prime q0 to the primes of chainIndex. Each coefficient is
// read as a signed number between -q0/2 and q0/2 and reduced modulo each target prime. Afterwards
// the ciphertext decrypts to the message plus multiples of q0, which bootstrapping has to remove.
// The scale is kept.
void SealCkksCiphertext::remod(int chainIndex)
{
  // Every check first: a refused raise leaves the ciphertext as it was.
  if (cipher->size() != 2)
    throw std::invalid_argument("remod needs a ciphertext of two polynomials, got " +
                                std::to_string(cipher->size()));
  const int from = getChainIndex();
  if (from != 0)
    throw std::invalid_argument("remod needs a ciphertext at chain index 0, got " +
                                std::to_string(from));
  if (chainIndex < 0 || chainIndex > sealHe.getTopChainIndex())
    throw std::invalid_argument("remod target chain index " + std::to_string(chainIndex) +
                                " is outside 0 .. " + std::to_string(sealHe.getTopChainIndex()));
  const seal::SEALContext& ctx = sealHe.getSealContext();
  auto base = ctx.get_context_data(cipher->parms_id());
  auto target = ctx.get_context_data(sealHe.getParmsId(chainIndex));
  const size_t n = base->parms().poly_modulus_degree();
  const seal::Modulus& q0 = base->parms().coeff_modulus()[0];
  const std::vector<seal::Modulus>& primes = target->parms().coeff_modulus();
  const uint64_t q0v = q0.value();
  const uint64_t half = q0v >> 1;

  // The constructor only reserves room for two polynomials; the resize makes them part of the
  // ciphertext, so that data(p) may be written.
  seal::Ciphertext out(ctx, target->parms_id(), 2);
  out.resize(ctx, target->parms_id(), 2);
  std::vector<uint64_t> lifted(n);
  for (size_t p = 0; p < 2; ++p) {
    std::copy(cipher->data(p), cipher->data(p) + n, lifted.begin());
    // CKKS ciphertexts are kept in NTT form.
    if (cipher->is_ntt_form())
      seal::util::inverse_ntt_negacyclic_harvey(lifted.data(), base->small_ntt_tables()[0]);
    uint64_t* dst = out.data(p);
#pragma omp parallel for schedule(static)
    // Each pass writes only its own block of n words and reads the shared lifted coefficients, so
    // the primes can be handled in parallel.
    for (long j = 0; j < (long)primes.size(); ++j) {
      const seal::Modulus& qj = primes[j];
      uint64_t* d = dst + j * n;
      for (size_t i = 0; i < n; ++i) {
        // The centred value x - q0 for x above q0/2, taken modulo qj.
        const uint64_t x = lifted[i];
        // With q0 = 17, half is 8. A stored 5 stays 5, while 15 stands for -2: for qj = 13 this
        // gives r = 2 and stores 11.
        if (x <= half) {
          d[i] = seal::util::barrett_reduce_64(x, qj);
        } else {
          const uint64_t r = seal::util::barrett_reduce_64(q0v - x, qj);
          // A remainder of zero is stored as 0, since qj - 0 would be qj itself, which lies
          // outside the range 0 .. qj - 1.
          d[i] = r == 0 ? 0 : qj.value() - r;
        }
      }
      seal::util::ntt_negacyclic_harvey(d, target->small_ntt_tables()[j]);
    }
  }
  out.is_ntt_form() = true;
  out.scale() = cipher->scale();
  *cipher = std::move(out);
}

int SealCkksCiphertext::getChainIndex() const
{
  return sealHe.getChainIndexOfParmsId(cipher->parms_id());
}

int64_t SealCkksCiphertext::getEstimatedMemoryUsageBytes() const
{
  if (isEmpty())
    return 0;
  // Counts 16 bytes, or two 64-bit words, for each slot and prime. With 8192 slots at chain index
  // 3 a polynomial takes 8192 * 4 * 16 = 524288 bytes, and a ciphertext of two takes twice that.
  int32_t perPoly = slotCount() * (getChainIndex() + 1) * 16;
  return static_cast<int64_t>(perPoly) * static_cast<int64_t>(cipher->size());
}

// ----------------------------------------------- chain index and rotation

void SealCkksCiphertext::setChainIndex(int c)
{
  Section section(S_SET_CHAIN_INDEX);
  int cur = getChainIndex();
  if (c > cur)
    throw std::runtime_error("can only set the chain index down the prime chain, and asked to "
                             "go from " +
                             std::to_string(cur) + " to " + std::to_string(c));
  if (c < 0)
    throw std::runtime_error("cannot set the chain index below zero, and asked to set to " +
                             std::to_string(c));
  if (c == cur)
    return;
  if (sealHe.getUseAccurateScaling() && followsAccurateScaling()) {
    // Multiply by one at a scale that makes the rescale from c + 1 land on the
    // accurate scale of c.
    double a = sealHe.getAccurateScale(c + 1);
    // Multiplying by x turns the scale s into a * a, whatever s was. With a = 8 and s = 4, x is 16
    // and the product has scale 64. Index c + 1 exists because c is below the current index here.
    double x = a * a / getScale();
    multiplyByOneWithScale(x);
    // Stops one level above the goal because the rescale itself drops the last prime. If the
    // ciphertext is already at c + 1, this call returns at once.
    setChainIndex(sealHe.getParmsId(c + 1));
    rescaleRaw();
    alignWithAccurateScaling();
    return;
  }
  setChainIndex(sealHe.getParmsId(c));
}

// Switches the modulus without changing the scale. Moving down by one level takes SEAL's
// single-step call, and a longer way goes through the general one, which refuses to move up.
void SealCkksCiphertext::setChainIndex(const std::array<uint64_t, 4>& parmsId)
{
  int cur = getChainIndex();
  if (parmsId == sealHe.getParmsId(cur))
    return;
  Section section(S_MOD_SWITCH);
  if (cur > 0 && parmsId == sealHe.getParmsId(cur - 1))
    sealHe.getEvaluator().mod_switch_to_next_inplace(*cipher, seal::MemoryManager::GetPool());
  else
    sealHe.getEvaluator().mod_switch_to_inplace(*cipher, parmsId, seal::MemoryManager::GetPool());
}

// Rotates the slots by n, keeping chain index and scale. With default rotations SEAL finds the
// steps itself; otherwise the context breaks n into steps that are then applied one after the
// other.
void SealCkksCiphertext::rotate(int n)
{
  Section section(S_ROTATE);
  RotationSetType rotate = sealHe.getPublicFunctions().rotate();
  if (rotate == NO_ROTATIONS)
    throw std::runtime_error("This SealCkksContext does not support rotations");
  const seal::GaloisKeys& keys = sealHe.getGalKeys();
  if (rotate == DEFAULT_ROTATIONS) {
    Section inner(S_SEAL_ROTATE);
    sealHe.getEvaluator().rotate_vector_inplace(*cipher, n, keys, seal::MemoryManager::GetPool());
    return;
  }
  std::vector<int> steps;
  // The whole sequence is known before the first rotation, so an unsupported n leaves the
  // ciphertext untouched.
  if (!sealHe.composeRotate(n, steps))
    throw std::runtime_error("The used SealCKKSContext does not support the required rotation.");
  for (int step : steps) {
    Section inner(S_SEAL_ROTATE);
    sealHe.getEvaluator().rotate_vector_inplace(*cipher, step, keys,
                                                seal::MemoryManager::GetPool());
  }
}

void SealCkksCiphertext::conjugateRaw()
{
  Section section(S_CONJUGATE);
  const seal::GaloisKeys& keys = sealHe.getGalKeys();
  // Rotation keys without the conjugation key: SEAL only says "Galois key not present".
  if (sealHe.getPublicFunctions().conjugate() == CONJUGATION_SUPPORT_FALSE)
    throw std::runtime_error("This SealCkksContext does not support conjugation");
  sealHe.getEvaluator().complex_conjugate_inplace(*cipher, keys, seal::MemoryManager::GetPool());
}

void SealCkksCiphertext::conjugate() { conjugateRaw(); }

// ------------------------------------------------------------- saved form

bool SealCkksCiphertext::isTransparent() const
{
  // No timing section: the check runs after every addition, and for a ciphertext
  // that is not transparent it reads one word.
  return isTransparentCipher(*cipher);
}

// Adds an encryption of zero to c, which masks the message while changing the values only by
// encryption noise. Both save() and encryptZeroIfTransparent() use it. The memory check comes
// first, so a tight address space limit is reported before SEAL starts allocating.
void SealCkksCiphertext::addFreshZero(seal::Ciphertext& c) const
{
  const seal::EncryptionParameters& parms = sealHe.getEncryptionParameters();
  SealCheckedPool::requireWorkspace(
      "The encryption of a SEAL ciphertext",
      SealCheckedPool::encryptionWorkspace(parms.poly_modulus_degree(), parms.coeff_modulus().size()));
  seal::Ciphertext zero(seal::MemoryManager::GetPool());
  // The zero is made at the level of c and then given its scale, because SEAL refuses to add
  // ciphertexts whose levels or scales differ.
  sealHe.getEncryptor().encrypt_zero(c.parms_id(), zero, seal::MemoryManager::GetPool());
  zero.scale() = c.scale();
  sealHe.getEvaluator().add_inplace(c, zero);
}

// An empty ciphertext is left alone, though isTransparentCipher() returns true for it: it has no
// level at which a zero could be encrypted.
void SealCkksCiphertext::encryptZeroIfTransparent()
{
  if (!isEmpty() && isTransparentCipher(*cipher)) {
    Section section(S_TRANSPARENT);
    addFreshZero(*cipher);
  }
}

std::streamoff SealCkksCiphertext::save(std::ostream& out) const
{
  Section section(S_SAVE);
  if (isEmpty())
    throw std::runtime_error("An empty SEAL ciphertext cannot be saved");
  if (!isTransparentCipher(*cipher))
    return SealIo::save(*cipher, out, seal::compr_mode_type::none);
  // A transparent ciphertext reveals its values to anyone who reads it: it leaves
  // the process only re-randomised by a fresh encryption of zero.
  seal::Ciphertext copy(*cipher, seal::MemoryManager::GetPool());
  // Works on a copy since save() must not change this object. Saving the same transparent
  // ciphertext twice therefore gives different bytes.
  addFreshZero(copy);
  return SealIo::save(copy, out, seal::compr_mode_type::none);
}

// Reads into a temporary and moves it over only after the last check, so a failed load keeps the
// old ciphertext. Unusable content raises std::logic_error "ciphertext data is invalid", other
// read failures become std::runtime_error, and std::bad_alloc passes through so that callers can
// still tell lack of memory apart.
std::streamoff SealCkksCiphertext::load(std::istream& in)
{
  Section section(S_LOAD);
  seal::Ciphertext tmp(seal::MemoryManager::GetPool());
  // The bytes read and SEAL's ciphertext of them are counted first: a model or inputs
  // of many ciphertexts that cannot fit are refused naming memory, not a failed read.
  const std::streamoff n = SealIo::countedLoad("a SEAL ciphertext", in, 0, [&] {
    std::string bytes = SealIo::readObject(in);
    try {
      return tmp.load(sealHe.getSealContext(),
                      reinterpret_cast<const seal::seal_byte*>(bytes.data()), bytes.size());
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::logic_error& e) {
      // SEAL's own verdict on invalid data keeps its type and text, matching the checks after the
      // read. Other logic errors are wrapped with the original nested inside.
      if (std::string(e.what()) == "ciphertext data is invalid")
        throw;
      std::throw_with_nested(std::runtime_error(
          std::string("Failed to read a SEAL ciphertext: ") + e.what()));
    } catch (const std::runtime_error&) {
      throw;
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(
          std::string("Failed to read a SEAL ciphertext: ") + e.what()));
    }
  });
  // Only data levels carry ciphertexts.
  try {
    // Called only for its exception, which shows that the parameter id is not one of the context's
    // data levels.
    sealHe.getChainIndexOfParmsId(tmp.parms_id());
  } catch (const std::invalid_argument&) {
    throw std::logic_error("ciphertext data is invalid");
  }
  // The rest of the class takes NTT form for granted and divides by the scale, so both are checked
  // before the data is accepted.
  if (!tmp.is_ntt_form() || !std::isfinite(tmp.scale()) || !(tmp.scale() > 0))
    throw std::logic_error("ciphertext data is invalid");
  *cipher = std::move(tmp);
  return n;
}

// ------------------------------------------------------------------ print

void SealCkksCiphertext::debugPrint(const std::string& title, Verbosity verbosity,
                                    std::ostream& out) const
{
  Section section(S_DEBUG_PRINT);
  const PrintOptions& po = getPrintOptions();
  int h = po.numPrintedElements;
  int t = po.numPrintedLastElements;
  if (po.printEncryptedContent) {
    int64_t n = static_cast<int64_t>(cipher->dyn_array().size());
    const uint64_t* w = cipher->data();
    out << "CIPHERTEXT [" << "[";
    // -1 prints every word.
    int64_t head = h < 0 ? n : std::min<int64_t>(h, n);
    for (int64_t i = 0; i < head; ++i)
      out << (i ? "," : "") << w[i];
    // Chooses where the tail starts so that no word is printed twice. With n = 10, h = 4 and t = 3
    // the tail starts at 7, after an ellipsis. With n = 5 the head already reaches past s = 2, so
    // printing goes on from word 4 without one.
    int64_t s = n - t;
    int64_t from = n;
    if (h >= 0) {
      if (h > s)
        from = h;
      else if (h == s)
        from = s;
      else {
        out << " ... ";
        from = s;
      }
    }
    for (int64_t i = std::max<int64_t>(from, 0); i < n; ++i)
      out << (i > 0 ? " " : "") << w[i];
    out << "]" << " ]";
    return;
  }
  if (verbosity < VERBOSITY_DETAILED) {
    AbstractCiphertext::debugPrint(title, verbosity, out);
    return;
  }
  // From here on the output shows decrypted values, so the context must be able to decrypt.
  auto encoder = sealHe.getEncoder();
  std::vector<std::complex<double>> values = encoder->decryptDecodeComplex(*this);
  double m = 0;
  for (const auto& v : values)
    m = std::max(m, std::abs(v));
  size_t degree = cipher->poly_modulus_degree();
  size_t k = cipher->coeff_modulus_size();
  double scale = getScale();
  PrintUtils::printLargeTitle(out, "SEAL-CKKS Ciphertext", title);
  out << "chain index         : " << getChainIndex() << std::endl;
  out << "max value           : " << m << std::endl;
  // The bits taken up by the largest scaled value: a scale of 2^40 and a maximum of 8 give 43. If
  // every value is zero this prints minus infinity.
  out << "bit usage           : " << std::log2(scale * m) << std::endl;
  out << "slots               : " << values.size() << std::endl;
  out << "size (polys)        : " << cipher->size() << std::endl;
  out << "scale               : " << scale << " = 2^" << std::log2(scale) << std::endl;
  out << "poly_modulus_degree_: " << degree << std::endl;
  out << "coeff_modulus_size_ : " << k << std::endl;
  out << "is_ntt_form         : " << (cipher->is_ntt_form() ? 1 : 0) << std::endl;
  // The size is given in words but the capacity in whole polynomials. The test avoids a division
  // by zero for an empty ciphertext.
  out << "data_               : size=" << cipher->dyn_array().size() << " capacity="
      << (degree * k == 0 ? 0 : cipher->dyn_array().capacity() / (degree * k)) << std::endl;
  PrintUtils::printComplexArray(out, values);
  out << std::endl;
  if (po.factor != 1)
    PrintUtils::printFactoredComplexArray(out, values, po.factor);
  out << std::endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "ciphertext polynomials: " << std::endl;
    for (size_t p = 0; p < cipher->size(); ++p) {
      out << "Poly[" << p << "]:" << std::endl;
      for (size_t i = 0; i < degree; ++i) {
        if (h != -1) {
          if (static_cast<int64_t>(i) == h)
            out << ":" << std::endl;
          // Skips from coefficient h up to the last but one, so the final coefficient is still
          // shown. For degree 8 and h = 3 this prints 0, 1 and 2, a colon, and then 7.
          if (static_cast<int64_t>(i) >= h && i + 2 <= degree)
            continue;
        }
        out << "coef[" << i << "]=";
        // Words are ordered by polynomial, then prime, then coefficient. With degree 8 and k = 3,
        // polynomial 1, prime 2 and coefficient 5 lie at (1 * 3 + 2) * 8 + 5 = 45.
        for (size_t j = 0; j < k; ++j)
          out << " " << cipher->data()[(p * k + j) * degree + i];
        out << std::endl;
      }
      out << std::endl;
    }
  }
  SealCkksPlaintext plain(sealHe);
  encoder->decrypt(plain, *this);
  plain.debugPrint(title + ": plaintext", verbosity, out);
  PrintUtils::printSeparator(out);
}

} // namespace norvanta
