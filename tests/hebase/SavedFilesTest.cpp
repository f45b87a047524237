// Saving to and loading from files: never through a planted link, never a half-written
// file, and load errors that name the file.
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/Saveable.h"

#include "base/ScratchDir.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace norvanta;
namespace fs = std::filesystem;

namespace {

// Reads in binary so that the bytes compare unchanged. A file that cannot be opened gives an empty
// string instead of an error, so it shows up only in the comparison that follows.
std::string contentOf(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace

TEST(SavedFilesTest, SavesRefuseAPlantedLinkAndLeaveItsTargetAlone)
{
  testutil::ScratchDir scratch;
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 3, 40, 10));
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3});
  { std::ofstream("victim.bin") << "precious"; }
  fs::create_symlink(fs::absolute("victim.bin"), "tile.bin");
  fs::create_symlink(fs::absolute("victim.bin"), "ctx.bin");
  fs::create_symlink(fs::absolute("victim.bin"), "sk.bin");
  // The target of the links exists, so an open for writing that followed one would truncate it.
  // The content check below catches that even if the save threw afterwards.
  EXPECT_THROW(c.saveToFile("tile.bin"), std::runtime_error);
  EXPECT_THROW(he->saveToFile("ctx.bin"), std::runtime_error);
  EXPECT_THROW(he->saveSecretKeyToFile("sk.bin"), std::runtime_error);
  EXPECT_EQ(contentOf("victim.bin"), "precious");

  // Saved for real, the key file is owner-only and the tile reloads.
  he->saveSecretKeyToFile("key.bin");
  struct stat st;
  ASSERT_EQ(::stat("key.bin", &st), 0);
  // The mask drops the file type bits of st_mode; 0600 is read and write for the owner and nothing
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  c.saveToFile("good.bin");
  CTile back(*he);
  back.loadFromFile("good.bin");
  EXPECT_EQ(back.getChainIndex(), c.getChainIndex());
}

TEST(SavedFilesTest, LoadErrorsNameTheFile)
{
  testutil::ScratchDir scratch;
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 3, 40, 10));
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3});
  c.saveToFile("good.bin");
  const std::string full = contentOf("good.bin");
  { std::ofstream("cut.bin", std::ios::binary) << full.substr(0, full.size() / 2); }
  fs::create_directory("folder");
  CTile target(*he);
  // Half the bytes let the file open but not the tile finish, so the error arises during reading
  // and still has to carry the file name.
  const std::string cut = testutil::errorOf<std::runtime_error>([&] { target.loadFromFile("cut.bin"); });
  EXPECT_NE(cut.find("(file cut.bin)"), std::string::npos) << cut;
  // Standard library stream exceptions can carry text such as basic_ios::clear; its absence shows
  // that this raw text is not passed on.
  EXPECT_EQ(cut.find("basic_ios"), std::string::npos) << cut;
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { target.loadFromFile("folder"); }),
            "Failed to open file folder: it is a directory");
  EXPECT_NE(testutil::errorOf<std::runtime_error>([] { loadHeContextFromFile("cut.bin"); })
                .find("(file cut.bin)"),
            std::string::npos);
}

TEST(SavedFilesTest, AnUnknownClassNameIsQuotedWithItsControlBytesEscaped)
{
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 3, 40, 10));
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1});
  std::stringstream ss;
  c.save(ss);
  std::string bytes = ss.str();
  // Two bytes of the class name are overwritten in place, so the stream keeps its length and only
  // the name is wrong: CTile becomes the bytes 1B and FF followed by ile.
  const size_t at = bytes.find("CTile");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = '\x1b';
  bytes[at + 1] = '\xff';
  std::istringstream in(bytes);
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { Saveable::load(*he, in); }),
            "File contains unrecognized Saveable object \\x1B\\xFFile");
}
