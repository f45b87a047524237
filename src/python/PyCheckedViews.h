#pragma once

#define NORVANTA_PY_CHECKED_VIEWS 1

// The argument casters of every class whose objects can be views (PyViews.h): list
// elements (tiles, tile tensors, table fields) and tiles of tile tensors, with their
// bases, through which inherited methods receive them. Each loads as pybind11 does
// and then refuses a stale view, so that no bound call, whatever its class, works on
// freed memory.
//
// The header is part of the module's precompiled header, so every binding unit sees
// the same casters; it is not to be included directly.

#include "PyViews.h"

#include "norvanta/db/Field.h"
#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/Tile.h"
#include "norvanta/base/Printable.h"
#include "norvanta/base/Saveable.h"
#include "norvanta/base/SaveableBasic.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TileTensor.h"

#include <pybind11/pybind11.h>

namespace pybind11::detail {

template <typename T>
class checked_view_caster : public type_caster_base<T>
{
public:
  bool load(handle src, bool convert)
  {
    if (!type_caster_base<T>::load(src, convert))
      return false;
    norvanta::python::checkView(src.ptr());
    return true;
  }
};

#define NORVANTA_CHECKED_VIEW_CASTER(T)                                                            \
  template <>                                                                                      \
  class type_caster<T> : public checked_view_caster<T>                                             \
  {};

NORVANTA_CHECKED_VIEW_CASTER(norvanta::Printable)
NORVANTA_CHECKED_VIEW_CASTER(norvanta::SaveableBasic)
NORVANTA_CHECKED_VIEW_CASTER(norvanta::Saveable)
NORVANTA_CHECKED_VIEW_CASTER(norvanta::BootstrapConfig)
NORVANTA_CHECKED_VIEW_CASTER(norvanta::Tile)
NORVANTA_CHECKED_VIEW_CASTER(norvanta::CTile)
NORVANTA_CHECKED_VIEW_CASTER(norvanta::PTile)
NORVANTA_CHECKED_VIEW_CASTER(norvanta::TileTensor)
NORVANTA_CHECKED_VIEW_CASTER(norvanta::CTileTensor)
NORVANTA_CHECKED_VIEW_CASTER(norvanta::PTileTensor)
NORVANTA_CHECKED_VIEW_CASTER(norvanta::Field)

#undef NORVANTA_CHECKED_VIEW_CASTER

} // namespace pybind11::detail
