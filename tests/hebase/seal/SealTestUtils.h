/*
 * Gives the SEAL tests a short way to a working context: req describes the sizes, precision and
 * keys wanted, and makeContext turns that into an initialised context. Without the SEAL backend
 * the header declares nothing.
 */
#pragma once

#ifdef NORVANTA_HAVE_SEAL

#include "hebase/BackendTestValues.h"
#include "hebase/Requirements.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/seal/SealCkksContext.h"

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

namespace norvanta::sealtest {

/// A requirement with the given rotations and conjugation; encryption and
/// relinearisation on.
inline HeConfigRequirement req(int slots, int depth, int frac, int integer, int level,
                               RotationSetType rot = NO_ROTATIONS,
                               ConjugationSupport conj = CONJUGATION_SUPPORT_FALSE,
                               std::vector<int> steps = {})
{
  HeConfigRequirement r = testutil::requirement(slots, depth, frac, integer, level, rot, steps);
  r.publicFunctions.setConjugate(conj);
  return r;
}

inline std::shared_ptr<SealCkksContext> makeContext(const HeConfigRequirement& r,
                                                    bool accurate = true)
{
  auto he = std::make_shared<SealCkksContext>();
  // The scaling mode is chosen before init, so that the context is set up with it; accurate
  // scaling is the default here.
  he->setUseAccurateScaling(accurate);
  he->init(r);
  return he;
}

using testutil::maxError;
using testutil::values;

} // namespace norvanta::sealtest

#endif
