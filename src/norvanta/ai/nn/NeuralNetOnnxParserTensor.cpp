#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

#include "norvanta/ai/nn/impl/OnnxProto.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/FileUtils.h"

#include <climits>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace norvanta {

namespace {

/// The element count that dims declare, or nullopt when it cannot be a tensor's: a
/// negative dimension or more than 2^31 - 1 elements. text is the count for messages.
struct DeclaredCount
{
  bool valid = true;
  int64_t count = 1;
  std::string text;
};

DeclaredCount declaredCount(const onnx::TensorProto& tensor)
{
  DeclaredCount res;
  bool overflow = false;
  for (int64_t d : tensor.dims()) {
    if (d < 0 || d > INT32_MAX)
      res.valid = false;
    if (!overflow && __builtin_mul_overflow(res.count, d, &res.count))
      overflow = true;
  }
  if (overflow || res.count < 0 || res.count > INT32_MAX)
    res.valid = false;
  res.text = overflow ? "more than " + std::to_string(INT64_MAX) : std::to_string(res.count);
  return res;
}

[[noreturn]] void countMismatch(const std::string& declared, uint64_t found)
{
  throw std::runtime_error("Error when parsing tensor: tensor declares a shape with " + declared +
                           " values but the actual number of values found is " +
                           std::to_string(found));
}

template <typename T>
double toDouble(const unsigned char* p)
{
  // The bytes are little-endian on disk and in memory on the supported platforms.
  static_assert(std::is_trivially_copyable<T>::value, "raw elements are plain values");
  if constexpr (std::is_same<T, bool>::value) {
    return static_cast<double>(*p);
  } else {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return static_cast<double>(v);
  }
}

} // namespace

void NeuralNetOnnxParser::parseTensorContent(const onnx::TensorProto& tensor,
                                             DoubleTensor& out) const
{
  std::vector<double> values;
  parseTypeExplicitTensorContent(values, tensor);
  if (values.empty())
    parseRawDataTensorContent(values, tensor);
  DeclaredCount declared = declaredCount(tensor);
  if (!declared.valid || static_cast<uint64_t>(declared.count) != values.size())
    countMismatch(declared.text, values.size());
  std::vector<int> shape(tensor.dims().begin(), tensor.dims().end());
  DoubleTensor res;
  res.init(shape, values, false);
  out = std::move(res);
}

void NeuralNetOnnxParser::parseTypeExplicitTensorContent(std::vector<double>& values,
                                                         const onnx::TensorProto& tensor)
{
  values.clear();
  switch (tensor.data_type()) {
  case onnx::TensorProto::FLOAT:
    values.assign(tensor.float_data().begin(), tensor.float_data().end());
    break;
  case onnx::TensorProto::DOUBLE:
    values.assign(tensor.double_data().begin(), tensor.double_data().end());
    break;
  case onnx::TensorProto::INT32:
    values.assign(tensor.int32_data().begin(), tensor.int32_data().end());
    break;
  case onnx::TensorProto::INT64:
    values.assign(tensor.int64_data().begin(), tensor.int64_data().end());
    break;
  case onnx::TensorProto::UINT64:
    values.assign(tensor.uint64_data().begin(), tensor.uint64_data().end());
    break;
  default:
    break;
  }
}

void NeuralNetOnnxParser::parseRawDataTensorContent(std::vector<double>& values,
                                                    const onnx::TensorProto& tensor) const
{
  switch (tensor.data_type()) {
  case onnx::TensorProto::FLOAT:
    return rawDataToDoubleVector<float>(values, tensor);
  case onnx::TensorProto::UINT8:
    return rawDataToDoubleVector<unsigned char>(values, tensor);
  case onnx::TensorProto::INT8:
    return rawDataToDoubleVector<signed char>(values, tensor);
  case onnx::TensorProto::UINT16:
    return rawDataToDoubleVector<unsigned short>(values, tensor);
  case onnx::TensorProto::INT16:
    return rawDataToDoubleVector<short>(values, tensor);
  case onnx::TensorProto::INT32:
    return rawDataToDoubleVector<int>(values, tensor);
  case onnx::TensorProto::INT64:
    return rawDataToDoubleVector<long>(values, tensor);
  case onnx::TensorProto::BOOL:
    return rawDataToDoubleVector<bool>(values, tensor);
  case onnx::TensorProto::DOUBLE:
    return rawDataToDoubleVector<double>(values, tensor);
  case onnx::TensorProto::UINT32:
    return rawDataToDoubleVector<unsigned int>(values, tensor);
  case onnx::TensorProto::UINT64:
    return rawDataToDoubleVector<unsigned long>(values, tensor);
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

template <typename T>
void NeuralNetOnnxParser::rawDataToDoubleVector(std::vector<double>& values,
                                                const onnx::TensorProto& tensor) const
{
  constexpr size_t width = sizeof(T);
  std::string external;
  const std::string* bytes = &tensor.raw_data();
  if (tensor.data_location() == onnx::TensorProto::EXTERNAL) {
    always_assert(tensor.external_data_size() == 1);
    always_assert(!baseDirPath.empty());
    std::string filename = tensor.external_data(0).value();
    always_assert(filename == FileUtils::extractFilename(filename));
    // The data file must be a file of the model's own directory, nothing above it.
    if (filename.empty() || filename == "." || filename == ".." ||
        filename.find('\0') != std::string::npos)
      throw std::runtime_error("Bad external data file name \"" + filename +
                               "\" for a tensor: expecting the name of a file beside the model");
    std::string path = baseDirPath + "/" + filename;
    std::ifstream in =
        FileUtils::openIfstream(path, std::ios_base::in | std::ios_base::binary,
                                std::ios_base::badbit);
    in.seekg(0, std::ios_base::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios_base::beg);
    if (size < 0 || !in)
      throw std::runtime_error("Failed to read the external data file " + path);
    // A file that cannot hold the declared elements is refused before it is read.
    DeclaredCount declared = declaredCount(tensor);
    uint64_t found = static_cast<uint64_t>(size) / width;
    if (!declared.valid || found != static_cast<uint64_t>(declared.count))
      countMismatch(declared.text, found);
    external.resize(static_cast<size_t>(size));
    in.read(external.data(), size);
    if (in.gcount() != size)
      throw std::runtime_error("Failed to read the external data file " + path + ": " +
                               std::to_string(in.gcount()) + " of " + std::to_string(size) +
                               " bytes read");
    in.close();
    bytes = &external;
  }
  size_t count = bytes->size() / width;
  std::vector<double> res;
  res.reserve(count);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
  for (size_t i = 0; i < count; ++i)
    res.push_back(toDouble<T>(p + i * width));
  values = std::move(res);
}

} // namespace norvanta
