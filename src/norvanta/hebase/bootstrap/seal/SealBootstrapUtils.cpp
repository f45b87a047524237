#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/hebase/bootstrap/seal/Chebyshev.h"
#include "norvanta/hebase/bootstrap/seal/FFTUtils.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

const std::string equalsLine(53, '=');

// The checks of the constructor, on copies, before any member is written.
BootstrapConfig resolvedConfig(const BootstrapConfig& config)
{
  BootstrapConfig c = config;
  if (c.targetChainIndex == -1)
    c.targetChainIndex = SealBootstrapUtils::defaultTargetChainIndex;
  // Complex data takes the coefficient-to-slot matrix; no FFT layers are built for it.
  if (c.supportComplexData)
    c.useCoef2SlotFft = false;
  return c;
}

} // namespace

SealBootstrapUtils::SealBootstrapUtils(const HeContext& he) : SealBootstrapUtils(he, BootstrapConfig(), 0) {}

SealBootstrapUtils::SealBootstrapUtils(const HeContext& he, const BootstrapConfig& cfg,
                                       unsigned long firstPrime)
    : he(he), config(resolvedConfig(cfg))
{
  // The FFT slot-to-coefficient layers read their input in the bit-reversed order
  // that only the FFT coefficient-to-slot layers produce; after the matrix form they
  // would scramble real data.
  if (!config.supportComplexData && config.useSlot2CoefFft && !config.useCoef2SlotFft)
    throw std::invalid_argument("useSlot2CoefFft needs useCoef2SlotFft for real data: the FFT "
                                "slot-to-coefficient layers expect the bit-reversed order of the "
                                "FFT coefficient-to-slot layers");
  chebyshev = std::make_shared<Chebyshev>(13, 50);
  const int n = he.slotCount();
  if (n < 4 || (n & (n - 1)) != 0)
    throw std::invalid_argument("Bootstrapping needs a power-of-two slot count of at least 4, got " +
                                std::to_string(n));
  numSlots = n;
  M = 4 * n;
  N = 2 * n;
  R = computeR(n);
  if (config.targetChainIndex < 0)
    throw std::invalid_argument("Bootstrapping target chain index must be -1 or non-negative, got " +
                                std::to_string(config.targetChainIndex));
  cost = getExpectedBSCost(config, n);
  targetChainIndex = config.targetChainIndex;
  encodingChainIndex = targetChainIndex + cost;
  if (he.getTopChainIndex() < encodingChainIndex)
    throw std::runtime_error("Can't bootstrap. Need chain with at least " +
                             std::to_string(encodingChainIndex) +
                             " primes, but max chain depth was set to " +
                             std::to_string(he.getTopChainIndex()));
  decodingChainIndex = targetChainIndex + 1 + (config.useSlot2CoefFft ? 1 : 0);

  if (firstPrime == 0) {
    std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
    if (!chain || chain->empty())
      throw std::invalid_argument("q0 is 0 and the context has no modulus chain to take it from");
    firstPrime = (unsigned long)chain->front();
  }
  q0 = firstPrime;
  // In double: R q0 passes 2^64 for a first prime above 2^57.8 (SEAL allows 60 bits).
  r1 = 2.0 / ((double)R * (double)q0);
  baseScale = isSimulation() ? he.getDefaultScale() : he.getAccurateScale(0);
  encFactor = baseScale * r1;
  r2 = (double)q0 / 12.566370614359172;
  decFactor = r2 / baseScale;
  if (!config.useScaleCorrectionFactors) {
    encFactor = 1.0;
    decFactor = 1.0;
  }
  cosCoefs = chebyshev->getCcos(config.nT);
  sinCoefs = chebyshev->getCsin(config.nT);
  setRootsOfUnity();
  encodingMatrixFactor = std::complex<double>(1.0 / N, 0);
  if (config.useSlot2CoefFft || config.useCoef2SlotFft)
    fftUtils = std::make_shared<FFTUtils>(*this);
  if (config.verbose > VERBOSITY_NONE) {
    std::cout << "R    = " << R << std::endl;
    std::cout << "cost = " << cost << std::endl;
    std::cout << "EncodingChainIndex=" << encodingChainIndex << std::endl;
    std::cout << "DecodingChainIndex=" << decodingChainIndex << std::endl;
  }
  createRotationDependencyMap();
  setEncodingMatrices();
}

SealBootstrapUtils::~SealBootstrapUtils() = default;

int SealBootstrapUtils::computeR(int) { return 72; }

int SealBootstrapUtils::getExpectedBSCost(const BootstrapConfig& config, int numSlots)
{
  int cost = (int)std::ceil(std::log2((double)computeR(numSlots))) + 7;
  if (config.useCoef2SlotFft)
    ++cost;
  if (config.useSlot2CoefFft)
    ++cost;
  // The plan holds 4 chain indexes for the Chebyshev step; longer series need more.
  if (config.nT >= 2)
    cost += std::max(0, chebyshevEvaluationDepth(config.nT) - 4);
  return cost;
}

int SealBootstrapUtils::getDefaultExpectedBSCost() { return getExpectedBSCost(BootstrapConfig(), -1); }

double SealBootstrapUtils::getExpectedPrecisionBits(const BootstrapConfig& config, int numSlots,
                                                    int fractionalBits, int integerBits)
{
  if (config.nT < 13 || config.nT > 50)
    throw std::invalid_argument("The sine series of the reduction has 13 to 50 terms, got nT = " +
                                std::to_string(config.nT));
  if (numSlots < 1)
    throw std::invalid_argument("The slot count must be positive, got " + std::to_string(numSlots));
  // Measured with bench/bench_bootstrap_precision (reals in [-1, 1], N = 2 numSlots,
  // security level 0, depth 22, the largest error of two bootstraps, in bits), the
  // chain indexes of the bootstrap at a 55-bit scale:
  //   slots  frac int nT   bits
  //   2048    40   8  20   22.7   the noise alone: 55 - 8 - 24.3
  //   2048    40  12  20   19.7   the noise alone (estimate 18.7)
  //   2048    40   4  14   12.2   the 14-term series alone (11.9)
  //   2048    40   8  14    8.4   (7.9)
  //   2048    40   8  16   14.7   the 16-term series alone (14.4)
  //   2048    40  10  16   12.6   (12.4)
  //   2048    40  12  16   10.7   (10.4)
  //   2048    40  14  16    8.9   (8.4)
  //   2048    45   8  16   14.8   (14.4)
  //   2048    50   8  16   14.9   (14.4)
  //   1024    40   8  16   15.0   (15.2)
  //   1024    40  12  16   11.6   (11.2)
  //   4096    40   8  16   14.0   (13.6)
  //   4096    40  12  16   10.0   (9.6)
  //  16384    40   8  16   13.2   depth 18 (12.0)
  // The larger of the two errors decides. Each grows with q0 / scale = 2^integerBits
  // and with the slot count, by about 0.8 bits per doubling (the N coefficients'
  // errors add up in every slot); the series' error follows its own error on [-1, 1],
  // the noise the scale of the bootstrap's chain indexes.
  const double noiseLoss = 24.3;
  const double seriesBitsAt14 = 15.9;
  const double slotLoss = 0.8 * std::log2(numSlots / 2048.0);
  const double noise = fractionalBits - integerBits - noiseLoss - slotLoss;
  const double series = seriesBitsAt14 +
                        std::log2(sineCosineSeriesError(14) / sineCosineSeriesError(config.nT)) -
                        integerBits - slotLoss;
  return std::min(noise, series);
}

int SealBootstrapUtils::powMod(int base, int exponent, int modulus)
{
  if (modulus == 0)
    throw std::invalid_argument("powMod: modulus is 0");
  int64_t a = (int64_t)base % modulus;
  if (a == 0)
    return 0;
  if (exponent <= 0)
    return 1;
  int64_t result = 1;
  int64_t e = exponent;
  while (e > 0) {
    if (e & 1)
      result = (result * a) % modulus;
    a = (a * a) % modulus;
    e >>= 1;
  }
  return (int)result;
}

double SealBootstrapUtils::polyEvalPlainHorner(std::vector<double> coefs, double x)
{
  if (coefs.empty())
    throw std::invalid_argument("polyEvalPlainHorner needs at least one coefficient");
  double r = coefs.back();
  for (int i = (int)coefs.size() - 2; i >= 0; --i)
    r = r * x + coefs[i];
  return r;
}

std::complex<double> SealBootstrapUtils::zeta(int k, int e) const
{
  int64_t c = powMod(slotGenerator, k, M);
  int64_t idx = (c * (int64_t)e) % M;
  if (idx < 0)
    idx += M;
  return rootsOfUnity[idx];
}

void SealBootstrapUtils::setRootsOfUnity()
{
  std::cout << std::setprecision(16);
  rootsOfUnity.resize(M);
  for (int k = 0; k < M; ++k)
    rootsOfUnity[k] = std::exp(std::complex<double>(0, 6.283185307179586 * k / M));
}

void SealBootstrapUtils::createRotationDependencyMap()
{
  NorvantaTimer::ScopedPush section("createRotationDependencyMap");
  if (!rotationParent.empty())
    return;
  const int n = numSlots;
  rotationParent.assign(n, -1);
  rotationStep.assign(n, -1);
  rotationLevel.assign(n, -1);
  rotationParent[0] = rotationStep[0] = rotationLevel[0] = 0;
  int A = 1;
  int L = 0;
  auto tryAttach = [&](int s, int t, int step) {
    if (rotationParent[t] == -1) {
      rotationParent[t] = s;
      rotationStep[t] = step;
      rotationLevel[t] = L + 1;
      ++A;
    } else if (std::abs(rotationStep[t]) > std::abs(step) && rotationLevel[t] == L + 1) {
      rotationParent[t] = s;
      rotationStep[t] = step;
    }
  };
  while (A < n) {
    for (int s = 0; std::max(s, A) < n; ++s) {
      if (rotationLevel[s] != L)
        continue;
      for (int k = 1; std::max(k, A) < n; k *= 2) {
        tryAttach(s, (s + k) % n, k);
        tryAttach(s, ((s - k) % n + n) % n, -k);
      }
    }
    if (A < n)
      ++L;
  }
  int maxLevel = 0;
  for (int l : rotationLevel)
    maxLevel = std::max(maxLevel, l);
  rotationsByLevel.assign(maxLevel + 1, {});
  for (int r = 0; r < n; ++r)
    rotationsByLevel[rotationLevel[r]].push_back(r);
}

bool SealBootstrapUtils::isSimulation() const
{
  return he.getTraits().isMockup() || he.getTraits().isDebugEmpty();
}

double SealBootstrapUtils::getRequiredScaleOfMultipliedPTile(double scale, int ci, double) const
{
  if (isSimulation())
    return he.getDefaultScale();
  std::shared_ptr<std::vector<uint64_t>> q = he.getModulusChain();
  return he.getAccurateScale(ci - 2) / scale * (double)q->at(ci - 1) * (double)q->at(ci);
}

void SealBootstrapUtils::printSignature(std::ostream& out) const
{
  std::cout << equalsLine << std::endl;
  he.debugPrint("", VERBOSITY_REGULAR, out);
  out << "BS config: " << std::endl;
  std::cout << "R=" << R << std::endl;
  std::cout << "nT=" << config.nT << std::endl;
  std::cout << equalsLine << std::endl;
}

PTile SealBootstrapUtils::encode(long value, int chainIndex, double scale) const
{
  Encoder enc(he);
  enc.setDefaultScale(scale);
  PTile p(he);
  enc.encode(p, value, chainIndex);
  return p;
}

PTile SealBootstrapUtils::encode(int value, int chainIndex, double scale) const
{
  Encoder enc(he);
  enc.setDefaultScale(scale);
  PTile p(he);
  enc.encode(p, value, chainIndex);
  return p;
}

PTile SealBootstrapUtils::encode(double value, int chainIndex, double scale) const
{
  Encoder enc(he);
  enc.setDefaultScale(scale);
  PTile p(he);
  enc.encode(p, value, chainIndex);
  return p;
}

int SealBootstrapUtils::imaginaryUnitSign(int slot) const
{
  // X^(N/2) takes the value i^(g^slot) in the slot, g^slot being odd.
  return powMod(slotGenerator, slot, 4) == 1 ? 1 : -1;
}

PTile SealBootstrapUtils::getScale1Encoding(std::complex<double> value, int chainIndex) const
{
  // The imaginary part rides on X^(N/2), the only monomial whose slot values are
  // imaginary units, so that the encoding at scale 1 is exact: a constant i is not a
  // polynomial of small integers when the slots follow the powers of 3.
  Encoder enc(he);
  enc.setDefaultScale(1.0);
  PTile p(he);
  std::vector<std::complex<double>> v(he.slotCount());
  for (int k = 0; k < (int)v.size(); ++k)
    v[k] = std::complex<double>(value.real(), value.imag() * imaginaryUnitSign(k));
  enc.encode(p, v, chainIndex);
  return p;
}

} // namespace norvanta
