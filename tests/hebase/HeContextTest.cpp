#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/utils/BinIoUtils.h"
#include "norvanta/hebase/utils/SaveableHeader.h"

#include "hebase/utils/TestHelpers.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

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

} // namespace

TEST(HeContextTest, RegistryRefusesUnknownNames)
{
  EXPECT_FALSE(HeContext::isRegisteredHeContext("NoSuch_Backend"));
  // The message lists what is registered, the simulator among it.
  std::string known;
  for (const auto& entry : HeContext::getRegisteredHeContextMap())
    known += (known.empty() ? "" : ", ") + entry.first;
  EXPECT_NE(known.find("Mockup_Mockup"), std::string::npos);
  EXPECT_EQ(errorOf([] { HeContext::getRegisteredHeContext("NoSuch_Backend"); }),
            "No registered HE context under the name NoSuch_Backend; registered: " + known);
  EXPECT_EQ(errorOf([] { HeContext::create("NoSuch_Backend", HeConfigRequirement()); }),
            "No registered HE context under the name NoSuch_Backend; registered: " + known);
  EXPECT_THROW(HeContext::create(std::vector<std::string>{"NoSuch_Backend", "Other_X"}),
               std::invalid_argument);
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
  std::istringstream unknown(savedContextOpening("HeContext", "NoSuch_Backend"));
  EXPECT_EQ(errorOf([&] { loadHeContext(unknown); })
                .rfind("No registered HE context under the name NoSuch_Backend; registered: ", 0),
            0u);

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
