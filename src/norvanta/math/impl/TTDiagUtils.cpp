/*
 * Maps a slot of a tile in a diagonalized matrix to the logical row and column it stands for. The
 * constructor checks the first two dimensions, then derives block sizes and a baby-step count from
 * their tile sizes. The mapping uses only those derived values and its arguments.
 */
#include "norvanta/math/impl/TTDiagUtils.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/PrintUtils.h"

#include <cmath>

namespace norvanta {

namespace {

int positiveMod(int a, int m)
{
  // The remainder takes the sign of a: -1 % 4 is -1, which becomes 3.
  const int r = a % m;
  return r < 0 ? r + m : r;
}

} // namespace

TTDiagUtils::TTDiagUtils(const TTShape& shape) : shape(shape)
{
  validateShape(shape);
  tileSize0 = shape.getDim(0).getTileSize();
  tileSize1 = shape.getDim(1).getTileSize();
  blockSize0 = tileSize1 * tileSize0;
  blockSize1 = tileSize1;
  tilesInBlock = tileSize1;
  // Rounded up: 8 diagonals give 3 steps, so g below is 0, 3 or 6.
  numBabySteps = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(tileSize1))));
  always_assert(numBabySteps >= 1);
}

void TTDiagUtils::validateShape(const TTShape& shape)
{
  if (!shape.isDiagonalized())
    shape.reportError("Internal error: TTDiagUtils::validate called on shape without diag", -1);
  const TTDim& d0 = shape.getDim(0);
  const TTDim& d1 = shape.getDim(1);
  if (d0.isInterleaved() || d1.isInterleaved())
    shape.reportError("Diagonal shapes must not have interleaved flags in their first two dimensions",
                      -1);
  if (d0.getNumDuplicated() > 1 || d1.getNumDuplicated() > 1)
    shape.reportError("Diagonal shaped must not have duplications in the first two dimensions", -1);
}

std::pair<int, int> TTDiagUtils::computeLogicalInTile(int e0, int e1, int p0, int p1) const
{
  const int s = p0 * tileSize1 + p1;
  const int q = e0 / tilesInBlock;
  const int k = e0 % tilesInBlock;
  const int g = numBabySteps * (k / numBabySteps);
  // g shifts row and column alike, and blockSize0 is a multiple of tileSize1, so row - col stays
  // congruent to k modulo tileSize1. Tile sizes 2 and 4 with e0 = 7, e1 = 0, p0 = 0, p1 = 1 give q
  // = 1, k = 3, g = 2, s = 1: row 10, column 3.
  const int row = q * blockSize0 + positiveMod(s + k - g, blockSize0);
  const int col = e1 * tileSize1 + positiveMod(s - g, tileSize1);
  return {row, col};
}

void TTDiagUtils::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "TTDiagUtils", title);
  out << std::endl;
  out << "Diagonalized matrix shape: " << shape << std::endl;
  out << "On dims 0,1:"
      << " tile sizes [" << tileSize0 << "," << tileSize1 << "], "
      << " block size [" << blockSize0 << "," << tileSize1 << "], "
      << " tiles in block: " << tilesInBlock << std::endl;
}

} // namespace norvanta
