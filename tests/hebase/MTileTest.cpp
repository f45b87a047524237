/*
 * Exercises MTile on a stub context: values can be set and read back, while the other operations
 * tried, such as rotating, cloning and saving, raise "not implemented". The stub returns null
 * objects and zeros, so a test here can rely on little more than its slot count.
 */
#include "norvanta/hebase/MTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PublicFunctions.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/impl/AbstractMessage.h"

#include "base/TestHelpers.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <sstream>

using namespace norvanta;
using testutil::errorOf;

namespace {

// The smallest context that can create messages: 16 slots and nothing else.
class SlotsOnlyContext : public HeContext
{
public:
  bool isConfigRequirementFeasible(const HeConfigRequirement&) const override { return false; }
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override { return nullptr; }
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override { return nullptr; }
  std::shared_ptr<AbstractEncoder> getEncoder() const override { return nullptr; }
  bool hasSecretKey() const override { return false; }
  int slotCount() const override { return 16; }
  int getTopChainIndex() const override { return 0; }
  int getSecurityLevel() const override { return 0; }
  std::string getLibraryName() const override { return "Test"; }
  std::string getSchemeName() const override { return "None"; }
  bool publicFunctionsSupported(const PublicFunctions&) const override { return false; }
};

} // namespace

TEST(MTileTest, HoldsAndSetsValues)
{
  SlotsOnlyContext he;
  MTile t(he);
  EXPECT_EQ(t.slotCount(), 0);
  // Without a size the tile starts with no slots, so even index 0 is out of range.
  EXPECT_EQ(errorOf([&] { t.set(0, 1.0); }), "MTile::set - invalid index");
  // Setting a whole vector also resizes the tile, here to 4 slots, fewer than the context's 16.
  // Index 3 is then the last one accepted.
  t.set(std::vector<std::complex<double>>{1, 2, 3, 4});
  // The braces make one complex number, 5+6i, and not two values.
  EXPECT_NO_THROW(t.set(3, {5, 6}));
  EXPECT_THROW(t.set(4, 1.0), std::invalid_argument);
  EXPECT_EQ(t.getMessage().getValues()[3], std::complex<double>(5, 6));

  MTile z(he, 8);
  EXPECT_EQ(z.slotCount(), 8);
  for (const auto& v : z.getMessage().getValues())
    EXPECT_EQ(v, std::complex<double>(0));
  EXPECT_FALSE(z.isEncrypted());
  EXPECT_EQ(z.getClassNameImpl(), "MTile");
}

TEST(MTileTest, EverythingElseIsNotImplemented)
{
  SlotsOnlyContext he;
  MTile t(he, 4);
  // Wrapping each call in a lambda lets errorOf catch them one by one, so the first exception does
  // not hide the rest.
  for (const auto& op : std::vector<std::function<void()>>{
           [&] { t.getChainIndex(); }, [&] { t.getScale(); }, [&] { t.rotate(1); },
           [&] { t.clone(); }, [&] { t.setChainIndex(1); }, [&] { t.getContextId(); },
           [&] {
             std::ostringstream out;
             t.save(out);
           }})
    EXPECT_EQ(errorOf(op), "not implemented");
}
