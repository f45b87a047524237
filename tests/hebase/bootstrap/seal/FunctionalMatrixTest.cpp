/*
 * Checks bit-reversed indexing, then follows a cropped window through get, the two addressing
 * modes and printing. The test matrix encodes each coordinate in its value, so a wrong offset
 * shows up as a wrong number. The crop offset is added after the diagonal and bit-reversal
 * mapping, which makes the order of these steps visible in the expected values.
 */
#include "norvanta/hebase/bootstrap/seal/FunctionalMatrix.h"
#include "base/CapturedWarnings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace norvanta;

namespace {

// Entry (r, c) = r + i*c, so the absolute coordinates read back from every value.
class CoordinateMatrix : public FunctionalMatrix
{
public:
  explicit CoordinateMatrix(int n) : FunctionalMatrix(n) {}
  std::complex<double> getter(int row, int col) override { return {double(row), double(col)}; }
};

} // namespace

TEST(FunctionalMatrixTest, BitReversal)
{
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(5, 8), 5);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(1, 8), 4);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(3, 8), 6);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(6, 8), 3);
  // Three index bits are used for size 8, so 9 (1001) reduces to 001 and reverses to 100, which is
  // 4. Size 12 also uses three bits.
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(9, 8), 4);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(5, 1), 0);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(5, 0), 0);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(1, 12), 4);
}

TEST(FunctionalMatrixTest, WindowAndAddressing)
{
  CoordinateMatrix m(4);
  m.crop(1, 2, 3, 5);
  EXPECT_EQ(m.get(0, 0), std::complex<double>(1, 2));
  m.diagonalMode = true;
  // Diagonal 1, entry 3 lies at row 3, column (1 + 3) mod 4 = 0, before the window offset (1, 2)
  // is added.
  EXPECT_EQ(m.get(1, 3), std::complex<double>(3 + 1, 0 + 2));
  m.bitReversedColumns = true;
  // Diagonal 2, entry 3: column (2 + 3) mod 4 = 1, bit-reversed over 2 bits to 2.
  EXPECT_EQ(m.get(2, 3), std::complex<double>(3 + 1, 2 + 2));

  CoordinateMatrix w(4);
  testing::internal::CaptureStdout();
  w.crop(0, 0, 3, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  {
    CapturedWarnings warnings;
    // Leaving the previous window warns but still takes effect, as the getters below confirm.
    w.crop(0, 4, 3, 7);
    EXPECT_EQ(warnings.text, "Warning: Crop extends previous matrix scope. "
                             "Was [0,0]-[3,3], and crop params are [0,4]-[3,7]\n");
  }
  EXPECT_EQ(w.getFromRow(), 0);
  EXPECT_EQ(w.getToRow(), 3);
  EXPECT_EQ(w.getFromCol(), 4);
  EXPECT_EQ(w.getToCol(), 7);

  CoordinateMatrix p(4);
  // Crop bounds are inclusive, so this window has two rows and three columns.
  p.crop(0, 0, 1, 2);
  testing::internal::CaptureStdout();
  p.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "(0,0) (0,1) (0,2) \n(1,0) (1,1) (1,2) \n");
  testing::internal::CaptureStdout();
  p.printLogScale(1, {2, 0});
  const std::string logs = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), '\n'), 2);
  EXPECT_THROW(CoordinateMatrix(0), std::invalid_argument);
}
