#pragma once

#include "norvanta/base/SaveableBasic.h"

#include <utility>

namespace norvanta {

/// The padding of a two-dimensional sliding window (convolution or pooling): rows added
/// above (up) and below (down), columns added to the left and right.
class Padding2d : public SaveableBasic
{
public:
  /// All four amounts 0.
  Padding2d() = default;
  /// @throws std::invalid_argument as checkedAmount.
  Padding2d(int left, int right, int up, int down);
  ~Padding2d() override = default;

  /// Returns `amount` when a padding takes it: 0 or more.
  /// @throws std::invalid_argument "The <side> padding of Padding2d is <amount>: a padding
  ///         is 0 or more".
  static int checkedAmount(const char* side, int amount);

  /// Replaces all four amounts.
  /// @throws std::invalid_argument as checkedAmount, before any change.
  void set(int left, int right, int up, int down);
  /// True when all four amounts are 0.
  bool allZero() const { return left == 0 && right == 0 && up == 0 && down == 0; }
  /// dim 0: rows (down when after is non-zero, else up); other dims: columns (right
  /// when after is non-zero, else left).
  int getPadding(int dim, int after) const;
  int getMaxLeftRight() const { return left > right ? left : right; }
  int getMaxUpDown() const { return up > down ? up : down; }

  /// "Same" padding of one axis: (before, after), the extra unit of an odd total after.
  static std::pair<int, int> sameForDim(int inputSize, int windowSize, int stride);
  /// "Same" padding of both axes.
  static Padding2d same(int inputRows, int inputCols, int windowRows, int windowCols,
                        int strideRows, int strideCols);

  /// Writes right, left, up, down as int32 values; returns the bytes written.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save() wrote; returns the bytes read.
  /// @throws std::runtime_error on a short read, std::invalid_argument for a negative
  ///         amount (the padding is unchanged then).
  std::streamoff load(std::istream& in) override;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int left = 0;
  int right = 0;
  int up = 0;
  int down = 0;
};

bool operator==(const Padding2d& a, const Padding2d& b);
bool operator!=(const Padding2d& a, const Padding2d& b);

} // namespace norvanta
