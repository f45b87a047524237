/*
 * Runs the FileUtils path, folder and stream helpers against a real file system and compares whole
 * error messages, so a changed wording fails here as well as a changed rule. Tests that touch
 * files first build a ScratchDir and then use relative paths, which are expected to land in its
 * folder; environment variables are changed through it too. Refusal tests follow one pattern: lay
 * out files, make the refused call, then check that the files are still there. That last step
 * matters because a call that threw only after deleting something would pass on the exception
 * alone.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/MissingFileError.h"
#include "ScratchDir.h"
#include "TestHelpers.h"

#include <filesystem>
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>
#include <sstream>
#include <sys/stat.h>
#include <utility>
#include <vector>

using namespace norvanta;
namespace fs = std::filesystem;

namespace {

// Makes a file of exactly the given number of 'x' bytes. Opening for output truncates, so a name
// can be reused with a smaller size, and the stream closes on return, so the size on disk is
// final. A missing parent folder raises no error here; create it first.
void writeFile(const std::string& path, size_t bytes)
{
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, 'x');
}

} // namespace

TEST(FileUtilsTest, RemoveDirRefusesShortNamesAndIgnoresMissingPaths)
{
  testutil::ScratchDir scratch;
  // Neither "ab" nor "abc" exists at this point, so the two calls show that the length rule is
  // applied whether or not the path exists, and that a name passing it may be missing.
  EXPECT_EQ(testutil::errorOf([] { FileUtils::removeDir("ab"); }),
            "dirName must contain at least 3 characters");
  EXPECT_NO_THROW(FileUtils::removeDir("abc"));

  FileUtils::createDirRecursive("abc/d/e");
  writeFile("abc/d/e/f.txt", 10);
  // The folder still holds two nested levels and a file, so this passes only if the removal is
  // recursive.
  FileUtils::removeDir("abc");
  EXPECT_FALSE(FileUtils::fileExists("abc"));
}

TEST(FileUtilsTest, CreateCleanDirCountsNameAfterFirstSlash)
{
  testutil::ScratchDir scratch;
  // "./ab" is four characters long, yet the message counts 2: the leading "./" must not help a
  // short name past the limit of 3.
  EXPECT_EQ(testutil::errorOf([] { FileUtils::createCleanDir("./ab"); }),
            "Cannot create a clean directory ./ab with 2 characters, name must contain at "
            "least 3 characters");

  FileUtils::createDir("abc");
  writeFile("abc/old.bin", 5);
  // The folder must still be there afterwards and have lost old.bin, so both its existence and its
  // emptiness are checked.
  FileUtils::createCleanDir("abc");
  EXPECT_TRUE(fs::is_directory("abc"));
  EXPECT_TRUE(fs::is_empty("abc"));

  // One level only: a missing parent fails, after the refusal checks passed.
  EXPECT_THROW(FileUtils::createCleanDir("missing/child"), std::runtime_error);
}

TEST(FileUtilsTest, CreateCleanDirJudgesTheCanonicalPathAndEmptiesInPlace)
{
  testutil::ScratchDir scratch;
  // HOME is set to the innermost of these folders, which makes "work/keep" an ancestor of the home
  // directory without involving the real one.
  FileUtils::createDirRecursive("work/keep/sub");
  writeFile("work/keep/data.bin", 3);
  writeFile("outside.txt", 4);
  scratch.setEnv("HOME", scratch.path() + "/work/keep/sub");
  // Each path passes the length rule as written but names the root, the working
  // directory, an ancestor of it or of the home directory once resolved.
  for (const std::string& path : {std::string("/.//"), std::string("/../"), std::string("./abc/.."),
                                  std::string("work/keep/sub/../.."), std::string("work/keep"),
                                  std::string("../" + fs::path(scratch.path()).filename().string()),
                                  scratch.path() + "/work/keep/sub"}) {
    // For example, "work/keep/sub/../.." resolves to "work", which contains HOME, and "./abc/.."
    // resolves to the working directory although abc does not exist. The calls are real, so the
    // refusal has to come before the first deletion.
    EXPECT_THROW(FileUtils::createCleanDir(path), std::runtime_error) << path;
  }
  // These two files lie inside the folders the refused paths resolve to, so their survival shows
  // that nothing was emptied before the exception.
  EXPECT_TRUE(fs::exists("work/keep/data.bin"));
  EXPECT_TRUE(fs::exists("outside.txt"));

  // An existing folder is emptied, never removed and recreated, and a link inside is
  // removed, not followed.
  scratch.setEnv("HOME", "/nonexistent-home");
  FileUtils::createDirRecursive("tree/branch");
  writeFile("tree/leaf.txt", 2);
  // The target is made absolute because a relative one would be looked up from inside "tree",
  // where there is no outside.txt, and the link would dangle.
  fs::create_symlink(fs::absolute("outside.txt"), "tree/link");
  struct stat before, after;
  // ASSERT stops the test if stat fails, since the inode comparison below would otherwise read an
  // unfilled struct.
  ASSERT_EQ(::stat("tree", &before), 0);
  FileUtils::createCleanDir("tree");
  ASSERT_EQ(::stat("tree", &after), 0);
  // An unchanged inode number is the sign that the directory itself was kept and only its entries
  // went.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(fs::is_empty("tree"));
  EXPECT_TRUE(fs::exists("outside.txt"));

  // A link to a directory and a plain file are refused as they stand.
  FileUtils::createDir("real");
  // This file sits behind the link "alias"; if the link were followed, the call would empty "real"
  // and the file would be gone.
  writeFile("real/kept.txt", 1);
  fs::create_directory_symlink(fs::absolute("real"), "alias");
  EXPECT_THROW(FileUtils::createCleanDir("alias"), std::runtime_error);
  EXPECT_THROW(FileUtils::createCleanDir("outside.txt"), std::runtime_error);
  EXPECT_TRUE(fs::exists("real/kept.txt"));
}

TEST(FileUtilsTest, CreateCleanDirEmptiesOnlyTheFolderItsTextNames)
{
  testutil::ScratchDir scratch;
  scratch.setEnv("HOME", "/nonexistent-home");
  FileUtils::createDirRecursive("x/y");
  FileUtils::createDirRecursive("x/sibling");
  writeFile("x/y/data.bin", 3);
  writeFile("x/keep.txt", 2);
  // This tree lies outside "x" and is reached only through the link "x/link", so a deletion that
  // followed the link would show up here.
  FileUtils::createDirRecursive("elsewhere/d");
  writeFile("elsewhere/d/other.bin", 4);
  fs::create_directory_symlink(fs::absolute("elsewhere"), "x/link");
  // Each resolves to a folder other than the one its last component names, or
  // reaches it through a link: nothing may be deleted.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"x/y/..", "names another directory than itself"},
      {"x/y/../", "names another directory than itself"},
      {"x/y/.", "names another directory than itself"},
      {"x/link/d", "it resolves to"},
      {"x/link/d/", "it resolves to"},
      {"x/link/new", "it resolves to"},
      {scratch.path() + "/x/link/d", "it resolves to"},
      {"x/link/../y", "it resolves to"},
  };
  // The expected fragment tells two reasons apart. A path ending in "." or ".." does not name its
  // folder by its last component; a path through a link ends somewhere other than its text says.
  // In "x/link/../y" the system goes to "elsewhere", up to the scratch folder and on to "y" there,
  // while the text alone suggests "x/y".
  for (const auto& [path, message] : refused) {
    const std::string err = testutil::errorOf<std::runtime_error>([&] { FileUtils::createCleanDir(path); });
    EXPECT_NE(err.find(message), std::string::npos) << path << ": " << err;
  }
  // Each entry belongs to a folder that one of the refused paths names or resolves to, or lies
  // beside it.
  for (const char* kept : {"x/y/data.bin", "x/keep.txt", "x/sibling", "elsewhere/d/other.bin"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  // "x/link/new" did not exist before the call, so this catches a folder created through the link
  // ahead of the check.
  EXPECT_FALSE(fs::exists("elsewhere/new"));

  // Harmless spellings of a plain folder still work.
  FileUtils::createCleanDir("x/./y/");
  // A "." in the middle and a trailing slash leave "y" as the last named component, so the path is
  // accepted, and the file one level up stays.
  EXPECT_TRUE(fs::is_empty("x/y"));
  EXPECT_TRUE(fs::exists("x/keep.txt"));
}

TEST(FileUtilsTest, EveryPathFunctionRefusesAnEmbeddedNul)
{
  testutil::ScratchDir scratch;
  FileUtils::createDirRecursive("data/full");
  writeFile("data/full/a.bin", 1);
  writeFile("out.bin", 1);
  // The explicit lengths are needed because construction from a literal alone stops at the first
  // NUL. 6 is "data", the NUL and "x"; 12 is the 7 characters of "out.bin", the NUL and ".txt".
  // Cut at the NUL, both strings name entries that exist, which is what makes a missed check
  // visible.
  const std::string nul("data\0x", 6), file("out.bin\0.txt", 12);
  // The lambdas capture the two strings by reference, which is valid because they are called
  // within this test. A new FileUtils function that takes a path belongs in this list.
  const std::vector<std::pair<std::string, std::function<void()>>> calls{
      {"createDir", [&] { FileUtils::createDir(nul); }},
      {"createDirRecursive", [&] { FileUtils::createDirRecursive(nul + "/a"); }},
      {"removeDir", [&] { FileUtils::removeDir(nul); }},
      {"createCleanDir", [&] { FileUtils::createCleanDir(nul); }},
      {"fileExists", [&] { FileUtils::fileExists(file); }},
      {"openInputFile", [&] { FileUtils::openInputFile(file); }},
      {"openIfstream", [&] { FileUtils::openIfstream(file); }},
      {"openOfstream", [&] { FileUtils::openOfstream(file); }},
      {"reportFileSize", [&] { FileUtils::reportFileSize(file); }},
  };
  for (const auto& [name, call] : calls) {
    // The exception type is part of the rule: a bad path is an invalid argument, not a failed file
    // operation.
    const std::string err = testutil::errorOf<std::invalid_argument>(call);
    EXPECT_NE(err.find("holds a NUL character at position"), std::string::npos) << name << ": " << err;
  }
  // Had the name been cut at the NUL, removeDir or createCleanDir would have deleted this file,
  // and openOfstream would have truncated out.bin to 0 bytes.
  EXPECT_TRUE(fs::exists("data/full/a.bin"));
  EXPECT_EQ(fs::file_size("out.bin"), 1u);
  // Positions count from 0: "out.bin" fills 0 to 6, so the NUL is at 7. It is printed as \x00 to
  // keep the message readable.
  EXPECT_EQ(testutil::errorOf<std::invalid_argument>([&] { FileUtils::checkPath(file); }),
            "The path \"out.bin\\x00.txt\" holds a NUL character at position 7: a path cannot "
            "hold one");
  // A file's content given for its name is shown by its start, not quoted whole.
  const std::string content = "{\"coef_\": [" + std::string(600, '1') + "]}";
  // The length is that of the one name, without "data/": 11 characters up to the bracket, 600
  // digits and 2 closing characters give 613.
  EXPECT_EQ(testutil::errorOf<std::invalid_argument>(
                [&] { FileUtils::checkPath("data/" + content); }),
            "The file name \"{\"coef_\": [11111111111111111111111111111...\" is 613 bytes long, "
            "beyond the 255 bytes of a name that a file system takes: is it the file's content? A "
            "call that reads a file takes its path; one that takes streams takes its content");
  // Exactly 255 bytes is still accepted, and the limit holds for each component: the whole path
  // here is 511 bytes long.
  EXPECT_NO_THROW(FileUtils::checkPath(std::string(255, 'a') + "/" + std::string(255, 'b')));
}

TEST(FileUtilsTest, ReadersRefuseAFolderAndLoadWholeFileRefusesBytesAfterTheObject)
{
  testutil::ScratchDir scratch;
  FileUtils::createDir("folder");
  // On Linux a folder can be opened for reading and only the first read fails, so a check of the
  // open alone would let it through.
  EXPECT_EQ(testutil::errorOf<std::runtime_error>(
                [] { FileUtils::openIfstream("folder", std::ios::in, std::ios::badbit); }),
            "Failed to open file folder: it is a directory");

  writeFile("three.bin", 3);
  // Consumes exactly two bytes and leaves the rest, as a loader does when data follows its object.
  // The count it returns comes back as the result of loadWholeFile.
  auto readTwo = [](std::istream& in) {
    char b[2];
    in.read(b, 2);
    return static_cast<int>(in.gcount());
  };
  // The reader takes 2 of the 3 bytes, so 1 is left over; the message gives both numbers.
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { FileUtils::loadWholeFile("three.bin", readTwo); }),
            "The file holds 1 bytes after the object loaded from its first 2 bytes (file three.bin)");
  writeFile("two.bin", 2);
  EXPECT_EQ(FileUtils::loadWholeFile("two.bin", readTwo), 2);
  // A reader that runs into the end has read everything.
  EXPECT_NO_THROW(FileUtils::loadWholeFile("two.bin", [](std::istream& in) {
    // The iterators drain the stream buffer directly, so all bytes are consumed without a
    // formatted read. The extra parentheses keep the line from being parsed as a function
    // declaration. This reader returns nothing, which loadWholeFile must accept as well.
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }));
}

// A refusal of a load says what it was to load, the file and the cause, without the
// names the code gives itself.
TEST(FileUtilsTest, LoadRefusalsNameTheObjectTheFileAndTheCauseInWords)
{
  struct Case
  {
    // The text a failed load gave, the words for what was being loaded, and the complete sentence
    // expected from the two.
    std::string cause, object, said;
  };
  // Code names are dropped at the start ("TTDim::load:") and in the middle, and "Foo::bar" inside
  // a sentence shrinks to "bar". "std::bad_alloc" turns into "out of memory" and an empty cause
  // into "no reason given". A cause that already names the object and the file passes unchanged,
  // and an empty object adds only the file.
  const std::vector<Case> cases = {
      {"TTDim::load: invalid saved dimension 5", "tile tensor",
       "Cannot load the tile tensor: invalid saved dimension 5 (file f.bin)"},
      {"HeModel::loadImpl: the stream failed (short, corrupt or unwritable data)", "model",
       "Cannot load the model: the stream failed (short, corrupt or unwritable data) (file f.bin)"},
      {"Failed to read: norvanta::BinIoUtils::readSizeTChecked() failed: too large", "context",
       "Cannot load the context: Failed to read: too large (file f.bin)"},
      {"Reading in Foo::bar went wrong", "context",
       "Cannot load the context: Reading in bar went wrong (file f.bin)"},
      {"Failed to read a SEAL ciphertext: std::bad_alloc", "ciphertext tile",
       "Cannot load the ciphertext tile: Failed to read a SEAL ciphertext: out of memory "
       "(file f.bin)"},
      {"A lattigo object ends after 3 of its 9 bytes", "ciphertext tile",
       "Cannot load the ciphertext tile: A lattigo object ends after 3 of its 9 bytes "
       "(file f.bin)"},
      {"The saved model encoder is damaged: bytes 1 to 2 no longer match (file f.bin)",
       "model encoder",
       "The saved model encoder is damaged: bytes 1 to 2 no longer match (file f.bin)"},
      {"Input stream ended unexpectedly: expected 4 bytes, read 3", "secret key",
       "Cannot load the secret key: Input stream ended unexpectedly: expected 4 bytes, read 3 "
       "(file f.bin)"},
      {"", "model", "Cannot load the model: no reason given (file f.bin)"},
      {"lattigo_unmarshalBinarySecretKey: malformed data", "secret key",
       "Cannot load the secret key: malformed data (file f.bin)"},
      {"expecting SECRETKEY, received HeModel", "secret key",
       "Cannot load the secret key: expecting SECRETKEY, received HeModel (file f.bin)"},
      {"CTTE mismatch", "", "CTTE mismatch (file f.bin)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileUtils::loadRefusal(c.cause, c.object, "f.bin"), c.said) << c.cause;
  // The path's own words do not stand for the object; several files are listed.
  EXPECT_EQ(FileUtils::loadRefusal("cut short", "model", "model.bin"),
            "Cannot load the model: cut short (file model.bin)");
  // With several files the suffix becomes "files" and joins the names with commas in the order
  // given.
  EXPECT_EQ(FileUtils::loadRefusal("cut short", "NeuralNetPlain model",
                                   std::vector<std::string>{"w.h5", "a.json"}),
            "Cannot load the NeuralNetPlain model: cut short (files w.h5, a.json)");
  // The cause already says NeuralNetPlain, a word of the object, so no "Cannot load" is put in
  // front and only the file is added.
  EXPECT_EQ(FileUtils::loadRefusal("NeuralNetPlain reads a network", "NeuralNetPlain model",
                                   "n.json"),
            "NeuralNetPlain reads a network (file n.json)");
  // Here the cause mentions w.h5, so the file list is left off, although a.json is not mentioned;
  // the object is missing from the cause and is added.
  EXPECT_EQ(FileUtils::loadRefusal("H5Fopen failed for w.h5", "NeuralNetPlain model",
                                   std::vector<std::string>{"w.h5", "a.json"}),
            "Cannot load the NeuralNetPlain model: H5Fopen failed for w.h5");

  // Every std::exception of a load is told so and keeps its cause nested; a logic error
  // becomes a runtime error, an invalid argument stays one, a memory shortage passes.
  const auto told = [](auto thrown) {
    // The generic parameter keeps the static type of the exception, so the throw raises precisely
    // the type handed in. The copy is captured by value because the returned lambda runs after
    // told() has ended.
    return [thrown] { FileUtils::withFileName("f.bin", "ciphertext tile", [&] { throw thrown; }); };
  };
  EXPECT_EQ(testutil::errorOf<std::runtime_error>(told(std::logic_error("ciphertext data is invalid"))),
            "Cannot load the ciphertext tile: ciphertext data is invalid (file f.bin)");
  // invalid_argument derives from logic_error, so it has to be recognised before the conversion of
  // logic errors to runtime errors. The text also shows that a code name followed by a dash is
  // removed like one followed by a colon.
  EXPECT_EQ(testutil::errorOf<std::invalid_argument>(told(std::invalid_argument("Bad::x - no"))),
            "Cannot load the ciphertext tile: no (file f.bin)");
  // Only the text "std::bad_alloc" is put into words; a thrown bad_alloc leaves with its type
  // unchanged, so callers can still catch it.
  EXPECT_THROW(told(std::bad_alloc())(), std::bad_alloc);
}

TEST(FileUtilsTest, CreateDirIsOneLevelAndTolerant)
{
  testutil::ScratchDir scratch;
  FileUtils::createDir("one");
  EXPECT_NO_THROW(FileUtils::createDir("one"));
  // "x" does not exist and is not created on the way; createDirRecursive is the call for that.
  EXPECT_THROW(FileUtils::createDir("x/y"), std::runtime_error);
  writeFile("plain", 1);
  // An entry that already exists is tolerated only if it is a directory, so a plain file in the
  // way is an error.
  EXPECT_THROW(FileUtils::createDir("plain"), std::runtime_error);
}

TEST(FileUtilsTest, FileExistsCoversAnyEntryAndNonDirectoryComponents)
{
  testutil::ScratchDir scratch;
  writeFile("f.txt", 1);
  FileUtils::createDir("d");
  EXPECT_TRUE(FileUtils::fileExists("f.txt"));
  EXPECT_TRUE(FileUtils::fileExists("d"));
  EXPECT_FALSE(FileUtils::fileExists("nothing"));
  // The system reports "not a directory" here instead of "no such file"; both have to count as
  // absent, not as a failure.
  EXPECT_FALSE(FileUtils::fileExists("f.txt/below"));
}

TEST(FileUtilsTest, CreateUniqueTempDirIsFreshPrivateAndUnderBase)
{
  testutil::ScratchDir scratch;
  // The variable ends in a slash on purpose. The base is joined as given with another slash, which
  // explains the double slash expected below.
  scratch.setEnv("NORVANTA_TEMP_DIR", scratch.makeDir("base") + "/");
  std::string a = FileUtils::createUniqueTempDir();
  std::string b = FileUtils::createUniqueTempDir();
  EXPECT_NE(a, b);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // unique ending open.
  EXPECT_EQ(a.rfind(scratch.path() + "/base//norvanta_", 0), 0u) << a;
  struct stat st{};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits, leaving the permissions: full access for the owner and none
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(a));
}

// A directory the variable names is never made, so a mistyped path leaves nothing behind;
// a path that names a file, or nothing, is refused in a sentence naming both.
TEST(FileUtilsTest, CreateUniqueTempDirRefusesABaseThatIsNoDirectoryAndCreatesNone)
{
  testutil::ScratchDir scratch;
  // Several levels are missing here, so creating even the first of them would be noticed by the
  // check on "/no" at the end.
  const std::string missing = scratch.path() + "/no/such/dir";
  const std::string file = scratch.file("plain");
  std::ofstream(file) << "x";
  struct Case
  {
    std::string base;
    std::string message;
  };
  // A path below a plain file is reported as missing, not as "not a directory", because it is the
  // whole path that does not exist. A variable set to the empty string is an error too; only an
  // unset one selects ./norvanta_tmp.
  const std::vector<Case> cases = {
      {missing, "NORVANTA_TEMP_DIR names \"" + missing + "\", which does not exist: temporary "
                "directories are made in a directory that exists, which the library does not "
                "create; create it, or unset the variable for ./norvanta_tmp"},
      {file, "NORVANTA_TEMP_DIR names \"" + file + "\", which is not a directory: set it to a "
             "directory that exists, or unset it for ./norvanta_tmp"},
      {file + "/below", "NORVANTA_TEMP_DIR names \"" + file + "/below\", which does not exist: "
                        "temporary directories are made in a directory that exists, which the "
                        "library does not create; create it, or unset the variable for "
                        "./norvanta_tmp"},
      {"", "NORVANTA_TEMP_DIR is set to the empty string, which names no directory: set it to "
           "a directory that exists, or unset it for ./norvanta_tmp"},
  };
  for (const Case& c : cases) {
    scratch.setEnv("NORVANTA_TEMP_DIR", c.base);
    EXPECT_EQ(c.message, testutil::errorOf<std::runtime_error>(
                             [] { FileUtils::createUniqueTempDir(); }))
        << c.base;
  }
  EXPECT_FALSE(fs::exists(scratch.path() + "/no"));
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(FileUtilsTest, PathSplitting)
{
  struct Case
  {
    std::string path, ext, file, dir;
  };
  // The extension starts at the last dot of the last component, so the dot in "dir.d" does not
  // count and "archive.tar.gz" gives ".gz". Unlike in std::filesystem, ".bashrc" is all extension.
  // "." and ".." have none, and upper case is kept.
  const Case cases[] = {
      {"a/b/c.txt", ".txt", "c.txt", "a/b"},
      {"c.txt", ".txt", "c.txt", ""},
      {"dir.d/noext", "", "noext", "dir.d"},
      {"/home/u/.bashrc", ".bashrc", ".bashrc", "/home/u"},
      {"x/archive.tar.gz", ".gz", "archive.tar.gz", "x"},
      {"a/..", "", "..", "a"},
      {".", "", ".", ""},
      {"w.H5", ".H5", "w.H5", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileUtils::extractExtension(c.path), c.ext) << c.path;
    EXPECT_EQ(FileUtils::extractFilename(c.path), c.file) << c.path;
    EXPECT_EQ(FileUtils::extractDirectory(c.path), c.dir) << c.path;
  }
  // A backslash counts as a separator on every platform, although POSIX allows it inside a file
  // name.
  EXPECT_TRUE(FileUtils::pathHasSeparators("a\\b"));
  EXPECT_TRUE(FileUtils::pathHasSeparators("a/b"));
  EXPECT_FALSE(FileUtils::pathHasSeparators("ab.txt"));
}

TEST(FileUtilsTest, StreamOpenersFailLoudlyAndApplyTheMask)
{
  testutil::ScratchDir scratch;
  EXPECT_EQ(testutil::errorOf([] { FileUtils::openIfstream("no/such.bin", std::ios::binary); }),
            "Failed to open file no/such.bin");
  EXPECT_EQ(testutil::errorOf([] { FileUtils::openOfstream("no/such.bin", std::ios::binary); }),
            "Failed to open file no/such.bin");
  // A file to read that names nothing is told apart, with its path; a folder, or a
  // file to write in a folder that does not exist, is not a missing file.
  try {
    // Caught by hand instead of through errorOf because the path kept in the exception is checked,
    // not its text.
    FileUtils::openInputFile("no/such.bin");
    ADD_FAILURE() << "no throw";
  } catch (const MissingFileError& e) {
    EXPECT_EQ(e.getPath(), "no/such.bin");
  }
  FileUtils::createDir("folder");
  // The vector type is spelled out because two lambdas have different types and a bare braced list
  // could not be deduced. In the loop, the MissingFileError handler stands before the
  // runtime_error one because handlers are tried in order.
  for (const std::function<void()>& open :
       std::vector<std::function<void()>>{[] { FileUtils::openIfstream("folder"); },
                                          [] { FileUtils::openOfstream("no/such.bin"); }})
    try {
      open();
      ADD_FAILURE() << "no throw";
    } catch (const MissingFileError& e) {
      ADD_FAILURE() << e.what();
    } catch (const std::runtime_error&) {
    }

  {
    // The inner block closes the stream, so the three bytes are on disk before the file is opened
    // again.
    std::ofstream out = FileUtils::openOfstream("f.bin", std::ios::binary,
                                                std::ios::failbit | std::ios::badbit);
    out << "abc";
  }
  std::ifstream in = FileUtils::openIfstream("f.bin", std::ios::binary,
                                             std::ios::failbit | std::ios::badbit);
  char buf[8];
  // Asking for 8 of 3 bytes sets failbit, which throws because the opener passed the mask on to
  // the stream.
  EXPECT_THROW(in.read(buf, 8), std::ios_base::failure);

  std::ifstream quiet = FileUtils::openIfstream("f.bin");
  quiet.read(buf, 8);
  // Without a mask the same short read stays silent and is seen only through the byte count.
  EXPECT_EQ(quiet.gcount(), 3);
}

TEST(FileUtilsTest, RewindStreamsRestartsStreamsReadToTheEnd)
{
  auto s = std::make_shared<std::istringstream>("xyz");
  std::string word;
  *s >> word;
  // The word ends at the end of the data, not at a space, so eofbit is set. That is the state the
  // rewind has to undo, because no further extraction works while it is set.
  ASSERT_TRUE(s->eof());
  FileUtils::rewindStreams({s});
  *s >> word;
  EXPECT_EQ(word, "xyz");
}

TEST(FileUtilsTest, ReportFileSizeChoosesUnit)
{
  testutil::ScratchDir scratch;
  struct Case
  {
    size_t bytes;
    std::string line;
  };
  // 1536 / 1024 gives 1.50 KB, and 3 * 1048576 / 2 = 1572864 bytes gives 1.50 MB. The KB step
  // begins at exactly 1024. Below it the unit is empty, which leaves a space before the line
  // break.
  const Case cases[] = {{1536, "Size of t: 1.50 KB\n"},
                        {500, "Size of t: 500.00 \n"},
                        {1024, "Size of t: 1.00 KB\n"},
                        {3 * 1048576 / 2, "Size of t: 1.50 MB\n"}};
  for (const Case& c : cases) {
    writeFile("f.bin", c.bytes);
    ::testing::internal::CaptureStdout();
    int64_t size = FileUtils::reportFileSize("f.bin", "t");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    // The returned value is the plain byte count, whatever unit was printed.
    EXPECT_EQ(size, static_cast<int64_t>(c.bytes));
  }
  ::testing::internal::CaptureStdout();
  // An empty label falls back to the path. The file still has the size of the last case, 1.50 MB.
  FileUtils::reportFileSize("f.bin", "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Size of f.bin: 1.50 MB\n");
  EXPECT_THROW(FileUtils::reportFileSize("missing.bin"), std::runtime_error);
}

TEST(FileUtilsTest, ExtractFileExtensionsChecksTheValidSet)
{
  std::set<std::string> valid{".json", ".h5"};
  // The result follows the order of the names, not the sorted order of the set.
  EXPECT_EQ(FileUtils::extractFileExtensions({"model.json", "weights.h5"}, valid),
            (std::vector<std::string>{".json", ".h5"}));
  // One bad name fails the whole call even after a good one. The extensions are listed in set
  // order, so ".h5" comes before ".json".
  EXPECT_EQ(testutil::errorOf([&] { FileUtils::extractFileExtensions({"model.json", "model.txt"}, valid); }),
            "The provided file named model.txt has a name with invalid file extension. The "
            "valid extensions are: [.h5,.json].");
}

TEST(FileUtilsTest, SortByExtensionIsStableAndMovesStreams)
{
  std::set<std::string> valid{FileUtils::ONNX_EXTENSION, FileUtils::H5_EXTENSION,
                              FileUtils::CSV_EXTENSION, FileUtils::JSON_EXTENSION};
  std::vector<std::string> names{"w.h5", "m.json", "x.h5"};
  std::vector<std::shared_ptr<std::istream>> streams;
  // Each stream holds its own name as content, so the pairing of streams and names can be checked
  // after sorting.
  for (const auto& n : names)
    streams.push_back(std::make_shared<std::istringstream>(n));
  FileUtils::sortByExtension(streams, names, valid);
  // ".h5" sorts before ".json", and w.h5 stays ahead of x.h5 because equal extensions keep their
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"w.h5", "x.h5", "m.json"}));
  std::vector<std::string> contents;
  for (auto& s : streams) {
    std::string w;
    *s >> w;
    contents.push_back(w);
  }
  // Equal lists mean that each stream moved together with its name.
  EXPECT_EQ(contents, names);

  std::vector<std::shared_ptr<std::istream>> none;
  std::vector<std::string> more{"b.onnx", "a.csv"};
  // An empty stream list is allowed and only the names are sorted.
  FileUtils::sortByExtension(none, more, valid);
  EXPECT_EQ(more, (std::vector<std::string>{"a.csv", "b.onnx"}));
  EXPECT_TRUE(none.empty());

  // Invalid extensions leave both lists untouched; a single name is not checked.
  std::vector<std::string> bad{"b.json", "a.txt"};
  EXPECT_THROW(FileUtils::sortByExtension(none, bad, valid), std::invalid_argument);
  EXPECT_EQ(bad, (std::vector<std::string>{"b.json", "a.txt"}));
  std::vector<std::string> single{"a.txt"};
  EXPECT_NO_THROW(FileUtils::sortByExtension(none, single, valid));

  std::vector<std::shared_ptr<std::istream>> oneStream{streams[0]};
  // One stream against two names cannot be paired, so any count other than zero or the number of
  // names must trip the assertion.
  EXPECT_THROW(FileUtils::sortByExtension(oneStream, more, valid), assert_error);
}
