/*
 * Checks the serialised form of TrainingSetMetadata: it is a header with class name and context
 * id, from which Saveable::load rebuilds the object under the same context.
 */
#include "norvanta/ai/TrainingSetMetadata.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/SaveableHeader.h"

#include <gtest/gtest.h>

#include <sstream>

namespace norvanta {
namespace {

std::shared_ptr<HeContext> context()
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 4, 40, 10));
}

TEST(TrainingSetMetadataTest, SavesAsItsBareHeaderAndLoadsByName)
{
  const auto he = context();
  const TrainingSetMetadata metadata(*he);
  std::ostringstream saved;
  metadata.save(saved);
  std::ostringstream header;
  SaveableHeader("TrainingSetMetadata", he->getContextId()).save(header);
  EXPECT_EQ(header.str(), saved.str());

  std::istringstream in(saved.str());
  const auto loaded = Saveable::load(*he, in);
  ASSERT_NE(nullptr, std::dynamic_pointer_cast<TrainingSetMetadata>(loaded));
  EXPECT_EQ(he->getContextId(), loaded->getContextId());
  // Loading must stop exactly at the end of the header, or an object saved next in the same stream
  // would be misread.
  EXPECT_EQ(static_cast<std::streamoff>(saved.str().size()), in.tellg());
}

TEST(TrainingSetMetadataTest, LoadingUnderAnotherContextFails)
{
  const auto he = context();
  // Both contexts have the same configuration, so equal settings are not enough for loading.
  const auto other = context();
  std::ostringstream saved;
  TrainingSetMetadata(*he).save(saved);
  std::istringstream in(saved.str());
  EXPECT_THROW(Saveable::load(*other, in), std::runtime_error);
}

} // namespace
} // namespace norvanta
