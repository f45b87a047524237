/*
 * Draws, prints and stores the identity of a chunk, a random id plus a row count. The one made by
 * draw goes through save and comes back from load equal to the first, since both use the same
 * field order.
 */
#include "norvanta/ai/statistic/ChunkIdentity.h"

#include "norvanta/base/BinIoUtils.h"

#include <cstdio>
#include <random>
#include <stdexcept>

namespace norvanta {

ChunkIdentity ChunkIdentity::draw(int32_t rows)
{
  std::random_device rd;
  ChunkIdentity res;
  // Each word takes two draws, the first shifted into the upper 32 bits and the second filling the
  // lower 32.
  for (uint64_t& word : res.id)
    word = static_cast<uint64_t>(rd()) << 32 | static_cast<uint64_t>(rd());
  res.rows = rows;
  return res;
}

std::string ChunkIdentity::shortId() const
{
  // Eight digits and the terminating zero.
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(id[0] >> 32));
  return text;
}

std::string ChunkIdentity::describe() const
{
  return std::to_string(rows) + (rows == 1 ? " row" : " rows") + ", id " + shortId();
}

void ChunkIdentity::save(std::ostream& out) const
{
  for (uint64_t word : id)
    BinIoUtils::writeUint64(out, word);
  BinIoUtils::writeInt32(out, rows);
}

ChunkIdentity ChunkIdentity::load(std::istream& in)
{
  ChunkIdentity res;
  for (uint64_t& word : res.id)
    word = BinIoUtils::readUint64(in);
  res.rows = BinIoUtils::readInt32(in);
  // Checked after every field is read, so a refused identity has already been consumed from the
  // stream.
  if (res.rows < 1)
    throw std::runtime_error("The saved identity of a chunk counts " + std::to_string(res.rows) +
                             " rows, where a chunk holds 1 or more");
  return res;
}

} // namespace norvanta
