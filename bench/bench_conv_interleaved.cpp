// Overhead of the interleaved convolution over the tile calls it is made of, on the
// clear-value simulator and SEAL (N = 16384) when present, in one run: a batch of 16
// images of 28 x 28 convolved with 8 filters of 3 x 3 (stride 1, no padding), against
// the same rotations (each amount once per input tile, built from power-of-two steps on
// cached rotations), raw plaintext products, raw additions and one relinearisation and
// rescale per output tile, written out as CTile calls. Both sides run on one thread;
// runs alternate; figures are medians. Target: ratio within 1.15.
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/TTConvFilters.h"
#include "norvanta/math/tiletensor/TTConvolutionInterleaved.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#ifdef NORVANTA_HAVE_SEAL
#include "norvanta/hebase/seal/SealCkksContext.h"
#endif

#include "BenchUtils.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace norvanta;

namespace {

constexpr int imageSize = 28;
constexpr int window = 3;
constexpr int numFilters = 8;
constexpr int batch = 16;
constexpr int tile = 8; // rows and columns per tile: external size 4 each

TTDim interleaved(int n, int t)
{
  TTDim d(n, t);
  d.setInterleaved(true, 1);
  return d;
}

// The reference: the same contribution schedule as the convolution (stride 1, no
// padding, output external size equal to the input's), as CTile calls.
std::vector<CTile> reference(const HeContext& he, const CTileTensor& in, const TileTensor& filters,
                             int rowRot, int colRot)
{
  const int e = imageSize / tile + (imageSize % tile != 0 ? 1 : 0);
  const int slots = he.slotCount();
  std::vector<CTile> out(e * e, CTile(he));
  for (int ti = 0; ti < e * e; ++ti) {
    const int ir = ti % e;
    const int ic = ti / e;
    std::map<int, CTile> rotations;
    rotations.emplace(0, in.getTileByFlatIndex(ti));
    std::function<const CTile&(int)> rotated = [&](int b) -> const CTile& {
      auto it = rotations.find(b);
      if (it != rotations.end())
        return it->second;
      const int p = static_cast<int>(MathUtils::roundDownToPowerOf2(b));
      CTile r = rotated(b - p);
      r.rotate(p);
      return rotations.emplace(b, std::move(r)).first->second;
    };
    for (int fc = 0; fc < window; ++fc)
      for (int fr = 0; fr < window; ++fr) {
        const int xr = ir - fr;
        const int xc = ic - fc;
        const int unitsR = xr < 0 ? 1 : 0;
        const int unitsC = xc < 0 ? 1 : 0;
        const int o = MathUtils::mod(xr, e) + e * MathUtils::mod(xc, e);
        const int amount = (rowRot * unitsR + colRot * unitsC) % slots;
        CTile t = rotated(amount);
        t.multiplyPlainRaw(dynamic_cast<const PTile&>(filters.getTileByFlatIndex(fr + window * fc)));
        if (out[o].isEmpty())
          out[o] = std::move(t);
        else
          out[o].addRaw(t);
      }
  }
  for (CTile& t : out) {
    t.relinearize();
    t.rescale();
  }
  return out;
}

void run(const char* name, const HeContext& he, int runs)
{
  // [channels, rows~, cols~, *filters, batch] in 1 x 8 x 8 x 8 x 16 = 8192 slots.
  const TTShape shape = [] {
    TTShape s;
    s.addDim(TTDim(1, 1));
    s.addDim(interleaved(imageSize, tile));
    s.addDim(interleaved(imageSize, tile));
    s.addDim(TTDim(1, numFilters, numFilters));
    s.addDim(TTDim(batch, batch));
    return s;
  }();
  DoubleTensor images(std::vector<int>{1, imageSize, imageSize, 1, batch});
  for (int k = 0; k < images.size(); ++k)
    images.at(k) = std::sin(0.01 * k);
  const int ci = he.getTopChainIndex();
  auto in = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*in, shape, images, ci);

  TTConvConfig config(he, shape, numFilters, false);
  config.imageDims[0].filterSize = window;
  config.imageDims[1].filterSize = window;
  config.setDims(1, 2, 3, {0}).setEncrypted(false).setChainIndices(ci, -1);
  auto plainFilters = std::make_shared<DoubleTensor>(std::vector<int>{window, window, 1, numFilters});
  for (int k = 0; k < plainFilters->size(); ++k)
    plainFilters->at(k) = std::cos(0.1 * k);
  TTConvFilters filters(config, plainFilters, nullptr);
  const TTConvConfig& fc = filters.getConfig();
  const int rowRot = fc.imageDims[0].rotateOffset;
  const int colRot = fc.imageDims[1].rotateOffset;

  const auto [ours, raw] = bench::alternatingMedianSeconds(
      [&] { TTConvolutionInterleaved(in, filters).getConvolution(); },
      [&] { reference(he, *in, *filters.getFilters(), rowRot, colRot); }, runs);
  std::printf("%-7s convolution %9.2f ms   raw tiles %9.2f ms   ratio %.3f   %.3f ms per image\n",
              name, ours * 1e3, raw * 1e3, ours / raw, ours * 1e3 / batch);
}

} // namespace

int main()
{
  omp_set_num_threads(1);
  std::printf("Interleaved convolution against raw tiles: %d images of %d x %d, %d filters of "
              "%d x %d (target: ratio <= 1.15)\n",
              batch, imageSize, imageSize, numFilters, window, window);
  {
    MockupContext he;
    he.init(HeConfigRequirement::insecure(8192, 2, 40, 10));
    run("mockup", he, 31);
  }
#ifdef NORVANTA_HAVE_SEAL
  {
    HeConfigRequirement req(8192, 2, 40, 20);
    SealCkksContext he;
    he.init(req);
    run("SEAL", he, 5);
  }
#else
  std::printf("SEAL    skipped: the SEAL backend is not in this build\n");
#endif
  return 0;
}
