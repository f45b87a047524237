/*
 * Tests the stored form of saveable objects: version, header, class and context checks, the choice
 * of a loader by the class name in the header, and bodies guarded by a digest. Tests typically
 * save an object to a string, sometimes alter the bytes, then load from a fresh stream and compare
 * the contents or the exact error text. A stored object is a header followed by a body, and the
 * header is checked first. Registered loaders and recorded context kinds persist between tests, so
 * a name or id used by one test is taken for the others.
 */
#include "SaveableTestObjects.h"
#include "base/TestHelpers.h"
#include "CapturedWarnings.h"
#include "TestHelpers.h"

#include "norvanta/base/ContextKinds.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/NorvantaVersion.h"
#include "norvanta/base/SaveableHeader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using namespace norvanta_test;
using testutil::bytes;
using testutil::CerrCapture;
using testutil::errorOf;

namespace {

std::string headerBytes(const std::string& className, int32_t contextId)
{
  std::ostringstream out;
  SaveableHeader(className, contextId).save(out);
  return out.str();
}

// Also checks that save() returns the number of bytes it wrote, so the tests that build their
// input here cover that too.
std::string saved(const Saveable& obj)
{
  std::ostringstream out;
  const std::streamoff n = obj.save(out);
  EXPECT_EQ(n, static_cast<std::streamoff>(out.str().size()));
  return out.str();
}

TestObject sample(int32_t contextId = -1)
{
  TestObject obj(contextId);
  obj.number = -12;
  obj.text = "hello";
  obj.values = {1.5, -2.25, 1e-300};
  return obj;
}

void expectSameContent(const TestObject& a, const TestObject& b)
{
  EXPECT_EQ(a.number, b.number);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.values, b.values);
}

// Differs from TestObject only in the class name it stores, which is what exempts it from the
// context id check on loading.
class PTileLike : public TestObject
{
public:
  using TestObject::TestObject;
  std::string getClassNameImpl() const override { return "PTile"; }
};

} // namespace

TEST(NorvantaVersionTest, FormsAndOrder)
{
  // The expected version is written out here, in the exact header bytes and in the refused
  // versions below; they have to change together when the current version does.
  const NorvantaVersion v(1, 5, 5, 4);
  // The packed form holds one byte for each field, the first field highest: 01 05 05 04 is
  // 1.5.5.4.
  EXPECT_EQ(NorvantaVersion(0x01050504u), v);
  EXPECT_EQ(NorvantaVersion::getCurrentVersion(), v);
  EXPECT_EQ(v.getVersionStr(), "1.5.5.4");
  EXPECT_EQ(v.getPacked(), 0x01050504u);
  // 257 becomes 1 and 260 becomes 4.
  EXPECT_EQ(NorvantaVersion(257, 5, 5, 260), v) << "fields are taken modulo 256";
  // Fields compare as numbers: as text, "10" would sort before "5".
  EXPECT_LT(v, NorvantaVersion(1, 5, 10, 0));
  EXPECT_GT(NorvantaVersion(1, 6, 0, 0), NorvantaVersion(1, 5, 255, 255));
  EXPECT_LE(v, v);
  EXPECT_GE(v, v);
  EXPECT_NE(v, NorvantaVersion(1, 5, 5, 3));

  std::ostringstream ss;
  ss << v;
  EXPECT_EQ(ss.str(), "norvanta 1.5.5.4");
  ss.str("");
  v.debugPrint("ver", VERBOSITY_LOW, ss);
  // Adds nothing at this verbosity, so the text below appears once.
  v.debugPrint("ver", VERBOSITY_NONE, ss);
  EXPECT_EQ(ss.str(), "ver:\nnorvanta 1.5.5.4");
}

TEST(SaveableHeaderTest, StoredFormIsExact)
{
  // Integers are stored low byte first: 4 bytes of magic, 4 of version, a length of 6 that counts
  // the name's closing zero, the 6 name bytes, then context id 7, which makes 22 bytes.
  EXPECT_EQ(headerBytes("CTile", 7),
            bytes({0x41, 0x54, 0x56, 0x4E, 0x04, 0x05, 0x05, 0x01, 0x06, 0, 0, 0, 0x43, 0x54,
                   0x69, 0x6C, 0x65, 0, 0x07, 0, 0, 0}));
  std::istringstream in(headerBytes("CTile", -1));
  const SaveableHeader h(in);
  EXPECT_EQ(h.getClassName(), "CTile");
  EXPECT_EQ(h.getContextId(), -1);
  EXPECT_TRUE(h.isVersionSupported());
}

TEST(SaveableHeaderTest, WrongMagicIsReported)
{
  CerrCapture cerr;
  // The version bytes are the current ones, so only the magic can be at fault. Bytes 1, 2, 3, 4
  // read low byte first give the 4030201 of the message.
  std::istringstream in(bytes({1, 2, 3, 4, 4, 5, 5, 1}) + std::string(20, 'x'));
  EXPECT_EQ(errorOf([&] { SaveableHeader h(in); }),
            "Input file is corrupt, or not an Norvanta file: its first 4 bytes are 4030201, "
            "Norvanta files start with 4e565441.");
  EXPECT_EQ(cerr.text(), "") << "the details are in the exception, not on the error stream";
  // Magic and version are both consumed before the refusal, and nothing after them.
  EXPECT_EQ(in.tellg(), 8);
}

TEST(SaveableHeaderTest, OnlyTheRunningVersionLoads)
{
  for (uint32_t version : {0x01050503u, 0x01050604u, 0x02050504u}) {
    std::string b = headerBytes("X", 1);
    // The version follows the 4 magic bytes, at offsets 4 to 7, low byte first.
    for (int i = 0; i < 4; ++i)
      b[4 + i] = static_cast<char>(version >> (8 * i));
    CerrCapture cerr;
    std::istringstream in(b);
    std::string error = errorOf([&] { SaveableHeader h(in); });
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(error.rfind("Failed loading object from file: unsupported version (input file "
                          "version: norvanta ",
                          0),
              0u)
        << error;
    EXPECT_EQ(in.tellg(), 8);
    if (version == 0x02050504u) {
      EXPECT_EQ(error, "Failed loading object from file: unsupported version (input file "
                       "version: norvanta 2.5.5.4, current version: norvanta 1.5.5.4).");
    }
    EXPECT_EQ(cerr.text(), "");
  }
}

TEST(SaveableHeaderTest, ClassNameLengthIsBounded)
{
  // The limit of 100 includes the closing zero: 99 characters just fit, while 100 need 101 and are
  // refused.
  std::istringstream ok(headerBytes(std::string(99, 'C'), 0));
  EXPECT_EQ(SaveableHeader(ok).getClassName(), std::string(99, 'C'));

  SaveableHeader h("Kept", 3);
  std::istringstream tooLong(headerBytes(std::string(100, 'C'), 0));
  EXPECT_EQ(errorOf([&] { h.load(tooLong); }),
            "Input stream is corrupt.\nAttempting to load from stream a string of size 101 "
            "where the expected maximum at current position is 100");
  EXPECT_EQ(h.getClassName(), "Kept") << "a failed load leaves the header as it was";
  EXPECT_EQ(h.getContextId(), 3);
}

TEST(SaveableHeaderTest, ContextReportNamesBothContextsAndWhatToLoad)
{
  // Ids no context draws: the kinds recorded here are these ids' alone.
  const std::string remedy =
      ". An object loads only into the context it was saved with: load it into that context, "
      "or into that context loaded again from its saved file (load_he_context_from_file); a "
      "context made anew, by init or create_context, has other keys and another id";
  const std::string prefix = "loading failed due to mismatching contexts: the input was saved with ";
  CerrCapture cerr;
  EXPECT_EQ(errorOf([] { SaveableHeader("A", -104).reportContextIdError(-105); }),
            prefix + "the context with id -104, which this process has neither made nor loaded, "
                     "and is loaded into the context with id -105, which this process has "
                     "neither made nor loaded" + remedy);
  // Recorded only after the first message is checked, since a recorded kind cannot be taken back
  // and would replace the "neither made nor loaded" wording.
  ContextKinds::record(-104, "Lattigo CKKS");
  ContextKinds::record(-105, "SEAL CKKS");
  EXPECT_EQ(errorOf([] { SaveableHeader("A", -104).reportContextIdError(-105); }),
            prefix + "the context with id -104 (Lattigo CKKS), and is loaded into the context "
                     "with id -105 (SEAL CKKS)" + remedy);
  EXPECT_EQ(cerr.text(), "");
}

TEST(ContextKindsTest, KeepsTheMostRecentIds)
{
  ContextKinds::record(-200, "Mockup");
  EXPECT_EQ(ContextKinds::find(-200), "Mockup");
  ContextKinds::record(-200, "Lattigo CKKS");
  EXPECT_EQ(ContextKinds::find(-200), "Lattigo CKKS");
  EXPECT_EQ(ContextKinds::find(-201), "");
  // A program that makes contexts without end holds a bounded record.
  for (int32_t id = -300000; id < -290000; ++id)
    ContextKinds::record(id, "Mockup");
  EXPECT_EQ(ContextKinds::find(-200), "");
  EXPECT_EQ(ContextKinds::find(-290001), "Mockup");
}

TEST(SaveableTest, SavesHeaderThenBodyAndLoadsByClassName)
{
  const TestObject obj = sample();
  const std::string b = saved(obj);
  const std::string header = headerBytes("TestObject", -1);
  ASSERT_EQ(b.substr(0, header.size()), header);
  // The body is rebuilt field by field, so a change in the order or encoding of the fields fails
  // here even if saving and loading still agree with each other.
  std::ostringstream body;
  BinIoUtils::writeInt32(body, obj.number);
  BinIoUtils::writeString(body, obj.text);
  BinIoUtils::writeDoubleVector(body, obj.values);
  EXPECT_EQ(b.substr(header.size()), body.str());

  std::istringstream in(b);
  auto loaded = std::dynamic_pointer_cast<TestObject>(Saveable::loadWithoutContext(in));
  ASSERT_TRUE(loaded);
  expectSameContent(*loaded, obj);

  TestObject direct;
  std::istringstream in2(b);
  // The returned count covers the header as well as the body, so it equals the whole saved size.
  EXPECT_EQ(direct.load(in2), static_cast<std::streamoff>(b.size()));
  expectSameContent(direct, obj);
}

TEST(SaveableTest, LoadsThroughTheContextRegistry)
{
  // Saved with the id of the context it is loaded into, so that the context check passes.
  const TestObject obj = sample(STAND_IN_CONTEXT_ID);
  std::istringstream in(saved(obj));
  auto loaded = Saveable::loadAndVerifyClass<TestObject>(standInContext(), in, "TestObject");
  expectSameContent(*loaded, obj);
  EXPECT_EQ(loaded->getContextId(), STAND_IN_CONTEXT_ID);

  // The first load consumed its stream, so the wrong-class case needs a new one.
  std::istringstream again(saved(obj));
  EXPECT_EQ(errorOf([&] {
              Saveable::loadAndVerifyClass<TestStoredObject>(standInContext(), again,
                                                             "TestStoredObject");
            }),
            "Expected input to contain an object of type TestStoredObject. Instead found "
            "TestObject");
}

TEST(SaveableTest, FileForms)
{
  const std::string dir = FileUtils::createUniqueTempDir();
  const TestObject obj = sample();
  const std::string path = dir + "/obj.bin";
  EXPECT_EQ(obj.saveToFile(path), static_cast<std::streamoff>(saved(obj).size()));
  TestObject back;
  back.loadFromFile(path);
  expectSameContent(back, obj);
  auto any = std::dynamic_pointer_cast<TestObject>(Saveable::loadFromFileWithoutContext(path));
  ASSERT_TRUE(any);
  expectSameContent(*any, obj);
  // The target already holds loaded content; the error for a missing file names the full path.
  EXPECT_EQ(errorOf([&] { back.loadFromFile(dir + "/missing"); }),
            "Failed to open file " + dir + "/missing");
  FileUtils::removeDir(dir);
}

TEST(SaveableTest, HeaderMismatchesAreRefused)
{
  // A changed version byte.
  std::string b = saved(sample());
  b[4] = 0x05;
  {
    CerrCapture cerr;
    std::istringstream in(b);
    EXPECT_EQ(errorOf([&] { Saveable::loadWithoutContext(in); })
                  .rfind("Failed loading object from file: unsupported version (", 0),
              0u);
  }
  // Another class.
  {
    CerrCapture cerr;
    std::istringstream in(saved(TestStoredObject()));
    TestObject target;
    EXPECT_EQ(errorOf([&] { target.load(in); }),
              "loading failed due to a mismatching class name field: expecting TestObject, "
              "received TestStoredObject");
    EXPECT_EQ(cerr.text(), "");
  }
  // Another context; plaintext tiles are exempt.
  {
    CerrCapture cerr;
    std::istringstream in(saved(sample(3)));
    TestObject target(5);
    EXPECT_NE(errorOf([&] { target.load(in); })
                  .find("loading failed due to mismatching contexts: the input was saved with "
                        "the context with id 3"),
              std::string::npos);
    // The same ids, 3 in the file and 5 in the target, that were refused above are accepted under
    // the class name PTile.
    std::istringstream ptile(saved(PTileLike(3)));
    PTileLike ptileTarget(5);
    EXPECT_NO_THROW(ptileTarget.load(ptile));
  }
  // Unknown classes.
  std::istringstream unknown(headerBytes("Nope", -1));
  EXPECT_EQ(errorOf([&] { Saveable::loadWithoutContext(unknown); }),
            "File contains unrecognized Saveable object (no context)Nope");
  std::istringstream unknown2(headerBytes("Nope", -1));
  EXPECT_EQ(errorOf([&] { Saveable::load(standInContext(), unknown2); }),
            "File contains unrecognized Saveable object Nope");
}

TEST(SaveableTest, DuplicateRegistrationIsRefused)
{
  // Returns null because only registration is tested here; DupOnlyOnce stays registered
  // afterwards, so no other test can register that name.
  auto loader = [](const SaveableHeader&, std::istream&) { return std::shared_ptr<Saveable>(); };
  EXPECT_EQ(errorOf([&] { Saveable::internalRegisterSaveableNoContext("TestObject", loader); }),
            "Duplicate load function of object TestObject");
  // This map does not cover everything that can be loaded: TestStoredObject is absent, yet
  // loadWithoutContext loads one in the next test.
  EXPECT_TRUE(Saveable::getRegisteredSaveableMap().count("TestObject"));
  EXPECT_FALSE(Saveable::getRegisteredSaveableMap().count("TestStoredObject"));
  EXPECT_TRUE(Saveable::internalRegisterSaveableNoContext("DupOnlyOnce", loader));
  EXPECT_THROW(Saveable::internalRegisterSaveableNoContext("DupOnlyOnce", loader),
               std::runtime_error);
}

TEST(SaveableTest, StorageClassesWriteMetadataBetweenHeaderAndBody)
{
  TestStoredObject obj;
  obj.addPart("p0");
  obj.addPart("p1");
  const std::string b = saved(obj);
  std::ostringstream expected;
  // Expected layout: the header, a count of 2, then the two part names. Nothing else may come
  // between or after them.
  SaveableHeader("TestStoredObject", -1).save(expected);
  BinIoUtils::writeSizeT(expected, 2);
  BinIoUtils::writeStringVector(expected, {"p0", "p1"});
  EXPECT_EQ(b, expected.str());
  std::istringstream in(b);
  auto back = std::dynamic_pointer_cast<TestStoredObject>(Saveable::loadWithoutContext(in));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->parts, obj.parts);
}

TEST(SaveableTest, EveryTruncationThrows)
{
  CerrCapture cerr;
  for (const std::string& b : {saved(sample()), saved(TestStoredObject())}) {
    // Stops one byte short of the full size, which is the only length that loads. Cuts that fall
    // exactly between two fields must throw too.
    for (std::size_t len = 0; len < b.size(); ++len) {
      std::istringstream in(b.substr(0, len));
      EXPECT_THROW(Saveable::loadWithoutContext(in), std::runtime_error) << len;
    }
  }
}

// A few seconds of random mutation over saved bytes: every outcome must be a loaded
// object or an exception (the sanitizer build turns any memory error into a failure).
// tests/fuzz/ holds the long-running version.
TEST(SaveableTest, RandomMutationsNeverCrash)
{
  CerrCapture cerr;
  TestStoredObject stored;
  stored.addPart("abc");
  const std::vector<std::string> seeds{saved(sample()), saved(sample(STAND_IN_CONTEXT_ID)),
                                       saved(stored)};
  // The fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(20240613);
  int loaded = 0;
  for (int iter = 0; iter < 150000; ++iter) {
    // The seed index cycles through 3 and the loader below through 2, so six iterations in a row
    // try each seed with both loaders.
    std::istringstream in(mutateSaved(seeds[iter % seeds.size()], rng, seeds));
    try {
      if (iter % 2)
        loaded += Saveable::loadWithoutContext(in) != nullptr;
      else
        loaded += Saveable::load(standInContext(), in) != nullptr;
    } catch (const std::exception&) {
    }
  }
  // Keeps the test from passing emptily when the mutations are all refused at the header.
  EXPECT_GT(loaded, 0) << "some mutations (in payload bytes) should still load";
}

namespace {

// A class that keeps its body in a checked body; its earlier, unchecked form (checks
// off) began with an embedded saved object, as a model's and an encoder's did. It may
// hold another box after that object.
class TestCheckedBox : public Saveable
{
public:
  explicit TestCheckedBox(bool checks = true, bool readsEarlier = true)
      : checks(checks), readsEarlier(readsEarlier)
  {}

  int32_t getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "TestCheckedBox"; }
  std::string getSavedObjectName() const override { return "test box"; }

  // When false, saving writes the earlier unchecked form; this is how the tests make such input.
  bool checks;
  // Whether an unchecked body is accepted with a warning or refused.
  bool readsEarlier;
  TestObject inner;
  std::shared_ptr<TestCheckedBox> child;

protected:
  bool checksItsBody() const override { return checks; }
  bool readsEarlierUncheckedBodies() const override { return readsEarlier; }

  void saveImpl(std::ostream& out) const override
  {
    // The embedded object must come first: an unchecked body is recognized by opening with a saved
    // object, which a flag written ahead of it would hide.
    inner.save(out);
    BinIoUtils::writeBool(out, child != nullptr);
    if (child)
      child->save(out);
  }

  void loadImpl(std::istream& in) override
  {
    // Everything is read into locals and assigned at the end, so a throw halfway, even from the
    // child, leaves the target as it was.
    TestObject read;
    read.load(in);
    std::shared_ptr<TestCheckedBox> readChild;
    if (BinIoUtils::readBool(in)) {
      // Made with the default settings, so a child in the earlier form is accepted as its parent
      // is.
      readChild = std::make_shared<TestCheckedBox>();
      readChild->load(in);
    }
    inner = read;
    child = readChild;
  }
};

TestCheckedBox filledBox(bool checks, bool withChild)
{
  TestCheckedBox box(checks);
  box.inner.number = 41;
  box.inner.text = "settings that a changed bit would make other plausible settings";
  box.inner.values = {0.25, -3.5, 1e-9, 7};
  if (withChild) {
    // The child is built without a child of its own, which ends the recursion, and gets number 42
    // so that it cannot be mistaken for the parent's 41.
    box.child = std::make_shared<TestCheckedBox>(filledBox(checks, false));
    box.child->inner.number = 42;
  }
  return box;
}

} // namespace

TEST(SaveableCheckedBodyTest, EveryOneBitChangeOfACheckedObjectIsRefusedNamingIt)
{
  // The unaltered bytes must load and save back identically first; otherwise the refusals below
  // could have another cause.
  const std::string good = bytesOf(filledBox(true, true));
  TestCheckedBox back;
  std::istringstream in(good);
  back.load(in);
  EXPECT_EQ(good, bytesOf(back));
  ASSERT_TRUE(back.child);
  EXPECT_EQ(42, back.child->inner.number);

  // Magic, version and name length take 4 bytes each, the name with its closing zero 15 and the
  // context id 4, so the body starts at offset 31.
  const std::size_t headerBytes = 4 + 4 + 4 + sizeof("TestCheckedBox") + 4;
  for (std::size_t byte = 0; byte < good.size(); ++byte)
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = good;
      bad[byte] = static_cast<char>(bad[byte] ^ (1 << bit));
      TestCheckedBox target;
      std::istringstream badIn(bad);
      // An empty string means that load() threw nothing, so the changed byte went unnoticed.
      const std::string refusal = errorOf([&] { target.load(badIn); });
      ASSERT_FALSE(refusal.empty()) << "byte " << byte << " bit " << bit << " loaded";
      // The header has its own checks; everything after it is the box's body.
      if (byte >= headerBytes)
        EXPECT_EQ(0u, refusal.rfind("The saved test box is damaged", 0)) << byte << ": " << refusal;
      // Still the value of a fresh object: a refused load must not have assigned part of the
      // content.
      EXPECT_EQ(0, target.inner.number);
    }
}

TEST(SaveableCheckedBodyTest, AnEarlierUncheckedFormLoadsWithOneWarning)
{
  for (const bool withChild : {false, true}) {
    const std::string earlier = bytesOf(filledBox(false, withChild));
    TestCheckedBox back;
    CapturedWarnings warnings;
    std::istringstream in(earlier);
    back.load(in);
    // The box loaded from the earlier form has checks on by default, so saving it again writes the
    // checked form, for the child as well.
    EXPECT_EQ(bytesOf(filledBox(true, withChild)), bytesOf(back));
    // One warning for the box and what it holds.
    EXPECT_EQ("Warning: The test box loaded was saved by an earlier build, without a digest of "
              "its bytes: a change to them since it was saved cannot be found. Save it again to "
              "add one.\n",
              warnings.text);
    EXPECT_EQ(std::vector<WarningKind>{WarningKind::DATA}, warnings.kinds);
  }
}

// A class whose earlier bodies cannot be told from damage refuses every unchecked body.
TEST(SaveableCheckedBodyTest, AClassThatReadsNoEarlierFormRefusesAnUncheckedBody)
{
  const std::string earlier = bytesOf(filledBox(false, false));
  TestCheckedBox target(true, false);
  CapturedWarnings warnings;
  std::istringstream in(earlier);
  // The wording allows for either cause, since this class cannot tell damage from an earlier form.
  EXPECT_EQ("The saved test box is damaged, or was saved by an earlier build: its body opens "
            "without the digest of its bytes that this build requires of it; save it again "
            "with this build",
            errorOf([&] { target.load(in); }));
  EXPECT_EQ(0, target.inner.number);
  EXPECT_EQ("", warnings.text);
  // The same target then loads a checked body, which shows that the refusal did not leave it
  // unusable.
  std::istringstream checked(bytesOf(filledBox(true, false)));
  target.load(checked);
  EXPECT_EQ(41, target.inner.number);
}

TEST(SaveableCheckedBodyTest, ABodyOfNeitherFormIsRefused)
{
  std::string bytes = bytesOf(filledBox(true, false));
  const std::size_t headerBytes = 4 + 4 + 4 + sizeof("TestCheckedBox") + 4;
  // Overwrites the first body byte, so the body matches neither opening. The target does read
  // earlier forms, and therefore the message differs from that of a class that reads none.
  bytes[headerBytes] = 'X';
  TestCheckedBox target;
  std::istringstream in(bytes);
  EXPECT_EQ("The saved test box is damaged: its body opens with neither a checked body nor the "
            "saved object of an earlier form",
            errorOf([&] { target.load(in); }));
}
