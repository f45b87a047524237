// The list class over table fields: the filtered average and deviation queries
// return one, and their post-processing takes one.

#include "PyBindings.h"
#include "PyBoundVector.h"

#include "norvanta/db/Field.h"
#include "norvanta/db/FieldType.h"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace norvanta::python {

namespace {

const char* fieldTypeName(FieldType t)
{
  switch (t) {
  case HYBRID_BITWISE:
    return "HYBRID_BITWISE";
  case NUM:
    return "NUM";
  case INDICATORS:
    return "INDICATORS";
  case MASK:
    return "MASK";
  }
  return "?";
}

} // namespace

void bindFieldVector(py::module_& m, const char* name)
{
  static const BoundVectorInfo<Field> info{
      name, "Field", "Vector (list) of fields for encrypted database (:class:`Table`)",
      [](const Field& f) {
        return std::string("Field(") + fieldTypeName(f.getType()) + ", " +
               std::to_string(f.getTiles().size()) + " tiles)";
      }};
  bindBoundVector(m, info);
}

} // namespace norvanta::python
