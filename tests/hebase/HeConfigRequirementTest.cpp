/*
 * Checks how a HeConfigRequirement validates its fields, compares, saves and loads, converts to
 * JSON, counts rotation keys and prints itself. The round-trip, refusal and print tests start from
 * full(), so a value lost on the way shows up as a default. saved() turns a requirement into
 * bytes, which the stream tests compare, reload, cut short or alter. Equality skips the device
 * fields and the plaintext modulus, so tests that care about those assert them next to the ==
 * check.
 */
#include "base/TestHelpers.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/StringUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using testutil::errorOf;

namespace {

// A requirement with every part set to a non-default value.
HeConfigRequirement full()
{
  // The arguments are slots, multiplication depth, fractional precision and integer precision, in
  // that order. All four are plain ints, so a swap would compile; using four different numbers
  // makes it visible in the printed text.
  HeConfigRequirement r(1024, 5, 40, 12);
  r.bootstrappable = true;
  r.automaticBootstrapping = true;
  r.defaultDevice = DEVICE_GPU;
  r.defaultDeviceId = 2;
  r.hybridDeviceUtilization = true;
  BootstrapConfig bs;
  bs.targetChainIndex = 5;
  bs.minChainIndexForBootstrapping = 1;
  bs.range = UNIT_RANGE;
  r.bootstrapConfig = bs;
  MultiPartyConfig mp;
  // Participant 1 is a key owner but neither the aggregator, which is 3, nor the initiator, whose
  // id stays at its default 0. The debug print test depends on this mix for its true and false
  // lines.
  mp.participantId = 1;
  mp.keyOwnersIds = {1, 2, 3};
  mp.aggregatorId = 3;
  r.multiPartyConfig = mp;
  r.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  r.publicFunctions.setRotationSteps({1, -1, 7});
  r.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  return r;
}

std::string saved(const HeConfigRequirement& r)
{
  std::ostringstream out;
  // save returns the number of bytes it wrote, which must equal the size of a stream that started
  // empty. EXPECT_EQ does not stop the test, so the bytes are returned even on a mismatch.
  std::streamoff n = r.save(out);
  EXPECT_EQ(n, static_cast<std::streamoff>(out.str().size()));
  return out.str();
}

} // namespace

TEST(HeConfigRequirementTest, DefaultsAndCompleteness)
{
  HeConfigRequirement r;
  EXPECT_EQ(r.numSlots, -1);
  EXPECT_EQ(r.multiplicationDepth, -1);
  EXPECT_EQ(r.fractionalPartPrecision, -1);
  EXPECT_EQ(r.integerPartPrecision, -1);
  EXPECT_EQ(r.plaintextModulus, -1);
  EXPECT_EQ(r.securityLevel, 128);
  EXPECT_FALSE(r.bootstrapConfig.has_value());
  EXPECT_FALSE(r.multiPartyConfig.has_value());
  EXPECT_TRUE(r.publicFunctions.isDefault());
  // Several fields are still -1 here, but the message names just one, numSlots.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.assertComplete(); }),
            "The requirement's numSlots is -1 (not set): set it to 1 or more");

  // The plaintext modulus is still -1 in this object, so a requirement counts as complete without
  // it.
  HeConfigRequirement complete(16, 2, 40, 10);
  EXPECT_NO_THROW(complete.assertComplete());
  complete.integerPartPrecision = -1;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { complete.assertComplete(); }),
            "The requirement's integerPartPrecision is -1 (not set): set it to 0 or more");
}

TEST(HeConfigRequirementTest, EachIntegerFieldTakesItsValuesAndInitChecksThemAll)
{
  struct Case
  {
    const char* field;
    int takes[3];
    int refuses[3];
  };
  const Case cases[] = {
      {"numSlots", {-1, 1, 4096}, {0, -2, -100}},
      {"multiplicationDepth", {-1, 0, 30}, {-2, -3, -100}},
      {"fractionalPartPrecision", {-1, 1, 40}, {0, -2, -100}},
      {"integerPartPrecision", {-1, 0, 10}, {-2, -3, -100}},
      {"plaintextModulus", {-1, 1, 65537}, {0, -2, -100}},
  };
  // A level is taken as set: each backend rounds it up to one it provides (SEAL serves
  // -5 and 100 at 128) or refuses it at init.
  for (int v : {-5, -1, 0, 100, 128, 256})
    EXPECT_EQ(v, HeConfigRequirement::checkedField("securityLevel", v));
  for (const Case& c : cases) {
    for (int v : c.takes)
      EXPECT_EQ(v, HeConfigRequirement::checkedField(c.field, v)) << c.field;
    for (int v : c.refuses) {
      // The field is refused by name through a static call, so no requirement object is needed to
      // test a single value.
      const std::string refusal =
          errorOf<std::invalid_argument>([&] { HeConfigRequirement::checkedField(c.field, v); });
      // A find result of 0 means the message starts with this text. The accepted range that
      // follows differs by field and is left open: numSlots with 0 must start "The requirement's
      // numSlots is 0: it takes ".
      EXPECT_EQ(0u, refusal.find(std::string("The requirement's ") + c.field + " is " +
                                 std::to_string(v) + ": it takes "))
          << refusal;
    }
  }
  HeConfigRequirement r = HeConfigRequirement::insecure(16, 2, 40, 10);
  EXPECT_NO_THROW(r.checkValues());
  // Assigning a public field runs no check, so the 0 goes in silently and is noticed when
  // checkValues runs. Just before, the same object passed with security level 0.
  r.fractionalPartPrecision = 0;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.checkValues(); }),
            "The requirement's fractionalPartPrecision is 0: it takes -1 (not set) or an integer "
            "of 1 or more");
}

TEST(HeConfigRequirementTest, SecurityLevel)
{
  HeConfigRequirement insecure = HeConfigRequirement::insecure(16, 2, 40, 10);
  EXPECT_EQ(insecure.securityLevel, 0);
  EXPECT_EQ(insecure.numSlots, 16);
  // The four sizes are equal on both sides, so the level alone, 0 against 128, must make the
  // objects differ.
  EXPECT_NE(insecure, HeConfigRequirement(16, 2, 40, 10, 128));
  // The constructor is stricter than checkedField, which hands back levels such as 100 and -5
  // unchanged.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { HeConfigRequirement(16, 2, 40, 10, 80); }),
            "Security level 80 is not supported: give 128 bits or more, or use "
            "HeConfigRequirement.insecure(...) for a requirement without security");
}

TEST(HeConfigRequirementTest, EqualityIgnoresDevicesAndPlaintextModulus)
{
  const std::vector<std::function<void(HeConfigRequirement&)>> ignored = {
      [](HeConfigRequirement& r) { r.plaintextModulus = 65537; },
      [](HeConfigRequirement& r) { r.defaultDevice = DEVICE_GPU; },
      [](HeConfigRequirement& r) { r.defaultDeviceId = 3; },
      [](HeConfigRequirement& r) { r.hybridDeviceUtilization = true; },
  };
  // The loop below picks its starting object by position in this list: 7 and 9 are the entries
  // that assign a whole optional part. Inserting an entry before them shifts these numbers, and
  // the loop must then be changed too.
  const std::vector<std::function<void(HeConfigRequirement&)>> compared = {
      [](HeConfigRequirement& r) { r.numSlots = 8; },
      [](HeConfigRequirement& r) { r.multiplicationDepth = 3; },
      [](HeConfigRequirement& r) { r.fractionalPartPrecision = 30; },
      [](HeConfigRequirement& r) { r.integerPartPrecision = 9; },
      [](HeConfigRequirement& r) { r.securityLevel = 192; },
      [](HeConfigRequirement& r) { r.bootstrappable = true; },
      [](HeConfigRequirement& r) { r.automaticBootstrapping = true; },
      [](HeConfigRequirement& r) { r.bootstrapConfig = BootstrapConfig(); },
      [](HeConfigRequirement& r) { r.bootstrapConfig->nT = 12; },
      [](HeConfigRequirement& r) { r.multiPartyConfig = MultiPartyConfig(); },
      [](HeConfigRequirement& r) { r.multiPartyConfig->participantId = 2; },
      [](HeConfigRequirement& r) { r.publicFunctions.setEncrypt(false); },
  };
  HeConfigRequirement base(16, 2, 40, 10);
  // Both optional parts are filled because entries 8 and 10 write through the optional with ->,
  // which is undefined behaviour when it is empty.
  base.bootstrapConfig = BootstrapConfig();
  base.multiPartyConfig = MultiPartyConfig();
  for (size_t i = 0; i < ignored.size(); ++i) {
    HeConfigRequirement r = base;
    ignored[i](r);
    EXPECT_EQ(r, base) << "ignored " << i;
  }
  // Has neither optional part. Entries 7 and 9 assign a default part, which would change nothing
  // on base, since it already holds one; starting from here, the part goes from absent to present.
  HeConfigRequirement plain(16, 2, 40, 10);
  for (size_t i = 0; i < compared.size(); ++i) {
    // The optional parts are compared both for presence and for content.
    HeConfigRequirement start = i == 7 || i == 9 ? plain : base;
    HeConfigRequirement r = start;
    compared[i](r);
    // Inequality and equality are separate operators, so both are asked.
    EXPECT_NE(r, start) << "compared " << i;
    EXPECT_FALSE(r == start) << "compared " << i;
  }
}

TEST(HeConfigRequirementTest, DefaultSavedBytes)
{
  // The fixed binary part of a default requirement: sixteen 0xFF bytes are four 4-byte ints of -1,
  // and 0x80 with three zeros is the level 128, low byte first. The other 13 bytes are zero. This
  // pins the format, so a change here means older saved data no longer reads the same way.
  const unsigned char head[33] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0};
  std::ostringstream pfLine;
  PublicFunctions().save(pfLine);
  EXPECT_EQ(saved(HeConfigRequirement()),
            std::string(reinterpret_cast<const char*>(head), 33) + pfLine.str());
}

TEST(HeConfigRequirementTest, BinaryRoundTrip)
{
  HeConfigRequirement r = full();
  r.plaintextModulus = 65537;
  r.bootstrapConfig->useScaleCorrectionFactors = false;
  std::string bytes = saved(r);

  // The extra text follows the saved bytes directly. load must stop at the end of its own data and
  // leave the text out of the count it returns.
  std::istringstream in(bytes + "trailing data");
  HeConfigRequirement loaded;
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
  // The plaintext modulus and useScaleCorrectionFactors are not carried by the saved form: 65537
  // comes back as -1, and false comes back as true.
  EXPECT_EQ(loaded.plaintextModulus, -1);
  EXPECT_TRUE(loaded.bootstrapConfig->useScaleCorrectionFactors);
  // Set back by hand so that the comparison covers what the format does carry. The modulus needs
  // no such step, since equality ignores it.
  loaded.bootstrapConfig->useScaleCorrectionFactors = false;
  EXPECT_EQ(loaded, r);
  EXPECT_EQ(loaded.bootstrapConfig->range, UNIT_RANGE);
  // The device fields are saved, but == would not notice if they were lost.
  EXPECT_EQ(loaded.defaultDevice, DEVICE_GPU);
  EXPECT_EQ(loaded.defaultDeviceId, 2);
  EXPECT_TRUE(loaded.hybridDeviceUtilization);

  // The byte count holds also when the stream ends without the final line break.
  std::istringstream unterminated(bytes.substr(0, bytes.size() - 1));
  HeConfigRequirement again;
  EXPECT_EQ(again.load(unterminated), static_cast<std::streamoff>(bytes.size() - 1));
  EXPECT_EQ(again.numSlots, 1024);

  // Absent parts in the stream empty the optionals of the target.
  std::istringstream in2(saved(HeConfigRequirement(16, 1, 20, 5)));
  // loaded still holds both optional parts from the first load, which is what makes the two checks
  // below meaningful.
  loaded.load(in2);
  EXPECT_FALSE(loaded.bootstrapConfig.has_value());
  EXPECT_FALSE(loaded.multiPartyConfig.has_value());
  EXPECT_EQ(loaded, HeConfigRequirement(16, 1, 20, 5));
}

TEST(HeConfigRequirementTest, CorruptStreamsAreRefusedAndLeaveTheObject)
{
  const std::string good = saved(full());
  // The public functions come last, as a line of JSON, so the first '{' marks their start. This
  // holds while no earlier binary byte is 0x7B (123), so full() should not be given such a value.
  const size_t pfStart = good.find('{');
  ASSERT_NE(pfStart, std::string::npos);

  // Five 4-byte ints and two 1-byte flags put the device type at offset 5 * 4 + 2 = 22.
  std::string badDevice = good;
  badDevice[22] = 5; // the device type follows five ints and two flags
  std::string noPf = good.substr(0, pfStart);
  std::string foreignKey = noPf + "{\"encrypt\":true,\"stolen\":1}\n";
  std::string wrongType = noPf + "{\"rotationSteps\":[\"a\"]}\n";
  std::string notJson = noPf + "{\"encrypt\":\n";
  // The cuts fall at different depths: nothing at all, 20 bytes (just the five ints), 40 bytes,
  // and everything but the JSON line. A missing final line break is accepted elsewhere, but a
  // missing line is not.
  const std::string cases[] = {"", good.substr(0, 20), good.substr(0, 40), noPf, badDevice,
                               foreignKey, wrongType, notJson};
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // These values differ from those in full(), so a load that assigned some fields before failing
    // would be caught.
    HeConfigRequirement target(8, 1, 20, 5);
    target.plaintextModulus = 17;
    const HeConfigRequirement before = target;
    std::istringstream in(cases[i]);
    EXPECT_ANY_THROW(target.load(in)) << "case " << i;
    EXPECT_EQ(target, before) << "case " << i;
    // Asked separately because == does not compare the modulus.
    EXPECT_EQ(target.plaintextModulus, 17) << "case " << i;
  }
}

TEST(HeConfigRequirementTest, JsonRoundTrip)
{
  HeConfigRequirement r = full();
  JsonWrapper jw;
  jw.init();
  r.toJson(jw, "he_conf_req.");
  EXPECT_EQ(jw.getInt("he_conf_req.num_slots"), 1024);
  EXPECT_TRUE(jw.getBool("he_conf_req.bootstrap_config.exists"));
  EXPECT_TRUE(jw.getBool("he_conf_req.multi_party_config.exists"));
  // The prefix applies to the requirement's own keys and the two exists flags, while the nested
  // parts write their keys without it. Two requirements stored in one wrapper would therefore
  // share these nested keys, whatever their prefixes.
  EXPECT_EQ(jw.getInt("bootstrap_config.target_chain_index"), 5);
  EXPECT_EQ(jw.getInt("multi_party_config.participant_id"), 1);
  EXPECT_FALSE(jw.getBool("public_functions.conjugate"));
  EXPECT_FALSE(jw.doesKeyExist("he_conf_req.public_functions.encrypt"));

  HeConfigRequirement loaded;
  // A value that is neither the default nor in full(), to show that fromJson leaves this field
  // alone.
  loaded.plaintextModulus = 7;
  loaded.fromJson(jw, "he_conf_req.");
  EXPECT_EQ(loaded.plaintextModulus, 7);
  EXPECT_EQ(loaded.defaultDevice, DEVICE_CPU);
  // Only the two chain indexes of the bootstrap configuration are in the JSON form.
  EXPECT_EQ(loaded.bootstrapConfig->targetChainIndex, 5);
  EXPECT_EQ(loaded.bootstrapConfig->minChainIndexForBootstrapping, 1);
  EXPECT_EQ(loaded.bootstrapConfig->range, DEFAULT_RANGE);
  // The range is not in the JSON form and came back as DEFAULT_RANGE, so it is restored before
  // comparing with the original.
  loaded.bootstrapConfig->range = UNIT_RANGE;
  EXPECT_EQ(loaded, r);

  // Absent parts empty the optionals; the empty prefix works as well.
  JsonWrapper jw2;
  jw2.init();
  HeConfigRequirement(16, 2, 40, 10).toJson(jw2, "");
  loaded.fromJson(jw2, "");
  EXPECT_EQ(loaded, HeConfigRequirement(16, 2, 40, 10));
}

TEST(HeConfigRequirementTest, JsonRefusalsLeaveTheObject)
{
  HeConfigRequirement r;
  JsonWrapper empty;
  // A wrapper must have had init() called before either direction is used.
  EXPECT_THROW(r.toJson(empty, ""), assert_error);
  EXPECT_THROW(r.fromJson(empty, ""), assert_error);

  JsonWrapper jw;
  jw.init();
  full().toJson(jw, "");
  // Overwrites one key after a valid requirement was written, so the rest is readable. The target
  // must still keep its 8 slots rather than take the 1024 stored here.
  jw.setInt("public_functions.rotate", 9);
  HeConfigRequirement target(8, 1, 20, 5);
  EXPECT_EQ(errorOf([&] { target.fromJson(jw, ""); }), "Invalid rotation type: 9");
  EXPECT_EQ(target, HeConfigRequirement(8, 1, 20, 5));
}

TEST(HeConfigRequirementTest, NumRotationKeys)
{
  HeConfigRequirement r(1024, 2, 40, 10);
  // With default rotations the count fits 2 * log2(slots) - 1: 1024 slots give 2 * 10 - 1 = 19,
  // and 8192 give 2 * 13 - 1 = 25. A single slot would give -1 by that rule, but the result is 0.
  EXPECT_EQ(r.getNumRotationKeys(), 19);
  r.numSlots = 8192;
  EXPECT_EQ(r.getNumRotationKeys(), 25);
  r.numSlots = 1;
  EXPECT_EQ(r.getNumRotationKeys(), 0);
  for (int slots : {0, -1}) {
    r.numSlots = slots;
    EXPECT_THROW(r.getNumRotationKeys(), std::runtime_error) << slots;
  }
  r.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  r.publicFunctions.setRotationSteps({1, 1, 2});
  // Repeated steps count separately: {1, 1, 2} gives 3, not 2. numSlots is still -1 from the loop
  // above, so custom steps do not need a slot count.
  EXPECT_EQ(r.getNumRotationKeys(), 3);
  r.publicFunctions.setRotate(NO_ROTATIONS);
  EXPECT_EQ(r.getNumRotationKeys(), 0);
}

TEST(HeConfigRequirementTest, DebugPrint)
{
  HeConfigRequirement r = full();
  std::ostringstream none;
  r.debugPrint("title", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  // Adds the hierarchical lines to the expected text. Of the steps 1, -1 and 7, just 1 is listed
  // as a level-0 key, and level 1 is empty.
  r.publicFunctions.setBool("hierarchicalKeys", true);
  std::ostringstream out;
  r.debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "He configuration requirement:\n"
                       "Security level: 128\n"
                       "Integer part precision: 12\n"
                       "Fractional part precision: 40\n"
                       "Number of slots: 1024\n"
                       "Multiplication depth: 5\n"
                       "Bootstrappable: True\n"
                       "Automatic bootstrapping: True\n"
                       "Multi-Party: True\n"
                       "Participant Id: 1\n"
                       "Is key-owner: true\n"
                       "Is initiator: false\n"
                       "Is aggregator: false\n"
                       "Number of key-owners: 3\n"
                       "Key-owners IDs: [1,2,3]\n"
                       "Initiator ID: 0\n"
                       "Aggregator ID: 3\n"
                       "Rotation keys policy: custom, 3 keys required:\n"
                       "[1, -1, 7]\n"
                       "Using hierarchical rotation keys, 1 level-0 keys:\n"
                       "[1], 0 level-1 keys:\n"
                       "[]\n");

  std::ostringstream titled;
  HeConfigRequirement().debugPrint("t", VERBOSITY_LOW, titled);
  // The inner find locates the first line break and the outer one the second, so the substring is
  // exactly the first two lines. An empty title, as above, leaves out the first of them.
  EXPECT_EQ(titled.str().substr(0, titled.str().find('\n', titled.str().find('\n') + 1) + 1),
            "HeConfigRequirement t:\nHe configuration requirement:\n");
  EXPECT_NE(titled.str().find("Rotation keys policy: default rotation keys\n"), std::string::npos);
}
