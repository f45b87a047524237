#include "norvanta/hebase/lattigo/LattigoBlobIo.h"
#include "norvanta/hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace norvanta {

void LattigoBlobIo::writeBlob(std::ostream& out, const std::string& blob)
{
  if (blob.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::runtime_error("A lattigo object of " + std::to_string(blob.size()) +
                             " bytes is too large to save");
  BinIoUtils::writeInt32(out, static_cast<int32_t>(blob.size()));
  out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
  BinIoUtils::checkStream(out, "Writing a lattigo object");
}

std::string LattigoBlobIo::readBlob(std::istream& in)
{
  int32_t length = BinIoUtils::readInt32(in);
  BinIoUtils::checkStream(in, "Reading the length of a lattigo object");
  if (length < 0)
    throw std::runtime_error("Invalid length of a lattigo object: " + std::to_string(length));
  // Read in bounded chunks: a corrupt length must not allocate what the stream
  // does not hold.
  constexpr size_t chunk = size_t(1) << 20;
  std::string blob;
  size_t remaining = static_cast<size_t>(length);
  while (remaining > 0) {
    size_t n = std::min(chunk, remaining);
    size_t old = blob.size();
    blob.resize(old + n);
    in.read(&blob[old], static_cast<std::streamsize>(n));
    if (static_cast<size_t>(in.gcount()) != n)
      throw std::runtime_error("A lattigo object ends after " +
                               std::to_string(old + static_cast<size_t>(in.gcount())) +
                               " of its " + std::to_string(length) + " bytes");
    remaining -= n;
  }
  return blob;
}

} // namespace norvanta
