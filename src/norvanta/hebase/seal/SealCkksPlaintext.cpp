/*
 * Keeps one encoded CKKS polynomial and changes its level, rotates it, stores it and prints it.
 * The level is looked up from the parms id on each call, so methods that ask for the chain index
 * also refuse an empty plaintext. A level change drops primes in place or passes through the
 * context's encoder, which writes back into the same object. The printing code undoes the NTT on a
 * copy, then shows residues per prime or joins them into signed integers. Its arrays share one
 * layout: coefficient i under prime j is at j * n + i.
 */
#include "norvanta/hebase/seal/SealCkksPlaintext.h"
#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/hebase/seal/SealCkksEncoder.h"
#include "norvanta/hebase/seal/impl/SealCkksDiagnostics.h"
#include "norvanta/hebase/seal/impl/SealIo.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintOptions.h"
#include "norvanta/base/PrintUtils.h"

#include <seal/util/galois.h>
#include <seal/util/ntt.h>
#include <seal/util/uintarithsmallmod.h>

#include <cmath>
#include <cstdlib>

namespace norvanta {

namespace {

// Equals 2^-52, the relative spacing of doubles. At scale 2^40 followsAccurateScaling thus
// tolerates about 2^-12, one step between neighbouring doubles there.
constexpr double PLAINTEXT_SCALE_EPS = 2.220446049250313e-16;

} // namespace

SealCkksPlaintext::SealCkksPlaintext(const SealCkksContext& he)
    : AbstractPlaintext(he), heContext(he),
      plain(std::make_unique<seal::Plaintext>(seal::MemoryManager::GetPool()))
{
}

// The words are copied into a fresh allocation, so changing one plaintext leaves the other alone;
// both refer to the same context.
SealCkksPlaintext::SealCkksPlaintext(const SealCkksPlaintext& src)
    : AbstractPlaintext(src), heContext(src.heContext),
      plain(std::make_unique<seal::Plaintext>(*src.plain, seal::MemoryManager::GetPool()))
{
}

SealCkksPlaintext::~SealCkksPlaintext() = default;

std::shared_ptr<AbstractPlaintext> SealCkksPlaintext::doClone() const
{
  return std::make_shared<SealCkksPlaintext>(*this);
}

std::streamoff SealCkksPlaintext::save(std::ostream& out) const
{
  return SealIo::save(*plain, out, SealIo::compressedMode());
}

std::streamoff SealCkksPlaintext::load(std::istream& in)
{
  // Reading goes into a temporary that replaces the member after the level check below has passed,
  // so a throw on the way leaves this object as it was.
  seal::Plaintext tmp(seal::MemoryManager::GetPool());
  // Saved compressed: the plaintext read may be larger than its bytes, up to a
  // polynomial over every prime of the chain.
  const seal::EncryptionParameters& parms = heContext.getEncryptionParameters();
  // An upper bound in bytes, widened to 64 bits before multiplying. Degree 8192 with 4 primes
  // gives 8192 * 4 * 8 = 262144.
  const uint64_t polynomial =
      uint64_t(parms.poly_modulus_degree()) * parms.coeff_modulus().size() * sizeof(uint64_t);
  const std::streamoff n = SealIo::countedLoad("a SEAL plaintext", in, polynomial, [&] {
    return SealIo::load(tmp, heContext.getSealContext(), in);
  });
  // An encoded CKKS plaintext lies at a data level of this context.
  heContext.getChainIndexOfParmsId(tmp.parms_id());
  *plain = std::move(tmp);
  return n;
}

int SealCkksPlaintext::getChainIndex() const
{
  return heContext.getChainIndexOfParmsId(plain->parms_id());
}

void SealCkksPlaintext::setChainIndex(int c)
{
  if (c < 0)
    throw std::runtime_error("cannot set the chain index below zero, and asked to set to " +
                             std::to_string(c));
  // Throws for an empty plaintext, so asking for any level needs encoded data. It has to precede
  // the comparison, which returns early when nothing changes.
  int cur = getChainIndex();
  if (c == cur)
    return;
  if (c > heContext.getTopChainIndex())
    throw std::invalid_argument("Chain index " + std::to_string(c) +
                                " is above the top chain index " +
                                std::to_string(heContext.getTopChainIndex()));
  // Each level can have its own accurate scale, while a mod switch keeps the old one; a plaintext
  // on the accurate scale is therefore encoded anew even when lowered. Raising also needs
  // encoding, since a mod switch can drop primes but not add them. What remains, lowering at some
  // other scale, is the exact and cheaper switch.
  bool reencode;
  // The left operand guards the right one: followsAccurateScaling asserts that accurate scaling is
  // on.
  if (heContext.getUseAccurateScaling() && followsAccurateScaling())
    reencode = true;
  else
    reencode = c > cur;
  if (!reencode) {
    heContext.getEvaluator().mod_switch_to_inplace(*plain, heContext.getParmsId(c));
    return;
  }
  auto encoder = heContext.getEncoder();
  // The decoded values live in their own vector, so encode may then overwrite this plaintext. The
  // new encoding gets the scale that the encoder picks for c, and its coefficients are rounded
  // again.
  std::vector<std::complex<double>> values = encoder->decodeComplex(*this);
  encoder->encode(*this, values, c);
}

// Changes what the data means, because decoding divides by this number: a slot holding 3 at scale
// 2^40 reads as 1.5 once the scale is set to 2^41. It can also change which path setChainIndex
// takes.
void SealCkksPlaintext::setScale(double scale) { plain->scale() = scale; }

double SealCkksPlaintext::getScale() const { return plain->scale(); }

int SealCkksPlaintext::slotCount() const { return heContext.slotCount(); }

void SealCkksPlaintext::rotate(int offset)
{
  if (isEmpty())
    throw std::invalid_argument("cannot rotate an empty plaintext");
  auto data = heContext.getSealContext().get_context_data(plain->parms_id());
  if (!data)
    throw std::invalid_argument("the plaintext does not belong to this context");
  const size_t degree = data->parms().poly_modulus_degree();
  const size_t primes = data->parms().coeff_modulus().size();
  const int slots = slotCount();
  // In C++ the remainder keeps the sign of the offset, hence the added slots and second remainder.
  // With 4096 slots, -1 becomes 4095 and 4097 becomes 1.
  const int step = ((offset % slots) + slots) % slots;
  // This return is more than a shortcut: SEAL maps step 0 to the Galois element of complex
  // conjugation, so going on would conjugate the slots.
  if (step == 0)
    return;
  // An encoded CKKS plaintext is in NTT form, where the automorphism only
  // permutes the values of each prime.
  const uint32_t elt = data->galois_tool()->get_elt_from_step(step);
  // The permutation cannot run in place, as it would read words already overwritten. Starting from
  // a copy also gives the result the right size, level and scale.
  seal::Plaintext rotated(*plain, seal::MemoryManager::GetPool());
  data->galois_tool()->apply_galois_ntt(seal::util::ConstRNSIter(plain->data(), degree), primes,
                                        elt, seal::util::RNSIter(rotated.data(), degree));
  *plain = std::move(rotated);
}

// The NTT maps only the zero polynomial to all-zero words, so no inverse transform is needed.
// Values that rounded away count as zero too: 1e-13 at scale 2^40 scales to about 0.11 and encodes
// as 0.
bool SealCkksPlaintext::isAllZeroes() const
{
  return plain->coeff_count() == 0 || plain->is_zero();
}

bool SealCkksPlaintext::isEmpty() const { return plain->coeff_count() == 0; }

int64_t SealCkksPlaintext::getEstimatedMemoryUsageBytes() const
{
  // Two coefficients per slot at 8 bytes each make the 16. For 4096 slots at chain index 2 this is
  // 4096 * 3 * 16 = 196608. The cast comes first so that the product is formed in 64 bits.
  return static_cast<int64_t>(slotCount()) * (getChainIndex() + 1) * 16;
}

bool SealCkksPlaintext::followsAccurateScaling() const
{
  always_assert(heContext.getUseAccurateScaling());
  double a = heContext.getAccurateScale(getChainIndex());
  double s = getScale();
  return std::abs(s - a) < PLAINTEXT_SCALE_EPS * std::max({1.0, std::abs(s), std::abs(a)});
}

// ------------------------------------------------------------ diagnostics

void SealCkksPlaintext::debugPrint(const std::string& title, Verbosity verbosity,
                                   std::ostream& out) const
{
  if (verbosity < VERBOSITY_DETAILED) {
    AbstractPlaintext::debugPrint(title, verbosity, out);
    return;
  }
  // The detailed print needs a level; fail before printing anything.
  int chainIndex = getChainIndex();
  std::vector<std::complex<double>> values = heContext.getEncoder()->decodeComplex(*this);
  double maxValue = 0;
  for (const auto& v : values)
    maxValue = std::max(maxValue, std::abs(v));
  double scale = getScale();
  PrintUtils::printLargeTitle(out, "SEAL-CKKS Plaintext", title);
  out << "chain index        : " << chainIndex << std::endl;
  out << "max value          : " << maxValue << std::endl;
  // Bits taken by the largest scaled slot: a maximum of 3 at scale 2^40 gives about 41.6. An
  // all-zero plaintext prints -inf.
  out << "bit usage          : " << std::log2(maxValue * scale) << std::endl;
  out << "scale              : " << scale << "=2^" << std::log2(scale) << std::endl;
  out << "slots              : " << values.size() << std::endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    // SEAL marks a plaintext as being in NTT form by a nonzero parms id; there is no separate
    // flag.
    out << "is_ntt_form : " << PrintUtils::boolToString(plain->parms_id() != seal::parms_id_zero)
        << std::endl;
    out << "coeff_count        : " << plain->coeff_count() << std::endl;
    out << "data_.size         : " << plain->dyn_array().size() << std::endl;
  }
  PrintUtils::printComplexArray(out, values);
  out << std::endl;
  debugPrintPlaintext(heContext.getCkksEncoder(), heContext, *plain, title, verbosity, out);
  printLongCoefs(getPrintOptions().numPrintedElements, out);
  PrintUtils::printSeparator(out);
}

void SealCkksPlaintext::debugPrintPlaintext(const seal::CKKSEncoder&,
                                            const SealCkksContext& context,
                                            seal::Plaintext plaintext, const std::string&,
                                            Verbosity verbosity, std::ostream& out) const
{
  if (verbosity <= VERBOSITY_REGULAR)
    return;
  auto cd = context.getSealContext().get_context_data(plaintext.parms_id());
  if (!cd)
    throw std::invalid_argument("The plaintext lies at no level of its context");
  const auto& mods = cd->parms().coeff_modulus();
  context.debugPrint("", verbosity, out);

  int n = 0;
  int k = 0;
  // Fills n and k as well as the array, so the loops below depend on this call.
  std::shared_ptr<uint64_t[]> a =
      SealCkksDiagnostics::toCoefficientForm(context.getSealContext(), plaintext, n, k);
  uint64_t q0 = mods[0].value();
  uint64_t maxCoef = 0;
  uint64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t v = a[i];
    // Residues above half the prime stand for negatives: with q0 = 17, 15 means -2 and counts as
    // 2. Just the first prime is read, so the statistics describe coefficients smaller than q0 / 2
    // in magnitude.
    uint64_t absV = v > q0 / 2 ? q0 - v : v;
    maxCoef = std::max(maxCoef, absV);
    sum += absV;
  }
  out << "max  coef                    : " << maxCoef << std::endl;
  out << "mean coef                    : " << (n == 0 ? 0 : sum / n) << std::endl;

  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "coefs (post-NTT):" << std::endl;
    // Reads the stored words directly, which are still in NTT form, unlike the array a used for
    // the print after it.
    SealCkksDiagnostics::debugPrintArray(
        SealCkksDiagnostics::getLongArray(plaintext.data(), n * k), n, k, out);
  }
  out << "coefs (pre-NTT):" << std::endl;
  SealCkksDiagnostics::debugPrintArray(a, n, k, out);

  if (verbosity >= VERBOSITY_EXTRA_DETAILED && k > 1) {
    out << "post remod coefs:" << std::endl;
    uint64_t q1 = mods[1].value();
    uint64_t inv = 0;
    // The inverse exists because SEAL requires the coefficient moduli to be pairwise coprime.
    seal::util::try_invert_uint_mod(q0 % q1, mods[1], inv);
    int t = getPrintOptions().numPrintedElements;
    int64_t maxT = -1;
    for (int i = 0; i < n; ++i) {
      uint64_t x0 = a[i];
      uint64_t x1 = a[n + i];
      // Finds the multiple of q0 that, added to x0, gives x1 modulo q1. With q0 = 17, q1 = 13, x0
      // = 6 and x1 = 1, d is 8, inv is 10 and tu is 80 % 13 = 2, so m = 6 + 17 * 2 = 40. Adding q1
      // before subtracting keeps the unsigned difference from wrapping.
      uint64_t d = (x1 + q1 - x0 % q1) % q1;
      uint64_t tu = seal::util::multiply_uint_mod(d, inv, mods[1]);
      int64_t tv = tu > q1 / 2 ? static_cast<int64_t>(tu) - static_cast<int64_t>(q1)
                               : static_cast<int64_t>(tu);
      // Updated ahead of the print filter, so the maximum also covers coefficients that are
      // skipped below.
      maxT = std::max<int64_t>(maxT, std::llabs(tv));
      bool colon = false;
      bool printed = SealCkksDiagnostics::isPrinted(i, n, t, colon);
      if (colon)
        out << ":" << std::endl;
      if (!printed)
        continue;
      // Wrapping 64-bit arithmetic, as a developer's check of small coefficients.
      int64_t m = static_cast<int64_t>(x0 + q0 * static_cast<uint64_t>(tv));
      int64_t c = x0 <= q0 / 2 ? static_cast<int64_t>(x0)
                               : static_cast<int64_t>(x0) - static_cast<int64_t>(q0);
      out << " <" << m << "=" << c << "+" << tv << "q>" << std::endl;
      for (int j = 0; j < k; ++j) {
        int64_t qj = static_cast<int64_t>(mods[j].value());
        // Brings a negative m into 0 ... qj - 1: -3 under 17 becomes 14. The first two primes were
        // used to build m, so the residues from the third prime on are the independent test.
        int64_t r = ((m % qj) + qj) % qj;
        if (static_cast<uint64_t>(r) != a[j * n + i]) {
          out << std::endl << "ERROR:" << std::endl;
          out << r << " = " << m << " % " << qj << " => " << "[" << j << "]" << r << "/"
              << a[j * n + i] << std::endl;
        }
      }
    }
    out << std::endl << "max abs(m)  :" << maxT << std::endl;
    out << std::string(66, '-') << std::endl;
  }
}

void SealCkksPlaintext::printLongCoefs(int maxCount, std::ostream& out) const
{
  // May list more primes than the plaintext's level has: crt uses as many moduli as there are
  // residues, from the front, so both must be in the same order.
  std::shared_ptr<std::vector<uint64_t>> moduli = heContext.getModulusChain();
  std::vector<std::vector<uint64_t>> rows =
      SealCkksDiagnostics::getCoefsCRT(heContext.getSealContext(), *plain);
  int n = static_cast<int>(rows.size());
  out << "coefsCRT:" << std::endl;
  int count = maxCount < 0 ? n : std::min(maxCount, n);
  for (int i = 0; i < count; ++i)
    out << "  coefCRT[" << i << "]=" << SealCkksDiagnostics::crt(rows[i], *moduli) << std::endl;
  if (count < n - 1) {
    out << " ... " << std::endl;
    out << "  coefCRT[" << n - 1 << "]=" << SealCkksDiagnostics::crt(rows[n - 1], *moduli)
        << std::endl;
  }
}

// ------------------------------------------------------ diagnostic helpers

std::shared_ptr<uint64_t[]> SealCkksDiagnostics::toCoefficientForm(
    const seal::SEALContext& context, const seal::Plaintext& plaintext, int& n, int& k)
{
  auto cd = context.get_context_data(plaintext.parms_id());
  if (!cd)
    throw std::invalid_argument("The plaintext lies at no level of its context");
  const auto& mods = cd->parms().coeff_modulus();
  k = static_cast<int>(mods.size());
  n = static_cast<int>(cd->parms().poly_modulus_degree());
  // Must precede the copy, which reads n * k words from the plaintext. It also refuses data that
  // is not one full row per prime.
  if (plaintext.coeff_count() != static_cast<size_t>(n) * k)
    throw std::invalid_argument("The plaintext's size does not match its level");
  std::shared_ptr<uint64_t[]> a = getLongArray(plaintext.data(), n * k);
  for (int j = 0; j < k; ++j) {
    seal::util::CoeffIter row(a.get() + static_cast<size_t>(j) * n);
    // The lazy transform leaves values below 2q rather than q, so the single conditional
    // subtraction after it completes the reduction.
    seal::util::inverse_ntt_negacyclic_harvey_lazy(row, cd->small_ntt_tables()[j]);
    uint64_t q = mods[j].value();
    for (int i = 0; i < n; ++i)
      if (a[j * n + i] >= q)
        a[j * n + i] -= q;
  }
  return a;
}

std::vector<std::vector<uint64_t>> SealCkksDiagnostics::getCoefsCRT(const seal::SEALContext& context,
                                                                    seal::Plaintext plaintext)
{
  int n = 0;
  int k = 0;
  std::shared_ptr<uint64_t[]> a = toCoefficientForm(context, plaintext, n, k);
  std::vector<std::vector<uint64_t>> res(n, std::vector<uint64_t>(k));
  // Turns one row per prime into one vector per coefficient, the shape crt takes. With n = 4 and k
  // = 2, entry 1 is {a[1], a[5]}.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < k; ++j)
      res[i][j] = a[j * n + i];
  return res;
}

void SealCkksDiagnostics::gcd_extended(const boost::multiprecision::cpp_int& a,
                                       const boost::multiprecision::cpp_int& b,
                                       boost::multiprecision::cpp_int& g,
                                       boost::multiprecision::cpp_int& x,
                                       boost::multiprecision::cpp_int& y)
{
  // Solves a * x + b * y = g by recursing on (b % a, a) until a is 0, where g = b. On the way
  // back, b % a = b - (b / a) * a turns the inner solution into the outer one. For a = 13 and b =
  // 17 it yields x = 4 and y = -3, as 52 - 51 = 1.
  if (a == 0) {
    g = b;
    x = 0;
    y = 1;
    return;
  }
  boost::multiprecision::cpp_int x1, y1;
  gcd_extended(b % a, a, g, x1, y1);
  x = y1 - (b / a) * x1;
  y = x1;
}

boost::multiprecision::cpp_int SealCkksDiagnostics::crt(const std::vector<uint64_t>& residues,
                                                        const std::vector<uint64_t>& moduli)
{
  using boost::multiprecision::cpp_int;
  size_t k = residues.size();
  if (moduli.size() < k)
    throw std::invalid_argument("crt: " + std::to_string(k) + " residues but only " +
                                std::to_string(moduli.size()) + " moduli");
  cpp_int m = 1;
  for (size_t i = 0; i < k; ++i)
    m *= moduli[i];
  cpp_int sum = 0;
  for (size_t i = 0; i < k; ++i) {
    // mi is divisible by each of the other moduli, and xi inverts it modulo its own, so each term
    // affects one residue. Residues 6 and 1 under 17 and 13 give 6 * 13 * 4 + 1 * 17 * -3 = 261,
    // and 261 % 221 = 40. The moduli must be pairwise coprime for xi to be an inverse.
    cpp_int mi = m / moduli[i];
    cpp_int g, xi, yi;
    gcd_extended(mi, cpp_int(moduli[i]), g, xi, yi);
    sum += cpp_int(residues[i]) * mi * xi;
  }
  cpp_int res = sum % m;
  // xi can be negative, and the remainder of a negative sum is negative, so it is lifted before
  // centring. Residues 16 and 12 under 17 and 13 then end as 220 - 221 = -1.
  if (res < 0)
    res += m;
  if (res > m / 2)
    res -= m;
  return res;
}

std::shared_ptr<uint64_t[]> SealCkksDiagnostics::getLongArray(const uint64_t* source, int count)
{
  if (count < 0)
    throw std::invalid_argument("getLongArray: negative count " + std::to_string(count));
  std::shared_ptr<uint64_t[]> res(new uint64_t[count]);
  std::copy(source, source + count, res.get());
  if (count > 0 && res[0] != source[0])
    throw std::logic_error("problem casting array to long array");
  return res;
}

// Selects the first t indices and the last one; t = -1 selects all. colon is set at i == t, where
// the gap starts, even if that index is not printed: with n = 10 and t = 3, 0 to 2 appear, then
// the colon, then 9.
bool SealCkksDiagnostics::isPrinted(int i, int n, int t, bool& colon)
{
  colon = false;
  if (t == -1)
    return true;
  if (i == t)
    colon = true;
  if (i < t || i == n - 1)
    return true;
  return false;
}

// Compares within each prime's row, not between primes. A constant polynomial has this shape in
// NTT form, since it takes the same value at each evaluation point.
bool SealCkksDiagnostics::equalCoefs(const std::shared_ptr<uint64_t[]>& a, int n, int k)
{
  for (int j = 0; j < k; ++j)
    for (int i = 1; i < n; ++i)
      if (a[j * n + i] != a[j * n])
        return false;
  return true;
}

// Ignores index 0, so it recognises a constant polynomial in coefficient form.
bool SealCkksDiagnostics::constCoefs(const std::shared_ptr<uint64_t[]>& a, int n, int k)
{
  for (int j = 0; j < k; ++j)
    for (int i = 1; i < n; ++i)
      if (a[j * n + i] != 0)
        return false;
  return true;
}

void SealCkksDiagnostics::debugPrintArray(const std::shared_ptr<uint64_t[]>& a, int n, int k,
                                          std::ostream& out)
{
  bool allEqual = equalCoefs(a, n, k);
  bool isConst = constCoefs(a, n, k);
  int t = getPrintOptions().numPrintedElements;
  for (int i = 0; i < n; ++i) {
    bool colon = false;
    bool printed = isPrinted(i, n, t, colon);
    if (colon)
      out << ":" << std::endl;
    if (!printed)
      continue;
    if (allEqual)
      out << "  coef[0-" << n - 1 << "]=";
    else
      out << "  coef[" << i << "]=";
    for (int j = 0; j < k;) {
      int run = 1;
      // Joins neighbouring primes with equal residues, as small non-negative coefficients have: 5,
      // 5, 7 prints as 5*2, 7. Advancing j by run, which is at least 1, ends the loop.
      while (j + run < k && a[(j + run) * n + i] == a[j * n + i])
        ++run;
      if (j > 0)
        out << ", ";
      out << a[j * n + i];
      if (run > 1)
        out << "*" << run;
      j += run;
    }
    out << std::endl;
    if (allEqual)
      return;
    if (isConst) {
      out << "  coef[1-" << n - 1 << "]=0" << std::endl;
      return;
    }
  }
}

} // namespace norvanta
