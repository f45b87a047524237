#ifdef NORVANTA_HAVE_LATTIGO

// One filtered query under real encryption: the comparison of encrypted bits holds its
// 0/1 indicators within CKKS noise through the full depth of an 8-bit order comparison.

#include "norvanta/db/Table.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"

#include "db/DbTestUtils.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

using namespace norvanta;

TEST(TableLattigoTest, AFilteredCountAndAverageUnderRealEncryption)
{
  auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(1024, 7, 40, 10));
  // More rows than slots, so that the last batch is partial and its mask counts.
  std::string csv = "age:HYBRID_BITWISE;8,price:NUM\n";
  int count = 0;
  double sum = 0;
  for (int r = 0; r < 1030; ++r) {
    const int age = r % 100 - 20;
    const double price = (r % 7) * 0.5;
    csv += std::to_string(age) + "," + std::to_string(price) + "\n";
    if (age > 30) {
      ++count;
      sum += price;
    }
  }
  auto t = testutil::tableFromCsv(*he, csv);
  ASSERT_EQ(2, t->getNumOfFieldRows());
  const Field value = t->createCompareValue(30, "age", true);
  EXPECT_EQ(count, t->postProcessCountQuery(t->countQuery("age", value, IS_GREATER)));
  EXPECT_NEAR(sum / count,
              t->postProcessAverageQuery(t->averageQuery("price", "age", value, IS_GREATER)), 1e-3);
}

// The sum of a bit-encoded column would be that of its lowest bit; it is refused by name.
TEST(TableLattigoTest, ASumOverABitEncodedColumnIsRefused)
{
  auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(1024, 7, 40, 10));
  auto t = testutil::tableFromCsv(*he, "age:HYBRID_BITWISE;8,price:NUM\n30,1\n45,2\n");
  EXPECT_EQ("Table::averageQuery: column age is bit-encoded (HYBRID_BITWISE;8), which serves "
            "comparisons only; sums, averages and deviations need a NUM column",
            testutil::errorOf<std::invalid_argument>([&] { t->averageQuery("age"); }));
}

#endif
