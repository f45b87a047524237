/*
 * Exercises JsonWrapper through its public interface: typed setters and getters on dotted paths,
 * text and binary loading, and writing back out. Values go in as typed data but are held as text,
 * so a number comes back quoted and a getter converts when it reads. A wrapper needs init() or a
 * successful load before other access, and the tests fix both the exact output and the exact error
 * messages. The two loading routes fail differently: a refused text load leaves an empty document,
 * while the refused binary inputs listed here leave the earlier document as it was. The last tests
 * cover limits on size and nesting, then feed randomly damaged binary data.
 */
#include "norvanta/base/JsonWrapper.h"
#include "base/TestHelpers.h"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace norvanta;
namespace pt = boost::property_tree;

TEST(JsonWrapperTest, DottedPathSetGivesExactCompactAndPrettyText)
{
  JsonWrapper jw;
  jw.init();
  jw.setInt("x.y", 5);
  // The dot in the path creates a nested object, and the number is written as a quoted string
  // because nodes hold text. The compact form ends in a line break, which the binary length
  // further down counts too.
  EXPECT_EQ(jw.toString(), "{\"x\":{\"y\":\"5\"}}\n");
  EXPECT_EQ(jw.getInt("x.y"), 5);
  EXPECT_EQ(jw.getString("x.y"), "5");

  jw.setDouble("d", 0.1);
  jw.setBool("b", true);
  // This value lies outside the 32-bit range, so it shows that the 64-bit setter and getter do not
  // narrow.
  jw.setInt64("big", -9000000000LL);
  // Doubles are stored with 17 significant digits. That is enough to get the identical double
  // back, which is why the next check can use exact equality.
  EXPECT_EQ(jw.getString("d"), "0.10000000000000001");
  EXPECT_EQ(jw.getDouble("d"), 0.1);
  EXPECT_TRUE(jw.getBool("b"));
  EXPECT_EQ(jw.getInt64("big"), -9000000000LL);

  std::ostringstream pretty;
  pretty << jw;
  EXPECT_EQ(pretty.str(), "{\n"
                          "    \"x\": {\n"
                          "        \"y\": \"5\"\n"
                          "    },\n"
                          "    \"d\": \"0.10000000000000001\",\n"
                          "    \"b\": \"true\",\n"
                          "    \"big\": \"-9000000000\"\n"
                          "}\n");

  // Setting an existing path replaces the text and keeps the position.
  jw.setString("x.y", "z");
  // Keys come back in insertion order and for the top level only, so "x" is listed but "x.y" is
  // not.
  EXPECT_EQ(jw.getAllKeys(), (std::vector<std::string>{"x", "d", "b", "big"}));
  EXPECT_EQ(jw.getString("x.y"), "z");
}

TEST(JsonWrapperTest, TypedGettersNameTheKeyTheyMiss)
{
  JsonWrapper jw;
  jw.load(std::string("{\"a\":\"x\",\"n\":\" 7 \",\"f\":\"1.5\",\"b\":\"1\"}"));
  const std::string noInt = "The JSON text has no integer under the key ";
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.getInt("missing"); }), noInt + "missing");
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.getInt("a"); }), noInt + "a");
  // The whole text must convert.
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.getInt("f"); }), noInt + "f");
  // Spaces around a number are tolerated, while the leftover ".5" in "1.5" above makes the
  // conversion fail.
  EXPECT_EQ(jw.getInt("n"), 7);
  EXPECT_TRUE(jw.getBool("b"));
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.getBool("a"); }),
            "The JSON text has no Boolean under the key a");
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.load(std::string("{\n\n\"a\": }")); }),
            "The JSON text is not valid at line 3: expected value");
}

TEST(JsonWrapperTest, BothArrayFormsReadTheSame)
{
  JsonWrapper written;
  written.init();
  // The setter writes an object whose keys are the indexes, not a JSON array. A parsed array has
  // unnamed elements instead, so the getter has to accept both shapes.
  written.setIntArray("v", {4, 5});
  EXPECT_EQ(written.toString(), "{\"v\":{\"0\":\"4\",\"1\":\"5\"}}\n");
  EXPECT_EQ(written.getIntArray("v"), (std::vector<int>{4, 5}));

  JsonWrapper read;
  read.load(std::string("{\"v\":[4,5],\"mixed\":[1,\"a\",3],\"d\":[0.5,\"x\",2]}"));
  EXPECT_EQ(read.getIntArray("v"), (std::vector<int>{4, 5}));
  // Elements that do not convert are dropped without an error, so the result can be shorter than
  // the array and its indexes can shift: 3 moves from position 2 to 1.
  EXPECT_EQ(read.getIntArray("mixed"), (std::vector<int>{1, 3}));
  EXPECT_EQ(read.getDoubleArray("d"), (std::vector<double>{0.5, 2}));
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { read.getIntArray("w"); }), "No subtree exists under the specified key: w");

  JsonWrapper untouched;
  untouched.init();
  // An empty vector creates no node at all, so a reader cannot tell it from a key that was not
  // set.
  untouched.setIntArray("v", {});
  EXPECT_FALSE(untouched.doesKeyExist("v"));
}

TEST(JsonWrapperTest, IntMapKeysAndOrder)
{
  JsonWrapper jw;
  jw.load(std::string("{\"b\":{\"y\":1,\"x\":2},\"a\":3}"));
  EXPECT_EQ(jw.getAllKeys(), (std::vector<std::string>{"b", "a"}));
  auto m = jw.getAsIntMap();
  // Nested names are joined with dots to form the map key. The map sorts its keys, so document
  // order is lost here, unlike in getAllKeys().
  EXPECT_EQ(m, (std::map<std::string, int64_t>{{"b.y", 1}, {"b.x", 2}, {"a", 3}}));
  EXPECT_TRUE(jw.doesKeyExist("b.x"));
  EXPECT_FALSE(jw.doesKeyExist("b.z"));

  // A later leaf replaces an earlier one; a nested entry never replaces a leaf.
  jw.load(std::string("{\"a\":1,\"a\":2,\"b.c\":7,\"b\":{\"c\":8}}"));
  // The literal key "b.c" and the member c inside b flatten to the same name. The leaf's 7 stays
  // and the nested 8 is discarded.
  EXPECT_EQ(jw.getAsIntMap(), (std::map<std::string, int64_t>{{"a", 2}, {"b.c", 7}}));

  jw.load(std::string("{\"a\":{\"b\":\"x\"}}"));
  // A leaf that is not an integer makes the whole call throw, whereas getIntArray() skips such an
  // element.
  EXPECT_THROW(jw.getAsIntMap(), pt::ptree_bad_data);
}

TEST(JsonWrapperTest, SubtreeViewsAndTheirMessages)
{
  JsonWrapper jw;
  jw.load(std::string("{\"layers\":[{\"name\":\"fc\",\"n\":3},{\"name\":\"act\"}],"
                      "\"flags\":{\"t\":\"true\",\"f\":\"false\",\"one\":1,\"zero\":0,\"s\":\"abc\"},\"x\":2.5}"));
  JsonSubtree root = jw.getRoot();
  auto layers = root.getArrayChild("layers");
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].getString("name"), "fc");
  EXPECT_EQ(layers[0].getInt("n"), 3);
  // The second layer has no "n". This query answers false where getInt() would throw.
  EXPECT_FALSE(layers[1].doesIntExist("n"));
  EXPECT_DOUBLE_EQ(root.getDouble("x"), 2.5);

  JsonSubtree flags = root.getChild("flags");
  EXPECT_TRUE(flags.getBool("t"));
  EXPECT_FALSE(flags.getBool("f"));
  // Both spellings of a Boolean are read: the words true and false, and the digits 1 and 0.
  EXPECT_TRUE(flags.getBool("one"));
  EXPECT_FALSE(flags.getBool("zero"));

  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { flags.getInt("s"); }), "No integer exists under the specified key: s");
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { flags.getDouble("s"); }), "No double exists under the specified key: s");
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { flags.getBool("s"); }), "No Boolean exists under the specified key: s");
  // The message carries the full dotted path, even though its first part, "q", is already missing.
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { flags.getString("q.r"); }), "No string exists under the specified key: q.r");
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { root.getChild("nope"); }), "No subtree exists under the specified key: nope");
}

TEST(JsonWrapperTest, ParseErrorsLeaveAnEmptyInitialisedDocument)
{
  JsonWrapper jw;
  jw.load(std::string("{\"a\":1}"));
  // The text starts with a valid object, but anything after it rejects the whole load. Neither the
  // old "a" nor the newly read "b" survives.
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.load(std::string("{\"b\":2} trailing")); }),
            "The JSON text is not valid at line 1: garbage after data");
  EXPECT_TRUE(jw.isInitialized());
  EXPECT_EQ(jw.toString(), "{}\n");

  EXPECT_THROW(jw.load(std::string("{\"a\":")), std::runtime_error);
  EXPECT_EQ(jw.toString(), "{}\n");

  // A byte-order mark is skipped; the pointer-and-length form reads only len bytes.
  jw.load(std::string("\xEF\xBB\xBF{\"a\":1}"));
  EXPECT_EQ(jw.getInt("a"), 1);
  const char text[] = "{\"c\":3}garbage";
  // The first 7 bytes are exactly {"c":3}, so reading even one more would hit the garbage and
  // fail.
  jw.load(text, 7);
  EXPECT_EQ(jw.getInt("c"), 3);
  EXPECT_THROW(jw.load(text, -1), std::invalid_argument);
}

TEST(JsonWrapperTest, UninitialisedWrapperRefusesEveryAccessButLoad)
{
  JsonWrapper jw;
  const std::string notInit = "This JsonWrapper object is not initialized";
  EXPECT_FALSE(jw.isInitialized());
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.getInt("a"); }), notInit);
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.toString(); }), notInit);
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.getAllKeys(); }), notInit);
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.getAsIntMap(); }), notInit);
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.setInt("a", 1); }), notInit);
  // An empty array would change nothing in an initialised wrapper, but the initialisation check
  // still comes first.
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.setIntArray("a", {}); }), notInit);
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.getRoot(); }), notInit);
  std::ostringstream out;
  EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { jw.writeToBinary(out); }), notInit);
  // The refusal comes before any output, so the caller's stream gets no partial record.
  EXPECT_TRUE(out.str().empty());

  jw.load(std::string("{\"a\":1}"));
  EXPECT_EQ(jw.getInt("a"), 1);
  // Clearing goes back to the uninitialised state, not to an empty document as a failed text load
  // does.
  jw.clear();
  EXPECT_FALSE(jw.isInitialized());
}

TEST(JsonWrapperTest, NodeWithTextAndChildrenCannotBeWritten)
{
  JsonWrapper jw;
  jw.init();
  jw.setInt("a", 1);
  // The setter accepts this, leaving "a" with both its own text "1" and a child "b". JSON has no
  // form for such a node, so the error appears only on writing.
  jw.setInt("a.b", 2);
  EXPECT_THROW(jw.toString(), pt::json_parser::json_parser_error);
  std::ostringstream out;
  EXPECT_THROW(jw.writeToBinary(out), pt::json_parser::json_parser_error);
  EXPECT_TRUE(out.str().empty());
}

TEST(JsonWrapperTest, BinaryFormRoundTripsAndHasExactLayout)
{
  JsonWrapper jw;
  jw.init();
  jw.setInt("a", 1);
  std::stringstream buf;
  jw.writeToBinary(buf);
  const std::string text = "{\"a\":\"1\"}\n";
  // The layout is a four-byte length, low byte first, then the text and a zero byte. The length
  // counts the terminator: 10 text bytes plus 1 gives 11, or 0x0b. The explicit 4 keeps the zero
  // bytes, at which a plain literal would be cut off.
  const std::string expected = std::string("\x0b\x00\x00\x00", 4) + text + std::string(1, '\0');
  EXPECT_EQ(buf.str(), expected);

  JsonWrapper back;
  back.loadFromBinary(buf);
  EXPECT_EQ(back.toString(), text);
}

TEST(JsonWrapperTest, BinaryFormRefusesWhatCannotBeReadBack)
{
  // Compact text of {"k":"<n x's>"} plus its line break is n + 9 bytes.
  auto docOfTextLength = [](size_t textLength) {
    auto jw = std::make_unique<JsonWrapper>();
    jw->init();
    // The requested length must be at least 9, because the unsigned subtraction would otherwise
    // wrap to a huge count.
    jw->setString("k", std::string(textLength - 9, 'x'));
    return jw;
  };
  // With its terminator this text takes 10240 bytes, the largest record that can be read back. One
  // more byte of text, as tried below, must be refused on writing.
  auto largest = docOfTextLength(10239);
  ASSERT_EQ(largest->toString().size(), 10239u);
  std::stringstream ok;
  largest->writeToBinary(ok);
  JsonWrapper back;
  back.loadFromBinary(ok);
  EXPECT_EQ(back.toString(), largest->toString());

  auto tooLarge = docOfTextLength(10240);
  std::ostringstream refused;
  std::string msg = testutil::errorOf<std::runtime_error>([&] { tooLarge->writeToBinary(refused); });
  EXPECT_NE(msg.find("10240 bytes long"), std::string::npos) << msg;
  EXPECT_TRUE(refused.str().empty());
}

TEST(JsonWrapperTest, LoadFromBinaryRefusesCorruptInputAndKeepsTheDocument)
{
  JsonWrapper jw;
  jw.load(std::string("{\"keep\":1}"));
  // Each input is paired with the start of its expected message. The first length is 0x2801, or
  // 10241, one above the limit; the third promises 11 bytes but supplies 3.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\x01\x28\x00\x00", 4), "Input stream is corrupt."},     // length 10241
      {std::string("\x03\x00\x00\x00{}x", 7), "A saved text does not end"},    // no terminator
      {std::string("\x0b\x00\x00\x00{\"a", 7), "Input stream ended unexpectedly"}, // stream ends early
      {std::string("\x00\x00", 2), "Input stream ended unexpectedly"},             // no length
      {std::string("\xff\xff\xff\xff", 4), "Input stream is corrupt."},     // negative length
  };
  for (const auto& c : cases) {
    std::istringstream in(c.first);
    std::string msg = testutil::errorOf<std::runtime_error>([&] { jw.loadFromBinary(in); });
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(msg.rfind(c.second, 0), 0u) << msg;
    EXPECT_EQ(jw.getInt("keep"), 1);
  }
}

TEST(JsonWrapperTest, DeeplyNestedTextIsRefusedInsteadOfOverflowingTheStack)
{
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  JsonWrapper jw;
  jw.load(nested(1000));
  // The empty path names the root, so this confirms that a document was loaded at the deepest
  // permitted nesting.
  EXPECT_TRUE(jw.doesKeyExist(""));
  // Brackets inside strings do not count.
  jw.load("{\"a\":\"" + std::string(5000, '[') + "\\\"\"}");
  // The escaped quote after the brackets must not end the string early, either for the depth count
  // or for the parser.
  EXPECT_EQ(jw.getString("a"), std::string(5000, '[') + "\"");
  // The first depth is just past the limit; the second is deep enough to exhaust the stack if
  // nesting were followed before being checked.
  for (size_t depth : {1001u, 1000000u}) {
    try {
      jw.load(nested(depth));
      FAIL() << "no error at depth " << depth;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("The JSON text is not valid at line 1: nesting deeper than 1000 levels", 0), 0u)
          << e.what();
    }
    EXPECT_EQ(jw.toString(), "{}\n");
  }
}

TEST(JsonWrapperTest, MutatedBinaryFormsLoadOrThrowButNeverCrash)
{
  JsonWrapper jw;
  jw.load(std::string("{\"name\":\"net\",\"layers\":[{\"n\":3,\"w\":[0.5,-1e3]},{\"n\":\"x\"}],\"o\":{\"a\":{\"b\":1}}}"));
  std::ostringstream out;
  jw.writeToBinary(out);
  const std::string original = out.str();

  // A fixed seed lets a failing iteration be reproduced.
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string bytes = original;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
      case 0:
        // The position may fall in the length prefix as well as in the text, so both layers of
        // checking are exercised.
        bytes[rng() % bytes.size()] = static_cast<char>(rng());
        break;
      case 1:
        bytes.resize(rng() % bytes.size());
        break;
      default:
        bytes.insert(bytes.begin() + static_cast<long>(rng() % (bytes.size() + 1)), "[{\"\\,:"[rng() % 6]);
      }
      // The next edit would take a remainder by the size, which must not be zero. This break
      // leaves the edit loop, and the empty input is still tried.
      if (bytes.empty())
        break;
    }
    std::istringstream in(bytes);
    JsonWrapper back;
    try {
      back.loadFromBinary(in);
    } catch (const std::exception&) {
      // Refusing damaged input with a standard exception is a valid outcome; only input that loads
      // goes on to the checks below.
      continue;
    }
    // What loads is a document that can be written and walked.
    EXPECT_NO_THROW({
      back.toString();
      back.getAllKeys();
    });
  }
}
