#pragma once

#ifdef NORVANTA_HAVE_SEAL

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
  HeConfigRequirement r;
  r.numSlots = slots;
  r.multiplicationDepth = depth;
  r.fractionalPartPrecision = frac;
  r.integerPartPrecision = integer;
  r.securityLevel = level;
  r.publicFunctions.setRotate(rot);
  r.publicFunctions.setConjugate(conj);
  if (!steps.empty())
    r.publicFunctions.setRotationSteps(steps);
  return r;
}

inline std::shared_ptr<SealCkksContext> makeContext(const HeConfigRequirement& r,
                                                    bool accurate = true)
{
  auto he = std::make_shared<SealCkksContext>();
  he->setUseAccurateScaling(accurate);
  he->init(r);
  return he;
}

/// Deterministic test values in [-range, range).
inline std::vector<double> values(int n, double range = 1.0, int seed = 1)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = range * std::sin(0.37 * (i + 1) * seed + seed);
  return v;
}

inline double maxError(const std::vector<double>& a, const std::vector<double>& b)
{
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

} // namespace norvanta::sealtest

#endif
