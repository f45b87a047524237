#pragma once

// Conversions shared by the bound methods: numpy arrays to library vectors and
// tensors and back, saved objects to and from Python bytes, and printed text to
// Python str. Every conversion copies; nothing returned to Python aliases library
// memory and no argument is kept as a view after the call.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {
class CTileTensor;
class DoubleTensor;
class SaveableBasic;
}

namespace norvanta::python {

namespace py = pybind11;

/// A numpy parameter: always a contiguous row-major array of exactly this element
/// type (numpy casts and copies whatever else it is given).
template <typename T>
using NumpyArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

std::vector<double> numpyToVectorDouble(const NumpyArray<double>& arr);
std::vector<int> numpyToVectorInt(const NumpyArray<int32_t>& arr);
std::vector<std::complex<double>> numpyToVectorComplex(const NumpyArray<std::complex<double>>& arr);

/// The array's dimensions as tensor dimensions.
/// @throws std::invalid_argument for a dimension of 2^31 or more.
DoubleTensor numpyToDoubleTensor(const NumpyArray<double>& arr);
std::shared_ptr<DoubleTensor> numpyToDoubleTensorPtr(const NumpyArray<double>& arr);
NumpyArray<double> doubleTensorToNumpy(const DoubleTensor& t);
/// One tensor per array, in list order.
std::vector<std::shared_ptr<const DoubleTensor>>
numpyToDoubleTensors(const std::vector<NumpyArray<double>>& arrays);
/// One array per tensor, in list order.
std::vector<NumpyArray<double>>
doubleTensorsToNumpy(const std::vector<std::shared_ptr<const DoubleTensor>>& tensors);
/// One input stream per buffer, each over a copy of its bytes, so that every stream can
/// be rewound while the library reads it.
std::vector<std::shared_ptr<std::istream>> bytesToStreams(const std::vector<py::bytes>& buffers);

NumpyArray<int32_t> vectorIntToNumpy(const std::vector<int>& v);
NumpyArray<double> vectorDoubleToNumpy(const std::vector<double>& v);
NumpyArray<std::complex<double>> vectorComplexToNumpy(const std::vector<std::complex<double>>& v);
NumpyArray<uint64_t> vectorUint64ToNumpy(const std::vector<uint64_t>& v);

/// The same tile tensors, read only, in list order.
/// @throws py::type_error naming `what` for an item given as None.
std::vector<std::shared_ptr<const CTileTensor>>
toConstTensors(const std::vector<std::shared_ptr<CTileTensor>>& tensors, const std::string& what);

/// Runs `save` on an in-memory stream and returns everything it wrote as bytes.
/// The position of Python index `i` (negative counts from the end) in a sequence of
/// `n` items.
/// @throws py::index_error if it lies outside.
size_t wrapIndex(py::ssize_t i, size_t n);

/// The 32-bit integer that `n` holds: a Python int, or an object with __index__
/// (numpy integers); `what` names it in the messages.
/// @throws py::type_error for anything else (a float included).
/// @throws py::value_error naming the value if it does not fit in 32 bits.
int toInt32(py::handle n, const std::string& what);

py::bytes saveToBytes(const std::function<void(std::ostream&)>& save);

/// Copies `buf` into an in-memory, seekable input stream and runs `load` on it.
/// Bytes after what `load` reads are ignored.
void loadFromBytes(const py::bytes& buf, const std::function<void(std::istream&)>& load);

/// As loadFromBytes, and refuses bytes left after the object with std::runtime_error
/// naming their count.
void loadWholeFromBytes(const py::bytes& buf, const std::function<void(std::istream&)>& load);

/// Loads `target` in place from `buf`, which must hold its saved form and nothing
/// after it (as norvanta::loadWhole, and for an empty model or encoder first into a new
/// one in its context): a refused buffer leaves the target as it was.
void loadIntoFromBytes(SaveableBasic& target, const py::bytes& buf);

/// As loadIntoFromBytes, from a binary file; returns the number of bytes read.
int64_t loadIntoFromFile(SaveableBasic& target, const std::string& path);

/// Runs `print` on an in-memory stream and returns the text it wrote.
std::string printToString(const std::function<void(std::ostream&)>& print);

} // namespace norvanta::python
