/*
 * Shortens the tests' path from a requirement to decrypted values: a requirement built here
 * initialises a context, which encrypts a vector into a tile, and the tile alone is enough to
 * decrypt it again.
 */
#pragma once

#include "norvanta/hebase/CTile.h"
#include "hebase/Requirements.h"
#include "norvanta/hebase/Encoder.h"
#include "hebase/BackendTestValues.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace norvanta::lattigotest {

/// A requirement with the given rotations; encryption and relinearisation on.
inline HeConfigRequirement req(int slots, int depth, int frac, int integer, int level,
                               RotationSetType rot = DEFAULT_ROTATIONS,
                               std::vector<int> steps = {})
{
  return testutil::requirement(slots, depth, frac, integer, level, rot, steps);
}

inline std::shared_ptr<LattigoContext> makeContext(const HeConfigRequirement& r)
{
  return testutil::initialised<LattigoContext>(r);
}

using testutil::maxError;
using testutil::values;

// A `ci` of -1 leaves the chain index to the encoder; a bootstrapping test passes the one the
// context bootstraps from instead.
inline CTile encrypt(const HeContext& he, const std::vector<double>& v, int ci = -1)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, v, ci);
  return c;
}

inline std::vector<double> decrypt(const CTile& c)
{
  return Encoder(c.getHeContext()).decryptDecodeDouble(c);
}

} // namespace norvanta::lattigotest
