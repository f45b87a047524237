/*
 * Checks how HeRunRequirements combines its list of context options with an explicit configuration
 * requirement. The first option completes the requirement that was given, and replacing the
 * options completes it anew from the kept original. Generic packing reaches the same requirement
 * by two routes, one that asks the option for it and one that is handed it. Refused calls must
 * leave both options and requirement as they were. Tests that need real CKKS backends skip
 * themselves when the build has too few.
 */
#include "norvanta/ai/HeRunRequirements.h"

#include "ai/RunRequirementsTestUtils.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/circuit/recording/CircuitContext.h"

#include <gtest/gtest.h>

#include <sstream>

namespace norvanta {
namespace {

using testutil::slotRangeOption;

// A complete bootstrappable requirement: each option completes it with its own tag.
HeConfigRequirement bootstrappable()
{
  // 64 slots, depth 12 and 40 bits of fractional precision; bootstrapConfig is left unset for the
  // option to fill in.
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 12, 40, 10);
  req.bootstrappable = true;
  return req;
}

std::vector<std::string> namesOf(const HeRunRequirements::HeContextOptions& options)
{
  std::vector<std::string> names;
  // The header code doubles as the registered name, which lets the tests compare options by name.
  for (const auto& option : options)
    names.push_back(option->getContextFileHeaderCode());
  return names;
}

TEST(HeRunRequirementsContextOptionsTest, DefaultsAreTheRegisteredBackendsInOrder)
{
  std::vector<std::string> expected;
  // The order of this list is part of the check; backends that are not registered are skipped
  // without changing the order of the others.
  for (const char* name : {"HEaaN_CKKS", "SEAL_CKKS", "Lattigo_CKKS", "OpenFHE_CKKS"})
    if (HeContext::isRegisteredHeContext(name))
      expected.push_back(name);
  HeRunRequirements r;
  EXPECT_EQ(expected, namesOf(r.getHeContextOptions()));
  // With fewer than two options the refusal below cannot be provoked, so only the order has been
  // checked by then.
  if (expected.size() < 2)
    GTEST_SKIP() << "fewer than two CKKS backends in this build";
  try {
    r.validate(false);
    FAIL() << "several options accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ("HE run requirements currently support indicating exactly one HE context option, "
              "while " +
                  std::to_string(expected.size()) +
                  " options given. Please provide exactly one HE context option.",
              e.what());
  }
  // The same requirements pass once a single option is left, so the count alone caused the
  // refusal.
  r.setHeContextOptions({r.getHeContextOptions().front()});
  EXPECT_NO_THROW(r.validate(false));
}

TEST(HeRunRequirementsContextOptionsTest, TheExplicitRequirementFollowsTheFirstOption)
{
  HeRunRequirements r;
  // The number given to slotRangeOption comes back as the target chain index, so 5 below shows
  // that the first option was used and not the second.
  r.setHeContextOptions({slotRangeOption(5), slotRangeOption(6)});
  r.setExplicitHeConfigRequirement(bootstrappable());
  ASSERT_TRUE(r.getExplicitHeConfigRequirement().has_value());
  EXPECT_EQ(5, r.getExplicitHeConfigRequirement()->bootstrapConfig->targetChainIndex);
  EXPECT_EQ(64, r.getFixedNumSlots());
  EXPECT_EQ(0, r.getSecurityLevel());
  EXPECT_EQ(40, r.getFractionalPartPrecision());

  r.setHeContextOptions({slotRangeOption(9)});
  // The new option completes the requirement again, giving 9 in place of 5. This works because
  // origExplicitHeConfReq keeps the requirement as given, without a bootstrapConfig; a completed
  // one would already carry the old index.
  EXPECT_EQ(9, r.getExplicitHeConfigRequirement()->bootstrapConfig->targetChainIndex);
  EXPECT_FALSE(r.origExplicitHeConfReq->bootstrapConfig.has_value());
}

TEST(HeRunRequirementsContextOptionsTest, AnExplicitRequirementBeforeOptionsUsesTheFirstDefault)
{
  HeRunRequirements r;
  if (r.getHeContextOptions().empty())
    GTEST_SKIP() << "no CKKS backend in this build";
  // 8192 slots at depth 4: a requirement every CKKS backend meets, lattigo's presets
  // included.
  const HeConfigRequirement req(8192, 4, 34, 10);
  r.setExplicitHeConfigRequirement(req);
  EXPECT_EQ(r.getHeContextOptions().front()->getActualConfigRequirement(req),
            *r.getExplicitHeConfigRequirement());
}

TEST(HeRunRequirementsContextOptionsTest, SimpleGenericPackingTakesTheOptionsLightRequirement)
{
  HeRunRequirements defaults;
  if (defaults.getHeContextOptions().empty())
    GTEST_SKIP() << "no CKKS backend in this build";
  // Takes the last default, so that with several backends a requirement wrongly taken from the
  // first one could show.
  const std::shared_ptr<const HeContext> option = defaults.getHeContextOptions().back();
  GenericPackingConfig config;
  config.option = BATCH_PACKING;
  config.batchDim = 1;

  HeRunRequirements r;
  // Packing is switched on before the option is set, so the requirement must follow the later
  // change of options.
  r.setSimpleGenericPacking(true, config);
  r.setHeContextOptions({option});
  EXPECT_TRUE(r.getUseGenericPackingInputs());
  EXPECT_EQ(BATCH_PACKING, r.getGenericPackingConfig().option);
  EXPECT_EQ(std::optional<int32_t>(1), r.getGenericPackingConfig().batchDim);
  EXPECT_EQ(option->getActualConfigRequirement(option->getConfigRequirementForGenericPacking(true)),
            *r.getExplicitHeConfigRequirement());
}

TEST(HeRunRequirementsContextOptionsTest, ExplicitGenericPackingSetsTheFlagAndConfig)
{
  HeRunRequirements r;
  r.setHeContextOptions({slotRangeOption()});
  GenericPackingConfig config;
  config.option = SEPARATE_ELEMENTS;
  config.batchDim = 0;
  // One call sets the flag, the packing config and the explicit requirement, whose 16 slots become
  // the fixed number of slots.
  r.setExplicitHeConfigRequirementForGenericPacking(HeConfigRequirement::insecure(16, 2, 30, 8),
                                                    config);
  EXPECT_TRUE(r.getUseGenericPackingInputs());
  EXPECT_EQ(SEPARATE_ELEMENTS, r.getGenericPackingConfig().option);
  EXPECT_EQ(16, r.getFixedNumSlots());
  std::ostringstream out;
  r.debugPrint(out);
  EXPECT_NE(std::string::npos, out.str().find("Explicit HE config requirement:\n"
                                              "He configuration requirement:\n"));
}

TEST(HeRunRequirementsContextOptionsTest, RefusedCallsLeaveTheOptionsAsTheyWere)
{
  HeRunRequirements r;
  try {
    // The config can be read only while generic packing is on; a fresh object refuses.
    r.getGenericPackingConfig();
    FAIL() << "no refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Using generically-packed inputs is not enabled", e.what());
  }

  r.setHeContextOptions({slotRangeOption(3)});
  r.setExplicitHeConfigRequirement(bootstrappable());
  EXPECT_THROW(r.setHeContextOptions({}), std::invalid_argument);
  EXPECT_THROW(r.setHeContextOptions({nullptr}), std::invalid_argument);
  HeConfigRequirement incomplete = bootstrappable();
  // A depth of -1 leaves the requirement incomplete, and it is refused before it replaces the one
  // set above.
  incomplete.multiplicationDepth = -1;
  EXPECT_THROW(r.setExplicitHeConfigRequirement(incomplete), std::invalid_argument);
  // After three refusals the option, the depth 12 and the target chain index 3 are all still those
  // of the accepted calls.
  EXPECT_EQ(std::vector<std::string>{"Mockup_Mockup"}, namesOf(r.getHeContextOptions()));
  EXPECT_EQ(12, r.getExplicitHeConfigRequirement()->multiplicationDepth);
  EXPECT_EQ(3, r.getExplicitHeConfigRequirement()->bootstrapConfig->targetChainIndex);

  // An option that cannot complete the requirement is refused before anything changes:
  // a recording context has no chain to derive a target chain index from.
  EXPECT_THROW(r.setHeContextOptions({std::make_shared<CircuitContext>()}), std::runtime_error);
  EXPECT_EQ(3, r.getExplicitHeConfigRequirement()->bootstrapConfig->targetChainIndex);
  // The simulator completes it with the chain indexes it bootstraps at.
  r.setHeContextOptions({HeContext::getRegisteredHeContext("Mockup_Mockup")});
  // The target moves from 3 to 4, so the earlier refusal did not block a later valid change of
  // options.
  EXPECT_EQ(4, r.getExplicitHeConfigRequirement()->bootstrapConfig->targetChainIndex);
  EXPECT_EQ(0, r.getExplicitHeConfigRequirement()->bootstrapConfig->minChainIndexForBootstrapping);
}

} // namespace
} // namespace norvanta
