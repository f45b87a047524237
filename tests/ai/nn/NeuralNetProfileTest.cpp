/*
 * Checks how encoding a network treats its surroundings: the directory that holds lazily loaded
 * weights, and the context's default device. Profiles either name the directory directly or pass
 * through JSON text first, which makes them count as saved data under a stricter rule on location.
 * The tests encode a small dense network into scratch directories and then inspect the files, the
 * error text and whether the network became initialized. The dry-run tests use an EmptyContext in
 * place of the mockup one.
 */
#include "ai/nn/NetArchBuilder.h"
#include "base/ScratchDir.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/base/InternalFlags.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace norvanta;
using namespace norvanta::testutil;
namespace fs = std::filesystem;

namespace {

const HeConfigRequirement req = HeConfigRequirement::insecure(64, 10, 40, 10);

HeProfile lazyProfile(const std::string& dir)
{
  HeProfile p = HeProfile::createForTest(req, TTShape({4, 2, 8}), "regular_3D", 2, true, false,
                                         LAZY_LOADING, "Mockup_Mockup");
  p.setLazyLoadDir(dir);
  return p;
}

// The profile as read back from its JSON text with some keys replaced: saved data.
HeProfile readBack(const HeProfile& p, const nlohmann::json& replaced)
{
  nlohmann::json doc = nlohmann::json::parse(p.toString());
  // Only the keys given are overwritten; the rest of the document keeps the profile's own values.
  doc.update(replaced);
  HeProfile res;
  res.fromString(doc.dump());
  return res;
}

void touch(const std::string& path)
{
  std::ofstream out(path);
  out << "kept";
}

int countLazyFiles(const std::string& dir)
{
  int n = 0;
  // rfind with position 0 can match only at the start, so this is a prefix test:
  // "layer_id_99_weight_id_0" adds 1 and "notes.txt" adds 0.
  for (const auto& e : fs::directory_iterator(dir))
    n += e.path().filename().string().rfind("layer_id_", 0) == 0;
  return n;
}

using testutil::errorOf;

} // namespace

TEST(NeuralNetProfileTest, TheNetworkUsesOnlyADirectoryItOwns)
{
  ScratchDir scratch;
  const auto he = HeContext::create("Mockup_Mockup", req);
  auto plain = plainOf(smallDenseNet().tc);

  // An absent directory is created owner-only and marked.
  const std::string dir = scratch.file("lazy");
  NeuralNet first(*he);
  first.encodeEncrypt(*plain, lazyProfile(dir));
  ASSERT_TRUE(first.isInitialized());
  // The mask drops bits such as setgid and leaves read, write and execute for comparison, so the
  // directory must be open to its owner alone.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(dir + "/" + NeuralNet::LAZY_LOAD_DIR_MARKER));
  const int lazyFiles = countLazyFiles(dir);
  EXPECT_GT(lazyFiles, 0);

  // A marked directory is reused: the weight files are replaced, anything else stays.
  touch(dir + "/notes.txt");
  // Carries the prefix of a weight file but belongs to no layer of this network, so it stands for
  // a leftover that the next encoding has to remove.
  touch(dir + "/layer_id_99_weight_id_0");
  NeuralNet second(*he);
  second.encodeEncrypt(*plain, lazyProfile(dir));
  EXPECT_TRUE(second.isInitialized());
  EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
  EXPECT_FALSE(fs::exists(dir + "/layer_id_99_weight_id_0"));
  EXPECT_EQ(countLazyFiles(dir), lazyFiles);

  // A directory holding a file of someone else's is refused and left alone.
  const std::string foreign = scratch.makeDir("foreign");
  touch(foreign + "/thesis.tex");
  NeuralNet third(*he);
  const std::string message = errorOf([&] { third.encodeEncrypt(*plain, lazyProfile(foreign)); });
  EXPECT_NE(message.find(foreign), std::string::npos) << message;
  EXPECT_FALSE(third.isInitialized());
  EXPECT_TRUE(fs::exists(foreign + "/thesis.tex"));
  // The refusal comes before any weight file is written.
  EXPECT_EQ(countLazyFiles(foreign), 0);
}

TEST(NeuralNetProfileTest, ADebugEmptyContextLeavesTheDirectoryAlone)
{
  ScratchDir scratch;
  EmptyContext he; // the dry run
  he.init(req);
  ASSERT_TRUE(he.getTraits().isDebugEmpty());
  const std::string dir = scratch.makeDir("lazy");
  // The same kind of unmarked directory that the previous test sees refused; here encoding
  // succeeds because a dry run neither checks nor marks it.
  touch(dir + "/thesis.tex");
  NeuralNet net(he);
  net.encodeEncrypt(*plainOf(smallDenseNet().tc), lazyProfile(dir));
  EXPECT_TRUE(net.isInitialized());
  EXPECT_FALSE(fs::exists(dir + "/" + NeuralNet::LAZY_LOAD_DIR_MARKER));
  EXPECT_TRUE(fs::exists(dir + "/thesis.tex"));
}

TEST(NeuralNetProfileTest, ADirectoryFromSavedDataMustLieUnderTheLibrarysOwn)
{
  ScratchDir scratch;
  // Both library directories are pointed into the scratch area, so the test decides which paths
  // count as the library's own.
  scratch.setEnv("NORVANTA_TEMP_DIR", scratch.makeDir("tmp"));
  scratch.setEnv("NORVANTA_CACHE_DIR", scratch.makeDir("cache"));
  const auto he = HeContext::create("Mockup_Mockup", req);
  auto plain = plainOf(smallDenseNet().tc);
  const HeProfile local = lazyProfile("");

  const std::string outside = scratch.makeDir("elsewhere") + "/lazy";
  NeuralNet refused(*he);
  const std::string message = errorOf(
      [&] { refused.encodeEncrypt(*plain, readBack(local, {{"lazy_load_dir", outside}})); });
  EXPECT_NE(message.find(outside), std::string::npos) << message;
  // The path must be judged before it is created, or a refused profile would still leave a
  // directory behind.
  EXPECT_FALSE(fs::exists(outside));

  NeuralNet accepted(*he);
  accepted.encodeEncrypt(*plain,
                         readBack(local, {{"lazy_load_dir", scratch.file("tmp") + "/lazy"}}));
  EXPECT_TRUE(accepted.isInitialized());
}

TEST(NeuralNetProfileTest, TheDryRunSpreadsOverGpusAndPutsTheDeviceBack)
{
  EmptyContext he;
  he.init(req);
  he.setDefaultDevice(DEVICE_CPU, 0);
  InternalFlags& flags = norvantaInternalFlags();
  // The flags are shared by the whole process, so the previous GPU count is kept and written back
  // after the encoding.
  const int saved = flags.multiMemGpuCount();
  flags.setInt("multiMemGpuCount", 3);
  const HeProfile profile =
      readBack(HeProfile::createForTest(req, TTShape({4, 2, 8}), "regular_3D", 2, true, false,
                                        NONE, "Mockup_Mockup"),
               {{"circuit_scheduling_strategy", "gpu_mem"}});
  // Without this strategy in the restored profile, the device check at the end would say nothing
  // about spreading over GPUs.
  ASSERT_EQ(profile.getCircuitSchedulingStrategy(), "gpu_mem");
  NeuralNet net(he);
  net.encodeEncrypt(*plainOf(smallDenseNet().tc), profile);
  flags.setInt("multiMemGpuCount", saved);
  EXPECT_TRUE(net.isInitialized());
  // Spreading the work may switch the default device along the way; afterwards it must again be
  // the CPU set at the start.
  EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_CPU, 0));
}
