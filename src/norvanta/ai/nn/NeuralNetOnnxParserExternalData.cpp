/*
 * Finds the bytes of a tensor that the model keeps in a separate file, and returns the file's
 * resolved path with an offset and a length that lie within it. The location is checked first as
 * text, then as a path with its links resolved against the model's folder, and last against the
 * file's size. Nothing is read from the file here, and each failed check throws an error that
 * names the tensor.
 */
#include "norvanta/ai/nn/impl/OnnxExternalData.h"

#include "norvanta/ai/nn/impl/OnnxProto.h"

#include <boost/filesystem.hpp>

#include <limits>
#include <stdexcept>

namespace norvanta {

namespace fs = boost::filesystem;

namespace {

std::string tensorName(const onnx::TensorProto& tensor)
{
  return "the external data of tensor \"" + tensor.name() + "\"";
}

// Accepts decimal digits alone, so a sign, a space or a prefix such as 0x is refused. The key is
// used just for the error text.
uint64_t parseUnsigned(const onnx::TensorProto& tensor, const std::string& key,
                       const std::string& text)
{
  uint64_t res = 0;
  for (char c : text) {
    // The bound is tested before the multiplication, because an unsigned overflow would wrap
    // silently. After 1844674407370955161 a final digit 5 still fits, giving the largest uint64_t,
    // while for a 6 the bound drops to 1844674407370955160 and the text is refused.
    if (c < '0' || c > '9' ||
        res > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10)
      throw std::runtime_error(tensorName(tensor) + " has the " + key + " \"" + text +
                               "\", which is not a non-negative integer");
    res = res * 10 + static_cast<uint64_t>(c - '0');
  }
  // The loop does not run for an empty text, which would otherwise count as 0.
  if (text.empty())
    throw std::runtime_error(tensorName(tensor) + " has an empty " + key);
  return res;
}

} // namespace

OnnxExternalData locateOnnxExternalData(const onnx::TensorProto& tensor, const std::string& modelDir)
{
  std::string location;
  bool hasLocation = false, hasOffset = false, hasLength = false;
  std::string offsetText, lengthText;
  // Keys other than these three are passed over, and if a key is repeated its last entry wins.
  for (const auto& entry : tensor.external_data()) {
    if (entry.key() == "location") {
      location = entry.value();
      hasLocation = true;
    } else if (entry.key() == "offset") {
      offsetText = entry.value();
      hasOffset = true;
    } else if (entry.key() == "length") {
      lengthText = entry.value();
      hasLength = true;
    }
  }
  if (!hasLocation || location.empty())
    throw std::runtime_error(tensorName(tensor) + " has no location");
  if (modelDir.empty())
    throw std::runtime_error(tensorName(tensor) + " is in the file \"" + location +
                             "\", but a model read from a stream has no folder to find it in; "
                             "read the model from its file");
  const auto escapes = [&](const std::string& why) {
    return std::runtime_error(tensorName(tensor) + " is at \"" + location +
                              "\", which " + why + "; only files in the model's folder are read");
  };
  // A std::string can hold a NUL, but system calls end a path there, so the file opened would
  // differ from the one checked.
  if (location.find('\0') != std::string::npos)
    throw escapes("holds a NUL character");
  const fs::path relative(location);
  if (relative.has_root_path())
    throw escapes("is an absolute path");
  // Whole path components are compared, so a file named "a..b" is still accepted.
  for (const fs::path& part : relative)
    if (part == "..")
      throw escapes("leaves the folder through \"..\"");
  // Links are followed before the check, so a link inside the folder cannot lead out.
  boost::system::error_code ec;
  const fs::path base = fs::canonical(fs::path(modelDir), ec);
  if (ec)
    throw std::runtime_error("The model's folder \"" + modelDir + "\" cannot be resolved: " +
                             ec.message());
  const fs::path target = fs::canonical(base / relative, ec);
  if (ec)
    throw std::runtime_error(tensorName(tensor) + " is at \"" + location +
                             "\", which cannot be opened: " + ec.message());
  const std::string baseText = base.string();
  const std::string targetText = target.string();
  // A common prefix is not enough: with the folder /models/a, the target /models/ab/w starts with
  // the same text, but a 'b' follows where a '/' must. The folder "/" already ends in the
  // separator and needs no second one. A target equal to the folder itself is refused.
  if (targetText.compare(0, baseText.size(), baseText) != 0 ||
      (targetText.size() > baseText.size() && baseText.back() != '/' &&
       targetText[baseText.size()] != '/') || targetText.size() == baseText.size())
    throw escapes("resolves to \"" + targetText + "\" outside the folder");
  if (!fs::is_regular_file(target, ec))
    throw escapes("is not a regular file");
  const uint64_t size = fs::file_size(target, ec);
  if (ec)
    throw std::runtime_error(tensorName(tensor) + " is at \"" + location +
                             "\", whose size cannot be read: " + ec.message());
  OnnxExternalData res;
  res.path = targetText;
  res.offset = hasOffset ? parseUnsigned(tensor, "offset", offsetText) : 0;
  // Must come before the length is worked out, since size - offset is unsigned and would wrap
  // around. An offset equal to the size is allowed and leaves a length of 0.
  if (res.offset > size)
    throw std::runtime_error(tensorName(tensor) + " starts at the offset " +
                             std::to_string(res.offset) + ", beyond the end of \"" + location +
                             "\" (" + std::to_string(size) + " bytes)");
  res.length = hasLength ? parseUnsigned(tensor, "length", lengthText) : size - res.offset;
  // Compared with the remaining bytes rather than by adding offset and length, a sum that could
  // overflow. In a file of 100 bytes with offset 40, a missing length becomes 60, and a given
  // length of 61 is refused.
  if (res.length > size - res.offset)
    throw std::runtime_error(tensorName(tensor) + " has the length " + std::to_string(res.length) +
                             " from the offset " + std::to_string(res.offset) + ", beyond the end of \"" +
                             location + "\" (" + std::to_string(size) + " bytes)");
  return res;
}

} // namespace norvanta
