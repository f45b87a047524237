/*
 * Pins down which number formats the factories build, which they refuse, and the binary form that
 * save and load exchange. Stream bytes do not pass through a factory, so load has to reject
 * ill-formed combinations itself and leave its target as it was when it fails.
 */
#include "norvanta/math/aes/NumberConfig.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using norvanta::testutil::errorOf;

TEST(NumberConfigTest, FactoriesAndPredicates)
{
  NumberConfig b = NumberConfig::bit();
  EXPECT_EQ(b.getNumBits(), 1u);
  EXPECT_TRUE(b.isBit());
  EXPECT_FALSE(b.isSigned());
  NumberConfig u8 = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  EXPECT_EQ(u8.getNumBits(), 8u);
  EXPECT_TRUE(u8.isInteger());
  EXPECT_FALSE(u8.isSigned());
  for (NumberSize s : {SIZE_16_BIT, SIZE_32_BIT}) {
    NumberConfig f = NumberConfig::floatingPoint(s);
    EXPECT_TRUE(f.isSigned());
    EXPECT_TRUE(f.isFloatingPoint());
    EXPECT_FALSE(f.isFixedPoint());
  }
  // A signed 16-bit number spends one bit on the sign and has room for 15 fractional bits; an
  // unsigned one can use all 16.
  EXPECT_TRUE(NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 15).isFixedPoint());
  EXPECT_EQ(NumberConfig::fixedPoint(SIZE_16_BIT, UNSIGNED, 16).getFixedPointFracBits(), 16u);
  EXPECT_NO_THROW(NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 0));
  // A default object is a bit too, but reports itself as signed, unlike the result of bit().
  NumberConfig def;
  EXPECT_TRUE(def.isBit());
  EXPECT_TRUE(def.isSigned());
}

TEST(NumberConfigTest, RefusalsNameTheFault)
{
  EXPECT_EQ(errorOf<std::runtime_error>([] { NumberConfig::integer(SIZE_1_BIT, SIGNED); }),
            "A single bit cannot represent an integer");
  EXPECT_EQ(errorOf<std::runtime_error>([] { NumberConfig::floatingPoint(SIZE_8_BIT); }),
            "Floating point is supported for 16 or 32 bits only");
  EXPECT_EQ(errorOf<std::runtime_error>([] { NumberConfig::fixedPoint(SIZE_1_BIT, SIGNED, 0); }),
            "A single bit cannot represent a fixed point fraction");
  EXPECT_EQ(errorOf<std::runtime_error>([] { NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 16); }),
            "A fixed point fraction with 15 magnitude bits cannot contain 16 fractional part bits");
}

TEST(NumberConfigTest, SavedBodyRoundTripsAndForeignBodiesAreRefused)
{
  for (const NumberConfig& c :
       {NumberConfig::bit(), NumberConfig::integer(SIZE_32_BIT, SIGNED),
        NumberConfig::floatingPoint(SIZE_16_BIT), NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 8)}) {
    std::stringstream ss;
    // The body is three 4-byte fields, a 1-byte flag and an 8-byte count: 12 + 1 + 8 = 21.
    EXPECT_EQ(c.save(ss), 21);
    NumberConfig loaded;
    EXPECT_EQ(loaded.load(ss), 21);
    EXPECT_EQ(loaded, c);
  }

  // Bodies no factory makes: an unknown size, a signed bit, too many fractional bits, and a
  // truncated stream. Each is refused and the target keeps its value.
  auto body = [](int32_t type, int32_t size, int32_t sign, bool fixed, uint64_t frac) {
    std::stringstream ss;
    ss.write(reinterpret_cast<const char*>(&type), 4);
    ss.write(reinterpret_cast<const char*>(&size), 4);
    ss.write(reinterpret_cast<const char*>(&sign), 4);
    char f = fixed;
    ss.write(&f, 1);
    ss.write(reinterpret_cast<const char*>(&frac), 8);
    return ss.str();
  };
  NumberConfig target = NumberConfig::integer(SIZE_16_BIT, SIGNED);
  // The third body asks for 9 fractional bits in a signed 8-bit number, which has 7. Type 5 and
  // sign 3 are values that no configuration uses. The last body stops after 10 of 21 bytes, in the
  // middle of the sign field.
  for (const std::string& bad :
       {body(1, 7, 0, false, 0), body(0, 0, 0, false, 0), body(2, 1, 0, true, 9),
        body(5, 1, 0, false, 0), body(1, 1, 3, false, 0), body(1, 1, 0, false, 0).substr(0, 10)}) {
    std::stringstream ss(bad);
    EXPECT_THROW(target.load(ss), std::runtime_error);
    EXPECT_EQ(target, NumberConfig::integer(SIZE_16_BIT, SIGNED));
  }
  // A valid body from the same builder loads, so the refusals above come from the field values and
  // not from the hand-made layout.
  std::stringstream ok(body(1, 1, 0, false, 0));
  target.load(ok);
  EXPECT_EQ(target, NumberConfig::integer(SIZE_8_BIT, SIGNED));
}
