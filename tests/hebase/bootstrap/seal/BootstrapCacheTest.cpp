/*
 * Exercises the on-disk cache of encoded bootstrapping matrices and FFT layers. Each test first
 * points the cache at a fresh directory, then builds SealBootstrapUtils through setUp, whose
 * captured output tells whether an entry was computed or loaded. File names, decoded plaintexts
 * and error texts are then compared. Later steps of a test depend on the files that its earlier
 * set-ups left behind, so their order matters.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/bootstrap/seal/FFTUtils.h"
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include "base/TestHelpers.h"
#include "hebase/bootstrap/seal/BootstrapTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <vector>

using namespace norvanta;
using norvanta::testutil::errorOf;
namespace fs = std::filesystem;

namespace {

// Given to each set-up and used again when a test works out the scale factors in file names; both
// must use the same value or the expected names no longer match.
const unsigned long q0 = 1ul << 50;

// A missing directory gives an empty set, so a check that nothing was written holds whether or not
// the directory was created. The set also makes comparisons independent of the order in which the
// directory is listed.
std::set<std::string> filesIn(const std::string& dir)
{
  std::set<std::string> s;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir))
      s.insert(e.path().filename().string());
  return s;
}

// Builds the set-up with verbose output and returns what it printed.
std::string setUp(const HeContext& he, BootstrapConfig cfg, std::unique_ptr<SealBootstrapUtils>& u)
{
  // cfg is a copy, so the caller's configuration keeps its own verbosity.
  cfg.verbose = VERBOSITY_REGULAR;
  testing::internal::CaptureStdout();
  try {
    u = std::make_unique<SealBootstrapUtils>(he, cfg, q0);
  } catch (...) {
    // The capture has to end before the exception leaves: googletest allows one stdout capture at
    // a time, and the next setUp starts another. On this path u still holds its previous object,
    // since the assignment never ran.
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// The name part is -1000 * ln(f) cut toward zero: f = 0.5 gives 693.1 and so _F693, while f = 2
// gives _F-693. Factors whose logarithms differ by less than about 0.001 can share a name.
std::string factorPart(double f) { return "_F" + std::to_string((int)(std::log(f) * -1000)); }

// Each context's plaintexts are decoded by an encoder of that same context, which lets layers held
// by two contexts be compared as plain slot values.
std::vector<std::vector<std::complex<double>>> decodeAll(const HeContext& he,
                                                         const std::vector<FFTLayer>& layers)
{
  Encoder enc(he);
  std::vector<std::vector<std::complex<double>>> r;
  for (const FFTLayer& l : layers)
    for (const auto& [rot, p] : l.encodedPerRot)
      r.push_back(enc.decodeComplex(p));
  return r;
}

} // namespace

TEST(BootstrapCacheTest, DefaultSetUpCachesTheThreeLayerFilesAndReloadsThem)
{
  testutil::TempCacheDir cache;
  auto he = testutil::simulator(16, 30);
  std::unique_ptr<SealBootstrapUtils> u;
  std::string first = setUp(*he, BootstrapConfig(), u);
  EXPECT_NE(first.find("computing encoding FFT layers"), std::string::npos);

  // The directory name holds twice the slot count and the top chain index: 16 slots and depth 30
  // give DEG32_D30.
  const std::string dir = cache.cacheDir() + "/Mockup_DEG32_D30";
  const double scale = he->getDefaultScale();
  // Both factors are worked out here instead of being read from u, so the expected names are an
  // independent check of the ones the set-up chose.
  const double encFactor = scale * 2.0 / (72.0 * q0);
  const double decFactor = q0 / 12.566370614359172 / scale;
  const std::string e = std::to_string(u->encodingChainIndex), d = std::to_string(u->decodingChainIndex);
  EXPECT_EQ(filesIn(dir), (std::set<std::string>{"ENC_FFT_CI" + e + factorPart(encFactor) + ".bin",
                                                 "DEC_FFT_CI" + d + factorPart(decFactor) + ".bin",
                                                 "DEC_FFT_CI_MIRROR" + d + factorPart(decFactor) + ".bin"}));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A new context of the same parameters (another id) loads every file.
  auto again = testutil::simulator(16, 30);
  ASSERT_NE(again->getContextId(), he->getContextId());
  std::unique_ptr<SealBootstrapUtils> v;
  std::string second = setUp(*again, BootstrapConfig(), v);
  EXPECT_EQ(second.find("computing"), std::string::npos) << second;
  EXPECT_NE(second.find("loading encoding FFT layers from"), std::string::npos);
  EXPECT_EQ(decodeAll(*he, u->fftUtils->coef2slotLayers), decodeAll(*again, v->fftUtils->coef2slotLayers));
  EXPECT_EQ(decodeAll(*he, u->fftUtils->slot2coefMirrorLayers),
            decodeAll(*again, v->fftUtils->slot2coefMirrorLayers));

  // The loaded plaintexts work in the new context.
  Encoder enc(*again);
  std::vector<double> x(16, 0.25);
  CTile c(*again);
  enc.encodeEncrypt(c, x, v->encodingChainIndex);
  auto [a, b] = v->coef2slot(c);
  // With the default configuration, coefficient-to-slot uses up three chain indices.
  EXPECT_EQ(a.getChainIndex(), v->encodingChainIndex - 3);

  // An existing file that cannot be read is a hard error naming it.
  const std::string mirror = dir + "/DEC_FFT_CI_MIRROR" + d + factorPart(decFactor) + ".bin";
  // Unlike a digest mismatch, which leads to a rebuild, a file cut short makes the set-up throw.
  fs::resize_file(mirror, fs::file_size(mirror) / 3);
  std::string err = errorOf([&] { setUp(*again, BootstrapConfig(), v); });
  EXPECT_NE(err.find(mirror), std::string::npos) << err;
}

TEST(BootstrapCacheTest, MatrixFilesFollowTheFlags)
{
  testutil::TempCacheDir cache;
  auto he = testutil::simulator(16, 30);
  const std::string dir = cache.cacheDir() + "/Mockup_DEG32_D30";
  BootstrapConfig cfg;
  cfg.useCoef2SlotFft = false;
  cfg.useSlot2CoefFft = false;

  // Loading only: nothing is written, and a second set-up computes again.
  cfg.storeEncMatrices = false;
  std::unique_ptr<SealBootstrapUtils> u;
  setUp(*he, cfg, u);
  EXPECT_TRUE(filesIn(dir).empty());

  cfg.storeEncMatrices = true;
  setUp(*he, cfg, u);
  const std::string e = std::to_string(u->encodingChainIndex), d = std::to_string(u->decodingChainIndex);
  // The encoding name carries the chain index and the factor, so a changed factor leads to another
  // file instead of a clash.
  const std::string encName = "ENC_CI" + e + factorPart(u->encFactor) + ".bin";
  EXPECT_EQ(filesIn(dir), (std::set<std::string>{encName, "DEC_CI" + d + ".bin"}));
  std::string again = setUp(*he, cfg, u);
  EXPECT_EQ(again.find("computing"), std::string::npos) << again;

  // Without the factors the encoding file has another name, and the decoding file,
  // whose name carries no factor, is recomputed because its diagonals differ.
  cfg.useScaleCorrectionFactors = false;
  std::string toggled = setUp(*he, cfg, u);
  EXPECT_NE(toggled.find("computing encoding matrix"), std::string::npos);
  EXPECT_NE(toggled.find("computing decoding matrix"), std::string::npos);
  Encoder enc(*he);
  // With the factors off, the first slot of diagonal 0 is 1 up to rounding, which shows that the
  // diagonals in use are the recomputed ones.
  EXPECT_NEAR(std::abs(enc.decodeComplex(u->decodingRealsMatrix->at(0))[0] - 1.0), 0, 1e-12);
  // The previous set-up replaced the decoding file with the unscaled diagonals, so the same flags
  // now find both files usable.
  std::string reloaded = setUp(*he, cfg, u);
  EXPECT_EQ(reloaded.find("computing"), std::string::npos) << reloaded;

  // FFT coefficient-to-slot with the decoding matrix: the bit-reversed diagonals are
  // cached under the FFT name without a factor.
  cfg.useCoef2SlotFft = true;
  setUp(*he, cfg, u);
  // Only this name is looked up, because files of the earlier set-ups are still in the directory.
  EXPECT_EQ(filesIn(dir).count("DEC_FFT_CI" + d + ".bin"), 1u);

  // Complex data touches no file (nor does a dry run: tested with the counting base).
  testutil::TempCacheDir other;
  BootstrapConfig complex;
  complex.supportComplexData = true;
  setUp(*he, complex, u);
  EXPECT_FALSE(fs::exists(other.cacheDir()));
}

TEST(BootstrapCacheTest, CacheDirectoryLevelsAreCreatedAndALinkIsRefused)
{
  testutil::TempCacheDir cache;
  const std::string nested = cache.cacheDir() + "/a/b";
  // Replaces the value set by TempCacheDir with a path below it whose levels a and b do not exist
  // yet, so the set-up has to create them.
  setenv("NORVANTA_CACHE_DIR", nested.c_str(), 1);
  auto he = testutil::simulator(16, 30);
  std::unique_ptr<SealBootstrapUtils> u;
  setUp(*he, BootstrapConfig(), u);
  EXPECT_EQ(filesIn(nested + "/Mockup_DEG32_D30").size(), 3u);

  // A link planted where the context's directory goes is refused, and nothing is
  // written through it.
  const std::string elsewhere = cache.cacheDir() + "/elsewhere";
  fs::create_directories(elsewhere);
  // Depth 31 gives a directory name not used so far, which leaves that place free for the link.
  auto other = testutil::simulator(16, 31);
  fs::create_directory_symlink(elsewhere, nested + "/Mockup_DEG32_D31");
  std::string err = errorOf([&] { setUp(*other, BootstrapConfig(), u); });
  EXPECT_NE(err.find(nested + "/Mockup_DEG32_D31"), std::string::npos) << err;
  EXPECT_TRUE(filesIn(elsewhere).empty());
}

TEST(BootstrapCacheTest, AChangedOrSwappedCacheFileIsRefusedByNameAndBuiltAgain)
{
  testutil::TempCacheDir cache;
  auto he = testutil::simulator(16, 30);
  std::unique_ptr<SealBootstrapUtils> u;
  setUp(*he, BootstrapConfig(), u);
  const std::string dir = cache.cacheDir() + "/Mockup_DEG32_D30";
  const double scale = he->getDefaultScale();
  const std::string d = std::to_string(u->decodingChainIndex);
  const std::string suffix = d + factorPart(q0 / 12.566370614359172 / scale) + ".bin";
  const std::string mirror = dir + "/DEC_FFT_CI_MIRROR" + suffix;
  const std::string plain = dir + "/DEC_FFT_CI" + suffix;
  const auto want = decodeAll(*he, u->fftUtils->slot2coefMirrorLayers);
  const std::string good = testutil::fileContent(mirror);

  // Each action rewrites the whole mirror file from good or plain, so no case depends on the one
  // before. The copied file is intact in itself yet fails the digest check under the mirror's
  // name: the digest is tied to the entry as well as to the bytes.
  const std::vector<std::tuple<std::string, std::function<void()>, std::string>> cases{
      {"a flipped byte",
       [&] {
         std::string bytes = good;
         bytes[bytes.size() / 2] ^= 0x40;
         std::ofstream(mirror, std::ios::binary | std::ios::trunc) << bytes;
       },
       "does not match the digest stored in it"},
      {"another entry's valid file",
       [&] { fs::copy_file(plain, mirror, fs::copy_options::overwrite_existing); },
       "does not match the digest stored in it"},
      {"a file without a digest",
       [&] { std::ofstream(mirror, std::ios::binary | std::ios::trunc) << good.substr(88); },
       "carries no digest of its content"},
      // The earlier layout held a layer's plaintexts back to back, without lengths.
      {"a file of the earlier layout",
       [&] { std::ofstream(mirror, std::ios::binary | std::ios::trunc) << "NVTCACHE" << good.substr(8); },
       "carries no digest of its content"},
  };
  for (const auto& [what, spoil, message] : cases) {
    spoil();
    // Created anew in each round and before the set-up, so it holds the warning of this case
    // alone.
    testutil::CerrCapture err;
    std::string out = setUp(*he, BootstrapConfig(), u);
    EXPECT_NE(err.text().find("The cache file " + mirror + " " + message), std::string::npos)
        << what << ": " << err.text();
    EXPECT_NE(out.find("computing decoding FFT slot2coef mirror layers"), std::string::npos) << what;
    EXPECT_EQ(decodeAll(*he, u->fftUtils->slot2coefMirrorLayers), want) << what;
    // The entry was written again and loads as before.
    EXPECT_EQ(testutil::fileContent(mirror), good) << what;
  }

  // Bytes after the content, or a file cut short, are reported naming the file and
  // their count, not rebuilt silently.
  std::ofstream(mirror, std::ios::binary | std::ios::app) << "xyz";
  // The last round left the file equal to good, so the three appended characters are the only
  // surplus and the message must count exactly 3 bytes.
  std::string err = errorOf([&] { setUp(*he, BootstrapConfig(), u); });
  EXPECT_NE(err.find("Failed to read file " + mirror + ": it holds 3 bytes after its content"),
            std::string::npos)
      << err;
}
