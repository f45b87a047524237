#pragma once

#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/PTile.h"

#include <complex>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class HeContext;
class Chebyshev;
class FFTUtils;
class FunctionalMatrix;

/// Everything a CKKS bootstrap needs that depends only on the context and the
/// bootstrap configuration: the chain plan, the constants of the sine-based modular
/// reduction, the rotation derivation map, the Chebyshev coefficients and the encoded
/// coefficient-to-slot and slot-to-coefficient transforms (diagonal matrices or
/// joined FFT layers, cached in files under the cache directory). It uses only the
/// HeContext abstraction, so it runs on every backend, the clear-value simulator
/// included; there q0 is passed explicitly.
///
/// Notation: n = slot count, N = 2n, M = 4n, q0 the first prime of the chain.
/// All members are written by the constructor and only read afterwards, so the
/// ciphertext operations may run concurrently.
class SealBootstrapUtils
{
public:
  /// Full set-up with the configuration and q0 (0: the first prime of the
  /// context's modulus chain). A target chain index of -1 means 4. With
  /// supportComplexData the coefficient-to-slot transform always takes the matrix
  /// form (useCoef2SlotFft is cleared in the copy).
  /// @throws std::runtime_error "Can't bootstrap. Need chain with at least <e>
  ///         primes, but max chain depth was set to <top>" when the chain is too short.
  /// @throws std::runtime_error "i too small" / "i too big" for nT outside 13..50.
  /// @throws std::invalid_argument if q0 is 0 and the context has no modulus chain;
  ///         for real data with useSlot2CoefFft but not useCoef2SlotFft (the FFT
  ///         slot-to-coefficient layers need the FFT coefficient-to-slot order); for a
  ///         slot count that is not a power of two of at least 4; for a negative target.
  /// @throws std::runtime_error naming the file when a cache file exists but cannot
  ///         be read (shorter or longer than its header says, bytes after its
  ///         content), or a cache file cannot be written. A cache file whose content
  ///         does not match its digest, or that carries none, is named on standard
  ///         error and built again.
  SealBootstrapUtils(const HeContext& he, const BootstrapConfig& config, unsigned long q0);

  /// The same with a default configuration and q0 = 0.
  explicit SealBootstrapUtils(const HeContext& he);

  ~SealBootstrapUtils();

  SealBootstrapUtils(const SealBootstrapUtils&) = delete;
  SealBootstrapUtils& operator=(const SealBootstrapUtils&) = delete;

  // ------------------------------------------------------------ static plan

  /// Range parameter of the modular reduction: 72 for every slot count.
  static int computeR(int numSlots);

  /// Chain indexes one bootstrap consumes: ceil(log2 R) + 7, one more for each FFT
  /// transform, plus the Chebyshev depth beyond 4 that nT needs.
  static int getExpectedBSCost(const BootstrapConfig& config, int numSlots);

  /// getExpectedBSCost of a default configuration: 17.
  static int getDefaultExpectedBSCost();

  /// The precision, in bits (-log2 of the largest error on reals in [-1, 1]), that
  /// one bootstrap of this configuration keeps with numSlots slots, a scale of
  /// fractionalBits bits on the chain indexes the bootstrap computes on and q0 /
  /// scale = 2^integerBits at chain index 0: an estimate from the figures
  /// measured on the SEAL backend (see the definition). Of the two errors, the noise
  /// of the scale inside the reduction and the sine series' own error, both
  /// amplified by R q0 / scale and summed over the N coefficients, the larger decides.
  /// @throws std::invalid_argument for an nT outside 13..50 or numSlots below 1.
  static double getExpectedPrecisionBits(const BootstrapConfig& config, int numSlots,
                                         int fractionalBits, int integerBits);

  /// base^exponent mod modulus (64-bit products; 0 when base is a multiple of the
  /// modulus, 1 for a non-positive exponent otherwise).
  static int powMod(int base, int exponent, int modulus);

  /// Horner evaluation of coefs[0] + coefs[1] x + ...
  /// @throws std::invalid_argument if coefs is empty.
  static double polyEvalPlainHorner(std::vector<double> coefs, double x);

  static const int defaultTargetChainIndex = 4;

  /// The generator of the slot order: slot k holds the message polynomial evaluated
  /// at zeta^(3^k), zeta = exp(2 pi i / M), as the SEAL CKKS encoder and its
  /// rotations (Galois elements 3^r) have it.
  static const int slotGenerator = 3;

  // ------------------------------------------------------------ services

  /// exp(2 pi i g^k e / M) with g = slotGenerator, a table lookup.
  std::complex<double> zeta(int k, int e) const;

  /// Fills the M roots of unity (sets standard output to 16 digits).
  void setRootsOfUnity();

  /// Builds the breadth-first rotation derivation map (once).
  void createRotationDependencyMap();

  /// The plaintext scale that brings a product with a ciphertext of `scale` at
  /// chainIndex, rescaled twice, to the accurate scale of chainIndex - 2 (the
  /// default scale on a simulator).
  double getRequiredScaleOfMultipliedPTile(double scale, int chainIndex, double) const;

  /// The clear-value twin of c on the debugging backend; empty elsewhere.
  std::vector<std::complex<double>> decryptDecodeComplexMockup(const CTile& c) const;

  /// Prints the context and the reduction parameters.
  void printSignature(std::ostream& out) const;

  /// A plaintext holding value in every slot at chainIndex with the given scale.
  PTile encode(long value, int chainIndex, double scale) const;
  PTile encode(int value, int chainIndex, double scale) const;
  PTile encode(double value, int chainIndex, double scale) const;

  /// The sign s with X^(N/2) = i s in the slot: +1 where g^slot = 1 mod 4, else -1
  /// (every other slot with g = 3).
  int imaginaryUnitSign(int slot) const;

  /// Re(value) + Im(value) X^(N/2) encoded at scale 1 (exact, no rescale needed):
  /// slot k holds Re(value) + i s_k Im(value) with s_k = imaginaryUnitSign(k).
  /// Multiplying by it and by its conjugate pair undoes the sign, which is how the
  /// reduction and the complex transforms use it.
  PTile getScale1Encoding(std::complex<double> value, int chainIndex) const;

  // ------------------------------------------------------------ transforms

  /// Builds, loads or stores the transforms the configuration asks for.
  void setEncodingMatrices();

  /// The real-data path of setEncodingMatrices.
  void setEncodingRealsMatrices();

  /// One plaintext per window row of matrix (row values times factor), encoded at
  /// ci with scale (-1: the context's default scale).
  std::shared_ptr<std::vector<PTile>>
  getEncodedVectorsFromFunctionalMatrix(FunctionalMatrix& matrix, int ci, double factor,
                                        double scale) const;

  /// Sets rotations[i] to c rotated by i, for every i in [0, n), with a pool of
  /// threads walking the rotation derivation map.
  /// @throws std::invalid_argument if rotations does not hold n tiles.
  void getAllRotationsOf(const CTile& c, std::vector<CTile>& rotations) const;

  /// sum_k rot(c, k) * diagonals[k], unrescaled.
  /// @throws std::invalid_argument for an empty list, more than n diagonals, or
  ///         diagonals of another context.
  /// @throws std::runtime_error "Unexpected chain-index" when the first diagonal is
  ///         not at c's chain index.
  CTile getMulCipherWithDiagonalizedMatrix(const CTile& c,
                                           const std::vector<PTile>& diagonals) const;
  CTile getMulCipherWithDiagonalizedDecodingMatrix(const CTile& c,
                                                   const std::vector<PTile>& diagonals) const;
  /// The coefficient-to-slot product: (2 Re, 2 Im or an empty tile), rescaled twice.
  std::pair<CTile, CTile>
  getMulCipherWithDiagonalizedEncodingMatrix(const CTile& c,
                                             const std::vector<PTile>& diagonals) const;

  /// Coefficient-to-slot transform of c (at encodingChainIndex); the second tile is
  /// empty unless supportComplexData is set.
  std::pair<CTile, CTile> coef2slot(const CTile& c) const;

  /// Slot-to-coefficient transform (input at decodingChainIndex); b is used only
  /// with supportComplexData.
  CTile slot2coef(const CTile& a, const CTile& b) const;

  std::pair<CTile, CTile> coef2slotFFT(const CTile& c) const;
  CTile slot2coefFFT(const CTile& c) const;

  // ------------------------------------------------------------ polynomials
  //
  // Evaluators of c_0 + c_1 x + ... on a ciphertext. A coefficient is significant
  // when its magnitude exceeds 1 / (the context's default scale).

  /// p(x) by the exponent tree of polyEvalInPlace; x is left untouched.
  /// @throws std::runtime_error "Can't evaluate zero polynomial to Ctxt" when no
  ///         coefficient is significant.
  CTile polyEval(const std::vector<double>& coefs, const CTile& x) const;

  /// x becomes p(x): powers x^{2i} = (x^i)^2 and x^{2i+1} = (x^i)^2 x visited depth
  /// first; the first significant term is an encrypted constant.
  /// @throws std::runtime_error "Can't evaluate zero polynomial to Ctxt" (x unchanged).
  void polyEvalInPlace(const std::vector<double>& coefs, CTile& x) const;

  /// One node of the traversal of polyEvalInPlace.
  void polyEvalDFS(CTile& result, const std::vector<double>& coefs, CTile& base, int index,
                   CTile& power, bool& first) const;

  /// x becomes p(x) with memoised powers and scalar products.
  /// @throws std::runtime_error "Can't evaluate zero polynomial to Ctxt" (x unchanged).
  void polyEvalInPlace2(const std::vector<double>& coefs, CTile& x) const;

  /// p(x) by the Horner scheme with encrypted coefficients (every coefficient used).
  /// @throws std::invalid_argument for no coefficient.
  CTile polyEvalHorner(std::vector<double>& coefs, const CTile& x) const;

  /// p(x) with each coefficient multiplied into the first factor of its term; the
  /// constant term is always included.
  /// @throws std::invalid_argument for no coefficient.
  CTile polyEvalCoefFirst(const std::vector<double>& coefs, const CTile& x) const;

  /// out = x^d, reusing and filling cache (entry e holds x^e once computed).
  /// @throws std::invalid_argument for a negative d or a cache of d entries or fewer.
  void recursiveExp(CTile& out, CTile& x, int d, std::vector<std::shared_ptr<CTile>>& cache) const;

  // ------------------------------------------------------------ reduction

  /// The reduction by one fixed polynomial of 44 coefficients, printing every stage.
  void modInPlaceViaPolyEstimate(CTile& c, double q) const;

  /// Replaces c by its reduction modulo q by the scaled sine. R = -1 takes the
  /// set-up R, r1 and r2; otherwise r1 = 2/(R q) and r2 = q/(4 pi).
  /// @throws std::runtime_error "mod1 abs(cis input)>0.5: <v>" (verbose only) when a
  ///         slot entering the sine exceeds 0.5 in absolute value.
  void modInPlace(CTile& c, double q, bool verbose, int R) const;

  /// modInPlace with the set-up R; the result is at decodingChainIndex.
  void modInPlaceForBootstrap(CTile& c, double q, bool verbose) const;

  /// c becomes c^d by squaring.
  /// @throws std::runtime_error "d must be >= 0" for a negative d (c unchanged).
  void powInPlace(CTile& c, int d) const;
  CTile pow(const CTile& c, int d) const;

  /// (cos A, sin A) becomes (cos nA, sin nA) for n a power of two.
  /// @throws std::runtime_error "n must be >= 1" (before any change) or "n must be
  ///         power of 2" (after the doublings made so far).
  void multiplyAngleInPlace(CTile& cosA, CTile& sinA, int n) const;

  /// Sweeps modInPlace over x = y + m q (m = 0..M, y = 0, step, .. Z) and writes
  /// the errors to a CSV file; returns the largest absolute error (-1: no try).
  /// @throws std::invalid_argument when the sweep would not end (Z = 0 with steps
  ///         >= 2, or steps <= 0 with Z > 0).
  double searchMods(double q, double Z, int M, int R, int steps, const std::string& fileName);

  // ------------------------------------------------------------ members

  const HeContext& he;
  std::shared_ptr<Chebyshev> chebyshev;
  int M = 0;
  int N = 0;
  std::vector<std::complex<double>> rootsOfUnity;
  std::shared_ptr<std::vector<PTile>> encodingMatrix;
  std::shared_ptr<std::vector<PTile>> decodingMatrixLeft;
  std::shared_ptr<std::vector<PTile>> decodingMatrixRight;
  std::shared_ptr<std::vector<PTile>> decodingRealsMatrix;
  BootstrapConfig config;
  int cost = 0;
  int numSlots = 0;
  std::vector<long double> cosCoefs;
  std::vector<long double> sinCoefs;
  std::vector<int> rotationParent;
  std::vector<int> rotationStep;
  std::vector<int> rotationLevel;
  std::vector<std::vector<int>> rotationsByLevel;
  std::shared_ptr<FFTUtils> fftUtils;
  int R = 0;
  double r1 = 0;
  double encFactor = 1;
  double baseScale = 0;
  double r2 = 0;
  double decFactor = 1;
  int targetChainIndex = 0;
  int encodingChainIndex = 0;
  int decodingChainIndex = 0;
  std::complex<double> encodingMatrixFactor;
  unsigned long q0 = 0;

  /// The directory of this context's cached transforms under the cache directory,
  /// named by the context's signature with every character outside [A-Za-z0-9._-]
  /// replaced by '_' (for a context without a signature, such as a loaded one, the
  /// text a fresh context of the same parameters would report) followed by "_Q" and
  /// 16 hexadecimal digits of the BLAKE2b digest of the modulus chain, since one
  /// signature may name chains of other primes. With create, missing levels are
  /// created owner-only.
  /// @throws std::runtime_error naming a directory that cannot be created, or when
  ///         the context's directory exists as a link or a file.
  std::string getCacheSubDir(bool create) const;

  /// The cache file names of this set-up.
  std::string getEncMatrixFileName() const;
  std::string getDecMatrixFileName() const;
  std::string getEncFftFileName() const;
  std::string getDecFftFileName() const;
  std::string getDecFftMirrorFileName() const;

private:
  /// sum_k rot(c, k) * diagonals[k], unrescaled, after the checks of
  /// getMulCipherWithDiagonalizedMatrix; with splitBySign, the terms with
  /// imaginaryUnitSign(k) = -1 go to the second tile (empty if there are none).
  std::pair<CTile, CTile> diagonalProduct(const CTile& c, const std::vector<PTile>& diagonals,
                                          bool splitBySign) const;
  bool isSimulation() const;
  /// Sets c's scale to the accurate scale of its chain index when it is within a
  /// relative 1e-12 of it (nothing on a simulator).
  void alignWithAccurateScale(CTile& c) const;
  bool usesFiles() const;
  std::shared_ptr<std::vector<PTile>> loadMatrixFile(const std::string& path) const;
  void storeMatrixFile(const std::string& path, const std::vector<PTile>& m) const;
};

} // namespace norvanta
