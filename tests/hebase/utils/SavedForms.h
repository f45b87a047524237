#pragma once

#include "norvanta/hebase/utils/BinIoUtils.h"
#include "norvanta/hebase/utils/Blake2b.h"
#include "norvanta/hebase/utils/SaveableHeader.h"

#include <sstream>
#include <string>

namespace norvanta::testutil {

/// An object saved on its own in the digested form (header, body length, body,
/// digest), in the first form that earlier builds wrote: the first magic number, no
/// length, no digest. The field checks of a load are reached through it untouched by
/// the digest, as an old file reaches them.
inline std::string firstSavedForm(const std::string& digested)
{
  std::istringstream in(digested);
  SaveableHeader header(in);
  const size_t headerSize = static_cast<size_t>(in.tellg());
  std::ostringstream magic;
  BinIoUtils::writeUint32(magic, SaveableHeader::MAGIC_NUMBER);
  const size_t bodyAt = headerSize + sizeof(uint64_t);
  return magic.str() + digested.substr(4, headerSize - 4) +
         digested.substr(bodyAt, digested.size() - bodyAt - Blake2b::DIGEST_SIZE);
}

} // namespace norvanta::testutil
