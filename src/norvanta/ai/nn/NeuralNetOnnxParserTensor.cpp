/*
 * Turns the contents of an ONNX tensor into doubles, from either the typed repeated fields or raw
 * bytes, and raw bytes may sit inline or in an external file. Readers push elements one at a time
 * in row-major order into a sink, which places them either in a DoubleTensor's storage or in a
 * plain vector. When a DoubleTensor is filled, the number of elements found is first compared with
 * the declared shape, and memory is allocated only after they agree. The vector forms make no such
 * comparison and return what the data holds. Each form builds its result locally and moves it out
 * last, so a throw leaves the caller's output as it was.
 */
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

#include "norvanta/ai/nn/impl/OnnxExternalData.h"
#include "norvanta/ai/nn/impl/OnnxProto.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/FileUtils.h"

#include <climits>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace norvanta {

namespace {

/// The element count that dims declare. It is valid only without a negative
/// dimension and with at most 2^31 - 1 elements; text is the count for messages.
struct DeclaredCount
{
  bool valid = true;
  int64_t count = 1;
  std::string text;
};

// Multiplies the dimensions with overflow detection. A tensor without dimensions is a scalar and
// counts 1, the empty product; a zero dimension gives 0, which is valid. Dimensions 65536 and
// 65536 give 4294967296, which fits the 64-bit count but exceeds INT32_MAX, so the result is not
// valid.
DeclaredCount declaredCount(const onnx::TensorProto& tensor)
{
  DeclaredCount res;
  bool overflow = false;
  for (int64_t d : tensor.dims()) {
    // Each dimension is tested by itself because the product can hide a bad one: two negatives
    // multiply to a positive, and a zero elsewhere brings a huge one down to 0.
    if (d < 0 || d > INT32_MAX)
      res.valid = false;
    // After the first overflow count holds a wrapped value, so multiplying stops and the flag, not
    // count, decides the text and the validity.
    if (!overflow && __builtin_mul_overflow(res.count, d, &res.count))
      overflow = true;
  }
  if (overflow || res.count < 0 || res.count > INT32_MAX)
    res.valid = false;
  res.text = overflow ? "more than " + std::to_string(INT64_MAX) : std::to_string(res.count);
  return res;
}

// The declared count comes as text because one that overflowed has no number to print.
[[noreturn]] void countMismatch(const std::string& declared, uint64_t found)
{
  throw std::runtime_error("Error when parsing tensor: tensor declares a shape with " + declared +
                           " values but the actual number of values found is " +
                           std::to_string(found));
}

// Validity is tested first, so the cast to unsigned sees a count between 0 and INT32_MAX.
// Dimensions 2 and 3 accept exactly 6 elements; fewer or more throw.
void checkCount(const onnx::TensorProto& tensor, uint64_t found)
{
  DeclaredCount declared = declaredCount(tensor);
  if (!declared.valid || found != static_cast<uint64_t>(declared.count))
    countMismatch(declared.text, found);
}

/// One raw element, little-endian as on the supported platforms, as a double.
template <typename T>
double rawToDouble(const char* p)
{
  // A byte other than 0 or 1 copied into a bool would be undefined behaviour, so 2 comes out as
  // 2.0.
  if constexpr (std::is_same<T, bool>::value) {
    // The byte's value, whatever it is: no bool is formed from it.
    return static_cast<double>(static_cast<unsigned char>(*p));
  } else {
    T v;
    // The bytes may lie at an address that is not aligned for T, which memcpy allows and a pointer
    // cast would not. 64-bit integers beyond 2^53 are rounded by the conversion to double.
    std::memcpy(&v, p, sizeof(T));
    return static_cast<double>(v);
  }
}

/// Writes elements given in row-major order into a tensor's own storage (column-major
/// from order 2 on), so that no second copy of a large tensor is made.
class RowMajorSink
{
public:
  // Keeps a raw pointer into the tensor's storage, so the tensor must stay alive and keep its
  // storage while the sink is in use.
  explicit RowMajorSink(DoubleTensor& t)
      : data(t.data()), shape(t.getShape()), strides(t.getTensor().getStrides()),
        index(shape.size(), 0)
  {}

  // Expects no more calls than the tensor has elements, since offset is not compared with the
  // size; parseTensorContent ensures this with checkCount.
  void put(double v)
  {
    data[offset] = v;
    // Without strides the storage order is the order of arrival, and the offset just counts up.
    if (strides.empty()) {
      ++offset;
      return;
    }
    // Advance the last coordinate, carrying into the earlier ones.
    for (size_t d = shape.size(); d-- > 0;) {
      // For shape 2 by 3 with strides 1 and 2, successive elements land at offsets 0, 2, 4, 1, 3,
      // 5. After the third, the last coordinate reaches 3, the offset goes 4 to 6 and back by 2 *
      // 3 to 0, and the carry into the first coordinate makes it 1.
      offset += strides[d];
      if (++index[d] < shape[d])
        return;
      offset -= strides[d] * static_cast<size_t>(shape[d]);
      index[d] = 0;
    }
  }

private:
  double* data;
  std::vector<int> shape;
  std::vector<size_t> strides;
  // The current coordinates, kept so that the offset is updated by additions instead of being
  // recomputed for each element.
  std::vector<int> index;
  size_t offset = 0;
};

/// Sinks into a plain vector, for the vector forms of the readers.
struct VectorSink
{
  std::vector<double>& values;
  void put(double v) { values.push_back(v); }
};

// The number of entries in the typed field that matches the data type. A 0, for an empty field or
// a type not listed, makes parseTensorContent turn to the raw elements. The cases must stay the
// same as those of putTyped, or the count checked would differ from the count written.
size_t typedFieldSize(const onnx::TensorProto& tensor)
{
  switch (tensor.data_type()) {
  case onnx::TensorProto::FLOAT:
    return tensor.float_data_size();
  case onnx::TensorProto::DOUBLE:
    return tensor.double_data_size();
  case onnx::TensorProto::INT32:
    return tensor.int32_data_size();
  case onnx::TensorProto::INT64:
    return tensor.int64_data_size();
  case onnx::TensorProto::UINT64:
    return tensor.uint64_data_size();
  default:
    return 0;
  }
}

template <typename Sink>
void putTyped(const onnx::TensorProto& tensor, Sink& sink)
{
  // A generic lambda, since each typed field has its own element type.
  auto putAll = [&sink](const auto& field) {
    for (auto v : field)
      sink.put(static_cast<double>(v));
  };
  switch (tensor.data_type()) {
  case onnx::TensorProto::FLOAT:
    return putAll(tensor.float_data());
  case onnx::TensorProto::DOUBLE:
    return putAll(tensor.double_data());
  case onnx::TensorProto::INT32:
    return putAll(tensor.int32_data());
  case onnx::TensorProto::INT64:
    return putAll(tensor.int64_data());
  case onnx::TensorProto::UINT64:
    return putAll(tensor.uint64_data());
  default:
    return;
  }
}

/// The element width of a raw tensor of this type.
/// @throws std::runtime_error "Bad data type ..." for a type that is not read.
size_t rawWidth(const onnx::TensorProto& tensor)
{
  switch (tensor.data_type()) {
  case onnx::TensorProto::UINT8:
  case onnx::TensorProto::INT8:
  case onnx::TensorProto::BOOL:
    return 1;
  case onnx::TensorProto::UINT16:
  case onnx::TensorProto::INT16:
    return 2;
  case onnx::TensorProto::FLOAT:
  case onnx::TensorProto::INT32:
  case onnx::TensorProto::UINT32:
    return 4;
  case onnx::TensorProto::DOUBLE:
  case onnx::TensorProto::INT64:
  case onnx::TensorProto::UINT64:
    return 8;
  default:
    throw std::runtime_error(
        "Bad data type " + std::to_string(tensor.data_type()) +
        " for a tensor. Expecting one of the following types: onnx::TensorProto::FLOAT (1), "
        "TensorProto::DOUBLE (11), TensorProto::BOOL (9), TensorProto::UINT8 (2), "
        "TensorProto::INT8 (3), TensorProto::UINT16 (4), TensorProto::INT16 (5), "
        "TensorProto::UINT32 (12), TensorProto::INT32 (6), TensorProto::UINT64 (13), "
        "TensorProto::INT64 (7)");
  }
}

} // namespace

/// The raw elements of one tensor, inline or in its external file, read once and
/// converted as they come: an external file is read in blocks, never whole.
class NeuralNetOnnxParser::RawElements
{
public:
  // Finds the element count without converting anything, so the caller can check it before
  // allocating. The tensor is held by reference and must outlive this object.
  RawElements(const NeuralNetOnnxParser& parser, const onnx::TensorProto& tensor, size_t width)
      : tensor(tensor), width(width)
  {
    if (tensor.data_location() != onnx::TensorProto::EXTERNAL) {
      count = tensor.raw_data().size() / width;
      return;
    }
    const OnnxExternalData where = locateOnnxExternalData(tensor, parser.baseDirPath);
    // A path that is not empty is also what tells putAll to read from the file instead of the
    // inline bytes.
    path = where.path;
    file = FileUtils::openIfstream(path, std::ios_base::in | std::ios_base::binary,
                                   std::ios_base::goodbit);
    // Seeking past the end of a file can succeed, so this check does not prove that the data is
    // there; putAll finds a short file when a read comes back incomplete.
    file.seekg(static_cast<std::streamoff>(where.offset), std::ios_base::beg);
    if (!file)
      throw std::runtime_error("Failed to read the external data file " + path);
    count = where.length / width;
  }

  uint64_t getCount() const { return count; }

  // T must have the size of width, because the steps through the bytes use width while rawToDouble
  // copies sizeof(T). For external data the stream starts where the constructor placed it and is
  // closed at the end, so one object serves one call.
  template <typename T, typename Sink>
  void putAll(Sink& sink)
  {
    if (path.empty()) {
      const char* p = tensor.raw_data().data();
      for (uint64_t i = 0; i < count; ++i)
        sink.put(rawToDouble<T>(p + i * width));
      return;
    }
    constexpr size_t blockElements = 1 << 16;
    std::vector<char> block(blockElements * width);
    for (uint64_t done = 0; done < count;) {
      // The last block may be partial: 100000 elements are read as 65536 and then 34464.
      size_t n = static_cast<size_t>(std::min<uint64_t>(blockElements, count - done));
      file.read(block.data(), static_cast<std::streamsize>(n * width));
      if (static_cast<size_t>(file.gcount()) != n * width)
        throw std::runtime_error("Failed to read the external data file " + path +
                                 ": it ended after " +
                                 std::to_string(done * width + file.gcount()) + " bytes");
      for (size_t i = 0; i < n; ++i)
        sink.put(rawToDouble<T>(block.data() + i * width));
      done += n;
    }
    file.close();
  }

  /// Calls f with the raw element type of the tensor's data type.
  template <typename F>
  static void withType(const onnx::TensorProto& tensor, F&& f)
  {
    switch (tensor.data_type()) {
    case onnx::TensorProto::FLOAT:
      return f(float{});
    case onnx::TensorProto::UINT8:
      return f(static_cast<unsigned char>(0));
    case onnx::TensorProto::INT8:
      return f(static_cast<signed char>(0));
    case onnx::TensorProto::UINT16:
      return f(static_cast<unsigned short>(0));
    case onnx::TensorProto::INT16:
      return f(short{});
    case onnx::TensorProto::INT32:
      return f(int{});
    case onnx::TensorProto::INT64:
      return f(long{});
    case onnx::TensorProto::BOOL:
      return f(bool{});
    case onnx::TensorProto::DOUBLE:
      return f(double{});
    case onnx::TensorProto::UINT32:
      return f(static_cast<unsigned int>(0));
    case onnx::TensorProto::UINT64:
      return f(static_cast<unsigned long>(0));
    default:
      // Both switches list the same types, so a type that lands here makes rawWidth throw as well.
      // A type added to one must be added to the other.
      rawWidth(tensor); // throws the bad-type error
    }
  }

private:
  const onnx::TensorProto& tensor;
  size_t width;
  std::string path;
  std::ifstream file;
  uint64_t count = 0;
};

// Typed entries take precedence: raw data is consulted only when the typed field is empty, which
// includes a tensor with no elements.
void NeuralNetOnnxParser::parseTensorContent(const onnx::TensorProto& tensor,
                                             DoubleTensor& out) const
{
  // Counts are checked before the tensor is allocated, so a shape that declares more
  // than the data holds never reaches memory.
  std::vector<int> shape(tensor.dims().begin(), tensor.dims().end());
  DoubleTensor res;
  if (size_t typed = typedFieldSize(tensor); typed > 0) {
    checkCount(tensor, typed);
    res = DoubleTensor(shape);
    RowMajorSink sink(res);
    putTyped(tensor, sink);
  } else {
    RawElements raw(*this, tensor, rawWidth(tensor));
    checkCount(tensor, raw.getCount());
    res = DoubleTensor(shape);
    RowMajorSink sink(res);
    RawElements::withType(tensor, [&](auto t) { raw.putAll<decltype(t)>(sink); });
  }
  // Reached only when every element was written, so a read that fails midway leaves out untouched.
  out = std::move(res);
}

// Returns the entries in their stored order without regard to the dimensions; a type that has no
// case in putTyped gives an empty vector.
void NeuralNetOnnxParser::parseTypeExplicitTensorContent(std::vector<double>& values,
                                                         const onnx::TensorProto& tensor)
{
  std::vector<double> res;
  res.reserve(typedFieldSize(tensor));
  VectorSink sink{res};
  putTyped(tensor, sink);
  values = std::move(res);
}

void NeuralNetOnnxParser::parseRawDataTensorContent(std::vector<double>& values,
                                                    const onnx::TensorProto& tensor) const
{
  // Called only for its exception on a type that is not read; the width used below comes from
  // sizeof(T).
  rawWidth(tensor);
  RawElements::withType(tensor,
                        [&](auto t) { rawDataToDoubleVector<decltype(t)>(values, tensor); });
}

// The caller's T, not the tensor's data type, decides how the bytes are divided and interpreted.
// The count comes from the length of the data and is not compared with the dimensions.
template <typename T>
void NeuralNetOnnxParser::rawDataToDoubleVector(std::vector<double>& values,
                                                const onnx::TensorProto& tensor) const
{
  RawElements raw(*this, tensor, sizeof(T));
  std::vector<double> res;
  res.reserve(raw.getCount());
  VectorSink sink{res};
  raw.putAll<T>(sink);
  values = std::move(res);
}

// The template is defined in this source file, so callers elsewhere can link only to the types
// instantiated here. The list covers the types that withType passes.
template void NeuralNetOnnxParser::rawDataToDoubleVector<float>(
    std::vector<double>&, const onnx::TensorProto&) const;
template void NeuralNetOnnxParser::rawDataToDoubleVector<double>(
    std::vector<double>&, const onnx::TensorProto&) const;
template void NeuralNetOnnxParser::rawDataToDoubleVector<bool>(
    std::vector<double>&, const onnx::TensorProto&) const;
template void NeuralNetOnnxParser::rawDataToDoubleVector<unsigned char>(
    std::vector<double>&, const onnx::TensorProto&) const;
template void NeuralNetOnnxParser::rawDataToDoubleVector<signed char>(
    std::vector<double>&, const onnx::TensorProto&) const;
template void NeuralNetOnnxParser::rawDataToDoubleVector<unsigned short>(
    std::vector<double>&, const onnx::TensorProto&) const;
template void NeuralNetOnnxParser::rawDataToDoubleVector<short>(
    std::vector<double>&, const onnx::TensorProto&) const;
template void NeuralNetOnnxParser::rawDataToDoubleVector<unsigned int>(
    std::vector<double>&, const onnx::TensorProto&) const;
template void NeuralNetOnnxParser::rawDataToDoubleVector<int>(
    std::vector<double>&, const onnx::TensorProto&) const;
template void NeuralNetOnnxParser::rawDataToDoubleVector<unsigned long>(
    std::vector<double>&, const onnx::TensorProto&) const;
template void NeuralNetOnnxParser::rawDataToDoubleVector<long>(
    std::vector<double>&, const onnx::TensorProto&) const;

} // namespace norvanta
