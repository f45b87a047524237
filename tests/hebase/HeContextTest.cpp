/*
 * Checks that HE contexts are found by their registered name and that a saved context is refused
 * early when it is foreign, cut short or has an impossible slot count. The helpers write the start
 * of a saved context by hand: header, backend code, then the common part. loadHeContext reads
 * these in the same order, so each test can end or spoil the stream at the step it is about. The
 * registry is shared by the whole process and its backends depend on the build, so tests skip
 * those that are absent.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/SaveableHeader.h"

#include "base/ScratchDir.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>

using namespace norvanta;
using testutil::errorOf;

namespace {

// A saved context's opening: the header and the backend code.
std::string savedContextOpening(const std::string& className, const std::string& code)
{
  std::ostringstream out;
  SaveableHeader(className, 7).save(out);
  BinIoUtils::writeString(out, code);
  return out.str();
}

// A saved context of the backend `code` that holds only the common part, with the
// given slot count: the count must be refused before anything else is read.
std::string savedCommonPart(const std::string& code, int32_t slots)
{
  std::ostringstream out;
  SaveableHeader("HeContext", 7).save(out);
  BinIoUtils::writeString(out, code);
  BinIoUtils::writeDouble(out, 1.0);
  BinIoUtils::writeInt32(out, DEVICE_CPU);
  BinIoUtils::writeInt32(out, 0);
  BinIoUtils::writeBool(out, false);
  // Built with a valid count first; the count under test is then put straight into the field, and
  // save writes it as it stands.
  HeConfigRequirement r = HeConfigRequirement::insecure(8, 2, 40, 10);
  r.numSlots = slots;
  // The stream ends here. A loader that read further before checking the count would run out of
  // data and report something other than the slot error.
  r.save(out);
  return out.str();
}

long peakResidentKb()
{
  // ru_maxrss is the highest resident size the process has reached, in kilobytes on Linux. It does
  // not fall when memory is freed, so a difference of two readings shows growth beyond the earlier
  // peak, including memory already released.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

} // namespace

TEST(HeContextTest, EveryBackendRefusesASavedSlotCountItCannotHaveBeforeSizingAnything)
{
  struct Case
  {
    std::string code;
    int32_t slots;
    std::string error;
  };
  auto powerOfTwo = [](int32_t slots, const std::string& backend, int max) {
    return "Invalid number of slots " + std::to_string(slots) + " in a saved " + backend +
           " context: expected a power of two up to " + std::to_string(max);
  };
  // The simulators show two limits: 2^30 is stopped by the wider one, 16777216, while 2^24 equals
  // that limit, passes it and is stopped by 1048576. For the other backends the cases break one
  // rule at a time or both: 3000 is small enough but no power of two, 1 << 17 is a power of two
  // but above 65536, and 16777215 is neither.
  const std::vector<Case> cases = {
      {"Mockup_Mockup", 16777215, "Invalid number of slots 16777215 in a saved context: expected 1 to 1048576"},
      {"Mockup_Mockup", 1 << 24, "Invalid number of slots 16777216 in a saved context: expected 1 to 1048576"},
      {"Mockup_Mockup", 1 << 30, "Invalid number of slots 1073741824 in a saved context: expected 1 to 16777216"},
      {"Circuit_Circuit", 16777215, "Invalid number of slots 16777215 in a saved context: expected 1 to 1048576"},
      {"SEAL_CKKS", 16777215, powerOfTwo(16777215, "SEAL", 65536)},
      {"SEAL_CKKS", 1 << 24, powerOfTwo(1 << 24, "SEAL", 65536)},
      {"SEAL_CKKS", 3000, powerOfTwo(3000, "SEAL", 65536)},
      {"OpenFHE_CKKS", 16777215, powerOfTwo(16777215, "OpenFHE", 65536)},
      {"OpenFHE_CKKS", 1 << 17, powerOfTwo(1 << 17, "OpenFHE", 65536)},
      {"OpenFHE_CKKS", 3, powerOfTwo(3, "OpenFHE", 65536)},
      {"Lattigo_CKKS", 16777215, powerOfTwo(16777215, "lattigo", 65536)},
      {"Lattigo_CKKS", 1 << 17, powerOfTwo(1 << 17, "lattigo", 65536)},
  };
  // Read before the loop, so that the check after it measures the loads alone. The allowed growth
  // is 32 * 1024 KB, or 32 MB, well below the 192 MB of one such map.
  const long before = peakResidentKb();
  for (const Case& c : cases) {
    if (!HeContext::isRegisteredHeContext(c.code))
      continue;
    std::istringstream in(savedCommonPart(c.code, c.slots));
    EXPECT_EQ(errorOf<std::runtime_error>([&] { loadHeContext(in); }), c.error) << c.code;
  }
  // The rotation map of 2^24 slots alone takes 192 MB; nothing may be sized from a
  // count before it is checked.
  EXPECT_LT(peakResidentKb() - before, 32 * 1024);
}

TEST(HeContextTest, RegistryRefusesUnknownNames)
{
  EXPECT_FALSE(HeContext::isRegisteredHeContext("NoSuch_Backend"));
  // The message lists what is registered, the simulator among it.
  std::string known;
  // Rebuilds the list in the registry's own order, so the expected message fits whichever backends
  // this build has.
  for (const auto& entry : HeContext::getRegisteredHeContextMap())
    known += (known.empty() ? "" : ", ") + entry.first;
  EXPECT_NE(known.find("Mockup_Mockup"), std::string::npos);
  EXPECT_EQ(errorOf([] { HeContext::getRegisteredHeContext("NoSuch_Backend"); }),
            "No registered HE context under the name NoSuch_Backend; registered: " + known);
  // The default requirement is incomplete, yet the error is about the name: the lookup comes
  // before any complaint about the requirement.
  EXPECT_EQ(errorOf([] { HeContext::create("NoSuch_Backend", HeConfigRequirement()); }),
            "No registered HE context under the name NoSuch_Backend; registered: " + known);
  EXPECT_THROW(HeContext::create(std::vector<std::string>{"NoSuch_Backend", "Other_X"}),
               std::invalid_argument);
  // With no candidates there is no name to report, so the message is a general one.
  EXPECT_EQ(errorOf([] { HeContext::create(std::vector<std::string>{}); }),
            "No suitable HE context found");
}

TEST(HeContextTest, TileLoadersAreRegistered)
{
  const auto& loaders = Saveable::getRegisteredSaveableMap();
  EXPECT_EQ(loaders.count("CTile"), 1u);
  EXPECT_EQ(loaders.count("PTile"), 1u);
}

TEST(HeContextTest, LoadHeContextFindsTheBackendByItsSavedCode)
{
  // rfind with position 0 can match just at the start, so this is a prefix test; the list of
  // registered names after it is left open.
  std::istringstream unknown(savedContextOpening("HeContext", "NoSuch_Backend"));
  EXPECT_EQ(errorOf([&] { loadHeContext(unknown); })
                .rfind("No registered HE context under the name NoSuch_Backend; registered: ", 0),
            0u);

  // The backend code is unknown here too, but the class name is reported, since it is checked
  // first.
  std::istringstream otherClass(savedContextOpening("CTile", "NoSuch_Backend"));
  EXPECT_EQ(errorOf([&] { loadHeContext(otherClass); }),
            "loading failed due to a mismatching class name field: expecting HeContext, "
            "received CTile");

  // A saved context cut short inside its backend code is refused, not guessed.
  std::string opening = savedContextOpening("HeContext", "NoSuch_Backend");
  std::istringstream truncated(opening.substr(0, opening.size() - 4));
  EXPECT_THROW(loadHeContext(truncated), std::runtime_error);
}

TEST(HeContextTest, LoadHeContextFromMissingFileFails)
{
  EXPECT_THROW(loadHeContextFromFile("/nonexistent/dir/context.bin"), std::runtime_error);
}

TEST(HeContextTest, ASimulatorContextThatLoadCouldNotTakeBackIsNotSaved)
{
  const testutil::ScratchDir scratch(false);
  for (const std::string code : {"Mockup_Mockup", "Circuit_Circuit"}) {
    if (!HeContext::isRegisteredHeContext(code))
      continue;
    SCOPED_TRACE(code);
    // Creating a context of 1 << 21 slots works; the limit of 1048576 applies when it is saved.
    auto he = HeContext::create(code, HeConfigRequirement::insecure(1 << 21, 2, 40, 10));
    std::ostringstream out;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { he->save(out); }),
              "This context cannot be saved, since loading it would fail: Invalid number of slots 2097152 in a "
              "saved context: expected 1 to 1048576");
    // The refusal must come before the first byte is written, or the caller would be left with a
    // partial context.
    EXPECT_TRUE(out.str().empty());
    const std::string path = scratch.path() + "/big.ctx";
    EXPECT_THROW(he->saveToFile(path), std::runtime_error);
    // Likewise for files: a refused save must not leave one behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // The largest count a load takes is still saved, and loads back.
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(1 << 20, 2, 40, 10));
  std::stringstream saved;
  he->save(saved);
  // 1 << 20 is exactly 1048576, so the upper limit is inclusive.
  EXPECT_EQ(1 << 20, loadHeContext(saved)->slotCount());
}
