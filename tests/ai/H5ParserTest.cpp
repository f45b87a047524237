#include "base/TestHelpers.h"
#include "norvanta/ai/H5Parser.h"
#include "norvanta/base/Directories.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <signal.h>
#include <unistd.h>

#ifdef NORVANTA_HAVE_HDF5

#include <H5Cpp.h>

#include <filesystem>

#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

namespace norvanta {
namespace {

template <typename T>
void writeDataSet(H5::Group& group, const std::string& name, const std::vector<hsize_t>& dims,
                  const std::vector<T>& values, const H5::PredType& type)
{
  H5::DataSpace space(static_cast<int>(dims.size()), dims.data());
  H5::DataSet set = group.createDataSet(name, type, space);
  set.write(values.data(), type);
}

// Adds a rows x cols data set of zeros, deflated in square chunks: few bytes that declare
// many values.
void addDeflatedZeros(const std::string& file, const std::string& name, hsize_t rows, hsize_t cols, hsize_t chunk)
{
  H5::H5File h5(file, H5F_ACC_RDWR);
  H5::DSetCreatPropList chunked;
  const hsize_t chunkDims[2] = {chunk, chunk};
  chunked.setChunk(2, chunkDims);
  chunked.setDeflate(9);
  const hsize_t dims[2] = {rows, cols};
  h5.createDataSet(name, H5::PredType::NATIVE_DOUBLE, H5::DataSpace(2, dims), chunked)
      .write(std::vector<double>(rows * cols, 0.0).data(), H5::PredType::NATIVE_DOUBLE);
}

// A Keras-like weight file: dense/dense/{kernel:0 (3x4), bias:0 (10)}, a 70x130 set, an
// integer set and a string set.
class H5ParserTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    dir = FileUtils::createUniqueTempDir();
    path = dir + "/weights.h5";
    H5::H5File file(path, H5F_ACC_TRUNC);
    H5::Group outer = file.createGroup("dense");
    H5::Group layer = outer.createGroup("dense");
    std::vector<double> kernel(12);
    for (int i = 0; i < 12; ++i)
      kernel[i] = i + 0.5;
    writeDataSet(layer, "kernel:0", {3, 4}, kernel, H5::PredType::NATIVE_DOUBLE);
    writeDataSet(layer, "bias:0", {10}, std::vector<float>(10, 1.25f), H5::PredType::NATIVE_FLOAT);
    H5::Group root = file.openGroup("/");
    std::vector<double> wide(70 * 130);
    for (size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<double>(i);
    writeDataSet(root, "wide", {70, 130}, wide, H5::PredType::NATIVE_DOUBLE);
    writeDataSet(root, "counts", {2, 2}, std::vector<int>{1, -2, 3, 4}, H5::PredType::NATIVE_INT);
    file.createGroup("nobias");
    H5::StrType strType(H5::PredType::C_S1, 4);
    H5::DataSpace space(1, std::vector<hsize_t>{2}.data());
    file.createDataSet("names", strType, space).write("abcdefgh", strType);
    file.close();
  }

  void TearDown() override { FileUtils::removeDir(dir); }

  std::string dir;
  std::string path;
};

using testutil::errorOf;

// Sets an environment variable for a scope, and puts back what was there.
class ScopedEnv
{
public:
  ScopedEnv(const char* name, const std::string& value) : name(name)
  {
    const char* old = std::getenv(name);
    had = old != nullptr;
    if (had)
      saved = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv()
  {
    if (had)
      setenv(name, saved.c_str(), 1);
    else
      unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  const char* name;
  bool had = false;
  std::string saved;
};

std::set<std::string> tempEntries()
{
  std::set<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(getBaseTempDir()))
    entries.insert(e.path().string());
  return entries;
}

TEST_F(H5ParserTest, ReadsDataSetsInTheirShapeAndOrder)
{
  const H5Parser parser(path);
  DoubleTensor kernel;
  parser.parseFC("dense/dense", kernel);
  ASSERT_EQ((std::vector<int>{3, 4}), kernel.getShape());
  EXPECT_EQ(0.5, kernel.at(0, 0));
  EXPECT_EQ(1.5, kernel.at(0, 1));
  EXPECT_EQ(4.5, kernel.at(1, 0));
  EXPECT_EQ(11.5, kernel.at(2, 3));

  DoubleTensor bias;
  parser.parseBias("dense/dense", bias);
  ASSERT_EQ((std::vector<int>{10, 1}), bias.getShape());
  EXPECT_EQ(1.25, bias.at(9, 0));

  // Larger than one block of the copy in both directions, and no multiple of it.
  DoubleTensor wide;
  parser.readData("wide", wide);
  ASSERT_EQ((std::vector<int>{70, 130}), wide.getShape());
  for (int i = 0; i < 70; ++i)
    for (int j = 0; j < 130; ++j)
      ASSERT_EQ(i * 130 + j, wide.at(i, j)) << i << "," << j;

  DoubleTensor counts;
  parser.readData("/counts", counts);
  EXPECT_EQ(-2.0, counts.at(0, 1));
  EXPECT_EQ(3.0, counts.at(1, 0));
}

TEST_F(H5ParserTest, RefusalsLeaveTheTensorAsItWas)
{
  const H5Parser parser(path);
  DoubleTensor out(std::vector<int>{2, 2});
  out.setVal(7);
  EXPECT_EQ("Reading HDF5 data failed, the data set under path names holds strings; weights are "
            "read from data sets of integers or floating-point numbers",
            errorOf([&] { parser.readData("names", out); }));
  EXPECT_THROW(parser.parseFilters("nobias", out), std::invalid_argument);
  EXPECT_EQ("Reading HDF5 data failed, missing object under path: nobias/bias:0",
            errorOf([&] { parser.parseBias("nobias", out); }));
  EXPECT_EQ("Reading HDF5 data failed, missing object under path: missing/group/kernel:0",
            errorOf([&] { parser.parseFC("missing/group", out); }));
  // HDF5 would read the path up to the NUL: the kernel.
  const std::string nul("dense/dense/kernel:0\0/more", 26);
  EXPECT_EQ("The path \"dense/dense/kernel:0\\x00/more\" holds a NUL character at position 20: a path "
            "cannot hold one",
            errorOf<std::invalid_argument>([&] { parser.readData(nul, out); }));
  EXPECT_THROW(parser.objectExists(nul), std::invalid_argument);
  EXPECT_EQ((std::vector<int>{2, 2}), out.getShape());
  EXPECT_EQ(7, out.at(1, 1));
}

TEST_F(H5ParserTest, ObjectsThatAreNoDataSetOrDeclareMoreThanTheFileHoldsAreRefused)
{
  const std::string odd = dir + "/odd.h5";
  {
    H5::H5File file(odd, H5F_ACC_TRUNC);
    H5::Group root = file.openGroup("/");
    file.createGroup("group");
    writeDataSet(root, "small", {2, 2}, std::vector<double>{1, 2, 3, 4}, H5::PredType::NATIVE_DOUBLE);
    root.link(H5L_TYPE_SOFT, "/small", "toSmall");
    root.link(H5L_TYPE_SOFT, "/group", "toGroup");
    root.link(H5L_TYPE_SOFT, "/nowhere", "dangling");
    // Declared but never written: the file holds none of its 16 GB.
    const hsize_t huge[2] = {1, 2147483647};
    file.createDataSet("huge", H5::PredType::NATIVE_DOUBLE, H5::DataSpace(2, huge));
    // Compressed zeros: few bytes stand for many values, within what deflate gains.
    H5::DSetCreatPropList chunked;
    const hsize_t chunk[2] = {100, 100};
    chunked.setChunk(2, chunk);
    chunked.setDeflate(9);
    const hsize_t zerosDims[2] = {400, 400};
    file.createDataSet("zeros", H5::PredType::NATIVE_DOUBLE, H5::DataSpace(2, zerosDims), chunked)
        .write(std::vector<double>(160000, 0.0).data(), H5::PredType::NATIVE_DOUBLE);
  }
  EXPECT_LT(std::filesystem::file_size(odd), 100000u);
  const H5Parser parser(odd);
  DoubleTensor out(std::vector<int>{1, 1});
  out.setVal(7);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"group", "Reading HDF5 data failed, the object under path group is not a data set"},
      {"toGroup", "Reading HDF5 data failed, the object under path toGroup is not a data set"},
      {"dangling", "Reading HDF5 data failed, missing object under path: dangling"},
      {"huge", "Reading HDF5 data failed, the data set under path huge declares 2147483647 values of 8 "
               "bytes, but the file holds 0 bytes of it"},
  };
  for (const auto& [name, message] : refused)
    EXPECT_EQ(message, errorOf([&] { parser.readData(name, out); }));
  EXPECT_EQ((std::vector<int>{1, 1}), out.getShape());
  EXPECT_EQ(7, out.at(0, 0));
  parser.readData("toSmall", out);
  EXPECT_EQ(3.0, out.at(1, 0));
  parser.readData("zeros", out);
  EXPECT_EQ((std::vector<int>{400, 400}), out.getShape());
}

// A weight file must not pull data from another file on the machine: an external link is
// refused by name, directly or behind a soft link, and so is a data set whose values are
// kept in a file outside it; the reader goes on.
TEST_F(H5ParserTest, ExternalLinksAreRefused)
{
  const std::string linking = dir + "/linking.h5";
  {
    H5::H5File file(linking, H5F_ACC_TRUNC);
    H5::Group root = file.openGroup("/");
    writeDataSet(root, "own", {2}, std::vector<double>{1, 2}, H5::PredType::NATIVE_DOUBLE);
    ASSERT_GE(H5Lcreate_external(path.c_str(), "/wide", file.getId(), "outside", H5P_DEFAULT,
                                 H5P_DEFAULT),
              0);
    ASSERT_GE(H5Lcreate_external(path.c_str(), "/dense", file.getId(), "outsideGroup",
                                 H5P_DEFAULT, H5P_DEFAULT),
              0);
    root.link(H5L_TYPE_SOFT, "/outside", "toOutside");
  }
  const H5Parser parser(linking);
  DoubleTensor out(std::vector<int>{1, 1});
  out.setVal(7);
  EXPECT_EQ("Reading HDF5 data failed under path outside: the link outside is an external link "
            "into another file, which the reader does not follow",
            errorOf([&] { parser.readData("outside", out); }));
  EXPECT_EQ("Reading HDF5 data failed under path outsideGroup/dense/kernel:0: the link "
            "outsideGroup is an external link into another file, which the reader does not "
            "follow",
            errorOf([&] { parser.readData("outsideGroup/dense/kernel:0", out); }));
  const std::string behindSoftLink = errorOf([&] { parser.readData("toOutside", out); });
  EXPECT_EQ("Reading HDF5 data failed under path toOutside: the link /outside is an external "
            "link into another file, which the reader does not follow",
            behindSoftLink);
  EXPECT_NE(std::string::npos,
            errorOf([&] { parser.objectExists("outside"); }).find("is an external link"));
  EXPECT_EQ((std::vector<int>{1, 1}), out.getShape());
  parser.readData("own", out);
  EXPECT_EQ(2.0, out.at(1));

  // Nor may a data set keep its values in a file outside it.
  const std::string raw = dir + "/raw.bin";
  {
    const std::vector<double> values = {5, 6, 7};
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), sizeof(double) * values.size());
    H5::H5File file(dir + "/stored.h5", H5F_ACC_TRUNC);
    H5::DSetCreatPropList external;
    external.setExternal(raw.c_str(), 0, sizeof(double) * values.size());
    const hsize_t three = 3;
    file.createDataSet("stored", H5::PredType::NATIVE_DOUBLE, H5::DataSpace(1, &three), external);
  }
  const H5Parser again(dir + "/stored.h5");
  EXPECT_EQ("Reading HDF5 data failed, the data set under path stored keeps its values in 1 "
            "file outside the HDF5 file, which the reader does not read",
            errorOf([&] { again.readData("stored", out); }));
}

TEST_F(H5ParserTest, ObjectExistsIsSilent)
{
  const H5Parser parser(path);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(parser.objectExists("dense/dense/kernel:0"));
  EXPECT_TRUE(parser.objectExists("dense"));
  EXPECT_FALSE(parser.objectExists("dense/missing"));
  EXPECT_FALSE(parser.objectExists("missing/group/kernel:0"));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// A group's members are named in the file's order of names, at most MAX_LISTED of them
// beside their number; a data set or a missing path is no group.
TEST_F(H5ParserTest, ListsTheMembersOfAGroup)
{
  {
    H5::H5File file(path, H5F_ACC_RDWR);
    H5::Group many = file.createGroup("many");
    for (uint32_t i = 0; i < h5wire::MAX_LISTED + 4; ++i)
      many.createGroup("g" + std::to_string(1000 + i));
  }
  const H5Parser parser(path);
  testing::internal::CaptureStderr();
  for (const std::string root : {"/", "", "."}) {
    const auto top = parser.listGroup(root);
    ASSERT_TRUE(top) << root;
    EXPECT_EQ(top->count, 6u);
    EXPECT_EQ(top->names,
              (std::vector<std::string>{"counts", "dense", "many", "names", "nobias", "wide"}));
  }
  const auto dense = parser.listGroup("dense/dense");
  ASSERT_TRUE(dense);
  EXPECT_EQ(dense->names, (std::vector<std::string>{"bias:0", "kernel:0"}));
  EXPECT_EQ(parser.listGroup("nobias")->count, 0u);
  const auto many = parser.listGroup("many");
  EXPECT_EQ(many->count, h5wire::MAX_LISTED + 4);
  ASSERT_EQ(many->names.size(), h5wire::MAX_LISTED);
  EXPECT_EQ(many->names.front(), "g1000");
  EXPECT_FALSE(parser.listGroup("dense/dense/kernel:0"));
  EXPECT_FALSE(parser.listGroup("missing/group"));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(H5ParserTest, OpeningByNameNamesTheFailure)
{
  EXPECT_EQ("Failed to open file " + dir + "/absent.h5", errorOf([&] { H5Parser p(dir + "/absent.h5"); }));
  std::ofstream(dir + "/garbage.h5") << "not an HDF5 file";
  const std::string message = errorOf([&] { H5Parser p(dir + "/garbage.h5"); });
  EXPECT_EQ(0u, message.find("Reading HDF5 from input file failed: ")) << message;
  EXPECT_NE(std::string::npos, message.find("H5Fopen failed for " + dir + "/garbage.h5")) << message;
}

TEST_F(H5ParserTest, StreamsLeaveNoTemporaryFileBehind)
{
  // A temporary base of this test's own: other test processes share the default one.
  const std::string base = dir + "/tmpbase";
  std::filesystem::create_directory(base);
  const ScopedEnv temp("NORVANTA_TEMP_DIR", base);
  const std::set<std::string> before = tempEntries();
  {
    std::istringstream in(testutil::fileContent(path));
    const H5Parser parser(in);
    EXPECT_EQ(before, tempEntries());
    DoubleTensor kernel;
    parser.parseFC("dense/dense", kernel);
    EXPECT_EQ(11.5, kernel.at(2, 3));
  }
  struct Case
  {
    std::string bytes;
    const char* what;
  };
  const Case garbage[] = {{"garbage", "garbage"}, {"", "an empty stream"}, {testutil::fileContent(path).substr(0, 500), "a cut file"}};
  for (const Case& c : garbage) {
    std::istringstream in(c.bytes);
    const std::string message = errorOf([&] { H5Parser p(in); });
    EXPECT_EQ(0u, message.find("Reading HDF5 from input stream failed: ")) << c.what << ": " << message;
    EXPECT_NE(std::string::npos, message.find("(loaded from temporary file ")) << c.what;
    EXPECT_EQ(before, tempEntries()) << c.what;
  }
}

// Without NORVANTA_TEMP_DIR the copy of a stream goes to the system's temporary
// directory: the caller's working directory is left as it was.
TEST_F(H5ParserTest, StreamsLeaveTheWorkingDirectoryAsItWas)
{
  const std::string bytes = testutil::fileContent(path);
  const std::filesystem::path work = std::filesystem::absolute(dir + "/work");
  std::filesystem::create_directory(work);
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(work);
  {
    const char* old = std::getenv("NORVANTA_TEMP_DIR");
    const std::string saved = old ? old : "";
    unsetenv("NORVANTA_TEMP_DIR");
    std::istringstream in(bytes);
    const std::string error = errorOf([&] {
      const H5Parser parser(in);
      DoubleTensor kernel;
      parser.parseFC("dense/dense", kernel);
    });
    if (old)
      setenv("NORVANTA_TEMP_DIR", saved.c_str(), 1);
    std::filesystem::current_path(was);
    EXPECT_EQ("<no throw>", error);
  }
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

// A corrupt file is never a missing object: the symbol nodes of its groups are
// damaged, so every look-up below the root fails inside the HDF5 library.
TEST_F(H5ParserTest, ALookUpThatFailsInACorruptFileIsAnErrorNotAMissingObject)
{
  std::string bytes = testutil::fileContent(path);
  size_t damaged = 0;
  for (size_t at = bytes.find("SNOD"); at != std::string::npos; at = bytes.find("SNOD", at + 4), ++damaged)
    bytes.replace(at, 4, "XXXX");
  ASSERT_GT(damaged, 0u);
  const std::string corrupt = dir + "/corrupt_groups.h5";
  std::ofstream(corrupt, std::ios::binary) << bytes;
  const H5Parser parser(corrupt);
  const std::string lookUp = errorOf<std::runtime_error>([&] { parser.objectExists("dense/dense/kernel:0"); });
  EXPECT_EQ(0u, lookUp.find("Looking up HDF5 object dense/dense/kernel:0 in file " + corrupt +
                            " failed: the file is corrupt: "))
      << lookUp;
  DoubleTensor out;
  const std::string read = errorOf<std::runtime_error>([&] { parser.parseFC("dense/dense", out); });
  EXPECT_EQ(0u, read.find("Reading HDF5 data failed under path dense/dense/kernel:0: the file is corrupt: ")) << read;
}

// The shape a caller expects and the bytes of values it accepts are checked by the
// reader before it reads or allocates anything for the values: a few kilobytes of
// deflated zeros declare 1.28 MB.
TEST_F(H5ParserTest, ADataSetOfAnotherShapeOrBeyondTheAcceptedBytesIsRefusedBeforeItsValuesCross)
{
  addDeflatedZeros(path, "zeros", 400, 400, 100);
  H5ReadLimits limits;
  limits.valueBytes = 1 << 20;
  const H5Parser parser(path, limits);
  DoubleTensor out(std::vector<int>{1, 1});
  out.setVal(7);
  const std::vector<std::tuple<std::string, H5Parser::ExpectedShape, std::string>> refused = {
      {"zeros", std::vector<int>{-1, 8},
       "Reading HDF5 data failed, the data set under path zeros has the shape [400, 400], expecting [any, 8]"},
      {"dense/dense/kernel:0", std::vector<int>{3},
       "Reading HDF5 data failed, the data set under path dense/dense/kernel:0 has the shape [3, 4], expecting [3]"},
      {"zeros", std::nullopt,
       "Reading HDF5 data failed, the data set under path zeros declares 160000 values (1280000 bytes as "
       "doubles), more than the 1048576 bytes the caller accepts from one data set"},
  };
  for (const auto& [name, expected, message] : refused)
    EXPECT_EQ(message, errorOf<std::runtime_error>([&] { parser.readData(name, out, expected); }));
  EXPECT_EQ((std::vector<int>{1, 1}), out.getShape());
  parser.parseFC("dense/dense", out, std::vector<int>{-1, 4});
  EXPECT_EQ(11.5, out.at(2, 3));
  parser.parseBias("dense/dense", out, std::vector<int>{10});
  EXPECT_EQ(1.25, out.at(9, 0));
}

// On a shared machine the caller may run under an address-space limit (ulimit -v) that
// the reader inherits and cannot raise: the reader keeps its own within it and reads.
TEST_F(H5ParserTest, AReaderUnderAnInheritedAddressSpaceLimitReads)
{
  if (testutil::addressSanitized())
    GTEST_SKIP() << "the address sanitizer cannot map its shadow memory under a limit";
  const std::string wrapper = dir + "/limited_reader";
  std::ofstream(wrapper) << "#!/bin/sh\nulimit -v 4194304 || exit 99\nexec '" << getH5ReaderProgram()
                         << "' \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const ScopedEnv reader("NORVANTA_H5_READER", wrapper);
  const H5Parser parser(path);
  DoubleTensor kernel;
  parser.parseFC("dense/dense", kernel);
  EXPECT_EQ(11.5, kernel.at(2, 3));
}

// A reader started through a wrapper that runs it as a child: ending the reader ends
// its whole process group, the wrapper's child too.
TEST_F(H5ParserTest, AReaderThatTimesOutLeavesNoProcessOfItsOwnBehind)
{
  const std::string wrapper = dir + "/wrapping_reader";
  const std::string pidFile = dir + "/child.pid";
  std::ofstream(wrapper) << "#!/bin/sh\nsleep 300 &\necho $! > '" << pidFile << "'\nwait\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const ScopedEnv reader("NORVANTA_H5_READER", wrapper);
  const std::string error = errorOf<std::runtime_error>([&] { H5Parser p(path, H5ReadLimits{1, 1, uint64_t(1) << 30}); });
  EXPECT_NE(std::string::npos, error.find("gave no answer within 1 s")) << error;
  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  ASSERT_GT(child, 0);
  // SIGKILL is delivered at once, but the orphan is reaped by whoever adopted it.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat, line);
    gone = !stat || line.find(") Z") != std::string::npos;
    if (!gone)
      usleep(10000);
  }
  if (!gone)
    ::kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "the wrapper's child " << child << " still runs";
}

// The reader runs apart: whatever ends it or holds it up, a fake reader here, is a
// refusal that names the file, and the reader refuses every later call.
TEST_F(H5ParserTest, AReaderThatCrashesHangsOrAnswersWronglyIsARefusalNamingTheFile)
{
  struct Case
  {
    const char* name;
    const char* script; // the fake reader's body
    std::string error;  // what the refusal of the opening says after the file's name
    // Seconds the reader has to answer: those but the one that tests the limit leave a
    // shell on a loaded machine time to start.
    int wallSeconds = 60;
  };
  const std::vector<Case> cases = {
      {"crash", "kill -SEGV $$", "ended by signal 11 (Segmentation fault); the file is corrupt or hostile"},
      {"processor time", "kill -XCPU $$",
       "reached its limit of 1 s of processor time; the file is corrupt, hostile or too large for its limits"},
      {"no answer", "exec sleep 60",
       "gave no answer within 1 s and was stopped; the file is corrupt, hostile or too large for its limits",
       1},
      {"malformed answer", "printf '\\011'", "sent a malformed answer (status 9)"},
      {"silent exit", "exit 0", "exited with status 0; the file is corrupt or hostile"},
      {"limits", "exit 3", "exited with status 3 at its start: it cannot set its limits"},
      {"older wire", "exit 2",
       "exited with status 2 at its start: the program " + std::string() +
           "FAKE does not speak wire version 3 of this library (NORVANTA_H5_READER may name another build's "
           "program)"},
      {"other wire", "printf '\\000\\001\\000\\000\\000'; exec sleep 60",
       "speaks wire version 1, this library version 3 (NORVANTA_H5_READER may name another build's program)"},
  };
  for (const Case& c : cases) {
    const H5ReadLimits limits{1, c.wallSeconds, uint64_t(1) << 30};
    const std::string fake = dir + "/fake_reader_" + std::to_string(&c - cases.data());
    std::ofstream(fake) << "#!/bin/sh\n" << c.script << "\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    const ScopedEnv reader("NORVANTA_H5_READER", fake);
    std::string error = c.error;
    if (const size_t at = error.find("FAKE"); at != std::string::npos)
      error.replace(at, 4, fake);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { H5Parser p(path, limits); }),
              "Reading HDF5 from input file failed: the HDF5 reader process of file " + path + " " + error)
        << c.name;
    // From a stream, the temporary file is named once.
    std::istringstream in(testutil::fileContent(path));
    const std::string fromStream = errorOf<std::runtime_error>([&] { H5Parser p(in, limits); });
    const std::string head = "Reading HDF5 from input stream failed: the HDF5 reader process of an input stream "
                             "(loaded from temporary file ";
    EXPECT_EQ(fromStream.rfind(head, 0), 0u) << c.name << ": " << fromStream;
    EXPECT_EQ(fromStream.find("(loaded from", head.size()), std::string::npos) << c.name << ": " << fromStream;
    EXPECT_EQ(fromStream.substr(fromStream.size() - std::min(fromStream.size(), error.size())), error)
        << c.name << ": " << fromStream;
  }
  const ScopedEnv missing("NORVANTA_H5_READER", dir + "/absent_reader");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { H5Parser p(path); }),
            "Reading HDF5 from input file failed: the HDF5 reader program does not start: Cannot start " + dir +
                "/absent_reader: No such file or directory");
}

// What an error of type E that f throws nests: the reader's refusal with its status on
// the wire, or another cause, or nothing.
struct Cause
{
  std::string error;           // the error's text
  bool refusal = false;        // it nests an H5ReaderRefusal
  h5wire::Status status{};     // the refusal's status on the wire
  std::string cause;           // the nested exception's text, if any
};

template <typename E, typename F>
Cause causeOf(F&& f)
{
  Cause c;
  try {
    f();
  } catch (const E& e) {
    c.error = e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (const H5ReaderRefusal& refusal) {
      c.refusal = true;
      c.status = refusal.getStatus();
      c.cause = refusal.what();
    } catch (const std::exception& other) {
      c.cause = other.what();
    }
  }
  return c;
}

// The reader's own refusal of a file or a path reaches the caller with its status on
// the wire, nested as the cause of the error raised: a missing object is told from a
// file that cannot be read without reading any text. A failure of the reader process
// itself rests on no refusal.
TEST_F(H5ParserTest, TheReadersRefusalIsTheNestedCauseWithItsStatusOnTheWire)
{
  std::ofstream(dir + "/garbage.h5") << "not an HDF5 file";
  const Cause byName = causeOf<std::runtime_error>([&] { H5Parser p(dir + "/garbage.h5"); });
  ASSERT_TRUE(byName.refusal) << byName.error;
  EXPECT_EQ(byName.status, h5wire::RUNTIME_ERROR);
  EXPECT_NE(byName.cause.find("H5Fopen failed for " + dir + "/garbage.h5"), std::string::npos) << byName.cause;
  EXPECT_EQ(byName.error, "Reading HDF5 from input file failed: " + byName.cause);

  // From a stream the reader names the temporary file; the error adds where it came from.
  std::istringstream garbage("garbage");
  const Cause fromStream = causeOf<std::runtime_error>([&] { H5Parser p(garbage); });
  ASSERT_TRUE(fromStream.refusal) << fromStream.error;
  EXPECT_EQ(fromStream.status, h5wire::RUNTIME_ERROR);
  const std::string head = "Reading HDF5 from input stream failed: " + fromStream.cause + " (loaded from temporary file ";
  EXPECT_EQ(fromStream.error.rfind(head, 0), 0u) << fromStream.error;

  const H5Parser parser(path);
  DoubleTensor out;
  const Cause missing = causeOf<std::invalid_argument>([&] { parser.readData("dense/missing", out); });
  ASSERT_TRUE(missing.refusal);
  EXPECT_EQ(missing.status, h5wire::INVALID_ARGUMENT);
  EXPECT_EQ(missing.cause, "Reading HDF5 data failed, missing object under path: dense/missing");
  EXPECT_EQ(missing.error, missing.cause);
  const Cause strings = causeOf<std::runtime_error>([&] { parser.readData("names", out); });
  ASSERT_TRUE(strings.refusal);
  EXPECT_EQ(strings.status, h5wire::RUNTIME_ERROR);
  EXPECT_EQ(strings.error, strings.cause);

  // A look-up in a file whose groups are damaged.
  std::string bytes = testutil::fileContent(path);
  for (size_t at = bytes.find("SNOD"); at != std::string::npos; at = bytes.find("SNOD", at + 4))
    bytes.replace(at, 4, "XXXX");
  const std::string corrupt = dir + "/corrupt_groups.h5";
  std::ofstream(corrupt, std::ios::binary) << bytes;
  const H5Parser damaged(corrupt);
  const Cause lookUp = causeOf<std::runtime_error>([&] { damaged.objectExists("dense/dense/kernel:0"); });
  ASSERT_TRUE(lookUp.refusal) << lookUp.error;
  EXPECT_EQ(lookUp.status, h5wire::RUNTIME_ERROR);
  EXPECT_EQ(lookUp.error, "Looking up HDF5 object dense/dense/kernel:0 in file " + corrupt + " failed: " + lookUp.cause);

  // The reader process ends: no refusal. The program does not start: its cause is nested.
  const std::string fake = dir + "/crashing_reader";
  std::ofstream(fake) << "#!/bin/sh\nkill -SEGV $$\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  {
    const ScopedEnv reader("NORVANTA_H5_READER", fake);
    const Cause crash = causeOf<std::runtime_error>([&] { H5Parser p(path); });
    EXPECT_NE(crash.error.find("ended by signal 11"), std::string::npos) << crash.error;
    EXPECT_FALSE(crash.refusal);
    EXPECT_EQ(crash.cause, "");
  }
  const ScopedEnv absent("NORVANTA_H5_READER", dir + "/absent_reader");
  const Cause noStart = causeOf<std::runtime_error>([&] { H5Parser p(path); });
  EXPECT_FALSE(noStart.refusal);
  EXPECT_EQ(noStart.cause, "Cannot start " + dir + "/absent_reader: No such file or directory");
}

TEST_F(H5ParserTest, LimitsBelowTheirMinimumAreRefused)
{
  const std::vector<std::pair<H5ReadLimits, std::string>> cases = {
      {{0, 10, uint64_t(1) << 30}, "The HDF5 reader's time limits must be at least 1 second, got 0 s of "
                                   "processor time and 10 s to answer"},
      {{10, -1, uint64_t(1) << 30}, "The HDF5 reader's time limits must be at least 1 second, got 10 s of "
                                    "processor time and -1 s to answer"},
      {{10, 10, 1000}, "The HDF5 reader's memory limit must be at least 33554432 bytes, got 1000"},
      {{10, 10, uint64_t(1) << 30, 4}, "The bytes of values accepted from one HDF5 data set must be at least 8, got 4"},
  };
  for (const auto& [limits, message] : cases) {
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { H5Parser p(path, limits); }), message);
    std::istringstream in(testutil::fileContent(path));
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { H5Parser p(in, limits); }), message);
  }
}

// A data set larger than the reader's memory limit is refused by the reader, which
// goes on answering.
TEST_F(H5ParserTest, ADataSetBeyondTheMemoryLimitIsRefusedAndTheReaderGoesOn)
{
  addDeflatedZeros(path, "big", 2048, 4096, 512); // 64 MiB of doubles, a few kilobytes compressed
  const H5Parser parser(path, H5ReadLimits{60, 120, uint64_t(48) << 20});
  DoubleTensor out(std::vector<int>{1, 1});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { parser.readData("big", out); }),
            "Reading HDF5 data failed under path big: mapping the memory file of 67108864 bytes failed: Cannot "
            "allocate memory; the data set needs more memory than the reader's limit of 50331648 bytes");
  EXPECT_EQ((std::vector<int>{1, 1}), out.getShape());
  parser.parseFC("dense/dense", out);
  EXPECT_EQ(11.5, out.at(2, 3));
}

// The memory limit bounds what the reading maps, not the reader's own program and
// libraries (some 27 MiB of address space, and terabytes in a build with the address
// sanitizer): at the smallest limit, a data set of 12 MiB reads.
TEST_F(H5ParserTest, TheMemoryLimitLeavesOutWhatTheReaderHoldsAtStart)
{
  const hsize_t dims[2] = {1536, 1024};
  std::vector<double> values(1536 * 1024);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<double>(i % 1000);
  {
    H5::H5File file(path, H5F_ACC_RDWR);
    file.createDataSet("large", H5::PredType::NATIVE_DOUBLE, H5::DataSpace(2, dims))
        .write(values.data(), H5::PredType::NATIVE_DOUBLE);
  }
  const H5Parser parser(path, H5ReadLimits{60, 120, uint64_t(32) << 20});
  DoubleTensor out;
  parser.readData("large", out);
  EXPECT_EQ((std::vector<int>{1536, 1024}), out.getShape());
  EXPECT_EQ(999.0, out.at(0, 999));
  EXPECT_EQ(static_cast<double>((1535 * 1024 + 1023) % 1000), out.at(1535, 1023));
}

// Files that crash the HDF5 library itself (found by fuzzing): each is a refusal that
// names the file, and the caller's process goes on.
TEST(H5ParserCorruptFileTest, FilesThatCrashTheHdf5LibraryAreRefusals)
{
  const std::string findings = std::string(NORVANTA_SOURCE_DIR) + "/tests/fuzz/findings/h5";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(findings))
    if (e.path().extension() == ".h5")
      files.push_back(e.path().string());
  ASSERT_FALSE(files.empty()) << findings;
  for (const std::string& file : files) {
    std::string error;
    try {
      const H5Parser parser(file);
      DoubleTensor kernel, bias;
      if (parser.objectExists("dense/dense/kernel:0"))
        parser.parseFC("dense/dense", kernel);
      parser.parseBias("dense/dense", bias);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("the HDF5 reader process of file " + file + " ended by signal"), std::string::npos)
        << file << ": " << error;
  }
}

// A file whose data set header is corrupt (found by fuzzing): HDF5 throws its own
// exceptions, which derive from no standard one.
TEST(H5ParserCorruptFileTest, ACorruptDataSetIsARuntimeError)
{
  const H5Parser parser(std::string(NORVANTA_SOURCE_DIR) + "/tests/ai/data/corrupt_dataset_header.h5");
  ASSERT_TRUE(parser.objectExists("dense/dense/kernel:0"));
  DoubleTensor out(std::vector<int>{1, 1});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { parser.parseFC("dense/dense", out); }),
            "Reading HDF5 data failed under path dense/dense/kernel:0: H5Dopen2 failed");
  EXPECT_EQ((std::vector<int>{1, 1}), out.getShape());
}

} // namespace
} // namespace norvanta

#endif
