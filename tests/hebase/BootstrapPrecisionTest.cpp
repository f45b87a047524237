// The shared rule of bootstrapped precision; each backend's figures and refusals
// are tested with its context.
#include "norvanta/hebase/BootstrapPrecision.h"
#include "norvanta/hebase/HeConfigRequirement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace norvanta;

// The limit of 8 bits is inclusive. NaN must be refused, and since every ordered comparison with
// NaN is false, a test written as "not below 8" would let it through.
TEST(BootstrapPrecision, EightBitsOrMoreAndNothingThatIsNotANumber)
{
  struct Case
  {
    double bits;
    bool meets;
  } cases[] = {{8.0, true},
               {23.8, true},
               {7.99, false},
               {-1, false},
               {std::numeric_limits<double>::quiet_NaN(), false},
               {std::numeric_limits<double>::infinity(), true},
               {-std::numeric_limits<double>::infinity(), false}};
  for (const Case& c : cases)
    EXPECT_EQ(meetsBootstrappedPrecision(c.bits), c.meets) << c.bits;

  HeConfigRequirement req = HeConfigRequirement::insecure(4096, 12, 41, 9);
  // The error in the text follows from the bits: 2^-3.3 is about 0.1. Slots, fractional and
  // integer bits come from the requirement; its second argument, 12, does not appear.
  EXPECT_EQ(bootstrappedPrecisionShortfall("X", req, 3.3),
            "bootstrapping on X with 4096 slots, 41 fractional and 9 integer bits keeps about "
            "3.3 bits (a largest error of about 0.1) of precision, less than the 8 bits a "
            "bootstrappable requirement must keep");
}
