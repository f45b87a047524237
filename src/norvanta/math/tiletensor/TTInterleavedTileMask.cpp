/*
 * Tabulates slot positions once and then derives 0/1 masks from them by plain arithmetic. init()
 * walks a TTIterator over the output shape and fills two tables, which genMask() later adds
 * together to get a slot's output position without stepping an iterator again. genMask() maps that
 * position to the input through stride and offset, then tests both ends. init() has to run first:
 * with empty tables the tile lookup throws std::out_of_range.
 */
#include "norvanta/math/tiletensor/TTInterleavedTileMask.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/TTConvConfig.h"
#include "norvanta/math/tiletensor/TTIterator.h"

namespace norvanta {

TTInterleavedTileMask::TTInterleavedTileMask(const TTConvConfig& config) : config(config) {}

void TTInterleavedTileMask::init(const TTShape& s)
{
  const int rowDim = config.imageDims[0].dim;
  const int colDim = config.imageDims[1].dim;
  s.validateDimExists(rowDim);
  s.validateDimExists(colDim);
  shape = s;
  TTIterator it(shape);
  firstTile.clear();
  firstTile.reserve(config.he.slotCount());
  do {
    const std::vector<int>& logical = it.getLogicalCurrent();
    firstTile.emplace_back(logical.at(rowDim), logical.at(colDim));
  } while (it.nextInTile());
  // The loop above ends with the iterator back at slot 0 of tile 0, so this walk starts at tile 0
  // and sees slot 0 of the tiles in flat index order.
  offsets.clear();
  offsets.reserve(shape.getNumUsedTiles());
  do {
    const std::vector<int>& logical = it.getLogicalCurrent();
    offsets.emplace_back(logical.at(rowDim), logical.at(colDim));
  } while (it.nextTile());
}

bool TTInterleavedTileMask::genMask(std::vector<int>& mask, int rowOffset, int colOffset,
                                    int tileIndex) const
{
  const int n = config.he.slotCount();
  mask.clear();
  mask.reserve(n > 0 ? n : 0);
  const auto& rows = config.imageDims[0];
  const auto& cols = config.imageDims[1];
  const int rowIn = config.inputShape.getDim(rows.dim).getOriginalSize();
  const int colIn = config.inputShape.getDim(cols.dim).getOriginalSize();
  const int rowOut = shape.getDim(rows.dim).getOriginalSize();
  const int colOut = shape.getDim(cols.dim).getOriginalSize();
  // The checked lookup comes before the slot count test, so a bad tile index throws even when
  // there are no slots.
  const std::pair<int, int> base = offsets.at(tileIndex);
  if (n <= 0)
    return false;
  if (static_cast<size_t>(n) > firstTile.size())
    throw std::out_of_range("TTInterleavedTileMask: the context has " + std::to_string(n) +
                            " slots, the tiles of the mask's shape " +
                            std::to_string(firstTile.size()));
  bool anyZero = false;
  for (int s = 0; s < n; ++s) {
    const int u = base.first + firstTile[s].first;
    const int v = base.second + firstTile[s].second;
    // With stride 2, offset -1 and 5 input rows, output row 0 maps to -1 and gives 0, row 1 maps
    // to 1 and can give 1, and row 3 maps to 5 and gives 0.
    const int ru = u * rows.stride + rowOffset;
    const int cv = v * cols.stride + colOffset;
    const bool valid = u % rows.internalStride == 0 && u < rowOut && ru >= 0 && ru < rowIn &&
                       v % cols.internalStride == 0 && v < colOut && cv >= 0 && cv < colIn;
    mask.push_back(valid ? 1 : 0);
    anyZero = anyZero || !valid;
  }
  return anyZero;
}

void TTInterleavedTileMask::debugPrint(const std::string& title, Verbosity verbosity,
                                       std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "InterleavedTileMask", title);
  out << "First tile: " << std::endl;
  for (const auto& p : firstTile)
    out << "\t" << p.first << "," << p.second << std::endl;
  out << "Offsets: " << std::endl;
  for (const auto& p : offsets)
    out << "\t" << p.first << "," << p.second << std::endl;
}

} // namespace norvanta
