#pragma once

#include "norvanta/ai/HeProfile.h"

#include <string>

namespace norvanta::testutil {

// A profile that builds a network under mode and layout on the simulator, with the
// batch on the layout's last dimension and the weights encrypted.
inline HeProfile mockupProfile(const HeConfigRequirement& req, const TTShape& layout,
                               const std::string& mode)
{
  return HeProfile::createForTest(req, layout, mode, layout.getNumDims() - 1, true, false, NONE,
                                  "Mockup_Mockup");
}

} // namespace norvanta::testutil
