#pragma once

// Small contexts and tensors shared by the tile-tensor tests.

#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include "base/ScratchDir.h"
#include "base/TestHelpers.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace norvanta::testutil {

// A dimension of n elements in tiles of t, interleaved with stride 1.
inline TTDim interleavedDim(int n, int t)
{
  TTDim d(n, t);
  d.setInterleaved(true, 1);
  return d;
}

// A dimension of unknown length in tiles of t, interleaved (the default stride).
inline TTDim interleavedDim(int t) { return TTDim(-1, t, 1, false, true); }

// A dimension of one element in tiles of t, duplicated over the tile.
inline TTDim duplicatedDim(int t)
{
  TTDim d(1, t);
  d.duplicate(-1);
  return d;
}

// `vals` encrypted in the layout `shape`, at the given chain index (-1: the top).
inline CTileTensor encrypted(const HeContext& he, const TTShape& shape, const DoubleTensor& vals,
                             int chainIndex = -1)
{
  CTileTensor c(he);
  TTEncoder(he).encodeEncrypt(c, shape, vals, chainIndex);
  return c;
}

// A clear-value simulator of n slots and the given depth.
inline std::unique_ptr<MockupContext> mockup(int slots, int depth = 6, bool bootstrappable = false,
                                             int minBsChainIndex = -1, bool automatic = false)
{
  auto he = std::make_unique<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  req.bootstrappable = bootstrappable;
  req.automaticBootstrapping = automatic;
  if (bootstrappable) {
    BootstrapConfig bs;
    bs.minChainIndexForBootstrapping = minBsChainIndex;
    req.bootstrapConfig = bs;
  }
  he->init(req);
  return he;
}

inline std::unique_ptr<EmptyContext> dryRun(int slots, int depth = 6)
{
  auto he = std::make_unique<EmptyContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

// A tensor of the sizes whose element k (storage order) is k + 1 + offset.
inline DoubleTensor counting(const std::vector<int>& sizes, double offset = 0)
{
  DoubleTensor t(sizes);
  for (int k = 0; k < t.size(); ++k)
    t.at(k) = k + 1 + offset;
  return t;
}

inline TTShape shapeOf(const std::vector<TTDim>& dims, bool diagonalized = false)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d);
  if (diagonalized)
    s.setDiagonalized(true);
  return s;
}

inline double maxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  if (a.getShape() != b.getShape())
    return 1e300;
  double m = 0;
  for (int i = 0; i < a.size(); ++i) {
    const double d = std::abs(a.at(i) - b.at(i));
    if (!(d <= m))
      m = d;
  }
  return m;
}

// Points NORVANTA_TEMP_DIR and NORVANTA_CACHE_DIR at a fresh directory for the
// lifetime of the object.
class TempDirs
{
public:
  TempDirs()
  {
    dir.setEnv("NORVANTA_TEMP_DIR", dir.makeDir("tmp"));
    dir.setEnv("NORVANTA_CACHE_DIR", dir.makeDir("cache"));
  }
  std::string temp(const std::string& name) const { return dir.file("tmp/" + name); }
  std::string outside(const std::string& name) const { return dir.file(name); }

private:
  ScratchDir dir{false};
};

} // namespace norvanta::testutil
