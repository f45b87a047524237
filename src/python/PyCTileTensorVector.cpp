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
    "CTileTensorVector", "CTileTensor", R"(A vector (list) of CTileTensor objects.

Indexing and iteration give references to the elements: a change made through such a
reference changes the element in the list. A reference is valid only until the list
changes (append, insert, extend, deletion or clear may move or destroy its element);
pop and slicing give independent copies.)",
    [](const CTileTensor& t) { return t.toString(VERBOSITY_REGULAR); }};

} // namespace

void bindCTileTensorVector(py::module_& m) { bindBoundVector(m, ctileTensorVectorInfo); }

} // namespace norvanta::python
