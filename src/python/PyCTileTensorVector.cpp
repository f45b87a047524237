// CTileTensorVector: the list class of ciphertext tile tensors that the evaluators
// and the AI bindings take and return. It is the same list as CTileVector over
// another element type.

#include "PyBindings.h"
#include "PyBoundVector.h"
#include "PyContextTie.h"

#include "norvanta/math/tiletensor/CTileTensor.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

namespace {

const BoundVectorInfo<CTileTensor> ctileTensorVectorInfo{
    "CTileTensorVector", "CTileTensor", "A vector (list) of CTileTensor objects.",
    [](const CTileTensor& t) { return tileTensorSummary(t); }};

} // namespace

void bindCTileTensorVector(py::module_& m) { bindBoundVector(m, ctileTensorVectorInfo); }

} // namespace norvanta::python
