#include "norvanta/base/SafeFileWriter.h"
#include "ScratchDir.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace norvanta;
namespace fs = std::filesystem;

namespace {

std::string contentOf(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeWith(const std::string& path, const std::string& text, bool secret = false)
{
  SafeFileWriter file(path, secret);
  file.out() << text;
  file.commit();
}

// Only the given names remain in the directory: no temporary file is left behind.
std::vector<std::string> entries(const std::string& dir)
{
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path)
{
  struct stat st;
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

} // namespace

TEST(SafeFileWriterTest, WritesReplacesAndSetsModes)
{
  testutil::ScratchDir scratch;
  const mode_t oldMask = ::umask(0);
  writeWith("a.bin", "first");
  writeWith("a.bin", "second");
  writeWith("key.bin", "secret", true);
  ::umask(oldMask);
  EXPECT_EQ(contentOf("a.bin"), "second");
  EXPECT_EQ(modeOf("a.bin"), 0644u);
  EXPECT_EQ(modeOf("key.bin"), 0600u);
  EXPECT_EQ(entries("."), (std::vector<std::string>{"a.bin", "key.bin"}));
}

TEST(SafeFileWriterTest, AFailedOrAbandonedSaveLeavesTheOldFileWhole)
{
  testutil::ScratchDir scratch;
  writeWith("a.bin", "old content");
  EXPECT_THROW(
      {
        SafeFileWriter file("a.bin");
        file.out() << "partial";
        throw std::runtime_error("the save failed midway");
      },
      std::runtime_error);
  EXPECT_EQ(contentOf("a.bin"), "old content");
  EXPECT_EQ(entries("."), (std::vector<std::string>{"a.bin"}));
}

TEST(SafeFileWriterTest, TheNextSaveRemovesTheTemporaryFilesOfKilledSavesOnly)
{
  testutil::ScratchDir scratch;
  writeWith("a.bin", "old content");
  // As a killed save leaves them: no process holds them any more.
  fs::create_directory("sub");
  for (const char* name : {"a.bin.tmp-0123456789abcdef", "sub/a.bin.tmp-00000000000000ff"})
    std::ofstream(name) << "partial";
  // Not a temporary file of a.bin's, by its name.
  for (const char* name : {"a.bin.tmp-0123", "b.bin.tmp-0123456789abcdef", "a.bin.tmp-0123456789ABCDEF"})
    std::ofstream(name) << "keep";
  {
    // A save in progress keeps its file while another save to the same target runs.
    SafeFileWriter live("a.bin");
    live.out() << "in progress";
    writeWith("a.bin", "new content");
    EXPECT_EQ(entries(".").size(), 6u);
    live.commit();
  }
  EXPECT_EQ(contentOf("a.bin"), "in progress");
  EXPECT_EQ(entries("."), (std::vector<std::string>{"a.bin", "a.bin.tmp-0123",
                                                    "a.bin.tmp-0123456789ABCDEF",
                                                    "b.bin.tmp-0123456789abcdef", "sub"}));
  // Another folder's files are another target's.
  EXPECT_EQ(entries("sub"), (std::vector<std::string>{"a.bin.tmp-00000000000000ff"}));
  writeWith("sub/a.bin", "x");
  EXPECT_EQ(entries("sub"), (std::vector<std::string>{"a.bin"}));
}

TEST(SafeFileWriterTest, LinksDirectoriesAndMissingFoldersAreRefused)
{
  testutil::ScratchDir scratch;
  writeWith("victim.txt", "keep me");
  fs::create_symlink(fs::absolute("victim.txt"), "planted");
  fs::create_symlink(fs::absolute("nowhere.txt"), "dangling");
  fs::create_directory("dir");
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([] { writeWith("planted", "x"); }),
            "Refusing to write file planted: it is a symbolic link");
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([] { writeWith("dangling", "x"); }),
            "Refusing to write file dangling: it is a symbolic link");
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([] { writeWith("dir", "x"); }),
            "Failed to write file dir: it is a directory");
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([] { writeWith("no/such/f.bin", "x"); }),
            "Failed to open file no/such/f.bin for writing: No such file or directory");
  EXPECT_EQ(contentOf("victim.txt"), "keep me");
  EXPECT_FALSE(fs::exists("nowhere.txt"));
  EXPECT_EQ(entries("."), (std::vector<std::string>{"dangling", "dir", "planted", "victim.txt"}));
}

// A Ctrl-C that stops a save through SafeFileWriter::save leaves the target as it was,
// with no temporary file beside it, and says so; one that comes once the file is
// renamed says the file holds what was saved. The interrupt is asked at the step named.
TEST(SafeFileWriterTest, AnInterruptedSaveSaysWhetherTheFileWasWritten)
{
  enum class At { WRITING, COMMITTING, AFTER_RENAME };
  struct Case
  {
    At at;
    const char* content;
    const char* says;
  };
  const std::vector<Case> cases = {
      {At::WRITING, "earlier", "was left as it was, and the temporary file removed"},
      {At::COMMITTING, "earlier", "was left as it was, and the temporary file removed"},
      {At::AFTER_RENAME, "new", "holds what was saved"},
  };
  for (const Case& c : cases) {
    testutil::ScratchDir scratch;
    writeWith("a.bin", "earlier");
    // Asked at each step; true from the step named on.
    int checks = 0;
    const int from = c.at == At::WRITING ? 1 : c.at == At::COMMITTING ? 2 : 3;
    setInterruptCheck([&] { return ++checks >= from; });
    std::string said;
    try {
      SafeFileWriter::save("a.bin", [](std::ostream& out) {
        out << "new";
        checkInterruptNow();
        return 3;
      });
      ADD_FAILURE() << "not interrupted";
    } catch (const CallInterrupted& e) {
      said = e.what();
    }
    setInterruptCheck(nullptr);
    EXPECT_NE(said.find("a.bin"), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(contentOf("a.bin"), c.content);
    EXPECT_EQ(entries("."), std::vector<std::string>{"a.bin"});
  }
}
