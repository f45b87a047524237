// Filling every tile of a 16384-slot shape from the cached slot-to-element table and by
// walking the shape with the tile iterator, beside numpy gathering the same table, in
// one run. The table fill should stay within 1.5x of numpy.
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTIterator.h"
#include "norvanta/math/tiletensor/TTTileMapping.h"

#include "BenchUtils.h"

#include <iostream>
#include <string>
#include <vector>

using namespace norvanta;
using bench::numpySeconds;
using bench::secondsAfterWarmUp;

int main()
{
  // 300/128 rounds up to 3 tiles and 200/128 to 2, so 6 tiles of 128 x 128 slots are filled;
  // 60,000 of their 98,304 slots hold elements.
  const int n0 = 300, t0 = 128, n1 = 200, t1 = 128, reps = 20;
  TTShape shape;
  shape.addDim(TTDim(n0, t0));
  shape.addDim(TTDim(n1, t1));
  DoubleTensor tensor(std::vector<int>{n0, n1});
  for (int i = 0; i < tensor.size(); ++i)
    tensor.at(i) = i * 0.5;
  const int tiles = shape.getNumUsedTiles();
  const int slots = shape.getNumSlotsInTile();
  // Both fills write into these buffers, allocated once here, outside the timed code.
  std::vector<std::vector<double>> out(tiles, std::vector<double>(slots));

  // Fetched before the timing starts, so the first figure covers filling from the table and not
  // the lookup.
  auto mapping = TTTileMappingRepository::get().getTileMapping(shape);
  const double byMap = secondsAfterWarmUp(
      [&] {
        for (int t = 0; t < tiles; ++t)
          mapping->fillTile(out[t], tensor, t);
      },
      reps);
  const double byIterator = secondsAfterWarmUp(
      [&] {
        // Built once per repetition and moved from tile to tile with setTile, so its construction
        // is part of the measured time.
        TTIterator it(shape);
        const double* src = tensor.data();
        for (int t = 0; t < tiles; ++t) {
          it.setTile(t);
          double* dst = out[t].data();
          // The body runs before nextInTile, so the slot setTile stops at is written too. The
          // original position is read only for used slots; the others get 0.
          do
            dst[it.getInternalPos()] = it.isUsed() ? src[it.getOriginalPos()] : 0.0;
          while (it.nextInTile());
        }
      },
      reps);
  const double numpy = numpySeconds("bench_tile_mapping_numpy.py",
                                    std::to_string(n0) + " " + std::to_string(t0) + " " +
                                        std::to_string(n1) + " " + std::to_string(t1) + " " +
                                        std::to_string(reps));
  std::cout << "fill " << tiles << " tiles of " << slots << " slots ([" << n0 << "/" << t0 << ", "
            << n1 << "/" << t1 << "])" << std::endl;
  std::cout << "  slot map: " << byMap * 1e3 << " ms" << std::endl;
  std::cout << "  iterator: " << byIterator * 1e3 << " ms" << std::endl;
  // A negative time means there is no numpy figure; the run still ends with 0, since our own two
  // times are already printed.
  if (numpy < 0) {
    std::cout << "  numpy gather: unavailable" << std::endl;
    return 0;
  }
  std::cout << "  numpy gather: " << numpy * 1e3 << " ms" << std::endl;
  std::cout << "  ratio slot map / numpy: " << byMap / numpy << " (target at most 1.5)" << std::endl;
  std::cout << "  ratio iterator / numpy: " << byIterator / numpy << std::endl;
  return 0;
}
