/*
 * Checks HeTraits both through its typed accessors and by trait name: defaults, independence of
 * the flags, the numeric modulus, help text, and the JSON written by save and read by load. One
 * table of boolean traits drives the flag test, so each row is put through the same checks. The
 * remaining tests show where bad input surfaces: a value of the wrong type is accepted when stored
 * and refused by the typed getter, while an unknown name is refused when it is set.
 */
#include "base/TestHelpers.h"
#include "norvanta/hebase/HeTraits.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using testutil::errorOf;

namespace {

// Ties one trait's name to its typed getter and setter through member pointers, so a single loop
// can reach the same value by both routes and compare them.
struct Flag
{
  const char* key;
  bool (HeTraits::*get)() const;
  void (HeTraits::*set)(bool);
  bool byDefault;
};

const std::vector<Flag>& flags()
{
  // Built once, on the first call, and then shared. The rows therefore keep their addresses
  // between calls, which the flag test needs when it tells rows apart by address in nested loops.
  static const std::vector<Flag> table = {
      {"supportsCKKSBootstrapping", &HeTraits::supportsCKKSBootstrapping, &HeTraits::setSupportsCKKSBootstrapping, false},
      {"supportsBootstrapping", &HeTraits::supportsBootstrapping, &HeTraits::setSupportsBootstrapping, false},
      {"supportsExplicitRescale", &HeTraits::supportsExplicitRescale, &HeTraits::setSupportsExplicitRescale, false},
      {"supportsSetScale", &HeTraits::supportsSetScale, &HeTraits::setSupportsSetScale, false},
      {"automaticallyMatchChainIndicesReduce", &HeTraits::automaticallyMatchChainIndicesReduce, &HeTraits::setAutomaticallyMatchChainIndicesReduce, false},
      {"automaticallyMatchChainIndicesIncreasePTile", &HeTraits::automaticallyMatchChainIndicesIncreasePTile, &HeTraits::setAutomaticallyMatchChainIndicesIncreasePTile, false},
      {"internalHebaseChainIndicesAdjustmentsRequired", &HeTraits::internalHebaseChainIndicesAdjustmentsRequired, &HeTraits::setInternalHebaseChainIndicesAdjustmentsRequired, false},
      {"arithmeticRequiresDefaultScale", &HeTraits::arithmeticRequiresDefaultScale, &HeTraits::setArithmeticRequiresDefaultScale, false},
      {"defersRescale", &HeTraits::defersRescale, &HeTraits::setDefersRescale, false},
      {"supportsExplicitChainIndices", &HeTraits::supportsExplicitChainIndices, &HeTraits::setSupportsExplicitChainIndices, false},
      {"supportsComplexNumbers", &HeTraits::supportsComplexNumbers, &HeTraits::setSupportsComplexNumbers, false},
      {"supportsBitwiseOperations", &HeTraits::supportsBitwiseOperations, &HeTraits::setSupportsBitwiseOperations, false},
      {"supportsValuesLimitation", &HeTraits::supportsValuesLimitation, &HeTraits::setSupportsValuesLimitation, false},
      {"supportsBsValuesLimitation", &HeTraits::supportsBsValuesLimitation, &HeTraits::setSupportsBsValuesLimitation, false},
      {"bsRequiresExtraRotationKeys", &HeTraits::bsRequiresExtraRotationKeys, &HeTraits::setBsRequiresExtraRotationKeys, false},
      {"isModularArithmetic", &HeTraits::isModularArithmetic, &HeTraits::setIsModularArithmetic, false},
      {"supportsScaledEncoding", &HeTraits::supportsScaledEncoding, &HeTraits::setSupportsScaledEncoding, false},
      {"supportsScaleReporting", &HeTraits::supportsScaleReporting, &HeTraits::setSupportsScaleReporting, false},
      {"isDebugEmpty", &HeTraits::isDebugEmpty, &HeTraits::setIsDebugEmpty, false},
      {"isDebug", &HeTraits::isDebug, &HeTraits::setIsDebug, false},
      {"supportsDecryptAddedNoise", &HeTraits::supportsDecryptAddedNoise, &HeTraits::setSupportsDecryptAddedNoise, false},
      {"isMockup", &HeTraits::isMockup, &HeTraits::setIsMockup, false},
      {"isCircuit", &HeTraits::isCircuit, &HeTraits::setIsCircuit, false},
      {"supportsInitFromConfigRequirement", &HeTraits::supportsInitFromConfigRequirement, &HeTraits::setSupportsInitFromConfigRequirement, true},
      {"supportsSecKeySeed", &HeTraits::supportsSecKeySeed, &HeTraits::setSupportsSecKeySeed, false},
      {"supportsGpu", &HeTraits::supportsGpu, &HeTraits::setSupportsGpu, false},
      {"hasGpuMeasures", &HeTraits::hasGpuMeasures, &HeTraits::setHasGpuMeasures, false},
      {"supportsBootstrapRealOptimization", &HeTraits::supportsBootstrapRealOptimization, &HeTraits::setSupportsBootstrapRealOptimization, false},
      {"supportsHandleTransparentCiphertexts", &HeTraits::supportsHandleTransparentCiphertexts, &HeTraits::setSupportsHandleTransparentCiphertexts, false},
      {"supportsHierarchicalRotationKeys", &HeTraits::supportsHierarchicalRotationKeys, &HeTraits::setSupportsHierarchicalRotationKeys, false},
      {"supportsModulusChainReporting", &HeTraits::supportsModulusChainReporting, &HeTraits::setSupportsModulusChainReporting, false},
      {"supportsGetSize", &HeTraits::supportsGetSize, &HeTraits::setSupportsGetSize, false},
  };
  return table;
}

} // namespace

TEST(HeTraitsTest, EveryFlagHasItsDefaultAndItsOwnKey)
{
  // A boolean trait added to the class needs a row here and a higher count. These 32 flags and the
  // numeric arithmeticModulus make up the 33 entries expected of the scheme below.
  ASSERT_EQ(flags().size(), 32u);
  const HeTraits defaults;
  EXPECT_EQ(defaults.getArithmeticModulus(), 0u);
  EXPECT_EQ(defaults.getScheme().size(), 33u);
  for (const Flag& f : flags()) {
    // The parentheses around defaults.*f.get are required, since a function call binds tighter
    // than the member pointer operator.
    EXPECT_EQ((defaults.*f.get)(), f.byDefault) << f.key;
    EXPECT_EQ(defaults.getBool(f.key), f.byDefault) << f.key;
    EXPECT_EQ(defaults.getScheme().at(f.key).type, "bool") << f.key;

    // The typed setter and getter reach this key and no other.
    HeTraits t;
    (t.*f.set)(!f.byDefault);
    EXPECT_EQ((t.*f.get)(), !f.byDefault) << f.key;
    EXPECT_EQ(t.getBool(f.key), !f.byDefault) << f.key;
    // Inequality after a single change shows that comparison takes this flag into account; a flag
    // left out of it would fail here.
    EXPECT_NE(t, defaults) << f.key;
    // Reading the other 31 flags after each change catches a setter or getter wired to a
    // neighbour's key, which checking the changed flag alone could miss when both are wrong in the
    // same way.
    for (const Flag& other : flags())
      if (&other != &f) {
        EXPECT_EQ((t.*other.get)(), other.byDefault) << f.key << " changed " << other.key;
      }
    (t.*f.set)(f.byDefault);
    // Writing the default back must equal an untouched object, so equality depends on the values
    // and not on whether a setter was ever called.
    EXPECT_EQ(t, defaults) << f.key;
  }
}

TEST(HeTraitsTest, ArithmeticModulus)
{
  HeTraits t;
  t.setArithmeticModulus(65537);
  EXPECT_EQ(t.getArithmeticModulus(), 65537u);
  EXPECT_NE(t, HeTraits());
  // The largest 64-bit value must come back exactly. A detour through double would round it up to
  // 2^64, which no longer fits.
  t.setArithmeticModulus(UINT64_MAX);
  EXPECT_EQ(t.getArithmeticModulus(), UINT64_MAX);

  // A fraction is cut off and not rounded: 17.9 reads as 17. Loading into the same object also
  // replaces the UINT64_MAX set before.
  std::istringstream in("{\"arithmeticModulus\":17.9}\n");
  t.load(in);
  EXPECT_EQ(t.getArithmeticModulus(), 17u);
  std::istringstream negative("{\"arithmeticModulus\":-1.5}\n");
  // The load itself accepts the negative number; the exception comes from the getter, because -1.5
  // has no unsigned counterpart.
  t.load(negative);
  EXPECT_THROW(t.getArithmeticModulus(), std::exception);
  // The text "true" is stored as a boolean even though this trait is numeric, and the mismatch is
  // reported only when the typed getter reads it.
  t.parse("arithmeticModulus", "true");
  EXPECT_NE(errorOf([&] { t.getArithmeticModulus(); }).find("type must be number, but is boolean"),
            std::string::npos);
}

TEST(HeTraitsTest, HelpListsTheTraitsInNameOrder)
{
  HeTraits t;
  std::ostringstream all;
  t.help("", all);
  std::istringstream lines(all.str());
  std::vector<std::string> list;
  for (std::string line; std::getline(lines, line);)
    list.push_back(line);
  // An empty name asks for every trait, one line each: 32 flags and the modulus. A line break
  // inside a description would raise this count.
  ASSERT_EQ(list.size(), 33u);
  // With a start position of 0, rfind can match only at the beginning, so this tests for a prefix
  // without fixing the description's wording.
  EXPECT_EQ(list.front().rfind("Parameter \"arithmeticModulus\" (unsigned long): ", 0), 0u);
  EXPECT_EQ(list.back().rfind("Parameter \"supportsValuesLimitation\" (bool): ", 0), 0u);

  std::ostringstream one;
  t.help("supportsSetScale", one);
  EXPECT_EQ(one.str(), "Parameter \"supportsSetScale\" (bool): Whether the underlying He scheme "
                       "automatically manages chain indices.\n");
  std::ostringstream quoted;
  t.help("supportsDecryptAddedNoise", quoted);
  EXPECT_NE(quoted.str().find("supports the \"decrypt added noise\"technique.The \"decrypt"),
            std::string::npos);
}

TEST(HeTraitsTest, TextFormsAndTypeErrors)
{
  HeTraits t;
  std::istringstream in("{\"supportsGpu\":true}\n");
  // One key is enough for a load: the traits not named stay at their defaults, as the comparison
  // with a freshly built object shows.
  t.load(in);
  EXPECT_TRUE(t.supportsGpu());
  HeTraits expected;
  expected.setSupportsGpu(true);
  EXPECT_EQ(t, expected);

  std::stringstream text;
  t.save(text);
  EXPECT_EQ(text.str().rfind("{\"arithmeticModulus\":0,\"arithmeticRequiresDefaultScale\":false,", 0),
            0u);
  HeTraits back;
  // Calling str() above copied the text without moving the read position, so this load still
  // starts at the first character.
  back.load(text);
  EXPECT_EQ(back, t);

  // Storing an integer under a boolean trait succeeds, and the 1 is not converted to true: reading
  // it as a flag fails.
  t.setInt("isMockup", 1);
  EXPECT_NE(errorOf([&] { t.isMockup(); }).find("type must be boolean, but is number"),
            std::string::npos);
  EXPECT_THROW(t.setBool("noSuchTrait", true), std::invalid_argument);
}
