/*
 * Saves objects and raw buffers as files in a fresh directory per test and checks what FileStorage
 * accepts, refuses and leaves alone. Whole objects go through save() and load(), single buffers
 * through openForWrite() and openForRead(), and a stored object attaches to the storage and is
 * written and read in parts. Opening with the create flag empties a directory that exists, so
 * several tests check that a refusal comes before anything is deleted. Many expectations compare
 * the full message, so rewording one in the library means changing it here too.
 */
#include "norvanta/base/FileStorage.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/FileUtils.h"

#include "base/SaveableTestObjects.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using namespace norvanta_test;
using testutil::errorOf;
using testutil::fileContent;
namespace fs = std::filesystem;

namespace {

class FileStorageTest : public ::testing::Test
{
protected:
  // Each test has a directory of its own, and whatever it leaves there goes with it.
  void SetUp() override { root = FileUtils::createUniqueTempDir(); }
  void TearDown() override { FileUtils::removeDir(root); }

  TestObject sample()
  {
    TestObject obj(STAND_IN_CONTEXT_ID);
    obj.number = 5;
    obj.text = "stored";
    obj.values = {0.5};
    return obj;
  }

  std::string root;
};

} // namespace

TEST_F(FileStorageTest, SavesOneFilePerBufferAndNeverOverwrites)
{
  FileStorage storage(root, false);
  const TestObject obj = sample();
  storage.save(obj, "a");
  // The file holds just the bytes of the object, with nothing added by the storage.
  EXPECT_EQ(fileContent(root + "/a"), bytesOf(obj));

  TestObject other = sample();
  // The second object differs from the first, so an overwrite would show in the file's bytes.
  other.number = 99;
  EXPECT_EQ(errorOf([&] { storage.save(other, "a"); }),
            "FileStorage at path " + root + "/a trying to write to file a but file already exists.");
  EXPECT_THROW(storage.save(other, "a"), std::invalid_argument);
  EXPECT_EQ(fileContent(root + "/a"), bytesOf(obj));

  // load() returns a pointer to a base type; the cast checks that the concrete type was restored.
  auto loaded = std::dynamic_pointer_cast<TestObject>(storage.load(standInContext(), "a"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->number, 5);
}

TEST_F(FileStorageTest, DoesNotWriteThroughASymbolicLink)
{
  const std::string target = root + "/target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, root + "/link");
  FileStorage storage(root, false);
  EXPECT_THROW(storage.save(sample(), "link"), std::invalid_argument);
  EXPECT_EQ(fileContent(target), "keep");
  // A dangling link is not followed either.
  fs::create_symlink(root + "/nothing", root + "/dangling");
  // A check with fs::exists() follows the link and reports false here, so it alone would let the
  // write create "nothing" through the link.
  EXPECT_THROW(storage.save(sample(), "dangling"), std::invalid_argument);
  EXPECT_FALSE(fs::exists(root + "/nothing"));
}

TEST_F(FileStorageTest, RefusesNamesWithSeparators)
{
  FileStorage storage(root, false);
  for (const std::string name : {"x/y", "..\\z", "/abs"}) {
    EXPECT_EQ(errorOf([&] { storage.openForWrite(name); }),
              "Illegal buffer name: " + name +
                  ": FileStorage currently doesn't support buffer names with path seperators, "
                  "slashes or backslashes.");
    EXPECT_THROW(storage.openForRead(name), std::invalid_argument);
  }
  // The names are refused before a file is opened, so nothing is left behind.
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(FileStorageTest, OpeningTheDirectory)
{
  std::ofstream(root + "/old") << "x";
  // With the create flag an existing directory is emptied, so "old" has to be gone.
  FileStorage cleaned(root, true);
  EXPECT_TRUE(fs::is_empty(root));

  const std::string missing = root + "/missing";
  EXPECT_EQ(errorOf([&] { FileStorage s(missing, false); }),
            "Cannot open FileStorage with path " + missing +
                ": path doesn't exist. Create it or turn on the 'create' flag.");
  EXPECT_THROW(FileStorage(missing, false), std::invalid_argument);
  FileStorage created(missing, true);
  EXPECT_TRUE(fs::is_directory(missing));

  EXPECT_THROW(FileStorage("./ab", true), std::runtime_error);

  FileStorage storage(root, false);
  EXPECT_EQ(errorOf([&] { storage.openForRead("none"); }),
            "FileStorage at path " + root + "/none failed to open file none for reading.");
}

TEST_F(FileStorageTest, BuffersCloseOnceAndGuardTheirDirection)
{
  FileStorage storage(root, false);
  {
    // The inner scope ends the writing buffer before the same file is opened for reading.
    Buffer buf = storage.openForWrite("b");
    EXPECT_EQ(buf.getMode(), Buffer::OPEN_OUT);
    EXPECT_THROW(buf.in(), assert_error);
    BinIoUtils::writeInt32(buf.out(), 42);
    buf.close();
    // A second close() must do nothing, so that closing by hand can be followed by another close.
    buf.close();
    EXPECT_EQ(buf.getMode(), Buffer::CLOSED);
  }
  Buffer buf = storage.openForRead("b");
  EXPECT_THROW(buf.out(), assert_error);
  EXPECT_EQ(BinIoUtils::readInt32(buf.in()), 42);
  // Reading past the end of a buffer file throws.
  EXPECT_ANY_THROW(BinIoUtils::readInt32(buf.in()));
}

TEST_F(FileStorageTest, ObjectsAttachedToAStorageWriteAndReadPartByPart)
{
  auto storage = std::make_shared<FileStorage>(root, false);
  {
    TestStoredObject out;
    out.attachOutputStorage(storage);
    EXPECT_TRUE(out.isOutputStorageAttached());
    out.addPart("first");
    out.addPart("second");
    // While attached, the object goes out through flushToStorage() alone; save() is refused.
    EXPECT_EQ(errorOf([&] { bytesOf(out); }),
              "Cannot save an object that is attached to a Storage object. Flush to storage "
              "instead.");
    EXPECT_EQ(errorOf([&] { out.attachOutputStorage(storage); }),
              "This object is already attached to a Storage object");
    out.flushToStorage();
  }
  // Two parts give four buffers: the header, the metadata and one for each part, numbered from 0.
  for (const char* name : {"header", "metadata", "part0", "part1"})
    EXPECT_TRUE(fs::exists(root + "/" + name)) << name;

  TestStoredObject in;
  in.attachInputStorage(storage);
  EXPECT_TRUE(in.isInputStorageAttached());
  // Attaching for input is enough to know the number of parts; no load() comes before it.
  EXPECT_EQ(in.numParts, 2u);
  EXPECT_EQ(in.getPart(1), "second");
  EXPECT_EQ(errorOf([&] { in.attachInputStorage(storage); }),
            "This object is already attached to a storage");
  std::istringstream empty;
  EXPECT_EQ(errorOf([&] { in.load(empty); }),
            "Cannot load an object that is attached to a Storage object. Loading will be done "
            "automatically.");
}

TEST_F(FileStorageTest, AttachRefusals)
{
  auto storage = std::make_shared<FileStorage>(root, false);
  TestObject plain;
  EXPECT_EQ(errorOf([&] { plain.attachOutputStorage(storage); }),
            "This object type doesn't support Storage");

  TestStoredObject loaded;
  // Even an object saved with no parts counts as populated once it has been loaded.
  std::istringstream in(bytesOf(TestStoredObject()));
  loaded.load(in);
  EXPECT_EQ(errorOf([&] { loaded.attachOutputStorage(storage); }),
            "This object is already fully or partially populated, can only attach a storage to "
            "a completely empty object");

  TestStoredObject unattached;
  EXPECT_EQ(errorOf([&] { unattached.flushToStorage(); }),
            "This object is not attached to a Storage object, cannot flush. Save the object "
            "instead.");

  // No "header" buffer: the attachment fails and leaves the object free to try again.
  TestStoredObject target;
  EXPECT_THROW(target.attachInputStorage(storage), std::runtime_error);
  EXPECT_FALSE(target.isInputStorageAttached());
  EXPECT_FALSE(target.isOutputStorageAttached());
  // This would be refused as already attached if the failed attempt had left anything set.
  target.attachOutputStorage(storage);
  EXPECT_TRUE(target.isOutputStorageAttached());
}

TEST_F(FileStorageTest, CreateRefusesAPathThatEndsElsewhereAndDeletesNothing)
{
  // Each refused path leads to a directory with something to lose: "x/y/.." is "x" itself, with
  // its sibling and files, and both link paths lead into "far".
  FileUtils::createDirRecursive(root + "/x/y");
  FileUtils::createDirRecursive(root + "/x/sibling");
  std::ofstream(root + "/x/y/data") << "d";
  std::ofstream(root + "/x/keep") << "k";
  FileUtils::createDir(root + "/far");
  std::ofstream(root + "/far/precious") << "p";
  // The target is made absolute because a relative one would be resolved from the directory that
  // holds the link.
  fs::create_directory_symlink(fs::absolute(root + "/far"), root + "/x/link");
  const std::vector<std::pair<std::string, std::string>> refused{
      {root + "/x/y/..", "names another directory than itself"},
      {root + "/x/link", "it is a symbolic link"},
      {root + "/x/link/sub", "it resolves to"},
  };
  for (const auto& [path, message] : refused) {
    const std::string err = errorOf<std::runtime_error>([&] { FileStorage s(path, true); });
    // Only the telling part of the message is searched for, as the rest depends on the path.
    EXPECT_NE(err.find(message), std::string::npos) << path << ": " << err;
  }
  for (const char* kept : {"/x/y/data", "/x/keep", "/x/sibling", "/far/precious"})
    EXPECT_TRUE(fs::exists(root + kept)) << kept;
  // For "x/link/sub" the refusal must also come before the directory is created on the far side of
  // the link.
  EXPECT_FALSE(fs::exists(root + "/far/sub"));
}

TEST_F(FileStorageTest, APathWithANulIsRefusedBeforeAnythingIsTouched)
{
  FileUtils::createDir(root + "/data");
  std::ofstream(root + "/data/a") << "a";
  // The explicit length of 7 keeps the NUL and the "x" after it; a plain literal would end at
  // "/data". A system call given this string would stop there as well, and with the create flag
  // the existing directory "data" would be the one emptied.
  const std::string nul = root + std::string("/data\0x", 7);
  for (bool create : {true, false}) {
    const std::string err = errorOf<std::invalid_argument>([&] { FileStorage s(nul, create); });
    EXPECT_NE(err.find("holds a NUL character"), std::string::npos) << create << ": " << err;
  }
  // The file survives both rounds, with and without the create flag.
  EXPECT_TRUE(fs::exists(root + "/data/a"));
}

TEST_F(FileStorageTest, ABufferReadMustEndWithItsObjectAndAFolderIsNoBuffer)
{
  FileStorage storage(root, false);
  storage.save(sample(), "a");
  // Appends three bytes after a complete object. The object itself still loads, so only a check
  // for the end of the buffer can notice them.
  std::ofstream(root + "/a", std::ios::app | std::ios::binary) << "xyz";
  EXPECT_EQ(errorOf<std::runtime_error>([&] { storage.load(standInContext(), "a"); }),
            "The buffer a holds 3 bytes after the object loaded from its first " +
                std::to_string(bytesOf(sample()).size()) + " bytes");

  // On Linux a directory can be opened for reading and only the read itself fails, so the refusal
  // has to come from a check of its own.
  FileUtils::createDir(root + "/folder");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { storage.openForRead("folder"); }),
            "FileStorage at path " + root +
                "/folder failed to open file folder for reading: it is a directory.");
}
