#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace norvanta {

/// What tells one chunk of a data set from every other: an id drawn from
/// std::random_device when the chunk is described (AnalysisMetadata::init, which
/// AnalysisData::encodeEncrypt calls), and its row count. Two chunks of the same size,
/// or the same rows encrypted twice, have different ids. The metadata lists the
/// identities of the chunks it describes; a statistic takes a chunk only when the
/// metadata lists it, and only once.
struct ChunkIdentity
{
  /// 128 random bits.
  std::array<uint64_t, 2> id{};
  int32_t rows = 0;

  /// A new identity of a chunk of `rows` rows.
  static ChunkIdentity draw(int32_t rows);

  /// The first eight hex digits of the id: enough to tell the chunks of a data set
  /// apart in a message.
  std::string shortId() const;

  /// "100 rows, id 3fa2c4d1".
  std::string describe() const;

  bool operator==(const ChunkIdentity& other) const
  {
    return id == other.id && rows == other.rows;
  }
  bool operator!=(const ChunkIdentity& other) const { return !(*this == other); }

  void save(std::ostream& out) const;
  /// @throws std::runtime_error for a row count below 1, and the errors of the reads.
  static ChunkIdentity load(std::istream& in);
};

} // namespace norvanta
