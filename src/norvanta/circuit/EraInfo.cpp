/*
 * Stores an era as two strings in the fixed order name, type, and works out the byte count from
 * the string lengths.
 */
#include "norvanta/circuit/EraInfo.h"

#include "norvanta/base/BinIoUtils.h"

#include <istream>
#include <ostream>

namespace norvanta {
namespace circuit {

EraInfo::~EraInfo() = default;

std::streamoff EraInfo::save(std::ostream& out) const
{
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeString(out, type);
  // Ten fixed bytes plus the characters: "ab" and "c" give 13.
  return static_cast<std::streamoff>(2 * (4 + 1) + name.size() + type.size());
}

std::streamoff EraInfo::load(std::istream& in)
{
  std::string n = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  std::string t = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  const std::streamoff bytes = static_cast<std::streamoff>(2 * (4 + 1) + n.size() + t.size());
  name = std::move(n);
  type = std::move(t);
  return bytes;
}

} // namespace circuit
} // namespace norvanta
