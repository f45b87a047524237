// The encoded transforms of SealBootstrapUtils: building, caching and applying the
// coefficient-to-slot and slot-to-coefficient maps.
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/Blake2b.h"
#include "norvanta/base/Directories.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/hebase/bootstrap/seal/BootstrapMatrices.h"
#include "norvanta/hebase/bootstrap/seal/FFTUtils.h"
#include "norvanta/base/CacheFiles.h"
#include "norvanta/hebase/bootstrap/seal/impl/RotationPool.h"
#include "norvanta/base/Warnings.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <omp.h>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace norvanta {

namespace {

// A cache file changed since it was written is refused, said on standard error, and
// built again (and written again when the configuration stores).
bool loadUnlessChanged(const std::function<bool()>& load)
{
  try {
    return load();
  } catch (const CacheFileMismatch& e) {
    std::cerr << e.what() << "; building it again" << std::endl;
    return false;
  }
}

// A relative scale difference below this is rounding, not a misplaced rescale.
constexpr double scaleWarnEpsilon = 1e-12;

std::string factorPart(double factor)
{
  return "_F" + std::to_string((int)(std::log(factor) * -1000));
}

int bitCount(uint64_t v)
{
  int b = 0;
  while (v) {
    ++b;
    v >>= 1;
  }
  return b;
}

// The signature text of a context that reports none (a loaded context), computed
// from its parameters as a freshly initialised context writes it: ring degree, bits
// of q1 (the scale), bits of q0 beyond them, chain length and security.
std::string signatureFromParameters(const HeContext& he)
{
  std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
  const int q0 = chain && !chain->empty() ? bitCount(chain->at(0)) : 0;
  const int q1 = chain && chain->size() > 1 ? bitCount(chain->at(1)) : 0;
  std::ostringstream s;
  s << "context_" << he.getLibraryName() << "_KEY_DEG" << 2 * he.slotCount() << "_MID" << q1
    << "_EXT" << (q0 - q1) << "_D" << he.getTopChainIndex()
    << (he.getSecurityLevel() != 0 ? "_SEC" : "_INSEC");
  return s.str();
}

// Once a layer's plaintexts are made its coefficients serve nothing more: a quarter
// of a gigabyte at 2^14 slots.
void releaseCoefficients(std::vector<FFTLayer>& layers)
{
  for (FFTLayer& l : layers)
    std::map<int, std::vector<std::complex<double>>>().swap(l.coefsPerRot);
}

} // namespace

bool SealBootstrapUtils::usesFiles() const
{
  // A dry run holds no values: there is nothing worth caching.
  return !he.getTraits().isDebugEmpty() && (config.loadEncMatrices || config.storeEncMatrices);
}

std::string SealBootstrapUtils::getCacheSubDir(bool create) const
{
  std::string base = getCacheDir(false);
  std::string sig = he.getSignature();
  if (sig.empty())
    sig = signatureFromParameters(he);
  // Two chains of one signature may hold other primes (a bootstrappable chain's
  // larger primes start above the bootstrap's target): the primes name the folder too.
  std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
  if (chain && !chain->empty()) {
    Blake2b digest;
    digest.update(chain->data(), chain->size() * sizeof(uint64_t));
    const std::string d = digest.finish();
    char hex[17];
    for (int i = 0; i < 8; ++i)
      std::snprintf(hex + 2 * i, 3, "%02x", (unsigned char)d[i]);
    sig += std::string("_Q") + hex;
  }
  std::string dir = base + "/" + sanitizeDirName(sig);
  if (create) {
    createOwnerOnlyDirs(base);
    // The directory of the plaintexts must be our own, never a planted link.
    createOwnerOnlyDir(dir);
  }
  return dir;
}

std::string SealBootstrapUtils::getEncMatrixFileName() const
{
  return getCacheSubDir(false) + "/ENC_CI" + std::to_string(encodingChainIndex) +
         factorPart(encFactor) + ".bin";
}

std::string SealBootstrapUtils::getDecMatrixFileName() const
{
  return getCacheSubDir(false) + (config.useCoef2SlotFft ? "/DEC_FFT_CI" : "/DEC_CI") +
         std::to_string(decodingChainIndex) + ".bin";
}

std::string SealBootstrapUtils::getEncFftFileName() const
{
  return getCacheSubDir(false) + "/ENC_FFT_CI" + std::to_string(encodingChainIndex) +
         factorPart(encFactor) + ".bin";
}

std::string SealBootstrapUtils::getDecFftFileName() const
{
  return getCacheSubDir(false) + "/DEC_FFT_CI" + std::to_string(decodingChainIndex) +
         factorPart(decFactor) + ".bin";
}

std::string SealBootstrapUtils::getDecFftMirrorFileName() const
{
  return getCacheSubDir(false) + "/DEC_FFT_CI_MIRROR" + std::to_string(decodingChainIndex) +
         factorPart(decFactor) + ".bin";
}

std::shared_ptr<std::vector<PTile>> SealBootstrapUtils::loadMatrixFile(const std::string& path) const
{
  auto m = std::make_shared<std::vector<PTile>>();
  m->reserve(numSlots);
  readFile(path, [&](std::istream& in) {
    for (int i = 0; i < numSlots; ++i) {
      PTile p(he);
      p.load(in);
      m->push_back(std::move(p));
    }
  });
  return m;
}

void SealBootstrapUtils::storeMatrixFile(const std::string& path, const std::vector<PTile>& m) const
{
  writeFileAtomically(path, [&](std::ostream& out) {
    for (const PTile& p : m)
      p.save(out);
  });
}

void SealBootstrapUtils::setEncodingMatrices()
{
  const bool verbose = config.verbose > VERBOSITY_NONE;
  if (verbose)
    std::cout << "setEncodingMatrices" << std::endl;
  if (!config.supportComplexData) {
    setEncodingRealsMatrices();
    return;
  }
  if (encodingMatrix)
    return;
  NorvantaTimer::ScopedPush section("setEncodingMatrices");
  EncodingMatrix enc(*this);
  enc.crop(0, 0, numSlots - 1, numSlots - 1);
  enc.diagonalMode = true;
  DecodingMatrix left(*this);
  left.crop(0, 0, numSlots - 1, numSlots - 1);
  left.diagonalMode = true;
  DecodingMatrix right(*this);
  right.crop(0, numSlots, numSlots - 1, 2 * numSlots - 1);
  right.diagonalMode = true;
  double scale =
      getRequiredScaleOfMultipliedPTile(baseScale, encodingChainIndex, encodingChainIndex - 2);
  if (verbose) {
    std::cout << "EncodingFactor=" << encFactor << std::endl;
    std::cout << "EncodingScale =" << scale << std::endl;
    std::cout << "DecodingFactor=" << decFactor << std::endl;
  }
  std::shared_ptr<std::vector<PTile>> e, l, r;
  OmpExceptionCatcher catcher;
#pragma omp parallel sections
  {
#pragma omp section
    catcher.run([&] { e = getEncodedVectorsFromFunctionalMatrix(enc, encodingChainIndex, encFactor, scale); });
#pragma omp section
    catcher.run([&] { l = getEncodedVectorsFromFunctionalMatrix(left, decodingChainIndex, decFactor, -1); });
#pragma omp section
    catcher.run([&] { r = getEncodedVectorsFromFunctionalMatrix(right, decodingChainIndex, decFactor, -1); });
  }
  catcher.rethrow();
  encodingMatrix = e;
  decodingMatrixLeft = l;
  decodingMatrixRight = r;
}

void SealBootstrapUtils::setEncodingRealsMatrices()
{
  if (config.useSlot2CoefFft ? (fftUtils && !fftUtils->slot2coefLayers.empty())
                             : (bool)decodingRealsMatrix)
    return;
  NorvantaTimer::ScopedPush section("setEncodingRealsMatrices");
  const bool verbose = config.verbose > VERBOSITY_NONE;
  const int n = numSlots;
  EncodingMatrix enc(*this);
  enc.crop(0, 0, n - 1, n - 1);
  enc.diagonalMode = true;
  DecodingRealsMatrix dec(*this);
  dec.crop(0, 0, n - 1, n - 1);
  dec.diagonalMode = true;
  dec.bitReversedColumns = config.useCoef2SlotFft;
  if (verbose) {
    std::cout << "EncodingFactor=" << encFactor << std::endl;
    std::cout << "DecodingFactor=" << decFactor << std::endl;
  }
  const bool files = usesFiles();
  if (files)
    getCacheSubDir(true);
  const bool load = files && config.loadEncMatrices;
  const bool store = files && config.storeEncMatrices;

  // One part after the other, each with every thread: run side by side, the parts
  // left their own parallel loops a single thread each.
  OmpExceptionCatcher catcher;
  {
    catcher.run([&] {
      if (!config.useCoef2SlotFft)
        return;
      std::vector<FFTLayer>& layers = fftUtils->coef2slotLayers;
      std::string name = files ? getEncFftFileName() : "";
      if (!(load && loadUnlessChanged(
                        [&] { return fftUtils->loadEncodedLayersFromFile(layers, name); }))) {
        if (verbose)
          std::cout << "computing encoding FFT layers" << std::endl << "calculating layers" << std::endl;
        fftUtils->calculateLayersCoef2Slot(layers, encFactor);
        if (verbose)
          std::cout << "joining layers" << std::endl;
        fftUtils->joinLayers(layers);
        if (verbose)
          std::cout << "encoding coef2slot layers at " << encodingChainIndex << std::endl;
        fftUtils->encodeLayers(layers, encodingChainIndex, true);
        if (store)
          fftUtils->storeEncodedLayersToFile(layers, name);
      }
      fftUtils->createRotationDependencyMaps(layers);
      releaseCoefficients(layers);
    });
    catcher.run([&] {
      if (!config.useSlot2CoefFft)
        return;
      struct Map
      {
        std::vector<FFTLayer>* layers;
        std::string name;
        bool mirror;
      };
      Map maps[2] = {{&fftUtils->slot2coefLayers, files ? getDecFftFileName() : "", false},
                     {&fftUtils->slot2coefMirrorLayers, files ? getDecFftMirrorFileName() : "", true}};
      for (Map& m : maps) {
        if (!(load && loadUnlessChanged([&] {
                return fftUtils->loadEncodedLayersFromFile(*m.layers, m.name);
              }))) {
          if (verbose)
            std::cout << (m.mirror ? "computing decoding FFT slot2coef mirror layers"
                                   : "computing decoding FFT slot2coef layers")
                      << std::endl
                      << "calculating layers" << std::endl;
          if (m.mirror)
            fftUtils->calculateLayersSlot2CoefMirror(*m.layers, decFactor);
          else
            fftUtils->calculateLayersSlot2Coef(*m.layers, decFactor);
          if (verbose)
            std::cout << "joining layers" << std::endl;
          fftUtils->joinLayers(*m.layers);
          if (verbose)
            std::cout << (m.mirror ? "encoding slot2coefMirror layers at "
                                   : "encoding slot2coef layers at ")
                      << decodingChainIndex << std::endl;
          fftUtils->encodeLayers(*m.layers, decodingChainIndex, false);
          if (store)
            fftUtils->storeEncodedLayersToFile(*m.layers, m.name);
        }
        fftUtils->createRotationDependencyMaps(*m.layers);
        releaseCoefficients(*m.layers);
      }
    });
    catcher.run([&] {
      if (config.useCoef2SlotFft)
        return;
      std::string name = files ? getEncMatrixFileName() : "";
      if (load && FileUtils::fileExists(name) && loadUnlessChanged([&] {
            if (verbose)
              std::cout << "loading encoding matrix from " << name << std::endl;
            encodingMatrix = loadMatrixFile(name);
            return true;
          }))
        return;
      double scale =
          getRequiredScaleOfMultipliedPTile(baseScale, encodingChainIndex, encodingChainIndex - 2);
      if (verbose)
        std::cout << "EncodingScale =" << scale << std::endl
                  << "computing encoding matrix" << std::endl;
      encodingMatrix = getEncodedVectorsFromFunctionalMatrix(enc, encodingChainIndex, encFactor, scale);
      if (store) {
        if (verbose)
          std::cout << "storing encoding matrix in " << name << std::endl;
        storeMatrixFile(name, *encodingMatrix);
        if (verbose)
          std::cout << "encoding matrix stored" << std::endl;
      }
    });
    catcher.run([&] {
      if (config.useSlot2CoefFft)
        return;
      std::string name = files ? getDecMatrixFileName() : "";
      std::shared_ptr<std::vector<PTile>> loaded;
      if (load && FileUtils::fileExists(name) && loadUnlessChanged([&] {
            if (verbose)
              std::cout << "loading decoding matrix from " << name << std::endl;
            loaded = loadMatrixFile(name);
            return true;
          })) {
        // The file name carries no factor: a file written with the other setting
        // of useScaleCorrectionFactors holds diagonals of another scale. Compare
        // the first diagonal with its computed values and recompute on a mismatch.
        Encoder encoder(he);
        std::vector<std::complex<double>> got = encoder.decodeComplex(loaded->at(0));
        double maxAbs = 0, maxDiff = 0;
        for (int j = 0; j < n && j < (int)got.size(); ++j) {
          std::complex<double> want = dec.get(0, j) * decFactor;
          maxAbs = std::max(maxAbs, std::abs(want));
          maxDiff = std::max(maxDiff, std::abs(got[j] - want));
        }
        if (maxDiff <= 1e-6 * std::max(1.0, maxAbs)) {
          decodingRealsMatrix = loaded;
          return;
        }
      }
      std::cout << "computing decoding matrix" << std::endl;
      decodingRealsMatrix = getEncodedVectorsFromFunctionalMatrix(dec, decodingChainIndex, decFactor, -1);
      if (store) {
        if (verbose)
          std::cout << "storing decoding matrix in " << name << std::endl;
        storeMatrixFile(name, *decodingRealsMatrix);
        if (verbose)
          std::cout << "decoding matrix stored" << std::endl;
      }
    });
  }
  catcher.rethrow();
}

std::shared_ptr<std::vector<PTile>>
SealBootstrapUtils::getEncodedVectorsFromFunctionalMatrix(FunctionalMatrix& matrix, int ci,
                                                          double factor, double scale) const
{
  NorvantaTimer::ScopedPush section("getEncodedVectorsFromFunctionalMatrix");
  const int n = numSlots;
  const int rows = matrix.getToRow() - matrix.getFromRow() + 1;
  const int width = matrix.getToCol() - matrix.getFromCol() + 1;
  if (width > n)
    warn(WarningKind::PRECISION, "SealBootstrapTransforms",
         "Functional matrix is wider than number of slots. Ignoring finals matrix row entries.");
  auto result = std::make_shared<std::vector<PTile>>(rows, PTile(he));
  OmpExceptionCatcher catcher;
#pragma omp parallel
  {
    // One encoder per thread: encoders are cheap and need not be shared.
    Encoder enc(he);
    if (scale != -1)
      enc.setDefaultScale(scale);
#pragma omp for schedule(static)
    for (int i = 0; i < rows; ++i)
      catcher.run([&] {
        std::vector<std::complex<double>> v(n);
        for (int j = 0; j < n && j < width; ++j) {
          v[j] = matrix.get(i, j);
          if (factor != 1)
            v[j] *= factor;
        }
        enc.encode((*result)[i], v, ci);
      });
  }
  catcher.rethrow();
  return result;
}

void SealBootstrapUtils::getAllRotationsOf(const CTile& c, std::vector<CTile>& rotations) const
{
  NorvantaTimer::ScopedPush section("getAllRotationsOf");
  const int n = numSlots;
  if ((int)rotations.size() != n)
    throw std::invalid_argument("getAllRotationsOf needs " + std::to_string(n) +
                                " tiles, got " + std::to_string(rotations.size()));
  const bool verbose = config.verbose > VERBOSITY_NONE;
  if (verbose)
    std::cout << "getAllRotationsOf:" << std::endl
              << "max number of threads = " << omp_get_max_threads() << std::endl;
  std::vector<std::vector<int>> kids(n);
  for (int i = 1; i < n; ++i)
    kids[rotationParent[i]].push_back(i);
  auto compute = [&](int b) {
    int parent = rotationParent[b];
    CTile t = parent != 0 ? rotations[parent] : c;
    t.rotate(parent != 0 ? rotationStep[b] : b);
    rotations[b] = std::move(t);
  };
  auto children = [&](int b, std::vector<int>& out) { out = kids[b]; };
  bootstrap_impl::runRotationPool(n, 0, compute, children, verbose);
  if (verbose)
    std::cout << std::endl << "done creating rotations" << std::endl;
}

CTile SealBootstrapUtils::getMulCipherWithDiagonalizedMatrix(const CTile& c,
                                                             const std::vector<PTile>& diagonals) const
{
  NorvantaTimer::ScopedPush section("getMulCipherWithDiagonalizedMatrix");
  return diagonalProduct(c, diagonals, false).first;
}

std::pair<CTile, CTile> SealBootstrapUtils::diagonalProduct(const CTile& c,
                                                            const std::vector<PTile>& diagonals,
                                                            bool splitBySign) const
{
  const int m = (int)diagonals.size();
  if (m < 1 || m > numSlots)
    throw std::invalid_argument("A diagonal list needs 1 to " + std::to_string(numSlots) +
                                " diagonals, got " + std::to_string(m));
  if (c.getContextId() != he.getContextId())
    throw std::invalid_argument("The ciphertext belongs to another context than the bootstrap set-up");
  for (const PTile& p : diagonals)
    if (p.getContextId() != he.getContextId())
      throw std::invalid_argument("A diagonal belongs to another context than the bootstrap set-up");
  const bool verbose = config.verbose > VERBOSITY_NONE;
  const int ci = c.getChainIndex();
  if (verbose)
    std::cout << "chainIndex = " << ci << std::endl;
  if (diagonals[0].getChainIndex() != ci) {
    std::cout << "Expecting chain-index = " << diagonals[0].getChainIndex() << " and got " << ci
              << "." << std::endl
              << "May need to fix default enc/decodingChainIndex indices in setEncodingMatrices()."
              << std::endl;
    throw std::runtime_error("Unexpected chain-index");
  }
  std::vector<CTile> rotations(numSlots, CTile(he));
  getAllRotationsOf(c, rotations);
  // At most 32 partial sums; a remainder of m / 32 goes one each to the first jobs.
  const int jobs = m > 32 ? 32 : 1;
  const int base = m / jobs;
  const int extra = m % jobs;
  if (verbose)
    std::cout << m << ": jobs=" << jobs << ", jobSize=" << base << " : " << std::endl;
  // Group 1 collects the diagonals k with imaginaryUnitSign(k) = -1 when split.
  std::vector<CTile> partial(2 * jobs, CTile(he));
  std::vector<char> used(2 * jobs, 0);
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int j = 0; j < jobs; ++j)
    catcher.run([&] {
      int from = j * base + std::min(j, extra);
      int size = base + (j < extra ? 1 : 0);
      for (int i = 0; i < size; ++i) {
        const int k = from + i;
        const int g = splitBySign && imaginaryUnitSign(k) < 0 ? 1 : 0;
        CTile t = rotations[k];
        t.multiplyPlainRaw(diagonals[k]);
        if (!used[2 * j + g])
          partial[2 * j + g] = std::move(t);
        else
          partial[2 * j + g].add(t);
        used[2 * j + g] = 1;
      }
    });
  catcher.rethrow();
  std::pair<CTile, CTile> result{CTile(he), CTile(he)};
  bool have[2] = {false, false};
  for (int j = 0; j < 2 * jobs; ++j) {
    if (!used[j])
      continue;
    CTile& r = j % 2 == 0 ? result.first : result.second;
    if (!have[j % 2])
      r = partial[j];
    else
      r.add(partial[j]);
    have[j % 2] = true;
  }
  return result;
}

CTile SealBootstrapUtils::getMulCipherWithDiagonalizedDecodingMatrix(
    const CTile& c, const std::vector<PTile>& diagonals) const
{
  NorvantaTimer::ScopedPush section("getMulCipherWithDiagonalizedDecodingMatrix");
  return getMulCipherWithDiagonalizedMatrix(c, diagonals);
}

std::pair<CTile, CTile>
SealBootstrapUtils::getMulCipherWithDiagonalizedEncodingMatrix(const CTile& c,
                                                               const std::vector<PTile>& diagonals) const
{
  NorvantaTimer::ScopedPush section("getMulCipherWithDiagonalizedEncodingMatrix");
  if (!config.supportComplexData) {
    CTile y = getMulCipherWithDiagonalizedMatrix(c, diagonals);
    CTile yc = y.getConjugate();
    y.add(yc);
    y.rescaleRaw();
    y.rescaleRaw();
    alignWithAccurateScale(y);
    return {y, CTile(he)};
  }
  // The upper coefficients t_{r+n} are 2 Re(E (-i s . v)) with E the encoding matrix
  // and s the signs of X^(N/2) = i s. Since rot(X^(N/2) v, k) = s_k X^(N/2) rot(v, k),
  // that is 2 Re(-X^(N/2) (P - Q)) with P and Q the sums over the diagonals k with
  // s_k = 1 and s_k = -1: one set of rotations serves both halves. With the slots
  // in powers of 5, Q is empty and this is 2 Im(E v).
  auto [P, Q] = diagonalProduct(c, diagonals, true);
  CTile y = P;
  CTile z = P;
  if (!Q.isEmpty()) {
    y.add(Q);
    z.sub(Q);
  }
  CTile yc = y.getConjugate();
  PTile p = getScale1Encoding(std::complex<double>(0, -1), -1);
  p.setChainIndex(z.getChainIndex());
  z.multiplyPlainRaw(p);
  CTile zc = z.getConjugate();
  y.add(yc);
  z.add(zc);
  y.rescaleRaw();
  y.rescaleRaw();
  z.rescaleRaw();
  z.rescaleRaw();
  alignWithAccurateScale(y);
  alignWithAccurateScale(z);
  return {y, z};
}

void SealBootstrapUtils::alignWithAccurateScale(CTile& c) const
{
  if (isSimulation())
    return;
  // The plaintext scale aimed the two rescales at the accurate scale; the products
  // and divisions in double leave it a few units in the last place away, too far for
  // the chain-index changes of the reduction to recognise it.
  const double a = he.getAccurateScale(c.getChainIndex());
  if (std::abs(c.getScale() - a) <= 1e-12 * a)
    c.setScale(a);
}

std::pair<CTile, CTile> SealBootstrapUtils::coef2slot(const CTile& c) const
{
  NorvantaTimer::ScopedPush section("coef2slot");
  if (config.useCoef2SlotFft)
    return coef2slotFFT(c);
  return getMulCipherWithDiagonalizedEncodingMatrix(c, *encodingMatrix);
}

CTile SealBootstrapUtils::slot2coef(const CTile& a, const CTile& b) const
{
  NorvantaTimer::ScopedPush section("slot2coef");
  if (config.supportComplexData) {
    // Both products are checked before either result is formed.
    if (a.getChainIndex() != b.getChainIndex())
      throw std::invalid_argument("slot2coef needs both halves at one chain index, got " +
                                  std::to_string(a.getChainIndex()) + " and " +
                                  std::to_string(b.getChainIndex()));
    CTile r = getMulCipherWithDiagonalizedDecodingMatrix(a, *decodingMatrixLeft);
    r.add(getMulCipherWithDiagonalizedDecodingMatrix(b, *decodingMatrixRight));
    r.rescaleRaw();
    return r;
  }
  if (config.useSlot2CoefFft)
    return slot2coefFFT(a);
  CTile r = getMulCipherWithDiagonalizedDecodingMatrix(a, *decodingRealsMatrix);
  r.rescaleRaw();
  return r;
}

namespace {

void checkTransformInput(const HeContext& he, const CTile& c, int expected)
{
  if (c.getContextId() != he.getContextId())
    throw std::invalid_argument("The ciphertext belongs to another context than the bootstrap set-up");
  if (c.getChainIndex() != expected) {
    std::cout << "Expecting chain-index = " << expected << " and got " << c.getChainIndex() << "."
              << std::endl;
    throw std::runtime_error("Unexpected chain-index");
  }
}

} // namespace

std::pair<CTile, CTile> SealBootstrapUtils::coef2slotFFT(const CTile& c) const
{
  if (config.verbose > VERBOSITY_NONE)
    std::cout << "coef2slotFFT" << std::endl;
  checkTransformInput(he, c, encodingChainIndex);
  CTile x = c;
  fftUtils->processCiphertextByLayers(fftUtils->coef2slotLayers, x);
  x.add(x.getConjugate());
  x.rescaleRaw();
  x.rescaleRaw();
  x.rescaleRaw();
  // Scales are compared relatively: rescaling by the chain's primes leaves a rounding
  // difference of about 1e-16 of the scale, which is no fault and prints nothing.
  if (!isSimulation())
    x.assertCorrectScale("coef2slot out", scaleWarnEpsilon, 1e-10, true, -1);
  return {x, CTile(he)};
}

CTile SealBootstrapUtils::slot2coefFFT(const CTile& c) const
{
  const bool verbose = config.verbose > VERBOSITY_NONE;
  if (verbose)
    std::cout << "slot2coefFFT" << std::endl;
  checkTransformInput(he, c, decodingChainIndex);
  CTile x = c;
  CTile y = c;
  // The two halves are independent: the mirror runs on a thread of its own (with
  // its own OpenMP team), filling the cores the tail of each layer leaves idle.
  // Verbose runs keep them in order so that their progress lines do not mix.
  if (verbose) {
    fftUtils->processCiphertextByLayers(fftUtils->slot2coefLayers, x);
    fftUtils->processCiphertextByLayers(fftUtils->slot2coefMirrorLayers, y);
  } else {
    OmpExceptionCatcher catcher;
    std::thread mirror([&] {
      catcher.run([&] { fftUtils->processCiphertextByLayers(fftUtils->slot2coefMirrorLayers, y); });
    });
    catcher.run([&] { fftUtils->processCiphertextByLayers(fftUtils->slot2coefLayers, x); });
    mirror.join();
    catcher.rethrow();
  }
  if (verbose) {
    x.debugPrint("FFT1", config.verbose, std::cout);
    y.debugPrint("FFT2", config.verbose, std::cout);
  }
  x.add(y);
  if (verbose)
    x.debugPrint("FFT1+FFT2", config.verbose, std::cout);
  x.rescaleRaw();
  x.rescaleRaw();
  if (!he.getTraits().isDebugEmpty())
    x.assertCorrectScale("bootstrap out", scaleWarnEpsilon, 1e-10, true, -1);
  return x;
}

} // namespace norvanta
