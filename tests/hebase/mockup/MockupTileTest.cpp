/*
 * Takes encrypted tiles through multiplication, slot clearing and saving on the simulator, and
 * checks the clear results together with chain indexes, operation counts and exact error texts.
 * Each test creates its own contexts, since the rules under test depend on how a context was
 * configured or on which context an object belongs to.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/mockup/DebugContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using norvanta::testutil::errorOf;

// The tile layer over a working backend: what the HE abstraction promises, seen
// through the clear-value simulator.

TEST(MockupTileTest, AutomaticBootstrappingOnlyAtTheMinimalChainIndex)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 6, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig bs;
  // Both operands of the first product are at 3, above this minimum, so it runs without
  // bootstrapping and ends at 2.
  bs.minChainIndexForBootstrapping = 2;
  bs.targetChainIndex = 5;
  req.bootstrapConfig = bs;
  auto he = std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", req));
  he->startOperationCountTrack();
  Encoder enc(*he);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, std::vector<double>{2}, 3);
  enc.encodeEncrypt(b, std::vector<double>{3}, 3);
  a.multiply(b);
  EXPECT_EQ(a.getChainIndex(), 2);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 0);

  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{0.5}, 2);
  // Both operands are now at the minimum of 2, so each is raised to 5, giving two bootstraps, and
  // the product ends one lower at 4. The value is 2*3*0.5 = 3.
  a.multiply(c);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 2);
  EXPECT_EQ(a.getChainIndex(), 4);
  EXPECT_EQ(c.getChainIndex(), 2); // the caller's operand is not changed
  EXPECT_EQ(enc.decryptDecodeDouble(a)[0], 3);
}

TEST(MockupTileTest, ClearLastSlotsAndChainIndexChecks)
{
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 5, 40, 10));
  Encoder enc(*he);
  CTile a(*he);
  enc.encodeEncrypt(a, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8});
  a.clearLastNSlots(3);
  EXPECT_EQ(enc.decryptDecodeDouble(a), std::vector<double>({1, 2, 3, 4, 5, 0, 0, 0}));
  // Clearing costs a chain index: the tile ends at 4, one below the context's maximum of 5.
  EXPECT_EQ(a.getChainIndex(), 4);
  EXPECT_EQ(errorOf([&] { a.clearLastNSlots(9); }),
            "The number of slots to clear must be in the range [0, 8], while the given number "
            "is 9");

  PTile p(*he);
  EXPECT_EQ(errorOf([&] { enc.encode(p, std::vector<double>{1}, 7); }),
            "Illegal chain index value 7 where max=5");
  EXPECT_EQ(errorOf([&] { enc.encode(p, std::vector<double>{1}, -2); }),
            "Illegal chain index value -2 where max=5");
}

TEST(MockupTileTest, SavedContextsAndTilesStayWithTheirBackend)
{
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 5, 40, 10));
  std::stringstream ss;
  he->save(ss);
  // These two contexts are left uninitialized; the refusal rests on the saved context's name, and
  // `debug` must stay uninitialized after it.
  MockupContext a, b;
  DebugContext debug(a, b);
  EXPECT_EQ(errorOf([&] { debug.load(ss); }),
            "Context for DEBUG:Mockup:Mockup_DEBUG:Mockup:Mockup trying to read a context for "
            "Mockup_Mockup");
  EXPECT_FALSE(debug.isInitialized());

  // A tile saved under one context is refused by another.
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1});
  std::stringstream cs;
  c.save(cs);
  // The second context has identical parameters, so the refusal cannot come from a different slot
  // count or chain length.
  auto other = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 5, 40, 10));
  EXPECT_THROW(loadCTile(*other, cs), std::runtime_error);
}
