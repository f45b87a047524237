/*
 * Stores, restores and compares the stride plan of an interleaved convolution. Writing and reading
 * follow one order: the size list, the strides across tiles, then the strides inside them.
 */
#include "norvanta/ai/tc/nodes/ConvInfo.h"

#include "norvanta/base/BinIoUtils.h"

namespace norvanta {

ConvInfo::~ConvInfo() = default;

std::streamoff ConvInfo::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeDimIntVector(out, requiredExternalSizes);
  for (int32_t v : {strideRows, strideCols, internalStrideRows, internalStrideCols})
    BinIoUtils::writeDimInt(out, v);
  return out.tellp() - start;
}

std::streamoff ConvInfo::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  std::vector<int> sizes = BinIoUtils::readDimIntVector(in, maxRequiredExternalSizes);
  int32_t s[4];
  // Iterates by reference so that the values land in s. The members are assigned after the last
  // read, which is why a failed read changes nothing.
  for (int32_t& v : s)
    v = BinIoUtils::readDimInt(in);
  requiredExternalSizes = std::move(sizes);
  strideRows = s[0];
  strideCols = s[1];
  internalStrideRows = s[2];
  internalStrideCols = s[3];
  return in.tellg() - start;
}

bool ConvInfo::operator==(const ConvInfo& o) const
{
  return requiredExternalSizes == o.requiredExternalSizes && strideRows == o.strideRows &&
         strideCols == o.strideCols && internalStrideRows == o.internalStrideRows &&
         internalStrideCols == o.internalStrideCols;
}

} // namespace norvanta
