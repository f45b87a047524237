/*
 * Refreshes a CKKS ciphertext so that more levels are available for computing. The tile is lowered
 * to chain index 0, raised to a larger modulus, moved from coefficients to slots, reduced modulo
 * the first prime to remove the multiples the raise introduced, and moved back. The real path
 * carries on with one half of the coefficient-to-slot result, the complex path with both. The
 * stages change the caller's tile in place and follow a plan fixed at construction; verbose ones
 * also set the process-wide print factor.
 */
#include "norvanta/hebase/seal/SealBootstrapEvaluator.h"

#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/DebugPartner.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintOptions.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include <cmath>
#include <complex>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvanta {

namespace {

const std::string equalsLine(53, '=');

// Turning off the FFT for complex data has to come before the cost estimate, which is computed
// from the changed copy. A target of -1 asks for the highest index the bootstrap can leave: with a
// top index of 20 and an expected cost of 14, the target becomes 6.
BootstrapConfig adjusted(const HeContext& he, const BootstrapConfig& in)
{
  if (in.range != DEFAULT_RANGE)
    throw std::invalid_argument("Seal supports only default BootstrapRange");
  BootstrapConfig c = in;
  if (c.supportComplexData)
    c.useCoef2SlotFft = false;
  if (c.targetChainIndex == -1)
    c.targetChainIndex = he.getTopChainIndex() -
                         SealBootstrapUtils::getExpectedBSCost(c, he.slotCount());
  return c;
}

// Restores the process-wide print factor on every exit.
class FactorGuard
{
public:
  FactorGuard() : saved(getPrintOptions().factor) {}
  ~FactorGuard() { getPrintOptions().factor = saved; }

private:
  double saved;
};

} // namespace

// The order matters: the utilities are built from the adjusted configuration and the first prime
// of the chain, so both must be ready before them.
SealBootstrapEvaluator::SealBootstrapEvaluator(const HeContext& he, const BootstrapConfig& cfg)
    : AbstractBootstrapEvaluator(he), encoder(he)
{
  always_assert(getHeContext().getTraits().supportsCKKSBootstrapping());
  config = adjusted(he, cfg);
  numSlots = he.slotCount();
  // A simulator may claim the trait yet keep no primes to raise to.
  std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
  if (!chain || chain->empty())
    throw std::invalid_argument("SEAL bootstrapping needs a context with a modulus chain");
  firstMod = chain->front();
  utils = std::make_unique<SealBootstrapUtils>(he, config, firstMod);
  if (verbose())
    utils->printSignature(std::cout);
}

SealBootstrapEvaluator::~SealBootstrapEvaluator() = default;

// Reads the stored configuration, so a per-call verbosity affects the timing section and final
// prints in bootstrap but not the output of the stages.
bool SealBootstrapEvaluator::verbose() const { return config.verbose > VERBOSITY_NONE; }

// A per-call configuration replaces the stored one for the checks, the loudness and the choice of
// path only; the stages still use the stored one. Its complex setting must therefore match the one
// the evaluator was prepared with, or the chosen path throws. Every such refusal comes before the
// tile is changed.
void SealBootstrapEvaluator::bootstrap(CTile& c, std::optional<BootstrapConfig> perCall) const
{
  const BootstrapConfig& e = perCall ? *perCall : config;
  if (e.range != DEFAULT_RANGE)
    throw std::invalid_argument("Seal supports only default BootstrapRange");
  if (e.duplicateRealInput)
    throw std::runtime_error("Bootstrapping duplicated real input is not supported on SEAL");
  if (c.getContextId() != he.getContextId())
    throw std::invalid_argument("The ciphertext belongs to another context than the bootstrap evaluator");
  const bool loud = e.verbose > VERBOSITY_NONE;
  // Verbose stages overwrite the global print factor; the guard puts it back even if one of them
  // throws.
  FactorGuard guard;
  std::optional<NorvantaTimer::ScopedPush> section;
  if (loud)
    section.emplace("bootstrap");
  if (e.supportComplexData)
    internalBootstrapComplex(c);
  else
    internalBootstrapReal(c);
  if (loud) {
    c.debugPrint("final ciphertext", VERBOSITY_LOW, std::cout);
    // Ends the timed section first, so that the summaries below include it.
    section.reset();
    NorvantaTimer::printMeasuresSummary(std::cout);
    NorvantaTimer::printMeasuresSummaryFlat(std::cout);
    NorvantaTimer::printMeasureSummary("bootstrap", std::cout, false, 0);
  }
}

// Runs the real path without the drop to index 0 and the modulus raise, so the tile goes into
// coef2slot at the chain index it came with.
void SealBootstrapEvaluator::bootstrapMockup(CTile& c) const
{
  FactorGuard guard;
  auto [a, b] = coef2slot(c);
  c = std::move(a);
  mod(c);
  slot2coef(c);
}

void SealBootstrapEvaluator::internalBootstrapReal(CTile& c) const
{
  if (config.supportComplexData)
    throw std::invalid_argument("This evaluator was prepared for complex data");
  dropChainIndexTo0(c);
  remod(c);
  auto [a, b] = coef2slot(c);
  // The second half of the pair is dropped here; real data needs only the first.
  c = std::move(a);
  mod(c);
  slot2coef(c);
}

void SealBootstrapEvaluator::internalBootstrapComplex(CTile& c) const
{
  if (!config.supportComplexData)
    throw std::invalid_argument("This evaluator was not prepared for complex data");
  dropChainIndexTo0(c);
  remod(c);
  auto [a, b] = coef2slot(c);
  modComplex(a, b);
  c = std::move(a);
  slot2coefComplex(c, b);
}

void SealBootstrapEvaluator::bootstrapDuplicateReals(CTile&) const
{
  throw std::runtime_error("Bootstrapping duplicated real input is not supported on SEAL");
}

// The modulus raise that follows starts from this lowest level. Decryption happens only for
// verbose output and leaves the tile's ciphertext as the later stages need it.
void SealBootstrapEvaluator::dropChainIndexTo0(CTile& c) const
{
  c.setChainIndex(0);
  if (verbose()) {
    std::cout << equalsLine << std::endl << "1. Input" << std::endl << equalsLine << std::endl;
    PTile p(he);
    encoder.decrypt(p, c);
    c.debugPrint("c1 pre BS", config.verbose, std::cout);
    if (config.verbose == VERBOSITY_LOW)
      std::cout << std::endl;
    std::cout << equalsLine << std::endl;
    p.debugPrint("p1 pre BS", config.verbose, std::cout);
    if (config.verbose == VERBOSITY_LOW)
      std::cout << std::endl;
  }
}

void SealBootstrapEvaluator::remod(CTile& c) const
{
  if (verbose())
    std::cout << equalsLine << std::endl
              << "2. Remod" << std::endl
              << "raising chain-index from 0 to " << he.getTopChainIndex() << std::endl;
  c.getCiphertext().remod(utils->encodingChainIndex);
  if (verbose()) {
    PTile p(he);
    encoder.decrypt(p, c);
    p.debugPrint("p2: post remod to " + std::to_string(c.getChainIndex()),
                 VERBOSITY_EXTRA_DETAILED, std::cout);
  }
  // Raising the modulus adds multiples of the first prime to the underlying plaintext, so a debug
  // partner is reset to the ciphertext as it now stands.
  if (const DebugPartner* debug = he.getDebugPartner())
    debug->resetPartner(c.getCiphertext());
}

std::pair<CTile, CTile> SealBootstrapEvaluator::coef2slot(CTile& c) const
{
  const Verbosity lower = PrintUtils::lowerVerbosity(config.verbose);
  if (verbose()) {
    std::cout << equalsLine << std::endl;
    c.debugPrint("pre coef2slot", lower, std::cout);
    if (config.verbose == VERBOSITY_REGULAR)
      std::cout << std::endl;
    std::cout << "3. Coef2Slot" << std::endl;
  }
  std::pair<CTile, CTile> r = utils->coef2slot(c);
  if (verbose()) {
    // Affects printing only: it scales the displayed slots, not the encrypted values.
    getPrintOptions().factor = utils->baseScale / utils->encFactor;
    r.first.debugPrint("post coef2slot", lower, std::cout);
    if (config.verbose <= VERBOSITY_REGULAR)
      std::cout << std::endl;
  }
  return r;
}

void SealBootstrapEvaluator::mod(CTile& c) const
{
  if (verbose())
    std::cout << equalsLine << std::endl
              << "4. Mod firstMod=" << firstMod << " = " << std::log2((double)firstMod) << std::endl
              << "Mod 1st part" << std::endl;
  // The mock sine wins if both mock flags are set. Either mock replaces the homomorphic reduction
  // with decryption, plain arithmetic and fresh encryption.
  if (config.useMockSin)
    modByMockSin(c);
  else if (config.useMockMod)
    modByMockMod(c);
  else
    utils->modInPlaceForBootstrap(c, (double)firstMod, verbose());
  if (verbose()) {
    std::cout << equalsLine << std::endl;
    // The reduction leaves small inputs multiplied by about 2*pi*R, so the display factor divides
    // that out as well.
    getPrintOptions().factor = utils->baseScale / (2 * M_PI * utils->R * utils->encFactor);
    c.debugPrint("post mod", PrintUtils::lowerVerbosity(config.verbose), std::cout);
    if (config.verbose == VERBOSITY_REGULAR)
      std::cout << std::endl;
  }
}

// Reduces the two halves separately, since each holds its own multiples of the first prime. The
// mock settings are not consulted on this path.
void SealBootstrapEvaluator::modComplex(CTile& a, CTile& b) const
{
  if (verbose())
    std::cout << equalsLine << std::endl
              << "4. Mod firstMod=" << firstMod << std::endl
              << "Mod 1st part" << std::endl;
  utils->modInPlaceForBootstrap(a, (double)firstMod, verbose());
  if (config.supportComplexData) {
    if (verbose())
      std::cout << "Mod 2nd part" << std::endl;
    utils->modInPlaceForBootstrap(b, (double)firstMod, verbose());
  }
  if (verbose()) {
    std::cout << equalsLine << std::endl;
    a.debugPrint("post mod", PrintUtils::lowerVerbosity(config.verbose), std::cout);
  }
}

void SealBootstrapEvaluator::slot2coef(CTile& c) const
{
  if (verbose())
    std::cout << equalsLine << std::endl << "5. Slot2Coef" << std::endl;
  // The empty tile fills the place where the complex path passes its second half.
  c = utils->slot2coef(c, CTile(he));
  if (verbose())
    c.debugPrint("final", config.verbose, std::cout);
}

// Merges both halves into `a`. A result at index 7 with a target of 6 is lowered to 6, while one
// already at or below the target is left alone.
void SealBootstrapEvaluator::slot2coefComplex(CTile& a, CTile& b) const
{
  if (verbose())
    std::cout << equalsLine << std::endl << "5. Slot2Coef" << std::endl;
  a = utils->slot2coef(a, b);
  // The plan counts a level for the FFT layers that the complex path does not use:
  // lower the result to the target so that every path ends where the context says.
  if (a.getChainIndex() > utils->targetChainIndex)
    a.setChainIndex(utils->targetChainIndex);
}

// Computes 2*sin(pi*R*x) on the real parts and keeps the imaginary ones. The sine has period 2 in
// R*x, which removes whole periods: R*x = 2.1 gives about 0.618, the same as 0.1.
void SealBootstrapEvaluator::modByMockSin(CTile& c) const
{
  std::vector<std::complex<double>> v = encoder.decryptDecodeComplex(c);
  for (int i = 0; i < numSlots; ++i)
    v[i] = std::complex<double>(2 * std::sin(3.141592653589793 * utils->R * v[i].real()), v[i].imag());
  // Encrypts at the decoding chain index, the level from which slot2coef continues.
  encoder.encodeEncrypt(c, v, utils->decodingChainIndex);
}

// The exact counterpart of the mock sine: it subtracts whole periods of 2 and multiplies by 2*pi,
// the slope of that sine at zero. For R*x = 2.1 it gives about 0.628 where the sine gives 0.618.
void SealBootstrapEvaluator::modByMockMod(CTile& c) const
{
  std::vector<std::complex<double>> v = encoder.decryptDecodeComplex(c);
  for (int i = 0; i < numSlots; ++i) {
    double y = MathUtils::mod(utils->R * v[i].real(), 2.0);
    // Centres the remainder in [-1, 1]: 1.75 becomes -0.25, so a value just below a period counts
    // as a small negative one.
    if (y > 1)
      y -= 2;
    if (y < -1)
      y += 2;
    v[i] = std::complex<double>(y * 6.283185307179586, v[i].imag());
  }
  encoder.encodeEncrypt(c, v, utils->decodingChainIndex);
}

} // namespace norvanta
