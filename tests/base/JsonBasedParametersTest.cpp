/*
 * Checks JsonBasedParameters, a set of JSON values whose allowed keys come from a scheme supplied
 * by the derived class. Values enter through typed setters, through parse() from text, or through
 * loading from a stream or file; the one-line stream form refuses foreign keys, while the file
 * form keeps them. Getters go by the JSON type that was stored, not by the type the scheme names.
 * Tests of refused input take a copy first and compare afterwards, because a refusal must leave
 * the object as it was.
 */
#include "norvanta/base/JsonBasedParameters.h"
#include "ScratchDir.h"
#include "TestHelpers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

using namespace norvanta;
using nlohmann::json;

namespace {

// A parameter set with a scheme of its own and defaults stored by its
// constructor, as the concrete classes do.
class TestParams : public JsonBasedParameters
{
public:
  // "b" is listed twice and the names are out of order, which the sorting test relies on. The
  // setters validate against getScheme(), so scheme_ has to be initialised before the body runs,
  // and the calls must be made here: during the base constructor the override is not yet in
  // effect.
  explicit TestParams(bool withDefaults = true)
      : scheme_{{"s", "string", "some text"},
                {"b", "bool", "a switch"},
                {"a", "int", ""},
                {"d", "double", "a tolerance"},
                {"e", "Colour", "an enumeration"},
                {"u", "unsigned long", "a modulus"},
                {"v", "int", "steps"},
                {"b", "bool", "the switch"}}
  {
    // "e", "u" and "v" never get a default, so they serve as keys that are in the scheme but not
    // stored. Without defaults nothing is stored at all, which getters report differently.
    if (withDefaults) {
      setBool("b", false);
      setInt("a", 1);
      setString("s", "x");
      setDouble("d", 0.5);
    }
  }

  const JsonScheme& getScheme() const override { return scheme_; }

  using JsonBasedParameters::getIntVector;
  using JsonBasedParameters::getUnsignedLong;
  using JsonBasedParameters::setIntVector;
  using JsonBasedParameters::setUnsignedLong;

private:
  JsonScheme scheme_;
};

// Another class with the same keys, to show that equality compares values only.
class OtherParams : public JsonBasedParameters
{
public:
  OtherParams() : scheme_{{"a", "int", ""}, {"b", "bool", ""}, {"d", "double", ""}, {"s", "string", ""}}
  {
    // Stored in another order and under a smaller scheme than in TestParams. Neither may affect
    // equality, since a JSON object keeps its keys sorted.
    setString("s", "x");
    setDouble("d", 0.5);
    setInt("a", 1);
    setBool("b", false);
  }
  const JsonScheme& getScheme() const override { return scheme_; }

private:
  JsonScheme scheme_;
};

// Builds the full refusal text for a key, so that each test compares the whole message.
const std::string notInScheme(const std::string& key)
{
  return "JsonBasedParameters::validateKeyInScheme - the given key (" + key +
         ") is not part of the scheme of this JsonBasedParameters object.";
}

} // namespace

TEST(JsonBasedParametersTest, SchemeIsSortedByNameAndLaterEntriesWin)
{
  TestParams p;
  std::vector<std::string> names;
  for (const auto& entry : p.getScheme())
    names.push_back(entry.first);
  // Eight entries give seven names, because the second "b" replaces the first along with its
  // description.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "d", "e", "s", "u", "v"}));
  EXPECT_EQ(p.getScheme().at("b").description, "the switch");

  testing::internal::CaptureStdout();
  JsonScheme{{"b", "bool", ""}, {"a", "int", ""}}.debugPrintScheme();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Json Scheme\nkey: a\nkey: b\n");
}

TEST(JsonBasedParametersTest, HelpListsInNameOrderAndRefusesUnknownKeys)
{
  TestParams p;
  std::ostringstream all;
  p.help("", all);
  // The type is printed as the scheme spells it, even one like "Colour" that no getter knows.
  EXPECT_EQ(all.str(), "Parameter \"a\" (int): \n"
                       "Parameter \"b\" (bool): the switch\n"
                       "Parameter \"d\" (double): a tolerance\n"
                       "Parameter \"e\" (Colour): an enumeration\n"
                       "Parameter \"s\" (string): some text\n"
                       "Parameter \"u\" (unsigned long): a modulus\n"
                       "Parameter \"v\" (int): steps\n");
  std::ostringstream one;
  p.help("d", one);
  EXPECT_EQ(one.str(), "Parameter \"d\" (double): a tolerance\n");
  EXPECT_EQ(testutil::errorOf<std::invalid_argument>([&] { p.help("zz", one); }), notInScheme("zz"));
  // With false as second argument an unknown key is answered with false instead of an exception.
  EXPECT_TRUE(p.validateKeyInScheme("a", false));
  EXPECT_FALSE(p.validateKeyInScheme("zz", false));
}

TEST(JsonBasedParametersTest, SettersRefuseKeysOutsideTheSchemeAndChangeNothing)
{
  TestParams p;
  // One copy serves all five calls: if any of them stored something before throwing, the final
  // comparison fails.
  const TestParams before = p;
  EXPECT_EQ(testutil::errorOf<std::invalid_argument>([&] { p.setBool("lazy", true); }), notInScheme("lazy"));
  EXPECT_EQ(testutil::errorOf<std::invalid_argument>([&] { p.setInt("lazy", 1); }), notInScheme("lazy"));
  EXPECT_EQ(testutil::errorOf<std::invalid_argument>([&] { p.setString("lazy", ""); }), notInScheme("lazy"));
  EXPECT_EQ(testutil::errorOf<std::invalid_argument>([&] { p.setDouble("lazy", 1); }), notInScheme("lazy"));
  EXPECT_EQ(testutil::errorOf<std::invalid_argument>([&] { p.parse("lazy", "1"); }), notInScheme("lazy"));
  EXPECT_EQ(p, before);
}

TEST(JsonBasedParametersTest, GettersAcceptTheirJsonTypesAndRefuseOthersWithTheLibraryErrors)
{
  TestParams p;
  // Fractions are cut toward zero, 2.9 to 2 and -2.9 to -2, and true reads as 1. Nothing is lost
  // on storing; the conversion belongs to the getter.
  p.parse("a", "2.9");
  EXPECT_EQ(p.getInt("a"), 2);
  p.parse("a", "-2.9");
  EXPECT_EQ(p.getInt("a"), -2);
  p.parse("a", "true");
  EXPECT_EQ(p.getInt("a"), 1);
  p.parse("d", "3");
  EXPECT_EQ(p.getDouble("d"), 3.0);
  // This is the largest 64-bit unsigned value, which would not survive a detour through int or
  // double.
  p.setUnsignedLong("u", 18446744073709551615ULL);
  EXPECT_EQ(p.getUnsignedLong("u"), 18446744073709551615ULL);
  p.setIntVector("v", {5, -3});
  EXPECT_EQ(p.getIntVector("v"), (std::vector<int>{5, -3}));

  p.parse("b", "1"); // stored as the number 1, whatever the scheme says
  EXPECT_EQ(testutil::errorOf<json::type_error>([&] { p.getBool("b"); }),
            "[json.exception.type_error.302] type must be boolean, but is number");
  p.parse("d", "false");
  EXPECT_EQ(testutil::errorOf<json::type_error>([&] { p.getDouble("d"); }),
            "[json.exception.type_error.302] type must be number, but is boolean");
  EXPECT_EQ(testutil::errorIdOf<json::exception>([&] { p.getInt("s"); }), 302);
  EXPECT_EQ(testutil::errorIdOf<json::exception>([&] { p.getString("a"); }), 302);
  // "a" still holds the true parsed above, which is why the message speaks of a boolean.
  EXPECT_EQ(testutil::errorOf<json::type_error>([&] { p.getIntVector("a"); }),
            "[json.exception.type_error.302] type must be array, but is boolean");
  EXPECT_EQ(testutil::errorIdOf<json::exception>([&] { p.getInt("e"); }), 403); // never stored

  // Numbers that do not fit are refused, not wrapped or truncated into garbage.
  p.parse("a", "1e300");
  EXPECT_THROW(p.getInt("a"), std::runtime_error);
  // 4294967296 is 2 to the power of 32; cut to 32 bits it would read as a plausible 0.
  p.parse("a", "4294967296");
  EXPECT_THROW(p.getInt("a"), std::runtime_error);
  // Converted without a check, -1 would wrap to the largest unsigned value.
  p.parse("u", "-1");
  EXPECT_THROW(p.getUnsignedLong("u"), std::runtime_error);

  TestParams empty(false);
  // With nothing stored there is not even an object to look in, so the library reports 305 instead
  // of the 403 of a key missing from an object.
  EXPECT_EQ(testutil::errorIdOf<json::exception>([&] { empty.getBool("b"); }), 305);
  EXPECT_EQ(testutil::errorIdOf<json::exception>([&] { empty.getInt("a"); }), 305);
}

TEST(JsonBasedParametersTest, ParseReadsJsonOnlyForJsonParsableTypes)
{
  TestParams p;
  p.parse("b", "true");
  EXPECT_EQ(p.getJson().at("b"), json(true));
  // The type in the scheme decides: for a string, 12 stays the text "12", and so does text for a
  // type name such as "Colour".
  p.parse("s", "12");
  EXPECT_EQ(p.getJson().at("s"), json("12"));
  p.parse("e", "other_dim");
  EXPECT_EQ(p.getJson().at("e"), json("other_dim"));
  // The scheme says int, yet an array is taken: only the syntax is checked against JSON, not the
  // shape.
  p.parse("v", "[1, 2]");
  EXPECT_EQ(p.getIntVector("v"), (std::vector<int>{1, 2}));

  const TestParams before = p;
  // "yes" is not JSON, and the parse fails before anything is stored.
  EXPECT_THROW(p.parse("b", "yes"), json::parse_error);
  EXPECT_EQ(p, before);
}

TEST(JsonBasedParametersTest, StreamFormRoundTripsOnOneLine)
{
  TestParams p;
  // The line break has to be escaped when saved, because load() reads a single line and would
  // otherwise cut the record in two.
  p.setString("s", "two\nlines");
  std::stringstream buf;
  p.save(buf);
  EXPECT_EQ(buf.str(), "{\"a\":1,\"b\":false,\"d\":0.5,\"s\":\"two\\nlines\"}\n");
  // Appends a second record, to show that the first load() stops at the line end and leaves the
  // rest for the next call.
  buf << "{\"a\":7}\n";

  TestParams back(false);
  back.load(buf);
  EXPECT_EQ(back, p);
  back.load(buf); // the next line merges into the values
  EXPECT_EQ(back.getInt("a"), 7);
  EXPECT_EQ(back.getString("s"), "two\nlines");

  // The empty line is the one that gets read, so "a" stays 7 and the 9 on the following line is
  // not reached.
  std::istringstream emptyLine("\n{\"a\":9}\n");
  back.load(emptyLine);
  EXPECT_EQ(back.getInt("a"), 7);
}

TEST(JsonBasedParametersTest, StrictLoadRefusingAForeignKeyChangesNothing)
{
  TestParams p;
  const TestParams before = p;
  // The valid "a" comes before the foreign "zz", so a load that stored keys as it went would
  // already have changed "a" to 5.
  std::istringstream in("{\"a\":5,\"zz\":1}\n");
  EXPECT_EQ(testutil::errorOf<std::invalid_argument>([&] { p.load(in); }), notInScheme("zz"));
  EXPECT_EQ(p, before);

  std::istringstream malformed("{\"a\":5,}\n");
  EXPECT_THROW(p.load(malformed), json::parse_error);
  EXPECT_EQ(p, before);
}

TEST(JsonBasedParametersTest, ASavedLineThatIsCutOrBrokenIsRefusedInASentence)
{
  // Text that runs out is told apart from text that is wrong. {"a":5, has 7 bytes and then ends,
  // with or without a line break; with a brace after the comma, byte 8 is the error. An empty
  // first line counts as 0 bytes even if a good line follows, whereas load() accepts it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "The saved parameters end after 0 bytes, before their JSON text"},
      {"\n{\"a\":5}\n", "The saved parameters end after 0 bytes, before their JSON text"},
      {"{\"a\":5,", "The saved parameters end after 7 bytes, before the end of their JSON text: "
                    "{\"a\":5,"},
      {"{\"a\":5,\n", "The saved parameters end after 7 bytes, before the end of their JSON "
                      "text: {\"a\":5,"},
      {"{\"a\":5,}\n", "The saved parameters {\"a\":5,} are not valid JSON at byte 8: syntax "
                       "error while parsing object key - unexpected '}'; expected string literal"},
  };
  for (const auto& [text, message] : cases) {
    TestParams p;
    const TestParams before = p;
    std::istringstream in(text);
    // loadSaved() gives a runtime_error where load() lets the library's parse_error through. Its
    // second argument supplies the words after "The saved".
    EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { p.loadSaved(in, "parameters"); }), message)
        << text;
    EXPECT_EQ(p, before) << text;
  }
  // A complete line loads, with or without its final line break.
  for (const std::string text : {"{\"a\":5}\n", "{\"a\":5}"}) {
    TestParams p;
    std::istringstream in(text);
    p.loadSaved(in, "parameters");
    EXPECT_EQ(p.getInt("a"), 5) << text;
  }
}

TEST(JsonBasedParametersTest, FileFormIsPrettyAndLoadsNonStrictly)
{
  testutil::ScratchDir dir;
  TestParams p;
  p.save("params.json");
  std::ostringstream printed;
  p.debugPrint("ignored", VERBOSITY_DETAILED, printed);
  // The file holds what debugPrint() writes plus a final line break. The title passed to
  // debugPrint() does not appear in the output.
  EXPECT_EQ(testutil::fileContent("params.json"), printed.str() + "\n");
  EXPECT_EQ(printed.str(), "{\n    \"a\": 1,\n    \"b\": false,\n    \"d\": 0.5,\n    \"s\": \"x\"\n}");

  TestParams back(false);
  back.load("params.json");
  EXPECT_EQ(back, p);

  std::ofstream("foreign.json") << "{\"a\": 3, \"zz\": [1]}";
  // A file may bring a key outside the scheme, which is stored and then counts in comparisons; the
  // stream form refuses the same key.
  back.load("foreign.json");
  EXPECT_EQ(back.getInt("a"), 3);
  EXPECT_EQ(back.getJson().at("zz"), json::array({1}));
  EXPECT_NE(back, p);

  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { back.load("missing.json"); }), "Failed to open file missing.json");
  // The save message ends with the system's reason, while the load message stops at the name.
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { p.save("no/such/dir.json"); }),
            "Failed to open file no/such/dir.json for writing: No such file or directory");
}

TEST(JsonBasedParametersTest, NonObjectTopLevelValuesAreTakenMemberByMember)
{
  TestParams p(false);
  std::istringstream array("[4, 5]");
  // The false turns off the scheme check, without which keys such as "0" would be refused.
  p.schemeParse(array, false);
  std::istringstream scalar("7");
  p.schemeParse(scalar, false);
  std::istringstream null("null");
  p.schemeParse(null, false);
  // Values gather over the three calls: array elements are stored under their index as text, a
  // lone value under the empty key, and null adds nothing.
  EXPECT_EQ(p.getJson(), json({{"0", 4}, {"1", 5}, {"", 7}}));
}

TEST(JsonBasedParametersTest, EqualityComparesValuesAndCopiesAreDeep)
{
  TestParams p;
  OtherParams o;
  EXPECT_TRUE(p == o);
  EXPECT_FALSE(p != o);

  TestParams copy = p;
  p.setInt("v", 3);
  EXPECT_NE(p, o);
  // The copy was made before "v" was set, so it still equals the other object; shared storage
  // would have changed it too.
  EXPECT_EQ(copy, o);

  TestParams moved = std::move(p);
  EXPECT_EQ(moved.getInt("v"), 3);
  copy = moved;
  EXPECT_EQ(copy.getInt("v"), 3);
}

TEST(JsonBasedParametersTest, DeeplyNestedTextIsRefusedAndStoresNothing)
{
  TestParams p;
  const TestParams before = p;
  // A million levels: any step that recursed once per level could use up the stack, so the depth
  // has to be refused as an ordinary exception.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  std::istringstream in("{\"v\":" + deep + "}");
  EXPECT_THROW(p.schemeParse(in, false), std::runtime_error);
  EXPECT_THROW(p.parse("v", deep), std::runtime_error);
  EXPECT_EQ(p, before);
  // A moderate depth of 100 must still be accepted, so the limit cannot be set below that.
  p.parse("v", std::string(100, '[') + std::string(100, ']'));
  EXPECT_NE(p, before);
}
