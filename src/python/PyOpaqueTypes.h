#pragma once

// Library containers that Python sees as bound classes rather than as converted
// lists. Every binding unit that mentions one of them includes this header first,
// so that all units agree on how the type crosses to Python.

#include "norvanta/hebase/CTile.h"

#include <pybind11/pybind11.h>

#include <vector>

namespace norvanta {
class CTileTensor;
class Field;
}

PYBIND11_MAKE_OPAQUE(std::vector<norvanta::CTile>)
PYBIND11_MAKE_OPAQUE(std::vector<norvanta::CTileTensor>)
PYBIND11_MAKE_OPAQUE(std::vector<norvanta::Field>)
