#pragma once

#include <cstdint>
#include <string>

namespace onnx {
class TensorProto;
}

namespace norvanta {

/// Where the bytes of a tensor kept outside its model file are: a file under the
/// model's folder, and the byte range in it.
struct OnnxExternalData
{
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

/// Resolves the "location", "offset" and "length" entries of a tensor's external data
/// against the model's folder. The file must lie in that folder or below it after every
/// link is followed, and the range must lie within the file; without "length" the range
/// runs to the file's end.
/// @throws std::runtime_error, naming the tensor and the entry, for a model without a
///         folder (read from a stream), a missing, absolute or escaping location, an
///         offset or length that is not a non-negative integer or reaches beyond the
///         file, or a file that cannot be opened.
OnnxExternalData locateOnnxExternalData(const onnx::TensorProto& tensor, const std::string& modelDir);

} // namespace norvanta
