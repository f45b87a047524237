#pragma once

#ifdef NORVANTA_HAVE_OPENFHE

#include "hebase/BackendTestValues.h"
#include "hebase/Requirements.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace norvanta::openfhetest {

/// A requirement with encryption and relinearisation on.
inline HeConfigRequirement req(int slots, int depth, int frac, int integer, int level,
                               RotationSetType rot = NO_ROTATIONS, std::vector<int> steps = {},
                               bool bootstrappable = false)
{
  HeConfigRequirement r = testutil::requirement(slots, depth, frac, integer, level, rot, steps);
  r.bootstrappable = bootstrappable;
  return r;
}

inline std::shared_ptr<OpenFheCkksContext> makeContext(const HeConfigRequirement& r)
{
  return testutil::initialised<OpenFheCkksContext>(r);
}

using testutil::maxError;
using testutil::values;

/// The automorphism indices OpenFHE holds under the context's key tag.
inline std::vector<uint32_t> automorphismIndices(const OpenFheContext& he)
{
  using Impl = lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>;
  std::vector<uint32_t> res;
  const auto& all = Impl::GetAllEvalAutomorphismKeys();
  auto it = all.find(he.getPublicKeyTag());
  if (it != all.end())
    for (const auto& [index, key] : *it->second)
      res.push_back(index);
  return res;
}

/// OpenFHE's automorphism index of a rotation by `step` in a context.
inline uint32_t rotationIndex(const OpenFheContext& he, int step)
{
  return he.getFields().cryptoContext->FindAutomorphismIndex(static_cast<uint32_t>(step));
}

/// True when a refusal speaks of the caller's data: no source path of the build that
/// threw, no claim that a corrupt file comes from a later library, and no words of the
/// serialisation library or of a function.
inline bool saysWhatIsWrongWithTheData(const std::string& what)
{
  for (const char* internal : {".cpp:", ".h:", ".hpp:", ":l.", "/openfhe/", "later version",
                               "deserialize a", "unexpected error"})
    if (what.find(internal) != std::string::npos)
      return false;
  return true;
}

} // namespace norvanta::openfhetest

#endif
