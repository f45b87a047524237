#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/bootstrap/seal/FFTLayer.h"
#include "norvanta/hebase/bootstrap/seal/FFTUtils.h"
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include "base/TestHelpers.h"
#include "hebase/bootstrap/seal/BootstrapTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <filesystem>

using namespace norvanta;
using norvanta::testutil::errorOf;
using Vec = std::vector<std::complex<double>>;

using norvanta::testutil::noFiles;

namespace {

// y[k] = sum_r c_r[k] x[(k + r) mod n], in plain complex arithmetic.
Vec applyPlain(const FFTLayer& l, const Vec& x)
{
  const int n = (int)x.size();
  Vec y(n);
  for (const auto& [r, c] : l.coefsPerRot)
    for (int k = 0; k < n; ++k)
      y[k] += c[k] * x[(k + r) % n];
  return y;
}

Vec applyPlain(const std::vector<FFTLayer>& layers, Vec x)
{
  for (const FFTLayer& l : layers)
    x = applyPlain(l, x);
  return x;
}

double maxDiff(const Vec& a, const Vec& b, std::complex<double> factor = 1)
{
  double d = 0;
  for (size_t i = 0; i < a.size(); ++i)
    d = std::max(d, std::abs(a[i] - factor * b[i]));
  return d;
}

Vec randomVector(int n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Vec v(n);
  for (auto& x : v)
    x = {u(gen), u(gen)};
  return v;
}

std::set<int> offsets(const FFTLayer& l)
{
  std::set<int> s;
  for (const auto& [r, c] : l.coefsPerRot)
    s.insert(r);
  return s;
}

} // namespace

TEST(BootstrapTransformsTest, FftStagesFactorTheTransforms)
{
  testutil::TempCacheDir cache;
  for (int n : {4, 8, 64}) {
    auto he = testutil::simulator(n, 30);
    SealBootstrapUtils u(*he, noFiles(), 1 << 20);
    FFTUtils f(u);
    std::vector<FFTLayer> c2s, s2c;
    f.calculateLayersCoef2Slot(c2s, 1.0);
    f.calculateLayersSlot2Coef(s2c, 1.0);
    ASSERT_EQ((int)c2s.size(), (int)std::log2(n));
    Vec x = randomVector(n, n);
    // Unjoined, the stages give the matrices in bit-reversed order: slot-to-
    // coefficient evaluates sum_k x[rev k] zeta(r, k); coefficient-to-slot is its
    // conjugate transpose over 2n (the order of powers of 3 makes the two no inverses).
    const int bits = (int)std::log2(n);
    auto rev = [&](int k) {
      int r = 0;
      for (int b = 0; b < bits; ++b)
        r |= ((k >> b) & 1) << (bits - 1 - b);
      return r;
    };
    Vec wantS2c(n), wantC2s(n);
    for (int r = 0; r < n; ++r)
      for (int k = 0; k < n; ++k) {
        wantS2c[r] += x[rev(k)] * u.zeta(r, k);
        wantC2s[rev(r)] += std::conj(u.zeta(k, r)) * x[k] / (2.0 * n);
      }
    EXPECT_LT(maxDiff(applyPlain(s2c, x), wantS2c), 1e-12) << n;
    EXPECT_LT(maxDiff(applyPlain(c2s, x), wantC2s), 1e-13) << n;
    // The first stage has offsets {0, n/2} only.
    EXPECT_EQ(offsets(c2s[0]), (std::set<int>{0, n / 2}));

    // Joined: the same maps in two layers each.
    std::vector<FFTLayer> jc2s = c2s, js2c = s2c;
    f.joinLayers(jc2s);
    f.joinLayers(js2c);
    ASSERT_EQ(jc2s.size(), 2u);
    EXPECT_LT(maxDiff(applyPlain(jc2s, x), applyPlain(c2s, x)), 1e-13);
    EXPECT_LT(maxDiff(applyPlain(js2c, x), applyPlain(s2c, x)), 1e-13);
    if (n == 8) {
      // Stages b = 8, 4, 2: the first joined layer is the b = 8 stage alone.
      EXPECT_EQ(offsets(jc2s[0]), offsets(c2s[0]));
      std::vector<FFTLayer> mirror;
      f.calculateLayersSlot2CoefMirror(mirror, 1.0);
      EXPECT_EQ(mirror.size(), 5u);
    }

    // Simulated: the encoded layers applied to a ciphertext give the plain result.
    Encoder enc(*he);
    const int ci = he->getTopChainIndex();
    f.encodeLayers(jc2s, ci, true);
    f.encodeLayers(js2c, ci, false);
    EXPECT_EQ(jc2s[0].encodedPerRot.begin()->second.getScale(), he->getDefaultScale() * he->getDefaultScale());
    EXPECT_EQ(jc2s[1].encodedPerRot.begin()->second.getScale(), he->getDefaultScale());
    f.createRotationDependencyMaps(jc2s);
    f.createRotationDependencyMaps(js2c);
    CTile c(*he);
    enc.encodeEncrypt(c, x, ci);
    f.processCiphertextByLayers(jc2s, c);
    f.processCiphertextByLayers(js2c, c);
    EXPECT_LT(maxDiff(enc.decryptDecodeComplex(c), applyPlain(s2c, applyPlain(c2s, x))), 1e-12);
  }
}

TEST(BootstrapTransformsTest, LayerDependencyDagAndMerging)
{
  testutil::TempCacheDir cache;
  auto he8 = testutil::simulator(8, 30);
  auto he16 = testutil::simulator(16, 30);
  SealBootstrapUtils u8(*he8, noFiles(), 1 << 20);
  SealBootstrapUtils u16(*he16, noFiles(), 1 << 20);
  auto layerWith = [](const SealBootstrapUtils& u, std::initializer_list<int> rots) {
    FFTLayer l(u);
    for (int r : rots)
      l.getCoefsForRot(r)[0] = 1.0;
    l.encodeLayer(u.he.getTopChainIndex(), u.he.getDefaultScale());
    return l;
  };

  FFTLayer bad = layerWith(u8, {0, 3});
  testing::internal::CaptureStdout();
  std::string err = errorOf([&] { bad.createRotationDependencyMap(); });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "unreachable rotations");
  EXPECT_NE(out.find("1 unreachable rotations in layer out of 2"), std::string::npos) << out;
  // A layer whose map failed is refused instead of waiting for offsets never reached.
  Encoder enc8(*he8);
  CTile c8(*he8);
  enc8.encodeEncrypt(c8, std::vector<double>(8, 1.0), he8->getTopChainIndex());
  EXPECT_THROW(bad.processCiphertextByLayer(c8), std::runtime_error);

  FFTLayer four = layerWith(u8, {0, 4});
  four.createRotationDependencyMap();
  EXPECT_EQ(four.rotationParent.at(4), 0);
  EXPECT_EQ(four.rotationStep.at(4), 4);

  FFTLayer dag = layerWith(u16, {0, 1, 4, 5, 6});
  dag.createRotationDependencyMap();
  EXPECT_EQ(dag.rotationParent, (std::map<int, int>{{0, 0}, {1, 0}, {4, 0}, {5, 4}, {6, 4}}));
  EXPECT_EQ(dag.rotationStep, (std::map<int, int>{{0, 0}, {1, 1}, {4, 4}, {5, 1}, {6, 2}}));

  // Applying the layer: slot 0 of the result is sum over offsets of x[r].
  Encoder enc(*he16);
  std::vector<double> x(16);
  for (int i = 0; i < 16; ++i)
    x[i] = i + 1;
  CTile c(*he16);
  enc.encodeEncrypt(c, x, he16->getTopChainIndex());
  dag.processCiphertextByLayer(c);
  EXPECT_DOUBLE_EQ(enc.decryptDecodeDouble(c)[0], 1 + 2 + 5 + 6 + 7);

  FFTLayer a(u8), b(u8), r(u8);
  a.getCoefsForRot(0)[0] = 1.0;
  a.getCoefsForRot(1)[0] = 1.0;
  b.getCoefsForRot(0)[0] = 1.0;
  b.getCoefsForRot(-1)[0] = 1.0;
  a.mergeWith(b, r);
  EXPECT_EQ(offsets(r), (std::set<int>{0, 1, 7}));
}

TEST(BootstrapTransformsTest, ManyOffsetsTakeBabyAndGiantSteps)
{
  testutil::TempCacheDir cache;
  const int n = 256;
  auto he = testutil::simulator(n, 30);
  SealBootstrapUtils u(*he, noFiles(), 1 << 20);
  Encoder enc(*he);
  const int ci = he->getTopChainIndex();
  struct Case
  {
    std::vector<int> offsets;
    int babies;
  };
  std::vector<Case> cases;
  // A joined run of seven stages: j for j in [-127, 127], wrapping.
  Case run{{}, 16};
  for (int j = -127; j <= 127; ++j)
    run.offsets.push_back(j);
  cases.push_back(run);
  // Multiples of 4 with holes: some groups and babies stay empty.
  Case holes{{}, 0};
  for (int j = -25; j <= 30; ++j)
    if (j < 3 || (j > 5 && j < 17) || j > 20)
      holes.offsets.push_back(4 * j);
  cases.push_back(holes);
  unsigned seed = 3;
  for (const Case& t : cases) {
    FFTLayer l(u);
    for (int r : t.offsets)
      l.getCoefsForRot(r) = randomVector(n, ++seed);
    l.encodeLayer(ci, he->getDefaultScale());
    l.createRotationDependencyMap();
    ASSERT_GT(l.babyCount, 0) << t.offsets.size();
    if (t.babies > 0) {
      EXPECT_EQ(l.babyCount, t.babies);
    }
    // Only the baby offsets are rotated copies of the input.
    EXPECT_EQ((int)l.rotationParent.size(), l.babyCount);
    Vec x = randomVector(n, ++seed);
    CTile c(*he);
    enc.encodeEncrypt(c, x, ci);
    l.processCiphertextByLayer(c);
    EXPECT_LT(maxDiff(enc.decryptDecodeComplex(c), applyPlain(l, x)), 1e-9);

    // A layer read back has no coefficients: its loaded plaintexts, shifted in
    // place, give the same result.
    std::stringstream saved;
    l.storeEncodedLayerToFile(saved);
    FFTLayer back(u);
    back.loadEncodedLayerFromFile(saved);
    back.createRotationDependencyMap();
    EXPECT_EQ(back.babyCount, l.babyCount);
    EXPECT_EQ(back.giantStart, l.giantStart);
    CTile d(*he);
    enc.encodeEncrypt(d, x, ci);
    back.processCiphertextByLayer(d);
    EXPECT_LT(maxDiff(enc.decryptDecodeComplex(d), applyPlain(l, x)), 1e-9);

    // Encoded again after its DAG (which is not rebuilt), the layer applies the new
    // coefficients.
    for (auto& [r, v] : l.coefsPerRot)
      for (auto& e : v)
        e *= 2.0;
    l.encodeLayer(ci, he->getDefaultScale());
    CTile e(*he);
    enc.encodeEncrypt(e, x, ci);
    l.processCiphertextByLayer(e);
    EXPECT_LT(maxDiff(enc.decryptDecodeComplex(e), applyPlain(l, x)), 1e-9);
  }

  // Few offsets stay direct: every offset is a node of the DAG.
  FFTLayer few(u);
  for (int r : {0, 1, 2, 3, 4, 255})
    few.getCoefsForRot(r)[0] = 1.0;
  few.encodeLayer(ci, he->getDefaultScale());
  few.createRotationDependencyMap();
  EXPECT_EQ(few.babyCount, 0);
  EXPECT_EQ(few.rotationParent.size(), 6u);
  EXPECT_FALSE(few.shifted);
}

TEST(BootstrapTransformsTest, LayersStoreAndLoad)
{
  testutil::TempCacheDir cache;
  auto he = testutil::simulator(16, 30);
  SealBootstrapUtils u(*he, noFiles(), 1 << 20);
  FFTUtils f(u);
  std::vector<FFTLayer> layers;
  f.calculateLayersSlot2Coef(layers, 3.0);
  f.joinLayers(layers);
  f.encodeLayers(layers, 8, false);
  std::filesystem::create_directories(cache.cacheDir());
  const std::string path = cache.cacheDir() + "/layers.bin";
  std::vector<FFTLayer> none;
  EXPECT_FALSE(f.loadEncodedLayersFromFile(none, path));
  EXPECT_TRUE(none.empty());
  f.storeEncodedLayersToFile(layers, path);
  std::vector<FFTLayer> back;
  ASSERT_TRUE(f.loadEncodedLayersFromFile(back, path));
  ASSERT_EQ(back.size(), 2u);
  Encoder enc(*he);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(back[i].encodedPerRot.size(), layers[i].encodedPerRot.size());
    for (const auto& [r, p] : layers[i].encodedPerRot) {
      EXPECT_EQ(back[i].encodedPerRot.at(r).getChainIndex(), 8);
      EXPECT_EQ(enc.decodeComplex(back[i].encodedPerRot.at(r)), enc.decodeComplex(p));
    }
  }

  // A truncated file is a hard error naming it; the layers stay as they were.
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), bytes.size() / 2);
  }
  std::string err = errorOf([&] { f.loadEncodedLayersFromFile(back, path); });
  EXPECT_NE(err.find(path), std::string::npos) << err;
  EXPECT_EQ(back.size(), 2u);

  // Each plaintext is stored with its length; a stream that lies about a count or a
  // length, or holds bytes inside a plaintext's record after it, is refused and the
  // layer stays as it was.
  std::stringstream one;
  layers[0].storeEncodedLayerToFile(one);
  const std::string good = one.str();
  auto int32At = [](std::string& b, size_t pos, int32_t v) {
    for (int i = 0; i < 4; ++i)
      b[pos + i] = (char)(((uint32_t)v >> (8 * i)) & 0xff);
  };
  int32_t firstLength = 0;
  for (int i = 0; i < 4; ++i)
    firstLength |= (int32_t)(unsigned char)good[8 + i] << (8 * i);
  const std::vector<std::pair<std::function<std::string()>, std::string>> lies{
      {[&] { std::string b = good; int32At(b, 0, -1); return b; }, "cannot hold -1 rotations"},
      {[&] { std::string b = good; int32At(b, 8, 0x7fffffff); return b; }, "Input stream is corrupt"},
      {[&] {
         // One byte more inside the first record, its length grown to match.
         std::string b = good;
         b.insert(12 + firstLength - 1, "x");
         int32At(b, 8, firstLength + 1);
         return b;
       },
       "holds bytes after its content"},
  };
  for (const auto& [make, message] : lies) {
    FFTLayer l(u);
    std::stringstream in(make());
    std::string e = errorOf([&] { l.loadEncodedLayerFromFile(in); });
    EXPECT_NE(e.find(message), std::string::npos) << e;
    EXPECT_TRUE(l.encodedPerRot.empty());
  }

  // An empty layer stores as a zero count and cannot be applied.
  FFTLayer empty(u);
  std::stringstream s;
  empty.storeEncodedLayerToFile(s);
  EXPECT_EQ(s.str().size(), 4u);
  FFTLayer loaded(u);
  loaded.loadEncodedLayerFromFile(s);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>(16, 1.0), 8);
  EXPECT_EQ(errorOf([&] { loaded.processCiphertextByLayer(c); }), "empty layer");
  EXPECT_EQ(enc.decryptDecodeDouble(c)[0], 1.0);
}

namespace {

struct Pipeline
{
  bool c2sFft, s2cFft, complex;
};

// Slot values of the polynomial with coefficients p (2n of them): z_r = sum_j p_j zeta_r^j.
Vec decodeCoefficients(const SealBootstrapUtils& u, const std::vector<double>& p)
{
  const int n = u.numSlots;
  Vec z(n);
  for (int r = 0; r < n; ++r)
    for (int j = 0; j < 2 * n; ++j)
      z[r] += p[j] * u.zeta(r, j);
  return z;
}

} // namespace

TEST(BootstrapTransformsTest, RoundTripsAt1024SlotsForEveryForm)
{
  testutil::TempCacheDir cache;
  const int n = 1024;
  auto he = testutil::simulator(n, 24);
  Encoder enc(*he);
  const Pipeline pipelines[] = {
      {true, true, false}, {true, false, false}, {false, false, false}, {false, true, true}};

  std::mt19937 gen(7);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (const Pipeline& p : pipelines) {
    // A real message, or a complex one for the complex-data path.
    Vec m(n);
    for (auto& v : m)
      v = {unit(gen), p.complex ? unit(gen) : 0.0};
    BootstrapConfig cfg = noFiles();
    cfg.useCoef2SlotFft = p.c2sFft;
    cfg.useSlot2CoefFft = p.s2cFft;
    cfg.supportComplexData = p.complex;
    // The complex path leaves slot-to-coefficient one chain index above the target
    // when useSlot2CoefFft is set, since the plan still counts the FFT level.
    const int extra = p.complex && p.s2cFft ? 1 : 0;

    // Without factors each form gives the input back.
    cfg.useScaleCorrectionFactors = false;
    {
      SealBootstrapUtils u(*he, cfg, 1 << 20);
      CTile c(*he);
      enc.encodeEncrypt(c, m, u.encodingChainIndex);
      auto [a, b] = u.coef2slot(c);
      EXPECT_EQ(b.isEmpty(), !p.complex);
      a.setChainIndex(u.decodingChainIndex);
      if (p.complex)
        b.setChainIndex(u.decodingChainIndex);
      CTile out = u.slot2coef(a, b);
      EXPECT_EQ(out.getChainIndex(), u.targetChainIndex + extra);
      EXPECT_LT(maxDiff(enc.decryptDecodeComplex(out), m), 1e-9) << p.c2sFft << p.s2cFft << p.complex;
    }

    // With the factors, the reduction removes the multiples of q0 that the modulus
    // raise adds. 20 Chebyshev terms: with the default 14 the phase error of the
    // sine, times R and summed over 2n coefficients, is about 3.5e-3 here.
    cfg.useScaleCorrectionFactors = true;
    cfg.nT = 20;
    const double scale = he->getDefaultScale();
    SealBootstrapUtils u(*he, cfg, (unsigned long)(256 * scale));
    // The 2n coefficients of the message, each plus a multiple of q0 / scale = 256.
    std::vector<double> coefs(2 * n);
    std::uniform_int_distribution<int> kdist(-12, 12);
    for (int j = 0; j < 2 * n; ++j) {
      std::complex<double> s = 0;
      for (int k = 0; k < n; ++k)
        s += m[k] * std::conj(u.zeta(k, j));
      coefs[j] = 2.0 / (2 * n) * s.real() + 256 * kdist(gen);
    }
    CTile c(*he);
    enc.encodeEncrypt(c, decodeCoefficients(u, coefs), u.encodingChainIndex);
    auto [a, b] = u.coef2slot(c);
    u.modInPlaceForBootstrap(a, 256 * scale, false);
    if (p.complex)
      u.modInPlaceForBootstrap(b, 256 * scale, false);
    CTile out = u.slot2coef(a, b);
    EXPECT_EQ(out.getChainIndex(), u.targetChainIndex + extra);
    EXPECT_LT(maxDiff(enc.decryptDecodeComplex(out), m), 1e-3) << p.c2sFft << p.s2cFft << p.complex;
  }
}

TEST(BootstrapTransformsTest, DiagonalProductsCheckTheirOperands)
{
  testutil::TempCacheDir cache;
  BootstrapConfig cfg = noFiles();
  cfg.useCoef2SlotFft = false;
  cfg.useSlot2CoefFft = false;
  auto he = testutil::simulator(64, 30);
  auto other = testutil::simulator(64, 30);
  SealBootstrapUtils u(*he, cfg, 1 << 20);
  Encoder enc(*he);
  std::vector<double> x(64);
  for (int i = 0; i < 64; ++i)
    x[i] = 0.01 * i - 0.3;
  CTile c(*he);
  enc.encodeEncrypt(c, x, 10);

  // Lists of 1, 32, 40 (a remainder spread over the jobs) and 64 diagonals give the
  // plain matrix product.
  for (int m : {1, 32, 40, 64}) {
    std::vector<PTile> diags;
    std::vector<std::vector<double>> values(m, std::vector<double>(64));
    for (int k = 0; k < m; ++k) {
      for (int j = 0; j < 64; ++j)
        values[k][j] = std::sin(k * 64 + j);
      PTile p(*he);
      enc.encode(p, values[k], 10);
      diags.push_back(p);
    }
    CTile r = u.getMulCipherWithDiagonalizedMatrix(c, diags);
    std::vector<double> got = enc.decryptDecodeDouble(r);
    for (int j = 0; j < 64; ++j) {
      double want = 0;
      for (int k = 0; k < m; ++k)
        want += values[k][j] * x[(j + k) % 64];
      EXPECT_NEAR(got[j], want, 1e-12) << m << " " << j;
    }
  }

  PTile p(*he);
  enc.encode(p, x, 9);
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([&] { u.getMulCipherWithDiagonalizedMatrix(c, {p}); }), "Unexpected chain-index");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Expecting chain-index = 9 and got 10."), std::string::npos);

  Encoder otherEnc(*other);
  PTile foreign(*other);
  otherEnc.encode(foreign, x, 10);
  EXPECT_THROW(u.getMulCipherWithDiagonalizedMatrix(c, {foreign}), std::invalid_argument);
  CTile foreignC(*other);
  otherEnc.encodeEncrypt(foreignC, x, u.encodingChainIndex);
  EXPECT_THROW(u.coef2slot(foreignC), std::invalid_argument);
  EXPECT_THROW(u.getMulCipherWithDiagonalizedMatrix(c, {}), std::invalid_argument);
  EXPECT_EQ(enc.decryptDecodeDouble(c), x);
}
