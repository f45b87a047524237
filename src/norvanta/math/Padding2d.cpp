/*
 * Keeps the four padding amounts of a sliding window, derives "same" padding from input, window
 * and stride, and streams the amounts in binary. The four-value constructor and load both go
 * through set, so the amounts they store have passed checkedAmount.
 */
#include "norvanta/math/Padding2d.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"

#include <stdexcept>
#include <string>

namespace norvanta {

Padding2d::Padding2d(int left, int right, int up, int down) { set(left, right, up, down); }

int Padding2d::checkedAmount(const char* side, int amount)
{
  if (amount < 0)
    throw std::invalid_argument(std::string("The ") + side + " padding of Padding2d is " +
                                std::to_string(amount) + ": a padding is 0 or more");
  return amount;
}

void Padding2d::set(int l, int r, int u, int d)
{
  checkedAmount("left", l);
  checkedAmount("right", r);
  checkedAmount("up", u);
  checkedAmount("down", d);
  left = l;
  right = r;
  up = u;
  down = d;
}

int Padding2d::getPadding(int dim, int after) const
{
  if (dim == 0)
    return after != 0 ? down : up;
  return after != 0 ? right : left;
}

std::pair<int, int> Padding2d::sameForDim(int inputSize, int windowSize, int stride)
{
  // The stride must not be zero. The total is what the last window lacks when windows start at
  // each multiple of the stride inside the input: input 7, window 3, stride 2 gives r = 1 and
  // total 2, split 1 and 1; input 8 gives r = 0 and total 1, split 0 and 1.
  const int r = inputSize % stride;
  int total = r == 0 ? windowSize - stride : windowSize - r;
  // A window shorter than the stride can go negative: input 8, window 1, stride 2 gives -1, so no
  // padding.
  if (total < 0)
    total = 0;
  const int before = total / 2;
  return {before, total - before};
}

Padding2d Padding2d::same(int inputRows, int inputCols, int windowRows, int windowCols,
                          int strideRows, int strideCols)
{
  auto rows = sameForDim(inputRows, windowRows, strideRows);
  auto cols = sameForDim(inputCols, windowCols, strideCols);
  // Columns go first because the constructor takes left and right before up and down.
  return Padding2d(cols.first, cols.second, rows.first, rows.second);
}

std::streamoff Padding2d::save(std::ostream& out) const
{
  const auto start = out.tellp();
  // Right precedes left in the stream, unlike the parameter order of set; load must read in this
  // same order.
  BinIoUtils::writeInt32(out, right);
  BinIoUtils::writeInt32(out, left);
  BinIoUtils::writeInt32(out, up);
  BinIoUtils::writeInt32(out, down);
  return out.tellp() - start;
}

std::streamoff Padding2d::load(std::istream& in)
{
  const auto start = in.tellg();
  // Reading into locals first means a short read leaves the fields untouched.
  const int r = BinIoUtils::readInt32(in);
  const int l = BinIoUtils::readInt32(in);
  const int u = BinIoUtils::readInt32(in);
  const int d = BinIoUtils::readInt32(in);
  set(l, r, u, d);
  return in.tellg() - start;
}

void Padding2d::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Padding-2d", title);
  out << "(left=" << left << ", right=" << right << ", up=" << up << ", down=" << down << ")";
}

bool operator==(const Padding2d& a, const Padding2d& b)
{
  return a.left == b.left && a.right == b.right && a.up == b.up && a.down == b.down;
}

bool operator!=(const Padding2d& a, const Padding2d& b)
{
  return !(a == b);
}

} // namespace norvanta
