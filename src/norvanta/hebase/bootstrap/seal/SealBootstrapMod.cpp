// The sine-based modular reduction of SealBootstrapUtils and its helpers.
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/DebugPartner.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/hebase/bootstrap/seal/Chebyshev.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace norvanta {

namespace {

const double fourPi = 12.566370614359172;
const double pi = 3.141592653589793;

std::complex<double> slot0(const Encoder& enc, const CTile& c)
{
  return enc.decryptDecodeComplex(c).at(0);
}

void printActual(const SealBootstrapUtils& u, const Encoder& enc, const CTile& c,
                 const std::string& label)
{
  // An empty result means that there is no debug partner, and then the decrypted value is printed
  // alone.
  std::vector<std::complex<double>> mock = u.decryptDecodeComplexMockup(c);
  if (mock.empty())
    std::cout << label << "actual    : " << slot0(enc, c) << std::endl;
  else {
    std::cout << label << "mock      : " << mock.at(0) << std::endl;
    std::cout << "           actual    : " << slot0(enc, c) << std::endl;
  }
  std::cout << "           CI        : " << c.getChainIndex() << std::endl;
}

} // namespace

std::vector<std::complex<double>> SealBootstrapUtils::decryptDecodeComplexMockup(const CTile& c) const
{
  const DebugPartner* debug = he.getDebugPartner();
  if (debug == nullptr)
    return {};
  return debug->decryptDecodePartner(c.getCiphertext());
}

// Reduces x modulo q through a sine. With s = 2x/(Rq), the two Chebyshev series give cos(pi s) and
// sin(pi s), which are joined into exp(i pi s); raising this to the power R gives exp(2 pi i x/q).
// Twice its imaginary part times q/(4 pi) is q/(2 pi) sin(2 pi x/q), close to y when x = mq + y
// and y is small against q. Without adjustScaleInMod neither factor is applied here, so the input
// must already be s and the result stays 2 sin(2 pi x/q).
void SealBootstrapUtils::modInPlace(CTile& c, double q, bool verbose, int Rarg) const
{
  NorvantaTimer::ScopedPush section("modInPlace");
  const int RR = Rarg == -1 ? R : Rarg;
  // Rarg = -1 takes the stored R, r1 and r2; any other value derives both factors from Rarg and q.
  // With Rarg = 64 and q = 2, rr1 is 2/128 = 0.015625.
  const double rr1 = Rarg == -1 ? r1 : 2.0 / (Rarg * q);
  const double rr2 = Rarg == -1 ? r2 : q / fourPi;
  Encoder enc(he);
  std::vector<std::complex<double>> last;
  if (verbose) {
    c.debugPrint("pre mod", VERBOSITY_REGULAR, std::cout);
    last = enc.decryptDecodeComplex(c);
    std::cout << "Computing " << last.at(0) << " mod " << q << std::endl;
    std::cout << "R=" << R << std::endl << "q=" << q << std::endl;
    std::cout << "r1=2/qR =" << rr1 << " encFactor=r1*scale =" << encFactor << std::endl;
    std::cout << "r2=q/2Pi=" << rr2 << "  decFactor=r2/2scale=" << decFactor << std::endl;
    std::cout << "verbose slot = " << 0 << std::endl;
    std::cout << std::string(53, '=') << std::endl;
    std::cout << "1. input" << std::endl;
    printActual(*this, enc, c, "1. C       ");
    std::cout << std::endl;
  }
  if (config.adjustScaleInMod) {
    const int ci = c.getChainIndex();
    double s = getRequiredScaleOfMultipliedPTile(c.getScale(), ci, ci - 2);
    c.multiplyPlain(encode(rr1, ci, s));
    c.rescale();
    if (verbose) {
      std::cout << "2. last*r1 (r1=" << rr1 << ")" << std::endl;
      printActual(*this, enc, c, "2. C       ");
      last = enc.decryptDecodeComplex(c);
    }
  }
  // The range check needs decrypted values, so it runs in verbose mode alone. At this point last
  // holds the scaled input, which keeps the angle pi s within a quarter turn either way.
  if (verbose) {
    for (size_t i = 0; i < last.size(); ++i) {
      double re = last[i].real();
      // Written as a negated comparison so that a NaN slot is refused as well.
      if (!(std::fabs(re) <= 0.5)) {
        std::cout << "s[" << i << "] = " << re << std::endl;
        std::cout << "abs(s[" << i << "]) = " << std::fabs(re) << std::endl;
        std::cout << "q = " << q << std::endl << "R = " << R << std::endl;
        std::cout << "r1 = 2/qR = " << rr1 << std::endl;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%f", std::fabs(re));
        throw std::runtime_error(std::string("mod1 abs(cis input)>0.5: ") + buf);
      }
    }
  }
  CTile ccos(he), csin(he);
  {
    NorvantaTimer::ScopedPush cheb("spt_hx");
    PatersonStockmeyerChHe ps(he, *this);
    // One set of powers, sized by the cosine series, serves both evaluations, so it must be
    // complete before the second thread starts.
    ps.precompute((int)cosCoefs.size(), c);
    // The two evaluations share the precomputed powers and only read them: the sine
    // runs on a thread of its own (with its own OpenMP team) beside the cosine.
    OmpExceptionCatcher catcher;
    std::thread sinThread([&] { catcher.run([&] { csin = ps.eval(sinCoefs); }); });
    catcher.run([&] { ccos = ps.eval(cosCoefs); });
    // The join comes before the rethrow: destroying a std::thread that is still joinable would end
    // the program, and a failure in either evaluation is held by the catcher until both are over.
    sinThread.join();
    catcher.rethrow();
  }
  // Outside verbose mode nothing was decrypted, so s is 0 and the expected values derived from it
  // are not printed.
  const double s = verbose ? last.at(0).real() : 0;
  if (verbose) {
    std::cout << "3. cos   : expected  : " << std::cos(pi * s) << std::endl;
    printActual(*this, enc, ccos, "           ");
    std::cout << "   sin   : expected  : " << std::sin(pi * s) << std::endl;
    printActual(*this, enc, csin, "           ");
  }
  CTile cis = csin;
  PTile pi1 = getScale1Encoding(std::complex<double>(0, 1), -1);
  // The plaintext i is moved to the chain index of the sine before the product, which turns sin
  // into i sin; adding the cosine then completes cos + i sin.
  pi1.setChainIndex(cis.getChainIndex());
  cis.multiplyPlainRaw(pi1);
  cis.add(ccos);
  std::complex<double> expected4(std::cos(pi * s), std::sin(pi * s));
  std::complex<double> actual4;
  if (verbose) {
    actual4 = slot0(enc, cis);
    std::cout << "4. cis   : expected  : " << expected4 << std::endl;
    std::cout << "           expected' : ("
              << slot0(enc, ccos).real() << "," << slot0(enc, csin).real() << ")" << std::endl;
    printActual(*this, enc, cis, "           ");
  }
  {
    NorvantaTimer::ScopedPush powSection("powInPlace");
    powInPlace(cis, RR);
  }
  std::complex<double> expected5 = std::pow(expected4, RR);
  std::complex<double> actual5;
  if (verbose) {
    cis.debugPrint("ccis^R", VERBOSITY_REGULAR, std::cout);
    ccos.debugPrint("ccos128", VERBOSITY_REGULAR, std::cout);
    csin.debugPrint("csin128", VERBOSITY_REGULAR, std::cout);
    actual5 = slot0(enc, cis);
    std::cout << "5. c4^R(" << RR << "):expected: " << expected5 << std::endl;
    std::cout << "           expected' : " << std::pow(actual4, RR) << std::endl;
    printActual(*this, enc, cis, "           ");
  }
  // For a value a + bi, the product with -i is b - ai, and adding its conjugate leaves the real
  // number 2b. This extracts the sine without a separate division by 2, which the factor r2 takes
  // in.
  PTile pim = getScale1Encoding(std::complex<double>(0, -1), -1);
  pim.setChainIndex(cis.getChainIndex());
  cis.multiplyPlainRaw(pim);
  CTile u = cis.getConjugate();
  cis.add(u);
  c = std::move(cis);
  if (verbose) {
    c.debugPrint("img part", VERBOSITY_REGULAR, std::cout);
    std::cout << "6. 2*c5.imag expected : " << 2 * expected5.imag() << std::endl;
    std::cout << "             expected':  " << 2 * actual5.imag() << std::endl;
    printActual(*this, enc, c, "           ");
  }
  if (config.adjustScaleInMod) {
    // The divisor is 4 pi and not 2 pi because the value is still the doubled sine.
    c.multiplyPlain(encode(rr2, c.getChainIndex(), c.getScale()));
    if (verbose) {
      std::cout << "7. last*r2 (r2=" << rr2 << ")" << std::endl;
      printActual(*this, enc, c, "7. C       ");
    }
  }
}

void SealBootstrapUtils::modInPlaceForBootstrap(CTile& c, double q, bool verbose) const
{
  NorvantaTimer::ScopedPush section("modInPlaceForBootstrap");
  // Passing R explicitly, rather than -1, makes the factors follow this call's q instead of the
  // stored r1 and r2.
  modInPlace(c, q, verbose, R);
  // The plan reserves the deepest Chebyshev evaluation of nT terms; a series whose
  // skipped zero terms made it shallower is lowered to where slot-to-coefficient
  // expects it.
  if (!config.adjustScaleInMod && c.getChainIndex() > decodingChainIndex)
    c.setChainIndex(decodingChainIndex);
}

// Raises c to the power d by repeated squaring, reading the bits of d from the lowest. acc gathers
// the powers for the set bits below the top one, and c ends as the power for the top bit. For d =
// 6, acc becomes x^2, c becomes x^4, and the last product gives x^6. For d = 8, acc stays empty
// and three squarings are enough.
void SealBootstrapUtils::powInPlace(CTile& c, int d) const
{
  if (d < 0)
    throw std::runtime_error("d must be >= 0");
  if (d == 1)
    return;
  // The loop below would leave c unchanged for d = 0, so the constant 1 is encrypted in every slot
  // instead.
  if (d == 0) {
    Encoder enc(he);
    enc.encodeEncrypt(c, std::vector<double>(he.slotCount(), 1.0), -1);
    return;
  }
  CTile acc(he);
  while (d > 1) {
    if (d % 2 == 1) {
      if (acc.isEmpty())
        acc = c;
      else {
        // c may have been squared several times since acc was last set, which can leave the two at
        // different chain indices; acc is brought to that of c before they are multiplied.
        if (acc.getChainIndex() != c.getChainIndex())
          acc.setChainIndex(c.getChainIndex());
        acc.multiply(c);
      }
    }
    c.square();
    d /= 2;
  }
  if (!acc.isEmpty()) {
    if (acc.getChainIndex() != c.getChainIndex())
      acc.setChainIndex(c.getChainIndex());
    c.multiply(acc);
  }
}

CTile SealBootstrapUtils::pow(const CTile& c, int d) const
{
  CTile r = c;
  powInPlace(r, d);
  return r;
}

// Turns cos A and sin A into cos nA and sin nA by doubling the angle log2(n) times, with sin 2A =
// 2 sin A cos A and cos 2A = 2 cos^2 A - 1. n = 8 takes three rounds, and n = 1 leaves both tiles
// as they are.
void SealBootstrapUtils::multiplyAngleInPlace(CTile& cosA, CTile& sinA, int n) const
{
  const bool verbose = config.verbose > VERBOSITY_NONE;
  if (verbose) {
    std::cout << "Computing cos/sin of angle times " << n << std::endl;
    cosA.debugPrint("input cosA", config.verbose, std::cout);
    sinA.debugPrint("input sinA", config.verbose, std::cout);
  }
  if (n < 1)
    throw std::runtime_error("n must be >= 1");
  const int given = n;
  if (n > 1) {
    int f = 1;
    while (true) {
      // The sine comes first because it needs the cosine of the current angle, which the squaring
      // below overwrites.
      sinA.multiply(cosA);
      sinA.add(sinA);
      cosA.square();
      cosA.add(cosA);
      // The constant is encoded at the chain index and scale that the cosine has after squaring,
      // so it must be made anew in each round.
      cosA.subPlain(encode(1, cosA.getChainIndex(), cosA.getScale()));
      f *= 2;
      if (verbose) {
        sinA.debugPrint("sin(" + std::to_string(f) + "A)", config.verbose, std::cout);
        cosA.debugPrint("cos(" + std::to_string(f) + "A)", config.verbose, std::cout);
      }
      // The parity of n is tested round by round: n = 6 passes the first round and throws in the
      // second, where n is 3 and both tiles have already been doubled.
      if (n % 2 == 1)
        throw std::runtime_error("n must be power of 2");
      if (n / 2 == 1)
        break;
      n /= 2;
    }
  }
  if (verbose) {
    std::cout << "Computed cos/sin of angle times " << given << std::endl;
    cosA.debugPrint("output cosA", config.verbose, std::cout);
    sinA.debugPrint("output sinA", config.verbose, std::cout);
  }
}

// Measures how far modInPlace is from the exact remainder. For each multiple m from 0 to Mtries it
// reduces x = mq + y over a grid of y in [0, Z], compares every slot with y, writes one line per
// try to the file and returns the largest absolute difference.
double SealBootstrapUtils::searchMods(double q, double Z, int Mtries, int Rarg, int steps,
                                      const std::string& fileName)
{
  // The grid counts both ends: Z = 1 with steps = 5 gives a step of 0.25. steps = 1 divides by
  // zero, giving infinity for a positive Z and NaN for Z = 0; either way y = 0 is the only point
  // tried for each m.
  const double step = Z / (steps - 1);
  // The sweep y = 0, step, .. Z only ends when the step moves forward (or is not a
  // number, which ends it at once).
  if (Z >= 0 && !(step > 0) && !std::isnan(step))
    throw std::invalid_argument("searchMods would not end: Z = " + std::to_string(Z) +
                                " with steps = " + std::to_string(steps));
  std::ofstream out = FileUtils::openOfstream(fileName, std::ios::out | std::ios::binary);
  out << "x, m, logq, y, diff, mean, std" << std::endl;
  // Starting at -1 lets even an exact first result record its q, m and y; -1 is also what is
  // returned when no point is tried.
  double maxDiff = -1, argQ = -1, argM = -1, argY = -1, sumAbs = 0, sumSq = 0;
  long count = 0;
  Encoder enc(he);
  const int n = he.slotCount();
  for (int m = 0; m <= Mtries; ++m)
    for (double y = 0; y <= Z; y += step) {
      double x = y + m * q;
      std::cout << "x=" << x << " m=" << m << " q=" << q << " y=" << y
                << " maxDiffBefore=" << maxDiff;
      out << x << ", " << m << ", " << q << ", " << y << ", ";
      CTile t(he);
      // Every slot holds the same x, so one reduction yields n samples of the error.
      enc.encodeEncrypt(t, std::vector<std::complex<double>>(n, std::complex<double>(x, 0)), -1);
      modInPlace(t, q, false, Rarg);
      std::vector<double> v = enc.decryptDecodeDouble(t);
      double tryMax = 0;
      for (int i = 0; i < n; ++i) {
        double d = v[i] - y;
        tryMax = std::max(tryMax, std::fabs(d));
        if (std::fabs(d) > maxDiff) {
          maxDiff = std::fabs(d);
          argQ = q;
          argM = m;
          argY = y;
        }
        sumAbs += std::fabs(d);
        sumSq += d * d;
      }
      count += n;
      std::cout << " maxDiffOfTry=" << tryMax << std::endl;
      enc.printErrorStats(t, std::vector<double>(n, y), out, true);
      out << std::endl;
    }
  out.close();
  std::cout << "For q=" << q << " Z=" << Z << " M=" << Mtries << " R=" << Rarg << std::endl;
  std::cout << "maximum diff is at q=" << argQ << " m=" << argM << " y=" << argY << std::endl;
  // Both averages cover every slot of every try, and the test on count avoids dividing by zero
  // when nothing was tried.
  std::cout << "diff max=" << maxDiff << " mean=" << (count ? sumAbs / count : 0)
            << " std=" << (count ? std::sqrt(sumSq / count) : 0) << std::endl;
  return maxDiff;
}

} // namespace norvanta
