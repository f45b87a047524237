#pragma once

#include "norvanta/ai/HeProfile.h"

#include <map>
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

// The requirement the small convolution networks of these tests (8x8 images, 4
// filters) run under, and a tile layout for each mode offered for them.
inline const HeConfigRequirement convNetRequirement = HeConfigRequirement::insecure(512, 12, 40, 10);
inline const std::map<std::string, TTShape> convNetLayouts = {
    {"regular_5D", TTShape({1, 8, 8, 4, 2})},
    {"conv_inter_ext_size_plan_5D", TTShape({1, 8, 8, 4, 2})},
    {"conv_internal_stride_5D", TTShape({1, 8, 8, 4, 2})},
    {"conv_internal_stride_flattening_5D", TTShape({8, 1, 8, 4, 2})},
    {"conv_image_to_col", TTShape({16, 16, 2})},
};

} // namespace norvanta::testutil
