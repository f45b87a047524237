/*
 * Moves data between Python and the library: numpy arrays to and from vectors and tensors, saved
 * objects to and from bytes or files, and range-checked integers. Arrays are copied by memcpy
 * where both sides order their elements alike, and by a blocked transpose for matrices, since
 * tensors and numpy arrays order them differently. Saving runs the caller's function on a memory
 * stream and reports exhausted memory as a Python MemoryError with the size reached. Loading wraps
 * the bytes in a seekable stream, and the in-place loads also give loadWhole a context for trying
 * a new object first.
 */
#include "PyConversions.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/WholeLoad.h"
#include "norvanta/math/DoubleTensor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

namespace norvanta::python {

namespace {

// Copies the rows x cols matrix `src` (row-major) into `dst` in column-major order, or
// back when `toColumnMajor` is false. Tensors store their elements first index
// fastest while numpy arrays come row-major: a plain element loop reads one of the two
// with a stride of a whole row and misses the cache on nearly every element. Blocks of
// rows and columns that stay in the cache make both sides nearly sequential.
void transposeCopy(const double* src, double* dst, size_t rows, size_t cols, bool toColumnMajor)
{
  // A block of 64 x 64 doubles is 32 KiB. The std::min bounds cut the last blocks short: 100 rows
  // give the row ranges [0, 64) and [64, 100).
  constexpr size_t B = 64;
  for (size_t i0 = 0; i0 < rows; i0 += B) {
    const size_t i1 = std::min(rows, i0 + B);
    for (size_t j0 = 0; j0 < cols; j0 += B) {
      const size_t j1 = std::min(cols, j0 + B);
      // Rows run innermost, so the column-major side is walked element by element. In a 2 x 3
      // matrix, element (0, 1) is at 0 * 3 + 1 = 1 in row-major order and at 1 * 2 + 0 = 2 in
      // column-major order.
      for (size_t j = j0; j < j1; ++j)
        for (size_t i = i0; i < i1; ++i) {
          if (toColumnMajor)
            dst[j * rows + i] = src[i * cols + j];
          else
            dst[i * cols + j] = src[j * rows + i];
        }
    }
  }
}

template <typename V, typename T>
std::vector<V> numpyToVector(const NumpyArray<T>& arr)
{
  // The bytes are copied unconverted, so T and V may be different types, such as int32_t and int,
  // only if they have the same size.
  static_assert(sizeof(T) == sizeof(V), "element types must have the same size");
  // A 0-dimensional array holds one element; size() is the product of the
  // dimensions in every other case, 0 included.
  const py::ssize_t count = arr.ndim() == 0 ? 1 : arr.size();
  std::vector<V> res(static_cast<size_t>(count));
  if (count > 0)
    std::memcpy(res.data(), arr.data(), static_cast<size_t>(count) * sizeof(T));
  return res;
}

template <typename T, typename V>
NumpyArray<T> vectorToNumpy(const std::vector<V>& v)
{
  static_assert(sizeof(T) == sizeof(V), "element types must have the same size");
  NumpyArray<T> res(static_cast<py::ssize_t>(v.size()));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!v.empty())
    std::memcpy(res.mutable_data(), v.data(), v.size() * sizeof(V));
  return res;
}

} // namespace

std::vector<double> numpyToVectorDouble(const NumpyArray<double>& arr)
{
  return numpyToVector<double>(arr);
}

std::vector<int> numpyToVectorInt(const NumpyArray<int32_t>& arr)
{
  return numpyToVector<int>(arr);
}

std::vector<std::complex<double>> numpyToVectorComplex(const NumpyArray<std::complex<double>>& arr)
{
  return numpyToVector<std::complex<double>>(arr);
}

DoubleTensor numpyToDoubleTensor(const NumpyArray<double>& arr)
{
  std::vector<int> shape;
  shape.reserve(static_cast<size_t>(arr.ndim()));
  for (py::ssize_t d = 0; d < arr.ndim(); ++d) {
    // Checked before the narrowing cast: 2147483647 passes, while 2147483648 would not fit in an
    // int.
    const py::ssize_t dim = arr.shape(d);
    if (dim > std::numeric_limits<int>::max())
      throw std::invalid_argument("Array dimension " + std::to_string(d) + " has size " +
                                  std::to_string(dim) +
                                  ", which is too large for a tensor (at most 2^31-1)");
    shape.push_back(static_cast<int>(dim));
  }
  DoubleTensor res(shape);
  // One dimension: both orders are the same.
  if (arr.ndim() == 1) {
    if (arr.size() > 0)
      std::memcpy(res.data(), arr.data(), static_cast<size_t>(arr.size()) * sizeof(double));
    return res;
  }
  if (arr.ndim() == 2) {
    transposeCopy(arr.data(), res.data(), static_cast<size_t>(shape[0]),
                  static_cast<size_t>(shape[1]), true);
    return res;
  }
  // Arrays of no dimension or of three and more are left to the tensor's own reordering, at the
  // cost of an intermediate vector.
  res.init(numpyToVectorDouble(arr), false);
  return res;
}

std::shared_ptr<DoubleTensor> numpyToDoubleTensorPtr(const NumpyArray<double>& arr)
{
  return std::make_shared<DoubleTensor>(numpyToDoubleTensor(arr));
}

std::vector<std::shared_ptr<const DoubleTensor>>
numpyToDoubleTensors(const std::vector<NumpyArray<double>>& arrays)
{
  std::vector<std::shared_ptr<const DoubleTensor>> res;
  res.reserve(arrays.size());
  for (const auto& a : arrays)
    res.push_back(numpyToDoubleTensorPtr(a));
  return res;
}

std::vector<NumpyArray<double>>
doubleTensorsToNumpy(const std::vector<std::shared_ptr<const DoubleTensor>>& tensors)
{
  std::vector<NumpyArray<double>> res;
  res.reserve(tensors.size());
  for (const auto& t : tensors)
    res.push_back(doubleTensorToNumpy(*t));
  return res;
}

std::vector<std::shared_ptr<std::istream>> bytesToStreams(const std::vector<py::bytes>& buffers)
{
  std::vector<std::shared_ptr<std::istream>> res;
  res.reserve(buffers.size());
  for (const py::bytes& b : buffers)
    res.push_back(std::make_shared<std::istringstream>(std::string(b),
                                                       std::ios::in | std::ios::binary));
  return res;
}

std::vector<std::shared_ptr<const CTileTensor>>
toConstTensors(const std::vector<std::shared_ptr<CTileTensor>>& tensors, const std::string& what)
{
  std::vector<std::shared_ptr<const CTileTensor>> res;
  res.reserve(tensors.size());
  for (const auto& t : tensors) {
    if (!t)
      throw py::type_error(what + ": an item is None; expected CTileTensor");
    // Shares ownership and copies no tensor. The list is rebuilt because a vector of pointers to
    // non-const does not convert to a vector of pointers to const.
    res.push_back(t);
  }
  return res;
}

NumpyArray<double> doubleTensorToNumpy(const DoubleTensor& t)
{
  const std::vector<int> shape = t.getShape();
  if (shape.size() == 2) {
    NumpyArray<double> res(
        {static_cast<py::ssize_t>(shape[0]), static_cast<py::ssize_t>(shape[1])});
    transposeCopy(t.data(), res.mutable_data(), static_cast<size_t>(shape[0]),
                  static_cast<size_t>(shape[1]), false);
    return res;
  }
  // The counterpart of the init call with false in numpyToDoubleTensor: the values come out in
  // numpy's row-major order, so one memcpy fills the array.
  const std::vector<double> vals = t.getFlattened(false);
  std::vector<py::ssize_t> dims(shape.begin(), shape.end());
  NumpyArray<double> res(dims);
  if (!vals.empty())
    std::memcpy(res.mutable_data(), vals.data(), vals.size() * sizeof(double));
  return res;
}

NumpyArray<int32_t> vectorIntToNumpy(const std::vector<int>& v) { return vectorToNumpy<int32_t>(v); }

NumpyArray<double> vectorDoubleToNumpy(const std::vector<double>& v)
{
  return vectorToNumpy<double>(v);
}

NumpyArray<std::complex<double>> vectorComplexToNumpy(const std::vector<std::complex<double>>& v)
{
  return vectorToNumpy<std::complex<double>>(v);
}

NumpyArray<uint64_t> vectorUint64ToNumpy(const std::vector<uint64_t>& v)
{
  return vectorToNumpy<uint64_t>(v);
}

size_t wrapIndex(py::ssize_t i, size_t n)
{
  // With n = 5, -1 becomes 4 and -5 becomes 0, while -6 becomes -1 and is refused below. The sign
  // is tested before the cast to size_t, which would turn a negative value into a huge one.
  if (i < 0)
    i += static_cast<py::ssize_t>(n);
  if (i < 0 || static_cast<size_t>(i) >= n)
    throw py::index_error();
  return static_cast<size_t>(i);
}

int toInt32(py::handle n, const std::string& what)
{
  // Floats are refused by type, so 3.0 raises TypeError too instead of being truncated.
  if (!n || PyFloat_Check(n.ptr()) || !PyIndex_Check(n.ptr()))
    throw py::type_error("The " + what + " must be an integer, not " +
                         std::string(py::str(py::type::handle_of(n).attr("__name__"))));
  // The type is right, so the module's strict integer caster refuses only a value
  // out of range.
  py::detail::make_caster<int> integer;
  if (!integer.load(n, true))
    throw py::value_error("The " + what + " " + std::string(py::str(n)) +
                          " must fit in 32 bits (-2147483648 to 2147483647)");
  return py::detail::cast_op<int>(integer);
}

namespace {

[[noreturn]] void raiseSaveOutOfMemory(uint64_t bytes, const std::string& when)
{
  // The MB figure is rounded up: 1048576 bytes give 1 MB and 1048577 give 2.
  const std::string size = std::to_string(bytes) + " bytes (" +
                           std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB)";
  PyErr_SetString(PyExc_MemoryError,
                  ("save_to_buffer ran out of memory " + when + " " + size +
                   "; save_to_file writes the object without holding it in memory")
                      .c_str());
  // error_already_set takes over the Python error that is pending, so PyErr_SetString has to come
  // first.
  throw py::error_already_set();
}

} // namespace

py::bytes saveToBytes(const std::function<void(std::ostream&)>& save)
{
  std::ostringstream out(std::ios::out | std::ios::binary);
  // Where the object had got to; the stream's own position is lost once it failed.
  const auto written = [&] {
    // A failed seek returns -1, which is reported as 0 bytes rather than wrapping to a huge
    // unsigned number.
    return static_cast<uint64_t>(
        std::max<std::streamoff>(0, out.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::out)));
  };
  try {
    save(out);
  } catch (const std::bad_alloc&) {
    raiseSaveOutOfMemory(written(), "with the saved object at");
  } catch (const std::exception&) {
    // A stream in memory fails only when it cannot grow; its saver then blames the stream.
    if (out.bad())
      raiseSaveOutOfMemory(written(), "with the saved object at");
    // The stream is still good, so the error is the saver's own and reaches the caller unchanged.
    throw;
  }
  std::string data;
  try {
    // str() copies the stream's buffer while the stream still holds it, so this step can run out
    // of memory although the save succeeded. The bytes object below is one more copy.
    data = out.str();
  } catch (const std::bad_alloc&) {
    raiseSaveOutOfMemory(written(), "copying the saved object of");
  }
  PyObject* obj = PyBytes_FromStringAndSize(data.data(), static_cast<py::ssize_t>(data.size()));
  if (obj == nullptr) {
    PyErr_Clear();
    raiseSaveOutOfMemory(data.size(), "making a bytes object of");
  }
  // PyBytes_FromStringAndSize returns a new reference; stealing it passes it to the result, where
  // borrowing would leak the object.
  return py::reinterpret_steal<py::bytes>(obj);
}

void loadFromBytes(const py::bytes& buf, const std::function<void(std::istream&)>& load)
{
  std::istringstream in(static_cast<std::string>(buf), std::ios::in | std::ios::binary);
  load(in);
}

void loadWholeFromBytes(const py::bytes& buf, const std::function<void(std::istream&)>& load)
{
  const std::string bytes = buf;
  std::istringstream in(bytes, std::ios::in | std::ios::binary);
  load(in);
  // Runs after load, when the stream stands just behind the object, so whatever can still be read
  // is surplus.
  FileUtils::refuseBytesAfterObject(in, "buffer");
}

namespace {

// The context in which a new object of the target's class can be tried, for the
// classes whose empty objects cannot be saved aside.
const HeContext* contextForNewObjects(const SaveableBasic& target)
{
  // The returned pointer is borrowed from the target, so it is valid only while the target keeps
  // that context. A model without a context gives null, as do classes other than these two.
  if (const auto* model = dynamic_cast<const HeModel*>(&target))
    return model->hasHeContext() ? &model->getHeContext() : nullptr;
  if (const auto* encoder = dynamic_cast<const ModelIoEncoder*>(&target))
    return &encoder->getHeContext();
  return nullptr;
}

} // namespace

void loadIntoFromBytes(SaveableBasic& target, const py::bytes& buf)
{
  // Plain loadFromBytes is enough here, because loadWhole itself refuses bytes after the object.
  loadFromBytes(buf, [&](std::istream& in) { loadWhole(target, in, "buffer", contextForNewObjects(target)); });
}

int64_t loadIntoFromFile(SaveableBasic& target, const std::string& path)
{
  return FileUtils::loadWholeFile(path, target.getSavedObjectName(), [&](std::istream& in) {
    return loadWhole(target, in, "file", contextForNewObjects(target));
  });
}

std::string printToString(const std::function<void(std::ostream&)>& print)
{
  std::ostringstream out;
  print(out);
  return out.str();
}

} // namespace norvanta::python
