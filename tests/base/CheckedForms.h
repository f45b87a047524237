#pragma once

#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CheckedBody.h"

#include <sstream>
#include <stdexcept>
#include <string>

namespace norvanta {

/// A saved object whose body is checked (models, encoders), taken apart: a test forges
/// the body and frames it again with a fresh digest, so that what it forges reaches the
/// class's own checks, which the digest would otherwise keep it from.
struct CheckedForm
{
  std::string header;
  std::string body;

  /// The header and the body in a checked body with its digests.
  std::string framed() const
  {
    std::ostringstream out(std::ios::binary);
    out << header;
    CheckedBody::write(out, [&](std::ostream& s) { s << body; });
    return out.str();
  }
};

/// Splits the saved form of an object whose body is checked (header, marker, length,
/// body, digests).
inline CheckedForm splitCheckedForm(const std::string& saved)
{
  std::istringstream in(saved, std::ios::binary);
  in.seekg(8);
  const int32_t nameLength = BinIoUtils::readInt32(in);
  CheckedForm res;
  res.header = saved.substr(0, 12 + static_cast<std::size_t>(nameLength) + 4);
  in.seekg(static_cast<std::streamoff>(res.header.size()));
  if (BinIoUtils::readUint32(in) != CheckedBody::MARKER)
    throw std::runtime_error("not a checked body");
  const int64_t length = BinIoUtils::readInt64(in);
  res.body = saved.substr(res.header.size() + 12, static_cast<std::size_t>(length));
  return res;
}

} // namespace norvanta
