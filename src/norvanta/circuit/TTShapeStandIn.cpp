/*
 * Compares, saves, loads and prints tile shapes. The binary form is conditional: a dimension's
 * flags decide which further fields follow, so save() and load() must test the same flags in the
 * same order, and equality ignores the fields that are not written.
 */
#include "norvanta/circuit/TTShapeStandIn.h"

#include "norvanta/hebase/utils/BinIoUtils.h"

#include <ostream>

namespace norvanta {
namespace circuit {

bool TTShapeStandIn::Dim::operator==(const Dim& o) const
{
  // externalSize counts only when interleaved, blockSize and dimIndex only when diagonalized. A
  // plain dimension with externalSize 5 is saved without it and loads with the default 1, yet
  // still compares equal.
  return originalSize == o.originalSize && tileSize == o.tileSize &&
         numDuplicated == o.numDuplicated && unknownUnusedSlots == o.unknownUnusedSlots &&
         complexPacked == o.complexPacked && interleaved == o.interleaved &&
         (!interleaved || externalSize == o.externalSize) && diagonalized == o.diagonalized &&
         (!diagonalized || (blockSize == o.blockSize && dimIndex == o.dimIndex));
}

void TTShapeStandIn::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, static_cast<int32_t>(dims.size()));
  BinIoUtils::writeBool(out, diagonalized);
  for (const Dim& d : dims) {
    BinIoUtils::writeInt32(out, d.originalSize);
    BinIoUtils::writeInt32(out, d.tileSize);
    BinIoUtils::writeInt32(out, d.numDuplicated);
    BinIoUtils::writeBool(out, d.unknownUnusedSlots);
    BinIoUtils::writeBool(out, d.complexPacked);
    BinIoUtils::writeBool(out, d.interleaved);
    if (d.interleaved)
      BinIoUtils::writeInt32(out, d.externalSize);
    BinIoUtils::writeBool(out, d.diagonalized);
    if (d.diagonalized) {
      BinIoUtils::writeInt32(out, d.blockSize);
      BinIoUtils::writeInt32(out, d.dimIndex);
    }
  }
}

void TTShapeStandIn::load(std::istream& in)
{
  // The count is checked before any dimension is read, so a corrupt value cannot drive the loop.
  const int32_t n = BinIoUtils::readInt32Checked(in, 0, MAX_DIMS);
  TTShapeStandIn res;
  res.diagonalized = BinIoUtils::readBool(in);
  for (int32_t i = 0; i < n; ++i) {
    // A fresh Dim per round gives the fields absent from the stream their defaults, not the values
    // of the previous dimension.
    Dim d;
    d.originalSize = BinIoUtils::readInt32(in);
    d.tileSize = BinIoUtils::readInt32(in);
    d.numDuplicated = BinIoUtils::readInt32(in);
    d.unknownUnusedSlots = BinIoUtils::readBool(in);
    d.complexPacked = BinIoUtils::readBool(in);
    d.interleaved = BinIoUtils::readBool(in);
    if (d.interleaved)
      d.externalSize = BinIoUtils::readInt32(in);
    d.diagonalized = BinIoUtils::readBool(in);
    if (d.diagonalized) {
      d.blockSize = BinIoUtils::readInt32(in);
      d.dimIndex = BinIoUtils::readInt32(in);
    }
    res.dims.push_back(d);
  }
  *this = std::move(res);
}

void TTShapeStandIn::debugPrint(std::ostream& out) const
{
  out << "[";
  if (diagonalized)
    out << " (d)";
  // Two dimensions 4/8 and 3/8 of a diagonalized shape print as "[ (d)4/8, 3/8]".
  for (size_t i = 0; i < dims.size(); ++i)
    out << (i ? ", " : "") << dims[i].originalSize << "/" << dims[i].tileSize;
  out << "]";
}

} // namespace circuit
} // namespace norvanta
