/*
 * Exercises the description of which public operations a key set supports: its defaults, subset
 * comparison, validation and two stored forms. The object keeps its values as named JSON entries,
 * so generic setters such as parse and setInt can store what the typed setters would refuse, and
 * the tests use this to reach the getters' handling of odd values. The stream form holds texts for
 * the enums, while the JsonWrapper form holds their numbers. Setters do not check fields against
 * each other; validate does, and fromJson refuses inconsistent fields without changing its target.
 */
#include "base/TestHelpers.h"
#include "norvanta/hebase/PublicFunctions.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/JsonWrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

using namespace norvanta;
using testutil::errorOf;

namespace {

// The rotation set is made custom as well as given steps, because steps under another set fail
// validate.
PublicFunctions custom(const std::vector<int>& steps)
{
  PublicFunctions pf;
  pf.setRotate(CUSTOM_ROTATIONS);
  pf.setRotationSteps(steps);
  return pf;
}

} // namespace

TEST(PublicFunctionsTest, Defaults)
{
  PublicFunctions pf;
  EXPECT_TRUE(pf.encrypt());
  EXPECT_TRUE(pf.relinearize());
  EXPECT_EQ(pf.rotate(), DEFAULT_ROTATIONS);
  EXPECT_EQ(pf.conjugate(), CONJUGATION_SUPPORT_DEFAULT);
  EXPECT_FALSE(pf.hierarchicalKeys());
  EXPECT_TRUE(pf.isDefault());
  EXPECT_TRUE(pf.allFunctionsAndDefaultRotations());
  EXPECT_NO_THROW(pf.validate());
  EXPECT_TRUE(pf.getRotationSteps().empty());
  EXPECT_EQ(pf.getHierarchicalSmallRotSteps(), std::vector<int>{1});
  EXPECT_EQ(pf.getScheme().size(), 9u);

  std::ostringstream out;
  pf.save(out);
  // Keys come out in alphabetical order, on one line that ends with a newline. The whole text is
  // compared, so a new field or a changed default shows up here.
  EXPECT_EQ(out.str(), "{\"conjugate\":\"default\",\"encrypt\":true,\"hierarchicalKeys\":false,"
                       "\"hierarchicalLargeRotSteps\":[],\"hierarchicalRatio\":0.5,"
                       "\"hierarchicalSmallRotSteps\":[1],\"relinearize\":true,"
                       "\"rotate\":\"default\",\"rotationSteps\":[]}\n");
}

TEST(PublicFunctionsTest, EnumsAreStoredAsTextsAndUnknownValuesAreRefused)
{
  PublicFunctions pf;
  pf.setRotate(CUSTOM_ROTATIONS);
  pf.setConjugate(CONJUGATION_SUPPORT_TRUE);
  EXPECT_EQ(pf.getString("rotate"), "custom");
  EXPECT_EQ(pf.getString("conjugate"), "true");
  // The cast builds a value outside the enum. The refusal must come before the store is touched,
  // which the two text checks after it confirm.
  EXPECT_EQ(errorOf([&] { pf.setRotate(static_cast<RotationSetType>(7)); }),
            "Invalid RotationSetType 7: expected NO_ROTATIONS (0), DEFAULT_ROTATIONS (1) or "
            "CUSTOM_ROTATIONS (2)");
  EXPECT_THROW(pf.setConjugate(static_cast<ConjugationSupport>(-1)), std::invalid_argument);
  EXPECT_EQ(pf.getString("rotate"), "custom");
  EXPECT_EQ(pf.getString("conjugate"), "true");
  // These generic setters bypass the enum checks. An unknown text reads as no rotations and a
  // number as no conjugation, so an unrecognised value grants nothing. The number 2 does not mean
  // true here, although the JsonWrapper form writes true as 2.
  pf.parse("rotate", "sideways");
  pf.setInt("conjugate", 2);
  EXPECT_EQ(pf.rotate(), NO_ROTATIONS);
  EXPECT_EQ(pf.conjugate(), CONJUGATION_SUPPORT_FALSE);
}

TEST(PublicFunctionsTest, ClearAndSubsets)
{
  PublicFunctions cleared;
  cleared.clear();
  EXPECT_FALSE(cleared.encrypt());
  EXPECT_FALSE(cleared.relinearize());
  EXPECT_EQ(cleared.rotate(), NO_ROTATIONS);
  EXPECT_EQ(cleared.conjugate(), CONJUGATION_SUPPORT_FALSE);
  // Clearing turns the functions off but leaves the hierarchical small steps at their default of
  // 1.
  EXPECT_EQ(cleared.getHierarchicalSmallRotSteps(), std::vector<int>{1});
  PublicFunctions otherCleared;
  otherCleared.clear();
  EXPECT_TRUE(cleared.subsetOf(otherCleared));
  EXPECT_TRUE(cleared.subsetOf(PublicFunctions()));
  EXPECT_TRUE(cleared.subsetOf(custom({3})));
  EXPECT_FALSE(PublicFunctions().subsetOf(cleared));

  PublicFunctions conjTrue;
  conjTrue.setConjugate(CONJUGATION_SUPPORT_TRUE);
  PublicFunctions conjDefault;
  // Default and true conjugation count as the same support, so each is a subset of the other, yet
  // isDefault tells them apart because it looks at the stored choice.
  EXPECT_TRUE(conjTrue.subsetOf(conjDefault));
  EXPECT_TRUE(conjDefault.subsetOf(conjTrue));
  EXPECT_TRUE(conjTrue.allFunctionsAndDefaultRotations());
  EXPECT_FALSE(conjTrue.isDefault());
  PublicFunctions conjFalse;
  conjFalse.setConjugate(CONJUGATION_SUPPORT_FALSE);
  EXPECT_FALSE(conjDefault.subsetOf(conjFalse));
  EXPECT_TRUE(conjFalse.subsetOf(conjDefault));

  PublicFunctions noEncrypt;
  noEncrypt.setEncrypt(false);
  EXPECT_FALSE(PublicFunctions().subsetOf(noEncrypt));
  PublicFunctions noRelin;
  noRelin.setRelinearize(false);
  EXPECT_FALSE(PublicFunctions().subsetOf(noRelin));

  // Default and custom rotations are not compared by reach: neither contains the other, even for
  // the single step 1.
  EXPECT_FALSE(PublicFunctions().subsetOf(custom({1})));
  EXPECT_FALSE(custom({1}).subsetOf(PublicFunctions()));
  // Steps are compared as sets: 1 and 2 both occur in 4, 2, 1, 2, whatever the order or repeats.
  // In the next case 3 does not occur, so the answer is false.
  EXPECT_TRUE(custom({1, 2}).subsetOf(custom({4, 2, 1, 2})));
  EXPECT_FALSE(custom({1, 3}).subsetOf(custom({4, 2, 1, 2})));
}

TEST(PublicFunctionsTest, SameRotationStepsIgnoresOrderButEqualityDoesNot)
{
  // Repeats are ignored too: 2, 1, 1 and 1, 2 both reduce to the set of 1 and 2. The equality
  // operator compares the stored lists, where order counts.
  EXPECT_TRUE(custom({2, 1, 1}).sameRotationSteps(custom({1, 2})));
  EXPECT_TRUE(custom({2, 1}).sameRotationSteps(custom({1, 2})));
  EXPECT_NE(custom({2, 1}), custom({1, 2}));
  PublicFunctions defaultWithSteps;
  // The setter accepts steps while the set is still default. The comparison then fails on the
  // differing rotation set although the steps agree.
  defaultWithSteps.setRotationSteps({1, 2});
  EXPECT_FALSE(defaultWithSteps.sameRotationSteps(custom({1, 2})));
  EXPECT_EQ(custom({5, 5}).getRotationSteps(), (std::vector<int>{5, 5}));
}

TEST(PublicFunctionsTest, Validate)
{
  const std::string stepsMessage = "Invalid PublicFunctions: \"rotate\" is not CUSTOM_ROTATIONS "
                                   "and \"rotationSteps\" vector is not empty.";
  const std::string ratioMessage =
      "Invalid PublicFunctions: hierarchicalRatio should be larger than 0 or less/equal 0";

  PublicFunctions stepsWithoutCustom;
  stepsWithoutCustom.setRotationSteps({1});
  EXPECT_THROW(stepsWithoutCustom.validate(), std::invalid_argument);
  EXPECT_EQ(errorOf([&] { stepsWithoutCustom.validate(); }), stepsMessage);
  EXPECT_NO_THROW(custom({1}).validate());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    double ratio;
    bool valid;
  };
  // The accepted ratios lie above 0 and up to and including 1. NaN is false in every ordered
  // comparison, so a check written only as "refuse if too small or too large" would let it
  // through.
  for (Case c : {Case{1.0, true}, Case{0.25, true}, Case{0.0, false}, Case{-1.0, false},
                 Case{1.5, false}, Case{nan, false}}) {
    PublicFunctions pf;
    pf.setDouble("hierarchicalRatio", c.ratio);
    if (c.valid) {
      EXPECT_NO_THROW(pf.validate()) << c.ratio;
    } else {
      EXPECT_THROW(pf.validate(), std::invalid_argument) << c.ratio;
      EXPECT_EQ(errorOf([&] { pf.validate(); }), ratioMessage) << c.ratio;
    }
  }
}

TEST(PublicFunctionsTest, JsonForm)
{
  PublicFunctions pf = custom({5, -3});
  pf.setConjugate(CONJUGATION_SUPPORT_TRUE);
  pf.setRelinearize(false);
  JsonWrapper jw;
  jw.init();
  pf.toJson(jw, "p.");
  EXPECT_TRUE(jw.getBool("p.encrypt"));
  EXPECT_FALSE(jw.getBool("p.relinearize"));
  // Enums are written here as numbers, 2 for custom and 2 for true, and the steps as indexed keys
  // after an explicit count.
  EXPECT_EQ(jw.getInt("p.rotate"), 2);
  EXPECT_EQ(jw.getInt("p.conjugate"), 2);
  EXPECT_EQ(jw.getInt("p.num_rotation_steps"), 2);
  EXPECT_EQ(jw.getInt("p.rotation_steps.0"), 5);
  EXPECT_EQ(jw.getInt("p.rotation_steps.1"), -3);

  PublicFunctions loaded;
  loaded.fromJson(jw, "p.");
  EXPECT_EQ(loaded, pf);
}

TEST(PublicFunctionsTest, JsonRefusalsLeaveTheObject)
{
  JsonWrapper empty;
  PublicFunctions pf;
  EXPECT_THROW(pf.toJson(empty, ""), assert_error);
  EXPECT_NE(errorOf([&] { pf.fromJson(empty, ""); }).find("jw.isInitialized()"),
            std::string::npos);

  struct Case
  {
    const char* key;
    int value;
    std::string message;
  };
  // Each case overwrites one key of an otherwise valid form that holds two steps. A count of 3
  // therefore asks for a step that is not there, and the huge count must be refused by its value
  // rather than used to size a vector.
  const Case cases[] = {
      {"p.rotate", 3, "Invalid rotation type: 3"},
      {"p.rotate", -1, "Invalid rotation type: -1"},
      {"p.conjugate", 5, "Invalid conjugate type: 5"},
      {"p.num_rotation_steps", -1, "num_rotation_steps is -1"},
      {"p.num_rotation_steps", 3, "num_rotation_steps is 3"},
      {"p.num_rotation_steps", 2000000000, "num_rotation_steps is 2000000000"},
      // Steps with a rotation set other than custom are refused as the setters' check does.
      {"p.rotate", 1, "\"rotate\" is not CUSTOM_ROTATIONS and \"rotationSteps\" vector is not empty"},
  };
  for (const Case& c : cases) {
    JsonWrapper jw;
    jw.init();
    PublicFunctions source = custom({5, -3});
    // Encryption off makes the source differ from a default target in this field too, so a load
    // that assigned it before failing would be noticed.
    source.setEncrypt(false);
    source.toJson(jw, "p.");
    jw.setInt(c.key, c.value);
    PublicFunctions target;
    std::string message = errorOf([&] { target.fromJson(jw, "p."); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(target, PublicFunctions()) << c.key;
  }
}

TEST(PublicFunctionsTest, WrongTypesFailOnTheGetters)
{
  PublicFunctions pf;
  // The text is parsed as JSON, so "1" becomes a number and not a boolean. Nothing is refused when
  // storing; the type error appears only when the getter reads the entry.
  pf.parse("encrypt", "1");
  EXPECT_NE(errorOf([&] { pf.encrypt(); }).find("type must be boolean, but is number"),
            std::string::npos);
  std::istringstream in("{\"rotationSteps\":\"x\"}\n");
  pf.load(in);
  EXPECT_NE(errorOf([&] { pf.getRotationSteps(); }).find("type must be array, but is string"),
            std::string::npos);
}

TEST(PublicFunctionsTest, StreamRoundTrip)
{
  PublicFunctions pf = custom({4, 1});
  // The hierarchical flag is set away from its default so that the round trip also covers an entry
  // which the typed setters used here do not touch.
  pf.setBool("hierarchicalKeys", true);
  std::stringstream s;
  pf.save(s);
  PublicFunctions loaded;
  loaded.load(s);
  EXPECT_EQ(loaded, pf);
}
